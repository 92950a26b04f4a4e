// core/rhi/rhi_vulkan_internal.h: the records behind the RHI's opaque handles, the choices it
// makes over device facts, as plain functions so their tables can be tested without the
// hardware they describe, and what the module's files share. For the module and its tests.
#pragma once
#include "core/rhi/rhi_vulkan.h"

constexpr int RHI_FRAMES = 2;
constexpr int RHI_STAGES = 3;
constexpr int RHI_MAX_IMAGES = 8;
constexpr int RHI_MAX_RECT_REGIONS = 96;
constexpr int RHI_BALLOON_MAX_BLOCKS = 1024;
constexpr uint64_t RHI_BALLOON_BLOCK_BYTES = 67108864; // 64 MiB
constexpr int RHI_MAX_ZONES = 128;
constexpr int RHI_SHADER_COUNT = 35;

// One row of the embedded shader table (generated from the build's SPIR-V modules); a program
// not written yet has no words.
struct rhi_shader_row {
    const char *name;
    const uint32_t *words;
    size_t size_bytes;
};
extern const rhi_shader_row rhi_shader_table[RHI_SHADER_COUNT];

struct rhi_pipeline {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    rhi_pipeline_desc desc; // names point at the copies below
    char *vertex_name;
    char *fragment_name;
    uint32_t *vertex_words;
    size_t vertex_word_count;
    uint32_t *fragment_words;
    size_t fragment_word_count;
    rhi_pipeline *next;
    rhi_pipeline *prev;
    VkShaderStageFlags push_stages;
};

struct rhi_buffer {
    VkBuffer buffer;
    VkDeviceMemory memory; // dedicated allocation
    void *mapped;          // the whole allocation
    uint64_t size;
    uint64_t slot_size;   // 0: plain buffer
    uint32_t generations; // copies per frame in flight (rings)
    uint32_t generation;
    uint64_t generation_frame;
    uint8_t bound;
    rhi_device *device;
};

struct rhi_ubo {
    rhi_buffer *buffer; // 8 x count x stride bytes
    uint32_t stride;
    uint32_t count;
    uint8_t *generations;
    uint8_t *bound;
    uint64_t reset_frame;
    VkDescriptorSet set;        // "ubo" layout: bindings 0 and 1
    VkDescriptorSet single_set; // "ubo1" layout; null when it could not be allocated
    rhi_device *device;
};

struct rhi_staging_chunk {
    rhi_buffer *buffer;
    uint64_t capacity;
    uint64_t used;
    rhi_staging_chunk *next;
};

struct rhi_texture {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    VkDescriptorSet sampled_set;
    rhi_buffer *staging; // uploads outside a frame; null for render targets
    rhi_staging_chunk *chunks[RHI_FRAMES];
    uint64_t chunk_frame[RHI_FRAMES];
    uint32_t width, height;
    uint32_t bytes_per_texel;
    uint32_t layout; // VkImageLayout as last recorded
    uint8_t render_target;
    VkImage depth_image;
    VkDeviceMemory depth_memory;
    VkImageView depth_view;
    VkFramebuffer framebuffer;
    VkRenderPass render_pass;
    VkImageView depth_sample_view;
    VkDescriptorSet depth_set;
};

struct rhi_capture_slot {
    rhi_buffer *buffer;
    uint8_t pending;
    uint32_t width, height;
    uint64_t tag;
};

struct rhi_device {
    // platform and core handles
    SDL_Window *window;
    VkInstance instance;
    VkDebugUtilsMessengerEXT messenger;
    VkSurfaceKHR surface;
    VkPhysicalDevice physical;
    VkDevice device;
    uint32_t gfx_family;
    VkQueue gfx_queue;
    // identity
    char gpu_name[256];
    char driver_version[64];
    uint8_t cpu_device;
    uint8_t headless;
    // display settings
    int vsync_mode;
    VkPresentModeKHR present_mode;
    // swapchain
    VkSwapchainKHR swapchain;
    VkFormat color_format;
    VkFormat depth_format;
    uint32_t width, height;
    uint32_t image_count;
    VkImage images[RHI_MAX_IMAGES];
    VkFence image_fences[RHI_MAX_IMAGES];
    VkSemaphore render_done[RHI_MAX_IMAGES];
    uint32_t swapchain_generation;
    uint64_t acquire_budget_ns;
    float refresh_hz;
    uint8_t recreate_pending;
    uint8_t resize_forced;
    uint32_t last_size_w, last_size_h;
    uint64_t last_size_ns;
    uint64_t recreate_holdoff_ns;
    uint64_t acquire_backoff_ns;
    // render passes
    VkRenderPass rp_main_clear;
    VkRenderPass rp_main_load;
    VkRenderPass rp_rt;
    VkRenderPass rp_rt_ds;
    // offscreen target
    VkImage off_color;
    VkDeviceMemory off_color_memory;
    VkImageView off_color_view;
    VkImage off_depth;
    VkDeviceMemory off_depth_memory;
    VkImageView off_depth_view;
    VkFramebuffer off_framebuffer;
    uint32_t offscreen_generation;
    // present stages
    VkImage stage_images[RHI_STAGES];
    VkDeviceMemory stage_memory[RHI_STAGES];
    uint32_t stage_layout[RHI_STAGES];
    VkCommandBuffer stage_cmd[RHI_STAGES];
    VkSemaphore pimg_avail[RHI_STAGES];
    VkFence pfence[RHI_STAGES];
    uint32_t present_step;
    uint8_t image_acquired;
    uint32_t acquired_generation;
    uint32_t acquired_index;
    // frames
    VkCommandPool command_pool;
    VkCommandBuffer cmd[RHI_FRAMES];
    VkSemaphore img_avail[RHI_FRAMES];
    VkFence in_flight[RHI_FRAMES];
    uint32_t frame;
    uint32_t image_index;
    uint8_t frame_active;
    uint8_t blocking_waits;
    uint32_t draw_count;
    // present identifiers
    uint8_t present_id_enabled;
    uint64_t next_present_id;
    uint64_t last_presented_id;
    uint64_t last_completed_id;
    // recording state
    uint32_t target_width, target_height;
    float clear_color[4];
    VkPipelineLayout bound_layout;
    VkShaderStageFlags bound_push_stages;
    // shared objects
    VkSampler sampler_nearest;
    VkSampler sampler_linear;
    VkDescriptorSetLayout texture_layout;
    VkDescriptorSetLayout ubo_layout;
    VkDescriptorSetLayout ubo1_layout;
    VkDescriptorPool descriptor_pool;
    uint64_t ubo_alignment;
    uint32_t max_bound_sets;
    uint8_t depth_bias_clamp;
    uint8_t shader_float64;
    // per embedded row, a digest of the override file last refused for it (0 none): every
    // pipeline and rebuild loads the module again, and the refusal is said once per file
    uint64_t override_refused[RHI_SHADER_COUNT];
    // readbacks
    rhi_buffer *screen_readback;
    rhi_capture_slot frame_capture[RHI_FRAMES];
    rhi_capture_slot target_capture[RHI_FRAMES];
    VkDescriptorSet off_sampled_set[RHI_FRAMES];
    uint32_t off_sampled_generation[RHI_FRAMES];
    // statistics
    uint64_t fence_skips;
    uint32_t acquire_timeouts;
    uint64_t acquire_skips;
    // pipelines, newest first
    rhi_pipeline *pipelines;
    // moves on at each rebuild: a build on a worker that began before it is built again
    uint32_t pipeline_generation;
    // GPU timers
    uint8_t timers_enabled;
    float timestamp_period;
    VkQueryPool gpu_qp[RHI_FRAMES];
    const char *zone_names[RHI_FRAMES][RHI_MAX_ZONES];
    uint8_t zone_levels[RHI_FRAMES][RHI_MAX_ZONES];
    uint32_t zone_count[RHI_FRAMES];
    uint32_t open_zones[RHI_MAX_ZONES];
    uint32_t open_depth;
    uint64_t frame_tags[RHI_FRAMES];
    rhi_gpu_zone_result results[RHI_MAX_ZONES];
    uint32_t result_count;
    uint64_t results_tag;
    // the image the frame being recorded acquired (none for a staged frame)
    uint8_t frame_has_image;
    // the GPU budget of the frame being recorded (0: none); a frame past it is held, unpresented,
    // with its fence and image, until the driver is done with it
    uint64_t frame_budget_ns;
    VkFence late_fence;
    uint32_t late_image;
    uint8_t late_has_image;
    // balloon
    VkDeviceMemory balloon[RHI_BALLOON_MAX_BLOCKS];
    int balloon_count;
};

// ---- choices over device facts ----

// Score of a physical device type: discrete 4, integrated 3, virtual 2, other 1, CPU 0.
int rhi_vk_device_score(VkPhysicalDeviceType type);

// Index of the first queue family with the graphics bit that (windowed) can present, or -1.
int rhi_vk_first_family(const VkQueueFamilyProperties *families, const VkBool32 *can_present,
                        uint32_t count, int windowed);

// What the device pick knows of one physical device.
struct rhi_vk_device_facts {
    VkPhysicalDeviceType type;
    int family; // rhi_vk_first_family's answer
};

// The device to use: the highest score among those with a family, the first one on ties.
// -1 (and the no-device line, "+present" for a windowed device) when none has a family.
int rhi_vk_choose_device(const rhi_vk_device_facts *facts, uint32_t count, int windowed);

// The driver version as text: "%u.%u.%u.%u" for vendor 0x10DE, the Vulkan version fields
// otherwise.
void rhi_vk_driver_text(uint32_t vendor_id, uint32_t driver_version, char *out, size_t cap);

// Whether display timing is wanted, from the three switches' values (null when unset).
int rhi_vk_timing_wanted(const char *present_timing, const char *pace_flip_log,
                         const char *eager_lattice);
// Prints the display-timing line; 1 when timing is enabled (wanted and both extensions).
int rhi_vk_timing_line(int has_present_id, int has_present_wait, int wanted);

// The refusal mask of a TINDREL_RHI_FAIL_MEMTYPE value ("0,3"): bit i refuses type i.
uint32_t rhi_vk_parse_memtype_mask(const char *text);
// Candidate memory types among allowed_bits: host-visible coherent device-local ones, then
// host-visible coherent others, each in index order, at most cap. Their number.
uint32_t rhi_vk_rank_memory_types(const VkPhysicalDeviceMemoryProperties *props,
                                  uint32_t allowed_bits, uint32_t *out, uint32_t cap);

// Block size rounded up to the uniform-offset alignment (a power of two).
uint32_t rhi_vk_ubo_stride(uint32_t block_size, uint64_t alignment);

// One balloon entry: "<heap>:<MiB>" or "<heap>:fill[-<MiB>]".
struct rhi_vk_balloon_entry {
    unsigned long heap;
    int fill;
    uint64_t mib;         // wanted (not fill)
    uint64_t release_mib; // fill: released again afterwards
};
// 0 and the entry, or -1 after the line naming the malformed setting.
int rhi_vk_parse_balloon_entry(const char *entry, rhi_vk_balloon_entry *out);
// 64 MiB blocks for a wanted amount: ceil(mib / 64).
uint64_t rhi_vk_balloon_blocks(uint64_t mib);
// The memory type the balloon uses on a heap, or -1 after its line.
int rhi_vk_balloon_type(const VkPhysicalDeviceMemoryProperties *props, unsigned long heap);

// Packed layout of upload rectangles: offsets[i] for each rectangle with w and h above 0
// (each at the running total rounded up to 4; UINT64_MAX for empty ones). The total.
uint64_t rhi_vk_pack_rects(const rhi_upload_rect *rects, int count, uint32_t bytes_per_texel,
                           uint64_t *offsets);
// How many of rects[0..count) the next batch of a rectangle list takes (at least 1), and its
// packed size.
int rhi_vk_rect_batch(const rhi_upload_rect *rects, int count, uint32_t bytes_per_texel,
                      uint64_t image_bytes, uint64_t *packed_bytes);
// 1 when the rectangle lies wholly inside a width x height image.
int rhi_vk_rect_inside(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t width, uint32_t height);

// Copies 4-byte texels into RGBA order (B8G8R8A8 formats swap bytes 0 and 2), alpha 255.
void rhi_vk_swizzle_to_rgba(VkFormat format, const void *src, void *dst, uint32_t width,
                            uint32_t height);

// The present mode for a vsync setting (1 on, 0 off, other: TINDREL_PRESENT_MODE's value,
// null when unset) and what the surface offers; prints the mode's line where it has one.
VkPresentModeKHR rhi_vk_choose_present_mode(int vsync_mode, const char *present_mode_switch,
                                            int has_immediate, int has_mailbox);
// Swapchain images for the surface's minimum and maximum (0: none) image counts.
uint32_t rhi_vk_image_count(uint32_t min_images, uint32_t max_images);
// Acquire time-out for a refresh rate in Hz (0: the display reports none).
uint64_t rhi_vk_acquire_budget_ns(float refresh_hz);

// The resize debounce: the last window size seen and when it was first seen.
struct rhi_vk_debounce_state {
    uint32_t width, height;
    uint64_t since_ns;
};
// 1 when a rebuild may go ahead at now_ns with the window at width x height (0 x 0: the size
// could not be read); a new size restarts the 150 ms wait.
int rhi_vk_debounce(rhi_vk_debounce_state *state, uint32_t width, uint32_t height, uint64_t now_ns);

// The scissor for (x, y, w, h) given in swapchain pixels on a target of target_w x target_h:
// scaled on a supersampled target (an exact multiple of the swapchain's width), clamped.
VkRect2D rhi_vk_scissor(uint32_t swapchain_w, uint32_t target_w, uint32_t target_h, int32_t x,
                        int32_t y, int32_t w, int32_t h);

// Descriptor-set layouts of a pipeline description: their number, each slot's kind
// (0 texture, 1 "ubo", 2 "ubo1") in kinds[0..6].
enum { RHI_SET_TEXTURE, RHI_SET_UBO, RHI_SET_UBO1 };
uint32_t rhi_vk_pipeline_sets(const rhi_pipeline_desc *desc, uint8_t kinds[7]);
// Vertex bindings (at most 2) and attributes (at most 13) of a description.
void rhi_vk_vertex_layout(const rhi_pipeline_desc *desc,
                          VkVertexInputBindingDescription bindings[2], uint32_t *binding_count,
                          VkVertexInputAttributeDescription attrs[13], uint32_t *attr_count);
// Bit n set for each Input variable at Location n of a SPIR-V module's entry points;
// all bits when the words cannot be read.
uint64_t rhi_vk_spirv_input_locations(const uint32_t *words, size_t count);
// The colour blend of a blend mode.
VkPipelineColorBlendAttachmentState rhi_vk_blend_state(uint32_t blend_mode, int color_writes);
// Stencil state of a stencil mode (front and back alike); 1 when the test is on.
int rhi_vk_stencil_state(uint32_t stencil_mode, VkStencilOpState *state);

// ---- internals the tests drive ----

VkCommandBuffer rhi_vk_begin_one_shot(rhi_device *dev);
void rhi_vk_end_one_shot(rhi_device *dev, VkCommandBuffer cmd);
rhi_buffer *rhi_vk_create_host_buffer(rhi_device *dev, size_t size, VkBufferUsageFlags usage,
                                      int readback);
// Staging space in this frame's chunks of tex: 1 with the buffer, mapped address and offset.
int rhi_vk_staging_alloc(rhi_device *dev, rhi_texture *tex, uint64_t length, rhi_buffer **buffer,
                         void **mapped, uint64_t *offset);
// The name of the last GPU timer zone begun in the run, or null.
const char *rhi_vk_last_zone(void);

// ---- what the module's files share ----

// Every Vulkan call goes through VK(), so the gpu-audit counts in one place.
#define VK(fn) (rhi_audit_flag ? rhi_audit_vk_call(#fn) : (void)0, fn)
// A call whose failure is only reported: the call as written, its result, file and line.
#define VK_REPORT(fn, ...)                                                                         \
    rhi_vk_report(VK(fn)(__VA_ARGS__), #fn "(" #__VA_ARGS__ ")", __FILE_NAME__, __LINE__)
// Prints the failure line of a reported call (file is the source's name); r.
VkResult rhi_vk_report(VkResult r, const char *call, const char *file, int line);

// The waits whose durations add up to the stall totals (rhi_take_stall_stats' order).
enum {
    RHI_VK_STALL_FENCE,
    RHI_VK_STALL_ACQUIRE,
    RHI_VK_STALL_PRESENT,
    RHI_VK_STALL_RECREATE,
    RHI_VK_STALL_IMAGE_FENCE,
    RHI_VK_STALL_COUNT
};

// Module-wide counters the files share, for every device (in practice there is one); all on
// the thread that records.
struct rhi_vk_shared_state {
    uint64_t frame_counter; // frames begun: the clock of ring, uniform and staging resets
    uint64_t stall_ns[RHI_VK_STALL_COUNT];
    uint64_t ring_bumps, ring_overflows, ring_slot_requests, ring_binds;
    const char *last_zone; // the last GPU timer zone begun, for the device-lost report
};
extern rhi_vk_shared_state rhi_vk_shared;

// rhi_device.cpp: a semaphore, a signalled fence, a set from the descriptor pool; each null on
// failure.
VkSemaphore rhi_vk_make_semaphore(rhi_device *dev);
VkFence rhi_vk_make_signalled_fence(rhi_device *dev);
VkDescriptorSet rhi_vk_alloc_set(rhi_device *dev, VkDescriptorSetLayout layout);

// rhi_swapchain.cpp: each 1, or 0 (after its line where there is one).
int rhi_vk_create_swapchain(rhi_device *dev);
int rhi_vk_create_stage_images(rhi_device *dev);
// The main passes (clear, load) and the render targets' (with and without sampled depth).
int rhi_vk_create_render_passes(rhi_device *dev);
int rhi_vk_create_offscreen(rhi_device *dev);
// The debounced rebuild with its hold-off; 1 when the swapchain was rebuilt.
int rhi_vk_recreate_swapchain(rhi_device *dev);
// Everything whose size or format follows the swapchain; safe on a partly built device.
void rhi_vk_destroy_swapchain_resources(rhi_device *dev);

// rhi_frame.cpp: SDL's performance clock in nanoseconds; the calling thread's id.
uint64_t rhi_vk_now_ns(void);
// 1 while a frame past its GPU budget is still in the driver (nothing may wait for the device
// then); once it is done, its held image is presented and 0.
int rhi_vk_late_frame_pending(rhi_device *dev);
uint64_t rhi_vk_thread_id(void);
// Adds a wait to its stall total; its line when it took 12 ms or more (folded to one a second).
void rhi_vk_add_stall(int which, const char *name, uint64_t ns);

// rhi_image.cpp: messages of one image's creation, in the order of its steps.
struct rhi_vk_image_messages {
    const char *create, *no_memory, *allocate, *view;
};
// A 2D optimal-tiling image in device-local memory with (unless aspect is 0) one view: 1, or 0
// after the step's message.
int rhi_vk_make_image(rhi_device *dev, uint32_t w, uint32_t h, VkFormat format,
                      VkImageUsageFlags usage, VkImageAspectFlags aspect,
                      const rhi_vk_image_messages &msg, VkImage *image, VkDeviceMemory *memory,
                      VkImageView *view);
// A framebuffer of a colour and a depth view; null on failure.
VkFramebuffer rhi_vk_make_framebuffer(rhi_device *dev, VkRenderPass rp, VkImageView color,
                                      VkImageView depth, uint32_t w, uint32_t h);
VkImageAspectFlags rhi_vk_depth_stencil_aspects(void);
// Records one layout transition of the whole image.
void rhi_vk_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                          VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                          VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage);
// Points a texture-layout set at view, sampled in shader-read layout with sampler.
void rhi_vk_write_sampled_set(rhi_device *dev, VkDescriptorSet set, VkImageView view,
                              VkSampler sampler);
// The VRAM-pressure test: holds device memory as TINDREL_RHI_BALLOON's setting asks.
void rhi_vk_balloon(rhi_device *dev, const char *setting);

// rhi_record.cpp: the colour blit of source rectangle (sx0, sy0)-(sx1, sy1) onto a whole
// dw x dh image.
VkImageBlit rhi_vk_whole_blit(int32_t sx0, int32_t sy0, int32_t sx1, int32_t sy1, int32_t dw,
                              int32_t dh);
// Records the copy of src (a whole swapchain-sized image in transfer-source layout) into a
// swapchain image, which is left in present layout.
void rhi_vk_blit_to_present(VkCommandBuffer cmd, const rhi_device *dev, VkImage src,
                            VkImage image);
// Records the copy of the whole swapchain-sized image src into dst, of the swapchain's format,
// in transfer-source and transfer-destination layout.
void rhi_vk_copy_swapchain_sized(VkCommandBuffer cmd, const rhi_device *dev, VkImage src, VkImage dst);

// rhi_timers.cpp: the query pools when TINDREL_GPU_TIMERS asks (always 1); the results of the
// frame slot about to be reused.
int rhi_vk_create_gpu_timers(rhi_device *dev);
void rhi_vk_read_gpu_timers(rhi_device *dev);
