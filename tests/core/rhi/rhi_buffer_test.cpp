// Buffers and uniform sets: the memory-type ranking and its refusal switch, ring generations
// and their overflow warning, writes inside and outside a frame, the uniform stride and copies.
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>

namespace {

const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                            HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                            HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                            CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

uint8_t slot_byte(const rhi_buffer *b, uint32_t slot, size_t offset = 0)
{
    return ((const uint8_t *)b->mapped)[(size_t)slot * b->slot_size + offset];
}

} // namespace

TEST(RhiMemory, RankingOrder)
{
    VkPhysicalDeviceMemoryProperties mp = {};
    const VkMemoryPropertyFlags types[] = {DL, HV | HC,      HV | HC | DL,
                                           HV, HV | HC | CA, HV | HC | DL | CA};
    mp.memoryTypeCount = 6;
    for (uint32_t i = 0; i < 6; i++)
        mp.memoryTypes[i] = {types[i], 0};
    const struct {
        const char *what;
        uint32_t allowed, cap;
        std::vector<uint32_t> want;
    } cases[] = {
        {"device-local host types first, then the others, each in index order",
         0x3F,
         32,
         {2, 5, 1, 4}},
        {"only allowed types", 0x12, 32, {1, 4}},
        {"none host-visible and coherent", 0x09, 32, {}},
        {"cut at the capacity", 0x3F, 3, {2, 5, 1}},
        {"capacity 0", 0x3F, 0, {}},
        {"lavapipe's single 0xF type", 0x01, 32, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t out[32];
        const uint32_t n = rhi_vk_rank_memory_types(&mp, c.allowed, out, c.cap);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.want);
    }
    VkPhysicalDeviceMemoryProperties lvp = {};
    lvp.memoryTypeCount = 1;
    lvp.memoryTypes[0] = {DL | HV | HC | CA, 0};
    uint32_t out[4];
    ASSERT_EQ(rhi_vk_rank_memory_types(&lvp, 1, out, 4), 1u);
    EXPECT_EQ(out[0], 0u);
}

TEST(RhiMemory, RefusalMask)
{
    const struct {
        const char *text;
        uint32_t want;
    } cases[] = {
        {nullptr, 0},        {"", 0},    {"0", 1},     {"0,3", 9},
        {"31", 0x80000000u}, {"32", 0},  {"1,x,2", 2}, // parsing stops at text that is not a number
        {"2;3", 4},                                    // and at a separator other than ','
        {" 1", 0},           {"4,", 16}, {"0,0", 1},   {"99999999999", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(rhi_vk_parse_memtype_mask(c.text), c.want);
    }
}

TEST(RhiMemory, DeviceVertexBufferAndItsFallback)
{
    std::string out = with_device(16, 16, [](rhi_device *dev) {
        rhi_buffer *b = rhi_create_device_vertex_buffer(dev, 4096);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, 4096u);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        rhi_buffer_write(b, bytes, 4);
        EXPECT_EQ(memcmp(b->mapped, bytes, 4), 0);
        rhi_destroy_buffer(dev, b);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] device vertex buffer 4096 B: type 0 flags f"), 1) << out;

    // Refusing lavapipe's only type leaves no candidate.
    set_switch("TINDREL_RHI_FAIL_MEMTYPE", "0");
    out = with_device(16, 16, [](rhi_device *dev) {
        EXPECT_EQ(rhi_create_device_vertex_buffer(dev, 4096), nullptr);
    });
    set_switch("TINDREL_RHI_FAIL_MEMTYPE", nullptr);
    EXPECT_EQ(count_lines(out, "[rhi/vk] device vertex buffer 4096 B: type 0 failed (-2)"), 1)
        << out;
    EXPECT_EQ(
        count_lines(out, "[rhi/vk] device vertex buffer 4096 B: no memory type of 1 allocated"), 1)
        << out;
}

TEST(RhiUbo, StrideTable)
{
    const struct {
        uint32_t block;
        uint64_t alignment;
        uint32_t want;
    } cases[] = {
        {100, 256, 256}, {100, 16, 112}, {16, 16, 16},  {17, 16, 32}, {256, 256, 256},
        {257, 256, 512}, {1, 64, 64},    {100, 0, 256}, // an alignment of 0 counts as 256
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.block << " @ " << c.alignment);
        EXPECT_EQ(rhi_vk_ubo_stride(c.block, c.alignment), c.want);
    }
}

// A ring with G = 3, written, bound, written, bound, written, bound, written in one frame: the
// fourth write overflows into generation 2, with one warning for the whole run.
TEST(RhiRing, GenerationsAndOverflow)
{
    const std::string out = with_device(16, 16, [](rhi_device *dev) {
        rhi_buffer *ring = rhi_create_ring_buffer(dev, 64, 3);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->size, 64u * 6);
        for (int f = 0; f < 2; f++) {
            SCOPED_TRACE(f);
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            const uint32_t frame = dev->frame;
            const uint64_t bumps = rhi_ring_gen_writes(), overflows = rhi_ring_gen_overflows();
            const uint32_t want_gen[4] = {0, 1, 2, 2};
            for (int w = 0; w < 4; w++) {
                const uint8_t v = (uint8_t)(0x10 * (f + 1) + w);
                rhi_buffer_write(ring, &v, 1);
                EXPECT_EQ(ring->generation, want_gen[w]) << "write " << w;
                EXPECT_EQ(slot_byte(ring, want_gen[w] + 3 * frame), v) << "write " << w;
                ring->bound = 1; // as a bind of the ring does
            }
            EXPECT_EQ(rhi_ring_gen_writes() - bumps, 2u);
            EXPECT_EQ(rhi_ring_gen_overflows() - overflows, 1u);
            // Written twice without a bind in between: the same generation.
            ring->bound = 0;
            const uint8_t again = 0xEE;
            rhi_buffer_write(ring, &again, 1);
            EXPECT_EQ(ring->generation, 2u);
            rhi_end_frame(dev);
        }
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, ring);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] ring buffer: 3 generations exhausted in frame "), 1)
        << out;
    EXPECT_EQ(count_lines(out, "; overwriting bound data"), 1) << out;
}

TEST(RhiRing, WritesInsideAndOutsideAFrame)
{
    with_device(16, 16, [](rhi_device *dev) {
        const struct {
            uint32_t generations, slots;
        } rings[] = {{1, 2}, {0, 2}, {3, 6}};
        for (const auto &r : rings) {
            SCOPED_TRACE(r.generations);
            rhi_buffer *ring = rhi_create_ring_buffer(dev, 32, r.generations);
            ASSERT_NE(ring, nullptr);
            uint8_t data[40];
            for (int i = 0; i < 40; i++)
                data[i] = (uint8_t)(i + 1);
            // Outside a frame every slot gets the data, clipped to the slot.
            rhi_buffer_write(ring, data, 40);
            for (uint32_t s = 0; s < r.slots; s++) {
                EXPECT_EQ(slot_byte(ring, s, 0), 1) << s;
                EXPECT_EQ(slot_byte(ring, s, 31), 32) << s;
            }
            // An offset of the slot size writes nothing; offset + length past it, what fits.
            const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            rhi_buffer_write_range(ring, ff, 32, 8);
            EXPECT_EQ(slot_byte(ring, 1, 0), 1);
            rhi_buffer_write_range(ring, ff, 28, 8);
            EXPECT_EQ(slot_byte(ring, 0, 27), 28);
            EXPECT_EQ(slot_byte(ring, 0, 28), 0xFF);
            EXPECT_EQ(slot_byte(ring, 0, 31), 0xFF);
            EXPECT_EQ(slot_byte(ring, 1, 0), 1); // nothing spilled into the next slot
            // Inside a frame only the frame's slot is written.
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            const uint32_t frame = dev->frame, g = r.generations ? r.generations : 1;
            const uint8_t z = 0x55;
            rhi_buffer_write_range(ring, &z, 3, 1);
            for (uint32_t s = 0; s < r.slots; s++)
                EXPECT_EQ(slot_byte(ring, s, 3), s == g * frame ? 0x55 : 4) << s;
            rhi_end_frame(dev);
            rhi_wait_idle(dev);
            rhi_destroy_buffer(dev, ring);
        }
    });
}

TEST(RhiBuffer, PlainWritesClip)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_buffer *b = rhi_create_vertex_buffer(dev, 16);
        ASSERT_NE(b, nullptr);
        uint8_t data[32];
        for (int i = 0; i < 32; i++)
            data[i] = (uint8_t)(i + 1);
        rhi_buffer_write(b, data, 32);
        const uint8_t *m = (const uint8_t *)b->mapped;
        EXPECT_EQ(m[15], 16);
        const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        rhi_buffer_write_range(b, ff, 16, 4); // at the size: nothing
        rhi_buffer_write_range(b, ff, 14, 4); // clipped to 2 bytes
        EXPECT_EQ(m[13], 14);
        EXPECT_EQ(m[14], 0xFF);
        EXPECT_EQ(m[15], 0xFF);
        rhi_buffer_write(nullptr, data, 4);
        rhi_buffer_write(b, nullptr, 4);
        rhi_destroy_buffer(dev, b);
        rhi_destroy_buffer(dev, nullptr);
        EXPECT_EQ(rhi_create_ring_buffer(dev, 0, 2), nullptr);
    });
}

// Filling in place: the slot a write would take now (with its generation step), never a ring
// outside a frame, never more than fits.
TEST(RhiBuffer, MapWriteGivesTheSlotAWriteWouldTake)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_buffer *ring = rhi_create_ring_buffer(dev, 64, 2);
        rhi_buffer *plain = rhi_create_vertex_buffer(dev, 16);
        ASSERT_NE(ring, nullptr);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(rhi_buffer_map_write(ring, 64), nullptr) << "outside a frame";
        EXPECT_EQ(rhi_buffer_map_write(plain, 16), plain->mapped);
        EXPECT_EQ(rhi_buffer_map_write(plain, 17), nullptr);
        EXPECT_EQ(rhi_buffer_map_write(nullptr, 1), nullptr);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        const uint32_t frame = dev->frame;
        uint8_t *base = (uint8_t *)ring->mapped;
        EXPECT_EQ(rhi_buffer_map_write(ring, 65), nullptr);
        EXPECT_EQ(rhi_buffer_map_write(ring, 64), base + (size_t)(2 * frame) * 64);
        ring->bound = 1; // as a bind of the ring does
        EXPECT_EQ(rhi_buffer_map_write(ring, 64), base + (size_t)(2 * frame + 1) * 64)
            << "after a bind the next generation";
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, ring);
        rhi_destroy_buffer(dev, plain);
    });
}

// Stride 112 on lavapipe (alignment 16): copy c of block b at (c x count + b) x stride.
TEST(RhiUbo, CopiesAndGenerations)
{
    const std::string out = with_device(16, 16, [](rhi_device *dev) {
        EXPECT_EQ(rhi_create_ubo(dev, 0, 3), nullptr);
        EXPECT_EQ(rhi_create_ubo(dev, 100, 0), nullptr);
        EXPECT_EQ(rhi_create_ubo(nullptr, 100, 3), nullptr);
        rhi_ubo *u = rhi_create_ubo(dev, 100, 3);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->stride, 112u);
        EXPECT_EQ(u->buffer->size, 3u * 112 * 8);
        EXPECT_NE(u->set, VK_NULL_HANDLE);
        EXPECT_NE(u->single_set, VK_NULL_HANDLE);
        const uint8_t *m = (const uint8_t *)u->buffer->mapped;
        auto at = [&](uint32_t copy, uint32_t block) { return m[(copy * 3 + block) * 112]; };

        // Outside a frame all 8 copies of the block; at most one stride.
        uint8_t big[200];
        memset(big, 0x11, sizeof big);
        rhi_ubo_write(u, 1, big, sizeof big);
        for (uint32_t c = 0; c < 8; c++) {
            EXPECT_EQ(at(c, 1), 0x11) << c;
            EXPECT_EQ(at(c, 2), 0) << c; // the next block is untouched
        }
        rhi_ubo_write(u, 3, big, 4); // beyond the count: nothing

        // A block written five times in one frame, each time after a bind: 0, 1, 2, 3, 3.
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        const uint32_t frame = dev->frame;
        const uint64_t overflows = rhi_ring_gen_overflows();
        const uint8_t want_gen[5] = {0, 1, 2, 3, 3};
        for (int w = 0; w < 5; w++) {
            const uint8_t v = (uint8_t)(0x20 + w);
            rhi_ubo_write(u, 0, &v, 1);
            EXPECT_EQ(u->generations[0], want_gen[w]) << w;
            EXPECT_EQ(at(4 * frame + want_gen[w], 0), v) << w;
            u->bound[0] = 1; // as a bind of the block does
        }
        EXPECT_EQ(rhi_ring_gen_overflows() - overflows, 1u);
        EXPECT_EQ(u->generations[1], 0u);
        rhi_end_frame(dev);
        // The next frame starts the generations again.
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        const uint8_t v = 0x77;
        rhi_ubo_write(u, 0, &v, 1);
        EXPECT_EQ(u->generations[0], 0u);
        EXPECT_EQ(at(4 * dev->frame, 0), 0x77);
        // Binds without a bound pipeline record nothing and mark nothing.
        rhi_ubo_bind_pair(dev, u, 0, 1);
        rhi_ubo_bind(dev, u, 5, 2);
        EXPECT_EQ(u->bound[1], 0);
        EXPECT_EQ(u->bound[2], 0);
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
        rhi_destroy_ubo(dev, u);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] ubo block 0: 4 generations exhausted in frame "), 1)
        << out;
}
