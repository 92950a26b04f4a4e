// core/rhi/rhi_image.cpp: VRAM images, textures and render targets, their uploads (whole,
// rectangle lists, tiles) through this frame's staging chunks or a one-shot, readbacks (at once
// or one frame later), the image helpers the swapchain's targets share, and the balloon.
#include "core/rhi/rhi_vulkan_internal.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Process-wide state, shared by all devices and textures: once a flag is set, later cases of the
// same kind are skipped without a line in the log.
static struct {
    uint8_t warned_region, warned_packed; // each is said once a run
} s_image;

// ---------------------------------------------------------------------------------------------
// Choices over device facts

static const char *parse_decimal(const char *p, uint64_t *out)
{
    // At least one digit is required, so an empty number, a sign or a leading space gives null and
    // leaves *out untouched. On success the returned pointer stands on the first character that is
    // not a digit, and the caller decides whether that character may follow.
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits stop counting once v has reached 2^40, which keeps the product far from 64-bit
        // overflow. The remaining digits are still stepped over, so a very long number parses as a
        // large one and isn't refused.
        if (v < (1ull << 40)) v = v * 10 + (uint64_t)(*p - '0');
        p++;
    }
    *out = v;
    return p;
}

// Reads one entry of the balloon setting: "1:2048" gives heap 1 and mib 2048, "0:fill" gives heap
// 0 and fill, and "0:fill-512" also sets release_mib to 512. The whole string must be used up, so
// "0:fillx" is refused. The result counts only when 0 is returned, because a refused entry may
// already have set some fields.
int rhi_vk_parse_balloon_entry(const char *entry, rhi_vk_balloon_entry *out)
{
    memset(out, 0, sizeof *out);
    uint64_t heap = 0, mib = 0;
    const char *p = parse_decimal(entry, &heap);
    // The null test comes first because parse_decimal returns null when no digit is found.
    int ok = p && *p == ':';
    if (ok) {
        p++;
        if (strncmp(p, "fill", 4) == 0) {
            out->fill = 1;
            p += 4;
            if (*p == '-') {
                p = parse_decimal(p + 1, &mib);
                ok = p && *p == 0;
                out->release_mib = mib;
            } else {
                ok = *p == 0;
            }
        } else {
            p = parse_decimal(p, &mib);
            ok = p && *p == 0;
            out->mib = mib;
        }
    }
    if (!ok) {
        fprintf(stderr, "[rhi/vk] balloon: spec '%s' is not <heap>:<MiB>|<heap>:fill[-<MiB>]\n",
                entry);
        return -1;
    }
    out->heap = (unsigned long)heap;
    return 0;
}

// Rounds up to whole 64 MiB blocks: 100 MiB gives 163 / 64 = 2 blocks, 64 gives 1 and 0 gives
// none.
uint64_t rhi_vk_balloon_blocks(uint64_t mib)
{
    return (mib + 63) / 64;
}

// Turns a heap index into a memory type, which is what vkAllocateMemory takes. The first type on
// that heap wins whatever its property flags, since the balloon only has to occupy the heap and
// never maps the memory. Returns -1 after a log line when there is no such heap or type.
int rhi_vk_balloon_type(const VkPhysicalDeviceMemoryProperties *props, unsigned long heap)
{
    if (heap >= props->memoryHeapCount) {
        fprintf(stderr, "[rhi/vk] balloon: heap %lu does not exist (%u heaps)\n", heap,
                props->memoryHeapCount);
        return -1;
    }
    for (uint32_t i = 0; i < props->memoryTypeCount; i++)
        if (props->memoryTypes[i].heapIndex == heap) return (int)i;
    fprintf(stderr, "[rhi/vk] balloon: heap %lu backs no memory type\n", heap);
    return -1;
}

// Rounds up to a multiple of 4: 6 becomes 8, and 8 stays 8.
static uint64_t align4(uint64_t v)
{
    return (v + 3) & ~3ull;
}

// Widened to 64 bits before multiplying, since w * h alone can pass 32 bits. Callers filter out
// sizes of zero or less first; a negative one would turn into a huge unsigned number here.
static uint64_t rect_bytes(const rhi_upload_rect &r, uint32_t bpt)
{
    return (uint64_t)(uint32_t)r.w * (uint64_t)(uint32_t)r.h * bpt;
}

// Defines the packed layout that the rectangle uploads share: rectangles lie in order, rows tight,
// each starting at a multiple of 4. With 2 bytes per texel, a 3x1 rectangle takes bytes 0 to 5, a
// 5x1 after it starts at 8, and the total is 18. The end of the last one is not padded. offsets
// may be null when only the total is wanted.
uint64_t rhi_vk_pack_rects(const rhi_upload_rect *rects, int count, uint32_t bpt, uint64_t *offsets)
{
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        if (rects[i].w <= 0 || rects[i].h <= 0) {
            // An empty rectangle takes no space, and this marker tells the uploader to pass over
            // it.
            if (offsets) offsets[i] = UINT64_MAX;
            continue;
        }
        // Vulkan wants a copy's buffer offset to be a multiple of the texel size; a multiple of 4
        // serves both the 2-byte and the 4-byte formats made here.
        const uint64_t at = align4(total);
        if (offsets) offsets[i] = at;
        total = at + rect_bytes(rects[i], bpt);
    }
    return total;
}

// Counts how many leading rectangles can go up together within RHI_MAX_RECT_REGIONS and
// image_bytes. In a 4x4 image of 2-byte texels (32 bytes), a 3x1 and a 4x3 fill 8 + 24 = 32 bytes,
// so a following 1x1 is left for the next batch and 2 is returned.
int rhi_vk_rect_batch(const rhi_upload_rect *rects, int count, uint32_t bpt, uint64_t image_bytes,
                      uint64_t *packed_bytes)
{
    if (count < 1) {
        *packed_bytes = 0;
        return 0;
    }
    // The first rectangle is taken without a size test, so a non-empty list always yields at least
    // 1 and the caller's loop moves forward. If it is larger than the image,
    // rhi_vk_update_image_rects turns it away later.
    int n = 1;
    uint64_t total = rhi_vk_pack_rects(rects, 1, bpt, nullptr);
    while (n < count && n < RHI_MAX_RECT_REGIONS) {
        uint64_t next = total;
        // The sum must grow exactly as in rhi_vk_pack_rects, or the batch size and the offsets
        // would disagree. Empty rectangles add no bytes but still count towards n, as the caller
        // advances through its list by that number.
        if (rects[n].w > 0 && rects[n].h > 0) next = align4(total) + rect_bytes(rects[n], bpt);
        if (next > image_bytes) break;
        total = next;
        n++;
    }
    *packed_bytes = total;
    return n;
}

// The sums are made in 64 bits, since x + w can overflow an int32_t when x is near its maximum.
// The signs of w and h are not looked at, so callers must rule out sizes below 1 themselves.
int rhi_vk_rect_inside(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t width, uint32_t height)
{
    return x >= 0 && y >= 0 && (int64_t)x + w <= (int64_t)width &&
           (int64_t)y + h <= (int64_t)height;
}

// Used by the readbacks to hand out RGBA whatever the channel order of the colour format. Only the
// two BGRA formats are swapped; any other format is taken as already RGBA, 4 bytes per pixel. Both
// buffers must hold width * height * 4 bytes with no row padding.
void rhi_vk_swizzle_to_rgba(VkFormat format, const void *src, void *dst, uint32_t width,
                            uint32_t height)
{
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    const uint64_t n = (uint64_t)width * height;
    // Whole pixels as little-endian words: red in the low byte, alpha forced opaque.
    if (format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB) {
        for (uint64_t i = 0; i < n; i++, s += 4, d += 4) {
            uint32_t p;
            // memcpy is used because neither pointer has to be aligned for 32-bit access.
            memcpy(&p, s, 4);
            // Swaps bytes 0 and 2 and keeps green in place. The bytes 11 22 33 44 (B G R A) load
            // as 0x44332211 and become 0xFF112233, stored as 33 22 11 FF.
            p = (p & 0x0000FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16 | 0xFF000000u;
            memcpy(d, &p, 4);
        }
        return;
    }
    for (uint64_t i = 0; i < n; i++, s += 4, d += 4) {
        uint32_t p;
        memcpy(&p, s, 4);
        p |= 0xFF000000u;
        memcpy(d, &p, 4);
    }
}

// ---------------------------------------------------------------------------------------------
// Images

static int find_device_local_type(rhi_device *dev, uint32_t allowed)
{
    // Bit i of allowed says whether the resource may live in memory type i, as
    // vkGetImageMemoryRequirements reports it. The first device-local type among those wins, and
    // -1 means there is none.
    VkPhysicalDeviceMemoryProperties mp;
    VK(vkGetPhysicalDeviceMemoryProperties)(dev->physical, &mp);
    for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
        if ((allowed & (1u << i)) &&
            (mp.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
            return (int)i;
    return -1;
}

static VkImageView make_view(rhi_device *dev, VkImage image, VkFormat format,
                             VkImageAspectFlags aspect)
{
    // The view covers mip level 0 and array layer 0, which is all that rhi_vk_make_image creates.
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (VK(vkCreateImageView)(dev->device, &vi, nullptr, &view) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return view;
}

// A 2D optimal-tiling image in device-local memory with (unless aspect is 0) one view.
int rhi_vk_make_image(rhi_device *dev, uint32_t w, uint32_t h, VkFormat format,
                      VkImageUsageFlags usage, VkImageAspectFlags aspect,
                      const rhi_vk_image_messages &msg, VkImage *image, VkDeviceMemory *memory,
                      VkImageView *view)
{
    // On failure this returns 0 and leaves whatever was already made in *image and *memory, so the
    // caller must release them; the textures do so through refuse_texture. The caller's handles
    // should therefore start out null.
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // A new image starts in the undefined layout, so a barrier has to move it before its first
    // use.
    if (VK(vkCreateImage)(dev->device, &ii, nullptr, image) != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] %s\n", msg.create);
        return 0;
    }
    VkMemoryRequirements req;
    VK(vkGetImageMemoryRequirements)(dev->device, *image, &req);
    const int type = find_device_local_type(dev, req.memoryTypeBits);
    if (type < 0) {
        fprintf(stderr, "[rhi/vk] %s\n", msg.no_memory);
        return 0;
    }
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (uint32_t)type;
    if (VK(vkAllocateMemory)(dev->device, &ai, nullptr, memory) != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] %s\n", msg.allocate);
        return 0;
    }
    // Each image has an allocation of its own, hence the bind at offset 0; the memory may be freed
    // only once the image is gone.
    VK(vkBindImageMemory)(dev->device, *image, *memory, 0);
    // Without an aspect *view is not written, and the image alone counts as success.
    if (!aspect) return 1;
    *view = make_view(dev, *image, format, aspect);
    if (!*view) {
        fprintf(stderr, "[rhi/vk] %s\n", msg.view);
        return 0;
    }
    return 1;
}

// The order of the views is fixed: attachment 0 is colour, attachment 1 depth. The render pass
// must declare two attachments in the same order, and both views must be at least w by h. Returns
// a null handle on failure and logs nothing, so the caller reports it.
VkFramebuffer rhi_vk_make_framebuffer(rhi_device *dev, VkRenderPass rp, VkImageView color,
                                      VkImageView depth, uint32_t w, uint32_t h)
{
    const VkImageView views[2] = {color, depth};
    VkFramebufferCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = rp;
    fi.attachmentCount = 2;
    fi.pAttachments = views;
    fi.width = w;
    fi.height = h;
    fi.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (VK(vkCreateFramebuffer)(dev->device, &fi, nullptr, &fb) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return fb;
}

// A barrier on a combined depth-stencil image has to name both aspects by Vulkan's default rules.
// Using this for views and barriers of dev->depth_format relies on that format having a stencil
// part.
VkImageAspectFlags rhi_vk_depth_stencil_aspects(void)
{
    return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
}

// Moves the single mip level and layer of an image between layouts without changing its queue
// family. from must be the layout the image is really in at that point of the command stream, or
// undefined when its content may be lost.
void rhi_vk_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                          VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                          VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage)
{
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    VK(vkCmdPipelineBarrier)(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Points binding 0 of the set at a view and sampler. The write records the shader-read layout but
// doesn't bring the image into it, so the image must be there whenever a draw samples it. Vulkan
// copies info during the call, which is why a local is enough.
void rhi_vk_write_sampled_set(rhi_device *dev, VkDescriptorSet set, VkImageView view,
                              VkSampler sampler)
{
    VkDescriptorImageInfo info = {sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &info;
    VK(vkUpdateDescriptorSets)(dev->device, 1, &w, 0, nullptr);
}

// Also takes textures that are only half built, because refuse_texture ends here: handles still
// null from new_texture are passed over. Nothing here waits for the GPU, so no work that is still
// running may use the texture. The order goes from users to used: sets and framebuffer, then
// views, then images, then memory.
void rhi_destroy_texture(rhi_device *dev, rhi_texture *t)
{
    if (!t || !dev) return;
    VkDevice d = dev->device;
    VkDescriptorSet sets[2];
    uint32_t n = 0;
    if (t->sampled_set) sets[n++] = t->sampled_set;
    if (t->depth_set) sets[n++] = t->depth_set;
    if (n) VK(vkFreeDescriptorSets)(d, dev->descriptor_pool, n, sets);
    rhi_destroy_buffer(dev, t->staging);
    for (int f = 0; f < RHI_FRAMES; f++) {
        for (rhi_staging_chunk *c = t->chunks[f]; c;) {
            // The link is read before the chunk is freed.
            rhi_staging_chunk *next = c->next;
            rhi_destroy_buffer(dev, c->buffer);
            free(c);
            c = next;
        }
    }
    if (t->framebuffer) VK(vkDestroyFramebuffer)(d, t->framebuffer, nullptr);
    if (t->depth_sample_view) VK(vkDestroyImageView)(d, t->depth_sample_view, nullptr);
    if (t->depth_view) VK(vkDestroyImageView)(d, t->depth_view, nullptr);
    if (t->depth_image) VK(vkDestroyImage)(d, t->depth_image, nullptr);
    if (t->depth_memory) VK(vkFreeMemory)(d, t->depth_memory, nullptr);
    if (t->view) VK(vkDestroyImageView)(d, t->view, nullptr);
    if (t->image) VK(vkDestroyImage)(d, t->image, nullptr);
    if (t->memory) VK(vkFreeMemory)(d, t->memory, nullptr);
    free(t);
}

// The record of a new w x h texture, its images still to make; null when out of memory.
static rhi_texture *new_texture(uint32_t w, uint32_t h, uint32_t bpt, uint8_t render_target)
{
    // Zeroed memory matters here: rhi_destroy_texture tells from null handles what was never made,
    // and the chunk lists start out empty.
    rhi_texture *t = (rhi_texture *)calloc(1, sizeof *t);
    if (!t) return nullptr;
    t->width = w;
    t->height = h;
    t->bytes_per_texel = bpt;
    t->render_target = render_target;
    return t;
}

// A texture being made that cannot be finished: its line (when it has one), and all it holds
// is released. Null.
static rhi_texture *refuse_texture(rhi_device *dev, rhi_texture *t, const char *line)
{
    if (line) fprintf(stderr, "[rhi/vk] %s\n", line);
    rhi_destroy_texture(dev, t);
    return nullptr;
}

// A texture-layout set sampling view with the nearest sampler; null when none can be had.
static VkDescriptorSet sampled_set(rhi_device *dev, VkImageView view)
{
    // The set comes from the device's descriptor pool and is returned there by
    // rhi_destroy_texture. Nearest is the starting filter; rhi_set_texture_linear can change it
    // for the colour set.
    VkDescriptorSet set = rhi_vk_alloc_set(dev, dev->texture_layout);
    if (set) rhi_vk_write_sampled_set(dev, set, view, dev->sampler_nearest);
    return set;
}

// The last step of a new texture: its colour image (and its depth, when sampled) brought into
// the shader-read layout every sampling draw expects.
static rhi_texture *ready_for_sampling(rhi_device *dev, rhi_texture *t, int sampled_depth)
{
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    if (cmd) {
        // The old layout is undefined since a new image has no content to keep, so nothing has to
        // be waited for (no access, top of pipe). Its texels stay undefined until the first upload
        // or render.
        rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT,
                             VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        // Depth is only moved when it will be sampled; otherwise it was created without sampled
        // usage, and the shader-read layout would not be valid for it.
        if (sampled_depth)
            rhi_vk_image_barrier(
                cmd, t->depth_image, rhi_vk_depth_stencil_aspects(), VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT,
                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        rhi_vk_end_one_shot(dev, cmd);
    }
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return t;
}

// Builds an upload-only texture in steps: image with memory and view, staging buffer, descriptor
// set, first layout. Any failing step releases the earlier ones and returns null. Vulkan forbids a
// zero extent, so zero sizes are turned away at the start.
static rhi_texture *rhi_vk_create_image(rhi_device *dev, uint32_t w, uint32_t h, VkFormat format,
                                        uint32_t bpt)
{
    static const rhi_vk_image_messages msg = {
        "vram vkCreateImage failed", "vram: no device-local memory", "vram vkAllocateMemory failed",
        "vram vkCreateImageView failed"};
    if (!dev || !dev->device || !w || !h) return nullptr;
    rhi_texture *t = new_texture(w, h, bpt, 0);
    if (!t) return nullptr;
    // Transfer source too, so that their content can be copied out and checked.
    if (!rhi_vk_make_image(dev, w, h, format,
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                               VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT, msg, &t->image, &t->memory, &t->view))
        return refuse_texture(dev, t, nullptr);
    // Sized for exactly one whole image. Uploads outside a frame write here with no further size
    // check in begin_upload, so each upload path must keep its total within the image's byte
    // count.
    t->staging =
        rhi_vk_create_host_buffer(dev, (uint64_t)w * h * bpt, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0);
    if (!t->staging) return refuse_texture(dev, t, "staging alloc failed");
    t->sampled_set = sampled_set(dev, t->view);
    if (!t->sampled_set) return refuse_texture(dev, t, "vram vkAllocateDescriptorSets failed");
    return ready_for_sampling(dev, t, 0);
}

rhi_texture *rhi_create_vram_image(rhi_device *dev, uint32_t width, uint32_t height)
{
    return rhi_vk_create_image(dev, width, height, VK_FORMAT_R16_UINT, 2);
}

rhi_texture *rhi_create_texture(rhi_device *dev, uint32_t width, uint32_t height)
{
    return rhi_vk_create_image(dev, width, height, VK_FORMAT_R8G8B8A8_UNORM, 4);
}

// Makes a colour and a depth image of the same size, with a framebuffer over both. No staging
// buffer is made, and the upload functions test for one, so they do nothing on a render target.
static rhi_texture *rhi_vk_create_render_target(rhi_device *dev, uint32_t w, uint32_t h,
                                                int sampled_depth)
{
    static const rhi_vk_image_messages color_msg = {
        "rt vkCreateImage failed", "rt: no device-local memory", "rt vkAllocateMemory failed",
        "rt vkCreateImageView failed"};
    static const rhi_vk_image_messages depth_msg = {
        "rt depth vkCreateImage failed", "rt: no device-local memory (depth)",
        "rt depth vkAllocateMemory failed", "rt depth vkCreateImageView failed"};
    if (!dev || !dev->device || !w || !h) return nullptr;
    if (sampled_depth) {
        // Sampling a depth format is optional for a device, so it's asked before anything is
        // created and refused with a line in the log.
        VkFormatProperties fp;
        VK(vkGetPhysicalDeviceFormatProperties)(dev->physical, dev->depth_format, &fp);
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
            fprintf(stderr, "[rhi/vk] depth format %d not sampleable on this device\n",
                    (int)dev->depth_format);
            return nullptr;
        }
    }
    rhi_texture *t = new_texture(w, h, 4, 1);
    if (!t) return nullptr;
    // The depth image is tried only when the colour image succeeded. rhi_vk_make_image has already
    // logged its reason, so refuse_texture gets no line.
    if (!rhi_vk_make_image(dev, w, h, dev->color_format,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT, color_msg, &t->image, &t->memory, &t->view) ||
        !rhi_vk_make_image(dev, w, h, dev->depth_format,
                           VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                               (sampled_depth ? VK_IMAGE_USAGE_SAMPLED_BIT : 0),
                           rhi_vk_depth_stencil_aspects(), depth_msg, &t->depth_image,
                           &t->depth_memory, &t->depth_view))
        return refuse_texture(dev, t, nullptr);
    // A framebuffer works only with render passes compatible with the one it was made for, so the
    // choice is kept with the texture.
    t->render_pass = sampled_depth ? dev->rp_rt_ds : dev->rp_rt;
    t->framebuffer = rhi_vk_make_framebuffer(dev, t->render_pass, t->view, t->depth_view, w, h);
    if (!t->framebuffer) return refuse_texture(dev, t, "rt vkCreateFramebuffer failed");
    if (sampled_depth) {
        // A second view with the depth aspect alone is needed: Vulkan doesn't let a sampled
        // descriptor use a view that covers both depth and stencil. The two-aspect depth_view
        // stays for the framebuffer.
        t->depth_sample_view =
            make_view(dev, t->depth_image, dev->depth_format, VK_IMAGE_ASPECT_DEPTH_BIT);
        if (!t->depth_sample_view)
            return refuse_texture(dev, t, "rt depth sample vkCreateImageView failed");
        t->depth_set = sampled_set(dev, t->depth_sample_view);
        if (!t->depth_set)
            return refuse_texture(dev, t, "rt depth vkAllocateDescriptorSets failed");
    }
    t->sampled_set = sampled_set(dev, t->view);
    if (!t->sampled_set) return refuse_texture(dev, t, "rt vkAllocateDescriptorSets failed");
    return ready_for_sampling(dev, t, sampled_depth);
}

rhi_texture *rhi_create_render_target(rhi_device *dev, uint32_t width, uint32_t height)
{
    return rhi_vk_create_render_target(dev, width, height, 0);
}

rhi_texture *rhi_create_render_target_sampled_depth(rhi_device *dev, uint32_t width,
                                                    uint32_t height)
{
    return rhi_vk_create_render_target(dev, width, height, 1);
}

int rhi_texture_size(const rhi_texture *t, uint32_t *width, uint32_t *height)
{
    if (!t) return 0;
    if (width) *width = t->width;
    if (height) *height = t->height;
    return 1;
}

// Rewrites the existing colour set in place, so whoever holds that set gets the linear filter from
// then on. The depth set of a sampled-depth target keeps the nearest one.
void rhi_set_texture_linear(rhi_device *dev, rhi_texture *t)
{
    if (!dev || !t || !t->sampled_set) return;
    rhi_vk_write_sampled_set(dev, t->sampled_set, t->view, dev->sampler_linear);
}

// Hands out space for one upload recorded into the current frame. Each texture has a chunk list
// per frame slot, filled from front to back. In a chunk of 64 bytes, requests of 6 and 20 bytes
// land at 0 and 8; a further 40 would end at 28 + 40 = 68, so the next chunk is tried.
int rhi_vk_staging_alloc(rhi_device *dev, rhi_texture *t, uint64_t length, rhi_buffer **buffer,
                         void **mapped, uint64_t *offset)
{
    const uint32_t f = dev->frame;
    // The first request of a new frame rewinds all chunks of this slot. That reuses memory the GPU
    // read when the slot was last recorded, so that earlier work must be finished by now. Later
    // requests in the same frame see an equal counter and append, leaving bytes of uploads already
    // recorded intact.
    if (t->chunk_frame[f] != rhi_vk_shared.frame_counter) {
        for (rhi_staging_chunk *c = t->chunks[f]; c; c = c->next)
            c->used = 0;
        t->chunk_frame[f] = rhi_vk_shared.frame_counter;
    }
    rhi_staging_chunk **tail = &t->chunks[f];
    for (rhi_staging_chunk *c = t->chunks[f]; c; c = c->next) {
        const uint64_t at = align4(c->used);
        if (c->capacity >= at + length) {
            c->used = at + length;
            *buffer = c->buffer;
            *mapped = (uint8_t *)c->buffer->mapped + at;
            *offset = at;
            return 1;
        }
        tail = &c->next;
    }
    const uint64_t whole = (uint64_t)t->width * t->height * t->bytes_per_texel;
    // At least a whole image per chunk, so that many small uploads share one and the list stays
    // short. Chunks are kept for later frames and freed only with the texture.
    const uint64_t capacity = whole > length ? whole : length;
    rhi_staging_chunk *c = (rhi_staging_chunk *)calloc(1, sizeof *c);
    if (!c) return 0;
    c->buffer = rhi_vk_create_host_buffer(dev, capacity, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0);
    // The new chunk is linked into the list only after its buffer exists, so a failure leaves the
    // list as it was.
    if (!c->buffer) {
        free(c);
        return 0;
    }
    c->capacity = capacity;
    c->used = length;
    *tail = c;
    *buffer = c->buffer;
    *mapped = c->buffer->mapped;
    *offset = 0;
    return 1;
}

// Where an upload's bytes go: this frame's staging chunk (recorded into the frame) or the
// texture's own staging buffer (recorded into a one-shot).
struct upload_target {
    // For a one-shot this stays null until record_upload opens the command buffer.
    VkCommandBuffer cmd;
    rhi_buffer *buffer;
    // Already points at this upload's first byte, while offset gives the same place counted from
    // the start of buffer. Bytes go to mapped + n, and the matching copy region uses offset + n.
    uint8_t *mapped;
    uint64_t offset;
    int one_shot;
};

// Only picks the destination; the caller then copies its bytes to mapped and calls record_upload.
// In a frame the bytes must outlive the call, since the GPU reads them after submission, hence the
// chunks. Outside one, the single staging buffer can be reused each time because the one-shot is
// waited for. Returns 0 only when no chunk could be had.
static int begin_upload(rhi_device *dev, rhi_texture *t, uint64_t length, upload_target *u)
{
    memset(u, 0, sizeof *u);
    if (dev->frame_active) {
        void *m = nullptr;
        if (!rhi_vk_staging_alloc(dev, t, length, &u->buffer, &m, &u->offset)) return 0;
        u->mapped = (uint8_t *)m;
        u->cmd = dev->cmd[dev->frame];
        return 1;
    }
    u->buffer = t->staging;
    u->mapped = (uint8_t *)t->staging->mapped;
    u->one_shot = 1;
    return 1;
}

// Barrier, one copy of the regions, barrier; the one-shot is submitted and waited for.
static void record_upload(rhi_device *dev, rhi_texture *t, upload_target *u,
                          const VkBufferImageCopy *regions, uint32_t count)
{
    if (u->one_shot) {
        // Opened this late so that the pixels are already in the staging buffer when the commands
        // are recorded and submitted.
        u->cmd = rhi_vk_begin_one_shot(dev);
        if (!u->cmd) return;
    }
    // Holds the copy back until earlier fragment shader reads are done, so draws recorded before
    // the upload still see the old texels. The second barrier makes later draws wait for the new
    // ones. Copies aren't allowed inside a render pass, so an upload during a frame must come
    // outside of one.
    rhi_vk_image_barrier(u->cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)t->layout,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    VK(vkCmdCopyBufferToImage)
    (u->cmd, u->buffer->buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, count, regions);
    rhi_vk_image_barrier(u->cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    if (u->one_shot) rhi_vk_end_one_shot(dev, u->cmd);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Row length and image height stay 0, which tells Vulkan that the rows in the buffer are tightly
// packed. Serves both directions, uploads and readbacks.
static VkBufferImageCopy region(uint64_t offset, int32_t x, int32_t y, int32_t w, int32_t h)
{
    VkBufferImageCopy r = {};
    r.bufferOffset = offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageOffset = {x, y, 0};
    r.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
    return r;
}

static void update_image(rhi_device *dev, rhi_texture *t, const void *pixels)
{
    // Having a staging buffer marks a texture as open to uploads; render targets have none and are
    // passed over here.
    if (!dev || !t || !t->staging) return;
    if (!pixels) {
        fprintf(stderr, "[rhi/vk] update_image: NULL pixels (tex %ux%u)\n", t->width, t->height);
        return;
    }
    const uint64_t size = (uint64_t)t->width * t->height * t->bytes_per_texel;
    // The texture's own staging buffer is written only outside a frame, so its mapping matters
    // only then.
    if (!dev->frame_active && !t->staging->mapped) {
        fprintf(stderr, "[rhi/vk] update_image: staging unmapped\n");
        return;
    }
    upload_target u;
    if (!begin_upload(dev, t, size, &u)) return;
    memcpy(u.mapped, pixels, size);
    const VkBufferImageCopy r = region(u.offset, 0, 0, (int32_t)t->width, (int32_t)t->height);
    record_upload(dev, t, &u, &r, 1);
}

// Replaces the whole image; pixels must hold width * height texels with tight rows. The pixels are
// copied before this returns, so the caller may reuse them. rhi_update_texture_whole takes the
// same path.
void rhi_update_texture(rhi_device *dev, rhi_texture *t, const void *pixels)
{
    update_image(dev, t, pixels);
}

void rhi_update_texture_whole(rhi_device *dev, rhi_texture *t, const void *pixels)
{
    update_image(dev, t, pixels);
}

static void note_region_left_out(const rhi_texture *t, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (s_image.warned_region) return;
    s_image.warned_region = 1;
    fprintf(stderr, "[rhi/vk] upload region (%d,%d %dx%d) outside the %ux%u image: left out\n", x,
            y, w, h, t->width, t->height);
}

// Uploads up to RHI_MAX_RECT_REGIONS rectangles with one copy command. The texels come either from
// full, a complete image from which the rectangles are cut, or from packed, where they already lie
// in the layout of rhi_vk_pack_rects. The caller gives one and passes null for the other.
static void rhi_vk_update_image_rects(rhi_device *dev, rhi_texture *t, const void *full,
                                      const void *packed, const rhi_upload_rect *rects, int n)
{
    if (n < 1) return;
    const uint64_t image_bytes = (uint64_t)t->width * t->height * t->bytes_per_texel;
    uint64_t offsets[RHI_MAX_RECT_REGIONS];
    const uint64_t total =
        n <= RHI_MAX_RECT_REGIONS ? rhi_vk_pack_rects(rects, n, t->bytes_per_texel, offsets) : 0;
    // Overlapping rectangles can add up to more than the image, which would not fit the one-shot
    // staging buffer. With a full image at hand the whole of it is sent instead; with packed data
    // nothing is uploaded.
    if (n > RHI_MAX_RECT_REGIONS || total > image_bytes) {
        if (full) update_image(dev, t, full);
        return;
    }
    if (total == 0) return;
    upload_target u;
    if (!begin_upload(dev, t, total, &u)) return;
    uint8_t *dst = u.mapped;
    const uint64_t base = u.offset;
    VkBufferImageCopy regions[RHI_MAX_RECT_REGIONS];
    uint32_t count = 0;
    const uint64_t pitch = (uint64_t)t->width * t->bytes_per_texel;
    for (int i = 0; i < n; i++) {
        const rhi_upload_rect &r = rects[i];
        if (offsets[i] == UINT64_MAX) continue;
        // A region outside the image is invalid in Vulkan: left out, its packed bytes kept.
        if (!rhi_vk_rect_inside(r.x, r.y, r.w, r.h, t->width, t->height)) {
            note_region_left_out(t, r.x, r.y, r.w, r.h);
            continue;
        }
        const uint64_t row = (uint64_t)r.w * t->bytes_per_texel;
        if (packed) {
            // Source and staging use the same offsets, so the rectangle moves in one piece.
            memcpy(dst + offsets[i], (const uint8_t *)packed + offsets[i], row * (uint64_t)r.h);
        } else {
            // Cuts the rectangle out of the full image row by row and closes the gaps. With 256
            // texels of 2 bytes the pitch is 512, so a rectangle at x 10, y 4 and 8 wide starts at
            // 4 * 512 + 20 = 2068 and copies 16 bytes per row.
            for (int32_t y = 0; y < r.h; y++)
                memcpy(dst + offsets[i] + row * (uint64_t)y,
                       (const uint8_t *)full + pitch * (uint64_t)(r.y + y) +
                           (uint64_t)r.x * t->bytes_per_texel,
                       row);
        }
        // count can fall behind i, so the regions stay gapless even when rectangles are skipped.
        regions[count++] = region(base + offsets[i], r.x, r.y, r.w, r.h);
    }
    // Vulkan requires at least one region per copy, and all rectangles may have been left out.
    if (count) record_upload(dev, t, &u, regions, count);
}

void rhi_update_texture_rects(rhi_device *dev, rhi_texture *t, const void *full_pixels,
                              const rhi_upload_rect *rects, int count)
{
    if (!dev || !t || !t->staging || !rects || !full_pixels) return;
    rhi_vk_update_image_rects(dev, t, full_pixels, nullptr, rects, count);
}

// Takes a list of any length by splitting it into batches. The packed data must follow the layout
// of rhi_vk_pack_rects over the whole list, each non-empty rectangle at a multiple of 4, with no
// extra gap where one batch ends and the next begins.
void rhi_update_texture_rect_list(rhi_device *dev, rhi_texture *t, const void *packed,
                                  size_t packed_length, const rhi_upload_rect *rects, int count)
{
    if (!dev || !t || !t->staging || !packed || !rects || count < 1) return;
    const uint64_t image_bytes = (uint64_t)t->width * t->height * t->bytes_per_texel;
    const uint8_t *k = (const uint8_t *)packed;
    uint64_t left = packed_length;
    int done = 0;
    while (done < count) {
        uint64_t bytes = 0;
        const int n =
            rhi_vk_rect_batch(rects + done, count - done, t->bytes_per_texel, image_bytes, &bytes);
        // The caller's packed data ends here: the rest would be read past its end.
        if (bytes > left) {
            if (!s_image.warned_packed) {
                s_image.warned_packed = 1;
                fprintf(stderr,
                        "[rhi/vk] upload rectangles need %llu packed bytes, %llu given: left out\n",
                        (unsigned long long)bytes, (unsigned long long)left);
            }
            // The batch that doesn't fit is dropped as a whole along with everything after it;
            // batches before it have been uploaded.
            return;
        }
        rhi_vk_update_image_rects(dev, t, nullptr, k, rects + done, n);
        // The next batch starts at the next multiple of 4, but the data may end without that
        // padding: with 6 bytes used and 6 left the step is 6, not 8, which keeps left from
        // wrapping below zero.
        const uint64_t step = align4(bytes) < left ? align4(bytes) : left;
        k += step;
        left -= step;
        done += n;
    }
}

// Uploads tiles that each have their own pixel pointer, 4 bytes per texel with tight rows. A first
// pass decides which tiles go in and how much space they need, a second copies them, so that the
// staging space is requested once for all.
void rhi_update_texture_tiles(rhi_device *dev, rhi_texture *t, const rhi_upload_tile *tiles,
                              int count)
{
    if (!dev || !t || !t->staging || !tiles || count < 1) return;
    const uint64_t image_bytes = (uint64_t)t->width * t->height * t->bytes_per_texel;
    int accepted[RHI_MAX_RECT_REGIONS];
    int na = 0;
    uint64_t total = 0;
    for (int i = 0; i < count && na < RHI_MAX_RECT_REGIONS; i++) {
        const rhi_upload_tile &tl = tiles[i];
        if (!tl.pixels || tl.w < 1 || tl.h < 1) continue;
        if (!rhi_vk_rect_inside(tl.x, tl.y, tl.w, tl.h, t->width, t->height)) {
            note_region_left_out(t, tl.x, tl.y, tl.w, tl.h);
            continue;
        }
        const uint64_t bytes = (uint64_t)tl.w * (uint64_t)tl.h * 4;
        // Keeps the total within the staging buffer's size. The walk ends at the first tile that
        // would go past it, so later tiles aren't taken even if they are smaller.
        if (total + bytes > image_bytes) break;
        total += bytes;
        accepted[na++] = i;
    }
    if (!na) return;
    upload_target u;
    if (!begin_upload(dev, t, total, &u)) return;
    const uint64_t base = u.offset;
    VkBufferImageCopy regions[RHI_MAX_RECT_REGIONS];
    uint64_t at = 0;
    for (int i = 0; i < na; i++) {
        const rhi_upload_tile &tl = tiles[accepted[i]];
        // Multiples of 4, so every tile starts aligned without padding, and the sums repeat those
        // of the first pass exactly.
        const uint64_t bytes = (uint64_t)tl.w * (uint64_t)tl.h * 4;
        memcpy(u.mapped + at, tl.pixels, bytes);
        regions[i] = region(base + at, tl.x, tl.y, tl.w, tl.h);
        at += bytes;
    }
    record_upload(dev, t, &u, regions, (uint32_t)na);
}

// ---------------------------------------------------------------------------------------------
// Readbacks

static int ensure_readback(rhi_device *dev, rhi_buffer **buf, uint64_t size)
{
    // A buffer is kept while it is large enough and replaced when it is not; it never shrinks. The
    // old content is lost on replacement, so a pending capture has to be delivered first, and the
    // GPU must be done with the old buffer.
    if (*buf && (*buf)->size >= size) return 1;
    rhi_destroy_buffer(dev, *buf);
    *buf = rhi_vk_create_host_buffer(dev, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1);
    return *buf != nullptr;
}

// The image must already be in the transfer-source layout. Callers that read textures put barriers
// around this call; the screen's colour image is copied without any and so has to be in that
// layout beforehand.
static void copy_image_to_buffer(VkCommandBuffer cmd, VkImage image, VkBuffer buffer, uint32_t w,
                                 uint32_t h)
{
    VkBufferImageCopy r = region(0, 0, 0, (int32_t)w, (int32_t)h);
    VK(vkCmdCopyImageToBuffer)(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &r);
}

// Reads the screen at once, stalling until the GPU is idle. The size is written before the pixels
// are checked, so a call with null pixels returns 0 but still tells the caller how much room to
// provide.
int rhi_read_screen(rhi_device *dev, void *pixels, size_t capacity, uint32_t *width,
                    uint32_t *height)
{
    if (!dev) return 0;
    if (width) *width = dev->width;
    if (height) *height = dev->height;
    const uint64_t need = (uint64_t)dev->width * dev->height * 4;
    if (!pixels || capacity < need || !dev->width || !dev->height || !dev->off_color) return 0;
    if (rhi_vk_late_frame_pending(dev)) return 0;
    // Rendering into off_color must be over before it is copied, and screen_readback may be
    // replaced on the next line.
    VK(vkDeviceWaitIdle)(dev->device);
    if (!ensure_readback(dev, &dev->screen_readback, need)) return 0;
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    if (!cmd) return 0;
    copy_image_to_buffer(cmd, dev->off_color, dev->screen_readback->buffer, dev->width,
                         dev->height);
    rhi_vk_end_one_shot(dev, cmd);
    rhi_vk_swizzle_to_rgba(dev->color_format, dev->screen_readback->mapped, pixels, dev->width,
                           dev->height);
    return 1;
}

// Hands out a pending capture when the caller's pixels hold it; clears pending either way.
static int deliver_capture(rhi_device *dev, rhi_capture_slot *s, void *pixels, size_t capacity,
                           uint32_t *width, uint32_t *height, uint64_t *tag)
{
    int delivered = 0;
    // The size is the one stored at capture time, as the screen or target may have changed since.
    // If the caller's buffer is too small, the capture is dropped, not kept for a retry.
    if (pixels && capacity >= (uint64_t)s->width * s->height * 4) {
        rhi_vk_swizzle_to_rgba(dev->color_format, s->buffer->mapped, pixels, s->width, s->height);
        if (width) *width = s->width;
        if (height) *height = s->height;
        if (tag) *tag = s->tag;
        delivered = 1;
    }
    s->pending = 0;
    return delivered;
}

// Records a copy of this frame's screen and hands out the one this frame slot recorded on its
// previous turn, so no wait is made here. The first call for a slot has nothing to deliver and
// returns 0. The tag travels with the capture and tells the caller which frame the pixels belong
// to.
int rhi_read_frame_async(rhi_device *dev, uint64_t tag, void *pixels, size_t capacity,
                         uint32_t *width, uint32_t *height, uint64_t *out_tag)
{
    if (!dev || !dev->frame_active) return 0;
    rhi_capture_slot *s = &dev->frame_capture[dev->frame];
    int delivered = 0;
    // Delivery has to come before the new copy is set up: ensure_readback may destroy this buffer,
    // and the size and tag are overwritten below.
    if (s->pending && s->buffer && s->width && s->height)
        delivered = deliver_capture(dev, s, pixels, capacity, width, height, out_tag);
    if (dev->width && dev->height &&
        ensure_readback(dev, &s->buffer, (uint64_t)dev->width * dev->height * 4)) {
        copy_image_to_buffer(dev->cmd[dev->frame], dev->off_color, s->buffer->buffer, dev->width,
                             dev->height);
        s->pending = 1;
        s->width = dev->width;
        s->height = dev->height;
        s->tag = tag;
    }
    return delivered;
}

// The same scheme for a render target. The slot belongs to the frame and not to the texture, so it
// holds one capture per frame, and the pixels delivered are of whichever target was captured on
// the slot's previous turn.
int rhi_read_target_async(rhi_device *dev, rhi_texture *t, void *pixels, size_t capacity,
                          uint32_t *width, uint32_t *height)
{
    if (!dev || !dev->frame_active || !t || !t->render_target) return 0;
    rhi_capture_slot *s = &dev->target_capture[dev->frame];
    int delivered = 0;
    if (s->pending && s->buffer && s->width && s->height)
        delivered = deliver_capture(dev, s, pixels, capacity, width, height, nullptr);
    // If no buffer can be had, no new copy is recorded, but the result of the earlier delivery is
    // still reported.
    if (!ensure_readback(dev, &s->buffer, (uint64_t)t->width * t->height * 4)) return delivered;
    VkCommandBuffer cmd = dev->cmd[dev->frame];
    // Waits for the colour writes of the pass that has just drawn the target, which must have left
    // it in the shader-read layout. The second barrier returns it to that layout, so t->layout
    // needs no update.
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    copy_image_to_buffer(cmd, t->image, s->buffer->buffer, t->width, t->height);
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    s->pending = 1;
    s->width = t->width;
    s->height = t->height;
    return delivered;
}

// Hands out one capture still pending from rhi_read_frame_async without recording a new one. Each
// delivery clears its slot, so repeated calls empty the slots one by one until 0 is returned.
int rhi_read_latest_frame(rhi_device *dev, void *pixels, size_t capacity, uint32_t *width,
                          uint32_t *height, uint64_t *out_tag)
{
    if (!dev || !dev->device || rhi_vk_late_frame_pending(dev)) return 0;
    VK(vkDeviceWaitIdle)(dev->device);
    rhi_capture_slot *pick = nullptr;
    for (int i = 0; i < RHI_FRAMES; i++) {
        rhi_capture_slot *s = &dev->frame_capture[i];
        if (!s->pending || !s->buffer || !s->width || !s->height) continue;
        // The lowest tag is picked, so with rising tags the oldest pending frame comes out first:
        // tags 7 and 8 are delivered in that order.
        if (!pick || s->tag < pick->tag) pick = s;
    }
    if (!pick) return 0;
    return deliver_capture(dev, pick, pixels, capacity, width, height, out_tag);
}

// Reads a render target at once, after waiting for the GPU to go idle, through a buffer made for
// this call only. As in rhi_read_screen, the size is written even when the pixels are missing or
// too small.
int rhi_read_texture(rhi_device *dev, rhi_texture *t, void *pixels, size_t capacity,
                     uint32_t *width, uint32_t *height)
{
    if (!dev || !t || !t->render_target) return 0;
    if (width) *width = t->width;
    if (height) *height = t->height;
    const uint64_t need = (uint64_t)t->width * t->height * 4;
    if (!pixels || capacity < need || !t->width || !t->height) return 0;
    // A frame past its GPU budget may never be done: a read that waited for it would not end.
    if (rhi_vk_late_frame_pending(dev)) return 0;
    VK(vkDeviceWaitIdle)(dev->device);
    rhi_buffer *b = rhi_vk_create_host_buffer(dev, need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1);
    if (!b) return 0;
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    if (!cmd) {
        rhi_destroy_buffer(dev, b);
        return 0;
    }
    // Starts from the tracked layout, which must match the image's real one or its content could
    // be lost. Afterwards the target is back in the shader-read layout, ready to be sampled.
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)t->layout,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    copy_image_to_buffer(cmd, t->image, b->buffer, t->width, t->height);
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    rhi_vk_end_one_shot(dev, cmd);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The one-shot has been waited for by now, so the mapped bytes are complete.
    rhi_vk_swizzle_to_rgba(dev->color_format, b->mapped, pixels, t->width, t->height);
    rhi_destroy_buffer(dev, b);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Balloon

// The VRAM-pressure test: TINDREL_RHI_BALLOON holds device memory from the start.
void rhi_vk_balloon(rhi_device *dev, const char *setting)
{
    VkPhysicalDeviceMemoryProperties mp;
    VK(vkGetPhysicalDeviceMemoryProperties)(dev->physical, &mp);
    const char *p = setting;
    // The setting is a comma-separated list. Each entry stands alone: one that cannot be parsed or
    // names an unusable heap is logged and skipped, and the rest still apply.
    while (*p) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        char entry[64];
        // Leaves room for the terminating zero. A longer entry is cut to 63 characters, while p
        // still moves past all of it.
        const size_t keep = len < 63 ? len : 63;
        memcpy(entry, p, keep);
        entry[keep] = 0;
        p += len;
        if (*p == ',') p++;

        rhi_vk_balloon_entry e;
        if (rhi_vk_parse_balloon_entry(entry, &e) != 0) continue;
        const int type = rhi_vk_balloon_type(&mp, e.heap);
        if (type < 0) continue;
        const int room = RHI_BALLOON_MAX_BLOCKS - dev->balloon_count;
        // One entry may hold at most 512 blocks, or fewer when the device's table has less room
        // left. With no room the loop below logs the cap and stops before it allocates.
        const int limit = room < 512 ? room : 512;
        // A fill has no target of its own; it ends when the driver refuses a block or the cap is
        // reached.
        const uint64_t wanted = e.fill ? UINT64_MAX : rhi_vk_balloon_blocks(e.mib);
        // Marks where this entry's blocks begin, so that the release below never touches those of
        // earlier entries.
        const int first = dev->balloon_count;
        int refusal = 0;
        while ((uint64_t)(dev->balloon_count - first) < wanted) {
            if (dev->balloon_count - first >= limit) {
                fprintf(stderr, "[rhi/vk] balloon: block cap %d reached\n", limit);
                break;
            }
            VkMemoryAllocateInfo ai = {};
            ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            ai.allocationSize = RHI_BALLOON_BLOCK_BYTES;
            ai.memoryTypeIndex = (uint32_t)type;
            VkDeviceMemory m = VK_NULL_HANDLE;
            const VkResult r = VK(vkAllocateMemory)(dev->device, &ai, nullptr, &m);
            if (r != VK_SUCCESS) {
                refusal = (int)r;
                break;
            }
            dev->balloon[dev->balloon_count++] = m;
        }
        // Gives part of a filled heap back, newest block first, until at least release_mib is free
        // again. Whole blocks are returned, so with 64 MiB blocks a release of 100 frees two, 128
        // MiB.
        if (e.fill && e.release_mib) {
            uint64_t released = 0;
            while (released < e.release_mib * 1048576ull && dev->balloon_count > first) {
                VK(vkFreeMemory)(dev->device, dev->balloon[--dev->balloon_count], nullptr);
                dev->balloon[dev->balloon_count] = VK_NULL_HANDLE;
                released += RHI_BALLOON_BLOCK_BYTES;
            }
        }
        // Counted after the release, so the line reports what is still held. The refusal is the
        // VkResult that ended the loop, or 0 when no allocation failed.
        const int blocks = dev->balloon_count - first;
        fprintf(stderr, "[rhi/vk] balloon heap %u type %u: %u MiB held in %d blocks, refusal %d\n",
                (unsigned)e.heap, (unsigned)type, (unsigned)(blocks * 64), blocks, refusal);
    }
}
