// core/rhi/rhi_buffer.cpp: buffers in host-visible memory that stay mapped, ring buffers with
// their generations, device vertex buffers with the memory-type choice, and the uniform sets.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps GPU buffers mapped for their whole life and lets the CPU rewrite them while earlier draws
// may still read them. Each ring buffer or uniform block has separate copies per frame index, and
// several generations within a frame: a write after a bind moves to the next generation instead of
// changing data already bound. The frame counter in rhi_vk_shared tells when generations start
// again at 0. Writes outside a frame go to every copy. When the generations run out, the last one
// is overwritten, counted, and reported once a run.
static struct {
    uint8_t warned_ring, warned_ubo; // each exhaustion is said once a run
} s_buffer;

// ---------------------------------------------------------------------------------------------
// Choices over device facts

uint32_t rhi_vk_parse_memtype_mask(const char *text)
{
    uint32_t mask = 0;
    const char *p = text;
    while (p && *p >= '0' && *p <= '9') {
        unsigned long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Stops adding digits once the value reaches 1000, so a long run of digits cannot wrap
            // round to a small, valid type number.
            if (v < 1000) v = v * 10 + (unsigned long)(*p - '0');
            p++;
        }
        if (v < 32) mask |= 1u << v;
        if (*p != ',') break;
        p++;
    }
    return mask;
}

// Lists the memory types the CPU can map without explicit flushes, those also local to the device
// first. With type 0 host-visible and coherent, type 1 device-local alone and type 2 all three,
// the result is 2, 0. Device order is kept within each group, and at most cap entries are written.
uint32_t rhi_vk_rank_memory_types(const VkPhysicalDeviceMemoryProperties *props,
                                  uint32_t allowed_bits, uint32_t *out, uint32_t cap)
{
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t n = 0;
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < props->memoryTypeCount && i < 32; i++) {
            if (!(allowed_bits & (1u << i))) continue;
            const VkMemoryPropertyFlags f = props->memoryTypes[i].propertyFlags;
            if ((f & host) != host) continue;
            const int local = (f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
            // Pass 0 takes the device-local types and pass 1 the others, so no type is listed
            // twice.
            if (local != (pass == 0)) continue;
            if (n >= cap) return n;
            out[n++] = i;
        }
    }
    return n;
}

// Rounds a block up to the device's offset alignment, as dynamic uniform offsets must be multiples
// of it. With alignment 256, a block of 300 gives (300 + 255) & ~255 = 512. The mask works only
// for powers of two, which Vulkan guarantees for this limit.
uint32_t rhi_vk_ubo_stride(uint32_t block_size, uint64_t alignment)
{
    const uint64_t a = alignment ? alignment : 256;
    return (uint32_t)(((uint64_t)block_size + a - 1) & ~(a - 1));
}

// ---------------------------------------------------------------------------------------------
// Buffers

// The buffer record with its VkBuffer, the buffer's memory requirements and the device's
// memory types; null (nothing left behind) when the record or the buffer cannot be made.
static rhi_buffer *rhi_vk_new_buffer(rhi_device *dev, size_t size, VkBufferUsageFlags usage,
                                     VkMemoryRequirements *req,
                                     VkPhysicalDeviceMemoryProperties *mp)
{
    if (!dev || !dev->device || size == 0) return nullptr;
    // Zeroed memory matters: a null handle tells rhi_destroy_buffer to skip that object, and a
    // slot_size of 0 marks a plain buffer rather than a ring.
    rhi_buffer *b = (rhi_buffer *)calloc(1, sizeof *b);
    if (!b) return nullptr;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VK(vkCreateBuffer)(dev->device, &bi, nullptr, &b->buffer) != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateBuffer failed\n");
        free(b);
        return nullptr;
    }
    VK(vkGetBufferMemoryRequirements)(dev->device, b->buffer, req);
    VK(vkGetPhysicalDeviceMemoryProperties)(dev->physical, mp);
    return b;
}

// Allocates the buffer's memory (bytes of one type), then binds and maps it: the buffer is
// ready. The allocation's result; the buffer is left without memory when it failed.
static VkResult rhi_vk_buffer_memory(rhi_device *dev, rhi_buffer *b, size_t size,
                                     VkDeviceSize bytes, uint32_t type)
{
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's requirement may be larger than the size asked for; b->size keeps the latter,
    // and writes are clipped to it.
    ai.allocationSize = bytes;
    ai.memoryTypeIndex = type;
    const VkResult r = VK(vkAllocateMemory)(dev->device, &ai, nullptr, &b->memory);
    if (r != VK_SUCCESS) {
        // Leaves the record fit for another attempt with a different memory type, as
        // rhi_create_device_vertex_buffer makes.
        b->memory = VK_NULL_HANDLE;
        return r;
    }
    VK(vkBindBufferMemory)(dev->device, b->buffer, b->memory, 0);
    VK(vkMapMemory)(dev->device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped);
    b->size = size;
    b->device = dev;
    return VK_SUCCESS;
}

// A buffer no memory could be had for: released. Null.
static rhi_buffer *rhi_vk_drop_buffer(rhi_device *dev, rhi_buffer *b)
{
    VK(vkDestroyBuffer)(dev->device, b->buffer, nullptr);
    free(b);
    return nullptr;
}

// Takes the first host-visible, coherent memory type the buffer allows. Coherent memory needs no
// flush after a CPU write, so the write functions here are plain copies. With readback set, a type
// that is also CPU-cached is tried first, because reading uncached memory is slow.
rhi_buffer *rhi_vk_create_host_buffer(rhi_device *dev, size_t size, VkBufferUsageFlags usage,
                                      int readback)
{
    VkMemoryRequirements req;
    VkPhysicalDeviceMemoryProperties mp;
    rhi_buffer *b = rhi_vk_new_buffer(dev, size, usage, &req, &mp);
    if (!b) return nullptr;
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int type = -1;
    if (readback) {
        const VkMemoryPropertyFlags cached = host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        for (uint32_t i = 0; i < mp.memoryTypeCount && type < 0; i++)
            if ((req.memoryTypeBits & (1u << i)) &&
                (mp.memoryTypes[i].propertyFlags & cached) == cached)
                type = (int)i;
        tindrel_log_line(TD_LOG_INFO, "[rhi/vk] readback buffer (%zu bytes): %s\n", size,
                type >= 0 ? "HOST_CACHED (fast CPU read)"
                          : "no HOST_CACHED type — falling back to write-combined (slow CPU read)");
    }
    // Runs as the normal search, and as the fallback when no cached type was found; a type already
    // chosen ends it at once.
    for (uint32_t i = 0; i < mp.memoryTypeCount && type < 0; i++)
        if ((req.memoryTypeBits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & host) == host)
            type = (int)i;
    if (type < 0) {
        fprintf(stderr, "[rhi/vk] no host-visible memory type\n");
        return rhi_vk_drop_buffer(dev, b);
    }
    if (rhi_vk_buffer_memory(dev, b, size, req.size, (uint32_t)type) != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkAllocateMemory (buffer) failed\n");
        return rhi_vk_drop_buffer(dev, b);
    }
    return b;
}

rhi_buffer *rhi_create_vertex_buffer(rhi_device *dev, size_t size)
{
    return rhi_vk_create_host_buffer(dev, size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 0);
}

rhi_buffer *rhi_create_index_buffer(rhi_device *dev, size_t size)
{
    return rhi_vk_create_host_buffer(dev, size, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, 0);
}

// Makes room for two frame indices times the generations, each slot holding slot_size bytes. A
// slot of 1000 bytes with 3 generations takes 6000 bytes. Zero generations count as one, and the
// slot_size set here switches the write functions to ring behaviour.
rhi_buffer *rhi_create_ring_buffer(rhi_device *dev, size_t slot_size, uint32_t generations)
{
    const uint32_t g = generations ? generations : 1;
    if (slot_size == 0) return nullptr;
    rhi_buffer *b = rhi_vk_create_host_buffer(dev, (uint64_t)slot_size * 2 * g,
                                              VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 0);
    if (!b) return nullptr;
    b->slot_size = slot_size;
    b->generations = g;
    return b;
}

rhi_buffer *rhi_create_ring_buffer_single(rhi_device *dev, size_t slot_size)
{
    return rhi_create_ring_buffer(dev, slot_size, 1);
}

// Tries the ranked memory types in turn, so a full device-local heap falls back to ordinary host
// memory. The buffer stays mapped either way and is written like any other plain buffer.
rhi_buffer *rhi_create_device_vertex_buffer(rhi_device *dev, size_t size)
{
    VkMemoryRequirements req;
    VkPhysicalDeviceMemoryProperties mp;
    rhi_buffer *b = rhi_vk_new_buffer(dev, size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &req, &mp);
    if (!b) return nullptr;
    uint32_t candidates[32];
    const uint32_t n = rhi_vk_rank_memory_types(&mp, req.memoryTypeBits, candidates, 32);
    const uint32_t refused = rhi_vk_parse_memtype_mask(env_switch_text(ENV_RHI_FAIL_MEMTYPE));
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t type = candidates[i];
        // A type named in the switch gets a failure result without an allocation, which lets the
        // fallback path be exercised on demand.
        const VkResult r = refused & (1u << type)
                               ? (VkResult)-2
                               : rhi_vk_buffer_memory(dev, b, size, req.size, type);
        if (r == VK_SUCCESS) {
            fprintf(stderr, "[rhi/vk] device vertex buffer %zu B: type %u flags %x\n", size, type,
                    mp.memoryTypes[type].propertyFlags);
            return b;
        }
        fprintf(stderr, "[rhi/vk] device vertex buffer %zu B: type %u failed (%d)\n", size, type,
                (int)r);
    }
    fprintf(stderr, "[rhi/vk] device vertex buffer %zu B: no memory type of %d allocated\n", size,
            (int)n);
    return rhi_vk_drop_buffer(dev, b);
}

// Picks the slot for a write in the current frame and advances the generation if the present one
// has been bound. With 3 generations, frame index 1 and generation 2 the slot is 2 + 3 * 1 = 5.
// Calling it changes state, so it must run once per write.
static uint32_t rhi_vk_ring_slot(rhi_buffer *b)
{
    const uint32_t frame = b->device->frame;
    // With a single generation there is nothing to advance: the slot is the frame index, and a
    // second write in the frame lands on the first.
    if (b->generations < 2) return frame;
    rhi_vk_shared.ring_slot_requests++;
    if (b->generation_frame == rhi_vk_shared.frame_counter) {
        // An unbound generation has no draw using it yet, so it is simply written again.
        if (b->bound) {
            if (b->generation + 1 < b->generations) {
                rhi_vk_shared.ring_bumps++;
                b->generation++;
            } else {
                rhi_vk_shared.ring_overflows++;
                if (!s_buffer.warned_ring) {
                    s_buffer.warned_ring = 1;
                    fprintf(stderr,
                            "[rhi/vk] ring buffer: %u generations exhausted in frame %llu; "
                            "overwriting bound data\n",
                            b->generations, (unsigned long long)rhi_vk_shared.frame_counter);
                }
            }
        }
        // The slot about to be written is not bound yet; leaving the flag set would use up a
        // generation on the next write without need.
        b->bound = 0;
    } else {
        // The first write of a new frame starts from generation 0 again, in the slots of that
        // frame's index.
        b->generation_frame = rhi_vk_shared.frame_counter;
        b->generation = 0;
        b->bound = 0;
    }
    return b->generation + b->generations * frame;
}

// Copies into a plain buffer, or into the ring slot chosen for this write. A range running past
// the end is clipped, and one starting beyond it is dropped. A ring write that moves to a new
// generation copies just its own range; bytes outside it are not carried over from the previous
// generation.
void rhi_buffer_write_range(rhi_buffer *buf, const void *src, size_t offset, size_t length)
{
    if (!buf || !buf->mapped) return;
    // The audit receives the length asked for, before clipping and even when src is null.
    if (rhi_audit_flag) rhi_audit_buffer_write(length);
    if (!src) return;
    uint8_t *base = (uint8_t *)buf->mapped;
    if (!buf->slot_size) {
        if (offset >= buf->size) return;
        // The offset test above keeps this subtraction from wrapping. With size 100, offset 90 and
        // length 20, 10 bytes are copied.
        const uint64_t n = length < buf->size - offset ? length : buf->size - offset;
        memcpy(base + offset, src, n);
        return;
    }
    const uint64_t slot = buf->slot_size;
    if (offset >= slot) return;
    const uint64_t n = length < slot - offset ? length : slot - offset;
    if (buf->device->frame_active) {
        memcpy(base + (uint64_t)rhi_vk_ring_slot(buf) * slot + offset, src, n);
        return;
    }
    // Outside a frame it is not known which slot the next draw will use, so each one gets the
    // data.
    const uint32_t slots = 2 * (buf->generations ? buf->generations : 1);
    for (uint32_t k = 0; k < slots; k++)
        memcpy(base + (uint64_t)k * slot + offset, src, n);
}

void rhi_buffer_write(rhi_buffer *buf, const void *src, size_t length)
{
    rhi_buffer_write_range(buf, src, 0, length);
}

// Returns memory for the caller to fill directly. For a ring this counts as a write: it may
// advance the generation, so the pointer is good for this write alone and a later one needs a new
// call. A ring can be mapped only during a frame, and a length that does not fit gives null
// instead of being clipped.
void *rhi_buffer_map_write(rhi_buffer *buf, size_t length)
{
    if (!buf || !buf->mapped) return nullptr;
    uint8_t *base = (uint8_t *)buf->mapped;
    if (!buf->slot_size) {
        if (length > buf->size) return nullptr;
        if (rhi_audit_flag) rhi_audit_buffer_write(length);
        return base;
    }
    if (!buf->device->frame_active || length > buf->slot_size) return nullptr;
    if (rhi_audit_flag) rhi_audit_buffer_write(length);
    return base + (uint64_t)rhi_vk_ring_slot(buf) * buf->slot_size;
}

// Also releases a partly made buffer: b->device is set only once memory is bound, so dev serves as
// the fallback. The GPU must have finished with the buffer, as nothing here waits for it.
void rhi_destroy_buffer(rhi_device *dev, rhi_buffer *buf)
{
    if (!buf) return;
    VkDevice d = buf->device ? buf->device->device : dev->device;
    if (buf->mapped) VK(vkUnmapMemory)(d, buf->memory);
    if (buf->memory) VK(vkFreeMemory)(d, buf->memory, nullptr);
    if (buf->buffer) VK(vkDestroyBuffer)(d, buf->buffer, nullptr);
    free(buf);
}

// Counts moves to a new generation, by ring buffers and uniform blocks together, rather than
// single writes.
uint64_t rhi_ring_gen_writes(void)
{
    return rhi_vk_shared.ring_bumps;
}
uint64_t rhi_ring_gen_overflows(void)
{
    return rhi_vk_shared.ring_overflows;
}

// ---------------------------------------------------------------------------------------------
// Uniform sets

static void write_ubo_set(rhi_device *dev, VkDescriptorSet set, rhi_ubo *u, uint32_t bindings)
{
    VkDescriptorBufferInfo info = {u->buffer->buffer, 0, u->stride};
    VkWriteDescriptorSet w[2] = {};
    for (uint32_t i = 0; i < bindings; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        w[i].pBufferInfo = &info;
    }
    VK(vkUpdateDescriptorSets)(dev->device, bindings, w, 0, nullptr);
}

// Allocates 8 copies of the block array, 4 generations for each of two frame indices, and two
// descriptor sets over the same memory: one for binding a pair of blocks, one for a single block.
// A failed step passes the partial object to rhi_destroy_ubo, which skips what was not made.
rhi_ubo *rhi_create_ubo(rhi_device *dev, uint32_t block_size, uint32_t block_count)
{
    if (!dev || !block_size || !block_count) return nullptr;
    rhi_ubo *u = (rhi_ubo *)calloc(1, sizeof *u);
    if (!u) return nullptr;
    u->stride = rhi_vk_ubo_stride(block_size, dev->ubo_alignment);
    u->count = block_count;
    u->device = dev;
    u->generations = (uint8_t *)calloc(block_count, 1);
    u->bound = (uint8_t *)calloc(block_count, 1);
    u->buffer = rhi_vk_create_host_buffer(dev, (uint64_t)block_count * u->stride * 8,
                                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 0);
    if (!u->generations || !u->bound || !u->buffer) {
        rhi_destroy_ubo(dev, u);
        return nullptr;
    }
    memset(u->buffer->mapped, 0, u->buffer->size);
    u->set = rhi_vk_alloc_set(dev, dev->ubo_layout);
    if (!u->set) {
        fprintf(stderr, "[rhi/vk] rhi_create_ubo: descriptor alloc failed\n");
        rhi_destroy_ubo(dev, u);
        return nullptr;
    }
    write_ubo_set(dev, u->set, u, 2);
    u->single_set = rhi_vk_alloc_set(dev, dev->ubo1_layout);
    // Not fatal: without this set rhi_ubo_bind returns early, while rhi_ubo_bind_pair still works.
    if (!u->single_set)
        fprintf(stderr, "[rhi/vk] rhi_create_ubo: single-binding descriptor alloc failed\n");
    else
        write_ubo_set(dev, u->single_set, u, 1);
    return u;
}

// Returns each block to generation 0 on its first use in a new frame. Writes and binds both call
// it before touching the flags; otherwise a bind could read last frame's generation, or its mark
// could be wiped by a later write.
static void ubo_reset_if_due(rhi_ubo *u)
{
    if (u->reset_frame == rhi_vk_shared.frame_counter) return;
    memset(u->generations, 0, u->count);
    memset(u->bound, 0, u->count);
    u->reset_frame = rhi_vk_shared.frame_counter;
}

// Locates a block's current copy. With frame index 1, generation 2, 10 blocks, block 3 and stride
// 256, the copy is 6 and the offset (6 * 10 + 3) * 256 = 16128.
static uint64_t ubo_offset(const rhi_ubo *u, uint32_t block)
{
    const uint64_t copy = 4ull * u->device->frame + u->generations[block];
    return (copy * u->count + block) * u->stride;
}

// Replaces the start of one block, at most a stride's worth. Generations are kept per block, so
// rewriting one bound block leaves its neighbours where they are. As with rings, a new generation
// does not inherit the bytes beyond length.
void rhi_ubo_write(rhi_ubo *u, uint32_t block, const void *src, size_t length)
{
    if (!u || !src || block >= u->count) return;
    const size_t n = length < u->stride ? length : u->stride;
    uint8_t *base = (uint8_t *)u->buffer->mapped;
    if (rhi_audit_flag) rhi_audit_buffer_write(n);
    if (u->device->frame_active) {
        ubo_reset_if_due(u);
        if (u->bound[block]) {
            if (u->generations[block] < 3) {
                u->generations[block]++;
                rhi_vk_shared.ring_bumps++;
            } else {
                rhi_vk_shared.ring_overflows++;
                if (!s_buffer.warned_ubo) {
                    s_buffer.warned_ubo = 1;
                    fprintf(stderr,
                            "[rhi/vk] ubo block %u: %u generations exhausted in frame %llu; "
                            "overwriting bound data\n",
                            block, 4u, (unsigned long long)rhi_vk_shared.frame_counter);
                }
            }
            u->bound[block] = 0;
        }
        memcpy(base + ubo_offset(u, block), src, n);
        return;
    }
    // Fills the block in the 8 copies, so a value written before the first frame is seen whichever
    // frame index comes next.
    for (uint64_t c = 0; c < 8; c++)
        memcpy(base + (c * u->count + block) * u->stride, src, n);
}

// Binds two blocks of the same object at set index 3, with one dynamic offset per binding in
// binding order. Marking them bound makes a later write in this frame take a new generation, so
// draws already recorded keep their data. Does nothing unless a frame is active and a pipeline
// layout is bound.
void rhi_ubo_bind_pair(rhi_device *dev, rhi_ubo *u, uint32_t block0, uint32_t block1)
{
    if (!dev || !u || !dev->frame_active || !dev->bound_layout) return;
    if ((block0 > block1 ? block0 : block1) >= u->count) return;
    ubo_reset_if_due(u);
    u->bound[block0] = 1;
    u->bound[block1] = 1;
    const uint32_t offsets[2] = {(uint32_t)ubo_offset(u, block0), (uint32_t)ubo_offset(u, block1)};
    VK(vkCmdBindDescriptorSets)
    (dev->cmd[dev->frame], VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, 3, 1, &u->set, 2,
     offsets);
}

// The one-block form, at a set index the caller chooses; it shares the generations and bound marks
// with rhi_ubo_bind_pair.
void rhi_ubo_bind(rhi_device *dev, rhi_ubo *u, uint32_t set_index, uint32_t block)
{
    if (!dev || !u || !u->single_set || !dev->frame_active || !dev->bound_layout) return;
    if (block >= u->count) return;
    ubo_reset_if_due(u);
    u->bound[block] = 1;
    const uint32_t offset = (uint32_t)ubo_offset(u, block);
    VK(vkCmdBindDescriptorSets)
    (dev->cmd[dev->frame], VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, set_index, 1,
     &u->single_set, 1, &offset);
}

void rhi_destroy_ubo(rhi_device *dev, rhi_ubo *u)
{
    if (!u) return;
    rhi_device *d = u->device ? u->device : dev;
    VkDescriptorSet sets[2];
    uint32_t n = 0;
    if (u->set) sets[n++] = u->set;
    if (u->single_set) sets[n++] = u->single_set;
    // Sets are given back one by one, which the descriptor pool permits because of its free flag.
    // They go before the buffer they refer to.
    if (n) VK(vkFreeDescriptorSets)(d->device, d->descriptor_pool, n, sets);
    rhi_destroy_buffer(d, u->buffer);
    free(u->generations);
    free(u->bound);
    free(u);
}
