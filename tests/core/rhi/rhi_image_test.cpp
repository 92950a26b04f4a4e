// Images: the packed layout of upload rectangles, whole, rectangle, list and tile uploads
// inside and outside a frame read back byte for byte, staging chunks and their reuse, frame
// captures two frames late, the drain, render-target reads, the swizzle.
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

// A recognisable image: every byte a function of its position.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint32_t bpt, uint32_t seed)
{
    // The cast comes first so that the whole product is computed in size_t and not in 32 bits.
    std::vector<uint8_t> p((size_t)w * h * bpt);
    // The factor 131 is odd, so the values repeat only after 256 bytes; i >> 9 shifts them by one
    // every 512 bytes. Without that shift the rows of a 1024 x 512 image of 2 bytes, 2048 bytes
    // each, would all be equal and a copy to the wrong row would go unseen. Seeds 1 and 2 differ
    // by 7 at every byte, so a stale byte cannot pass for a new one.
    for (size_t i = 0; i < p.size(); i++)
        p[i] = (uint8_t)((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return p;
}

// Copies rectangle r of src (an image of width w) into dst of the same shape.
void blit_rect(std::vector<uint8_t> &dst, const std::vector<uint8_t> &src, uint32_t w, uint32_t bpt,
               const rhi_upload_rect &r)
{
    // Both images use the same position and row pitch. The rectangle has to lie inside the image,
    // because neither memcpy is checked; callers filter with rhi_vk_rect_inside or use rectangles
    // known to fit. A height of 0 copies nothing.
    for (int32_t y = 0; y < r.h; y++)
        memcpy(&dst[((size_t)(r.y + y) * w + r.x) * bpt], &src[((size_t)(r.y + y) * w + r.x) * bpt],
               (size_t)r.w * bpt);
}

// The rectangles of src packed as the list upload expects them.
std::vector<uint8_t> pack(const std::vector<uint8_t> &src, uint32_t w, uint32_t bpt,
                          const std::vector<rhi_upload_rect> &rects)
{
    // One offset per rectangle, in list order, so that rects[i] and off[i] stay paired even when
    // some rectangles are empty.
    std::vector<uint64_t> off(rects.size());
    // The layout comes from rhi_vk_pack_rects, which PackedOffsets checks against fixed numbers,
    // so the packing rule is not written a second time here.
    const uint64_t total = rhi_vk_pack_rects(rects.data(), (int)rects.size(), bpt, off.data());
    // Zeros fill the alignment gaps and the room of rectangles with a negative corner. The four
    // spare bytes go again in the resize below.
    std::vector<uint8_t> k(total + 4, 0);
    for (size_t i = 0; i < rects.size(); i++) {
        const rhi_upload_rect &r = rects[i];
        // An empty rectangle has UINT64_MAX as its offset and no bytes; using it as an index would
        // run far out of k.
        if (off[i] == UINT64_MAX) continue;
        // A rectangle with a negative corner keeps its room, but there are no source pixels to
        // copy. One that passes the right or bottom edge is not caught here and would read the
        // wrong pixels or leave src, so the lists given to this helper must not hold any.
        for (int32_t y = 0; y < r.h; y++)
            if (r.x >= 0 && r.y >= 0)
                memcpy(&k[off[i] + (size_t)y * r.w * bpt],
                       &src[((size_t)(r.y + y) * w + r.x) * bpt], (size_t)r.w * bpt);
    }
    // The size has to be exactly the packed total: NinetySevenRectangles passes one byte less to
    // make the last rectangle fall short.
    k.resize(total);
    return k;
}

} // namespace

// Each offset is the end of the previous non-empty rectangle rounded up to 4, while the total ends
// at the last byte without rounding. In the second case the first texel takes bytes 0 to 1, the
// next starts at 4 and the total is 6, not 8.
TEST(RhiUploadLayout, PackedOffsets)
{
    const struct {
        const char *what;
        std::vector<rhi_upload_rect> rects;
        uint32_t bpt;
        std::vector<uint64_t> offsets;
        uint64_t total;
    } cases[] = {
        {"3 x 3 of 2 bytes (18) puts the next at 20", {{0, 0, 3, 3}, {5, 5, 2, 2}}, 2, {0, 20}, 28},
        {"empty rectangles take no room",
         {{0, 0, 0, 4}, {0, 0, 1, 1}, {0, 0, 4, -1}, {0, 0, 1, 1}},
         2,
         {UINT64_MAX, 0, UINT64_MAX, 4},
         6},
        {"4-byte texels stay aligned", {{0, 0, 3, 1}, {0, 0, 1, 1}}, 4, {0, 12}, 16},
        // Sizes in 64 bits: one 16,384 x 16,384 RGBA rectangle is 2^30 bytes; three pass 2^32.
        {"products pass 32 bits",
         {{0, 0, 16384, 16384},
          {0, 0, 16384, 16384},
          {0, 0, 16384, 16384},
          {0, 0, 16384, 16384},
          {0, 0, 1, 1}},
         4,
         {0, 1ull << 30, 2ull << 30, 3ull << 30, 4ull << 30},
         (4ull << 30) + 4},
    };
    for (const auto &c : cases) {
        // The description of the case shows up in a failure message, since the loop runs all cases
        // through the same two checks.
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> off(c.rects.size());
        EXPECT_EQ(rhi_vk_pack_rects(c.rects.data(), (int)c.rects.size(), c.bpt, off.data()),
                  c.total);
        EXPECT_EQ(off, c.offsets);
    }
}

// rhi_vk_rect_batch answers how many rectangles from the front of the list fit into one batch and
// writes their packed size. A batch ends at 96 rectangles or at the byte limit, whichever comes
// first.
TEST(RhiUploadLayout, Batches)
{
    // This is 1,048,576 bytes, far more than 97 single texels need, so the count ends the first
    // batch and not the size.
    const uint64_t vram = 1024 * 512 * 2;
    std::vector<rhi_upload_rect> rects(97, rhi_upload_rect{0, 0, 1, 1});
    uint64_t bytes = 0;
    EXPECT_EQ(rhi_vk_rect_batch(rects.data(), 97, 2, vram, &bytes), 96);
    // The first 95 texels take 4 bytes each with their padding and the last takes its bare 2,
    // which makes 382.
    EXPECT_EQ(bytes, 95u * 4 + 2);
    // The next batch starts where the last one stopped, and its packed size counts from 0 again.
    EXPECT_EQ(rhi_vk_rect_batch(rects.data() + 96, 1, 2, vram, &bytes), 1);
    EXPECT_EQ(bytes, 2u);
    // Empty rectangles still count toward the 96.
    rects.assign(100, rhi_upload_rect{0, 0, 0, 0});
    EXPECT_EQ(rhi_vk_rect_batch(rects.data(), 100, 2, vram, &bytes), 96);
    EXPECT_EQ(bytes, 0u);
    // A batch stops where its packed size would pass the image.
    const std::vector<rhi_upload_rect> big = {{0, 0, 8, 8}, {0, 0, 8, 8}, {0, 0, 1, 1}};
    // The first rectangle takes 8 * 8 * 4 = 256 bytes, exactly the limit, which is still allowed.
    // The second would bring the batch to 512, so it has to wait for the next one.
    EXPECT_EQ(rhi_vk_rect_batch(big.data(), 3, 4, 8 * 8 * 4, &bytes), 1);
    EXPECT_EQ(bytes, 256u);
}

TEST(RhiUploadLayout, InsideTheImage)
{
    // The image is 16 x 8, with the right and bottom edges exclusive. In the last two cases the
    // corner plus the size passes the largest int32_t: added in 32 bits, 0x7FFFFFFF + 2 could wrap
    // to a negative number and look as if it were inside.
    const struct {
        int32_t x, y, w, h;
        int inside;
    } cases[] = {
        {0, 0, 16, 8, 1},         {15, 7, 1, 1, 1},
        {15, 7, 2, 1, 0},         {-1, 0, 2, 2, 0},
        {0, -1, 2, 2, 0},         {16, 0, 1, 1, 0},
        {0x7FFFFFFF, 0, 2, 1, 0}, {0, 0x7FFFFFFF, 1, 0x7FFFFFFF, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        EXPECT_EQ(rhi_vk_rect_inside(c.x, c.y, c.w, c.h, 16, 8), c.inside);
    }
}

// Alpha comes out as 255 whatever the source holds, here 4 and 8. The SRGB format gives the same
// bytes as UNORM: channels are reordered, with no colour conversion.
TEST(RhiUploadLayout, Swizzle)
{
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        VkFormat format;
        uint8_t want[8];
    } cases[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, {3, 2, 1, 255, 7, 6, 5, 255}},
        {VK_FORMAT_B8G8R8A8_SRGB, {3, 2, 1, 255, 7, 6, 5, 255}},
        {VK_FORMAT_R8G8B8A8_UNORM, {1, 2, 3, 255, 5, 6, 7, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.format);
        uint8_t dst[8];
        // The 2 and 1 are width and height, so the 8 source bytes are two pixels in one row.
        rhi_vk_swizzle_to_rgba(c.format, src, dst, 2, 1);
        EXPECT_EQ(memcmp(dst, c.want, 8), 0);
    }
}

// Every upload form on the VRAM image (2 bytes) and on an RGBA texture, outside a frame
// (one-shot) and inside one (staging chunks), read back byte for byte.
TEST(RhiUpload, AllFormsReadBack)
{
    const std::string out = with_device(64, 64, [](rhi_device *dev) {
        // Four rounds in all: both texel sizes outside a frame, then both inside one. Each round
        // makes and destroys its own texture.
        for (int in_frame = 0; in_frame < 2; in_frame++) {
            for (uint32_t bpt : {2u, 4u}) {
                SCOPED_TRACE(testing::Message() << (in_frame ? "in a frame" : "outside a frame")
                                                << ", " << bpt << " bytes per texel");
                const uint32_t W = 64, H = 32;
                rhi_texture *t =
                    bpt == 2 ? rhi_create_vram_image(dev, W, H) : rhi_create_texture(dev, W, H);
                ASSERT_NE(t, nullptr);
                // Runs one upload the way this round asks for. In a frame the upload is complete
                // only once the frame has ended and the device is idle, so both happen before the
                // image is read back. A failed begin leaves this lambda alone, without running fn,
                // and the test goes on.
                auto run = [&](const std::function<void()> &fn) {
                    if (in_frame) {
                        ASSERT_EQ(rhi_begin_frame(dev), 1);
                    }
                    fn();
                    if (in_frame) {
                        rhi_end_frame(dev);
                        rhi_wait_idle(dev);
                    }
                };
                const std::vector<uint8_t> a = pattern(W, H, bpt, 1), b = pattern(W, H, bpt, 2);
                run([&] { rhi_update_texture(dev, t, a.data()); });
                // The expected image is carried from one upload to the next, so each comparison
                // also proves that the texels outside the new rectangles kept their earlier
                // content.
                std::vector<uint8_t> want = a;
                EXPECT_EQ(read_image(dev, t), want) << "whole";

                // Rectangles out of a full image; one reaching past the image is left out.
                const std::vector<rhi_upload_rect> rects = {
                    {0, 0, 3, 3}, {10, 4, 7, 5}, {60, 30, 8, 8}, {63, 31, 1, 1}, {20, 20, 0, 5}};
                // The source is the full image b, so each rectangle is read from its own position
                // in it. {60, 30, 8, 8} passes both edges, {63, 31, 1, 1} is the very last texel
                // and {20, 20, 0, 5} is empty.
                run([&] {
                    rhi_update_texture_rects(dev, t, b.data(), rects.data(), (int)rects.size());
                });
                // The same choice as the upload has to make: empty rectangles and those that pass
                // the edge leave the expected image alone.
                for (const auto &r : rects)
                    if (r.w > 0 && r.h > 0 && rhi_vk_rect_inside(r.x, r.y, r.w, r.h, W, H))
                        blit_rect(want, b, W, bpt, r);
                EXPECT_EQ(read_image(dev, t), want) << "rects";

                // The same from packed data, in batches: the rectangles after the left-out one
                // keep their packed offsets.
                const std::vector<uint8_t> c = pattern(W, H, bpt, 3);
                // With 2-byte texels the offsets are 0, 32, 64 and 228. The second rectangle
                // starts left of the image and is not drawn, but its 32 bytes still count; an
                // upload that skipped them would read the third from 32 instead of 64.
                const std::vector<rhi_upload_rect> list = {
                    {1, 1, 5, 3}, {-2, 0, 4, 4}, {30, 10, 9, 9}, {50, 2, 3, 1}};
                const std::vector<uint8_t> k = pack(c, W, bpt, list);
                run([&] {
                    rhi_update_texture_rect_list(dev, t, k.data(), k.size(), list.data(),
                                                 (int)list.size());
                });
                for (const auto &r : list)
                    if (rhi_vk_rect_inside(r.x, r.y, r.w, r.h, W, H)) blit_rect(want, c, W, bpt, r);
                EXPECT_EQ(read_image(dev, t), want) << "rect list";

                // Tiles, each with its own pixels (RGBA only).
                if (bpt == 4) {
                    const std::vector<uint8_t> p1 = pattern(4, 2, 4, 7), p2 = pattern(3, 5, 4, 8);
                    // Pixels, then x, y, width and height. The second tile has no pixels and the
                    // fourth would reach x = 66, so neither changes the image. The third ends
                    // exactly at the corner, 61 + 3 = 64 and 27 + 5 = 32, and must land.
                    const rhi_upload_tile tiles[4] = {{p1.data(), 2, 20, 4, 2},
                                                      {nullptr, 0, 0, 4, 4},
                                                      {p2.data(), 61, 27, 3, 5},
                                                      {p1.data(), 62, 0, 4, 2}};
                    run([&] { rhi_update_texture_tiles(dev, t, tiles, 4); });
                    // Tile rows are packed tightly: 4 texels of 4 bytes are 16 bytes a row for p1,
                    // and 3 texels are 12 for p2 below.
                    for (int y = 0; y < 2; y++)
                        memcpy(&want[((20 + y) * W + 2) * 4], &p1[(size_t)y * 16], 16);
                    for (int y = 0; y < 5; y++)
                        memcpy(&want[((27 + y) * W + 61) * 4], &p2[(size_t)y * 12], 12);
                    EXPECT_EQ(read_image(dev, t), want) << "tiles";
                }
                rhi_destroy_texture(dev, t);
            }
        }
    });
    // Over the four rounds ten pieces pass the edge of the image: one rectangle and one list entry
    // in each, and one tile in both RGBA rounds. The log is expected to hold a single line about
    // it.
    EXPECT_EQ(count_lines(out, " image: left out"), 1) << out;
}

// 97 rectangles with the full image at hand: one whole-image upload (the pixels outside the
// rectangles change too); through the list they go as 96 + 1 and only they change.
TEST(RhiUpload, NinetySevenRectangles)
{
    with_device(16, 16, [](rhi_device *dev) {
        const uint32_t W = 128, H = 64;
        rhi_texture *t = rhi_create_vram_image(dev, W, H);
        ASSERT_NE(t, nullptr);
        const std::vector<uint8_t> a = pattern(W, H, 2, 4), b = pattern(W, H, 2, 5);
        std::vector<rhi_upload_rect> rects;
        // Cells of 8 x 8, 16 to a row: six full rows and one rectangle more at (0, 48). At 3 x 2
        // texels they neither touch each other nor reach the edge, so the texels between them show
        // whether an upload wrote too much.
        for (int i = 0; i < 97; i++)
            rects.push_back({(i % 16) * 8, (i / 16) * 8, 3, 2});
        rhi_update_texture(dev, t, a.data());
        rhi_update_texture_rects(dev, t, b.data(), rects.data(), 97);
        EXPECT_EQ(read_image(dev, t), b);

        // Back to a first, because the image now holds b everywhere and the list upload would
        // change nothing visible.
        rhi_update_texture(dev, t, a.data());
        const std::vector<uint8_t> k = pack(b, W, 2, rects);
        rhi_update_texture_rect_list(dev, t, k.data(), k.size(), rects.data(), 97);
        std::vector<uint8_t> want = a;
        for (const auto &r : rects)
            blit_rect(want, b, W, 2, r);
        EXPECT_EQ(read_image(dev, t), want);

        // Packed data shorter than the rectangles need: what it holds lands, the rest is left out.
        rhi_update_texture(dev, t, a.data());
        // Each rectangle packs to 3 * 2 * 2 = 12 bytes, 1164 in all. With 1163 the last one has 11
        // of its 12 bytes and is left out whole, while the 96 before it are complete.
        const std::string out = rhi_capture([&] {
            rhi_update_texture_rect_list(dev, t, k.data(), k.size() - 1, rects.data(), 97);
        });
        EXPECT_EQ(count_lines(out, "packed bytes"), 1) << out;
        want = a;
        for (int i = 0; i < 96; i++)
            blit_rect(want, b, W, 2, rects[(size_t)i]);
        EXPECT_EQ(read_image(dev, t), want);
        rhi_destroy_texture(dev, t);
    });
}

// The texture is filled once, then each bad call follows; the single read back at the end would
// show a change made by any of them.
TEST(RhiUpload, BadInputDoesNothing)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_texture *t = rhi_create_texture(dev, 8, 8);
        ASSERT_NE(t, nullptr);
        const std::vector<uint8_t> a = pattern(8, 8, 4, 9);
        rhi_update_texture(dev, t, a.data());
        const std::string out = rhi_capture([&] { rhi_update_texture(dev, t, nullptr); });
        EXPECT_EQ(out, "[rhi/vk] update_image: NULL pixels (tex 8x8)\n");
        rhi_update_texture(dev, nullptr, a.data());
        rhi_update_texture_rects(dev, t, a.data(), nullptr, 3);
        // Both have a width of 0, so the list is valid but holds no texel to copy.
        const rhi_upload_rect empty[2] = {{0, 0, 0, 0}, {1, 1, 0, 2}};
        rhi_update_texture_rects(dev, t, a.data(), empty, 2);
        rhi_update_texture_tiles(dev, t, nullptr, 2);
        EXPECT_EQ(read_image(dev, t), a);
        EXPECT_EQ(rhi_texture_size(nullptr, nullptr, nullptr), 0);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(rhi_texture_size(t, &w, &h), 1);
        // Width and height checked in one number: 8 * 100 + 8.
        EXPECT_EQ(w * 100 + h, 808u);
        rhi_set_texture_linear(dev, t);
        rhi_destroy_texture(dev, t);
        rhi_destroy_texture(dev, nullptr);
    });
}

// Two whole uploads of the 1024 x 512 VRAM image in one frame take two 1 MiB chunks; two
// frames later (the same slot) both are reused.
TEST(RhiStaging, ChunksAndTheirReuse)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_texture *vram = rhi_create_vram_image(dev, 1024, 512);
        ASSERT_NE(vram, nullptr);
        const std::vector<uint8_t> a = pattern(1024, 512, 2, 10), b = pattern(1024, 512, 2, 11);
        // Lists capacity and used bytes of the chunks that one frame slot of the texture holds, in
        // the order of the linked list.
        auto chunks = [&](uint32_t slot) {
            std::vector<std::pair<uint64_t, uint64_t>> v;
            for (rhi_staging_chunk *c = vram->chunks[slot]; c; c = c->next)
                v.push_back({c->capacity, c->used});
            return v;
        };
        // One upload is 1024 * 512 * 2 = 1,048,576 bytes, exactly a chunk, so the second upload of
        // a frame finds no room left and needs another.
        const std::vector<std::pair<uint64_t, uint64_t>> two_full = {{1u << 20, 1u << 20},
                                                                     {1u << 20, 1u << 20}};
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        const uint32_t slot = dev->frame;
        rhi_update_texture(dev, vram, a.data());
        rhi_update_texture(dev, vram, b.data());
        EXPECT_EQ(chunks(slot), two_full);
        rhi_end_frame(dev);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_update_texture(dev, vram, a.data());
        // Chunks belong to a frame slot. The second frame gets its own and leaves those of the
        // first alone, which the GPU may still be reading.
        EXPECT_EQ(chunks(1 - slot).size(), 1u);
        rhi_end_frame(dev);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        ASSERT_EQ(dev->frame, slot);
        // Taken before the uploads of this frame, so that the comparison below tells reuse from a
        // new chunk of the same size. The used count back at one full chunk shows that it started
        // again from 0.
        rhi_buffer *first = vram->chunks[slot]->buffer;
        rhi_update_texture(dev, vram, b.data());
        rhi_update_texture(dev, vram, a.data());
        EXPECT_EQ(chunks(slot), two_full);
        EXPECT_EQ(vram->chunks[slot]->buffer, first);
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
        // Within a frame the uploads take effect in order, so the last one, a, is what remains.
        EXPECT_EQ(read_image(dev, vram), a);
        // A small allocation of a frame shares a chunk at 4-aligned offsets.
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_buffer *buf = nullptr;
        void *m = nullptr;
        // Starts at 99 so that the 0 expected next must have been written by the call.
        uint64_t off = 99;
        ASSERT_EQ(rhi_vk_staging_alloc(dev, vram, 18, &buf, &m, &off), 1);
        EXPECT_EQ(off, 0u);
        ASSERT_EQ(rhi_vk_staging_alloc(dev, vram, 2, &buf, &m, &off), 1);
        EXPECT_EQ(off, 20u);
        // The pointer handed out is the mapped start of the buffer plus the offset: 18 bytes
        // rounded up to 20.
        EXPECT_EQ((uint8_t *)m - (uint8_t *)buf->mapped, 20);
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, vram);
    });
}

// Captured every frame, from the third frame on the capture of two frames earlier comes back
// with its tag; at the end the drain hands out the rest oldest first.
TEST(RhiReadback, FrameCapturesAndDrain)
{
    with_device(8, 4, [](rhi_device *dev) {
        std::vector<uint8_t> px(8 * 4 * 4);
        uint32_t w = 0, h = 0;
        uint64_t tag = 0;
        EXPECT_EQ(rhi_read_frame_async(dev, 1, px.data(), px.size(), &w, &h, &tag),
                  0); // outside a frame
        // The number serves as tag and as red value: n / 255 is stored as the byte n, so the
        // pixels themselves tell which frame a capture shows.
        for (uint64_t n = 40; n <= 42; n++) {
            SCOPED_TRACE(n);
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            clear_offscreen(dev, (float)n / 255.0f, 0.5f, 0.0f, 1.0f);
            tag = 0;
            // One call does two things: it records a capture of the current frame and hands out
            // the one that is due. It comes after the clear so that the capture holds this frame's
            // colour.
            const int got = rhi_read_frame_async(dev, n, px.data(), px.size(), &w, &h, &tag);
            rhi_end_frame(dev);
            if (n < 42) {
                EXPECT_EQ(got, 0);
                continue;
            }
            ASSERT_EQ(got, 1);
            EXPECT_EQ(tag, n - 2);
            EXPECT_EQ(w * 10 + h, 84u);
            EXPECT_EQ(px[0], n - 2); // red, swizzled out of B8G8R8A8
            EXPECT_EQ(px[1], 128);
            EXPECT_EQ(px[3], 255);
        }
        // 41 and 42 are pending now.
        const uint64_t want[3] = {41, 42, 0};
        for (uint64_t t : want) {
            tag = 0;
            const int got = rhi_read_latest_frame(dev, px.data(), px.size(), &w, &h, &tag);
            EXPECT_EQ(got, t ? 1 : 0) << t;
            if (t) {
                EXPECT_EQ(tag, t);
                EXPECT_EQ(px[0], t);
            }
        }
        // The screen read gives the last frame drawn.
        std::vector<uint8_t> screen(8 * 4 * 4);
        // One byte short of 8 * 4 * 4 = 128 is refused.
        EXPECT_EQ(rhi_read_screen(dev, screen.data(), screen.size() - 1, &w, &h), 0);
        EXPECT_EQ(rhi_read_screen(dev, screen.data(), screen.size(), &w, &h), 1);
        EXPECT_EQ(screen[0], 42);
        // Blue was cleared to 0, so red and blue swapped would put 42 here.
        EXPECT_EQ(screen[2], 0);
    });
}

// A capture that does not fit the caller's pixels is dropped.
TEST(RhiReadback, TooSmallDropsTheCapture)
{
    with_device(8, 4, [](rhi_device *dev) {
        std::vector<uint8_t> px(8 * 4 * 4);
        uint64_t tag = 0;
        for (int n = 0; n < 3; n++) {
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            clear_offscreen(dev, 0, 0, 0, 1);
            // In frames 0 and 1 no capture is due yet. In frame 2 that of frame 0 is due, but 4
            // bytes cannot hold its 128, so the answer is 0 again; the capture of frame 2 is still
            // recorded.
            EXPECT_EQ(rhi_read_frame_async(dev, (uint64_t)n, px.data(), n == 2 ? 4 : 0, nullptr,
                                           nullptr, &tag),
                      0);
            rhi_end_frame(dev);
        }
        // The capture of frame 0 was dropped; 1 and 2 remain.
        EXPECT_EQ(rhi_read_latest_frame(dev, px.data(), px.size(), nullptr, nullptr, &tag), 1);
        EXPECT_EQ(tag, 1u);
        // No room at all also drops the capture, here that of frame 2, which is why the next call
        // finds none although its buffer is large enough.
        EXPECT_EQ(rhi_read_latest_frame(dev, nullptr, 0, nullptr, nullptr, &tag), 0);
        EXPECT_EQ(rhi_read_latest_frame(dev, px.data(), px.size(), nullptr, nullptr, &tag), 0);
    });
}

TEST(RhiReadback, RenderTargets)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_texture *plain = rhi_create_texture(dev, 4, 4);
        rhi_texture *rt = rhi_create_render_target(dev, 6, 2);
        rhi_texture *rtd = rhi_create_render_target_sampled_depth(dev, 6, 2);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(rt, nullptr);
        ASSERT_NE(rtd, nullptr);
        // Only the target made with sampled depth gets a descriptor set for its depth image.
        EXPECT_NE(rtd->depth_set, VK_NULL_HANDLE);
        EXPECT_EQ(rt->depth_set, VK_NULL_HANDLE);
        EXPECT_EQ(rt->staging, nullptr);
        std::vector<uint8_t> px(6 * 2 * 4);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(rhi_read_texture(dev, plain, px.data(), px.size(), &w, &h), 0);
        EXPECT_EQ(rhi_read_texture(dev, rt, px.data(), px.size() - 1, &w, &h), 0);

        // Clear the target in a pass of its own, then read it both ways.
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        // One value per attachment in the order of the render pass, colour then depth. Full red,
        // no green and half blue make swapped channels show.
        VkClearValue clears[2] = {};
        clears[0].color = {{1.0f, 0.0f, 0.5f, 1.0f}};
        clears[1].depthStencil = {1.0f, 0};
        VkRenderPassBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        bi.renderPass = rt->render_pass;
        bi.framebuffer = rt->framebuffer;
        bi.renderArea.extent = {6, 2};
        bi.clearValueCount = 2;
        bi.pClearValues = clears;
        // The pass draws nothing; beginning it clears the target. It is recorded before the
        // asynchronous read below, so the copy taken there holds the cleared colour.
        vkCmdBeginRenderPass(rhi_current_command_buffer(dev), &bi, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdEndRenderPass(rhi_current_command_buffer(dev));
        EXPECT_EQ(rhi_read_target_async(dev, plain, px.data(), px.size(), &w, &h), 0);
        // The 0 means that no earlier capture is due; this call still records one, which comes
        // back two frames later.
        EXPECT_EQ(rhi_read_target_async(dev, rt, px.data(), px.size(), &w, &h), 0);
        rhi_end_frame(dev);
        // Read directly, without the two-frame delay, once the frame that cleared the target has
        // ended.
        EXPECT_EQ(rhi_read_texture(dev, rt, px.data(), px.size(), &w, &h), 1);
        EXPECT_EQ(w * 10 + h, 62u);
        EXPECT_EQ(px[0], 255);
        EXPECT_EQ(px[1], 0);
        EXPECT_EQ(px[2], 128);
        EXPECT_EQ(px[3], 255);
        // The capture recorded two frames ago comes back in the same slot.
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        // An empty frame, just to step past the other slot.
        rhi_end_frame(dev);
        // px still holds the right colours from the direct read; zeroed, it can pass the checks
        // below only if the asynchronous read fills it.
        std::fill(px.begin(), px.end(), 0);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        EXPECT_EQ(rhi_read_target_async(dev, rt, px.data(), px.size(), &w, &h), 1);
        rhi_end_frame(dev);
        EXPECT_EQ(px[0], 255);
        EXPECT_EQ(px[2], 128);
        // The frame just ended recorded another copy of rt, so the GPU has to finish before the
        // textures are destroyed.
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, plain);
        rhi_destroy_texture(dev, rt);
        rhi_destroy_texture(dev, rtd);
    });
}
