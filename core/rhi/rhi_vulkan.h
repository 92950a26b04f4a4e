// core/rhi/rhi_vulkan.h: the render hardware interface, the only code of the program that
// talks to Vulkan. Opaque records created and destroyed through their own functions; every
// message goes straight to stderr as one line beginning "[rhi/vk] ". Entry points take the
// device first; getters tolerate a null device; recording calls do nothing while no frame is
// being recorded. Every Vulkan entry point is reached through volk's loaded pointers, so
// nothing else in the program may call the loader's own vk* functions.
#pragma once
#include <volk.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

struct SDL_Window;
struct rhi_device;
struct rhi_buffer;
struct rhi_texture;
struct rhi_ubo;
struct rhi_pipeline;

// The default vertex layout, 40 bytes.
struct rhi_vertex {
    float pos[3];
    float uv[2];
    uint32_t color; // RGBA8, R in the low byte
    float koff;
    float rank[2];
    float w;
};

// The PSX vertex layout, 64 bytes (terrain), with an optional second stream of 32 or 24 bytes.
struct rhi_psx_vertex {
    int16_t pos[4];
    uint8_t uv[4];
    uint8_t col_far[4];
    uint8_t col_near[4];
    uint32_t mat[4];
    uint32_t face_flags;
    int16_t c0[4], c1[4], c2[4];
};

// The overlay GUI's vertex layout, 20 bytes: position in pixels, texture coordinates, colour.
struct rhi_ui_vertex {
    float pos[2];
    float uv[2];
    uint32_t color; // RGBA8, R in the low byte
};

// A graphics pipeline in a few fields; 0 means off or none.
struct rhi_pipeline_desc {
    const char *vertex_shader; // name in the embedded table (or under TINDREL_SHADER_DIR)
    const char *fragment_shader;
    uint32_t blend_mode; // 0 opaque, 1 half/half, 2 add, 3 subtract, 4 add a quarter, 5 over
    uint8_t depth_test;
    uint8_t depth_write_off;
    uint8_t depth_always;
    uint8_t depth_bias;    // set per draw with rhi_set_depth_bias
    uint32_t stencil_mode; // 0 off, 1 write 1, 2 pass where 1, 3 pass where not 1
    uint8_t color_writes_off;
    uint32_t stp_select; // specialization constant 5
    uint8_t uses_set[5]; // texture sets the shaders read, by set index
    uint32_t push_constant_size;
    uint8_t fullscreen; // no vertex input; uniform set at 3
    uint8_t ubo_set3;
    uint8_t seven_sets;
    uint8_t psx_vertex;
    uint8_t second_stream32;
    uint8_t second_stream24; // wins over the 32-byte stream
    uint8_t ui_vertex;       // rhi_ui_vertex input; push constants read by the vertex stage
};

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

// Makes the calling thread the display owner and builds a device for an SDL_WINDOW_VULKAN
// window: surface, swapchain, offscreen target, three present stages. application_name null
// means "tindrel"; vsync_mode 1 on, 0 off, any other value leaves the choice to
// TINDREL_PRESENT_MODE. The device or null, each reason printed.
rhi_device *rhi_create(SDL_Window *window, const char *application_name, int vsync_mode);

// Makes the calling thread the display owner and builds a device without window, surface,
// swapchain or present stages: an offscreen target of width x height (0 becomes 1), two frames
// in flight. application_name null means "tindrel". The device (owned by the caller, freed by
// rhi_destroy) or null, each reason printed.
rhi_device *rhi_create_headless(const char *application_name, uint32_t width, uint32_t height);

// Waits for the GPU, frees everything the device made (not the buffers, textures and uniform
// sets of its callers, which go first) and the record. A null device is ignored; with
// TINDREL_RING_GEN_DBG on it prints the ring statistics first, also for a null device. While a
// pipeline build is still in the driver (rhi_pipeline_builds_running), or a frame past its GPU
// budget (rhi_late_frames_running), nothing is freed, with a line: the device is left to the
// process exit.
void rhi_destroy(rhi_device *dev);

// vkDeviceWaitIdle; nothing for a null device, nor while a frame past its GPU budget is still
// in the driver (no frame begins then, so nothing is recorded that a caller frees after it).
void rhi_wait_idle(rhi_device *dev);

// ---- swapchain (rebuilds happen at the next begin or present-step acquire) ----

void rhi_request_recreate(rhi_device *dev);
// Rebuild at the next frame, without the resize debounce.
void rhi_notify_resize(rhi_device *dev);
// Stores the vsync mode; a windowed device rebuilds to apply it.
void rhi_set_vsync(rhi_device *dev, int mode);

// ---- frames (display-owner thread) ----

// Begins a frame: rebuilds a pending swapchain, waits for the slot's fence (a headless
// device without limit; otherwise a poll, or at most 500 ms with blocking waits on), acquires
// a swapchain image within the acquire budget (windowed), begins the frame's command buffer.
// 1 while recording, 0 to skip this frame (counted).
int rhi_begin_frame(rhi_device *dev);
// The same without acquiring an image: the frame ends in a present stage. 0 when headless.
int rhi_begin_frame_staged(rhi_device *dev);
// Ends the frame begun last: submits its commands with the slot's fence, presents the
// acquired image (windowed) and flips to the other slot. Nothing unless a frame is recorded.
void rhi_end_frame(rhi_device *dev);
// Copies the finished offscreen picture into present stage 0..2 and submits without
// presenting. A headless device, or a frame begun with an image, with an index above 2 ends
// through rhi_end_frame; a staged frame that has no stage to go to is submitted and shows
// nothing (one line per run).
void rhi_end_frame_to_stage(rhi_device *dev, uint32_t stage);
// Number of present stages: 3.
uint32_t rhi_stage_count(void);
// Present step (the present thread): acquire a swapchain image ahead of time; 1 when one is
// held. 0 for a headless device or while a frame is being recorded.
int rhi_present_stage_acquire(rhi_device *dev);
// Blits stage 0..2 into the held (or a newly acquired) image and presents it. 1 when
// presented; 0 when the swapchain changed since the acquire (the image is dropped) or the
// stage was never filled (the image is kept).
int rhi_present_stage_submit(rhi_device *dev, uint32_t stage);
int rhi_present_stage_acquire_submit(rhi_device *dev, uint32_t stage);
// Presents the held image unchanged; 1 unless the device was lost.
int rhi_present_stage_release(rhi_device *dev);
// Present identifiers (when enabled): presents made but not yet seen completed.
int rhi_present_id_enabled(const rhi_device *dev);
uint64_t rhi_present_ids_outstanding(const rhi_device *dev);
// Waits up to budget_ns for the next present to complete. 1 after a wait for a real flip
// (its id and the ns blocked written where the pointers are not null), 0 on the budget, -1
// when nothing can be waited for.
int rhi_present_wait(rhi_device *dev, uint64_t budget_ns, uint64_t *out_id,
                     uint64_t *out_blocked_ns);
// Runs once after a lost device, after the report (the program's quit request).
void rhi_set_device_lost_callback(void (*callback)(void));
// The frame being recorded must be done on the GPU within budget_ns before it is presented
// (the largest budget asked for in the frame holds; cleared at its end). A frame past it is
// not presented: it is held, and until the driver is done with it no frame begins and no read
// waits for the device; callback(1) runs at once. A frame within it runs callback(0). Nothing
// for a null device or outside a frame.
void rhi_frame_set_gpu_budget(rhi_device *dev, uint64_t budget_ns);
void rhi_set_gpu_budget_callback(void (*callback)(int late));
// Frames past their budget that the driver still works on (every device). Any thread.
int rhi_late_frames_running(void);
// The frame slot (0 or 1 of the two in flight) being recorded or recorded next; its buffers
// were last read by the GPU two frames ago, which rhi_begin_frame has waited for. 0 for a null
// device.
uint32_t rhi_frame_slot(const rhi_device *dev);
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

// ---- pipelines ----

// A pipeline from the named shaders of the description; null on failure (printed).
rhi_pipeline *rhi_create_pipeline(rhi_device *dev, const rhi_pipeline_desc *desc);
// A stage with words (pointer and count non-zero) uses them (copied); a stage without falls
// back to its name.
rhi_pipeline *rhi_create_pipeline_spirv(rhi_device *dev, const rhi_pipeline_desc *desc,
                                        const uint32_t *vertex_words, size_t vertex_word_count,
                                        const uint32_t *fragment_words, size_t fragment_word_count);
void rhi_destroy_pipeline(rhi_device *dev, rhi_pipeline *pipeline);
// A pipeline whose driver build runs on a thread of its own, for the mods' shaders: a driver may
// take very long over one and cannot be interrupted. The modules and the layout are made on the
// caller's thread, as rhi_create_pipeline_spirv would; null when that fails (printed).
typedef struct rhi_pipeline_build rhi_pipeline_build;
rhi_pipeline_build *rhi_pipeline_build_start(rhi_device *dev, const rhi_pipeline_desc *desc,
                                             const uint32_t *vertex_words, size_t vertex_word_count,
                                             const uint32_t *fragment_words,
                                             size_t fragment_word_count);
// 0 while the driver builds (a build overtaken by rhi_rebuild_pipelines starts again); 1 once
// it has finished, with the pipeline in *out (null when the driver failed, printed) and the
// build record freed.
int rhi_pipeline_build_poll(rhi_device *dev, rhi_pipeline_build *build, rhi_pipeline **out);
// Gives the build up without waiting: what it made is destroyed when the driver returns, by
// whichever thread sees it last. The record is not to be used again.
void rhi_pipeline_build_abandon(rhi_pipeline_build *build);
// Builds whose driver call has not returned yet. Any thread.
int rhi_pipeline_builds_running(void);
// Rebuilds every pipeline in place from its kept description and words (after a toggle);
// a pipeline that fails keeps its old build. The number that failed.
int rhi_rebuild_pipelines(rhi_device *dev);
// Tests of pipeline groups: the shader of this name (a string that outlives its use; null
// for none) is found nowhere, so every pipeline using it fails, as one whose module is
// missing would. An override folder cannot do that: a module it holds that does not fit is
// refused and the embedded one used. Any thread; read when a pipeline is built.
void rhi_withhold_shader_for_tests(const char *name);
// Global specialization constants 0..4 for pipelines built from now on.
void rhi_set_spec_depth_affine(int on);
void rhi_set_spec_affine_uv(int on);
void rhi_set_spec_notex(int on);
void rhi_set_spec_moby_truescope(int on);
void rhi_set_spec_slot_contest(int on);

// ---- recording (only while a frame is being recorded; otherwise nothing) ----

// The main pass on the offscreen target, cleared to the colour (depth 1, stencil 0), or
// continued with its colour; both end with the picture ready to blit or read.
void rhi_begin_main_pass(rhi_device *dev, float r, float g, float b, float a);
void rhi_begin_main_pass_load(rhi_device *dev);
void rhi_end_pass(rhi_device *dev);
// A pass on a render target, cleared to the colour; the end leaves it sampleable.
void rhi_begin_target_pass(rhi_device *dev, rhi_texture *target, float r, float g, float b,
                           float a);
void rhi_end_target_pass(rhi_device *dev, rhi_texture *target);
// Viewport (flipped: +y up) and scissor of width x height; the target size stays.
void rhi_set_viewport(rhi_device *dev, uint32_t width, uint32_t height);
void rhi_target_size(const rhi_device *dev, uint32_t *width, uint32_t *height);
void rhi_clear_depth(rhi_device *dev);
void rhi_clear_stencil(rhi_device *dev);
void rhi_offscreen_to_shader_read(rhi_device *dev);
void rhi_offscreen_to_transfer_src(rhi_device *dev);
void rhi_offscreen_to_attachment(rhi_device *dev);
// Binds the offscreen picture (after rhi_offscreen_to_shader_read) at set_index.
void rhi_bind_offscreen_sampled(rhi_device *dev, uint32_t set_index);
// Windowed: the offscreen picture onto the acquired image, left ready to present.
void rhi_blit_offscreen_to_swapchain(rhi_device *dev);
void rhi_blit_offscreen_to_texture(rhi_device *dev, rhi_texture *target, int32_t x, int32_t y,
                                   int32_t w, int32_t h);
void rhi_blit_target_to_offscreen(rhi_device *dev, rhi_texture *target);
void rhi_blit_target(rhi_device *dev, rhi_texture *dst, rhi_texture *src);
void rhi_bind_pipeline(rhi_device *dev, rhi_pipeline *pipeline);
// Binds at the buffer's current ring slot; the next write of a multi-generation ring in the
// same frame moves to a fresh copy.
void rhi_bind_vertex_buffer(rhi_device *dev, rhi_buffer *buf);
void rhi_bind_vertex_buffers2(rhi_device *dev, rhi_buffer *buf, rhi_buffer *second);
void rhi_bind_texture(rhi_device *dev, rhi_texture *tex, uint32_t set_index);
void rhi_bind_texture_set0(rhi_device *dev, rhi_texture *tex);
void rhi_bind_texture_set1(rhi_device *dev, rhi_texture *tex);
void rhi_bind_target_depth_set(rhi_device *dev, rhi_texture *target, uint32_t set_index);
void rhi_push_constants(rhi_device *dev, const void *data, uint32_t size);
void rhi_draw(rhi_device *dev, uint32_t vertex_count, uint32_t first_vertex);
// Binds an index buffer (rhi_create_index_buffer) of 16-bit (index_bytes 2) or 32-bit (4)
// indices; any other size binds nothing.
void rhi_bind_index_buffer(rhi_device *dev, rhi_buffer *buf, uint32_t index_bytes);
// Draws index_count indices of the bound index buffer from first_index, each index added to
// vertex_offset.
void rhi_draw_indexed(rhi_device *dev, uint32_t index_count, uint32_t first_index,
                      int32_t vertex_offset);
uint32_t rhi_draw_count(const rhi_device *dev);
// Scissor in swapchain pixels, scaled on a supersampled target and clamped to it.
void rhi_set_scissor(rhi_device *dev, int32_t x, int32_t y, int32_t width, int32_t height);
void rhi_reset_scissor(rhi_device *dev);
// Depth bias of pipelines built with it; the clamp is 0 without the device feature.
void rhi_set_depth_bias(rhi_device *dev, float constant_factor, float clamp, float slope_factor);

// ---- GPU timer zones (TINDREL_GPU_TIMERS) ----

int rhi_gpu_timers_enabled(const rhi_device *dev);
// Opens a zone named by a constant string; zones nest, at most 128 a frame.
void rhi_gpu_zone_begin(rhi_device *dev, const char *name);
void rhi_gpu_zone_end(rhi_device *dev);
// The zones of the frame recorded two frames ago: copies min(capacity, count); their number.
int rhi_gpu_zone_results(const rhi_device *dev, rhi_gpu_zone_result *out, int capacity);
void rhi_gpu_set_frame_tag(rhi_device *dev, uint64_t tag);
uint64_t rhi_gpu_results_tag(const rhi_device *dev);

// ---- buffers: host-visible, coherent, mapped for their whole life ----

rhi_buffer *rhi_create_vertex_buffer(rhi_device *dev, size_t size);
// A vertex ring of 2 x max(generations, 1) slots of slot_size bytes: one half per frame in
// flight, and a fresh copy for each write after a bind within a frame.
rhi_buffer *rhi_create_ring_buffer(rhi_device *dev, size_t slot_size, uint32_t generations);
rhi_buffer *rhi_create_ring_buffer_single(rhi_device *dev, size_t slot_size);
// A plain index buffer (host-visible, mapped); a caller that rewrites it each frame keeps one
// per frame slot (rhi_frame_slot).
rhi_buffer *rhi_create_index_buffer(rhi_device *dev, size_t size);
// A plain vertex buffer in the best-ranked memory type that allocates (device-local
// host-visible first); TINDREL_RHI_FAIL_MEMTYPE lists type indices to refuse.
rhi_buffer *rhi_create_device_vertex_buffer(rhi_device *dev, size_t size);
// Copies into the current ring slot during a frame, into every slot outside one; a plain
// buffer is written in place. Offsets at or past the slot (or buffer) write nothing; lengths
// are clipped to it. A null buffer is ignored.
void rhi_buffer_write_range(rhi_buffer *buf, const void *src, size_t offset, size_t length);
void rhi_buffer_write(rhi_buffer *buf, const void *src, size_t length);
// Where a write of length bytes from offset 0 would go now, for the caller to fill in place: the
// current ring slot during a frame (with the write's generation step) or a plain buffer's
// mapping. Null for a ring outside a frame (a write there goes to every slot), for a null or
// unmapped buffer, and when length does not fit. gpu-audit counts it as a write of length.
void *rhi_buffer_map_write(rhi_buffer *buf, size_t length);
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
// Synchronous RGBA copy of a render target (0 for any other texture). The read-backs that wait
// for the device answer 0 at once while a frame past its GPU budget is still in the driver.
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
// The processor time the calling thread has spent in the run inside the window system's
// acquire and present, in ns: with a software device, mostly its copy of each picture to the
// window.
uint64_t rhi_window_cpu_ns(void);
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

// Raised (non-zero) while every Vulkan call and mapped write of the RHI is to be counted; the
// simulation thread raises it around guest execution, every thread reads it.
extern std::atomic<int> rhi_audit_flag;
// Makes the calling thread the only one counted; returns its id.
uint64_t rhi_audit_set_thread(void);
void rhi_audit_vk_call(const char *name);
uint32_t rhi_audit_call_count(void);
// Copies up to capacity recorded names (first seen first); their number.
int rhi_audit_call_names(const char **out, int capacity);
void rhi_audit_buffer_write(size_t length);
uint32_t rhi_audit_write_count(void);
uint64_t rhi_audit_write_bytes(void);

static_assert(sizeof(rhi_vertex) == 40, "the default vertex layout is 40 bytes");
static_assert(sizeof(rhi_psx_vertex) == 64, "the PSX vertex layout is 64 bytes");
static_assert(sizeof(rhi_ui_vertex) == 20, "the overlay vertex layout is 20 bytes");
