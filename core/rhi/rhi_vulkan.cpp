// core/rhi/rhi_vulkan.cpp: the render hardware interface over Vulkan 1.2 through volk:
// instance, device, per-frame objects, buffers, images, uploads and readbacks, statistics.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/rhi/rhi_spirv.h"
#include <SDL.h>
#include <SDL_vulkan.h>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Every Vulkan call goes through VK(), so the gpu-audit counts in one place.
#define VK(fn) (rhi_audit_flag ? rhi_audit_vk_call(#fn) : (void)0, fn)
// A call whose failure is only reported: the call as written, its result, file and line.
#define VK_REPORT(fn, ...) rhi_vk_report(VK(fn)(__VA_ARGS__), #fn "(" #__VA_ARGS__ ")", __LINE__)

// Drives a Vulkan device from window to presented frame: picks a GPU, builds the swapchain and
// per-frame objects, records draws into an offscreen colour image and blits that to a swapchain or
// stage image. A frame opens with rhi_begin_frame or its staged variant, records into the current
// slot's command buffer, and is submitted by rhi_end_frame or rhi_end_frame_to_stage, which flip
// the slot. Uploads, rings, uniforms and readbacks key their storage to that slot, whose fence
// shows the GPU has finished with it. Swapchain rebuilds wait in recreate_pending for the next
// begin or stage acquire.
static const uint64_t BLOCKING_WAIT_NS = 500000000;
static const uint64_t STALL_LINE_NS = 11999999; // stalls above this print their line

// Indexes both S.stall_ns and s_stall_fold, so the fold table must list its entries in this order.
// rhi_take_stall_stats also hands the totals out in it.
enum { STALL_FENCE, STALL_ACQUIRE, STALL_PRESENT, STALL_RECREATE, STALL_IMAGE_FENCE, STALL_COUNT };

// Module-wide state, shared by every device (in practice there is one).
static struct {
    // Read by any thread that enters a frame or present call, written by the claiming one.
    std::atomic<uint64_t> display_owner;
    // Raised by whichever thread fails the ownership check, hence atomic.
    std::atomic<uint32_t> seam_violations;
    // Nanoseconds blocked per stall kind since rhi_take_stall_stats last collected and zeroed
    // them.
    uint64_t stall_ns[STALL_COUNT];
    // Counts frames begun and is not reset. Rings, uniform blocks and staging chunks compare their
    // own stamp with it to notice that a new frame has started, so it must advance once per begun
    // frame.
    uint64_t frame_counter;
    // ring_bumps and ring_overflows also include the generations of uniform blocks, which
    // rhi_ubo_write counts here; the other two concern vertex rings alone.
    uint64_t ring_bumps, ring_overflows, ring_slot_requests, ring_binds;
    // Each flag lets its warning print once per process, since the conditions can repeat every
    // frame.
    uint8_t warned_ring, warned_ubo, warned_region, warned_packed, warned_stage_end;
    const char *last_zone; // the last GPU timer zone begun, for the device-lost report
    void (*device_lost_callback)(void);
    // They reach the shaders as specialization constants 0 to 4 when a pipeline is built, so a
    // change shows in existing pipelines only after rhi_rebuild_pipelines.
    uint32_t constants[5]; // DEPTH_AFFINE, AFFINE_UV, NOTEX, MOBY_TRUESCOPE, SLOT_CONTEST
    std::atomic<const char *> withheld_shader; // set by a test, read by the device's thread
    // gpu-audit: the audited thread is read by every thread that makes a Vulkan call
    std::atomic<uint64_t> audit_thread;
    uint32_t audit_calls;
    // Distinct names in order of first use, held by pointer and not copied.
    const char *audit_names[32];
    int audit_name_count;
    uint32_t audit_writes;
    uint64_t audit_bytes;
} S = {.constants = {0, 0, 0, 1, 0}};

// Zero by default. VK() tests it before each Vulkan call and the buffer writers test it before
// counting, so an idle audit costs one load.
std::atomic<int> rhi_audit_flag{0};

// A switch value is on when set, non-empty and not beginning with '0'.
static int switch_on(const char *value)
{
    // So "0" and "0ms" are off, while "1", "yes" and even "off" are on.
    return value && value[0] && value[0] != '0';
}

static uint64_t now_ns(void)
{
    const uint64_t freq = SDL_GetPerformanceFrequency();
    const uint64_t c = SDL_GetPerformanceCounter();
    // Whole seconds and remainder are converted apart, because multiplying the full counter by 1e9
    // would overflow 64 bits on a long uptime. At 10,000,000 ticks per second, 25,000,003 ticks
    // give 2 s plus 500,000,300 ns.
    return (uint64_t)((c / freq) * 1000000000ull + (c % freq) * 1000000000ull / freq);
}

static uint64_t thread_id(void)
{
    return (uint64_t)SDL_ThreadID();
}

// Hands the result back unchanged, so a caller can both log a failure and branch on it in one
// expression. Call sites that ignore the value simply carry on after the message.
static VkResult rhi_vk_report(VkResult r, const char *call, int line)
{
    if (r != VK_SUCCESS)
        fprintf(stderr, "[rhi/vk] %s failed: VkResult=%d (%s:%d)\n", call, (int)r,
                "core/rhi/rhi_vulkan", line);
    return r;
}

// A present that waits for the display is routine on a loaded machine or a slow driver: each
// kind's line prints at most once a second, the rest counted by the log's fold.
static TdLogFold s_stall_fold[STALL_COUNT] = {
    {"[rhi/vk] stall: fence"},   {"[rhi/vk] stall: acquire"},  {"[rhi/vk] stall: present"},
    {"[rhi/vk] stall: recreate"}, {"[rhi/vk] stall: image-fence"},
};

// Every duration enters the total; only those above STALL_LINE_NS are candidates for a line. The
// name can be finer than the kind: fence-wait, fence-poll and stage-fence all share the
// STALL_FENCE total and its fold.
static void add_stall(int which, const char *name, uint64_t ns)
{
    S.stall_ns[which] += ns;
    if (ns > STALL_LINE_NS && tindrel_log_fold(&s_stall_fold[which]))
        fprintf(stderr, "[rhi/vk] stall: %s blocked %.1f ms\n", name, (double)ns / 1e6);
}

static int create_swapchain(rhi_device *dev);
static int rhi_vk_create_stage_images(rhi_device *dev);
static int rhi_vk_recreate_swapchain(rhi_device *dev);
static int rhi_vk_create_gpu_timers(rhi_device *dev);
static void rhi_vk_read_gpu_timers(rhi_device *dev);

// ---------------------------------------------------------------------------------------------
// gpu-audit

uint64_t rhi_audit_set_thread(void)
{
    // Restricts later counting to the calling thread. Counts already gathered stay, so a reader
    // that wants only this thread's numbers compares before and after.
    S.audit_thread = thread_id();
    return S.audit_thread;
}

// Reached from VK() on whatever thread makes the call. With no audited thread (0) all callers
// count. The name arrives as a string literal from the macro, which is why storing the pointer is
// enough.
void rhi_audit_vk_call(const char *name)
{
    const uint64_t audited = S.audit_thread.load(std::memory_order_relaxed);
    if (audited && thread_id() != audited) return;
    S.audit_calls++;
    // The pointer test catches repeats of the same literal cheaply; strcmp catches the same name
    // spelled at another call site with a different address.
    for (int i = 0; i < S.audit_name_count; i++)
        if (S.audit_names[i] == name || strcmp(S.audit_names[i], name) == 0) return;
    if (S.audit_name_count < 32) S.audit_names[S.audit_name_count++] = name;
}

uint32_t rhi_audit_call_count(void)
{
    return S.audit_calls;
}

// Returns how many entries were written, the smaller of capacity and the names held. A null out or
// a capacity below 1 gives 0.
int rhi_audit_call_names(const char **out, int capacity)
{
    if (!out || capacity < 1) return 0;
    const int n = capacity < S.audit_name_count ? capacity : S.audit_name_count;
    for (int i = 0; i < n; i++)
        out[i] = S.audit_names[i];
    return n;
}

// The length is what the caller asked to write, except that rhi_ubo_write passes its clamped
// length. The audited thread filters it like the call count.
void rhi_audit_buffer_write(size_t length)
{
    const uint64_t audited = S.audit_thread.load(std::memory_order_relaxed);
    if (audited && thread_id() != audited) return;
    S.audit_writes++;
    S.audit_bytes += length;
}

uint32_t rhi_audit_write_count(void)
{
    return S.audit_writes;
}
uint64_t rhi_audit_write_bytes(void)
{
    return S.audit_bytes;
}

// ---------------------------------------------------------------------------------------------
// Display owner

uint64_t rhi_claim_display(void)
{
    // The last caller wins. Both create functions call this, so the thread that makes a device
    // owns the display until another claims it.
    S.display_owner = thread_id();
    return S.display_owner;
}

uint32_t rhi_seam_violations(void)
{
    return S.seam_violations;
}

// Called at the head of the frame and present functions. It only observes: a call from the wrong
// thread is counted and reported but still goes ahead, unless the fatal switch is set.
static void rhi_vk_seam_check(const char *op)
{
    const uint64_t owner = S.display_owner.load(std::memory_order_relaxed);
    // Nobody has claimed the display, so there is nothing to compare with.
    if (!owner) return;
    const uint64_t me = thread_id();
    if (me == owner) return;
    const uint32_t n = S.seam_violations.fetch_add(1, std::memory_order_relaxed) + 1;
    // Only the first eight are printed; the count goes on and rhi_seam_violations returns it.
    if (n <= 8)
        fprintf(stderr,
                "[rhi/vk] SEAM: %s on thread %" PRIu64 " but the display is owned by %" PRIu64 "\n",
                op, me, owner);
    // Read on each violation, so the abort also happens once the printing has stopped.
    if (env_switch_on(ENV_SEAM_GUARD_FATAL)) abort();
}

// ---------------------------------------------------------------------------------------------
// Choices over device facts

int rhi_vk_device_score(VkPhysicalDeviceType type)
{
    // Higher is better. A CPU implementation scores 0, which still beats the starting score of -1
    // in rhi_vk_choose_device, so software rendering is taken when nothing else qualifies. An
    // unknown type ranks just above it.
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 0;
    default:
        return 1;
    }
}

// Finds one family that can do all the work, since the device is created with a single queue. When
// windowed it must also present to the surface, and a null can_present then disqualifies every
// family. Returns -1 when none fits.
int rhi_vk_first_family(const VkQueueFamilyProperties *families, const VkBool32 *can_present,
                        uint32_t count, int windowed)
{
    for (uint32_t i = 0; i < count; i++) {
        if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
        if (windowed && !(can_present && can_present[i])) continue;
        return (int)i;
    }
    return -1;
}

// A negative family marks a device that cannot serve and is skipped. The comparison is strict, so
// among equal scores the first enumerated wins: two discrete GPUs give index 0.
int rhi_vk_choose_device(const rhi_vk_device_facts *facts, uint32_t count, int windowed)
{
    int best = -1, best_score = -1;
    for (uint32_t i = 0; i < count; i++) {
        if (facts[i].family < 0) continue;
        const int score = rhi_vk_device_score(facts[i].type);
        if (score > best_score) {
            best = (int)i;
            best_score = score;
        }
    }
    if (best < 0)
        fprintf(stderr, "[rhi/vk] no device with a graphics%s queue\n", windowed ? "+present" : "");
    return best;
}

void rhi_vk_driver_text(uint32_t vendor_id, uint32_t v, char *out, size_t cap)
{
    if (vendor_id == 0x10DE)
        snprintf(out, cap, "%u.%u.%u.%u", (v >> 22) & 0x3FF, (v >> 14) & 0xFF, (v >> 6) & 0xFF,
                 v & 0x3F);
    else
        snprintf(out, cap, "%u.%u.%u", VK_API_VERSION_MAJOR(v), VK_API_VERSION_MINOR(v),
                 VK_API_VERSION_PATCH(v));
}

// A non-empty present_timing decides alone, so "0" there turns timing off even when one of the
// other two switches is on. Only when it is unset or empty do the others count, and either is
// enough.
int rhi_vk_timing_wanted(const char *present_timing, const char *pace_flip_log,
                         const char *eager_lattice)
{
    if (present_timing && present_timing[0]) return switch_on(present_timing);
    return switch_on(pace_flip_log) || switch_on(eager_lattice);
}

int rhi_vk_timing_line(int has_present_id, int has_present_wait, int wanted)
{
    // Both extensions are needed: ids label the presents and the wait names an id. One without the
    // other leaves timing off.
    const int enabled = wanted && has_present_id && has_present_wait;
    fprintf(stderr, "[rhi/vk] display timing: present_id %s, present_wait %s -> %s\n",
            has_present_id ? "available" : "absent", has_present_wait ? "available" : "absent",
            enabled ? "ENABLED (costs pacing; measurement runs only)" : "off");
    return enabled;
}

// Turns a list such as "1,3" into the bit mask 0b1010. Parsing stops at the first character that
// is neither digit nor separating comma, keeping what was read so far; null or empty text gives 0.
uint32_t rhi_vk_parse_memtype_mask(const char *text)
{
    uint32_t mask = 0;
    const char *p = text;
    while (p && *p >= '0' && *p <= '9') {
        unsigned long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Later digits are consumed but no longer added once the value reaches 1000, so a long
            // number cannot wrap round to a small valid index.
            if (v < 1000) v = v * 10 + (unsigned long)(*p - '0');
            p++;
        }
        // Vulkan has at most 32 memory types, and shifting a 32-bit value by 32 or more is
        // undefined, so larger numbers are ignored.
        if (v < 32) mask |= 1u << v;
        if (*p != ',') break;
        p++;
    }
    return mask;
}

// Lists the allowed types that the CPU can map coherently, device-local ones first and in index
// order within each group. rhi_create_device_vertex_buffer tries them in turn. Returns the number
// written, at most cap.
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
            // Pass 0 keeps device-local types, pass 1 the rest, so no type is listed twice.
            if (local != (pass == 0)) continue;
            if (n >= cap) return n;
            out[n++] = i;
        }
    }
    return n;
}

// Rounds a block up to the device's offset alignment, because a dynamic uniform offset must be a
// multiple of it. With 256, a block of 100 takes 256 and one of 300 takes 512. The mask works only
// for powers of two, which Vulkan guarantees for this limit.
uint32_t rhi_vk_ubo_stride(uint32_t block_size, uint64_t alignment)
{
    const uint64_t a = alignment ? alignment : 256;
    return (uint32_t)(((uint64_t)block_size + a - 1) & ~(a - 1));
}

// Returns the position after the number, or null when the text does not start with a digit, in
// which case *out is untouched. Callers check what follows.
static const char *parse_decimal(const char *p, uint64_t *out)
{
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Growth stops at 2^40, which keeps the multiplication inside 64 bits; surplus digits are
        // skipped.
        if (v < (1ull << 40)) v = v * 10 + (uint64_t)(*p - '0');
        p++;
    }
    *out = v;
    return p;
}

// Examples: "0:512" gives heap 0 and 512 MiB; "1:fill" takes all of heap 1; "1:fill-256" fills it
// and then gives 256 MiB back. Anything after the number makes the entry invalid. Returns 0, or -1
// after a message.
int rhi_vk_parse_balloon_entry(const char *entry, rhi_vk_balloon_entry *out)
{
    memset(out, 0, sizeof *out);
    uint64_t heap = 0, mib = 0;
    const char *p = parse_decimal(entry, &heap);
    // A null p means no heap number was found; the test short-circuits before reading through it.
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
        fprintf(stderr, "[rhi/vk] balloon: setting '%s' is not <heap>:<MiB>|<heap>:fill[-<MiB>]\n",
                entry);
        return -1;
    }
    out->heap = (unsigned long)heap;
    return 0;
}

// Rounds up to whole 64 MiB blocks: 100 MiB needs 2, 64 needs 1 and 0 needs none.
uint64_t rhi_vk_balloon_blocks(uint64_t mib)
{
    return (mib + 63) / 64;
}

// Memory is allocated by type while the setting names a heap, so the first type backed by that
// heap stands for it. The type's property flags do not matter, as the memory is only held and not
// used.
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

// 5 becomes 8 and 8 stays 8. Packed rectangles and staging offsets both use this, so CPU layout
// and copy regions agree.
static uint64_t align4(uint64_t v)
{
    return (v + 3) & ~3ull;
}

static uint64_t rect_bytes(const rhi_upload_rect &r, uint32_t bpt)
{
    // Widened before multiplying, so a large rectangle cannot overflow 32 bits. The casts through
    // uint32_t assume positive sides; callers have already set aside the empty ones.
    return (uint64_t)(uint32_t)r.w * (uint64_t)(uint32_t)r.h * bpt;
}

// Defines the packed layout shared by the batcher, the uploader and callers that supply packed
// data: rectangles in list order, rows tight, each start aligned to 4. Two 3x1 rectangles at 2
// bytes per texel sit at 0 and 8, total 14. offsets may be null when only the total is wanted.
uint64_t rhi_vk_pack_rects(const rhi_upload_rect *rects, int count, uint32_t bpt, uint64_t *offsets)
{
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        if (rects[i].w <= 0 || rects[i].h <= 0) {
            // Marks an empty rectangle. It takes no bytes, and the uploader skips entries with
            // this value.
            if (offsets) offsets[i] = UINT64_MAX;
            continue;
        }
        const uint64_t at = align4(total);
        if (offsets) offsets[i] = at;
        total = at + rect_bytes(rects[i], bpt);
    }
    // The end of the last rectangle, not rounded up.
    return total;
}

// Counts how many rectangles from the front fit one upload, limited by RHI_MAX_RECT_REGIONS and by
// the byte size of the whole image. It computes sizes as rhi_vk_pack_rects does, so packed_bytes
// equals what that function returns for the same n.
int rhi_vk_rect_batch(const rhi_upload_rect *rects, int count, uint32_t bpt, uint64_t image_bytes,
                      uint64_t *packed_bytes)
{
    if (count < 1) {
        *packed_bytes = 0;
        return 0;
    }
    // The first rectangle is taken without a size check, so the result is at least 1 and the
    // caller's loop moves on. An oversized one is turned away later by rhi_vk_update_image_rects.
    int n = 1;
    uint64_t total = rhi_vk_pack_rects(rects, 1, bpt, nullptr);
    while (n < count && n < RHI_MAX_RECT_REGIONS) {
        uint64_t next = total;
        // An empty rectangle uses up a place in the batch but adds no bytes and no padding.
        if (rects[n].w > 0 && rects[n].h > 0) next = align4(total) + rect_bytes(rects[n], bpt);
        if (next > image_bytes) break;
        total = next;
        n++;
    }
    *packed_bytes = total;
    return n;
}

// The sums are made in 64 bits: x = 2147483000 with w = 1000 would wrap in 32 bits and look
// inside. Only position and far edges are tested, so callers exclude non-positive sizes
// themselves.
int rhi_vk_rect_inside(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t width, uint32_t height)
{
    return x >= 0 && y >= 0 && (int64_t)x + w <= (int64_t)width &&
           (int64_t)y + h <= (int64_t)height;
}

// Copies width * height 4-byte texels, exchanging red and blue when the source is one of the two
// BGRA formats. Other formats are taken to be in RGBA order already.
void rhi_vk_swizzle_to_rgba(VkFormat format, const void *src, void *dst, uint32_t width,
                            uint32_t height)
{
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    const int swap = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    const uint64_t n = (uint64_t)width * height;
    for (uint64_t i = 0; i < n; i++, s += 4, d += 4) {
        d[0] = swap ? s[2] : s[0];
        d[1] = s[1];
        d[2] = swap ? s[0] : s[2];
        // Alpha is forced opaque, so whatever the passes left in that channel does not make a
        // capture see-through.
        d[3] = 255;
    }
}

// ---------------------------------------------------------------------------------------------
// Instance and device

static VKAPI_ATTR VkBool32 VKAPI_CALL rhi_vk_debug_callback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT *data, void *user)
{
    if (severity & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT))
        fprintf(stderr, "[rhi/vk] validation: %s\n", data && data->pMessage ? data->pMessage : "");
    // VK_FALSE lets the Vulkan call that triggered the message proceed.
    return VK_FALSE;
}

// Prints the heaps and types with the indices that the balloon and memory-type switches expect.
static void rhi_vk_log_memory(VkPhysicalDevice physical)
{
    VkPhysicalDeviceMemoryProperties mp;
    VK(vkGetPhysicalDeviceMemoryProperties)(physical, &mp);
    for (uint32_t i = 0; i < mp.memoryHeapCount; i++)
        fprintf(stderr, "[rhi/vk] memory heap %u: %llu MiB flags %x\n", i,
                (unsigned long long)(mp.memoryHeaps[i].size >> 20), mp.memoryHeaps[i].flags);
    for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
        fprintf(stderr, "[rhi/vk] memory type %u: flags %x heap %u\n", i,
                mp.memoryTypes[i].propertyFlags, mp.memoryTypes[i].heapIndex);
}

static int has_extension(const VkExtensionProperties *exts, uint32_t n, const char *name)
{
    for (uint32_t i = 0; i < n; i++)
        if (strcmp(exts[i].extensionName, name) == 0) return 1;
    return 0;
}

// Chooses the physical device, records its facts in dev and creates the logical device. It needs
// the instance and, when windowed, the surface, because present support is asked per family.
// Returns 0 after a message, with dev->device null. Every optional feature or extension is checked
// before it is requested, since asking for an unsupported one makes vkCreateDevice fail.
static int rhi_vk_pick_device(rhi_device *dev)
{
    uint32_t n = 0;
    VK(vkEnumeratePhysicalDevices)(dev->instance, &n, nullptr);
    if (n == 0) {
        fprintf(stderr, "[rhi/vk] no Vulkan physical devices\n");
        return 0;
    }
    VkPhysicalDevice *phys = (VkPhysicalDevice *)calloc(n, sizeof *phys);
    rhi_vk_device_facts *facts = (rhi_vk_device_facts *)calloc(n, sizeof *facts);
    if (!phys || !facts) {
        free(phys);
        free(facts);
        fprintf(stderr, "[rhi/vk] no Vulkan physical devices\n");
        return 0;
    }
    VK(vkEnumeratePhysicalDevices)(dev->instance, &n, phys);
    const int windowed = !dev->headless;
    for (uint32_t i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        VK(vkGetPhysicalDeviceProperties)(phys[i], &p);
        facts[i].type = p.deviceType;
        uint32_t nf = 0;
        VK(vkGetPhysicalDeviceQueueFamilyProperties)(phys[i], &nf, nullptr);
        // At least one element, so a count of zero cannot yield a null pointer that would look
        // like a failed allocation.
        VkQueueFamilyProperties *fam = (VkQueueFamilyProperties *)calloc(nf ? nf : 1, sizeof *fam);
        VkBool32 *present = (VkBool32 *)calloc(nf ? nf : 1, sizeof *present);
        // Set before the allocations are tested, so a device whose families could not be read is
        // passed over.
        facts[i].family = -1;
        if (fam && present) {
            VK(vkGetPhysicalDeviceQueueFamilyProperties)(phys[i], &nf, fam);
            // Headless asks nothing about presenting, and no surface exists to ask about; the
            // zeroed array is then ignored by rhi_vk_first_family.
            for (uint32_t f = 0; windowed && f < nf; f++)
                VK(vkGetPhysicalDeviceSurfaceSupportKHR)(phys[i], f, dev->surface, &present[f]);
            facts[i].family = rhi_vk_first_family(fam, present, nf, windowed);
        }
        free(fam);
        free(present);
    }
    const int pick = rhi_vk_choose_device(facts, n, windowed);
    if (pick < 0) {
        free(phys);
        free(facts);
        return 0;
    }
    dev->physical = phys[pick];
    dev->gfx_family = (uint32_t)facts[pick].family;
    free(phys);
    free(facts);

    VkPhysicalDeviceProperties props;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &props);
    snprintf(dev->gpu_name, sizeof dev->gpu_name, "%s", props.deviceName);
    rhi_vk_driver_text(props.vendorID, props.driverVersion, dev->driver_version,
                       sizeof dev->driver_version);
    dev->cpu_device = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;

    // 32-bit float depth with stencil is preferred, 24-bit the fallback. Vulkan requires a device
    // to support at least one of the two as an attachment, so the last arm merely keeps the field
    // defined.
    VkFormatProperties fp;
    VK(vkGetPhysicalDeviceFormatProperties)(dev->physical, VK_FORMAT_D32_SFLOAT_S8_UINT, &fp);
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) {
        dev->depth_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    } else {
        VK(vkGetPhysicalDeviceFormatProperties)(dev->physical, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
        dev->depth_format =
            (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
                ? VK_FORMAT_D24_UNORM_S8_UINT
                : VK_FORMAT_D32_SFLOAT_S8_UINT;
    }

    VkPhysicalDeviceFeatures offered, enabled;
    VK(vkGetPhysicalDeviceFeatures)(dev->physical, &offered);
    // Everything else stays off. The two features copied here are optional, and the matching dev
    // fields tell rhi_set_depth_bias and callers whether they may rely on them.
    memset(&enabled, 0, sizeof enabled);
    enabled.depthBiasClamp = offered.depthBiasClamp;
    enabled.shaderFloat64 = offered.shaderFloat64;
    dev->depth_bias_clamp = offered.depthBiasClamp != 0;
    dev->shader_float64 = offered.shaderFloat64 != 0;

    uint32_t ne = 0;
    VK(vkEnumerateDeviceExtensionProperties)(dev->physical, nullptr, &ne, nullptr);
    VkExtensionProperties *exts = (VkExtensionProperties *)calloc(ne ? ne : 1, sizeof *exts);
    if (exts)
        VK(vkEnumerateDeviceExtensionProperties)(dev->physical, nullptr, &ne, exts);
    else
        ne = 0;
    const int has_id = has_extension(exts, ne, "VK_KHR_present_id");
    const int has_wait = has_extension(exts, ne, "VK_KHR_present_wait");
    const int has_maintenance4 = has_extension(exts, ne, "VK_KHR_maintenance4");
    free(exts);
    const int wanted = rhi_vk_timing_wanted(env_switch_text(ENV_PRESENT_TIMING),
                                            env_switch_text(ENV_PACE_FLIP_LOG),
                                            env_switch_text(ENV_EAGER_LATTICE));
    const int timing = rhi_vk_timing_line(has_id, has_wait, wanted);

    // Four places are exactly enough: swapchain, present_id, present_wait and maintenance4.
    const char *ext_names[4];
    uint32_t ext_count = 0;
    VkPhysicalDevicePresentIdFeaturesKHR id_features = {};
    id_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR;
    id_features.presentId = VK_TRUE;
    VkPhysicalDevicePresentWaitFeaturesKHR wait_features = {};
    wait_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR;
    wait_features.presentWait = VK_TRUE;
    // The present structures are linked wait to id, and chain points at the first one. It is
    // hooked up only when timing is on, so otherwise neither feature is requested.
    wait_features.pNext = &id_features;
    const void *chain = nullptr;
    // Headless never presents, so it needs no swapchain extension, and timing is ignored there
    // even when it was reported as enabled.
    if (windowed) {
        ext_names[ext_count++] = "VK_KHR_swapchain";
        if (timing) {
            ext_names[ext_count++] = "VK_KHR_present_id";
            ext_names[ext_count++] = "VK_KHR_present_wait";
            chain = &wait_features;
            dev->present_id_enabled = 1;
        }
    }
    // Relaxed interface matching: the built-in programs pair vertex stages with fragment
    // stages that leave some of their outputs unread, which a Vulkan 1.2 device without
    // maintenance4 reports as a performance warning on every such pipeline.
    VkPhysicalDeviceMaintenance4FeaturesKHR m4 = {};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES_KHR;
    if (has_maintenance4) {
        VkPhysicalDeviceFeatures2 f2 = {};
        // The extension being listed does not mean the feature is offered, so the feature bit is
        // asked as well.
        f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        f2.pNext = &m4;
        VK(vkGetPhysicalDeviceFeatures2)(dev->physical, &f2);
        if (m4.maintenance4) {
            // The query filled m4 with VK_TRUE, so the same structure can now request the feature.
            // It goes in front of whatever chain already holds.
            m4.pNext = (void *)chain;
            chain = &m4;
            ext_names[ext_count++] = "VK_KHR_maintenance4";
        }
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    // One queue serves drawing, transfers and presenting, which is why images and buffers can be
    // created exclusive and no ownership transfer appears in the barriers.
    qi.queueFamilyIndex = dev->gfx_family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di.pNext = chain;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = ext_count;
    di.ppEnabledExtensionNames = ext_count ? ext_names : nullptr;
    di.pEnabledFeatures = &enabled;
    const VkResult r = VK(vkCreateDevice)(dev->physical, &di, nullptr, &dev->device);
    if (r != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateDevice failed: %d\n", (int)r);
        dev->device = VK_NULL_HANDLE;
        // Cleared because it was set while the request was being put together, before the device
        // existed.
        dev->present_id_enabled = 0;
        return 0;
    }
    return 1;
}

// Takes the first type that the resource allows and that is device-local, or -1. allowed is the
// memoryTypeBits mask of the resource, where bit i stands for type i.
static int find_device_local_type(rhi_device *dev, uint32_t allowed)
{
    VkPhysicalDeviceMemoryProperties mp;
    VK(vkGetPhysicalDeviceMemoryProperties)(dev->physical, &mp);
    for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
        if ((allowed & (1u << i)) &&
            (mp.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
            return (int)i;
    return -1;
}

// Shared shape of the passes: one colour attachment that is stored, one depth-stencil attachment
// cleared on every begin. Callers vary only the colour load, the layouts and whether depth
// survives. Returns null on failure and leaves the code in *result for the message.
static VkRenderPass make_render_pass(rhi_device *dev, VkAttachmentLoadOp color_load,
                                     VkImageLayout color_initial, VkImageLayout color_final,
                                     VkAttachmentStoreOp depth_store, VkImageLayout depth_final,
                                     const VkSubpassDependency *deps, uint32_t dep_count,
                                     VkResult *result)
{
    VkAttachmentDescription att[2] = {};
    att[0].format = dev->color_format;
    att[0].samples = VK_SAMPLE_COUNT_1_BIT;
    att[0].loadOp = color_load;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[0].initialLayout = color_initial;
    att[0].finalLayout = color_final;
    att[1].format = dev->depth_format;
    att[1].samples = VK_SAMPLE_COUNT_1_BIT;
    att[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att[1].storeOp = depth_store;
    att[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // Stencil is thrown away even in the pass that stores depth, so it cannot be carried into a
    // later pass.
    att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Earlier depth contents need no preserving, since the load operation clears them.
    att[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    att[1].finalLayout = depth_final;
    VkAttachmentReference color_ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth_ref = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub = {};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &color_ref;
    sub.pDepthStencilAttachment = &depth_ref;
    VkRenderPassCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    ci.attachmentCount = 2;
    ci.pAttachments = att;
    ci.subpassCount = 1;
    ci.pSubpasses = &sub;
    ci.dependencyCount = dep_count;
    ci.pDependencies = deps;
    VkRenderPass rp = VK_NULL_HANDLE;
    *result = VK(vkCreateRenderPass)(dev->device, &ci, nullptr, &rp);
    return *result == VK_SUCCESS ? rp : VK_NULL_HANDLE;
}

static VkSubpassDependency dependency(uint32_t src, uint32_t dst, VkPipelineStageFlags src_stage,
                                      VkPipelineStageFlags dst_stage, VkAccessFlags src_access,
                                      VkAccessFlags dst_access)
{
    VkSubpassDependency d = {};
    d.srcSubpass = src;
    d.dstSubpass = dst;
    d.srcStageMask = src_stage;
    d.dstStageMask = dst_stage;
    d.srcAccessMask = src_access;
    d.dstAccessMask = dst_access;
    return d;
}

// Attachment work of a pass against that of an earlier pass on the same images: the stages
// and accesses of both depth tests and the colour output, reads included (a load reads).
static const VkPipelineStageFlags ATTACHMENT_STAGES = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                                      VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                                                      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
static const VkAccessFlags ATTACHMENT_WRITES =
    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
static const VkAccessFlags ATTACHMENT_ACCESS = ATTACHMENT_WRITES |
                                               VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;

// Every pass carries the same dependencies: pipelines are built against the main pass, and a
// render pass is only compatible with another whose dependencies are identical. Together they
// cover an earlier pass's attachment work, colour copied out or in by transfers, and colour and
// depth sampled by a later pass.
static const uint32_t PASS_DEP_COUNT = 4;
static void pass_dependencies(VkSubpassDependency deps[PASS_DEP_COUNT])
{
    // Waits for earlier sampling and attachment work before this pass loads or writes its
    // attachments.
    deps[0] = dependency(VK_SUBPASS_EXTERNAL, 0,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | ATTACHMENT_STAGES,
                         ATTACHMENT_STAGES, ATTACHMENT_WRITES, ATTACHMENT_ACCESS);
    // Lets blits and copies after the pass see its colour output.
    deps[1] = dependency(0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT);
    // The reverse: colour output waits until a preceding transfer has finished reading the image.
    deps[2] =
        dependency(VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT);
    // Makes colour and stored depth visible to fragment shaders that sample the target afterwards.
    deps[3] = dependency(
        0, VK_SUBPASS_EXTERNAL,
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, ATTACHMENT_WRITES, VK_ACCESS_SHADER_READ_BIT);
}

// Builds the pair used on the offscreen image: one clears it, the other continues on what is
// there. Both leave colour in the transfer-source layout for the blit that follows. The loading
// one expects the colour-attachment layout on entry, which rhi_begin_main_pass_load provides with
// a barrier.
static int rhi_vk_create_main_render_passes(rhi_device *dev)
{
    VkSubpassDependency deps[PASS_DEP_COUNT];
    pass_dependencies(deps);
    VkResult r;
    dev->rp_main_clear = make_render_pass(
        dev, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ATTACHMENT_STORE_OP_DONT_CARE,
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, deps, PASS_DEP_COUNT, &r);
    if (!dev->rp_main_clear) {
        fprintf(stderr, "[rhi/vk] vkCreateRenderPass failed: %d\n", (int)r);
        return 0;
    }
    dev->rp_main_load = make_render_pass(
        dev, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ATTACHMENT_STORE_OP_DONT_CARE,
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, deps, PASS_DEP_COUNT, &r);
    if (!dev->rp_main_load) {
        fprintf(stderr, "[rhi/vk] vkCreateRenderPass (load) failed: %d\n", (int)r);
        return 0;
    }
    return 1;
}

// For render targets whose depth is scratch. Colour ends in the shader-read layout, so the target
// can be sampled with no further barrier.
static int rhi_vk_create_rt_render_pass(rhi_device *dev)
{
    VkSubpassDependency deps[PASS_DEP_COUNT];
    pass_dependencies(deps);
    VkResult r;
    dev->rp_rt = make_render_pass(
        dev, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ATTACHMENT_STORE_OP_DONT_CARE,
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, deps, PASS_DEP_COUNT, &r);
    if (!dev->rp_rt) {
        fprintf(stderr, "[rhi/vk] vkCreateRenderPass(rt) failed: %d\n", (int)r);
        return 0;
    }
    return 1;
}

// Differs from the plain target pass in storing depth and leaving it readable by shaders, which
// rhi_bind_target_depth_set depends on.
static int rhi_vk_create_rt_ds_render_pass(rhi_device *dev)
{
    VkSubpassDependency deps[PASS_DEP_COUNT];
    pass_dependencies(deps);
    VkResult r;
    dev->rp_rt_ds =
        make_render_pass(dev, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ATTACHMENT_STORE_OP_STORE,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, deps, PASS_DEP_COUNT, &r);
    if (!dev->rp_rt_ds) {
        fprintf(stderr, "[rhi/vk] vkCreateRenderPass(rt-ds) failed: %d\n", (int)r);
        return 0;
    }
    return 1;
}

// Messages of one image's creation, in the order of its steps.
struct image_messages {
    const char *create, *no_memory, *allocate, *view;
};

// A 2D optimal-tiling image in device-local memory with (unless aspect is 0) one view.
static int make_image(rhi_device *dev, uint32_t w, uint32_t h, VkFormat format,
                      VkImageUsageFlags usage, VkImageAspectFlags aspect, const image_messages &msg,
                      VkImage *image, VkDeviceMemory *memory, VkImageView *view)
{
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
    // Handles are written to the caller's fields as they are made and are not released here on a
    // later failure. The caller's destroy function frees whatever is non-null, so each failing
    // step must leave its own handle null.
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
    VK(vkBindImageMemory)(dev->device, *image, *memory, 0);
    // Stage images pass 0: they are only blitted, so they need no view, and view may then be null.
    if (!aspect) return 1;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = *image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    if (VK(vkCreateImageView)(dev->device, &vi, nullptr, view) != VK_SUCCESS) {
        *view = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] %s\n", msg.view);
        return 0;
    }
    return 1;
}

// An extra view of an existing image under another aspect. Used for the depth-only view, since
// make_image gives depth images one view covering both depth and stencil.
static VkImageView make_view(rhi_device *dev, VkImage image, VkFormat format,
                             VkImageAspectFlags aspect)
{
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

static VkFramebuffer make_framebuffer(rhi_device *dev, VkRenderPass rp, VkImageView color,
                                      VkImageView depth, uint32_t w, uint32_t h)
{
    // The order must match the attachment indices of make_render_pass: 0 colour, 1 depth.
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

static VkImageAspectFlags depth_stencil_aspects(void)
{
    return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
}

// Makes the colour and depth images that the main pass draws into, at the swapchain's size. It
// needs rp_main_clear, so the render passes come first. A failure leaves the earlier handles in
// dev for the destroy functions.
static int rhi_vk_create_offscreen(rhi_device *dev)
{
    static const image_messages color_msg = {
        "offscreen vkCreateImage failed", "no device-local memory type",
        "offscreen vkAllocateMemory failed", "offscreen vkCreateImageView failed"};
    static const image_messages depth_msg = {
        "offscreen depth vkCreateImage failed", "no device-local memory type (depth)",
        "offscreen depth vkAllocateMemory failed", "offscreen depth vkCreateImageView failed"};
    // Colour is attachment, blit source and destination, and also sampled, because post passes
    // read it and draw back over it.
    if (!make_image(dev, dev->width, dev->height, dev->color_format,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, color_msg, &dev->off_color, &dev->off_color_memory,
                    &dev->off_color_view))
        return 0;
    if (!make_image(dev, dev->width, dev->height, dev->depth_format,
                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, depth_stencil_aspects(), depth_msg,
                    &dev->off_depth, &dev->off_depth_memory, &dev->off_depth_view))
        return 0;
    // Made against the clearing pass but begun with the loading one too. Vulkan allows this, as
    // load operations and initial or final layouts do not affect compatibility.
    dev->off_framebuffer = make_framebuffer(dev, dev->rp_main_clear, dev->off_color_view,
                                            dev->off_depth_view, dev->width, dev->height);
    if (!dev->off_framebuffer) {
        fprintf(stderr, "[rhi/vk] offscreen vkCreateFramebuffer failed\n");
        return 0;
    }
    // Tells rhi_bind_offscreen_sampled that its descriptor sets still name the previous view.
    dev->offscreen_generation++;
    return 1;
}

// Everything whose size or format follows the swapchain; every handle is cleared as it goes,
// so this is safe on a partly built device.
static void rhi_vk_destroy_swapchain_resources(rhi_device *dev)
{
    // The caller makes sure the GPU is idle first; nothing here waits.
    VkDevice d = dev->device;
    for (int i = 0; i < RHI_STAGES; i++) {
        if (dev->stage_images[i]) VK(vkDestroyImage)(d, dev->stage_images[i], nullptr);
        if (dev->stage_memory[i]) VK(vkFreeMemory)(d, dev->stage_memory[i], nullptr);
        dev->stage_images[i] = VK_NULL_HANDLE;
        dev->stage_memory[i] = VK_NULL_HANDLE;
        // A new stage image holds nothing, and rhi_vk_present_stage_submit_impl refuses a stage in
        // this layout until a frame has been blitted into it.
        dev->stage_layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    // Makes an image index acquired from the old swapchain recognisable as stale.
    dev->swapchain_generation++;
    // Dependents go first: framebuffer, then views, then images, then their memory.
    if (dev->off_framebuffer) VK(vkDestroyFramebuffer)(d, dev->off_framebuffer, nullptr);
    if (dev->off_color_view) VK(vkDestroyImageView)(d, dev->off_color_view, nullptr);
    if (dev->off_color) VK(vkDestroyImage)(d, dev->off_color, nullptr);
    if (dev->off_color_memory) VK(vkFreeMemory)(d, dev->off_color_memory, nullptr);
    if (dev->off_depth_view) VK(vkDestroyImageView)(d, dev->off_depth_view, nullptr);
    if (dev->off_depth) VK(vkDestroyImage)(d, dev->off_depth, nullptr);
    if (dev->off_depth_memory) VK(vkFreeMemory)(d, dev->off_depth_memory, nullptr);
    dev->off_framebuffer = VK_NULL_HANDLE;
    dev->off_color_view = VK_NULL_HANDLE;
    dev->off_color = VK_NULL_HANDLE;
    dev->off_color_memory = VK_NULL_HANDLE;
    dev->off_depth_view = VK_NULL_HANDLE;
    dev->off_depth = VK_NULL_HANDLE;
    dev->off_depth_memory = VK_NULL_HANDLE;
    // Walks the full array and not image_count, which may already differ from the number of
    // semaphores made.
    for (int i = 0; i < RHI_MAX_IMAGES; i++) {
        if (dev->render_done[i]) VK(vkDestroySemaphore)(d, dev->render_done[i], nullptr);
        dev->render_done[i] = VK_NULL_HANDLE;
    }
    if (dev->swapchain) VK(vkDestroySwapchainKHR)(d, dev->swapchain, nullptr);
    dev->swapchain = VK_NULL_HANDLE;
}

// Makes what every pipeline and texture needs: two samplers, three descriptor set layouts and the
// one pool. Returns 0 at the first failure, with that handle null and the earlier ones left for
// rhi_destroy.
static int rhi_vk_create_samplers_and_layouts(rhi_device *dev)
{
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_NEAREST;
    si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.minLod = 0.0f;
    // Images have a single mip level, so the level of detail is pinned to 0.
    si.maxLod = 0.0f;
    if (VK(vkCreateSampler)(dev->device, &si, nullptr, &dev->sampler_nearest) != VK_SUCCESS) {
        dev->sampler_nearest = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateSampler failed\n");
        return 0;
    }
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    if (VK(vkCreateSampler)(dev->device, &si, nullptr, &dev->sampler_linear) != VK_SUCCESS) {
        dev->sampler_linear = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateSampler (linear) failed\n");
        return 0;
    }

    VkDescriptorSetLayoutBinding tb = {};
    tb.binding = 0;
    tb.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    tb.descriptorCount = 1;
    tb.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &tb;
    if (VK(vkCreateDescriptorSetLayout)(dev->device, &li, nullptr, &dev->texture_layout) !=
        VK_SUCCESS) {
        dev->texture_layout = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorSetLayout failed\n");
        return 0;
    }
    // ubo_layout has two dynamic uniform bindings in one set, for rhi_ubo_bind_pair. Dynamic
    // offsets let one set serve all blocks, frames and generations of a buffer.
    VkDescriptorSetLayoutBinding ub[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        ub[i].binding = i;
        ub[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        ub[i].descriptorCount = 1;
        ub[i].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    li.bindingCount = 2;
    li.pBindings = ub;
    if (VK(vkCreateDescriptorSetLayout)(dev->device, &li, nullptr, &dev->ubo_layout) !=
        VK_SUCCESS) {
        dev->ubo_layout = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorSetLayout (ubo) failed\n");
        return 0;
    }
    // The same structure is reused: pBindings still points at ub, so lowering the count to 1 gives
    // a layout with binding 0 alone, the one rhi_ubo_bind uses.
    li.bindingCount = 1;
    if (VK(vkCreateDescriptorSetLayout)(dev->device, &li, nullptr, &dev->ubo1_layout) !=
        VK_SUCCESS) {
        dev->ubo1_layout = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorSetLayout (ubo1) failed\n");
        return 0;
    }

    VkPhysicalDeviceProperties props;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &props);
    dev->ubo_alignment = props.limits.minUniformBufferOffsetAlignment
                             ? props.limits.minUniformBufferOffsetAlignment
                             : 256;
    dev->max_bound_sets = props.limits.maxBoundDescriptorSets;

    // 4096 texture descriptors and 64 uniform ones, with room for 4160 sets. A uniform buffer
    // takes three of the 64, two for its pair set and one for its single set, so 21 fit with all
    // their sets.
    const VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 64},
    };
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Needed because textures and uniform buffers give their sets back one by one when destroyed.
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 4160;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    if (VK(vkCreateDescriptorPool)(dev->device, &pi, nullptr, &dev->descriptor_pool) !=
        VK_SUCCESS) {
        dev->descriptor_pool = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorPool failed\n");
        return 0;
    }
    return 1;
}

static VkSemaphore make_semaphore(rhi_device *dev)
{
    VkSemaphoreCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore s = VK_NULL_HANDLE;
    if (VK_REPORT(vkCreateSemaphore, dev->device, &si, nullptr, &s) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return s;
}

// Made signalled, so the first wait or poll on a slot that has not been submitted yet succeeds at
// once.
static VkFence make_signalled_fence(rhi_device *dev)
{
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence f = VK_NULL_HANDLE;
    if (VK_REPORT(vkCreateFence, dev->device, &fi, nullptr, &f) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return f;
}

// The VRAM-pressure test: TINDREL_RHI_BALLOON holds device memory from the start.
static void rhi_vk_balloon(rhi_device *dev, const char *setting)
{
    VkPhysicalDeviceMemoryProperties mp;
    VK(vkGetPhysicalDeviceMemoryProperties)(dev->physical, &mp);
    const char *p = setting;
    while (*p) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        char entry[64];
        // An entry longer than 63 characters is cut to fit; p still advances by the full length,
        // so the next entry is read from its proper start.
        const size_t keep = len < 63 ? len : 63;
        memcpy(entry, p, keep);
        entry[keep] = 0;
        p += len;
        if (*p == ',') p++;

        rhi_vk_balloon_entry e;
        // A bad entry is reported by the parser and skipped; the rest of the list still applies.
        if (rhi_vk_parse_balloon_entry(entry, &e) != 0) continue;
        const int type = rhi_vk_balloon_type(&mp, e.heap);
        if (type < 0) continue;
        const int room = RHI_BALLOON_MAX_BLOCKS - dev->balloon_count;
        // One entry may take at most 512 blocks, and less when earlier entries have used up most
        // of the balloon array.
        const int limit = room < 512 ? room : 512;
        // A fill has no target of its own and ends at the cap or when the driver refuses.
        const uint64_t wanted = e.fill ? UINT64_MAX : rhi_vk_balloon_blocks(e.mib);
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
                // Being refused is the expected end of a fill; the code goes into the summary line
                // and is not treated as an error.
                refusal = (int)r;
                break;
            }
            dev->balloon[dev->balloon_count++] = m;
        }
        if (e.fill && e.release_mib) {
            uint64_t released = 0;
            // Frees the newest blocks of this entry until enough is back, so releasing 100 MiB
            // lets two 64 MiB blocks go. The first bound keeps blocks of earlier entries.
            while (released < e.release_mib * 1048576ull && dev->balloon_count > first) {
                VK(vkFreeMemory)(dev->device, dev->balloon[--dev->balloon_count], nullptr);
                dev->balloon[dev->balloon_count] = VK_NULL_HANDLE;
                released += RHI_BALLOON_BLOCK_BYTES;
            }
        }
        const int blocks = dev->balloon_count - first;
        fprintf(stderr, "[rhi/vk] balloon heap %u type %u: %u MiB held in %d blocks, refusal %d\n",
                (unsigned)e.heap, (unsigned)type, (unsigned)(blocks * 64), blocks, refusal);
    }
}

// Builds everything in dependency order: loader, instance, surface, device, swapchain or headless
// size, render passes, offscreen images, command buffers, sync objects, descriptors, timers. The
// record starts zeroed and handles are null until made, so a failure from the instance on can call
// rhi_destroy, which frees what exists. Before that point a plain free is enough. Returns null on
// failure.
static rhi_device *rhi_vk_create(SDL_Window *window, const char *application_name, int headless,
                                 uint32_t width, uint32_t height, int vsync_mode)
{
    rhi_device *dev = (rhi_device *)calloc(1, sizeof *dev);
    if (!dev) return nullptr;
    dev->window = window;
    dev->headless = (uint8_t)(headless != 0);
    dev->vsync_mode = vsync_mode;
    // Identifiers start at 1, since 0 in last_presented_id and last_completed_id stands for
    // nothing yet.
    dev->next_present_id = 1;

    if (volkInitialize() != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] volkInitialize failed — no Vulkan loader found\n");
        free(dev);
        return nullptr;
    }

    const char *extensions[16];
    uint32_t ext_count = 0;
    if (!dev->headless) {
        unsigned int n = 0;
        // The limit is 15 of 16 places, because VK_EXT_debug_utils may still be appended below.
        if (!SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr) || n > 15 ||
            !SDL_Vulkan_GetInstanceExtensions(window, &n, extensions)) {
            fprintf(stderr, "[rhi/vk] SDL_Vulkan_GetInstanceExtensions failed: %s\n",
                    n > 15 ? "too many extensions" : SDL_GetError());
            free(dev);
            return nullptr;
        }
        ext_count = n;
    }
    int validation = 0;
    uint32_t nl = 0;
    VK(vkEnumerateInstanceLayerProperties)(&nl, nullptr);
    VkLayerProperties *layers = (VkLayerProperties *)calloc(nl ? nl : 1, sizeof *layers);
    // Non-negative rather than VK_SUCCESS: VK_INCOMPLETE is positive and still delivers usable
    // entries.
    if (layers && VK(vkEnumerateInstanceLayerProperties)(&nl, layers) >= 0) {
        for (uint32_t i = 0; i < nl; i++)
            if (strcmp(layers[i].layerName, "VK_LAYER_KHRONOS_validation") == 0) validation = 1;
    }
    free(layers);
    if (validation) extensions[ext_count++] = "VK_EXT_debug_utils";
    const char *layer_name = "VK_LAYER_KHRONOS_validation";

    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = application_name ? application_name : "tindrel";
    app.applicationVersion = VK_MAKE_API_VERSION(0, 0, 1, 0);
    app.pEngineName = "tindrel-rhi";
    app.engineVersion = VK_MAKE_API_VERSION(0, 0, 1, 0);
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ii.pApplicationInfo = &app;
    ii.enabledLayerCount = validation ? 1 : 0;
    ii.ppEnabledLayerNames = validation ? &layer_name : nullptr;
    ii.enabledExtensionCount = ext_count;
    ii.ppEnabledExtensionNames = ext_count ? extensions : nullptr;
    const VkResult ir = VK(vkCreateInstance)(&ii, nullptr, &dev->instance);
    if (ir != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateInstance failed: %d\n", (int)ir);
        dev->instance = VK_NULL_HANDLE;
        rhi_destroy(dev);
        return nullptr;
    }
    if (validation) {
        // An extension function, fetched by hand because volkLoadInstance has not run yet at this
        // point.
        PFN_vkCreateDebugUtilsMessengerEXT create = (PFN_vkCreateDebugUtilsMessengerEXT)VK(
            vkGetInstanceProcAddr)(dev->instance, "vkCreateDebugUtilsMessengerEXT");
        if (create) {
            VkDebugUtilsMessengerCreateInfoEXT mi = {};
            mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                             VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                             VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
            mi.pfnUserCallback = rhi_vk_debug_callback;
            if (create(dev->instance, &mi, nullptr, &dev->messenger) != VK_SUCCESS)
                dev->messenger = VK_NULL_HANDLE;
        }
        fprintf(stderr, "[rhi/vk] validation layer enabled\n");
    }
    // Loads the instance-level functions that surface and device selection call next.
    volkLoadInstance(dev->instance);

    if (!dev->headless && !SDL_Vulkan_CreateSurface(window, dev->instance, &dev->surface)) {
        dev->surface = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] SDL_Vulkan_CreateSurface failed: %s\n", SDL_GetError());
        rhi_destroy(dev);
        return nullptr;
    }
    if (!rhi_vk_pick_device(dev)) {
        rhi_destroy(dev);
        return nullptr;
    }
    // Points the device-level functions straight at this device's driver, saving the loader's
    // dispatch on each call. With volk these pointers are global, so they belong to the device
    // loaded last.
    volkLoadDevice(dev->device);
    VK(vkGetDeviceQueue)(dev->device, dev->gfx_family, 0, &dev->gfx_queue);
    if (dev->headless) {
        // Headless has no surface to dictate a format or size. A zero dimension becomes 1, because
        // Vulkan images cannot be empty.
        dev->color_format = VK_FORMAT_B8G8R8A8_UNORM;
        dev->image_count = 0;
        dev->width = width ? width : 1;
        dev->height = height ? height : 1;
        memset(dev->images, 0, sizeof dev->images);
        memset(dev->image_fences, 0, sizeof dev->image_fences);
    } else if (!create_swapchain(dev)) {
        rhi_destroy(dev);
        return nullptr;
    }

    // Runs after the swapchain because the passes are built for its colour format and the images
    // for its size. Stage images serve only presentation, so headless goes without.
    if (!rhi_vk_create_main_render_passes(dev) || !rhi_vk_create_rt_render_pass(dev) ||
        !rhi_vk_create_rt_ds_render_pass(dev) || !rhi_vk_create_offscreen(dev) ||
        (!dev->headless && !rhi_vk_create_stage_images(dev))) {
        rhi_destroy(dev);
        return nullptr;
    }

    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets each frame's command buffer be reset and recorded again on its own.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = dev->gfx_family;
    if (VK(vkCreateCommandPool)(dev->device, &pi, nullptr, &dev->command_pool) != VK_SUCCESS) {
        dev->command_pool = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateCommandPool failed\n");
        rhi_destroy(dev);
        return nullptr;
    }
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = dev->command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = RHI_FRAMES;
    if (VK(vkAllocateCommandBuffers)(dev->device, &ai, dev->cmd) != VK_SUCCESS) {
        memset(dev->cmd, 0, sizeof dev->cmd);
        fprintf(stderr, "[rhi/vk] vkAllocateCommandBuffers failed\n");
        rhi_destroy(dev);
        return nullptr;
    }

    fprintf(stderr, "[rhi/vk] frames in flight = %d\n", RHI_FRAMES);
    for (int i = 0; i < RHI_FRAMES; i++) {
        // A failed semaphore or fence is reported but does not stop creation.
        dev->img_avail[i] = make_semaphore(dev);
        dev->in_flight[i] = make_signalled_fence(dev);
    }
    // One per swapchain image and not per frame: a present may still be waiting on the semaphore
    // when the frame slot is reused, but not once the same image has been acquired again.
    for (uint32_t i = 0; i < dev->image_count; i++)
        dev->render_done[i] = make_semaphore(dev);

    ai.commandBufferCount = RHI_STAGES;
    if (VK(vkAllocateCommandBuffers)(dev->device, &ai, dev->stage_cmd) != VK_SUCCESS) {
        memset(dev->stage_cmd, 0, sizeof dev->stage_cmd);
        fprintf(stderr, "[rhi/vk] vkAllocateCommandBuffers (present step) failed\n");
        rhi_destroy(dev);
        return nullptr;
    }
    for (int i = 0; i < RHI_STAGES; i++) {
        dev->pimg_avail[i] = make_semaphore(dev);
        dev->pfence[i] = make_signalled_fence(dev);
    }

    if (!rhi_vk_create_samplers_and_layouts(dev)) {
        rhi_destroy(dev);
        return nullptr;
    }
    // The return value carries nothing here, as timers are optional and report 1 on each path.
    rhi_vk_create_gpu_timers(dev);

    rhi_vk_log_memory(dev->physical);
    const char *balloon = env_switch_text(ENV_RHI_BALLOON);
    // By now the device's own images have their memory, so the pressure falls on what is allocated
    // later, such as textures and buffers.
    if (balloon && balloon[0]) rhi_vk_balloon(dev, balloon);

    fprintf(stderr, "[rhi/vk] device='%s'%s format=%d %ux%u images=%u\n", dev->gpu_name,
            dev->headless ? " (headless)" : "", (int)dev->color_format, dev->width, dev->height,
            dev->image_count);
    return dev;
}

rhi_device *rhi_create(SDL_Window *window, const char *application_name, int vsync_mode)
{
    // Claimed before anything else, so the thread creating the device is the owner of the display
    // from its first frame.
    rhi_claim_display();
    return rhi_vk_create(window, application_name, 0, 0, 0, vsync_mode);
}

rhi_device *rhi_create_headless(const char *application_name, uint32_t width, uint32_t height)
{
    rhi_claim_display();
    // A vsync mode of -1 means no explicit choice; without a swapchain it is only reported back by
    // rhi_get_vsync.
    return rhi_vk_create(nullptr, application_name, 1, width, height, -1);
}

// Takes a device in any state of completion, null included, since each handle is tested. Vulkan
// requires all child objects to be gone before their device, so callers release their own buffers,
// textures, uniform buffers and pipelines first. The ring statistics print before the null test
// because they are not tied to one device.
void rhi_destroy(rhi_device *dev)
{
    if (env_switch_on(ENV_RING_GEN_DBG))
        fprintf(
            stderr,
            "[rhi/vk] ring generations: bumps %llu overflows %llu slot requests %llu binds %llu\n",
            (unsigned long long)S.ring_bumps, (unsigned long long)S.ring_overflows,
            (unsigned long long)S.ring_slot_requests, (unsigned long long)S.ring_binds);
    if (!dev) return;
    VkDevice d = dev->device;
    if (d) {
        // Nothing below may still be in use by the GPU.
        VK(vkDeviceWaitIdle)(d);
        for (int i = 0; i < dev->balloon_count; i++)
            VK(vkFreeMemory)(d, dev->balloon[i], nullptr);
        dev->balloon_count = 0;

        // Capture buffers exist only if a readback was ever asked for; rhi_destroy_buffer ignores
        // null.
        rhi_destroy_buffer(dev, dev->screen_readback);
        for (int i = 0; i < RHI_FRAMES; i++) {
            rhi_destroy_buffer(dev, dev->frame_capture[i].buffer);
            rhi_destroy_buffer(dev, dev->target_capture[i].buffer);
        }
        rhi_vk_destroy_swapchain_resources(dev);

        const VkRenderPass passes[4] = {dev->rp_main_clear, dev->rp_main_load, dev->rp_rt,
                                        dev->rp_rt_ds};
        for (VkRenderPass rp : passes)
            if (rp) VK(vkDestroyRenderPass)(d, rp, nullptr);
        // Destroying the pool also frees the sets still allocated from it, among them the
        // offscreen sampling sets, which are not freed one by one.
        if (dev->descriptor_pool) VK(vkDestroyDescriptorPool)(d, dev->descriptor_pool, nullptr);
        if (dev->texture_layout) VK(vkDestroyDescriptorSetLayout)(d, dev->texture_layout, nullptr);
        if (dev->ubo_layout) VK(vkDestroyDescriptorSetLayout)(d, dev->ubo_layout, nullptr);
        if (dev->ubo1_layout) VK(vkDestroyDescriptorSetLayout)(d, dev->ubo1_layout, nullptr);
        if (dev->sampler_nearest) VK(vkDestroySampler)(d, dev->sampler_nearest, nullptr);
        if (dev->sampler_linear) VK(vkDestroySampler)(d, dev->sampler_linear, nullptr);

        for (int i = 0; i < RHI_STAGES; i++) {
            if (dev->pimg_avail[i]) VK(vkDestroySemaphore)(d, dev->pimg_avail[i], nullptr);
            if (dev->pfence[i]) VK(vkDestroyFence)(d, dev->pfence[i], nullptr);
        }
        for (int i = 0; i < RHI_FRAMES; i++) {
            if (dev->img_avail[i]) VK(vkDestroySemaphore)(d, dev->img_avail[i], nullptr);
            if (dev->in_flight[i]) VK(vkDestroyFence)(d, dev->in_flight[i], nullptr);
            if (dev->gpu_qp[i]) VK(vkDestroyQueryPool)(d, dev->gpu_qp[i], nullptr);
        }
        // The frame and stage command buffers go with their pool.
        if (dev->command_pool) VK(vkDestroyCommandPool)(d, dev->command_pool, nullptr);
        VK(vkDestroyDevice)(d, nullptr);
    }
    if (dev->instance) {
        // The surface and the messenger belong to the instance and so outlive the device but must
        // go before the instance.
        if (dev->surface) VK(vkDestroySurfaceKHR)(dev->instance, dev->surface, nullptr);
        if (dev->messenger) {
            PFN_vkDestroyDebugUtilsMessengerEXT destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)VK(
                vkGetInstanceProcAddr)(dev->instance, "vkDestroyDebugUtilsMessengerEXT");
            if (destroy) destroy(dev->instance, dev->messenger, nullptr);
        }
        VK(vkDestroyInstance)(dev->instance, nullptr);
    }
    free(dev);
}

void rhi_wait_idle(rhi_device *dev)
{
    if (dev && dev->device) VK(vkDeviceWaitIdle)(dev->device);
}

// Opens a temporary command buffer for work outside a frame. Returns null when allocation fails,
// which callers must test. Close it with rhi_vk_end_one_shot, which also frees it.
VkCommandBuffer rhi_vk_begin_one_shot(rhi_device *dev)
{
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = dev->command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (VK(vkAllocateCommandBuffers)(dev->device, &ai, &cmd) != VK_SUCCESS) return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK(vkBeginCommandBuffer)(cmd, &bi);
    return cmd;
}

// Submits and then blocks until the whole queue is idle, frames in flight included. That makes the
// result ready and the command buffer free to release on return, at the cost of a full stall.
void rhi_vk_end_one_shot(rhi_device *dev, VkCommandBuffer cmd)
{
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, VK_NULL_HANDLE);
    VK(vkQueueWaitIdle)(dev->gfx_queue);
    VK(vkFreeCommandBuffers)(dev->device, dev->command_pool, 1, &cmd);
}

// ---------------------------------------------------------------------------------------------
// Frames

static void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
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
    // No queue family transfer takes place, as the single queue owns everything.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // One mip level and one layer, which is all that any image created here has.
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    VK(vkCmdPipelineBarrier)(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Chooses how a windowed frame meets a busy GPU. On: wait up to BLOCKING_WAIT_NS for the slot's
// fence. Off: poll once and let the caller skip the frame, with a back-off after an acquire
// timeout.
void rhi_set_blocking_waits(rhi_device *dev, int on)
{
    if (dev) dev->blocking_waits = (uint8_t)(on != 0);
}

int rhi_frame_active(const rhi_device *dev)
{
    return dev ? dev->frame_active : 0;
}

// Null both for a null device and outside a frame, so a caller can use the result as its test for
// being allowed to record.
VkCommandBuffer rhi_current_command_buffer(const rhi_device *dev)
{
    return dev && dev->frame_active ? dev->cmd[dev->frame] : VK_NULL_HANDLE;
}

// Reports only: it names the last timer zone begun as a hint and calls the callback. Nothing is
// torn down here, so the callback decides how the program ends. The zone is known only when GPU
// timers are on.
static void rhi_vk_device_lost(const char *where)
{
    fprintf(stderr, "[rhi/vk] FATAL: device lost on %s — requesting shutdown\n", where);
    if (S.last_zone)
        fprintf(stderr,
                "[rhi/vk] device-lost suspect: last GPU zone begun = \"%s\" (a runaway mod shader "
                "TDRs here)\n",
                S.last_zone);
    else
        fprintf(stderr, "[rhi/vk] re-run with TINDREL_GPU_TIMERS=1 to attribute the hang to a "
                        "named pass/mod\n");
    if (S.device_lost_callback) S.device_lost_callback();
}

void rhi_set_device_lost_callback(void (*callback)(void))
{
    S.device_lost_callback = callback;
}

// How long to wait for the frame that last drew to an acquired image: without limit when headless,
// half a second with blocking waits, otherwise 32 ms.
static uint64_t image_fence_timeout_ns(const rhi_device *dev)
{
    if (dev->headless) return UINT64_MAX;
    return dev->blocking_waits ? BLOCKING_WAIT_NS : 32000000;
}

// Acquires the next swapchain image signalling sem; fence is recorded as the image's last user.
static int rhi_vk_acquire(rhi_device *dev, VkSemaphore sem, VkFence fence, uint32_t *index)
{
    // Returns 1 only with an image in *index that no earlier frame is still using. Timeouts and an
    // outdated swapchain return 0, so the caller skips the frame; an outdated one also asks for a
    // rebuild. A null swapchain is what a failed rebuild leaves behind.
    if (!dev->swapchain) return 0;
    // Derived from the refresh rate by create_swapchain; 25 ms when none has been set.
    const uint64_t budget = dev->acquire_budget_ns ? dev->acquire_budget_ns : 25000000;
    const uint64_t t0 = now_ns();
    const VkResult r =
        VK(vkAcquireNextImageKHR)(dev->device, dev->swapchain, budget, sem, VK_NULL_HANDLE, index);
    add_stall(STALL_ACQUIRE, "acquire", now_ns() - t0);
    if (r == VK_NOT_READY || r == VK_TIMEOUT) {
        dev->acquire_timeouts++;
        dev->acquire_skips++;
        // Holds off further attempts for 16 ms, so a caller that polls does not spend the full
        // budget on each try.
        if (!dev->blocking_waits) dev->acquire_backoff_ns = now_ns() + 16000000;
        return 0;
    }
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
        // The swapchain may return an image whose previous frame used the other slot, so the
        // slot's own fence is not proof enough. Null means that no frame has used this image since
        // the swapchain was made.
        VkFence *slot = &dev->image_fences[*index];
        if (*slot) {
            const uint64_t t1 = now_ns();
            const VkResult w =
                VK(vkWaitForFences)(dev->device, 1, slot, VK_TRUE, image_fence_timeout_ns(dev));
            const uint64_t waited = now_ns() - t1;
            add_stall(STALL_IMAGE_FENCE, "image-fence", waited);
            if (w != VK_SUCCESS) {
                fprintf(stderr,
                        "[rhi/vk] image fence timed out (%.1f ms): rebuilding the swapchain\n",
                        (double)waited / 1e6);
                // The image stays acquired with its semaphore pending: only a rebuild (which
                // waits for the device) recovers from here.
                dev->recreate_pending = 1;
                return 0;
            }
        }
        *slot = fence;
        return 1;
    }
    // The surface no longer matches the swapchain and no image was acquired; the next begin
    // rebuilds.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        dev->recreate_pending = 1;
        return 0;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        rhi_vk_device_lost("acquire");
        return 0;
    }
    fprintf(stderr, "[rhi/vk] vkAcquireNextImageKHR failed: %d\n", (int)r);
    return 0;
}

// Opens the frame in the current slot once the GPU has released it. Each early return leaves the
// slot as it was, so the caller may simply try again later. acquire is 0 for staged frames, which
// draw without holding a swapchain image.
static int rhi_vk_begin_frame_impl(rhi_device *dev, int acquire)
{
    const uint64_t t0 = now_ns();
    VkFence fence = dev->in_flight[dev->frame];
    if (dev->headless) {
        // Headless runs have no display deadline, so they wait as long as it takes and do not skip
        // frames here.
        VK(vkWaitForFences)(dev->device, 1, &fence, VK_TRUE, UINT64_MAX);
    } else if (dev->blocking_waits) {
        if (VK(vkWaitForFences)(dev->device, 1, &fence, VK_TRUE, BLOCKING_WAIT_NS) != VK_SUCCESS) {
            dev->fence_skips++;
            add_stall(STALL_FENCE, "fence-wait", now_ns() - t0);
            return 0;
        }
    } else if (VK(vkGetFenceStatus)(dev->device, fence) != VK_SUCCESS) {
        dev->fence_skips++;
        add_stall(STALL_FENCE, "fence-poll", now_ns() - t0);
        return 0;
    }
    add_stall(STALL_FENCE, "fence-wait", now_ns() - t0);
    // The fence shows the timestamps have been written, and the pool is not reset until further
    // down, so this is the only moment to read them.
    if (dev->timers_enabled) rhi_vk_read_gpu_timers(dev);

    // Cleared before the paths that may return, so an image from an earlier frame is not taken for
    // this one's.
    dev->frame_has_image = 0;
    if (!dev->headless) {
        if (!dev->blocking_waits && dev->acquire_backoff_ns) {
            // Still backing off after an acquire timeout: counted as a skip without touching the
            // swapchain.
            if (now_ns() < dev->acquire_backoff_ns) {
                dev->acquire_skips++;
                return 0;
            }
            dev->acquire_backoff_ns = 0;
        }
        if (acquire) {
            if (!rhi_vk_acquire(dev, dev->img_avail[dev->frame], fence, &dev->image_index))
                return 0;
            dev->frame_has_image = 1;
        }
    }

    // Reset only after every path that can return early. A fence reset without a following submit
    // would stay unsignalled, and the slot could not be begun again.
    VK(vkResetFences)(dev->device, 1, &fence);
    VkCommandBuffer cmd = dev->cmd[dev->frame];
    VK(vkResetCommandBuffer)(cmd, 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK(vkBeginCommandBuffer)(cmd, &bi);
    dev->frame_active = 1;
    // From here on rings, uniform blocks and staging chunks see a new frame and start at their
    // first generation again.
    S.frame_counter++;
    dev->draw_count = 0;
    if (dev->timers_enabled && dev->gpu_qp[dev->frame]) {
        // Queries must be reset before they are written again, and outside a render pass, so it is
        // done first in the frame. Zones left open by the previous frame are forgotten.
        VK(vkCmdResetQueryPool)(cmd, dev->gpu_qp[dev->frame], 0, 2 * RHI_MAX_ZONES);
        dev->open_depth = 0;
    }
    return 1;
}

// Returns 0 when a frame is already open, when a pending rebuild is not finished or when the GPU
// or display is not ready. Only after 1 may anything be recorded, and then rhi_end_frame or
// rhi_end_frame_to_stage must follow.
int rhi_begin_frame(rhi_device *dev)
{
    if (!dev) return 0;
    rhi_vk_seam_check("begin_frame");
    if (dev->frame_active) return 0;
    if (!dev->headless && dev->recreate_pending && !rhi_vk_recreate_swapchain(dev)) return 0;
    return rhi_vk_begin_frame_impl(dev, 1);
}

// Starts a frame that takes no swapchain image. Its result goes into a stage with
// rhi_end_frame_to_stage and is shown later through the present-stage functions. Headless has no
// stages and gets 0.
int rhi_begin_frame_staged(rhi_device *dev)
{
    if (!dev || dev->headless) return 0;
    rhi_vk_seam_check("begin_frame");
    if (dev->frame_active) return 0;
    if (dev->recreate_pending && !rhi_vk_recreate_swapchain(dev)) return 0;
    return rhi_vk_begin_frame_impl(dev, 0);
}

// Presents image index waiting on render_done[index]; the present total and its line, and
// the present identifiers when enabled. The raw result.
static VkResult present_image(rhi_device *dev, uint32_t index, int with_id)
{
    VkPresentInfoKHR pi = {};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &dev->render_done[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &dev->swapchain;
    pi.pImageIndices = &index;
    VkPresentIdKHR pid = {};
    const uint64_t id = dev->next_present_id;
    // A stage release passes with_id as 0, so presents that show no new picture are left out of
    // the timing.
    if (with_id && dev->present_id_enabled) {
        pid.sType = VK_STRUCTURE_TYPE_PRESENT_ID_KHR;
        pid.swapchainCount = 1;
        pid.pPresentIds = &id;
        pi.pNext = &pid;
    }
    const uint64_t t0 = now_ns();
    const VkResult r = VK(vkQueuePresentKHR)(dev->gfx_queue, &pi);
    // The identifier is used up only when the present was accepted; suboptimal counts as accepted,
    // being positive. A failed present leaves it for the next one, so ids stay without gaps, which
    // rhi_present_wait relies on.
    if (with_id && dev->present_id_enabled && r >= 0) {
        dev->last_presented_id = id;
        dev->next_present_id++;
    }
    add_stall(STALL_PRESENT, "present", now_ns() - t0);
    return r;
}

// Submits with the slot's fence, which the next frame in this slot waits for. With an image it
// also presents. Whatever the present returns, the frame is closed and the slot flips.
static void end_frame_impl(rhi_device *dev)
{
    VkCommandBuffer cmd = dev->cmd[dev->frame];
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // No image means no acquire semaphore to wait for and nothing to present.
    if (dev->headless || !dev->frame_has_image) {
        VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->in_flight[dev->frame]);
    } else {
        // The swapchain image is first touched by the blit, so only transfer work waits for the
        // acquire; drawing into the offscreen image can start before.
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &dev->img_avail[dev->frame];
        si.pWaitDstStageMask = &stage;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &dev->render_done[dev->image_index];
        VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->in_flight[dev->frame]);
        const VkResult r = present_image(dev, dev->image_index, 1);
        if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR)
            dev->recreate_pending = 1;
        else if (r == VK_ERROR_DEVICE_LOST)
            rhi_vk_device_lost("present");
        else if (r < 0)
            fprintf(stderr, "[rhi/vk] vkQueuePresentKHR failed: %d\n", (int)r);
    }
    dev->frame_active = 0;
    dev->frame_has_image = 0;
    // Alternates between slots 0 and 1, which presumes two frames in flight.
    dev->frame ^= 1;
}

void rhi_end_frame(rhi_device *dev)
{
    if (!dev) return;
    rhi_vk_seam_check("end_frame");
    if (dev->frame_active) end_frame_impl(dev);
}

// Closes the frame by copying the offscreen picture into stage n rather than onto the display. A
// later rhi_present_stage_submit shows it, which separates drawing from presentation. When there
// is no such stage it falls back to an ordinary end.
void rhi_end_frame_to_stage(rhi_device *dev, uint32_t n)
{
    if (!dev) return;
    rhi_vk_seam_check("end_frame_to_stage");
    if (!dev->frame_active) return;
    if (dev->headless || n >= RHI_STAGES || !dev->stage_images[n]) {
        // A staged frame acquired no image: presenting would show one never acquired.
        if (!dev->headless && !dev->frame_has_image && !S.warned_stage_end) {
            S.warned_stage_end = 1;
            fprintf(stderr,
                    "[rhi/vk] end_frame_to_stage: no stage %u for a frame without an image; "
                    "submitted, nothing shown\n",
                    n);
        }
        end_frame_impl(dev);
        return;
    }
    VkCommandBuffer cmd = dev->cmd[dev->frame];
    const VkImageLayout from = (VkImageLayout)dev->stage_layout[n];
    // A stage written before may still be read by an earlier present blit, so that transfer is
    // waited for. A fresh stage has no reader and no contents to keep.
    const int was_read = from == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    image_barrier(cmd, dev->stage_images[n], VK_IMAGE_ASPECT_COLOR_BIT, from,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, was_read ? VK_ACCESS_TRANSFER_READ_BIT : 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT,
                  was_read ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {(int32_t)dev->width, (int32_t)dev->height, 1};
    // Source and target have the same size, so this is a plain copy of the picture.
    blit.dstSubresource = blit.srcSubresource;
    blit.dstOffsets[1] = blit.srcOffsets[1];
    VK(vkCmdBlitImage)
    (cmd, dev->off_color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dev->stage_images[n],
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    image_barrier(cmd, dev->stage_images[n], VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Also the mark that the stage holds a picture, which the submit side checks.
    dev->stage_layout[n] = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // No semaphores: the stage belongs to this device and is used on the same queue, where the
    // barriers order the later read.
    VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->in_flight[dev->frame]);
    dev->frame_active = 0;
    dev->frame ^= 1;
}

uint32_t rhi_stage_count(void)
{
    return RHI_STAGES;
}

// Readies the next present step. Steps have fences and semaphores of their own, apart from the
// frame slots, so presenting a stage does not depend on which frame slot is free. Returns 1 with
// the image noted in dev together with the swapchain generation it came from.
static int rhi_vk_stage_wait_and_acquire(rhi_device *dev)
{
    const uint32_t p = dev->present_step;
    const uint64_t t0 = now_ns();
    const VkResult w =
        VK(vkWaitForFences)(dev->device, 1, &dev->pfence[p], VK_TRUE, BLOCKING_WAIT_NS);
    add_stall(STALL_FENCE, "stage-fence", now_ns() - t0);
    // The step is still busy after half a second: counted as a skip, and present_step stays, so
    // the same step is tried again.
    if (w != VK_SUCCESS) {
        dev->fence_skips++;
        return 0;
    }
    uint32_t index = 0;
    if (!rhi_vk_acquire(dev, dev->pimg_avail[p], dev->pfence[p], &index)) return 0;
    // After the acquire, since an early return with the fence reset would leave it unsignalled for
    // good.
    VK(vkResetFences)(dev->device, 1, &dev->pfence[p]);
    dev->image_acquired = 1;
    dev->acquired_generation = dev->swapchain_generation;
    dev->acquired_index = index;
    return 1;
}

// May be called ahead of the submit, to have the waiting done early. Repeated calls keep the image
// already held and return 1. Refused while a frame is open.
int rhi_present_stage_acquire(rhi_device *dev)
{
    if (!dev) return 0;
    rhi_vk_seam_check("present_stage_acquire");
    if (dev->headless || dev->frame_active) return 0;
    if (dev->image_acquired) return 1;
    if (dev->recreate_pending && !rhi_vk_recreate_swapchain(dev)) return 0;
    return rhi_vk_stage_wait_and_acquire(dev);
}

// Records one barrier or blit sequence into present-step buffer P and submits it waiting for
// the acquire, signalling the image's render_done, with pfence[P].
static void submit_present_step(rhi_device *dev, uint32_t p, VkCommandBuffer cmd,
                                VkPipelineStageFlags wait_stage)
{
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    // Each step has its own acquire semaphore, the one rhi_vk_stage_wait_and_acquire used for the
    // same p. present_step must therefore not change between acquire and submit.
    si.pWaitSemaphores = &dev->pimg_avail[p];
    si.pWaitDstStageMask = &wait_stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &dev->render_done[dev->acquired_index];
    VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->pfence[p]);
    // Advanced only after the submit, so the next acquire uses a different fence and semaphore.
    dev->present_step = (p + 1) % RHI_STAGES;
}

// Reset is allowed because the acquire waited for this step's fence first.
static VkCommandBuffer begin_present_step(rhi_device *dev, uint32_t p)
{
    VkCommandBuffer cmd = dev->stage_cmd[p];
    VK(vkResetCommandBuffer)(cmd, 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK(vkBeginCommandBuffer)(cmd, &bi);
    return cmd;
}

static int rhi_vk_present_stage_submit_impl(rhi_device *dev, uint32_t n)
{
    // Acquires now when the caller did not do so before.
    if (!dev->image_acquired && !rhi_present_stage_acquire(dev)) return 0;
    // A rebuild has replaced the swapchain since the acquire, so the index names nothing any more.
    // It is dropped and the caller tries again.
    if (dev->acquired_generation != dev->swapchain_generation) {
        dev->image_acquired = 0;
        return 0;
    }
    // The stage does not exist or has received no picture yet. The acquired image stays held for
    // the next attempt.
    if (!dev->stage_images[n] || dev->stage_layout[n] != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        return 0;
    const uint32_t p = dev->present_step;
    dev->image_acquired = 0;
    dev->image_index = dev->acquired_index;
    VkCommandBuffer cmd = begin_present_step(dev, p);
    VkImage image = dev->images[dev->acquired_index];
    // The old contents are discarded, as the blit covers the whole image.
    image_barrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {(int32_t)dev->width, (int32_t)dev->height, 1};
    blit.dstSubresource = blit.srcSubresource;
    blit.dstOffsets[1] = blit.srcOffsets[1];
    VK(vkCmdBlitImage)
    (cmd, dev->stage_images[n], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    image_barrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    submit_present_step(dev, p, cmd, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkResult r = present_image(dev, dev->acquired_index, 1);
    if (r == VK_SUCCESS) return 1;
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) {
        // The present needs a rebuild, but the call still reports 1; the caller need not submit
        // the same stage again.
        dev->recreate_pending = 1;
        return 1;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        rhi_vk_device_lost("present");
        return 0;
    }
    fprintf(stderr, "[rhi/vk] vkQueuePresentKHR failed: %d\n", (int)r);
    return 0;
}

int rhi_present_stage_submit(rhi_device *dev, uint32_t n)
{
    if (!dev) return 0;
    rhi_vk_seam_check("present_stage_submit");
    if (dev->headless || dev->frame_active || n >= RHI_STAGES) return 0;
    return rhi_vk_present_stage_submit_impl(dev, n);
}

// The null and headless cases are answered by the acquire, so the submit is reached only with an
// image in hand.
int rhi_present_stage_acquire_submit(rhi_device *dev, uint32_t n)
{
    if (!rhi_present_stage_acquire(dev)) return 0;
    return rhi_present_stage_submit(dev, n);
}

// Gives back an image that was acquired but will not be drawn. A plain swapchain takes an image
// back only through a present, so it is moved to the present layout, submitted and presented as it
// is. Returns 1 also when nothing was held, and 0 only when the device was lost.
int rhi_present_stage_release(rhi_device *dev)
{
    if (!dev) return 1;
    rhi_vk_seam_check("present_stage_release");
    if (!dev->image_acquired) return 1;
    dev->image_acquired = 0;
    // The image went away with its swapchain, so there is nothing to return.
    if (dev->acquired_generation != dev->swapchain_generation) return 1;
    const uint32_t p = dev->present_step;
    VkCommandBuffer cmd = begin_present_step(dev, p);
    image_barrier(cmd, dev->images[dev->acquired_index], VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0,
                  VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    // The submit has to consume the acquire semaphore and signal render_done even though no
    // drawing happens, so that both can be used again.
    submit_present_step(dev, p, cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
    const VkResult r = present_image(dev, dev->acquired_index, 0);
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) dev->recreate_pending = 1;
    if (r == VK_ERROR_DEVICE_LOST) {
        rhi_vk_device_lost("stage-release");
        return 0;
    }
    return 1;
}

int rhi_present_id_enabled(const rhi_device *dev)
{
    return dev ? dev->present_id_enabled : 0;
}

uint64_t rhi_present_ids_outstanding(const rhi_device *dev)
{
    if (!dev || !dev->present_id_enabled || !dev->swapchain) return 0;
    // Presented but not yet confirmed as shown: with 7 presented and 5 completed, the result is 2.
    return dev->last_presented_id - dev->last_completed_id;
}

// Waits for presents to reach the display in order. Returns 1 when a wait really blocked, 0 when
// the budget or the eight rounds ran out, and -1 when timing is off, a rebuild is pending, no
// present is outstanding or the wait failed. out_id and out_blocked_ns describe the latest present
// completed.
int rhi_present_wait(rhi_device *dev, uint64_t budget_ns, uint64_t *out_id,
                     uint64_t *out_blocked_ns)
{
    if (!dev) return -1;
    rhi_vk_seam_check("present_wait");
    if (!dev->present_id_enabled || !dev->swapchain || dev->recreate_pending) return -1;
    const uint64_t start = now_ns();
    // Presents that had already finished return at once, so the loop drains them in search of one
    // that is still to come. With 5 presented and 3 completed it takes 4, then 5, then stops with
    // -1.
    for (int i = 0; i < 8; i++) {
        if (dev->last_presented_id < dev->last_completed_id + 1) return -1;
        const uint64_t elapsed = now_ns() - start;
        // One budget covers all the rounds; each wait gets what is left of it.
        if (elapsed >= budget_ns) return 0;
        const uint64_t id = dev->last_completed_id + 1;
        const uint64_t t0 = now_ns();
        const VkResult r =
            VK(vkWaitForPresentKHR)(dev->device, dev->swapchain, id, budget_ns - elapsed);
        const uint64_t blocked = now_ns() - t0;
        if (r == VK_TIMEOUT) return 0;
        if (r != VK_SUCCESS) return -1;
        dev->last_completed_id = id;
        if (out_id) *out_id = id;
        if (out_blocked_ns) *out_blocked_ns = blocked;
        // A wait above about 20 microseconds means the caller was asleep when the present
        // completed, so the moment of return is close to the moment of display. Shorter ones only
        // show that it happened some time before.
        if (blocked > 19999) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Buffers

// The buffer record with its VkBuffer, the buffer's memory requirements and the device's
// memory types; null (nothing left behind) when the record or the buffer cannot be made.
static rhi_buffer *rhi_vk_new_buffer(rhi_device *dev, size_t size, VkBufferUsageFlags usage,
                                     VkMemoryRequirements *req,
                                     VkPhysicalDeviceMemoryProperties *mp)
{
    // Rejects a zero size, which Vulkan does not allow for buffers.
    if (!dev || !dev->device || size == 0) return nullptr;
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

// Binds and maps the allocated memory; the buffer is ready.
static rhi_buffer *rhi_vk_buffer_ready(rhi_device *dev, rhi_buffer *b, size_t size)
{
    // The memory stays mapped until rhi_destroy_buffer. The types chosen are host-coherent, so
    // writes need no flush and reads no invalidate.
    VK(vkBindBufferMemory)(dev->device, b->buffer, b->memory, 0);
    VK(vkMapMemory)(dev->device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped);
    b->size = size;
    b->device = dev;
    return b;
}

// A buffer the CPU can reach directly. For a readback it looks for cached memory first, because
// reading uncached memory from the CPU is very slow; writers take the first coherent type. Every
// failure frees what was made and returns null.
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
        fprintf(stderr, "[rhi/vk] readback buffer (%zu bytes): %s\n", size,
                type >= 0 ? "HOST_CACHED (fast CPU read)"
                          : "no HOST_CACHED type — falling back to write-combined (slow CPU read)");
    }
    // Runs only when no cached type was found or asked for, since type is then still negative.
    for (uint32_t i = 0; i < mp.memoryTypeCount && type < 0; i++)
        if ((req.memoryTypeBits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & host) == host)
            type = (int)i;
    if (type < 0) {
        fprintf(stderr, "[rhi/vk] no host-visible memory type\n");
        VK(vkDestroyBuffer)(dev->device, b->buffer, nullptr);
        free(b);
        return nullptr;
    }
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (uint32_t)type;
    if (VK(vkAllocateMemory)(dev->device, &ai, nullptr, &b->memory) != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkAllocateMemory (buffer) failed\n");
        VK(vkDestroyBuffer)(dev->device, b->buffer, nullptr);
        free(b);
        return nullptr;
    }
    return rhi_vk_buffer_ready(dev, b, size);
}

rhi_buffer *rhi_create_vertex_buffer(rhi_device *dev, size_t size)
{
    return rhi_vk_create_host_buffer(dev, size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 0);
}

// A vertex buffer rewritten every frame. Each of two frames in flight has its own group of slots,
// and generations lets one frame write and draw several times without touching data already bound.
// A slot size of 1000 with 3 generations takes 6000 bytes: slots 0 to 2 for frame 0 and 3 to 5 for
// frame 1.
rhi_buffer *rhi_create_ring_buffer(rhi_device *dev, size_t slot_size, uint32_t generations)
{
    const uint32_t g = generations ? generations : 1;
    if (slot_size == 0) return nullptr;
    rhi_buffer *b = rhi_vk_create_host_buffer(dev, (uint64_t)slot_size * 2 * g,
                                              VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 0);
    if (!b) return nullptr;
    // A nonzero slot_size is what marks a buffer as a ring for the write and bind functions.
    b->slot_size = slot_size;
    b->generations = g;
    return b;
}

rhi_buffer *rhi_create_ring_buffer_single(rhi_device *dev, size_t slot_size)
{
    return rhi_create_ring_buffer(dev, slot_size, 1);
}

// For large vertex data that the GPU reads often: prefers memory that is device-local and also
// mappable, and falls back to ordinary host memory. Candidates are really allocated in turn,
// because a type can exist and yet have no room. Returns null when all refuse.
rhi_buffer *rhi_create_device_vertex_buffer(rhi_device *dev, size_t size)
{
    VkMemoryRequirements req;
    VkPhysicalDeviceMemoryProperties mp;
    rhi_buffer *b = rhi_vk_new_buffer(dev, size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &req, &mp);
    if (!b) return nullptr;
    uint32_t candidates[32];
    const uint32_t n = rhi_vk_rank_memory_types(&mp, req.memoryTypeBits, candidates, 32);
    // A test switch naming memory types to treat as full, so the fallback can be exercised on any
    // machine.
    const uint32_t refused = rhi_vk_parse_memtype_mask(env_switch_text(ENV_RHI_FAIL_MEMTYPE));
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t type = candidates[i];
        // The value of VK_ERROR_OUT_OF_DEVICE_MEMORY, which stands when the type is refused by the
        // switch and no allocation is tried.
        VkResult r = (VkResult)-2;
        if (!(refused & (1u << type))) {
            VkMemoryAllocateInfo ai = {};
            ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            ai.allocationSize = req.size;
            ai.memoryTypeIndex = type;
            r = VK(vkAllocateMemory)(dev->device, &ai, nullptr, &b->memory);
        }
        if (r == VK_SUCCESS) {
            fprintf(stderr, "[rhi/vk] device vertex buffer %zu B: type %u flags %x\n", size, type,
                    mp.memoryTypes[type].propertyFlags);
            return rhi_vk_buffer_ready(dev, b, size);
        }
        b->memory = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] device vertex buffer %zu B: type %u failed (%d)\n", size, type,
                (int)r);
    }
    fprintf(stderr, "[rhi/vk] device vertex buffer %zu B: no memory type of %d allocated\n", size,
            (int)n);
    VK(vkDestroyBuffer)(dev->device, b->buffer, nullptr);
    free(b);
    return nullptr;
}

// Chooses the slot a write goes to. While the current generation has not been bound, writes keep
// landing in it. After a bind, draws already recorded will read it, so the next write moves to a
// fresh generation. Past the last one it overwrites the bound data and warns once. bind_offset
// sets the bound mark that this clears.
static uint32_t rhi_vk_ring_slot(rhi_buffer *b)
{
    const uint32_t frame = b->device->frame;
    // A ring with one generation has one slot per frame in flight, numbered like the frame.
    if (b->generations < 2) return frame;
    S.ring_slot_requests++;
    if (b->generation_frame == S.frame_counter) {
        if (b->bound) {
            if (b->generation + 1 < b->generations) {
                S.ring_bumps++;
                b->generation++;
            } else {
                S.ring_overflows++;
                if (!S.warned_ring) {
                    S.warned_ring = 1;
                    fprintf(stderr,
                            "[rhi/vk] ring buffer: %u generations exhausted in frame %llu; "
                            "overwriting bound data\n",
                            b->generations, (unsigned long long)S.frame_counter);
                }
            }
        }
        b->bound = 0;
    } else {
        // First write of a new frame: the fence has freed this frame's whole group, so it starts
        // again at generation 0.
        b->generation_frame = S.frame_counter;
        b->generation = 0;
        b->bound = 0;
    }
    // With 3 generations, generation 1 in frame 1 is slot 1 + 3 * 1 = 4.
    return b->generation + b->generations * frame;
}

// Writes beyond the end are cut short and an offset past the end writes nothing. For a ring,
// offset and limit are relative to one slot. A range written after a bind goes to a new
// generation, which does not inherit the rest of the old one.
void rhi_buffer_write_range(rhi_buffer *buf, const void *src, size_t offset, size_t length)
{
    if (!buf || !buf->mapped) return;
    // Counted before clamping and before the src test, so the audit sees what was asked for.
    if (rhi_audit_flag) rhi_audit_buffer_write(length);
    if (!src) return;
    uint8_t *base = (uint8_t *)buf->mapped;
    if (!buf->slot_size) {
        // Tested before the subtraction below, which is unsigned and would wrap.
        if (offset >= buf->size) return;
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
    // Outside a frame there is no current slot, so every slot receives the data and the next frame
    // reads it whichever slot it gets.
    const uint32_t slots = 2 * (buf->generations ? buf->generations : 1);
    for (uint32_t k = 0; k < slots; k++)
        memcpy(base + (uint64_t)k * slot + offset, src, n);
}

void rhi_buffer_write(rhi_buffer *buf, const void *src, size_t length)
{
    rhi_buffer_write_range(buf, src, 0, length);
}

// Gives a pointer for the caller to fill directly, saving a copy. Unlike the range write it does
// not clamp: a length that does not fit returns null. A ring also needs an open frame, as its slot
// is chosen for that frame. The data must be written before the frame is submitted.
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
    // Choosing the slot may move to the next generation, so each call counts as a new write.
    return base + (uint64_t)rhi_vk_ring_slot(buf) * buf->slot_size;
}

// Does not wait for the GPU, so the buffer must no longer be in use by submitted work. The
// buffer's own device is preferred; dev is needed only for one that was not completed.
void rhi_destroy_buffer(rhi_device *dev, rhi_buffer *buf)
{
    if (!buf) return;
    VkDevice d = buf->device ? buf->device->device : dev->device;
    if (buf->mapped) VK(vkUnmapMemory)(d, buf->memory);
    if (buf->memory) VK(vkFreeMemory)(d, buf->memory, nullptr);
    if (buf->buffer) VK(vkDestroyBuffer)(d, buf->buffer, nullptr);
    free(buf);
}

uint64_t rhi_ring_gen_writes(void)
{
    return S.ring_bumps;
}
uint64_t rhi_ring_gen_overflows(void)
{
    return S.ring_overflows;
}

// ---------------------------------------------------------------------------------------------
// Uniform sets

static void write_ubo_set(rhi_device *dev, VkDescriptorSet set, rhi_ubo *u, uint32_t bindings)
{
    // The range is one block. The actual block is chosen at bind time through the dynamic offset,
    // so the set is written once and serves for the buffer's whole life.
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

// Returns null when the shared pool is exhausted; callers test for it.
static VkDescriptorSet alloc_set(rhi_device *dev, VkDescriptorSetLayout layout)
{
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = dev->descriptor_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (VK(vkAllocateDescriptorSets)(dev->device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    return set;
}

// An array of block_count uniform blocks with room for two frames and four generations each. The
// pair set is required, while a missing single set only disables rhi_ubo_bind. Returns null when a
// size is zero or an allocation fails.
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
    // Eight copies: 2 frames times 4 generations. Ten blocks with a stride of 256 take 20480
    // bytes.
    u->buffer = rhi_vk_create_host_buffer(dev, (uint64_t)block_count * u->stride * 8,
                                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 0);
    if (!u->generations || !u->bound || !u->buffer) {
        rhi_destroy_ubo(dev, u);
        return nullptr;
    }
    // Blocks read before their first write then give zeros instead of whatever the memory held.
    memset(u->buffer->mapped, 0, u->buffer->size);
    u->set = alloc_set(dev, dev->ubo_layout);
    if (!u->set) {
        fprintf(stderr, "[rhi/vk] rhi_create_ubo: descriptor alloc failed\n");
        rhi_destroy_ubo(dev, u);
        return nullptr;
    }
    write_ubo_set(dev, u->set, u, 2);
    u->single_set = alloc_set(dev, dev->ubo1_layout);
    if (!u->single_set)
        fprintf(stderr, "[rhi/vk] rhi_create_ubo: single-binding descriptor alloc failed\n");
    else
        write_ubo_set(dev, u->single_set, u, 1);
    return u;
}

static void ubo_reset_if_due(rhi_ubo *u)
{
    // Done lazily at the first write or bind of a frame, so buffers that a frame does not use cost
    // nothing.
    if (u->reset_frame == S.frame_counter) return;
    memset(u->generations, 0, u->count);
    memset(u->bound, 0, u->count);
    u->reset_frame = S.frame_counter;
}

static uint64_t ubo_offset(const rhi_ubo *u, uint32_t block)
{
    const uint64_t copy = 4ull * u->device->frame + u->generations[block];
    // Copies are laid out whole, one after another. In frame 1, generation 2 of block 3 among 10
    // with a stride of 256 is copy 4 + 2 = 6, at (60 + 3) * 256 = 16128.
    return (copy * u->count + block) * u->stride;
}

// Same scheme as the vertex rings, but each block has its own generation, so rewriting one leaves
// the others where they are. The length is cut to the stride. A new generation does not inherit
// the old contents, so callers write the full block.
void rhi_ubo_write(rhi_ubo *u, uint32_t block, const void *src, size_t length)
{
    if (!u || !src || block >= u->count) return;
    const size_t n = length < u->stride ? length : u->stride;
    uint8_t *base = (uint8_t *)u->buffer->mapped;
    if (rhi_audit_flag) rhi_audit_buffer_write(n);
    if (u->device->frame_active) {
        ubo_reset_if_due(u);
        if (u->bound[block]) {
            // Generations 0 to 3 exist; after that the bound copy is overwritten, counted and
            // reported once.
            if (u->generations[block] < 3) {
                u->generations[block]++;
                S.ring_bumps++;
            } else {
                S.ring_overflows++;
                if (!S.warned_ubo) {
                    S.warned_ubo = 1;
                    fprintf(stderr,
                            "[rhi/vk] ubo block %u: %u generations exhausted in frame %llu; "
                            "overwriting bound data\n",
                            block, 4u, (unsigned long long)S.frame_counter);
                }
            }
            // The copy now being written has no draw reading it yet, so further writes stay in it
            // until the next bind.
            u->bound[block] = 0;
        }
        memcpy(base + ubo_offset(u, block), src, n);
        return;
    }
    // Outside a frame all eight copies are updated, so the value holds for whichever slot and
    // generation comes next.
    for (uint64_t c = 0; c < 8; c++)
        memcpy(base + (c * u->count + block) * u->stride, src, n);
}

// Binds two blocks of the same buffer to set 3, which rhi_vk_pipeline_sets reserves for the pair
// layout. A pipeline has to be bound first, as its layout is needed. The two blocks may be the
// same.
void rhi_ubo_bind_pair(rhi_device *dev, rhi_ubo *u, uint32_t block0, uint32_t block1)
{
    if (!dev || !u || !dev->frame_active || !dev->bound_layout) return;
    if ((block0 > block1 ? block0 : block1) >= u->count) return;
    ubo_reset_if_due(u);
    // From now on a write to either block must go to a new generation, because the draws that
    // follow read this one.
    u->bound[block0] = 1;
    u->bound[block1] = 1;
    // Given in binding order, one per dynamic descriptor of the set.
    const uint32_t offsets[2] = {(uint32_t)ubo_offset(u, block0), (uint32_t)ubo_offset(u, block1)};
    VK(vkCmdBindDescriptorSets)
    (dev->cmd[dev->frame], VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, 3, 1, &u->set, 2,
     offsets);
}

// Binds one block through the single-binding layout, at a set index the pipeline declares as
// RHI_SET_UBO1. Silently does nothing when the single set could not be allocated.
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

// Also the cleanup path of rhi_create_ubo, so sets, buffer and arrays may each be missing.
void rhi_destroy_ubo(rhi_device *dev, rhi_ubo *u)
{
    if (!u) return;
    rhi_device *d = u->device ? u->device : dev;
    VkDescriptorSet sets[2];
    uint32_t n = 0;
    if (u->set) sets[n++] = u->set;
    if (u->single_set) sets[n++] = u->single_set;
    if (n) VK(vkFreeDescriptorSets)(d->device, d->descriptor_pool, n, sets);
    rhi_destroy_buffer(d, u->buffer);
    free(u->generations);
    free(u->bound);
    free(u);
}

// ---------------------------------------------------------------------------------------------
// Images

static void write_sampled_set(rhi_device *dev, VkDescriptorSet set, VkImageView view,
                              VkSampler sampler)
{
    // Names the layout the image will have when it is sampled, not the one it has now; barriers
    // must have brought it there before a draw uses the set.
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

// Accepts a half-built texture, since the create functions call it on failure. The GPU must have
// finished with the image, its sets and its staging chunks.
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
    // The framebuffer refers to the views and the views to the images, so they go in that order,
    // with the memory last.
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

// A texture to be filled by uploads: image, view, a staging buffer as large as the image, and a
// nearest-filtered descriptor set. On failure everything made so far is released and null is
// returned.
static rhi_texture *rhi_vk_create_image(rhi_device *dev, uint32_t w, uint32_t h, VkFormat format,
                                        uint32_t bpt)
{
    static const image_messages msg = {"vram vkCreateImage failed", "vram: no device-local memory",
                                       "vram vkAllocateMemory failed",
                                       "vram vkCreateImageView failed"};
    if (!dev || !dev->device || !w || !h) return nullptr;
    rhi_texture *t = (rhi_texture *)calloc(1, sizeof *t);
    if (!t) return nullptr;
    t->width = w;
    t->height = h;
    t->bytes_per_texel = bpt;
    // Transfer source too, so that their content can be copied out and checked.
    if (!make_image(dev, w, h, format,
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, msg, &t->image, &t->memory, &t->view)) {
        rhi_destroy_texture(dev, t);
        return nullptr;
    }
    // Used for uploads outside a frame; inside a frame rhi_vk_staging_alloc supplies memory
    // instead.
    t->staging =
        rhi_vk_create_host_buffer(dev, (uint64_t)w * h * bpt, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0);
    if (!t->staging) {
        fprintf(stderr, "[rhi/vk] staging alloc failed\n");
        rhi_destroy_texture(dev, t);
        return nullptr;
    }
    t->sampled_set = alloc_set(dev, dev->texture_layout);
    if (!t->sampled_set) {
        fprintf(stderr, "[rhi/vk] vram vkAllocateDescriptorSets failed\n");
        rhi_destroy_texture(dev, t);
        return nullptr;
    }
    write_sampled_set(dev, t->sampled_set, t->view, dev->sampler_nearest);
    // Moves the new image into the shader-read layout at once, so it may be bound before its first
    // upload and later barriers can start from a known layout.
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    if (cmd) {
        image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        rhi_vk_end_one_shot(dev, cmd);
    }
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return t;
}

rhi_texture *rhi_create_vram_image(rhi_device *dev, uint32_t width, uint32_t height)
{
    // 16-bit unsigned integers, delivered to the shader as raw values and not scaled to 0..1.
    return rhi_vk_create_image(dev, width, height, VK_FORMAT_R16_UINT, 2);
}

rhi_texture *rhi_create_texture(rhi_device *dev, uint32_t width, uint32_t height)
{
    return rhi_vk_create_image(dev, width, height, VK_FORMAT_R8G8B8A8_UNORM, 4);
}

// A target to draw into and sample afterwards, in the swapchain's colour format. With
// sampled_depth its depth can be read by shaders too, which takes a different pass, an extra view
// and a second set. Returns null on failure, with nothing left behind.
static rhi_texture *rhi_vk_create_render_target(rhi_device *dev, uint32_t w, uint32_t h,
                                                int sampled_depth)
{
    static const image_messages color_msg = {
        "rt vkCreateImage failed", "rt: no device-local memory", "rt vkAllocateMemory failed",
        "rt vkCreateImageView failed"};
    static const image_messages depth_msg = {
        "rt depth vkCreateImage failed", "rt: no device-local memory (depth)",
        "rt depth vkAllocateMemory failed", "rt depth vkCreateImageView failed"};
    if (!dev || !dev->device || !w || !h) return nullptr;
    if (sampled_depth) {
        VkFormatProperties fp;
        VK(vkGetPhysicalDeviceFormatProperties)(dev->physical, dev->depth_format, &fp);
        // Attachment support does not imply that a format can be sampled, so this is asked before
        // anything is created.
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
            fprintf(stderr, "[rhi/vk] depth format %d not sampleable on this device\n",
                    (int)dev->depth_format);
            return nullptr;
        }
    }
    rhi_texture *t = (rhi_texture *)calloc(1, sizeof *t);
    if (!t) return nullptr;
    t->width = w;
    t->height = h;
    t->render_target = 1;
    t->bytes_per_texel = 4;
    if (!make_image(dev, w, h, dev->color_format,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, color_msg, &t->image, &t->memory, &t->view) ||
        !make_image(dev, w, h, dev->depth_format,
                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                        (sampled_depth ? VK_IMAGE_USAGE_SAMPLED_BIT : 0),
                    depth_stencil_aspects(), depth_msg, &t->depth_image, &t->depth_memory,
                    &t->depth_view)) {
        rhi_destroy_texture(dev, t);
        return nullptr;
    }
    // Chosen here once and kept in the texture, because the framebuffer and rhi_begin_target_pass
    // must use the same pass.
    t->render_pass = sampled_depth ? dev->rp_rt_ds : dev->rp_rt;
    t->framebuffer = make_framebuffer(dev, t->render_pass, t->view, t->depth_view, w, h);
    if (!t->framebuffer) {
        fprintf(stderr, "[rhi/vk] rt vkCreateFramebuffer failed\n");
        rhi_destroy_texture(dev, t);
        return nullptr;
    }
    if (sampled_depth) {
        // A view used for sampling may show depth or stencil but not both, so the attachment's
        // view cannot serve.
        t->depth_sample_view =
            make_view(dev, t->depth_image, dev->depth_format, VK_IMAGE_ASPECT_DEPTH_BIT);
        if (!t->depth_sample_view) {
            fprintf(stderr, "[rhi/vk] rt depth sample vkCreateImageView failed\n");
            rhi_destroy_texture(dev, t);
            return nullptr;
        }
        t->depth_set = alloc_set(dev, dev->texture_layout);
        if (!t->depth_set) {
            fprintf(stderr, "[rhi/vk] rt depth vkAllocateDescriptorSets failed\n");
            rhi_destroy_texture(dev, t);
            return nullptr;
        }
        write_sampled_set(dev, t->depth_set, t->depth_sample_view, dev->sampler_nearest);
    }
    t->sampled_set = alloc_set(dev, dev->texture_layout);
    if (!t->sampled_set) {
        fprintf(stderr, "[rhi/vk] rt vkAllocateDescriptorSets failed\n");
        rhi_destroy_texture(dev, t);
        return nullptr;
    }
    write_sampled_set(dev, t->sampled_set, t->view, dev->sampler_nearest);
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    if (cmd) {
        image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        // Depth joins the shader-read layout only when it may be sampled; otherwise the pass
        // itself sets its layout.
        if (sampled_depth)
            image_barrier(cmd, t->depth_image, depth_stencil_aspects(), VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT,
                          VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        rhi_vk_end_one_shot(dev, cmd);
    }
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return t;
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

void rhi_set_texture_linear(rhi_device *dev, rhi_texture *t)
{
    // The set is rewritten in place, so it must not be in use by a frame still in flight. Later
    // binds of the texture filter linearly.
    if (!dev || !t || !t->sampled_set) return;
    write_sampled_set(dev, t->sampled_set, t->view, dev->sampler_linear);
}

// Carves length bytes from this texture's chunks for the current frame slot. The bytes stay
// untouched until the slot comes round again, so several uploads per frame each need their own
// place. Returns 1 with the buffer, the mapped pointer and the offset, or 0 when memory ran out.
int rhi_vk_staging_alloc(rhi_device *dev, rhi_texture *t, uint64_t length, rhi_buffer **buffer,
                         void **mapped, uint64_t *offset)
{
    const uint32_t f = dev->frame;
    // First upload in this slot for this frame: its fence has passed, so the earlier bytes have
    // been copied and the chunks can be refilled from the start.
    if (t->chunk_frame[f] != S.frame_counter) {
        for (rhi_staging_chunk *c = t->chunks[f]; c; c = c->next)
            c->used = 0;
        t->chunk_frame[f] = S.frame_counter;
    }
    rhi_staging_chunk **tail = &t->chunks[f];
    for (rhi_staging_chunk *c = t->chunks[f]; c; c = c->next) {
        const uint64_t at = align4(c->used);
        // First fit. A chunk of 1000 bytes with 501 used continues at 504 and can still take 496.
        if (c->capacity >= at + length) {
            c->used = at + length;
            *buffer = c->buffer;
            *mapped = (uint8_t *)c->buffer->mapped + at;
            *offset = at;
            return 1;
        }
        // Ends up at the link of the last chunk, where a new one is appended.
        tail = &c->next;
    }
    const uint64_t whole = (uint64_t)t->width * t->height * t->bytes_per_texel;
    // At least the size of the whole image, so many small uploads share one chunk instead of
    // creating a buffer each.
    const uint64_t capacity = whole > length ? whole : length;
    rhi_staging_chunk *c = (rhi_staging_chunk *)calloc(1, sizeof *c);
    if (!c) return 0;
    c->buffer = rhi_vk_create_host_buffer(dev, capacity, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0);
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
    // Null for a one-shot until record_upload opens it.
    VkCommandBuffer cmd;
    rhi_buffer *buffer;
    uint8_t *mapped;
    // Where mapped lies within buffer; copy regions add it to their own offsets.
    uint64_t offset;
    int one_shot;
};

// Picks where the upload's bytes go, so the caller writes to u->mapped and need not know which
// case applies. Returns 0 only when an in-frame chunk could not be had.
static int begin_upload(rhi_device *dev, rhi_texture *t, uint64_t length, upload_target *u)
{
    memset(u, 0, sizeof *u);
    if (dev->frame_active) {
        void *m = nullptr;
        if (!rhi_vk_staging_alloc(dev, t, length, &u->buffer, &m, &u->offset)) return 0;
        u->mapped = (uint8_t *)m;
        // Recording into the open frame keeps the upload in order with draws: those recorded
        // before it still see the old texels. Copies are not allowed inside a render pass, so
        // uploads come between passes.
        u->cmd = dev->cmd[dev->frame];
        return 1;
    }
    // The texture's single staging buffer can be reused each time, because a one-shot is waited
    // for before the upload returns.
    u->buffer = t->staging;
    u->mapped = (uint8_t *)t->staging->mapped;
    u->one_shot = 1;
    return 1;
}

// Barrier, one copy of the regions, barrier; the one-shot is submitted and waited for.
static void record_upload(rhi_device *dev, rhi_texture *t, upload_target *u,
                          const VkBufferImageCopy *regions, uint32_t count)
{
    // The one-shot is opened only now, after the bytes are in place, so a failed upload leaves no
    // command buffer behind.
    if (u->one_shot) {
        u->cmd = rhi_vk_begin_one_shot(dev);
        if (!u->cmd) return;
    }
    // Earlier sampling of the image must finish before it is overwritten. The copy starts from the
    // tracked layout, which keeps the texels outside the regions.
    image_barrier(u->cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)t->layout,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    VK(vkCmdCopyBufferToImage)
    (u->cmd, u->buffer->buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, count, regions);
    image_barrier(u->cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    if (u->one_shot) rhi_vk_end_one_shot(dev, u->cmd);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

static VkBufferImageCopy region(uint64_t offset, int32_t x, int32_t y, int32_t w, int32_t h)
{
    VkBufferImageCopy r = {};
    // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed.
    r.bufferOffset = offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageOffset = {x, y, 0};
    r.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
    return r;
}

// Replaces the whole image from width * height tightly packed texels. Inside a frame the bytes go
// through a chunk, outside through the staging buffer with a wait for the queue.
static void update_image(rhi_device *dev, rhi_texture *t, const void *pixels)
{
    if (!dev || !t || !t->staging) return;
    if (!pixels) {
        fprintf(stderr, "[rhi/vk] update_image: NULL pixels (tex %ux%u)\n", t->width, t->height);
        return;
    }
    const uint64_t size = (uint64_t)t->width * t->height * t->bytes_per_texel;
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
    // A caller with a bad rectangle tends to repeat it each frame, so only the first is reported.
    if (S.warned_region) return;
    S.warned_region = 1;
    fprintf(stderr, "[rhi/vk] upload region (%d,%d %dx%d) outside the %ux%u image: left out\n", x,
            y, w, h, t->width, t->height);
}

// Uploads n rectangles with one copy command. The texels come either from full, an image-sized
// array read row by row, or from packed, laid out as rhi_vk_pack_rects describes. Exactly one of
// the two is given. Null pointers and the texture are checked by the callers.
static void rhi_vk_update_image_rects(rhi_device *dev, rhi_texture *t, const void *full,
                                      const void *packed, const rhi_upload_rect *rects, int n)
{
    if (n < 1) return;
    const uint64_t image_bytes = (uint64_t)t->width * t->height * t->bytes_per_texel;
    uint64_t offsets[RHI_MAX_RECT_REGIONS];
    // Packed only when the count fits, because offsets has room for RHI_MAX_RECT_REGIONS entries.
    const uint64_t total =
        n <= RHI_MAX_RECT_REGIONS ? rhi_vk_pack_rects(rects, n, t->bytes_per_texel, offsets) : 0;
    if (n > RHI_MAX_RECT_REGIONS || total > image_bytes) {
        // Too many rectangles, or more bytes than the image itself: one whole upload is cheaper
        // and needs no batching. Packed callers have no full image to fall back on, so nothing is
        // uploaded for them.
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
            // Source and destination share the same layout, so a rectangle moves in one piece.
            memcpy(dst + offsets[i], (const uint8_t *)packed + offsets[i], row * (uint64_t)r.h);
        } else {
            // Gathers the rows out of the wide image. For an image 256 wide at 2 bytes, the pitch
            // is 512, so row y of a rectangle at (8, 4) starts at 512 * (4 + y) + 16.
            for (int32_t y = 0; y < r.h; y++)
                memcpy(dst + offsets[i] + row * (uint64_t)y,
                       (const uint8_t *)full + pitch * (uint64_t)(r.y + y) +
                           (uint64_t)r.x * t->bytes_per_texel,
                       row);
        }
        regions[count++] = region(base + offsets[i], r.x, r.y, r.w, r.h);
    }
    // Every rectangle may have been left out, and Vulkan does not accept a copy with no regions.
    if (count) record_upload(dev, t, &u, regions, count);
}

// full_pixels is the complete image; only the listed parts are read from it and uploaded.
void rhi_update_texture_rects(rhi_device *dev, rhi_texture *t, const void *full_pixels,
                              const rhi_upload_rect *rects, int count)
{
    if (!dev || !t || !t->staging || !rects || !full_pixels) return;
    rhi_vk_update_image_rects(dev, t, full_pixels, nullptr, rects, count);
}

// Takes any number of rectangles with their texels packed back to back and uploads them in
// batches. Each batch is packed from offset 0, so the stream position after a batch is rounded up
// to 4 to match. When the data runs short, the batches already done stay and the rest is dropped.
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
            if (!S.warned_packed) {
                S.warned_packed = 1;
                fprintf(stderr,
                        "[rhi/vk] upload rectangles need %llu packed bytes, %llu given: left out\n",
                        (unsigned long long)bytes, (unsigned long long)left);
            }
            return;
        }
        rhi_vk_update_image_rects(dev, t, nullptr, k, rects + done, n);
        // A batch of 6 bytes advances the stream by 8. At the very end the padding may be missing,
        // so the step is held to what is left.
        const uint64_t step = align4(bytes) < left ? align4(bytes) : left;
        k += step;
        left -= step;
        done += n;
    }
}

// Each tile brings its own pixel pointer. Empty tiles and tiles outside the image are skipped, and
// the list is cut off at the region limit or when the bytes would exceed the image. Tiles past the
// cut are not uploaded.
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
        // Tile texels are 4 bytes, so every tile size is a multiple of 4 and the offsets below
        // need no padding.
        const uint64_t bytes = (uint64_t)tl.w * (uint64_t)tl.h * 4;
        if (total + bytes > image_bytes) break;
        total += bytes;
        // Keeps the index, so the second loop repeats none of the tests.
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
    // Grows when needed and does not shrink. Growing destroys the old buffer and its contents, so
    // the caller must have taken what it held and the GPU must be done with it.
    if (*buf && (*buf)->size >= size) return 1;
    rhi_destroy_buffer(dev, *buf);
    *buf = rhi_vk_create_host_buffer(dev, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1);
    return *buf != nullptr;
}

// The image must already be in the transfer-source layout; no barrier is recorded here.
static void copy_image_to_buffer(VkCommandBuffer cmd, VkImage image, VkBuffer buffer, uint32_t w,
                                 uint32_t h)
{
    VkBufferImageCopy r = region(0, 0, 0, (int32_t)w, (int32_t)h);
    VK(vkCmdCopyImageToBuffer)(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &r);
}

// Synchronous picture of the offscreen image as RGBA, opaque. It drains the GPU twice, before and
// after the copy, so it suits screenshots rather than every frame. Returns 0 when pixels is null
// or too small.
int rhi_read_screen(rhi_device *dev, void *pixels, size_t capacity, uint32_t *width,
                    uint32_t *height)
{
    if (!dev) return 0;
    // The size is reported even when the call goes on to fail, so a caller can ask first, allocate
    // width * height * 4 bytes and call again.
    if (width) *width = dev->width;
    if (height) *height = dev->height;
    const uint64_t need = (uint64_t)dev->width * dev->height * 4;
    if (!pixels || capacity < need || !dev->width || !dev->height || !dev->off_color) return 0;
    VK(vkDeviceWaitIdle)(dev->device);
    if (!ensure_readback(dev, &dev->screen_readback, need)) return 0;
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    if (!cmd) return 0;
    // Relies on the main pass having left the image in the transfer-source layout.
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
    // Measured against the size at capture time, which may differ from the present one after a
    // resize.
    if (pixels && capacity >= (uint64_t)s->width * s->height * 4) {
        rhi_vk_swizzle_to_rgba(dev->color_format, s->buffer->mapped, pixels, s->width, s->height);
        if (width) *width = s->width;
        if (height) *height = s->height;
        if (tag) *tag = s->tag;
        delivered = 1;
    }
    // A capture that did not fit is dropped, so an undersized caller loses it but does not block
    // the next one.
    s->pending = 0;
    return delivered;
}

// Capture without a stall: delivers what this slot recorded the last time it was used, then
// records a new copy into the open frame. The slot's fence was waited for at begin, so the old
// copy is complete. With two slots a picture arrives two frames late, and out_tag says which frame
// it was.
int rhi_read_frame_async(rhi_device *dev, uint64_t tag, void *pixels, size_t capacity,
                         uint32_t *width, uint32_t *height, uint64_t *out_tag)
{
    if (!dev || !dev->frame_active) return 0;
    rhi_capture_slot *s = &dev->frame_capture[dev->frame];
    int delivered = 0;
    // Must come before the new copy, which reuses the buffer or replaces it with a larger one.
    if (s->pending && s->buffer && s->width && s->height)
        delivered = deliver_capture(dev, s, pixels, capacity, width, height, out_tag);
    if (dev->width && dev->height &&
        ensure_readback(dev, &s->buffer, (uint64_t)dev->width * dev->height * 4)) {
        copy_image_to_buffer(dev->cmd[dev->frame], dev->off_color, s->buffer->buffer, dev->width,
                             dev->height);
        s->pending = 1;
        // The size is kept with the capture, as the swapchain may have changed by the time it is
        // read.
        s->width = dev->width;
        s->height = dev->height;
        s->tag = tag;
    }
    return delivered;
}

// The same two-frame delay for a render target, with its own slots so both kinds may be used in
// one frame. No tag is kept. Call it between passes, after the target's own pass has ended.
int rhi_read_target_async(rhi_device *dev, rhi_texture *t, void *pixels, size_t capacity,
                          uint32_t *width, uint32_t *height)
{
    if (!dev || !dev->frame_active || !t || !t->render_target) return 0;
    rhi_capture_slot *s = &dev->target_capture[dev->frame];
    int delivered = 0;
    if (s->pending && s->buffer && s->width && s->height)
        delivered = deliver_capture(dev, s, pixels, capacity, width, height, nullptr);
    if (!ensure_readback(dev, &s->buffer, (uint64_t)t->width * t->height * 4)) return delivered;
    VkCommandBuffer cmd = dev->cmd[dev->frame];
    // The target pass leaves colour in the shader-read layout, so it is moved to transfer source
    // for the copy and back afterwards.
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    copy_image_to_buffer(cmd, t->image, s->buffer->buffer, t->width, t->height);
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    s->pending = 1;
    s->width = t->width;
    s->height = t->height;
    return delivered;
}

// Fetches a pending frame capture outside the normal cycle, for example when no further frames
// will come. It waits for the device, so recorded copies are complete. With tags 7 and 8 pending
// it returns 7, and a second call returns 8.
int rhi_read_latest_frame(rhi_device *dev, void *pixels, size_t capacity, uint32_t *width,
                          uint32_t *height, uint64_t *out_tag)
{
    if (!dev || !dev->device) return 0;
    VK(vkDeviceWaitIdle)(dev->device);
    rhi_capture_slot *pick = nullptr;
    for (int i = 0; i < RHI_FRAMES; i++) {
        rhi_capture_slot *s = &dev->frame_capture[i];
        if (!s->pending || !s->buffer || !s->width || !s->height) continue;
        // Lowest tag first, so captures come out in order as long as the caller's tags rise.
        if (!pick || s->tag < pick->tag) pick = s;
    }
    if (!pick) return 0;
    return deliver_capture(dev, pick, pixels, capacity, width, height, out_tag);
}

// Synchronous counterpart of rhi_read_target_async for one render target. Its buffer is made and
// destroyed within the call, unlike the kept one of rhi_read_screen. The size is reported even
// when pixels does not fit.
int rhi_read_texture(rhi_device *dev, rhi_texture *t, void *pixels, size_t capacity,
                     uint32_t *width, uint32_t *height)
{
    if (!dev || !t || !t->render_target) return 0;
    if (width) *width = t->width;
    if (height) *height = t->height;
    const uint64_t need = (uint64_t)t->width * t->height * 4;
    if (!pixels || capacity < need || !t->width || !t->height) return 0;
    VK(vkDeviceWaitIdle)(dev->device);
    rhi_buffer *b = rhi_vk_create_host_buffer(dev, need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1);
    if (!b) return 0;
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    if (!cmd) {
        rhi_destroy_buffer(dev, b);
        return 0;
    }
    // Starts from the tracked layout, as the target may have been used in different ways before.
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)t->layout,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    copy_image_to_buffer(cmd, t->image, b->buffer, t->width, t->height);
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    rhi_vk_end_one_shot(dev, cmd);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    rhi_vk_swizzle_to_rgba(dev->color_format, b->mapped, pixels, t->width, t->height);
    rhi_destroy_buffer(dev, b);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Facts and statistics

uint64_t rhi_frame_counter(const rhi_device *dev)
{
    // One counter for all devices; the argument does not select anything.
    return S.frame_counter;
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
    // Copies no more than the kinds that exist, so entries of out beyond STALL_COUNT keep their
    // old values.
    for (int i = 0; i < count && i < STALL_COUNT; i++) {
        out[i] = S.stall_ns[i];
        S.stall_ns[i] = 0;
    }
}

float rhi_refresh_hz(const rhi_device *dev)
{
    // 0 also when the display did not report a rate.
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
    // Judged by the mode in use, not the one requested: rhi_vk_choose_present_mode may have fallen
    // back to FIFO although vsync was turned off.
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
    // The text is filled in when the device is picked.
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
    // Queried from the driver on each call and not cached. 0 means unknown, not unlimited.
    if (!dev || !dev->physical) return 0;
    VkPhysicalDeviceProperties p;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &p);
    return p.limits.maxImageDimension2D;
}

bool rhi_imgui_init_info(const rhi_device *dev, rhi_imgui_info *out)
{
    // Interface drawing needs a window. On false, out keeps whatever it held.
    if (!dev || !out || dev->headless) return false;
    out->instance = dev->instance;
    out->physical_device = dev->physical;
    out->device = dev->device;
    out->queue_family = dev->gfx_family;
    out->queue = dev->gfx_queue;
    // The interface may also be drawn in other passes made here, since they share formats and
    // dependencies with this one.
    out->render_pass = dev->rp_main_clear;
    out->image_count = dev->image_count < 2 ? 2 : dev->image_count;
    out->api_version = VK_API_VERSION_1_2;
    return true;
}

int rhi_get_vsync(const rhi_device *dev)
{
    // The requested mode; -1 means automatic and is also the answer for a null device.
    return dev ? dev->vsync_mode : -1;
}
int rhi_recreate_pending(const rhi_device *dev)
{
    return dev ? dev->recreate_pending : 0;
}

void rhi_swapchain_size(const rhi_device *dev, uint32_t *width, uint32_t *height)
{
    // Zero for a null device. The sizes are those of the swapchain in use, which can lag behind
    // the window until a rebuild.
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
// Swapchain choices

VkPresentModeKHR rhi_vk_choose_present_mode(int vsync_mode, const char *present_mode_switch,
                                            int has_immediate, int has_mailbox)
{
    // FIFO is the one mode Vulkan requires every surface to support, so it is returned without a
    // check and serves as the fallback throughout.
    if (vsync_mode == 1) return VK_PRESENT_MODE_FIFO_KHR;
    if (vsync_mode == 0) {
        // Immediate comes before mailbox because it does not hold the image back for a refresh at
        // all.
        if (has_immediate) {
            fprintf(stderr, "[rhi/vk] present mode: immediate (--vsync 0)\n");
            return VK_PRESENT_MODE_IMMEDIATE_KHR;
        }
        if (has_mailbox) {
            fprintf(stderr, "[rhi/vk] present mode: mailbox (--vsync 0; immediate unsupported)\n");
            return VK_PRESENT_MODE_MAILBOX_KHR;
        }
        fprintf(stderr,
                "[rhi/vk] --vsync 0 but no vsync-OFF present mode supported; using FIFO (vsync)\n");
        return VK_PRESENT_MODE_FIFO_KHR;
    }
    // Reached when vsync_mode is neither 0 nor 1: the environment switch decides, and a missing or
    // unknown word means FIFO.
    if (!present_mode_switch) return VK_PRESENT_MODE_FIFO_KHR;
    const int immediate = strcmp(present_mode_switch, "immediate") == 0;
    const int mailbox = strcmp(present_mode_switch, "mailbox") == 0;
    if (!immediate && !mailbox) return VK_PRESENT_MODE_FIFO_KHR;
    if ((immediate && has_immediate) || (mailbox && has_mailbox)) {
        fprintf(stderr, "[rhi/vk] present mode: %s (vsync OFF)\n", present_mode_switch);
        return immediate ? VK_PRESENT_MODE_IMMEDIATE_KHR : VK_PRESENT_MODE_MAILBOX_KHR;
    }
    fprintf(stderr, "[rhi/vk] present mode '%s' unsupported by surface; using FIFO (vsync)\n",
            present_mode_switch);
    return VK_PRESENT_MODE_FIFO_KHR;
}

// One more than the minimum, so that a further image can be acquired while the driver holds its
// own. A max_images of 0 means no upper limit. Minimum 2 with maximum 0 gives 3, and minimum 3
// with maximum 3 stays 3.
uint32_t rhi_vk_image_count(uint32_t min_images, uint32_t max_images)
{
    uint32_t n = min_images + 1;
    if (max_images && max_images < n) n = max_images;
    return n < RHI_MAX_IMAGES ? n : RHI_MAX_IMAGES;
}

// Allows one and a half refresh periods: 60 Hz gives 25 ms and 144 Hz about 10.4 ms, while 30 Hz
// would be 50 ms and is held to 40. The limits are 4 and 40 ms.
uint64_t rhi_vk_acquire_budget_ns(float refresh_hz)
{
    // Written as a negation so that NaN also takes the default, along with 0 for an unknown rate.
    if (!(refresh_hz > 1.0f)) return 25000000;
    float ns = 1.5e9f / refresh_hz;
    if (ns < 4000000.0f) ns = 4000000.0f;
    if (ns > 40000000.0f) ns = 40000000.0f;
    return (uint64_t)ns;
}

// A size must hold this long, 150 ms, before the swapchain follows it.
static const uint64_t DEBOUNCE_NS = 150000000;

// Returns 1 when the size may be acted on. Every change restarts the clock, so dragging a window
// border causes one rebuild at the end instead of one per step. A size first seen at 1000 ms is
// accepted from 1150 ms on.
int rhi_vk_debounce(rhi_vk_debounce_state *st, uint32_t width, uint32_t height, uint64_t now)
{
    // A zero size is passed through without a delay or a new timestamp.
    if (!width || !height) return 1;
    if (width != st->width || height != st->height) {
        st->width = width;
        st->height = height;
        st->since_ns = now;
        return 0;
    }
    return now - st->since_ns >= DEBOUNCE_NS;
}

// ---------------------------------------------------------------------------------------------
// Swapchain

static int rhi_vk_present_mode_supported(rhi_device *dev, VkPresentModeKHR mode)
{
    uint32_t n = 0;
    VK(vkGetPhysicalDeviceSurfacePresentModesKHR)(dev->physical, dev->surface, &n, nullptr);
    VkPresentModeKHR modes[16];
    // Modes past the sixteenth are not seen and would count as unsupported.
    if (n > 16) n = 16;
    VK(vkGetPhysicalDeviceSurfacePresentModesKHR)(dev->physical, dev->surface, &n, modes);
    for (uint32_t i = 0; i < n; i++)
        if (modes[i] == mode) return 1;
    return 0;
}

// Returns 0 when the window or its display mode is unknown; rhi_vk_acquire_budget_ns then uses its
// default.
static float display_refresh_hz(SDL_Window *window)
{
    if (!window) return 0.0f;
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode;
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0.0f;
    return (float)mode.refresh_rate;
}

// Makes a swapchain for the current surface size and stores size, format, images and acquire
// budget in dev. The previous one must already be destroyed, as it is not handed over. Returns 0
// with the swapchain null when the window has no area or a call fails, and the caller may retry
// later.
static int create_swapchain(rhi_device *dev)
{
    VkSurfaceCapabilitiesKHR caps;
    VK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)(dev->physical, dev->surface, &caps);
    VkExtent2D extent = caps.currentExtent;
    // This value means that the surface takes its size from the swapchain, so the window's pixel
    // size is used, held within the surface's limits.
    if (extent.width == 0xFFFFFFFFu) {
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(dev->window, &w, &h);
        extent.width = (uint32_t)(w < 0 ? 0 : w);
        extent.height = (uint32_t)(h < 0 ? 0 : h);
        if (extent.width < caps.minImageExtent.width) extent.width = caps.minImageExtent.width;
        if (extent.width > caps.maxImageExtent.width) extent.width = caps.maxImageExtent.width;
        if (extent.height < caps.minImageExtent.height) extent.height = caps.minImageExtent.height;
        if (extent.height > caps.maxImageExtent.height) extent.height = caps.maxImageExtent.height;
    }
    if (!extent.width || !extent.height) return 0; // a minimised window

    uint32_t nf = 0;
    VK(vkGetPhysicalDeviceSurfaceFormatsKHR)(dev->physical, dev->surface, &nf, nullptr);
    if (!nf) {
        fprintf(stderr, "[rhi/vk] create_swapchain: surface reports zero formats\n");
        return 0;
    }
    VkSurfaceFormatKHR *formats = (VkSurfaceFormatKHR *)calloc(nf, sizeof *formats);
    if (!formats) {
        fprintf(stderr, "[rhi/vk] create_swapchain: OOM for %u surface formats\n", nf);
        return 0;
    }
    VK(vkGetPhysicalDeviceSurfaceFormatsKHR)(dev->physical, dev->surface, &nf, formats);
    // The first format is the fallback. BGRA without an sRGB format is preferred, so colours are
    // stored as written, with no conversion by the hardware.
    VkSurfaceFormatKHR chosen = formats[0];
    for (uint32_t i = 0; i < nf; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM &&
            formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            chosen = formats[i];
            break;
        }
    free(formats);

    const uint32_t count = rhi_vk_image_count(caps.minImageCount, caps.maxImageCount);
    dev->present_mode = rhi_vk_choose_present_mode(
        dev->vsync_mode, env_switch_text(ENV_PRESENT_MODE),
        rhi_vk_present_mode_supported(dev, VK_PRESENT_MODE_IMMEDIATE_KHR),
        rhi_vk_present_mode_supported(dev, VK_PRESENT_MODE_MAILBOX_KHR));

    VkSwapchainCreateInfoKHR ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = dev->surface;
    ci.minImageCount = count;
    ci.imageFormat = chosen.format;
    ci.imageColorSpace = chosen.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    // Transfer destination is what the presenting blits need.
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = dev->present_mode;
    ci.clipped = VK_TRUE;
    const VkResult r = VK(vkCreateSwapchainKHR)(dev->device, &ci, nullptr, &dev->swapchain);
    if (r != VK_SUCCESS) {
        dev->swapchain = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateSwapchainKHR failed: %d\n", (int)r);
        return 0;
    }
    dev->width = extent.width;
    dev->height = extent.height;
    dev->color_format = chosen.format;
    // The driver may create more images than were asked for; no more than the arrays hold are
    // fetched. VK_INCOMPLETE is positive and passes the test.
    uint32_t n = RHI_MAX_IMAGES;
    if (VK(vkGetSwapchainImagesKHR)(dev->device, dev->swapchain, &n, dev->images) < 0) n = 0;
    dev->image_count = n;
    // No frame has drawn to the new images, and the old entries may name fences that have been
    // destroyed.
    for (int i = 0; i < RHI_MAX_IMAGES; i++)
        dev->image_fences[i] = VK_NULL_HANDLE;

    // Read again at each creation, since the window may have moved to another display.
    dev->refresh_hz = display_refresh_hz(dev->window);
    dev->acquire_budget_ns = rhi_vk_acquire_budget_ns(dev->refresh_hz);
    fprintf(stderr, "[rhi/vk] swapchain: %u image(s), acquire budget %.1f ms (refresh %.3f Hz)\n",
            dev->image_count, (double)dev->acquire_budget_ns / 1e6, (double)dev->refresh_hz);
    return 1;
}

// Images that hold finished pictures between drawing and presenting, equal to the swapchain in
// size and format so the blits copy one to one. They are only transfer source and target, hence no
// view and an empty view message.
static int rhi_vk_create_stage_images(rhi_device *dev)
{
    static const image_messages msg = {"stage vkCreateImage failed", "no device-local memory type",
                                       "stage vkAllocateMemory failed", ""};
    for (int i = 0; i < RHI_STAGES; i++) {
        if (!make_image(dev, dev->width, dev->height, dev->color_format,
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0, msg,
                        &dev->stage_images[i], &dev->stage_memory[i], nullptr))
            return 0;
        dev->stage_layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    return 1;
}

static void window_pixel_size(rhi_device *dev, uint32_t *w, uint32_t *h)
{
    int iw = 0, ih = 0;
    if (dev->window) SDL_GetWindowSizeInPixels(dev->window, &iw, &ih);
    *w = iw > 0 ? (uint32_t)iw : 0;
    *h = ih > 0 ? (uint32_t)ih : 0;
}

// An abandoned acquire can leave a semaphore signalled, and Vulkan has no call to reset one, so
// all are replaced. The device must be idle. New fences start signalled, which frees every frame
// and present step.
static void recreate_sync_objects(rhi_device *dev)
{
    for (int i = 0; i < RHI_FRAMES; i++) {
        if (dev->img_avail[i]) VK(vkDestroySemaphore)(dev->device, dev->img_avail[i], nullptr);
        if (dev->in_flight[i]) VK(vkDestroyFence)(dev->device, dev->in_flight[i], nullptr);
        dev->img_avail[i] = make_semaphore(dev);
        dev->in_flight[i] = make_signalled_fence(dev);
    }
    for (int i = 0; i < RHI_STAGES; i++) {
        if (dev->pimg_avail[i]) VK(vkDestroySemaphore)(dev->device, dev->pimg_avail[i], nullptr);
        if (dev->pfence[i]) VK(vkDestroyFence)(dev->device, dev->pfence[i], nullptr);
        dev->pimg_avail[i] = make_semaphore(dev);
        dev->pfence[i] = make_signalled_fence(dev);
    }
    dev->image_acquired = 0;
}

// Rebuilds everything that depends on the window size, between frames. It returns 0 without
// touching anything while the size is still changing or a recent attempt is too fresh. After a
// failed attempt recreate_pending stays set, so the next begin tries again. In both cases the
// caller skips its frame.
static int rhi_vk_recreate_swapchain(rhi_device *dev)
{
    // A resize announced through rhi_notify_resize is final, so it skips the debounce.
    if (!dev->resize_forced) {
        uint32_t w, h;
        window_pixel_size(dev, &w, &h);
        rhi_vk_debounce_state st = {dev->last_size_w, dev->last_size_h, dev->last_size_ns};
        const int go = rhi_vk_debounce(&st, w, h, now_ns());
        // The state is written back even when the answer is no, as the clock depends on it.
        dev->last_size_w = st.width;
        dev->last_size_h = st.height;
        dev->last_size_ns = st.since_ns;
        if (!go) return 0;
    }
    // Spaces attempts at least 16 ms apart, so a rebuild that keeps failing does not drain the
    // device in a tight loop.
    if (dev->recreate_holdoff_ns && now_ns() < dev->recreate_holdoff_ns) return 0;
    const uint64_t t0 = now_ns();
    VK(vkDeviceWaitIdle)(dev->device);
    // Present ids belong to a swapchain, so the new one counts from 1 again.
    dev->next_present_id = 1;
    dev->last_presented_id = 0;
    dev->last_completed_id = 0;
    recreate_sync_objects(dev);
    rhi_vk_destroy_swapchain_resources(dev);
    // Evaluated in this order and stopped at the first failure: the later steps need the new size
    // and format.
    const int ok =
        create_swapchain(dev) && rhi_vk_create_offscreen(dev) && rhi_vk_create_stage_images(dev);
    if (ok) {
        // One per image of the new swapchain, whose number may have changed. Their predecessors
        // were destroyed with the old resources.
        for (uint32_t i = 0; i < dev->image_count; i++)
            dev->render_done[i] = make_semaphore(dev);
        dev->recreate_pending = 0;
        if (dev->resize_forced) {
            dev->resize_forced = 0;
            // Records the size just adopted as stable, so that the next unforced rebuild starts
            // its debounce from it.
            window_pixel_size(dev, &dev->last_size_w, &dev->last_size_h);
            dev->last_size_ns = now_ns();
        }
    }
    const uint64_t t1 = now_ns();
    add_stall(STALL_RECREATE, "recreate", t1 - t0);
    // Set after failures as well as successes.
    dev->recreate_holdoff_ns = t1 + 16000000;
    return ok;
}

// Only raises the flag; the rebuild happens at the next begin or stage acquire and still goes
// through the debounce.
void rhi_request_recreate(rhi_device *dev)
{
    if (dev) dev->recreate_pending = 1;
}

// For a resize that is known to be complete. It clears both delays, so the very next begin
// rebuilds and acquires.
void rhi_notify_resize(rhi_device *dev)
{
    if (!dev) return;
    dev->recreate_pending = 1;
    dev->resize_forced = 1;
    dev->recreate_holdoff_ns = 0;
    dev->acquire_backoff_ns = 0;
}

void rhi_set_vsync(rhi_device *dev, int mode)
{
    // An unchanged mode causes no rebuild.
    if (!dev || dev->vsync_mode == mode) return;
    dev->vsync_mode = mode;
    // The present mode is fixed when a swapchain is made, so a change needs a new one.
    if (!dev->headless) dev->recreate_pending = 1;
}

// ---------------------------------------------------------------------------------------------
// Recording

static VkCommandBuffer recording(const rhi_device *dev)
{
    return dev && dev->frame_active ? dev->cmd[dev->frame] : VK_NULL_HANDLE;
}

// Viewports are flipped so that +y points up in normalised device coordinates.
static void set_flipped_viewport(VkCommandBuffer cmd, uint32_t w, uint32_t h)
{
    // Starting at the bottom with a negative height turns the image over, since Vulkan's own y
    // axis points down. Vulkan has allowed this since 1.1. The scissor stays in ordinary top-left
    // pixels.
    VkViewport vp = {0.0f, (float)h, (float)w, -(float)h, 0.0f, 1.0f};
    VK(vkCmdSetViewport)(cmd, 0, 1, &vp);
    VkRect2D sc = {{0, 0}, {w, h}};
    VK(vkCmdSetScissor)(cmd, 0, 1, &sc);
}

static void begin_pass(VkCommandBuffer cmd, VkRenderPass rp, VkFramebuffer fb, uint32_t w,
                       uint32_t h, const float color[4])
{
    // Indexed by attachment: colour, then depth at 1 (farthest) and stencil 0. The colour value is
    // ignored by a pass that loads its colour, but depth and stencil are cleared in every pass.
    VkClearValue clears[2] = {};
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

// Starts drawing to the offscreen image with a cleared picture. The colour is remembered for
// rhi_begin_main_pass_load, and the target size for scissors and clears. A pass must be ended
// before another begins.
void rhi_begin_main_pass(rhi_device *dev, float r, float g, float b, float a)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    const float color[4] = {r, g, b, a};
    memcpy(dev->clear_color, color, sizeof color);
    dev->target_width = dev->width;
    dev->target_height = dev->height;
    begin_pass(cmd, dev->rp_main_clear, dev->off_framebuffer, dev->width, dev->height, color);
    set_flipped_viewport(cmd, dev->width, dev->height);
    // Depth bias is dynamic state for pipelines that use it, so it needs a value before the first
    // such draw.
    VK(vkCmdSetDepthBias)(cmd, 0.0f, 0.0f, 0.0f);
}

// Continues on the existing offscreen picture, with fresh depth and stencil. The picture must be
// in the transfer-source layout, where a main pass or rhi_offscreen_to_transfer_src leaves it.
void rhi_begin_main_pass_load(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // The loading pass declares the colour-attachment layout as its initial one, so the image has
    // to be moved there first.
    image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_ACCESS_TRANSFER_READ_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    dev->target_width = dev->width;
    dev->target_height = dev->height;
    begin_pass(cmd, dev->rp_main_load, dev->off_framebuffer, dev->width, dev->height,
               dev->clear_color);
    set_flipped_viewport(cmd, dev->width, dev->height);
}

void rhi_end_pass(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (cmd) VK(vkCmdEndRenderPass)(cmd);
}

// Draws into a render target with colour, depth and stencil cleared. Ignores textures that are not
// render targets, which have no framebuffer. Scissors and clears then follow the target's size,
// not the swapchain's. End it with rhi_end_target_pass.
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
    // The pass itself made this transition; the field only has to follow, so later barriers start
    // from the right layout.
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

void rhi_set_viewport(rhi_device *dev, uint32_t width, uint32_t height)
{
    VkCommandBuffer cmd = recording(dev);
    // Also resets the scissor to the same area. target_width and target_height stay, so
    // rhi_reset_scissor returns to the full target.
    if (cmd) set_flipped_viewport(cmd, width, height);
}

void rhi_target_size(const rhi_device *dev, uint32_t *width, uint32_t *height)
{
    if (width) *width = dev ? dev->target_width : 0;
    if (height) *height = dev ? dev->target_height : 0;
}

// Clears one aspect over the whole target in the middle of a pass, to draw a further layer on top
// of what is there. It must be called inside a pass and is not limited by the scissor.
static void clear_aspect(rhi_device *dev, VkImageAspectFlags aspect)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    VkClearAttachment ca = {};
    ca.aspectMask = aspect;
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

void rhi_offscreen_to_shader_read(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Lets a later pass sample the picture the main pass drew. The image must be in the
    // transfer-source layout, and rhi_offscreen_to_transfer_src or rhi_offscreen_to_attachment
    // takes it out of this state again.
    image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

void rhi_offscreen_to_transfer_src(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Undoes rhi_offscreen_to_shader_read, restoring the layout that the blits and
    // rhi_begin_main_pass_load expect.
    image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
}

void rhi_offscreen_to_attachment(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Leads from sampling straight to drawing, for a pass that begins in the colour-attachment
    // layout.
    image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
}

// Binds the offscreen picture as a linearly filtered texture. The image must be in the shader-read
// layout when the draw runs, and a pipeline must be bound.
void rhi_bind_offscreen_sampled(rhi_device *dev, uint32_t set_index)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !dev->bound_layout) return;
    const uint32_t f = dev->frame;
    // One set per frame slot, allocated on first use: the other slot's set may still be read by
    // the GPU and so cannot be rewritten.
    if (!dev->off_sampled_set[f]) {
        dev->off_sampled_set[f] = alloc_set(dev, dev->texture_layout);
        if (!dev->off_sampled_set[f]) {
            fprintf(stderr, "[rhi/vk] off_sampled_set alloc failed\n");
            return;
        }
        dev->off_sampled_generation[f] = 0;
    }
    // The view changed with a swapchain rebuild. Only this slot's set is updated, which its fence
    // permits; the other follows in its own frame.
    if (dev->off_sampled_generation[f] != dev->offscreen_generation) {
        write_sampled_set(dev, dev->off_sampled_set[f], dev->off_color_view, dev->sampler_linear);
        dev->off_sampled_generation[f] = dev->offscreen_generation;
    }
    VK(vkCmdBindDescriptorSets)
    (cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, set_index, 1,
     &dev->off_sampled_set[f], 0, nullptr);
}

// Blits a source rectangle, given by two corners, over the whole of a dw by dh destination,
// scaling when the sizes differ.
static VkImageBlit whole_blit(int32_t sx0, int32_t sy0, int32_t sx1, int32_t sy1, int32_t dw,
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

// Puts the finished picture on the acquired swapchain image and leaves it ready to present. Call
// it after the last pass and before rhi_end_frame. Staged frames hold no image, so it does nothing
// for them.
void rhi_blit_offscreen_to_swapchain(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || dev->headless || !dev->frame_has_image) return;
    VkImage image = dev->images[dev->image_index];
    image_barrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const int32_t w = (int32_t)dev->width, h = (int32_t)dev->height;
    const VkImageBlit b = whole_blit(0, 0, w, h, w, h);
    VK(vkCmdBlitImage)
    (cmd, dev->off_color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
    // No destination access is named, as the present waits on the submit's semaphore and not on
    // this barrier.
    image_barrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

// Copies a rectangle of the offscreen picture, scaled to fill the target. The offscreen image must
// be in the transfer-source layout. The rectangle is not clipped here, so it has to lie inside the
// picture.
void rhi_blit_offscreen_to_texture(rhi_device *dev, rhi_texture *t, int32_t x, int32_t y, int32_t w,
                                   int32_t h)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !t || !t->render_target) return;
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)t->layout,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageBlit b = whole_blit(x, y, x + w, y + h, (int32_t)t->width, (int32_t)t->height);
    VK(vkCmdBlitImage)
    (cmd, dev->off_color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Returns a processed target to the offscreen image, scaled to its size. The offscreen image must
// arrive in the shader-read layout, as after rhi_offscreen_to_shader_read, and leaves in transfer
// source, ready for the display blit.
void rhi_blit_target_to_offscreen(rhi_device *dev, rhi_texture *t)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !t || !t->render_target) return;
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageBlit b = whole_blit(0, 0, (int32_t)t->width, (int32_t)t->height,
                                     (int32_t)dev->width, (int32_t)dev->height);
    VK(vkCmdBlitImage)
    (cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dev->off_color,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    // The transfer-source layout is where the display blit and the readbacks look for the picture.
    image_barrier(cmd, dev->off_color, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    image_barrier(cmd, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    t->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Copies one target over another, scaling with nearest filtering, and leaves both readable by
// shaders. The two must be different, since the same image cannot be in both transfer layouts at
// once. To be called between passes.
void rhi_blit_target(rhi_device *dev, rhi_texture *dst, rhi_texture *src)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !dst || !src || !dst->render_target || !src->render_target) return;
    image_barrier(cmd, src->image, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    image_barrier(cmd, dst->image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)dst->layout,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageBlit b = whole_blit(0, 0, (int32_t)src->width, (int32_t)src->height,
                                     (int32_t)dst->width, (int32_t)dst->height);
    VK(vkCmdBlitImage)
    (cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    image_barrier(cmd, dst->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    image_barrier(cmd, src->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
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
    // Remembered because descriptor binds and push constants need the layout of the current
    // pipeline. Bind functions do nothing while it is null, so a pipeline comes first.
    dev->bound_layout = p->layout;
    dev->bound_push_stages = p->push_stages;
    VK(vkCmdBindPipeline)(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
}

// The offset a vertex buffer binds at now; a multi-generation ring is marked bound.
static VkDeviceSize bind_offset(rhi_buffer *b)
{
    // An ordinary buffer has one copy and binds at its start.
    if (!b->slot_size) return 0;
    const uint32_t frame = b->device->frame;
    // A single-generation ring keeps no bound mark; the frame slot alone decides.
    if (b->generations < 2) return b->slot_size * frame;
    S.ring_binds++;
    if (b->generation_frame != S.frame_counter) {
        // The ring was not written in this frame, so its generation dates from an earlier one.
        // Generation 0 is taken, where a write outside a frame will have placed its data.
        b->generation_frame = S.frame_counter;
        b->generation = 0;
    }
    // Tells rhi_vk_ring_slot that the next write must not reuse this generation.
    b->bound = 1;
    return b->slot_size * (b->generation + (uint64_t)b->generations * frame);
}

void rhi_bind_vertex_buffer(rhi_device *dev, rhi_buffer *b)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !b) return;
    const VkDeviceSize offset = bind_offset(b);
    VK(vkCmdBindVertexBuffers)(cmd, 0, 1, &b->buffer, &offset);
}

// Feeds the pipelines with a second vertex stream: b at binding 0, second at binding 1. Each
// buffer finds its own offset, so a ring and a fixed buffer may be mixed.
void rhi_bind_vertex_buffers2(rhi_device *dev, rhi_buffer *b, rhi_buffer *second)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !b || !second) return;
    const VkBuffer buffers[2] = {b->buffer, second->buffer};
    const VkDeviceSize offsets[2] = {bind_offset(b), bind_offset(second)};
    VK(vkCmdBindVertexBuffers)(cmd, 0, 2, buffers, offsets);
}

// The set index must be one that the bound pipeline declares as a texture. The image has to be in
// the shader-read layout, where uploads and target passes leave it.
void rhi_bind_texture(rhi_device *dev, rhi_texture *t, uint32_t set_index)
{
    VkCommandBuffer cmd = recording(dev);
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
    // Only targets made with sampled depth have this set; for the others the call has no effect.
    if (!cmd || !t || !t->depth_set || !dev->bound_layout) return;
    VK(vkCmdBindDescriptorSets)
    (cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dev->bound_layout, set_index, 1, &t->depth_set, 0,
     nullptr);
}

void rhi_push_constants(rhi_device *dev, const void *data, uint32_t size)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !data || !size || !dev->bound_layout) return;
    // Vulkan wants the same stages here as in the pipeline's range, so the value saved at bind
    // time is used. 0 means that the pipeline declared no range.
    const VkShaderStageFlags stages = dev->bound_push_stages
                                          ? dev->bound_push_stages
                                          : (VkShaderStageFlags)VK_SHADER_STAGE_FRAGMENT_BIT;
    VK(vkCmdPushConstants)(cmd, dev->bound_layout, stages, 0, size, data);
}

void rhi_draw(rhi_device *dev, uint32_t vertex_count, uint32_t first_vertex)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // Restarted by each begun frame, so it gives the draws of the current frame.
    dev->draw_count++;
    VK(vkCmdDraw)(cmd, vertex_count, 1, first_vertex, 0);
}

uint32_t rhi_draw_count(const rhi_device *dev)
{
    return dev->draw_count;
}

// Turns a rectangle in swapchain pixels into one valid for the current target. Targets whose width
// is a whole multiple of the swapchain's are taken as supersampled and the rectangle is scaled
// with them. 64-bit arithmetic keeps the scaled values from overflowing.
VkRect2D rhi_vk_scissor(uint32_t swapchain_w, uint32_t target_w, uint32_t target_h, int32_t x,
                        int32_t y, int32_t w, int32_t h)
{
    int64_t sx = x, sy = y, sw = w, sh = h;
    if (swapchain_w && target_w > swapchain_w && target_w % swapchain_w == 0) {
        // With a swapchain 640 wide and a target of 1280, k is 2, so (10, 20, 100, 50) becomes
        // (20, 40, 200, 100). A width of 1000 is no multiple and leaves the rectangle alone.
        const int64_t k = target_w / swapchain_w;
        sx *= k;
        sy *= k;
        sw *= k;
        sh *= k;
    }
    if (sx < 0) {
        // The part left of the target is cut from the width: x = -10 with width 200 becomes x = 0
        // with width 190. Vulkan does not allow negative scissor offsets.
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
    // A rectangle wholly beyond the right or bottom edge turns negative here and ends up empty, so
    // nothing is drawn.
    if (sw < 0) sw = 0;
    if (sh < 0) sh = 0;
    VkRect2D r;
    r.offset = {(int32_t)(sx < INT32_MAX ? sx : INT32_MAX),
                (int32_t)(sy < INT32_MAX ? sy : INT32_MAX)};
    r.extent = {(uint32_t)sw, (uint32_t)sh};
    return r;
}

void rhi_set_scissor(rhi_device *dev, int32_t x, int32_t y, int32_t width, int32_t height)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    const VkRect2D r =
        rhi_vk_scissor(dev->width, dev->target_width, dev->target_height, x, y, width, height);
    VK(vkCmdSetScissor)(cmd, 0, 1, &r);
}

void rhi_reset_scissor(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    const VkRect2D r = {{0, 0}, {dev->target_width, dev->target_height}};
    VK(vkCmdSetScissor)(cmd, 0, 1, &r);
}

void rhi_set_depth_bias(rhi_device *dev, float constant_factor, float clamp, float slope_factor)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd) return;
    // A nonzero clamp is allowed only when the device offers the feature; without it the bias is
    // applied unclamped.
    VK(vkCmdSetDepthBias)(cmd, constant_factor, dev->depth_bias_clamp ? clamp : 0.0f, slope_factor);
}

// ---------------------------------------------------------------------------------------------
// Pipelines

void rhi_set_spec_depth_affine(int on)
{
    // Stored as 0 or 1. Pipelines made before the change keep the old value until rebuilt.
    S.constants[0] = on != 0;
}
void rhi_set_spec_affine_uv(int on)
{
    S.constants[1] = on != 0;
}
void rhi_set_spec_notex(int on)
{
    S.constants[2] = on != 0;
}
void rhi_set_spec_moby_truescope(int on)
{
    S.constants[3] = on != 0;
}
void rhi_set_spec_slot_contest(int on)
{
    S.constants[4] = on != 0;
}

// Decides how many descriptor sets a pipeline layout has and which kind each is. The first
// matching description wins, so psx_vertex overrides the rest. kinds is filled for all seven, but
// only the returned number counts. rhi_ubo_bind_pair depends on the pair layout being at set 3.
uint32_t rhi_vk_pipeline_sets(const rhi_pipeline_desc *d, uint8_t kinds[7])
{
    memset(kinds, RHI_SET_TEXTURE, 7);
    if (d->psx_vertex) {
        kinds[3] = RHI_SET_UBO;
        kinds[5] = kinds[6] = RHI_SET_UBO1;
        return 7;
    }
    if (d->seven_sets) {
        kinds[3] = RHI_SET_UBO;
        return 7;
    }
    if (d->fullscreen || d->ubo_set3) {
        kinds[3] = RHI_SET_UBO;
        return 4;
    }
    // Set numbers must be contiguous from 0, so the highest one used gives the count: a shader
    // that uses set 2 gets layouts for 0, 1 and 2.
    if (d->uses_set[4]) return 5;
    if (d->uses_set[3]) return 4;
    if (d->uses_set[2]) return 3;
    if (!d->uses_set[0]) return 0;
    return d->uses_set[1] ? 2 : 1;
}

// Modes: 0 opaque, 1 alpha blend, 2 add, 3 subtract, 4 add a quarter, and any other value writes
// the source through the blender. With color_writes at 0 the pipeline touches only depth and
// stencil.
VkPipelineColorBlendAttachmentState rhi_vk_blend_state(uint32_t mode, int color_writes)
{
    VkPipelineColorBlendAttachmentState b = {};
    b.colorWriteMask = color_writes ? (VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                       VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT)
                                    : 0;
    if (mode == 0) return b;
    b.blendEnable = VK_TRUE;
    // Source times one plus destination times zero is the starting point; each mode below changes
    // only what differs.
    b.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    b.dstColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    b.colorBlendOp = VK_BLEND_OP_ADD;
    b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    b.alphaBlendOp = VK_BLEND_OP_ADD;
    switch (mode) {
    case 1:
        // Alpha keeps the starting factors, so the source alpha is stored unblended.
        b.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        break;
    case 2:
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
    case 3: // destination minus source
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        // Reverse subtract computes destination minus source, floored at 0 in a normalised format:
        // 0.3 minus 0.5 gives 0.
        b.colorBlendOp = VK_BLEND_OP_REVERSE_SUBTRACT;
        b.alphaBlendOp = VK_BLEND_OP_REVERSE_SUBTRACT;
        break;
    case 4: // destination plus a quarter of the source (blend constants 0.25)
        // The constant itself is set to 0.25 in rhi_vk_build_pipeline, for every pipeline; only
        // this mode reads it.
        b.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
    default: // blending on, the source unchanged
        break;
    }
    return b;
}

// Mode 1 marks: every fragment that passes depth writes 1. Mode 2 draws only where the mark is and
// mode 3 only where it is not. Returns 0 for any other mode, which leaves the test off. Stencil is
// cleared to 0 when a pass begins, so unmarked pixels read as 0.
int rhi_vk_stencil_state(uint32_t mode, VkStencilOpState *st)
{
    memset(st, 0, sizeof *st);
    if (mode < 1 || mode > 3) return 0;
    st->failOp = VK_STENCIL_OP_KEEP;
    st->depthFailOp = VK_STENCIL_OP_KEEP;
    st->reference = 1;
    st->compareMask = 0xFF;
    st->passOp = mode == 1 ? VK_STENCIL_OP_REPLACE : VK_STENCIL_OP_KEEP;
    st->writeMask = mode == 1 ? 0xFF : 0;
    st->compareOp = mode == 1   ? VK_COMPARE_OP_ALWAYS
                    : mode == 2 ? VK_COMPARE_OP_EQUAL
                                : VK_COMPARE_OP_NOT_EQUAL;
    return 1;
}

// Describes the vertex buffers for the three families of pipeline. Locations and offsets must
// agree with both the shaders and the C structures, so a change in rhi_vertex or rhi_psx_vertex
// has to be repeated here. At most 2 bindings and 13 attributes are written.
void rhi_vk_vertex_layout(const rhi_pipeline_desc *d, VkVertexInputBindingDescription bindings[2],
                          uint32_t *binding_count, VkVertexInputAttributeDescription attrs[13],
                          uint32_t *attr_count)
{
    uint32_t nb = 0, na = 0;
    auto attr = [&](uint32_t loc, uint32_t binding, VkFormat f, uint32_t off) {
        attrs[na++] = {loc, binding, f, off};
    };
    // No vertex buffer at all; the shader has to derive its positions itself, from the vertex
    // index for example.
    if (d->fullscreen) {
    } else if (d->psx_vertex) {
        // The nine attributes follow each other without gaps and cover 64 bytes: the last starts
        // at 56 and takes 8.
        bindings[nb++] = {0, sizeof(rhi_psx_vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        attr(0, 0, VK_FORMAT_R16G16B16A16_SINT, 0);
        attr(1, 0, VK_FORMAT_R8G8B8A8_UINT, 8);
        attr(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 12);
        attr(3, 0, VK_FORMAT_R8G8B8A8_UNORM, 16);
        attr(4, 0, VK_FORMAT_R32G32B32A32_UINT, 20);
        attr(5, 0, VK_FORMAT_R32_UINT, 36);
        attr(6, 0, VK_FORMAT_R16G16B16A16_SINT, 40);
        attr(7, 0, VK_FORMAT_R16G16B16A16_SINT, 48);
        attr(8, 0, VK_FORMAT_R16G16B16A16_SINT, 56);
        if (d->second_stream24) {
            // A second stream for binding 1, of 4 + 8 + 4 + 8 = 24 bytes per vertex, taking
            // locations 9 to 12. The 32-byte stream uses the same locations, so a pipeline has one
            // or the other.
            bindings[nb++] = {1, 24, VK_VERTEX_INPUT_RATE_VERTEX};
            attr(9, 1, VK_FORMAT_R8G8B8A8_UINT, 0);
            attr(10, 1, VK_FORMAT_R32G32_UINT, 4);
            attr(11, 1, VK_FORMAT_R8G8B8A8_UINT, 12);
            attr(12, 1, VK_FORMAT_R32G32_UINT, 16);
        } else if (d->second_stream32) {
            bindings[nb++] = {1, 32, VK_VERTEX_INPUT_RATE_VERTEX};
            for (uint32_t i = 0; i < 4; i++)
                attr(9 + i, 1, VK_FORMAT_R16G16B16A16_SINT, 8 * i);
        }
    } else {
        // Locations do not follow memory order: 5 lies at 24, before 3 at 28 and 4 at 36. The
        // attributes cover 40 bytes.
        bindings[nb++] = {0, sizeof(rhi_vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        attr(0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0);
        attr(1, 0, VK_FORMAT_R32G32_SFLOAT, 12);
        attr(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 20);
        attr(5, 0, VK_FORMAT_R32_SFLOAT, 24);
        attr(3, 0, VK_FORMAT_R32G32_SFLOAT, 28);
        attr(4, 0, VK_FORMAT_R32_SFLOAT, 36);
    }
    *binding_count = nb;
    *attr_count = na;
}

const char *rhi_vk_last_zone(void)
{
    // A pointer to the caller's own zone name; null until a zone has been begun with timers on.
    return S.last_zone;
}

uint64_t rhi_vk_spirv_input_locations(const uint32_t *words, size_t count)
{
    // The first word is SPIR-V's magic number and the header is five words long. Anything that
    // cannot be parsed gives all ones, which makes the pipeline keep every attribute.
    if (!words || count < 5 || words[0] != 0x07230203u) return UINT64_MAX;
    // Three passes over the instructions: the entry points' interface ids, which of them are
    // Input variables, and their Location decorations.
    struct iface {
        uint32_t id;
        uint8_t input;
    };
    const size_t cap = 256;
    iface ids[256];
    size_t ni = 0;
    uint64_t mask = 0;
    for (int pass = 0; pass < 3; pass++) {
        for (size_t i = 5; i < count;) {
            // An instruction's first word holds the opcode in its low half and its length in
            // words, itself included, in the high half. 0x0004003B is opcode 59 with 4 words.
            const uint32_t op = words[i] & 0xFFFF, n = words[i] >> 16;
            // A zero length would loop for ever and one past the end would read outside the
            // module.
            if (n == 0 || i + n > count) return UINT64_MAX;
            if (pass == 0 && op == 15 && n > 3) { // OpEntryPoint model id "name" interface...
                size_t k = i + 3;
                // The name is packed four characters to a word, so the first word with a zero byte
                // ends it. "main" fills one word completely and its zero sits in the next.
                while (k < i + n && (words[k] >> 24) && (words[k] >> 16 & 0xFF) &&
                       (words[k] >> 8 & 0xFF) && (words[k] & 0xFF))
                    k++; // the word holding the name's terminating zero
                // Interface ids past the 256th are ignored; their locations would be missing from
                // the mask.
                for (k++; k < i + n && ni < cap; k++)
                    ids[ni++] = {words[k], 0};
            } else if (pass == 1 && op == 59 && n >= 4 && words[i + 3] == 1) { // OpVariable Input
                // Matches the variable's result id. Outputs are on the same interface list, which
                // is why the storage class has to be checked.
                for (size_t k = 0; k < ni; k++)
                    if (ids[k].id == words[i + 2]) ids[k].input = 1;
            } else if (pass == 2 && op == 71 && n >= 4 && words[i + 2] == 30) { // Location
                // The mask has 64 bits, so higher locations cannot be shown. Locations 0, 1 and 5
                // give 0b100011, that is 35.
                for (size_t k = 0; k < ni; k++)
                    if (ids[k].input && ids[k].id == words[i + 1] && words[i + 3] < 64)
                        mask |= 1ull << words[i + 3];
            }
            i += n;
        }
    }
    return mask;
}

static VkShaderModule rhi_vk_create_shader_module(rhi_device *dev, const void *bytes, size_t size,
                                                  const char *label)
{
    // Copied so the words are 4-byte aligned whatever the source.
    uint32_t *copy = (uint32_t *)malloc(size ? size : 4);
    if (!copy) {
        fprintf(stderr, "[rhi/vk] oom for shader: %s\n", label);
        return VK_NULL_HANDLE;
    }
    memcpy(copy, bytes, size);
    VkShaderModuleCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = size;
    ci.pCode = copy;
    VkShaderModule m = VK_NULL_HANDLE;
    if (VK(vkCreateShaderModule)(dev->device, &ci, nullptr, &m) != VK_SUCCESS) {
        // The label is a file path, a shader name or a note that the words came from the caller,
        // whichever applied.
        fprintf(stderr, "[rhi/vk] vkCreateShaderModule failed: %s\n", label);
        m = VK_NULL_HANDLE;
    }
    // Vulkan has read the code by the time the call returns, so the copy is no longer needed.
    free(copy);
    return m;
}

// The row number also indexes override_refused, so it identifies the shader in both tables. -1
// means the name is not built in.
static int embedded_row(const char *name)
{
    for (int i = 0; i < RHI_SHADER_COUNT; i++)
        if (strcmp(rhi_shader_table[i].name, name) == 0) return i;
    return -1;
}

// Says why the override at path is not used, once per file content for an embedded row.
static void refuse_override(rhi_device *dev, int row, const void *bytes, size_t size,
                            const char *path, const char *why)
{
    uint64_t digest = 0xcbf29ce484222325ull; // FNV-1a
    // Hashes the contents and not the path, so an edited file that is still wrong is reported
    // again, while an unchanged one stays quiet on every rebuild.
    for (size_t i = 0; i < size; i++) digest = (digest ^ ((const uint8_t *)bytes)[i]) * 0x100000001b3ull;
    digest |= 1; // never 0, which means "none refused"
    // Names without a row have nowhere to remember the digest and are reported each time.
    if (row >= 0 && dev->override_refused[row] == digest) return;
    if (row >= 0) dev->override_refused[row] = digest;
    if (why)
        fprintf(stderr, "[rhi/vk] TINDREL_SHADER_DIR: %s refused (%s); using embedded\n", path, why);
    else
        fprintf(stderr, "[rhi/vk] bad SPIR-V size %zu: %s\n", size, path);
}

// An override file read whole: 1 with *out made from it (null when the driver refused it),
// or 0 when it is refused (said once) and the embedded module is to be used. It is validated
// and, where an embedded module of its name exists, must have that module's interface.
static int override_module(rhi_device *dev, int row, const void *bytes, size_t size,
                           const char *path, VkShaderModule *out, uint64_t *inputs)
{
    // SPIR-V consists of 32-bit words, so any other size is a damaged or foreign file.
    if (size % 4) {
        refuse_override(dev, row, bytes, size, path, nullptr);
        return 0;
    }
    // Aligned for the validator whatever malloc gave.
    std::vector<uint32_t> words(size / 4);
    memcpy(words.data(), bytes, size);
    // An embedded row may exist without code; the file is then validated on its own, with no
    // interface to compare.
    const rhi_shader_row *builtin = row >= 0 && rhi_shader_table[row].words ? &rhi_shader_table[row] : nullptr;
    char why[256];
    if (rhi_spirv_check_override(words.data(), words.size(), builtin ? builtin->words : nullptr,
                                 builtin ? builtin->size_bytes / 4 : 0, why, sizeof why) != 0) {
        refuse_override(dev, row, bytes, size, path, why);
        return 0;
    }
    // Forgets the earlier refusal, so that if the file goes back to that bad content, it is
    // reported once more.
    if (row >= 0) dev->override_refused[row] = 0;
    *out = rhi_vk_create_shader_module(dev, bytes, size, path);
    *inputs = rhi_vk_spirv_input_locations(words.data(), words.size());
    return 1;
}

void rhi_withhold_shader_for_tests(const char *name) { S.withheld_shader.store(name); }

// Looks for a shader by name: first a file in the override directory, then the embedded table. An
// override that is missing, unreadable or refused falls back to the embedded code, so a bad file
// costs a message and not the pipeline. The file is read at each build, so rhi_rebuild_pipelines
// picks up edits.
static VkShaderModule rhi_vk_load_shader(rhi_device *dev, const char *name, uint64_t *inputs)
{
    if (!name) return VK_NULL_HANDLE;
    const char *withheld = S.withheld_shader.load();
    // Acts as if the shader did not exist, so a test can see how callers cope.
    if (withheld && strcmp(withheld, name) == 0) {
        fprintf(stderr, "[rhi/vk] shader %s withheld for a test\n", name);
        return VK_NULL_HANDLE;
    }
    const int row = embedded_row(name);
    const char *dir = env_switch_text(ENV_SHADER_DIR);
    if (dir && dir[0]) {
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", dir, name);
        FILE *f = fopen(path, "rb");
        if (!f) {
            fprintf(stderr, "[rhi/vk] TINDREL_SHADER_DIR: %s not found; using embedded\n", path);
        } else {
            long size = -1;
            if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
            // An empty file has size 0, leaves bytes null and is reported as a failed read.
            void *bytes = size > 0 && fseek(f, 0, SEEK_SET) == 0 ? malloc((size_t)size) : nullptr;
            const int read_whole = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
            fclose(f);
            if (read_whole) {
                VkShaderModule m = VK_NULL_HANDLE;
                const int used = override_module(dev, row, bytes, (size_t)size, path, &m, inputs);
                free(bytes);
                // Also returned when m is null: a file that passed the checks but was turned down
                // by the driver fails the pipeline and does not fall back.
                if (used) return m;
            } else {
                free(bytes);
                fprintf(stderr, "[rhi/vk] TINDREL_SHADER_DIR: failed to read %s; using embedded\n",
                        path);
            }
        }
    }
    if (row >= 0 && rhi_shader_table[row].words && rhi_shader_table[row].size_bytes) {
        const rhi_shader_row &r = rhi_shader_table[row];
        *inputs = rhi_vk_spirv_input_locations(r.words, r.size_bytes / 4);
        return rhi_vk_create_shader_module(dev, r.words, r.size_bytes, name);
    }
    fprintf(stderr, "[rhi/vk] no embedded shader: %s\n", name);
    return VK_NULL_HANDLE;
}

// The stage's module, and in *inputs the locations its entry point reads (all when unknown).
static VkShaderModule stage_module(rhi_device *dev, const uint32_t *words, size_t count,
                                   const char *name, const char *label, uint64_t *inputs)
{
    *inputs = UINT64_MAX;
    // Words given by the caller take precedence over the name and are not looked up or checked
    // against an embedded interface.
    if (words) {
        if (!count) {
            fprintf(stderr, "[rhi/vk] bad SPIR-V size %zu: %s\n", (size_t)0, label);
            return VK_NULL_HANDLE;
        }
        *inputs = rhi_vk_spirv_input_locations(words, count);
        return rhi_vk_create_shader_module(dev, words, count * 4, label);
    }
    return rhi_vk_load_shader(dev, name, inputs);
}

// Builds a pipeline and its layout from the description stored in p, touching p only in
// push_stages. The results go to the out parameters and only on success, so a rebuild can keep the
// old pair when this fails. Returns 0 or -1, with nothing left behind on failure.
static int rhi_vk_build_pipeline(rhi_device *dev, rhi_pipeline *p, VkPipeline *out_pipeline,
                                 VkPipelineLayout *out_layout)
{
    const rhi_pipeline_desc &d = p->desc;
    uint64_t vs_inputs, fs_inputs;
    VkShaderModule vs = stage_module(dev, p->vertex_words, p->vertex_word_count, d.vertex_shader,
                                     "(mod vert)", &vs_inputs);
    VkShaderModule fs = stage_module(dev, p->fragment_words, p->fragment_word_count,
                                     d.fragment_shader, "(mod frag)", &fs_inputs);
    auto drop_modules = [&] {
        if (vs) VK(vkDestroyShaderModule)(dev->device, vs, nullptr);
        if (fs) VK(vkDestroyShaderModule)(dev->device, fs, nullptr);
    };
    if (!vs || !fs) {
        drop_modules();
        return -1;
    }

    // The global switches in constants 0 to 4, and the pipeline's own stp_select as number 5.
    const uint32_t constant_values[6] = {S.constants[0], S.constants[1], S.constants[2],
                                         S.constants[3], S.constants[4], d.stp_select};
    VkSpecializationMapEntry entries[6];
    for (uint32_t i = 0; i < 6; i++)
        entries[i] = {i, 4 * i, 4};
    VkSpecializationInfo specialization = {6, entries, sizeof constant_values, constant_values};
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = i ? fs : vs;
        stages[i].pName = "main";
        stages[i].pSpecializationInfo = &specialization;
    }

    VkVertexInputBindingDescription bindings[2] = {};
    VkVertexInputAttributeDescription attrs[13] = {};
    uint32_t nb = 0, na = 0;
    rhi_vk_vertex_layout(&d, bindings, &nb, attrs, &na);
    // Locations the vertex shader does not read are left out: a layer warns about attributes
    // that no shader consumes.
    uint32_t kept = 0;
    // Filtered in place, keeping the order. When the shader could not be parsed the mask is all
    // ones and everything stays.
    for (uint32_t i = 0; i < na; i++)
        if (vs_inputs & (1ull << attrs[i].location)) attrs[kept++] = attrs[i];
    na = kept;
    VkPipelineVertexInputStateCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vi.vertexBindingDescriptionCount = nb;
    vi.pVertexBindingDescriptions = nb ? bindings : nullptr;
    vi.vertexAttributeDescriptionCount = na;
    vi.pVertexAttributeDescriptions = na ? attrs : nullptr;

    VkPipelineInputAssemblyStateCreateInfo ia = {};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // Only triangle lists are drawn, so vertex counts come in threes.
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp = {};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Both faces are drawn, so neither the winding nor the flipped viewport can make a triangle
    // vanish.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.depthBiasEnable = d.depth_bias ? VK_TRUE : VK_FALSE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    const VkPipelineColorBlendAttachmentState blend =
        rhi_vk_blend_state(d.blend_mode, !d.color_writes_off);
    VkPipelineColorBlendStateCreateInfo cb = {};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    for (float &c : cb.blendConstants)
        c = 0.25f;
    VkPipelineDepthStencilStateCreateInfo ds = {};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    ds.depthTestEnable = d.depth_test ? VK_TRUE : VK_FALSE;
    // Vulkan writes depth only while the test is on, so depth_always is the way to write it
    // unconditionally.
    ds.depthWriteEnable = d.depth_test && !d.depth_write_off ? VK_TRUE : VK_FALSE;
    // Less or equal lets a later draw at the same depth replace an earlier one.
    ds.depthCompareOp = d.depth_always ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_LESS_OR_EQUAL;
    ds.stencilTestEnable = rhi_vk_stencil_state(d.stencil_mode, &ds.front) ? VK_TRUE : VK_FALSE;
    // Nothing is culled, so the stencil must behave alike for both faces.
    ds.back = ds.front;
    VkDynamicState dyn_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                    VK_DYNAMIC_STATE_DEPTH_BIAS};
    VkPipelineDynamicStateCreateInfo dyn = {};
    dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // Viewport and scissor are always set while recording, so pipelines survive a resize. Depth
    // bias joins as the third only where it is used, which is why it stands last in the array.
    dyn.dynamicStateCount = d.depth_bias ? 3 : 2;
    dyn.pDynamicStates = dyn_states;

    VkPushConstantRange push = {};
    // Cleared first, so a description without push constants leaves 0 for rhi_push_constants to
    // notice.
    p->push_stages = 0;
    if (d.push_constant_size) {
        push.stageFlags = d.psx_vertex ? (VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT)
                                       : VK_SHADER_STAGE_FRAGMENT_BIT;
        push.size = d.push_constant_size;
        p->push_stages = push.stageFlags;
    }
    uint8_t kinds[7];
    const uint32_t nsets = rhi_vk_pipeline_sets(&d, kinds);
    // Vulkan guarantees only four bound sets, while some pipelines here want up to seven, so the
    // limit is checked rather than left to fail inside the driver.
    if (nsets > dev->max_bound_sets) {
        fprintf(stderr, "[rhi/vk] pipeline needs %u descriptor sets, device allows %u\n", nsets,
                dev->max_bound_sets);
        drop_modules();
        return -1;
    }
    VkDescriptorSetLayout layouts[7];
    for (uint32_t i = 0; i < nsets; i++)
        layouts[i] = kinds[i] == RHI_SET_UBO    ? dev->ubo_layout
                     : kinds[i] == RHI_SET_UBO1 ? dev->ubo1_layout
                                                : dev->texture_layout;
    VkPipelineLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = nsets;
    li.pSetLayouts = nsets ? layouts : nullptr;
    li.pushConstantRangeCount = d.push_constant_size ? 1 : 0;
    li.pPushConstantRanges = d.push_constant_size ? &push : nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (VK(vkCreatePipelineLayout)(dev->device, &li, nullptr, &layout) != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreatePipelineLayout failed\n");
        drop_modules();
        return -1;
    }
    VkGraphicsPipelineCreateInfo gi = {};
    gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dyn;
    gi.layout = layout;
    // One pipeline serves the main and target passes, as they are all compatible with this one.
    gi.renderPass = dev->rp_main_clear;
    gi.subpass = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r =
        VK(vkCreateGraphicsPipelines)(dev->device, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline);
    // The pipeline no longer needs its modules once it is created, whether or not creation
    // succeeded.
    drop_modules();
    if (r != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateGraphicsPipelines failed: %d\n", (int)r);
        VK(vkDestroyPipelineLayout)(dev->device, layout, nullptr);
        return -1;
    }
    *out_pipeline = pipeline;
    *out_layout = layout;
    return 0;
}

// Frees the record and the texts and words it owns, but no Vulkan objects. Missing copies are
// null, which free accepts.
static void free_pipeline_copies(rhi_pipeline *p)
{
    free(p->vertex_name);
    free(p->fragment_name);
    free(p->vertex_words);
    free(p->fragment_words);
    free(p);
}

static char *dup_text(const char *s)
{
    if (!s) return nullptr;
    const size_t n = strlen(s) + 1;
    char *c = (char *)malloc(n);
    if (c) memcpy(c, s, n);
    return c;
}

// Creates a pipeline that remembers how it was made. Words and names are copied, so the caller's
// may go away and rhi_rebuild_pipelines can build again later. Each stage comes either from words
// or from a shader name. Returns null on failure.
static rhi_pipeline *rhi_vk_create_pipeline(rhi_device *dev, const rhi_pipeline_desc *desc,
                                            const uint32_t *vw, size_t vn, const uint32_t *fw,
                                            size_t fn)
{
    if (!dev || !dev->device || !desc) return nullptr;
    rhi_pipeline *p = (rhi_pipeline *)calloc(1, sizeof *p);
    if (!p) return nullptr;
    p->desc = *desc;
    const uint32_t *words[2] = {vw, fw};
    const size_t counts[2] = {vn, fn};
    uint32_t **copies[2] = {&p->vertex_words, &p->fragment_words};
    size_t *copy_counts[2] = {&p->vertex_word_count, &p->fragment_word_count};
    char **names[2] = {&p->vertex_name, &p->fragment_name};
    const char **desc_names[2] = {&p->desc.vertex_shader, &p->desc.fragment_shader};
    // Treats both stages alike, vertex at 0 and fragment at 1. A stage with words drops its name;
    // one without keeps a private copy, and the stored description is pointed at that copy instead
    // of the caller's text.
    for (int i = 0; i < 2; i++) {
        if (words[i] && counts[i]) {
            *copies[i] = (uint32_t *)malloc(counts[i] * 4);
            if (!*copies[i]) {
                free_pipeline_copies(p);
                return nullptr;
            }
            memcpy(*copies[i], words[i], counts[i] * 4);
            *copy_counts[i] = counts[i];
            *desc_names[i] = nullptr;
        } else {
            *names[i] = dup_text(*desc_names[i]);
            *desc_names[i] = *names[i];
        }
    }
    if (rhi_vk_build_pipeline(dev, p, &p->pipeline, &p->layout) != 0) {
        free_pipeline_copies(p);
        return nullptr;
    }
    // Put at the front of the device's list, where a rebuild will find it.
    p->next = dev->pipelines;
    if (dev->pipelines) dev->pipelines->prev = p;
    dev->pipelines = p;
    return p;
}

rhi_pipeline *rhi_create_pipeline(rhi_device *dev, const rhi_pipeline_desc *desc)
{
    return rhi_vk_create_pipeline(dev, desc, nullptr, 0, nullptr, 0);
}

rhi_pipeline *rhi_create_pipeline_spirv(rhi_device *dev, const rhi_pipeline_desc *desc,
                                        const uint32_t *vertex_words, size_t vertex_word_count,
                                        const uint32_t *fragment_words, size_t fragment_word_count)
{
    return rhi_vk_create_pipeline(dev, desc, vertex_words, vertex_word_count, fragment_words,
                                  fragment_word_count);
}

// Does not wait: the pipeline must no longer be used by a frame in flight. It is taken off the
// device's list first, so a later rebuild does not touch it.
void rhi_destroy_pipeline(rhi_device *dev, rhi_pipeline *p)
{
    if (!dev || !p) return;
    // Without a predecessor it is the head of the list, provided the list really starts with it.
    if (p->prev)
        p->prev->next = p->next;
    else if (dev->pipelines == p)
        dev->pipelines = p->next;
    if (p->next) p->next->prev = p->prev;
    if (dev->bound_layout == p->layout) {
        // Binds after this one would name a destroyed layout.
        dev->bound_layout = VK_NULL_HANDLE;
        dev->bound_push_stages = 0;
    }
    if (p->pipeline) VK(vkDestroyPipeline)(dev->device, p->pipeline, nullptr);
    if (p->layout) VK(vkDestroyPipelineLayout)(dev->device, p->layout, nullptr);
    free_pipeline_copies(p);
}

// Builds every pipeline again from its stored description, to take in changed switches or shader
// files. The rhi_pipeline pointers stay valid, as only the Vulkan objects inside are exchanged. It
// drains the device first and should run between frames. Returns the number that failed.
int rhi_rebuild_pipelines(rhi_device *dev)
{
    if (!dev || !dev->device) return 0;
    VK(vkDeviceWaitIdle)(dev->device);
    int rebuilt = 0, failed = 0;
    for (rhi_pipeline *p = dev->pipelines; p; p = p->next) {
        VkPipeline pipeline;
        VkPipelineLayout layout;
        // The old pipeline stays in use, so one broken shader does not take away a picture that
        // worked.
        if (rhi_vk_build_pipeline(dev, p, &pipeline, &layout) != 0) {
            failed++;
            continue;
        }
        // Later descriptor binds would otherwise name the layout destroyed below.
        if (dev->bound_layout == p->layout) dev->bound_layout = layout;
        VK(vkDestroyPipeline)(dev->device, p->pipeline, nullptr);
        VK(vkDestroyPipelineLayout)(dev->device, p->layout, nullptr);
        p->pipeline = pipeline;
        p->layout = layout;
        rebuilt++;
    }
    fprintf(stderr, "[rhi/vk] rebuilt %d pipelines (%d failed)\n", rebuilt, failed);
    return failed;
}

// ---------------------------------------------------------------------------------------------
// GPU timers

static int rhi_vk_create_gpu_timers(rhi_device *dev)
{
    // Off unless asked for, and the answer is 1 in every case, so device creation does not depend
    // on it.
    if (!env_switch_on(ENV_GPU_TIMERS)) return 1;
    uint32_t nf = 0;
    VK(vkGetPhysicalDeviceQueueFamilyProperties)(dev->physical, &nf, nullptr);
    VkQueueFamilyProperties fam[16];
    if (nf > 16) nf = 16;
    VK(vkGetPhysicalDeviceQueueFamilyProperties)(dev->physical, &nf, fam);
    VkPhysicalDeviceProperties props;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &props);
    // Zero valid bits means that the queue cannot write timestamps. The period is tested as not
    // greater than zero, so NaN is refused as well.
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
    qi.queryCount = 2 * RHI_MAX_ZONES;
    // One pool per frame slot, so the results of one frame can be read while the other is still
    // writing its own.
    for (int i = 0; i < RHI_FRAMES; i++)
        if (VK_REPORT(vkCreateQueryPool, dev->device, &qi, nullptr, &dev->gpu_qp[i]) != VK_SUCCESS)
            dev->gpu_qp[i] = VK_NULL_HANDLE;
    dev->timers_enabled = 1;
    dev->timestamp_period = props.limits.timestampPeriod;
    fprintf(stderr, "[rhi/vk] GPU pass timers on (%.3f ns/tick)\n", (double)dev->timestamp_period);
    return 1;
}

// Called by rhi_vk_begin_frame_impl once the slot's fence has signalled. It turns the slot's
// stamps into dev->results, which stay until the next call; the results therefore describe an
// earlier frame, named by results_tag.
static void rhi_vk_read_gpu_timers(rhi_device *dev)
{
    const uint32_t f = dev->frame;
    const uint32_t z = dev->zone_count[f];
    dev->zone_count[f] = 0;
    dev->result_count = 0;
    if (!z || !dev->gpu_qp[f]) return;
    uint64_t stamps[2 * RHI_MAX_ZONES];
    // All pairs are fetched in one call: three zones give six values, begin and end alternating.
    // The call does not wait, and anything but full success leaves the result list empty.
    if (VK(vkGetQueryPoolResults)(dev->device, dev->gpu_qp[f], 0, 2 * z, sizeof(uint64_t) * 2 * z,
                                  stamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    uint64_t base = UINT64_MAX;
    for (uint32_t i = 0; i < z; i++)
        if (stamps[2 * i] < base) base = stamps[2 * i];
    // Nanoseconds per tick to microseconds per tick. With a period of 40 ns, 250 ticks are 10 us.
    const double us_per_tick = (double)dev->timestamp_period / 1000.0;
    for (uint32_t i = 0; i < z; i++) {
        rhi_gpu_zone_result &r = dev->results[i];
        r.name = dev->zone_names[f][i];
        r.duration_us = (double)(stamps[2 * i + 1] - stamps[2 * i]) * us_per_tick;
        r.start_us = (double)(stamps[2 * i] - base) * us_per_tick;
        r.level = dev->zone_levels[f][i];
    }
    dev->result_count = z;
    // Taken over with the results, so both always speak of the same frame.
    dev->results_tag = dev->frame_tags[f];
}

int rhi_gpu_timers_enabled(const rhi_device *dev)
{
    return dev ? dev->timers_enabled : 0;
}

// Zones nest, and the level stored is the number of zones open around this one: 0 for the
// outermost. Beyond RHI_MAX_ZONES zones in a frame none are added. The name is kept by pointer for
// several frames, so it should be a literal or live as long as the device.
void rhi_gpu_zone_begin(rhi_device *dev, const char *name)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !dev->timers_enabled) return;
    const uint32_t f = dev->frame;
    if (dev->zone_count[f] >= RHI_MAX_ZONES || dev->open_depth >= RHI_MAX_ZONES) return;
    S.last_zone = name;
    const uint32_t b = dev->zone_count[f]++;
    dev->zone_names[f][b] = name;
    dev->zone_levels[f][b] = (uint8_t)dev->open_depth;
    dev->open_zones[dev->open_depth++] = b;
    // Bottom of pipe: the stamp is taken when all earlier commands have finished, so a zone's time
    // does not include work recorded before it.
    if (dev->gpu_qp[f])
        VK(vkCmdWriteTimestamp)(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, dev->gpu_qp[f], 2 * b);
}

void rhi_gpu_zone_end(rhi_device *dev)
{
    VkCommandBuffer cmd = recording(dev);
    if (!cmd || !dev->timers_enabled || !dev->open_depth) return;
    // Ends the zone opened last. Calls must pair up with rhi_gpu_zone_begin within the same frame,
    // as the stack is emptied when a frame begins.
    const uint32_t b = dev->open_zones[--dev->open_depth];
    if (dev->gpu_qp[dev->frame])
        VK(vkCmdWriteTimestamp)
        (cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, dev->gpu_qp[dev->frame], 2 * b + 1);
}

int rhi_gpu_zone_results(const rhi_device *dev, rhi_gpu_zone_result *out, int capacity)
{
    if (!dev || !out || capacity < 1) return 0;
    // Zones come in the order they were begun, parents before their children. A smaller capacity
    // keeps the first ones.
    const int n = (int)dev->result_count < capacity ? (int)dev->result_count : capacity;
    memcpy(out, dev->results, sizeof *out * (size_t)n);
    return n;
}

void rhi_gpu_set_frame_tag(rhi_device *dev, uint64_t tag)
{
    // Takes effect only while a frame is recording. Without a call, the slot keeps the tag of the
    // last frame that set one.
    if (dev && dev->timers_enabled && dev->frame_active) dev->frame_tags[dev->frame] = tag;
}

uint64_t rhi_gpu_results_tag(const rhi_device *dev)
{
    // The caller's own tag for the frame that rhi_gpu_zone_results describes; 0 before any
    // results.
    return dev ? dev->results_tag : 0;
}
