// core/rhi/rhi_swapchain.cpp: the swapchain and everything whose size or format follows it
// (the offscreen target, the three stage images, the render passes), the present-mode choice,
// the acquire budget and the debounced rebuild.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Swapchain choices

VkPresentModeKHR rhi_vk_choose_present_mode(int vsync_mode, const char *present_mode_switch,
                                            int has_immediate, int has_mailbox)
{
    // Mode 1 forces FIFO, the one mode Vulkan requires every surface to support, which is why it
    // is also the fallback throughout. Mode 0 prefers immediate, then mailbox, and ignores the
    // switch. Any other value leaves the choice to the switch.
    if (vsync_mode == 1) return VK_PRESENT_MODE_FIFO_KHR;
    if (vsync_mode == 0) {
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
    if (!present_mode_switch) return VK_PRESENT_MODE_FIFO_KHR;
    const int immediate = strcmp(present_mode_switch, "immediate") == 0;
    const int mailbox = strcmp(present_mode_switch, "mailbox") == 0;
    // An unknown switch text gives FIFO without a message; only a known mode that the surface
    // lacks is reported.
    if (!immediate && !mailbox) return VK_PRESENT_MODE_FIFO_KHR;
    if ((immediate && has_immediate) || (mailbox && has_mailbox)) {
        fprintf(stderr, "[rhi/vk] present mode: %s (vsync OFF)\n", present_mode_switch);
        return immediate ? VK_PRESENT_MODE_IMMEDIATE_KHR : VK_PRESENT_MODE_MAILBOX_KHR;
    }
    fprintf(stderr, "[rhi/vk] present mode '%s' unsupported by surface; using FIFO (vsync)\n",
            present_mode_switch);
    return VK_PRESENT_MODE_FIFO_KHR;
}

uint32_t rhi_vk_image_count(uint32_t min_images, uint32_t max_images)
{
    // One image more than the minimum lets the program acquire another while the surface holds its
    // own. A max_images of 0 means no limit in Vulkan. So 2 and 0 give 3, and 3 and 3 give 3, each
    // subject to RHI_MAX_IMAGES, the size of the device's per-image arrays.
    uint32_t n = min_images + 1;
    if (max_images && max_images < n) n = max_images;
    return n < RHI_MAX_IMAGES ? n : RHI_MAX_IMAGES;
}

uint64_t rhi_vk_acquire_budget_ns(float refresh_hz)
{
    // Written as a negated comparison so that NaN also lands here, along with the 0 that
    // display_refresh_hz returns for an unknown rate. The default equals the result for 60 Hz.
    if (!(refresh_hz > 1.0f)) return 25000000;
    // One and a half refresh periods in nanoseconds: 60 Hz gives 25 ms and 144 Hz about 10.4 ms.
    // The limits below turn 1.5 ms at 1000 Hz into 4 ms, and 50 ms at 30 Hz into 40 ms.
    float ns = 1.5e9f / refresh_hz;
    if (ns < 4000000.0f) ns = 4000000.0f;
    if (ns > 40000000.0f) ns = 40000000.0f;
    return (uint64_t)ns;
}

// 150 ms in nanoseconds, the time a size must hold still before a rebuild.
static const uint64_t DEBOUNCE_NS = 150000000;

// Returns 1 once the size has been stable for DEBOUNCE_NS. A change at 0 ms returns 0 and starts
// the clock, the same size at 100 ms still returns 0, and at 150 ms it returns 1. Another change
// in between starts the wait again. now must come from the same clock as since_ns and not run
// backwards, since the subtraction is unsigned.
int rhi_vk_debounce(rhi_vk_debounce_state *st, uint32_t width, uint32_t height, uint64_t now)
{
    // A zero size is let through at once and leaves the state alone, so the last real size and its
    // time survive.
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
    // The array is fixed, so at most 16 modes are looked at; the second call takes n as the
    // capacity and sets it to the number written.
    if (n > 16) n = 16;
    VK(vkGetPhysicalDeviceSurfacePresentModesKHR)(dev->physical, dev->surface, &n, modes);
    for (uint32_t i = 0; i < n; i++)
        if (modes[i] == mode) return 1;
    return 0;
}

// Returns 0 when the rate can't be found, which rhi_vk_acquire_budget_ns turns into its default.
static float display_refresh_hz(SDL_Window *window)
{
    if (!window) return 0.0f;
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode;
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0.0f;
    return (float)mode.refresh_rate;
}

// Creates the swapchain and sets the width, height and color_format that the offscreen target and
// the stage images are built from. Returns 0 on a zero-sized surface or a failure. It overwrites
// dev->swapchain without destroying an earlier one, so rhi_vk_destroy_swapchain_resources must run
// before it on a rebuild.
int rhi_vk_create_swapchain(rhi_device *dev)
{
    VkSurfaceCapabilitiesKHR caps;
    VK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)(dev->physical, dev->surface, &caps);
    VkExtent2D extent = caps.currentExtent;
    // This value means that the surface has no size of its own and takes the swapchain's. The
    // window's pixel size is used then, clamped to the range the surface allows.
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
    // Falls back to the first format listed when the preferred pair is missing. With the UNORM
    // format, values are stored as written, with no sRGB encoding by the hardware.
    VkSurfaceFormatKHR chosen = formats[0];
    for (uint32_t i = 0; i < nf; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM &&
            formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            chosen = formats[i];
            break;
        }
    free(formats);

    const uint32_t count = rhi_vk_image_count(caps.minImageCount, caps.maxImageCount);
    // Chosen afresh for each swapchain, which is how a vsync_mode changed by rhi_set_vsync takes
    // effect.
    dev->present_mode = rhi_vk_choose_present_mode(
        dev->vsync_mode, env_switch_text(ENV_PRESENT_MODE),
        rhi_vk_present_mode_supported(dev, VK_PRESENT_MODE_IMMEDIATE_KHR),
        rhi_vk_present_mode_supported(dev, VK_PRESENT_MODE_MAILBOX_KHR));

    // oldSwapchain stays null: the rebuild has already destroyed the previous swapchain by the
    // time this runs.
    VkSwapchainCreateInfoKHR ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = dev->surface;
    ci.minImageCount = count;
    ci.imageFormat = chosen.format;
    ci.imageColorSpace = chosen.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    // Transfer destination lets finished frames be copied into the images, besides drawing to them
    // directly.
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = dev->present_mode;
    ci.clipped = VK_TRUE;
    const VkResult r = VK(vkCreateSwapchainKHR)(dev->device, &ci, nullptr, &dev->swapchain);
    if (r != VK_SUCCESS) {
        // Cleared so that the teardown does not try to destroy a handle that was never made.
        dev->swapchain = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateSwapchainKHR failed: %d\n", (int)r);
        return 0;
    }
    dev->width = extent.width;
    dev->height = extent.height;
    dev->color_format = chosen.format;
    uint32_t n = RHI_MAX_IMAGES;
    // n goes in as the capacity of dev->images and comes out as the number written. Only negative
    // results are errors: VK_INCOMPLETE is positive and means the driver made more images than
    // fit, so the ones written are kept.
    if (VK(vkGetSwapchainImagesKHR)(dev->device, dev->swapchain, &n, dev->images) < 0) n = 0;
    dev->image_count = n;
    // Fences are remembered by image index, and the same index now means an image of a new
    // swapchain.
    for (int i = 0; i < RHI_MAX_IMAGES; i++)
        dev->image_fences[i] = VK_NULL_HANDLE;

    // Read on every rebuild, so the acquire budget follows the display the window is on at that
    // time.
    dev->refresh_hz = display_refresh_hz(dev->window);
    dev->acquire_budget_ns = rhi_vk_acquire_budget_ns(dev->refresh_hz);
    tindrel_log_line(TD_LOG_INFO, "[rhi/vk] swapchain: %u image(s), acquire budget %.1f ms (refresh %.3f Hz)\n",
            dev->image_count, (double)dev->acquire_budget_ns / 1e6, (double)dev->refresh_hz);
    return 1;
}

// Needs the width, height and color_format set by rhi_vk_create_swapchain. The images are only
// copied from and to, so no view is made. On failure the ones already made stay in dev for
// rhi_vk_destroy_swapchain_resources to release.
int rhi_vk_create_stage_images(rhi_device *dev)
{
    static const rhi_vk_image_messages msg = {"stage vkCreateImage failed",
                                              "no device-local memory type",
                                              "stage vkAllocateMemory failed", ""};
    for (int i = 0; i < RHI_STAGES; i++) {
        if (!rhi_vk_make_image(dev, dev->width, dev->height, dev->color_format,
                               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0,
                               msg, &dev->stage_images[i], &dev->stage_memory[i], nullptr))
            return 0;
        // A new image has no defined layout; the record must say so, or the first barrier would
        // name a wrong old layout.
        dev->stage_layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    return 1;
}

// Gives 0 by 0 without a window, which rhi_vk_debounce lets through at once.
static void window_pixel_size(rhi_device *dev, uint32_t *w, uint32_t *h)
{
    int iw = 0, ih = 0;
    if (dev->window) SDL_GetWindowSizeInPixels(dev->window, &iw, &ih);
    *w = iw > 0 ? (uint32_t)iw : 0;
    *h = ih > 0 ? (uint32_t)ih : 0;
}

// Replaces the acquire semaphores and fences of both the frames and the stages. The device must be
// idle, as none of them may be destroyed while in use. New semaphores matter because an acquire
// whose image was never submitted leaves its semaphore signalled, and it can't be used for another
// acquire in that state.
static void recreate_sync_objects(rhi_device *dev)
{
    for (int i = 0; i < RHI_FRAMES; i++) {
        if (dev->img_avail[i]) VK(vkDestroySemaphore)(dev->device, dev->img_avail[i], nullptr);
        if (dev->in_flight[i]) VK(vkDestroyFence)(dev->device, dev->in_flight[i], nullptr);
        // The semaphore starts unsignalled, as an acquire needs, and the fence signalled, so that
        // the first wait on this slot returns at once instead of blocking on work never submitted.
        dev->img_avail[i] = rhi_vk_make_semaphore(dev);
        dev->in_flight[i] = rhi_vk_make_signalled_fence(dev);
    }
    for (int i = 0; i < RHI_STAGES; i++) {
        if (dev->pimg_avail[i]) VK(vkDestroySemaphore)(dev->device, dev->pimg_avail[i], nullptr);
        if (dev->pfence[i]) VK(vkDestroyFence)(dev->device, dev->pfence[i], nullptr);
        dev->pimg_avail[i] = rhi_vk_make_semaphore(dev);
        dev->pfence[i] = rhi_vk_make_signalled_fence(dev);
    }
    // An image acquired earlier belonged to the old swapchain and can no longer be presented.
    dev->image_acquired = 0;
}

// Rebuilds the swapchain and what depends on it, if the debounce and the hold-off allow it.
// Returns 1 only after a complete rebuild; 0 means either too early or failed, and
// recreate_pending is left as it was in both cases. After a failure the old resources are already
// gone.
int rhi_vk_recreate_swapchain(rhi_device *dev)
{
    // A forced resize skips the debounce. Otherwise the state is copied out of the device and
    // written back even when the answer is no, or the clock would start again on each call.
    if (!dev->resize_forced) {
        uint32_t w, h;
        window_pixel_size(dev, &w, &h);
        rhi_vk_debounce_state st = {dev->last_size_w, dev->last_size_h, dev->last_size_ns};
        const int go = rhi_vk_debounce(&st, w, h, rhi_vk_now_ns());
        dev->last_size_w = st.width;
        dev->last_size_h = st.height;
        dev->last_size_ns = st.since_ns;
        if (!go) return 0;
    }
    // Spaces out attempts, so that a rebuild that keeps failing does not stall every frame on
    // vkDeviceWaitIdle.
    if (dev->recreate_holdoff_ns && rhi_vk_now_ns() < dev->recreate_holdoff_ns) return 0;
    const uint64_t t0 = rhi_vk_now_ns();
    // Everything below destroys objects the GPU may still be using, so this has to come first.
    VK(vkDeviceWaitIdle)(dev->device);
    // Present ids start again with the new swapchain. Both counters at 0 mean nothing presented
    // and nothing outstanding, and the next id, 1, is above both.
    dev->next_present_id = 1;
    dev->last_presented_id = 0;
    dev->last_completed_id = 0;
    recreate_sync_objects(dev);
    // The old swapchain must go before the new one is made, since a surface can't have two live
    // swapchains and the create call names no old one to retire.
    rhi_vk_destroy_swapchain_resources(dev);
    // The order matters: the offscreen target and the stage images take their size and format from
    // the new swapchain. The first failure skips the rest.
    const int ok = rhi_vk_create_swapchain(dev) && rhi_vk_create_offscreen(dev) &&
                   rhi_vk_create_stage_images(dev);
    if (ok) {
        // One semaphore for each swapchain image rather than for each frame, so they can be made
        // only now that image_count is known.
        for (uint32_t i = 0; i < dev->image_count; i++)
            dev->render_done[i] = rhi_vk_make_semaphore(dev);
        dev->recreate_pending = 0;
        // Dropped only on success, so a forced rebuild that failed skips the debounce on the next
        // attempt too. Recording the present size keeps the next unforced call from taking it for
        // a new change.
        if (dev->resize_forced) {
            dev->resize_forced = 0;
            window_pixel_size(dev, &dev->last_size_w, &dev->last_size_h);
            dev->last_size_ns = rhi_vk_now_ns();
        }
    }
    const uint64_t t1 = rhi_vk_now_ns();
    // The time counted includes the wait for the device and covers failed attempts too.
    rhi_vk_add_stall(RHI_VK_STALL_RECREATE, "recreate", t1 - t0);
    // No further attempt for 16 ms, about one frame at 60 Hz, counted from the end of this one.
    // rhi_notify_resize clears it.
    dev->recreate_holdoff_ns = t1 + 16000000;
    return ok;
}

// Only marks the rebuild as wanted; the debounce and the hold-off in rhi_vk_recreate_swapchain
// still apply.
void rhi_request_recreate(rhi_device *dev)
{
    if (dev) dev->recreate_pending = 1;
}

// Unlike rhi_request_recreate, this also lifts the debounce, the hold-off and the acquire
// back-off, so that the next rebuild attempt goes ahead at once.
void rhi_notify_resize(rhi_device *dev)
{
    if (!dev) return;
    dev->recreate_pending = 1;
    dev->resize_forced = 1;
    dev->recreate_holdoff_ns = 0;
    dev->acquire_backoff_ns = 0;
}

// The present mode is fixed when a swapchain is created, so a change needs a rebuild. Setting the
// same mode again does nothing, and a headless device only stores the value.
void rhi_set_vsync(rhi_device *dev, int mode)
{
    if (!dev || dev->vsync_mode == mode) return;
    dev->vsync_mode = mode;
    if (!dev->headless) dev->recreate_pending = 1;
}

// ---------------------------------------------------------------------------------------------
// Render passes and the offscreen target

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
// Source masks list writes alone: a write after an earlier read needs only ordering, with no
// memory to make available.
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
    // Waits for earlier attachment work, and for earlier fragment shaders, since an image sampled
    // by one pass may be the target of the next and must not be overwritten while still being
    // read.
    deps[0] = dependency(VK_SUBPASS_EXTERNAL, 0,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | ATTACHMENT_STAGES,
                         ATTACHMENT_STAGES, ATTACHMENT_WRITES, ATTACHMENT_ACCESS);
    // Makes the pass's colour visible to a copy that follows, as the main passes need, which end
    // in the transfer source layout.
    deps[1] = dependency(0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT);
    deps[2] =
        dependency(VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT);
    // For passes whose result is sampled later. The late fragment tests are included because depth
    // is stored in that stage.
    deps[3] = dependency(
        0, VK_SUBPASS_EXTERNAL,
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, ATTACHMENT_WRITES, VK_ACCESS_SHADER_READ_BIT);
}

// The four passes all drawing uses, one colour and one depth-stencil attachment each; a pass
// differs from another only in how its attachments begin and end.
struct pass_row {
    // A pointer to member, so that one loop can fill a different field of rhi_device for each row.
    VkRenderPass rhi_device::*pass;
    const char *call; // its failure line's name for the call
    VkAttachmentLoadOp color_load;
    // An initial layout of UNDEFINED lets the driver discard the old contents, so it goes only
    // with a clear; a pass that loads must name the layout the image is really in.
    VkImageLayout color_initial, color_final;
    VkAttachmentStoreOp depth_store;
    VkImageLayout depth_final;
};
// rp_main_load continues on colour already drawn and expects it in the colour attachment layout.
// As both main passes end in the transfer source layout, a barrier is needed before it begins. The
// rt passes end ready for sampling; only rp_rt_ds also keeps its depth, and leaves that readable
// by shaders.
static const pass_row PASSES[] = {
    {&rhi_device::rp_main_clear, "vkCreateRenderPass", VK_ATTACHMENT_LOAD_OP_CLEAR,
     VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
     VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
    {&rhi_device::rp_main_load, "vkCreateRenderPass (load)", VK_ATTACHMENT_LOAD_OP_LOAD,
     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
     VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
    {&rhi_device::rp_rt, "vkCreateRenderPass(rt)", VK_ATTACHMENT_LOAD_OP_CLEAR,
     VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
     VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
    {&rhi_device::rp_rt_ds, "vkCreateRenderPass(rt-ds)", VK_ATTACHMENT_LOAD_OP_CLEAR,
     VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
     VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
};

// Builds one pass from a row. The formats come from the device, so color_format and depth_format
// must be set before. Returns a null handle on failure, with the code in *result for the caller's
// message.
static VkRenderPass make_render_pass(rhi_device *dev, const pass_row &row,
                                     const VkSubpassDependency *deps, uint32_t dep_count,
                                     VkResult *result)
{
    VkAttachmentDescription att[2] = {};
    att[0].format = dev->color_format;
    att[0].samples = VK_SAMPLE_COUNT_1_BIT;
    att[0].loadOp = row.color_load;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[0].initialLayout = row.color_initial;
    att[0].finalLayout = row.color_final;
    att[1].format = dev->depth_format;
    att[1].samples = VK_SAMPLE_COUNT_1_BIT;
    // Depth and stencil are cleared in every pass, the loading one included: only colour carries
    // over from one pass to the next. That is why the initial layout below can be UNDEFINED.
    att[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att[1].storeOp = row.depth_store;
    att[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    att[1].finalLayout = row.depth_final;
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

// Must run before rhi_vk_create_offscreen, whose framebuffer needs rp_main_clear. Stops at the
// first failure; passes made before it stay in their fields. A swapchain rebuild does not call
// this.
int rhi_vk_create_render_passes(rhi_device *dev)
{
    VkSubpassDependency deps[PASS_DEP_COUNT];
    pass_dependencies(deps);
    for (const pass_row &row : PASSES) {
        VkResult r;
        dev->*row.pass = make_render_pass(dev, row, deps, PASS_DEP_COUNT, &r);
        if (!(dev->*row.pass)) {
            fprintf(stderr, "[rhi/vk] %s failed: %d\n", row.call, (int)r);
            return 0;
        }
    }
    return 1;
}

// Builds the colour and depth images and their framebuffer at the swapchain's size. A failure
// returns 0 with the finished parts left in dev, where rhi_vk_destroy_swapchain_resources finds
// them.
int rhi_vk_create_offscreen(rhi_device *dev)
{
    static const rhi_vk_image_messages color_msg = {
        "offscreen vkCreateImage failed", "no device-local memory type",
        "offscreen vkAllocateMemory failed", "offscreen vkCreateImageView failed"};
    static const rhi_vk_image_messages depth_msg = {
        "offscreen depth vkCreateImage failed", "no device-local memory type (depth)",
        "offscreen depth vkAllocateMemory failed", "offscreen depth vkCreateImageView failed"};
    if (!rhi_vk_make_image(dev, dev->width, dev->height, dev->color_format,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT, color_msg, &dev->off_color,
                           &dev->off_color_memory, &dev->off_color_view))
        return 0;
    if (!rhi_vk_make_image(dev, dev->width, dev->height, dev->depth_format,
                           VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                           rhi_vk_depth_stencil_aspects(), depth_msg, &dev->off_depth,
                           &dev->off_depth_memory, &dev->off_depth_view))
        return 0;
    // Made against the clearing pass but valid with rp_main_load too: Vulkan's compatibility rules
    // ignore load and store operations and layouts, and formats and dependencies are the same.
    dev->off_framebuffer = rhi_vk_make_framebuffer(dev, dev->rp_main_clear, dev->off_color_view,
                                                   dev->off_depth_view, dev->width, dev->height);
    if (!dev->off_framebuffer) {
        fprintf(stderr, "[rhi/vk] offscreen vkCreateFramebuffer failed\n");
        return 0;
    }
    // Changes with each successful build, so a value saved earlier tells that the offscreen views
    // have been replaced since.
    dev->offscreen_generation++;
    return 1;
}

// Everything whose size or format follows the swapchain; every handle is cleared as it goes,
// so this is safe on a partly built device.
void rhi_vk_destroy_swapchain_resources(rhi_device *dev)
{
    // The device must be idle, as it is after the wait in rhi_vk_recreate_swapchain; nothing here
    // waits.
    VkDevice d = dev->device;
    for (int i = 0; i < RHI_STAGES; i++) {
        if (dev->stage_images[i]) VK(vkDestroyImage)(d, dev->stage_images[i], nullptr);
        if (dev->stage_memory[i]) VK(vkFreeMemory)(d, dev->stage_memory[i], nullptr);
        dev->stage_images[i] = VK_NULL_HANDLE;
        dev->stage_memory[i] = VK_NULL_HANDLE;
        dev->stage_layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    // Goes up on every teardown, even if no new swapchain follows, so the old resources count as
    // stale from this point.
    dev->swapchain_generation++;
    // Users go before what they use: the framebuffer before its views, each view before its image,
    // each image before its memory.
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
    // Covers the whole array and not just image_count, so it does not depend on that count
    // matching the semaphores that exist.
    for (int i = 0; i < RHI_MAX_IMAGES; i++) {
        if (dev->render_done[i]) VK(vkDestroySemaphore)(d, dev->render_done[i], nullptr);
        dev->render_done[i] = VK_NULL_HANDLE;
    }
    // The swapchain owns its images, so they go with it and must not be destroyed one by one.
    if (dev->swapchain) VK(vkDestroySwapchainKHR)(d, dev->swapchain, nullptr);
    dev->swapchain = VK_NULL_HANDLE;
}
