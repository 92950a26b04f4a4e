// core/rhi/rhi_timers.cpp: GPU timer zones (TINDREL_GPU_TIMERS), the statistics, the getters
// of the device's identity and display settings, and the gpu-audit of guest execution.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include <atomic>
#include <cstdio>
#include <cstring>

// Keeps the renderer's bookkeeping: counts of Vulkan calls and buffer writes, plain reads of
// device facts, and per-frame GPU timestamps. Audit hooks add to s_audit and can be confined to
// one thread. For timers, zones opened and closed while a frame records write timestamp pairs into
// that frame slot's query pool, and rhi_vk_read_gpu_timers turns them into microseconds when the
// slot comes round again. That read belongs after the slot's fence has signalled and before its
// pool is reset. The getters tolerate a null device.
std::atomic<int> rhi_audit_flag{0};

// What gpu-audit counted, shared by every device.
static struct {
    // read by every thread that makes a Vulkan call
    std::atomic<uint64_t> audit_thread;
    // Counts each audited call, repeats included, while audit_names keeps distinct names only.
    uint32_t audit_calls;
    const char *audit_names[32];
    int audit_name_count;
    uint32_t audit_writes;
    uint64_t audit_bytes;
} s_audit;

// ---------------------------------------------------------------------------------------------
// gpu-audit

uint64_t rhi_audit_set_thread(void)
{
    s_audit.audit_thread = rhi_vk_thread_id();
    return s_audit.audit_thread;
}

// An audit_thread of 0 means no thread was chosen, so calls from any thread count. The name
// pointer is kept as passed and must outlive the audit. Pointer equality is tried first because a
// repeated call site usually passes the same literal.
void rhi_audit_vk_call(const char *name)
{
    const uint64_t audited = s_audit.audit_thread.load(std::memory_order_relaxed);
    if (audited && rhi_vk_thread_id() != audited) return;
    s_audit.audit_calls++;
    for (int i = 0; i < s_audit.audit_name_count; i++)
        if (s_audit.audit_names[i] == name || strcmp(s_audit.audit_names[i], name) == 0) return;
    // From the 33rd distinct name on, a call still raises audit_calls but its name is dropped.
    if (s_audit.audit_name_count < 32) s_audit.audit_names[s_audit.audit_name_count++] = name;
}

uint32_t rhi_audit_call_count(void)
{
    return s_audit.audit_calls;
}

// Hands out pointers, not copies, in the order the names were first seen. With 5 names recorded
// and a capacity of 3, the first three are written and 3 is returned.
int rhi_audit_call_names(const char **out, int capacity)
{
    if (!out || capacity < 1) return 0;
    const int n = capacity < s_audit.audit_name_count ? capacity : s_audit.audit_name_count;
    for (int i = 0; i < n; i++)
        out[i] = s_audit.audit_names[i];
    return n;
}

// Applies the same thread filter as rhi_audit_vk_call, so both sets of numbers describe the same
// thread.
void rhi_audit_buffer_write(size_t length)
{
    const uint64_t audited = s_audit.audit_thread.load(std::memory_order_relaxed);
    if (audited && rhi_vk_thread_id() != audited) return;
    s_audit.audit_writes++;
    s_audit.audit_bytes += length;
}

uint32_t rhi_audit_write_count(void)
{
    return s_audit.audit_writes;
}
uint64_t rhi_audit_write_bytes(void)
{
    return s_audit.audit_bytes;
}

// ---------------------------------------------------------------------------------------------
// Facts and statistics

uint64_t rhi_frame_counter(const rhi_device *dev)
{
    return rhi_vk_shared.frame_counter;
}
uint64_t rhi_fence_skips(const rhi_device *dev)
{
    return dev ? dev->fence_skips : 0;
}
uint64_t rhi_acquire_skips(const rhi_device *dev)
{
    return dev ? dev->acquire_skips : 0;
}
uint32_t rhi_acquire_timeouts(const rhi_device *dev)
{
    return dev ? dev->acquire_timeouts : 0;
}

void rhi_take_stall_stats(uint64_t *out, int count)
{
    if (!out) return;
    for (int i = 0; i < count && i < RHI_VK_STALL_COUNT; i++) {
        // Reading clears the slot, so successive calls report the time blocked since the previous
        // call rather than a running total.
        out[i] = rhi_vk_shared.stall_ns[i];
        rhi_vk_shared.stall_ns[i] = 0;
    }
}

float rhi_refresh_hz(const rhi_device *dev)
{
    return dev ? dev->refresh_hz : 0.0f;
}

const char *rhi_present_mode_name(const rhi_device *dev)
{
    if (!dev) return "none";
    switch (dev->present_mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR:
        return "fifo";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
        return "fifo-relaxed";
    default:
        return "other";
    }
}

int rhi_is_vsync(const rhi_device *dev)
{
    return dev && !dev->headless &&
           (dev->present_mode == VK_PRESENT_MODE_FIFO_KHR ||
            dev->present_mode == VK_PRESENT_MODE_FIFO_RELAXED_KHR);
}

int rhi_is_headless(const rhi_device *dev)
{
    return dev ? dev->headless : 0;
}
const char *rhi_device_name(const rhi_device *dev)
{
    return dev ? dev->gpu_name : "";
}

const char *rhi_driver_version(const rhi_device *dev)
{
    // An empty version text counts as unknown, not only a null device.
    return dev && dev->driver_version[0] ? dev->driver_version : "unknown";
}

int rhi_is_software_device(const rhi_device *dev)
{
    return dev ? dev->cpu_device : 0;
}
int rhi_has_shader_float64(const rhi_device *dev)
{
    return dev ? dev->shader_float64 : 0;
}

uint32_t rhi_max_image_dimension(const rhi_device *dev)
{
    if (!dev || !dev->physical) return 0;
    VkPhysicalDeviceProperties p;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &p);
    return p.limits.maxImageDimension2D;
}

bool rhi_imgui_init_info(const rhi_device *dev, rhi_imgui_info *out)
{
    // A headless device has no window to draw an interface into, so out is left untouched.
    if (!dev || !out || dev->headless) return false;
    out->instance = dev->instance;
    out->physical_device = dev->physical;
    out->device = dev->device;
    out->queue_family = dev->gfx_family;
    out->queue = dev->gfx_queue;
    out->render_pass = dev->rp_main_clear;
    // Raised to 2 because Dear ImGui's Vulkan backend refuses a smaller image count.
    out->image_count = dev->image_count < 2 ? 2 : dev->image_count;
    out->api_version = VK_API_VERSION_1_2;
    return true;
}

int rhi_get_vsync(const rhi_device *dev)
{
    return dev ? dev->vsync_mode : -1;
}
int rhi_recreate_pending(const rhi_device *dev)
{
    return dev ? dev->recreate_pending : 0;
}

void rhi_swapchain_size(const rhi_device *dev, uint32_t *width, uint32_t *height)
{
    if (width) *width = dev ? dev->width : 0;
    if (height) *height = dev ? dev->height : 0;
}

uint32_t rhi_swapchain_image_count(const rhi_device *dev)
{
    return dev ? dev->image_count : 0;
}
uint32_t rhi_swapchain_generation(const rhi_device *dev)
{
    return dev ? dev->swapchain_generation : 0;
}

// ---------------------------------------------------------------------------------------------
// GPU timers

int rhi_vk_create_gpu_timers(rhi_device *dev)
{
    // Timers are optional: each path returns 1, so a switch that is off or a queue without
    // timestamps does not count as a failure.
    if (!env_switch_on(ENV_GPU_TIMERS)) return 1;
    uint32_t nf = 0;
    VK(vkGetPhysicalDeviceQueueFamilyProperties)(dev->physical, &nf, nullptr);
    VkQueueFamilyProperties fam[16];
    // Clamped to the array before the second query fills it; a graphics family beyond the 16th is
    // then treated as having no timestamps.
    if (nf > 16) nf = 16;
    VK(vkGetPhysicalDeviceQueueFamilyProperties)(dev->physical, &nf, fam);
    VkPhysicalDeviceProperties props;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &props);
    if (dev->gfx_family >= nf || fam[dev->gfx_family].timestampValidBits == 0 ||
        !(props.limits.timestampPeriod > 0.0f)) {
        fprintf(
            stderr,
            "[rhi/vk] TINDREL_GPU_TIMERS: no timestamp support on the graphics queue — disabled\n");
        return 1;
    }
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Zone b owns queries 2b (begin) and 2b+1 (end).
    qi.queryCount = 2 * RHI_MAX_ZONES;
    for (int i = 0; i < RHI_FRAMES; i++)
        if (VK_REPORT(vkCreateQueryPool, dev->device, &qi, nullptr, &dev->gpu_qp[i]) != VK_SUCCESS)
            dev->gpu_qp[i] = VK_NULL_HANDLE;
    dev->timers_enabled = 1;
    dev->timestamp_period = props.limits.timestampPeriod;
    fprintf(stderr, "[rhi/vk] GPU pass timers on (%.3f ns/tick)\n", (double)dev->timestamp_period);
    return 1;
}

// Consumes the zones of the current slot. The counts are cleared first, so a failed or empty read
// reports no results instead of old ones.
void rhi_vk_read_gpu_timers(rhi_device *dev)
{
    const uint32_t f = dev->frame;
    const uint32_t z = dev->zone_count[f];
    dev->zone_count[f] = 0;
    dev->result_count = 0;
    if (!z || !dev->gpu_qp[f]) return;
    uint64_t stamps[2 * RHI_MAX_ZONES];
    // No wait flag is passed: if one query of the range is not available, for instance from a zone
    // that was not ended, the call does not return VK_SUCCESS and the whole frame's results are
    // dropped.
    if (VK(vkGetQueryPoolResults)(dev->device, dev->gpu_qp[f], 0, 2 * z, sizeof(uint64_t) * 2 * z,
                                  stamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    uint64_t base = UINT64_MAX;
    for (uint32_t i = 0; i < z; i++)
        if (stamps[2 * i] < base) base = stamps[2 * i];
    // timestamp_period is in nanoseconds per tick. At 10 ns per tick the factor is 0.01, so 1500
    // ticks become 15 us.
    const double us_per_tick = (double)dev->timestamp_period / 1000.0;
    for (uint32_t i = 0; i < z; i++) {
        rhi_gpu_zone_result &r = dev->results[i];
        r.name = dev->zone_names[f][i];
        r.duration_us = (double)(stamps[2 * i + 1] - stamps[2 * i]) * us_per_tick;
        // Starts are relative to the earliest begin of the frame, which therefore reads 0.
        r.start_us = (double)(stamps[2 * i] - base) * us_per_tick;
        r.level = dev->zone_levels[f][i];
    }
    dev->result_count = z;
    dev->results_tag = dev->frame_tags[f];
}

int rhi_gpu_timers_enabled(const rhi_device *dev)
{
    return dev ? dev->timers_enabled : 0;
}

// Takes the next zone index and pushes it on open_zones, so nested zones close in reverse order.
// The name pointer is stored and read again when results are collected, so it must stay valid
// until then.
void rhi_gpu_zone_begin(rhi_device *dev, const char *name)
{
    VkCommandBuffer cmd = rhi_current_command_buffer(dev);
    if (!cmd || !dev->timers_enabled) return;
    const uint32_t f = dev->frame;
    if (dev->zone_count[f] >= RHI_MAX_ZONES || dev->open_depth >= RHI_MAX_ZONES) return;
    rhi_vk_shared.last_zone = name;
    const uint32_t b = dev->zone_count[f]++;
    dev->zone_names[f][b] = name;
    dev->zone_levels[f][b] = (uint8_t)dev->open_depth;
    dev->open_zones[dev->open_depth++] = b;
    // Without a pool the zone still updates last_zone, so a device-lost report can name it.
    if (dev->gpu_qp[f])
        VK(vkCmdWriteTimestamp)(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, dev->gpu_qp[f], 2 * b);
}

void rhi_gpu_zone_end(rhi_device *dev)
{
    VkCommandBuffer cmd = rhi_current_command_buffer(dev);
    if (!cmd || !dev->timers_enabled || !dev->open_depth) return;
    // Pops the innermost open zone, so its end stamp lands beside its own begin stamp.
    const uint32_t b = dev->open_zones[--dev->open_depth];
    if (dev->gpu_qp[dev->frame]) VK(vkCmdWriteTimestamp)
    (cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, dev->gpu_qp[dev->frame], 2 * b + 1);
}

int rhi_gpu_zone_results(const rhi_device *dev, rhi_gpu_zone_result *out, int capacity)
{
    if (!dev || !out || capacity < 1) return 0;
    const int n = (int)dev->result_count < capacity ? (int)dev->result_count : capacity;
    memcpy(out, dev->results, sizeof *out * (size_t)n);
    return n;
}

void rhi_gpu_set_frame_tag(rhi_device *dev, uint64_t tag)
{
    // Stored per slot, because the results of this frame are read only when the slot is reused.
    if (dev && dev->timers_enabled && dev->frame_active) dev->frame_tags[dev->frame] = tag;
}

uint64_t rhi_gpu_results_tag(const rhi_device *dev)
{
    return dev ? dev->results_tag : 0;
}

const char *rhi_vk_last_zone(void)
{
    return rhi_vk_shared.last_zone;
}
