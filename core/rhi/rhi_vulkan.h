// core/rhi/rhi_vulkan.h: the render hardware interface, the only code of the program that
// talks to Vulkan. Opaque records created and destroyed through their own functions; every
// message goes straight to stderr as one line beginning "[rhi/vk] ". Entry points take the
// device first; getters tolerate a null device; recording calls do nothing while no frame is
// being recorded. Every Vulkan entry point is reached through volk's loaded pointers, so
// nothing else in the program may call the loader's own vk* functions.
#pragma once
#include <volk.h>
#include <cstddef>
#include <cstdint>

struct SDL_Window;
struct rhi_device;
struct rhi_buffer;
struct rhi_texture;
struct rhi_ubo;

// A rectangle of an image in texels.
struct rhi_upload_rect {
    int32_t x, y, w, h;
};

// A tile with its own w x h x 4 bytes of pixels.
struct rhi_upload_tile {
    const void *pixels;
    int32_t x, y, w, h;
};

// One GPU timer zone of a finished frame.
struct rhi_gpu_zone_result {
    const char *name;
    double duration_us;
    double start_us; // from the earliest zone begin of that frame
    int32_t level;   // nesting depth, 0 outermost
};

// What the overlay's GUI library needs of a windowed device.
struct rhi_imgui_info {
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    VkRenderPass render_pass; // the main (clear) pass
    uint32_t image_count;     // at least 2
    uint32_t api_version;     // 1.2
};

// ---- device ----

// Makes the calling thread the display owner and builds a device without window, surface,
// swapchain or present stages: an offscreen target of width x height (0 becomes 1), two frames
// in flight. application_name null means "tindrel". The device (owned by the caller, freed by
// rhi_destroy) or null, each reason printed.
rhi_device *rhi_create_headless(const char *application_name, uint32_t width, uint32_t height);

// Waits for the GPU, frees everything the device made (not the buffers, textures and uniform
// sets of its callers, which go first) and the record. A null device is ignored; with
// TINDREL_RING_GEN_DBG on it prints the ring statistics first, also for a null device.
void rhi_destroy(rhi_device *dev);

// vkDeviceWaitIdle; nothing for a null device.
void rhi_wait_idle(rhi_device *dev);

// ---- frames (display-owner thread) ----

// Begins a frame: waits for the slot's fence (a headless device without limit; otherwise a
// poll, or at most 500 ms with blocking waits on), resets and begins the frame's command
// buffer. 1 while recording, 0 to skip this frame.
int rhi_begin_frame(rhi_device *dev);
// Ends the frame begun last: submits its commands with the slot's fence and flips to the
// other slot. Nothing unless a frame is being recorded.
void rhi_end_frame(rhi_device *dev);
// 1 while a frame is being recorded; 0 for a null device.
int rhi_frame_active(const rhi_device *dev);
// The frame's command buffer while a frame is being recorded, else null.
VkCommandBuffer rhi_current_command_buffer(const rhi_device *dev);
// Switches waits between polls (off) and the 500 ms blocking time-outs (on).
void rhi_set_blocking_waits(rhi_device *dev, int on);
// Makes the calling thread the display owner; returns its id.
uint64_t rhi_claim_display(void);
// Frame and present calls made by a thread other than the display owner, so far.
uint32_t rhi_seam_violations(void);

// ---- buffers: host-visible, coherent, mapped for their whole life ----

rhi_buffer *rhi_create_vertex_buffer(rhi_device *dev, size_t size);
// A vertex ring of 2 x max(generations, 1) slots of slot_size bytes: one half per frame in
// flight, and a fresh copy for each write after a bind within a frame.
rhi_buffer *rhi_create_ring_buffer(rhi_device *dev, size_t slot_size, uint32_t generations);
rhi_buffer *rhi_create_ring_buffer_single(rhi_device *dev, size_t slot_size);
// A plain vertex buffer in the best-ranked memory type that allocates (device-local
// host-visible first); TINDREL_RHI_FAIL_MEMTYPE lists type indices to refuse.
rhi_buffer *rhi_create_device_vertex_buffer(rhi_device *dev, size_t size);
// Copies into the current ring slot during a frame, into every slot outside one; a plain
// buffer is written in place. Offsets at or past the slot (or buffer) write nothing; lengths
// are clipped to it. A null buffer is ignored.
void rhi_buffer_write_range(rhi_buffer *buf, const void *src, size_t offset, size_t length);
void rhi_buffer_write(rhi_buffer *buf, const void *src, size_t length);
void rhi_destroy_buffer(rhi_device *dev, rhi_buffer *buf);
// Generation steps of rings and uniform blocks, and steps refused because every copy was in
// use, in the run.
uint64_t rhi_ring_gen_writes(void);
uint64_t rhi_ring_gen_overflows(void);

// Uniform set: block_count blocks of block_size bytes, 8 copies each (4 per frame in flight).
// Null when a size is 0, the device is null or allocation fails.
rhi_ubo *rhi_create_ubo(rhi_device *dev, uint32_t block_size, uint32_t block_count);
// Copies at most one block into the block's current copy (all 8 outside a frame).
void rhi_ubo_write(rhi_ubo *ubo, uint32_t block, const void *src, size_t length);
// Binds the two-binding set at set index 3 of the bound pipeline (blocks for bindings 0, 1).
void rhi_ubo_bind_pair(rhi_device *dev, rhi_ubo *ubo, uint32_t block0, uint32_t block1);
// Binds the one-binding set at set_index of the bound pipeline.
void rhi_ubo_bind(rhi_device *dev, rhi_ubo *ubo, uint32_t set_index, uint32_t block);
void rhi_destroy_ubo(rhi_device *dev, rhi_ubo *ubo);

// ---- images ----

// The console VRAM mirror: R16_UINT texels, left sampleable (content undefined).
rhi_texture *rhi_create_vram_image(rhi_device *dev, uint32_t width, uint32_t height);
// RGBA8 texture, left sampleable.
rhi_texture *rhi_create_texture(rhi_device *dev, uint32_t width, uint32_t height);
// Render target in the swapchain format with a depth image; sampleable before first drawn.
rhi_texture *rhi_create_render_target(rhi_device *dev, uint32_t width, uint32_t height);
rhi_texture *rhi_create_render_target_sampled_depth(rhi_device *dev, uint32_t width,
                                                    uint32_t height);
void rhi_destroy_texture(rhi_device *dev, rhi_texture *tex);
// 1 and the size; 0 for a null texture. Either pointer may be null.
int rhi_texture_size(const rhi_texture *tex, uint32_t *width, uint32_t *height);
// Samples the texture with the linear sampler from now on.
void rhi_set_texture_linear(rhi_device *dev, rhi_texture *tex);

// Whole-image upload of width x height texels. Inside a frame it is recorded into the frame
// (staging recycled two frames later); outside one it runs through a one-shot and returns when
// the GPU is done. Must not be called inside a render pass.
void rhi_update_texture(rhi_device *dev, rhi_texture *tex, const void *pixels);
void rhi_update_texture_whole(rhi_device *dev, rhi_texture *tex, const void *pixels);
// Rectangles copied out of a full image (row pitch width x texel size); more than 96 become
// one whole upload.
void rhi_update_texture_rects(rhi_device *dev, rhi_texture *tex, const void *full_pixels,
                              const rhi_upload_rect *rects, int count);
// Rectangles from packed data: each rectangle's rows back to back at a 4-aligned offset, in
// batches of at most 96. Rectangles whose packed bytes reach past packed_length are left out.
void rhi_update_texture_rect_list(rhi_device *dev, rhi_texture *tex, const void *packed,
                                  size_t packed_length, const rhi_upload_rect *rects, int count);
// Up to 96 tiles, each with its own pixels.
void rhi_update_texture_tiles(rhi_device *dev, rhi_texture *tex, const rhi_upload_tile *tiles,
                              int count);
// A region not wholly inside the image is left out of every upload (one line per run).

// Synchronous RGBA copy of the offscreen image (which the main pass leaves ready to read).
// Waits for the device to become idle. 1, or 0 for too small a capacity (bytes) or no image.
int rhi_read_screen(rhi_device *dev, void *pixels, size_t capacity, uint32_t *width,
                    uint32_t *height);
// Records a capture of the offscreen image at this point of the frame and delivers the one
// this frame slot recorded two frames ago. 1 when a capture was delivered (RGBA, its size and
// tag); a capture that does not fit is dropped.
int rhi_read_frame_async(rhi_device *dev, uint64_t tag, void *pixels, size_t capacity,
                         uint32_t *width, uint32_t *height, uint64_t *out_tag);
// The same for a render target, without a tag.
int rhi_read_target_async(rhi_device *dev, rhi_texture *target, void *pixels, size_t capacity,
                          uint32_t *width, uint32_t *height);
// Waits for the device and delivers the pending frame capture with the smaller tag; 0 when
// none is pending (or it did not fit). Called repeatedly it hands them out oldest first.
int rhi_read_latest_frame(rhi_device *dev, void *pixels, size_t capacity, uint32_t *width,
                          uint32_t *height, uint64_t *out_tag);
// Synchronous RGBA copy of a render target (0 for any other texture).
int rhi_read_texture(rhi_device *dev, rhi_texture *target, void *pixels, size_t capacity,
                     uint32_t *width, uint32_t *height);

// ---- facts and statistics (any thread between frames; null devices give the defaults) ----

uint64_t rhi_frame_counter(const rhi_device *dev); // frames begun in the run, all devices
uint64_t rhi_fence_skips(const rhi_device *dev);
uint64_t rhi_acquire_skips(const rhi_device *dev);
uint32_t rhi_acquire_timeouts(const rhi_device *dev);
// Copies the first min(count, 5) stall totals in ns (fence, acquire, present, recreate,
// image-fence) and zeroes each copied one.
void rhi_take_stall_stats(uint64_t *out, int count);
float rhi_refresh_hz(const rhi_device *dev);
const char *rhi_present_mode_name(const rhi_device *dev);
int rhi_is_vsync(const rhi_device *dev);
int rhi_is_headless(const rhi_device *dev);
const char *rhi_device_name(const rhi_device *dev);
const char *rhi_driver_version(const rhi_device *dev);
int rhi_is_software_device(const rhi_device *dev);
int rhi_has_shader_float64(const rhi_device *dev);
uint32_t rhi_max_image_dimension(const rhi_device *dev);
bool rhi_imgui_init_info(const rhi_device *dev, rhi_imgui_info *out);
int rhi_get_vsync(const rhi_device *dev);
int rhi_recreate_pending(const rhi_device *dev);
void rhi_swapchain_size(const rhi_device *dev, uint32_t *width, uint32_t *height);
uint32_t rhi_swapchain_image_count(const rhi_device *dev);
uint32_t rhi_swapchain_generation(const rhi_device *dev);

// ---- gpu-audit: the host raises the flag around guest execution ----

// Raised (non-zero) while every Vulkan call and mapped write of the RHI is to be counted.
extern int rhi_audit_flag;
// Makes the calling thread the only one counted; returns its id.
uint64_t rhi_audit_set_thread(void);
void rhi_audit_vk_call(const char *name);
uint32_t rhi_audit_call_count(void);
// Copies up to capacity recorded names (first seen first); their number.
int rhi_audit_call_names(const char **out, int capacity);
void rhi_audit_buffer_write(size_t length);
uint32_t rhi_audit_write_count(void);
uint64_t rhi_audit_write_bytes(void);
