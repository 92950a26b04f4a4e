// core/rhi/rhi_frame.cpp: the frame scheme with two frames in flight, the present stages the
// present thread presents from, present identifiers, the device-lost report and the display
// owner's guard; the stall totals every wait adds to.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/platform/clock.h"
#include <SDL.h>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

// Half a second, the longest a blocking wait lasts: for a frame's fence and an image's fence with
// blocking waits on, and for a present step's fence in either mode. Running out of it skips the
// frame instead of hanging the thread.
static const uint64_t BLOCKING_WAIT_NS = 500000000;
static const uint64_t STALL_LINE_NS = 11999999; // stalls above this print their line

// The display owner and the device-lost report, shared by every device.
static struct {
    // Read by any thread that enters a frame or present call, written by the claiming one.
    std::atomic<uint64_t> display_owner;
    // Counts every violation, also those past the eighth, which no longer print.
    std::atomic<uint32_t> seam_violations;
    void (*device_lost_callback)(void);
    void (*gpu_budget_callback)(int late);
    // Frames held past their GPU budget, over all devices: raised in frame_within_budget, lowered
    // in rhi_vk_late_frame_pending. While it is not zero, rhi_present_stage_acquire refuses.
    std::atomic<int> late_frames;
    uint8_t warned_stage_end;
} s_frame;

uint64_t rhi_vk_now_ns(void)
{
    const uint64_t freq = SDL_GetPerformanceFrequency();
    const uint64_t c = SDL_GetPerformanceCounter();
    // Whole seconds and the remainder are scaled apart so the product stays within 64 bits. At 10
    // MHz, c = 25000000 gives 2 s plus 5000000 * 1000000000 / 10000000 = 500000000 ns, so
    // 2500000000. Scaling c directly would overflow after about half an hour of ticks.
    return (uint64_t)((c / freq) * 1000000000ull + (c % freq) * 1000000000ull / freq);
}

uint64_t rhi_vk_thread_id(void)
{
    return (uint64_t)SDL_ThreadID();
}

// A present that waits for the display is routine on a loaded machine or a slow driver: each
// kind's line prints at most once a second, the rest counted by the log's fold.
static TdLogFold s_stall_fold[RHI_VK_STALL_COUNT] = {
    {"[rhi/vk] stall: fence"},    {"[rhi/vk] stall: acquire"},     {"[rhi/vk] stall: present"},
    {"[rhi/vk] stall: recreate"}, {"[rhi/vk] stall: image-fence"},
};

// The calling thread's processor time inside the window system's acquire and present.
static thread_local uint64_t t_window_cpu_ns;

// A running total for the calling thread alone; callers take the difference of two readings made
// on the same thread.
uint64_t rhi_window_cpu_ns(void) { return t_window_cpu_ns; }

void rhi_vk_add_stall(int which, const char *name, uint64_t ns)
{
    // Every wait enters the total, however short; only the printed line depends on the threshold
    // and the fold. The same index picks both, so the fold table must keep the order of the stall
    // constants.
    rhi_vk_shared.stall_ns[which] += ns;
    if (ns > STALL_LINE_NS && tindrel_log_fold(&s_stall_fold[which]))
        tindrel_log_line(TD_LOG_INFO, "[rhi/vk] stall: %s blocked %.1f ms\n", name, (double)ns / 1e6);
}

// ---------------------------------------------------------------------------------------------
// Display owner

uint64_t rhi_claim_display(void)
{
    // A later claim replaces the earlier one. Until the first claim the owner is 0 and the guard
    // reports nothing.
    s_frame.display_owner = rhi_vk_thread_id();
    return s_frame.display_owner;
}

uint32_t rhi_seam_violations(void)
{
    return s_frame.seam_violations;
}

// Reports a call from the wrong thread but does not refuse it: the caller carries on unless the
// fatal switch is on.
static void rhi_vk_seam_check(const char *op)
{
    const uint64_t owner = s_frame.display_owner.load(std::memory_order_relaxed);
    if (!owner) return;
    const uint64_t me = rhi_vk_thread_id();
    if (me == owner) return;
    // fetch_add returns the old value, so the added 1 makes n a count from one: violations 1 to 8
    // print, the ninth is only counted.
    const uint32_t n = s_frame.seam_violations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 8)
        fprintf(stderr,
                "[rhi/vk] SEAM: %s on thread %" PRIu64 " but the display is owned by %" PRIu64 "\n",
                op, me, owner);
    if (env_switch_on(ENV_SEAM_GUARD_FATAL)) abort();
}

// ---------------------------------------------------------------------------------------------
// Frames

void rhi_set_blocking_waits(rhi_device *dev, int on)
{
    // With waits on, a begin blocks up to BLOCKING_WAIT_NS for its slot's fence; with them off it
    // polls the fence once and skips the frame when the GPU is still busy.
    if (dev) dev->blocking_waits = (uint8_t)(on != 0);
}

uint32_t rhi_frame_slot(const rhi_device *dev)
{
    return dev ? dev->frame : 0;
}

int rhi_frame_active(const rhi_device *dev)
{
    return dev ? dev->frame_active : 0;
}

VkCommandBuffer rhi_current_command_buffer(const rhi_device *dev)
{
    // The handle is valid for recording only between a successful begin and the matching end;
    // outside that the caller gets VK_NULL_HANDLE and must not record.
    return dev && dev->frame_active ? dev->cmd[dev->frame] : VK_NULL_HANDLE;
}

// Only reports and notifies; it changes no device state, so each caller still has to return its
// own failure.
static void rhi_vk_device_lost(const char *where)
{
    fprintf(stderr, "[rhi/vk] FATAL: device lost on %s — requesting shutdown\n", where);
    if (rhi_vk_shared.last_zone)
        fprintf(stderr,
                "[rhi/vk] device-lost suspect: last GPU zone begun = \"%s\" (a runaway mod shader "
                "TDRs here)\n",
                rhi_vk_shared.last_zone);
    else
        fprintf(stderr, "[rhi/vk] re-run with TINDREL_GPU_TIMERS=1 to attribute the hang to a "
                        "named pass/mod\n");
    if (s_frame.device_lost_callback) s_frame.device_lost_callback();
}

void rhi_set_device_lost_callback(void (*callback)(void))
{
    // The callback runs on the thread that met the loss, from inside its acquire, end or present
    // call.
    s_frame.device_lost_callback = callback;
}

void rhi_frame_set_gpu_budget(rhi_device *dev, uint64_t budget_ns)
{
    // Within one frame the largest request wins: 2 s followed by 1 s stays 2 s. Begin clears the
    // value, so a budget has to be asked for again in every frame that needs it.
    if (dev && dev->frame_active && budget_ns > dev->frame_budget_ns) dev->frame_budget_ns = budget_ns;
}

void rhi_set_gpu_budget_callback(void (*callback)(int late))
{
    // Called after the wait of each frame that had a budget, with 1 when it ran out and 0
    // otherwise, so the receiver also learns of frames that were in time.
    s_frame.gpu_budget_callback = callback;
}

int rhi_late_frames_running(void) { return s_frame.late_frames.load(); }

static VkResult present_image(rhi_device *dev, uint32_t index, int with_id);

// Polls without waiting. While it returns 1 no frame may begin, which keeps the held frame's
// fence, command buffer and image untouched until the GPU is done with them.
int rhi_vk_late_frame_pending(rhi_device *dev)
{
    if (!dev->late_fence) return 0;
    if (VK(vkGetFenceStatus)(dev->device, dev->late_fence) != VK_SUCCESS) return 1;
    dev->late_fence = VK_NULL_HANDLE;
    s_frame.late_frames.fetch_sub(1);
    fprintf(stderr, "[rhi/vk] the frame past its GPU budget is done: frames begin again\n");
    if (dev->late_has_image) {
        // The held image is still acquired and its submit has signalled render_done, so presenting
        // it is what gives it back to the swapchain. It goes without an identifier, so
        // rhi_present_wait never waits for it.
        const VkResult r = present_image(dev, dev->late_image, 0);
        if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) dev->recreate_pending = 1;
    }
    dev->late_has_image = 0;
    return 0;
}

static uint64_t image_fence_timeout_ns(const rhi_device *dev)
{
    // Headless waits without limit; a window waits 500 ms with blocking waits on and 32 ms with
    // them off.
    if (dev->headless) return UINT64_MAX;
    return dev->blocking_waits ? BLOCKING_WAIT_NS : 32000000;
}

// Acquires the next swapchain image signalling sem; fence is recorded as the image's last user.
static int rhi_vk_acquire(rhi_device *dev, VkSemaphore sem, VkFence fence, uint32_t *index)
{
    if (!dev->swapchain) return 0;
    // A budget of 0 means unset and gives 25 ms.
    const uint64_t budget = dev->acquire_budget_ns ? dev->acquire_budget_ns : 25000000;
    const uint64_t t0 = rhi_vk_now_ns();
    const int64_t c0 = plat_thread_cpu_ns();
    const VkResult r =
        VK(vkAcquireNextImageKHR)(dev->device, dev->swapchain, budget, sem, VK_NULL_HANDLE, index);
    // Processor time, not elapsed time: a thread asleep in the driver adds almost nothing here,
    // while the stall total below takes the whole wait.
    t_window_cpu_ns += (uint64_t)(plat_thread_cpu_ns() - c0);
    rhi_vk_add_stall(RHI_VK_STALL_ACQUIRE, "acquire", rhi_vk_now_ns() - t0);
    if (r == VK_NOT_READY || r == VK_TIMEOUT) {
        dev->acquire_timeouts++;
        dev->acquire_skips++;
        // For the next 16 ms a begin returns at once without asking the driver again, so a stuck
        // window does not cost the full acquire budget on every try.
        if (!dev->blocking_waits) dev->acquire_backoff_ns = rhi_vk_now_ns() + 16000000;
        return 0;
    }
    // A suboptimal image is acquired all the same and its semaphore will signal, so it has to be
    // used; the rebuild is asked for when the present reports it.
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
        // Images need not come back in slot order, so this one may still be in use by a submit
        // other than the one whose fence the caller waited for. Its last user's fence must signal
        // before it is handed out.
        VkFence *slot = &dev->image_fences[*index];
        if (*slot) {
            const uint64_t t1 = rhi_vk_now_ns();
            const VkResult w =
                VK(vkWaitForFences)(dev->device, 1, slot, VK_TRUE, image_fence_timeout_ns(dev));
            const uint64_t waited = rhi_vk_now_ns() - t1;
            rhi_vk_add_stall(RHI_VK_STALL_IMAGE_FENCE, "image-fence", waited);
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
    // Nothing was acquired here. The rebuild is left to the next begin or stage acquire, which
    // does it before touching the swapchain.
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

static int rhi_vk_begin_frame_impl(rhi_device *dev, int acquire)
{
    if (rhi_vk_late_frame_pending(dev)) {
        dev->fence_skips++;
        return 0;
    }
    dev->frame_budget_ns = 0;
    const uint64_t t0 = rhi_vk_now_ns();
    // The fence of the last frame submitted from this slot, two frames back. Until it signals, the
    // GPU may still be reading the slot's command buffer, which is reset below.
    VkFence fence = dev->in_flight[dev->frame];
    if (dev->headless) {
        VK(vkWaitForFences)(dev->device, 1, &fence, VK_TRUE, UINT64_MAX);
    } else if (dev->blocking_waits) {
        if (VK(vkWaitForFences)(dev->device, 1, &fence, VK_TRUE, BLOCKING_WAIT_NS) != VK_SUCCESS) {
            dev->fence_skips++;
            rhi_vk_add_stall(RHI_VK_STALL_FENCE, "fence-wait", rhi_vk_now_ns() - t0);
            return 0;
        }
    } else if (VK(vkGetFenceStatus)(dev->device, fence) != VK_SUCCESS) {
        dev->fence_skips++;
        rhi_vk_add_stall(RHI_VK_STALL_FENCE, "fence-poll", rhi_vk_now_ns() - t0);
        return 0;
    }
    rhi_vk_add_stall(RHI_VK_STALL_FENCE, "fence-wait", rhi_vk_now_ns() - t0);
    // Has to come after the fence, when the slot's queries are complete, and before the query pool
    // is reset further down.
    if (dev->timers_enabled) rhi_vk_read_gpu_timers(dev);

    dev->frame_has_image = 0;
    if (!dev->headless) {
        if (!dev->blocking_waits && dev->acquire_backoff_ns) {
            // The backoff holds for staged frames too, though they acquire no image themselves.
            if (rhi_vk_now_ns() < dev->acquire_backoff_ns) {
                dev->acquire_skips++;
                return 0;
            }
            dev->acquire_backoff_ns = 0;
        }
        if (acquire) {
            // A failed acquire leaves the fence signalled and the slot unchanged, so the next
            // begin passes the fence check and tries again.
            if (!rhi_vk_acquire(dev, dev->img_avail[dev->frame], fence, &dev->image_index))
                return 0;
            dev->frame_has_image = 1;
        }
    }

    // Reset only once nothing can return early. Before the acquire it would be wrong twice over: a
    // skipped frame would leave a fence that no submit signals, and the image's recorded fence may
    // be this very one, so waiting for it would time out.
    VK(vkResetFences)(dev->device, 1, &fence);
    VkCommandBuffer cmd = dev->cmd[dev->frame];
    VK(vkResetCommandBuffer)(cmd, 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK(vkBeginCommandBuffer)(cmd, &bi);
    dev->frame_active = 1;
    rhi_vk_shared.frame_counter++;
    dev->draw_count = 0;
    if (dev->timers_enabled && dev->gpu_qp[dev->frame]) {
        // Queries must be reset before they are written again; each zone takes two.
        VK(vkCmdResetQueryPool)(cmd, dev->gpu_qp[dev->frame], 0, 2 * RHI_MAX_ZONES);
        dev->open_depth = 0;
    }
    return 1;
}

int rhi_begin_frame(rhi_device *dev)
{
    if (!dev) return 0;
    rhi_vk_seam_check("begin_frame");
    // The held frame is checked before the rebuild below, because its image still has to be
    // presented to the swapchain it came from.
    if (dev->frame_active || rhi_vk_late_frame_pending(dev)) return 0;
    if (!dev->headless && dev->recreate_pending && !rhi_vk_recreate_swapchain(dev)) return 0;
    return rhi_vk_begin_frame_impl(dev, 1);
}

// Begins a frame without a swapchain image, to be ended with rhi_end_frame_to_stage; the image is
// acquired later, by the stage present. Since no acquire happens here, a slow display does not
// hold up recording.
int rhi_begin_frame_staged(rhi_device *dev)
{
    if (!dev || dev->headless) return 0;
    rhi_vk_seam_check("begin_frame");
    if (dev->frame_active || rhi_vk_late_frame_pending(dev)) return 0;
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
    // Chosen by image, not by frame slot: a frame's fence does not cover the present's wait on the
    // semaphore, but getting the same image back from an acquire means its earlier present is
    // over.
    pi.pWaitSemaphores = &dev->render_done[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &dev->swapchain;
    pi.pImageIndices = &index;
    VkPresentIdKHR pid = {};
    const uint64_t id = dev->next_present_id;
    if (with_id && dev->present_id_enabled) {
        pid.sType = VK_STRUCTURE_TYPE_PRESENT_ID_KHR;
        pid.swapchainCount = 1;
        pid.pPresentIds = &id;
        pi.pNext = &pid;
    }
    const uint64_t t0 = rhi_vk_now_ns();
    const int64_t c0 = plat_thread_cpu_ns();
    const VkResult r = VK(vkQueuePresentKHR)(dev->gfx_queue, &pi);
    t_window_cpu_ns += (uint64_t)(plat_thread_cpu_ns() - c0);
    // Suboptimal is a positive result and uses up the identifier as success does; an error is
    // negative and leaves it for the next present, so presented identifiers stay consecutive, as
    // rhi_present_wait expects.
    if (with_id && dev->present_id_enabled && r >= 0) {
        dev->last_presented_id = id;
        dev->next_present_id++;
    }
    rhi_vk_add_stall(RHI_VK_STALL_PRESENT, "present", rhi_vk_now_ns() - t0);
    return r;
}

// A frame with a GPU budget: 1 when it is done within it; else it is held (its image, when it
// has one, presented once the driver is done) and 0.
static int frame_within_budget(rhi_device *dev)
{
    // Taken and cleared at once. Without a budget the frame passes with no wait, so the CPU stalls
    // at the end only for frames that asked for it.
    const uint64_t budget = dev->frame_budget_ns;
    dev->frame_budget_ns = 0;
    if (!budget) return 1;
    VkFence fence = dev->in_flight[dev->frame];
    const VkResult w = VK(vkWaitForFences)(dev->device, 1, &fence, VK_TRUE, budget);
    // Only a timeout counts as late; any other wait result lets the frame go on to its present.
    const int late = w == VK_TIMEOUT;
    if (late) {
        // Copied aside because the caller goes on to clear frame_has_image and flip the slot,
        // while the fence and image are needed until rhi_vk_late_frame_pending finds the frame
        // done.
        dev->late_fence = fence;
        dev->late_image = dev->image_index;
        dev->late_has_image = dev->frame_has_image;
        s_frame.late_frames.fetch_add(1);
        fprintf(stderr,
                "[rhi/vk] a frame was not done on the GPU within %.1f s: it is held, and no frame "
                "begins until the driver is done with it\n",
                (double)budget / 1e9);
    }
    if (s_frame.gpu_budget_callback) s_frame.gpu_budget_callback(late);
    return !late;
}

static void end_frame_impl(rhi_device *dev)
{
    VkCommandBuffer cmd = dev->cmd[dev->frame];
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // Without an image nothing signals img_avail, and a submit waiting on it would never run; so
    // this path uses no semaphores and presents nothing.
    if (dev->headless || !dev->frame_has_image) {
        VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->in_flight[dev->frame]);
        frame_within_budget(dev);
    } else {
        // Only transfer work waits for the acquired image; other stages of the frame may start
        // before it is available.
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &dev->img_avail[dev->frame];
        si.pWaitDstStageMask = &stage;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &dev->render_done[dev->image_index];
        VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->in_flight[dev->frame]);
        // The driver's present may wait for the frame's rendering: a frame past its budget
        // is not handed to it.
        const VkResult r = frame_within_budget(dev) ? present_image(dev, dev->image_index, 1)
                                                    : VK_SUCCESS;
        // A held frame arrives here as VK_SUCCESS, so none of these branches runs for it.
        if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR)
            dev->recreate_pending = 1;
        else if (r == VK_ERROR_DEVICE_LOST)
            rhi_vk_device_lost("present");
        else if (r < 0)
            fprintf(stderr, "[rhi/vk] vkQueuePresentKHR failed: %d\n", (int)r);
    }
    dev->frame_active = 0;
    dev->frame_has_image = 0;
    // Alternates between slots 0 and 1. It flips for a held frame too, whose fence is remembered
    // in late_fence.
    dev->frame ^= 1;
}

void rhi_end_frame(rhi_device *dev)
{
    if (!dev) return;
    rhi_vk_seam_check("end_frame");
    if (dev->frame_active) end_frame_impl(dev);
}

void rhi_end_frame_to_stage(rhi_device *dev, uint32_t n)
{
    if (!dev) return;
    rhi_vk_seam_check("end_frame_to_stage");
    if (!dev->frame_active) return;
    // Without a usable stage the frame ends the ordinary way: one that acquired an image is
    // presented directly, a staged one is only submitted.
    if (dev->headless || n >= RHI_STAGES || !dev->stage_images[n]) {
        // A staged frame acquired no image: presenting would show one never acquired.
        if (!dev->headless && !dev->frame_has_image && !s_frame.warned_stage_end) {
            s_frame.warned_stage_end = 1;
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
    // A stage in the source layout may still be read by an earlier present's blit, so the barrier
    // makes the copy wait for those transfers. In any other layout no blit has read it and there
    // is nothing to wait for.
    const int was_read = from == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    rhi_vk_image_barrier(cmd, dev->stage_images[n], VK_IMAGE_ASPECT_COLOR_BIT, from,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         was_read ? VK_ACCESS_TRANSFER_READ_BIT : 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                         was_read ? VK_PIPELINE_STAGE_TRANSFER_BIT
                                  : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
    rhi_vk_copy_swapchain_sized(cmd, dev, dev->off_color, dev->stage_images[n]);
    // Makes the copy visible to the blit of a later present step. Both go to the same queue, so
    // this barrier orders them without a semaphore.
    rhi_vk_image_barrier(cmd, dev->stage_images[n], VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Also marks the stage as filled: rhi_vk_present_stage_submit_impl refuses a stage in any
    // other layout.
    dev->stage_layout[n] = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->in_flight[dev->frame]);
    // The result is not needed, as no present follows here; a late frame still blocks further
    // begins and stage acquires.
    frame_within_budget(dev);
    dev->frame_active = 0;
    dev->frame ^= 1;
}

uint32_t rhi_stage_count(void)
{
    return RHI_STAGES;
}

static int rhi_vk_stage_wait_and_acquire(rhi_device *dev)
{
    // Picks the fence, semaphore and command buffer of this present. It is a ring of its own,
    // separate from the stage number, and moves on only in submit_present_step, so an acquire and
    // its submit use the same entry.
    const uint32_t p = dev->present_step;
    const uint64_t t0 = rhi_vk_now_ns();
    const VkResult w =
        VK(vkWaitForFences)(dev->device, 1, &dev->pfence[p], VK_TRUE, BLOCKING_WAIT_NS);
    rhi_vk_add_stall(RHI_VK_STALL_FENCE, "stage-fence", rhi_vk_now_ns() - t0);
    if (w != VK_SUCCESS) {
        dev->fence_skips++;
        return 0;
    }
    uint32_t index = 0;
    if (!rhi_vk_acquire(dev, dev->pimg_avail[p], dev->pfence[p], &index)) return 0;
    // After the acquire for the same reason as in a frame's begin: a failed acquire must leave the
    // fence signalled for the next try.
    VK(vkResetFences)(dev->device, 1, &dev->pfence[p]);
    dev->image_acquired = 1;
    // Lets the submit and the release see that the swapchain was rebuilt in between, when the
    // index no longer names the image that was acquired.
    dev->acquired_generation = dev->swapchain_generation;
    dev->acquired_index = index;
    return 1;
}

int rhi_present_stage_acquire(rhi_device *dev)
{
    if (!dev) return 0;
    rhi_vk_seam_check("present_stage_acquire");
    // The driver's present may wait for every frame before it, the held one too.
    if (dev->headless || dev->frame_active || s_frame.late_frames.load()) return 0;
    // An image already held is kept, so calling this twice does not acquire a second one.
    if (dev->image_acquired) return 1;
    if (dev->recreate_pending && !rhi_vk_recreate_swapchain(dev)) return 0;
    return rhi_vk_stage_wait_and_acquire(dev);
}

// Records one barrier or copy sequence into present-step buffer P and submits it waiting for
// the acquire, signalling the image's render_done, with pfence[P].
static void submit_present_step(rhi_device *dev, uint32_t p, VkCommandBuffer cmd,
                                VkPipelineStageFlags wait_stage)
{
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &dev->pimg_avail[p];
    si.pWaitDstStageMask = &wait_stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &dev->render_done[dev->acquired_index];
    VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, dev->pfence[p]);
    dev->present_step = (p + 1) % RHI_STAGES;
}

static VkCommandBuffer begin_present_step(rhi_device *dev, uint32_t p)
{
    VkCommandBuffer cmd = dev->stage_cmd[p];
    // Allowed because the acquire waited for pfence[p], which the last submit of this buffer
    // signals.
    VK(vkResetCommandBuffer)(cmd, 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK(vkBeginCommandBuffer)(cmd, &bi);
    return cmd;
}

static int rhi_vk_present_stage_submit_impl(rhi_device *dev, uint32_t n)
{
    // Acquiring ahead is optional: without a held image it is done here, with the same waits and
    // refusals.
    if (!dev->image_acquired && !rhi_present_stage_acquire(dev)) return 0;
    if (dev->acquired_generation != dev->swapchain_generation) {
        dev->image_acquired = 0;
        return 0;
    }
    // The image stays acquired on this return, so a later submit can use it or
    // rhi_present_stage_release can give it back.
    if (!dev->stage_images[n] || dev->stage_layout[n] != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        return 0;
    const uint32_t p = dev->present_step;
    dev->image_acquired = 0;
    dev->image_index = dev->acquired_index;
    VkCommandBuffer cmd = begin_present_step(dev, p);
    rhi_vk_blit_to_present(cmd, dev, dev->stage_images[n], dev->images[dev->acquired_index]);
    submit_present_step(dev, p, cmd, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkResult r = present_image(dev, dev->acquired_index, 1);
    if (r == VK_SUCCESS) return 1;
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) {
        // The step was submitted and its image handed over, so this counts as done; the next stage
        // acquire rebuilds the swapchain first.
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
    // The bound on n protects the stage arrays, which are indexed without a further check.
    if (dev->headless || dev->frame_active || n >= RHI_STAGES) return 0;
    return rhi_vk_present_stage_submit_impl(dev, n);
}

int rhi_present_stage_acquire_submit(rhi_device *dev, uint32_t n)
{
    if (!rhi_present_stage_acquire(dev)) return 0;
    return rhi_present_stage_submit(dev, n);
}

// Gives back an image acquired ahead but not wanted. An image returns to the swapchain through a
// present, so it is moved to the present layout without drawing and presented without an
// identifier. Returns 1 also when nothing was held.
int rhi_present_stage_release(rhi_device *dev)
{
    if (!dev) return 1;
    rhi_vk_seam_check("present_stage_release");
    if (!dev->image_acquired) return 1;
    dev->image_acquired = 0;
    if (dev->acquired_generation != dev->swapchain_generation) return 1;
    const uint32_t p = dev->present_step;
    VkCommandBuffer cmd = begin_present_step(dev, p);
    rhi_vk_image_barrier(cmd, dev->images[dev->acquired_index], VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0,
                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    // Even without drawing the submit is needed: it consumes the acquire's semaphore and signals
    // the render_done that the present waits on.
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
    // Identifiers are consecutive, so the difference is a count: 12 presented and 10 completed
    // leave 2.
    return dev->last_presented_id - dev->last_completed_id;
}

// Returns 1 when a present completed after a real wait, 0 when the budget ran out or eight
// presents in a row were already complete, and -1 when there is nothing to wait for or the wait
// failed. The outputs hold the last completed present, and may be set with 0 or -1 too.
int rhi_present_wait(rhi_device *dev, uint64_t budget_ns, uint64_t *out_id,
                     uint64_t *out_blocked_ns)
{
    if (!dev) return -1;
    rhi_vk_seam_check("present_wait");
    if (!dev->present_id_enabled || !dev->swapchain || dev->recreate_pending) return -1;
    const uint64_t start = rhi_vk_now_ns();
    // Runs through presents that finished earlier. With 10 completed and 13 presented, 11 and 12
    // may return at once and 13 block for 4 ms: the result is 1 with identifier 13. Had 13
    // returned at once too, the fourth pass would give -1.
    for (int i = 0; i < 8; i++) {
        if (dev->last_presented_id < dev->last_completed_id + 1) return -1;
        const uint64_t elapsed = rhi_vk_now_ns() - start;
        // Also keeps the subtraction in the wait below from wrapping: of a 10 ms budget with 4 ms
        // gone, 6 ms are left.
        if (elapsed >= budget_ns) return 0;
        const uint64_t id = dev->last_completed_id + 1;
        const uint64_t t0 = rhi_vk_now_ns();
        const VkResult r =
            VK(vkWaitForPresentKHR)(dev->device, dev->swapchain, id, budget_ns - elapsed);
        const uint64_t blocked = rhi_vk_now_ns() - t0;
        if (r == VK_TIMEOUT) return 0;
        if (r != VK_SUCCESS) return -1;
        dev->last_completed_id = id;
        if (out_id) *out_id = id;
        if (out_blocked_ns) *out_blocked_ns = blocked;
        // A wait under 20 microseconds means the present was already complete, so the moment of
        // return says nothing about when it completed; the loop goes on to the next one.
        if (blocked > 19999) return 1;
    }
    return 0;
}
