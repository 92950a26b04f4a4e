// core/rhi/rhi_record.cpp: recording into the frame's command buffer: the main and target
// passes, the offscreen image's transitions and blits, pipeline, vertex and texture binds, push
// constants, draws, scissor and depth bias.
#include "core/rhi/rhi_vulkan_internal.h"
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Recording

static VkCommandBuffer recording(const rhi_device *dev)
{
    // A null handle is the signal for "not recording": callers test it and return, so calls made
    // on a null device or outside an active frame record nothing and leave the device state as it
    // was.
    return dev && dev->frame_active ? dev->cmd[dev->frame] : VK_NULL_HANDLE;
}

// Viewports are flipped so that +y points up in normalised device coordinates.
static void set_flipped_viewport(VkCommandBuffer cmd, uint32_t w, uint32_t h)
{
    // The negative height makes the flip, and y must then start at the bottom edge. With h = 600,
    // device y = +1 lands on row 0 and y = -1 on row 600.
    VkViewport vp = {0.0f, (float)h, (float)w, -(float)h, 0.0f, 1.0f};
    VK(vkCmdSetViewport)(cmd, 0, 1, &vp);
    // The scissor is not flipped, since its origin stays at the top left. Setting it here also
    // drops a narrower scissor left from earlier draws, because dynamic state outlives a render
    // pass within a command buffer.
    VkRect2D sc = {{0, 0}, {w, h}};
    VK(vkCmdSetScissor)(cmd, 0, 1, &sc);
}

// Shared by the clear and load passes. The framebuffer is expected to hold colour as attachment 0
// and depth/stencil as attachment 1, which is the order the clear values are filled in.
static void begin_pass(VkCommandBuffer cmd, VkRenderPass rp, VkFramebuffer fb, uint32_t w,
                       uint32_t h, const float color[4])
{
    VkClearValue clears[2] = {};
    // The size comes from the destination because color is a plain pointer here, whatever its
    // parameter type suggests. The caller must supply four floats.
    memcpy(clears[0].color.float32, color, sizeof clears[0].color.float32);
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    bi.renderPass = rp;
    bi.framebuffer = fb;
    bi.renderArea.extent = {w, h};
    bi.clearValueCount = 2;
    bi.pClearValues = clears;
    VK(vkCmdBeginRenderPass)(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
}

void rhi_begin_main_pass(rhi_device *dev, float r, float g, float b, float a)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    const float color[4] = {r, g, b, a};
    // Kept so that rhi_begin_main_pass_load can hand the same colour to begin_pass later.
    memcpy(dev->clear_color, color, sizeof color);
    // The target size follows the pass being recorded. Depth and stencil clears and the scissor
    // functions read it, so it must be set before they are used in the pass.
    dev->target_width = dev->width;
    dev->target_height = dev->height;
    begin_pass(cmd, dev->rp_main_clear, dev->off_framebuffer, dev->width, dev->height, color);
    set_flipped_viewport(cmd, dev->width, dev->height);
    // Clears a bias left by an earlier pass, which would otherwise carry over into this one.
    VK(vkCmdSetDepthBias)(cmd, 0.0f, 0.0f, 0.0f);
}

// Resumes drawing into the offscreen image with its contents kept. The image must be in the
// transfer source layout, as after rhi_offscreen_to_transfer_src or rhi_blit_target_to_offscreen.
// Unlike the other two pass starts, this leaves the depth bias as last set.
void rhi_begin_main_pass_load(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Recorded before the pass begins, since a layout change is not allowed inside one. Naming the
    // real old layout, not undefined, is what preserves the pixels. Read access is included
    // because loading an attachment reads it.
    rhi_vk_image_barrier(
        cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT,
        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    dev->target_width = dev->width;
    dev->target_height = dev->height;
    // Vulkan reads a clear value just for attachments whose load operation is clear, so passing
    // the saved colour does not by itself erase the image.
    begin_pass(cmd, dev->rp_main_load, dev->off_framebuffer, dev->width, dev->height,
               dev->clear_color);
    set_flipped_viewport(cmd, dev->width, dev->height);
}

void rhi_end_pass(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (cmd) VK(vkCmdEndRenderPass)(cmd);
}

// A texture that is not a render target is ignored. No pass is then open, and rhi_end_target_pass
// skips the same texture in the same way, so the pair stays balanced.
void rhi_begin_target_pass(rhi_device *dev, rhi_texture *t, float r, float g, float b, float a)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !t || !t->render_target) return;
    const float color[4] = {r, g, b, a};
    dev->target_width = t->width;
    dev->target_height = t->height;
    begin_pass(cmd, t->render_pass, t->framebuffer, t->width, t->height, color);
    set_flipped_viewport(cmd, t->width, t->height);
    VK(vkCmdSetDepthBias)(cmd, 0.0f, 0.0f, 0.0f);
}

void rhi_end_target_pass(rhi_device *dev, rhi_texture *t)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !t || !t->render_target) return;
    VK(vkCmdEndRenderPass)(cmd);
    // This is bookkeeping and records no transition. The texture's render pass has to finish in
    // this layout itself, because later barriers use the tracked value as their old layout.
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Also resets the scissor to the given size. The tracked target size is not changed, so later
// clears and scissor calls still work from the size of the pass's target.
void rhi_set_viewport(rhi_device *dev, uint32_t width, uint32_t height)
{
    VkCommandBuffer cmd = recording(dev);
    if (cmd) set_flipped_viewport(cmd, width, height);
}

// Either output pointer may be null. A null device reports 0 by 0; otherwise the size is that of
// the pass begun last, even after it has ended.
void rhi_target_size(const rhi_device *dev, uint32_t *width, uint32_t *height)
{
    if (width) *width = dev ? dev->target_width : 0;
    if (height) *height = dev ? dev->target_height : 0;
}

// Must be called inside a render pass, as vkCmdClearAttachments requires. It clears the full
// target whatever scissor is set.
static void clear_aspect(rhi_device *dev, VkImageAspectFlags aspect)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    VkClearAttachment ca = {};
    ca.aspectMask = aspect;
    // The value carries both depth 1.0 and stencil 0, but the aspect mask picks which of them is
    // written, so one helper serves both clears.
    ca.clearValue.depthStencil = {1.0f, 0};
    VkClearRect rect = {{{0, 0}, {dev->target_width, dev->target_height}}, 0, 1};
    VK(vkCmdClearAttachments)(cmd, 1, &ca, 1, &rect);
}

void rhi_clear_depth(rhi_device *dev)
{
    clear_aspect(dev, VK_IMAGE_ASPECT_DEPTH_BIT);
}
void rhi_clear_stencil(rhi_device *dev)
{
    clear_aspect(dev, VK_IMAGE_ASPECT_STENCIL_BIT);
}

// Lets shaders sample the offscreen image. Call it between passes, with the image in the transfer
// source layout. The barrier waits on colour attachment writes, so what the preceding pass drew is
// visible to fragment shaders.
void rhi_offscreen_to_shader_read(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    rhi_vk_image_barrier(
        cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
        VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

// The reverse of rhi_offscreen_to_shader_read. It puts the image back in the layout that the blits
// out of it and rhi_begin_main_pass_load expect, once fragment shaders have finished sampling.
void rhi_offscreen_to_transfer_src(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    rhi_vk_image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
}

// Goes from sampling straight to the attachment layout. rhi_begin_main_pass_load does its own
// transition from transfer source, so that function does not fit after this one;
// rhi_offscreen_to_transfer_src is the step that leads to it.
void rhi_offscreen_to_attachment(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    rhi_vk_image_barrier(
        cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
}

void rhi_bind_offscreen_sampled(rhi_device *dev, uint32_t set_index)
{
    VkCommandBuffer cmd = recording(dev);
    // The set is bound against the current pipeline's layout, so rhi_bind_pipeline has to come
    // first.
    if (!cmd || !dev->bound_layout) return;
    const uint32_t f = dev->frame;
    // One set per frame slot, allocated on first use. A set must not be rewritten while a
    // submitted command buffer still uses it, and separate slots keep this frame's update away
    // from the other frames. If allocation fails nothing is bound, and the next call tries again.
    if (!dev->off_sampled_set[f]) {
        dev->off_sampled_set[f] = rhi_vk_alloc_set(dev, dev->texture_layout);
        if (!dev->off_sampled_set[f]) {
            fprintf(stderr, "[rhi/vk] off_sampled_set alloc failed\n");
            return;
        }
        // Marks the new set as unwritten, so that an offscreen generation other than 0 triggers
        // the write below.
        dev->off_sampled_generation[f] = 0;
    }
    // The set is rewritten once per slot after the offscreen generation changes. Without this it
    // would go on naming the view it was last written with.
    if (dev->off_sampled_generation[f] != dev->offscreen_generation) {
        rhi_vk_write_sampled_set(dev, dev->off_sampled_set[f], dev->off_color_view,
                                 dev->sampler_linear);
        dev->off_sampled_generation[f] = dev->offscreen_generation;
    }
    VK(vkCmdBindDescriptorSets)
    (cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, set_index, 1,
     &dev->off_sampled_set[f], 0, nullptr);
}

// Source corners are free, while the destination runs from the origin to (dw, dh), since
// dstOffsets[0] stays zero. The blit scales when the two sizes differ. Depth runs from 0 to 1
// because a 2D image is one slice thick.
VkImageBlit rhi_vk_whole_blit(int32_t sx0, int32_t sy0, int32_t sx1, int32_t sy1, int32_t dw,
                              int32_t dh)
{
    VkImageBlit b = {};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {sx0, sy0, 0};
    b.srcOffsets[1] = {sx1, sy1, 1};
    b.dstSubresource = b.srcSubresource;
    b.dstOffsets[1] = {dw, dh, 1};
    return b;
}

// Same size and format on both sides: a plain copy, which a software device does as a memory
// copy where a blit would run a drawing pass.
void rhi_vk_copy_swapchain_sized(VkCommandBuffer cmd, const rhi_device *dev, VkImage src, VkImage dst)
{
    // Both images must be at least the device's width and height and already be in the transfer
    // layouts named in the call. An image copy neither scales nor converts formats.
    VkImageCopy c = {};
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.dstSubresource = c.srcSubresource;
    c.extent = {dev->width, dev->height, 1};
    VK(vkCmdCopyImage)
    (cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
}

void rhi_vk_blit_to_present(VkCommandBuffer cmd, const rhi_device *dev, VkImage src, VkImage image)
{
    // An undefined old layout lets the driver discard what the image held, which is fine because
    // the copy then overwrites it. The source gets no barrier here and must already be in the
    // transfer source layout.
    rhi_vk_image_barrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    rhi_vk_copy_swapchain_sized(cmd, dev, src, image);
    // The destination access is 0 because presentation is synchronised by semaphores and not by an
    // access mask. The layout change is still required before the image can be presented.
    rhi_vk_image_barrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                         VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

void rhi_blit_offscreen_to_swapchain(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    // With no window or no acquired image there is nothing to copy into, so image_index is not
    // used.
    if (!cmd || dev->headless || !dev->frame_has_image) return;
    rhi_vk_blit_to_present(cmd, dev, dev->off_color, dev->images[dev->image_index]);
}

// Copies the rectangle at (x, y) of the offscreen image, stretched over the whole texture. The
// offscreen image must be in the transfer source layout and stays there. The rectangle is not
// clamped, so it has to lie within the image.
void rhi_blit_offscreen_to_texture(rhi_device *dev, rhi_texture *t, int32_t x, int32_t y, int32_t w,
                                   int32_t h)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !t || !t->render_target) return;
    // The old layout comes from the tracked value, so this also works on a texture that is not yet
    // in the shader-read layout.
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)t->layout,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    // For x = 100, y = 50, w = 200, h = 100 the source corners are (100, 50) and (300, 150).
    // Linear filtering smooths the result when the texture has another size.
    const VkImageBlit b =
        rhi_vk_whole_blit(x, y, x + w, y + h, (int32_t)t->width, (int32_t)t->height);
    VK(vkCmdBlitImage)
    (cmd, dev->off_color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Replaces the offscreen contents with the texture, scaled to the device size. Both images must
// start in the shader-read layout, so rhi_offscreen_to_shader_read comes first if the main pass
// has just ended.
void rhi_blit_target_to_offscreen(rhi_device *dev, rhi_texture *t)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !t || !t->render_target) return;
    // Waits for colour writes, so the target pass that drew the texture is complete before the
    // blit reads it.
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    rhi_vk_image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageBlit b = rhi_vk_whole_blit(0, 0, (int32_t)t->width, (int32_t)t->height,
                                            (int32_t)dev->width, (int32_t)dev->height);
    VK(vkCmdBlitImage)
    (cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dev->off_color,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    // The offscreen image ends as a transfer source, not in the layout it came in with. It can
    // then go straight to rhi_blit_offscreen_to_swapchain or rhi_begin_main_pass_load. The barrier
    // also makes this blit finish before a following copy reads the image.
    rhi_vk_image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    rhi_vk_image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Scales the whole of src over the whole of dst with nearest filtering, and leaves both ready for
// sampling. They must be different textures, since one image cannot be in the source and
// destination layouts at once.
void rhi_blit_target(rhi_device *dev, rhi_texture *dst, rhi_texture *src)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !dst || !src || !dst->render_target || !src->render_target) return;
    // The source is assumed to be in the shader-read layout that rhi_end_target_pass leaves, while
    // the destination's barrier takes whatever layout is tracked for it.
    rhi_vk_image_barrier(cmd, src->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    rhi_vk_image_barrier(cmd, dst->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)dst->layout,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageBlit b = rhi_vk_whole_blit(0, 0, (int32_t)src->width, (int32_t)src->height,
                                            (int32_t)dst->width, (int32_t)dst->height);
    VK(vkCmdBlitImage)
    (cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    rhi_vk_image_barrier(cmd, dst->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    rhi_vk_image_barrier(cmd, src->image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    dst->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    src->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

void rhi_bind_pipeline(rhi_device *dev, rhi_pipeline *p)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !p) return;
    // Descriptor binds and push constants need the layout and stages of the current pipeline, so
    // they are remembered here. A null pipeline leaves the previous one in force.
    dev->bound_layout = p->layout;
    dev->bound_push_stages = p->push_stages;
    VK(vkCmdBindPipeline)(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
}

// The offset a vertex buffer binds at now; a multi-generation ring is marked bound.
static VkDeviceSize bind_offset(rhi_buffer *b)
{
    // A slot size of 0 means the buffer has a single copy of its data, bound from its start.
    if (!b->slot_size) return 0;
    const uint32_t frame = b->device->frame;
    // With a single generation the buffer holds one slot per frame, so the offset just steps by
    // frame.
    if (b->generations < 2) return b->slot_size * frame;
    rhi_vk_shared.ring_binds++;
    // The first bind under a new frame counter starts again at generation 0. Later binds in the
    // same frame keep the generation they find.
    if (b->generation_frame != rhi_vk_shared.frame_counter) {
        b->generation_frame = rhi_vk_shared.frame_counter;
        b->generation = 0;
    }
    b->bound = 1;
    // Generations of one frame lie side by side, and frames follow one another. With slot_size
    // 1024, 4 generations, frame 1 and generation 2, the offset is 1024 * (2 + 4 * 1) = 6144. The
    // cast keeps the product in 64 bits.
    return b->slot_size * (b->generation + (uint64_t)b->generations * frame);
}

void rhi_bind_vertex_buffer(rhi_device *dev, rhi_buffer *b)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !b) return;
    const VkDeviceSize offset = bind_offset(b);
    VK(vkCmdBindVertexBuffers)(cmd, 0, 1, &b->buffer, &offset);
}

void rhi_bind_vertex_buffers2(rhi_device *dev, rhi_buffer *b, rhi_buffer *second)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !b || !second) return;
    const VkBuffer buffers[2] = {b->buffer, second->buffer};
    // Each buffer's offset is worked out separately, because the two may differ in slot size and
    // generation. They go to vertex bindings 0 and 1 in argument order.
    const VkDeviceSize offsets[2] = {bind_offset(b), bind_offset(second)};
    VK(vkCmdBindVertexBuffers)(cmd, 0, 2, buffers, offsets);
}

void rhi_bind_texture(rhi_device *dev, rhi_texture *t, uint32_t set_index)
{
    VkCommandBuffer cmd = recording(dev);
    // Without a bound pipeline there is no layout to bind against, so the call is dropped.
    // set_index must be a set that the pipeline's layout has for a sampled texture.
    if (!cmd || !t || !dev->bound_layout) return;
    VK(vkCmdBindDescriptorSets)
    (cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, set_index, 1, &t->sampled_set, 0,
     nullptr);
}

void rhi_bind_texture_set0(rhi_device *dev, rhi_texture *t)
{
    rhi_bind_texture(dev, t, 0);
}
void rhi_bind_texture_set1(rhi_device *dev, rhi_texture *t)
{
    rhi_bind_texture(dev, t, 1);
}

void rhi_bind_target_depth_set(rhi_device *dev, rhi_texture *t, uint32_t set_index)
{
    VkCommandBuffer cmd = recording(dev);
    // A texture without a depth set is skipped, which leaves whatever was bound at set_index
    // before.
    if (!cmd || !t || !t->depth_set || !dev->bound_layout) return;
    VK(vkCmdBindDescriptorSets)
    (cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, set_index, 1, &t->depth_set, 0,
     nullptr);
}

void rhi_push_constants(rhi_device *dev, const void *data, uint32_t size)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !data || !size || !dev->bound_layout) return;
    // Vulkan wants the stages to match the layout's push constant range, so those stored with the
    // pipeline are used. A pipeline that recorded none falls back to the fragment stage.
    const VkShaderStageFlags stages = dev->bound_push_stages
                                          ? dev->bound_push_stages
                                          : (VkShaderStageFlags)VK_SHADER_STAGE_FRAGMENT_BIT;
    // Data is written from offset 0, so a shorter push replaces just the start of the block.
    // Vulkan requires the size to be a multiple of 4.
    VK(vkCmdPushConstants)(cmd, dev->bound_layout, stages, 0, size, data);
}

void rhi_draw(rhi_device *dev, uint32_t vertex_count, uint32_t first_vertex)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Counts recorded draw calls, not vertices; rhi_draw_indexed adds to the same counter.
    dev->draw_count++;
    VK(vkCmdDraw)(cmd, vertex_count, 1, first_vertex, 0);
}

void rhi_bind_index_buffer(rhi_device *dev, rhi_buffer *b, uint32_t index_bytes)
{
    VkCommandBuffer cmd = recording(dev);
    // Other index sizes are ignored, and the index buffer bound earlier stays in place.
    if (!cmd || !b || (index_bytes != 2 && index_bytes != 4)) return;
    // Index buffers take the same offset path as vertex buffers, so a ring buffer holding indices
    // is also marked bound.
    VK(vkCmdBindIndexBuffer)
    (cmd, b->buffer, bind_offset(b),
     index_bytes == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
}

void rhi_draw_indexed(rhi_device *dev, uint32_t index_count, uint32_t first_index,
                      int32_t vertex_offset)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    dev->draw_count++;
    // first_index counts indices, not bytes. vertex_offset is added to each index read: with an
    // offset of 100, index 5 fetches vertex 105.
    VK(vkCmdDrawIndexed)(cmd, index_count, 1, first_index, vertex_offset, 0);
}

// Unlike rhi_target_size, this needs a valid device.
uint32_t rhi_draw_count(const rhi_device *dev)
{
    return dev->draw_count;
}

// Turns a rectangle in swapchain units into one that Vulkan accepts for the target: no negative
// offset or extent, and nothing past the target's edges.
VkRect2D rhi_vk_scissor(uint32_t swapchain_w, uint32_t target_w, uint32_t target_h, int32_t x,
                        int32_t y, int32_t w, int32_t h)
{
    // Working in 64 bits keeps the scaling and the sums below from overflowing for extreme 32-bit
    // input.
    int64_t sx = x, sy = y, sw = w, sh = h;
    // A target that is a whole multiple wider than the swapchain gets its rectangle scaled up. For
    // 800 against 1600, k is 2, so (-10, 20, 100, 50) becomes (-20, 40, 200, 100). A width of 1920
    // against 1280 is no whole multiple and stays unscaled. The factor comes from the width alone
    // and is applied to both axes.
    if (swapchain_w && target_w > swapchain_w && target_w % swapchain_w == 0) {
        const int64_t k = target_w / swapchain_w;
        sx *= k;
        sy *= k;
        sw *= k;
        sh *= k;
    }
    // Vulkan forbids negative scissor offsets, so the part left of the target is cut from the
    // width and the right edge stays put. In the example above, x = -20 with width 200 becomes x =
    // 0 with width 180.
    if (sx < 0) {
        sw += sx;
        sx = 0;
    }
    if (sy < 0) {
        sh += sy;
        sy = 0;
    }
    if (sw < 0) sw = 0;
    if (sh < 0) sh = 0;
    if (sx + sw > (int64_t)target_w) sw = (int64_t)target_w - sx;
    if (sy + sh > (int64_t)target_h) sh = (int64_t)target_h - sy;
    // A rectangle that starts beyond the edge gets a negative size from the trimming above. For x
    // = 1700 and width 100 in a 1600 wide target, the width becomes -100 and then 0, so nothing is
    // drawn.
    if (sw < 0) sw = 0;
    if (sh < 0) sh = 0;
    VkRect2D r;
    // Scaling can push an offset past the 32-bit range, so it is capped before the cast. The
    // extent is already 0 in that case, so the cap does not change what is drawn.
    r.offset = {(int32_t)(sx < INT32_MAX ? sx : INT32_MAX),
                (int32_t)(sy < INT32_MAX ? sy : INT32_MAX)};
    r.extent = {(uint32_t)sw, (uint32_t)sh};
    return r;
}

void rhi_set_scissor(rhi_device *dev, int32_t x, int32_t y, int32_t width, int32_t height)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Coordinates are in units of the device's width, so callers can pass the same rectangle for
    // the main pass and for an enlarged target.
    const VkRect2D r =
        rhi_vk_scissor(dev->width, dev->target_width, dev->target_height, x, y, width, height);
    VK(vkCmdSetScissor)(cmd, 0, 1, &r);
}

void rhi_reset_scissor(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Uses the size of the target itself, so no scaling applies.
    const VkRect2D r = {{0, 0}, {dev->target_width, dev->target_height}};
    VK(vkCmdSetScissor)(cmd, 0, 1, &r);
}

void rhi_set_depth_bias(rhi_device *dev, float constant_factor, float clamp, float slope_factor)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Vulkan requires a clamp of 0 when the depthBiasClamp feature is not enabled, so the caller's
    // value is dropped then. The bias stays in force until it is set again or a clearing pass
    // begins.
    VK(vkCmdSetDepthBias)(cmd, constant_factor, dev->depth_bias_clamp ? clamp : 0.0f, slope_factor);
}
