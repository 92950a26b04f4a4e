// core/native/native_frame.cpp: the frame function with its set-up (layout, window size,
// output size), the synced upload pass and the present trace.
#include "core/native/native_frame.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_overlays.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/profiler.h"
#include "core/native/native_census.h"
#include "core/native/native_compose.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_pass_helpers.h"
#include "core/native/native_postfx.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/native/native_ssaa.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include "core/native/native_ui_services.h"
#include "core/native/native_window_fit.h"
#include "core/native/vram_mirror.h"
#include "core/rhi/rhi_vulkan.h"
#include <SDL.h>
#include <cmath>
#include <cstdio>
#include <cstring>

// Draws one picture per call and submits it. The frame function first settles whatever may resize
// or replace targets (window size, output size, layout), then begins an RHI frame and records
// uploads, prepass, occlusion grid, compose and post effects in that order, because later passes
// read what earlier ones wrote. A presented ring slot or, without one, the live scene decides
// which VRAM entries may be uploaded and how the present is classed. One static state carries the
// resize track, the counters, the chosen stage and the phase clock from call to call.
static const char TAG[] = "native";

// A size that stayed the same this long (ns) is adopted; a toggle adopts at once within 1 s.
static const int64_t SETTLE_NS = 149999999;
// Measured from the toggle to the frame that sees the new size; after it, a changed size has to
// settle like the result of a drag.
static const int64_t TOGGLE_WINDOW_NS = 1000000000;

// Display-owner thread.
struct FrameState {
    NativeResizeTrack resize;
    NativeFrameCounters counters;
    int switches_read;
    // Read from the environment once, by the first frame that passes the opening guard; later
    // changes of the switches have no effect.
    int load_census, present_trace;
    int stage; // the present stage the frame ends in; -1 presents directly
    NativeFpsTrack fps;
    int64_t phase_mark_us; // the phase clock's last mark (0: not running this frame)
};
static FrameState s_frame = {{}, {}, 0, 0, 0, -1, {}, 0};

// A profiler span's start (0 while the profiler does not record) and its accumulation.
static uint64_t prof_start(void)
{
    // Zero doubles as the "not recording" mark, so a span that began while the profiler was off is
    // dropped even if recording starts before it ends.
    return td_prof_enabled() ? td_prof_now_us() : 0;
}
static void prof_accum(const char *name, uint64_t start)
{
    if (start) td_prof_accum(td_prof_name_id(name), td_prof_now_us() - start);
}

// Adds the time since the phase clock's last mark to phase index and moves the mark.
static void phase_mark(int index)
{
    // Zero means the timers are off for this frame, so marks cost one test and add nothing.
    if (!s_frame.phase_mark_us) return;
    const int64_t now = native_now_us();
    native_phase_add_us(index, (uint32_t)(now - s_frame.phase_mark_us));
    // The next span starts where this one ended, so consecutive marks leave no gap and count no
    // time twice.
    s_frame.phase_mark_us = now;
}

// Indexed by the present type worked out in native_render_frame: 0 a ring slot, 1 an intermediate
// ring slot, 2 the live scene without a slot. Keep both in the same order.
static const char *const TYPE_NAMES[3] = {"canonical", "intermediate", "inline"};

static int64_t now_ns(void)
{
    // SDL2 has no SDL_GetTicksNS: the performance counter in nanoseconds.
    const uint64_t c = SDL_GetPerformanceCounter(), f = SDL_GetPerformanceFrequency();
    // Converted in double because the counter times 1e9 could overflow 64 bits. At 10 MHz a count
    // of 25,000,000 gives 2,500,000,000 ns. A zero frequency yields 0 instead of a division by
    // zero.
    return f ? (int64_t)((double)c * 1e9 / (double)f) : 0;
}

int native_output_size(int32_t display_h, int32_t clip_rows, int32_t *w, int32_t *h)
{
    // With neither value known the result is fixed at 640 x 448, the same size the defaults below
    // (224 rows, display height 240) would give.
    if (display_h <= 0 && clip_rows <= 0) {
        *w = 640;
        *h = 448;
        return 1;
    }
    const int32_t rows = clip_rows > 0 ? clip_rows : 224;
    const int32_t rh = 2 * rows;
    const int32_t dh = display_h > 0 ? display_h : 240;
    // The rows cancel out, so the width is display height times 8/3. Height 240 with 224 rows
    // gives 240 * 597.33 / 224 = 640 by 448; height 224 with the same rows gives 597.33, rounded
    // to 597.
    const double rw = std::round((double)dh * (rh * 4.0 / 3.0) / rows);
    if (rw <= 0) return 0;
    *w = (int32_t)rw;
    *h = rh;
    return 1;
}

// Compares a reading with two sizes: the adopted one (w, h) and the candidate last seen (seen_w,
// seen_h). Only an adopting verdict changes the first pair, so the caller can read the size to use
// from the track.
int native_resize_step(NativeResizeTrack *t, int32_t w, int32_t h, int64_t now)
{
    // A window without a positive size is ignored, so the last adopted size stays in force.
    if (w <= 0 || h <= 0 || (w == t->w && h == t->h)) return NATIVE_RESIZE_NONE;
    if (t->toggle_ns != 0 && now - t->toggle_ns < TOGGLE_WINDOW_NS) {
        // The toggle is used up by the first size it adopts; a further change within the same
        // second goes through the settle wait.
        t->toggle_ns = 0;
        t->w = t->seen_w = w;
        t->h = t->seen_h = h;
        return NATIVE_RESIZE_TOGGLE;
    }
    // Each different size restarts the wait, so a window being dragged does not cause a resize per
    // frame.
    if (w != t->seen_w || h != t->seen_h) {
        t->seen_w = w;
        t->seen_h = h;
        t->seen_ns = now;
        return NATIVE_RESIZE_NONE;
    }
    // A size first seen at 0 ms is still refused at 100 ms and adopted at 150 ms, since the limit
    // is one nanosecond short of 150 ms and the test is strict.
    if (now - t->seen_ns > SETTLE_NS) {
        t->w = w;
        t->h = h;
        return NATIVE_RESIZE_SETTLED;
    }
    return NATIVE_RESIZE_NONE;
}

void native_note_fullscreen_toggle(void)
{
    // Stores only the time; the size is picked up by the next frames through native_resize_step,
    // which treats 0 as no toggle.
    s_frame.resize.toggle_ns = now_ns();
}

static void track_window(void)
{
    NativeState &g = g_native;
    if (!g.window) return;
    // The first call seeds the track from the size already in use. Otherwise the unchanged window
    // would look like a new size and trigger a swapchain rebuild.
    if (s_frame.resize.w == 0 && s_frame.resize.h == 0) {
        s_frame.resize.w = g.window_w;
        s_frame.resize.h = g.window_h;
    }
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(g.window, &w, &h);
    const int64_t now = now_ns();
    // Kept before the step, which clears toggle_ns on adoption; the log line below needs the old
    // value to compute the delay.
    const int64_t toggle = s_frame.resize.toggle_ns;
    if (native_fps_step(&s_frame.fps, SDL_GetPerformanceCounter(), SDL_GetPerformanceFrequency()))
        native_set_present_fps(s_frame.fps.result);
    const int verdict = native_resize_step(&s_frame.resize, w, h, now);
    if (verdict == NATIVE_RESIZE_NONE) return;
    g.window_w = s_frame.resize.w;
    g.window_h = s_frame.resize.h;
    // The layout and the window fit both get the adopted size, not the raw reading, so they agree
    // with g.window_w and g.window_h throughout the settle wait.
    native_layout_set_window_size(g.window_w, g.window_h);
    native_window_fit_note_window(g.window_w, g.window_h);
    if (verdict == NATIVE_RESIZE_TOGGLE) {
        tindrel_logf(TD_LOG_INFO, TAG, "fullscreen: %dx%d adopted %.1f ms after the toggle", w, h,
                     (double)(now - toggle) / 1e6);
        rhi_notify_resize(g.dev);
    } else {
        rhi_request_recreate(g.dev);
    }
}

// The output size from the layout of the selected scene, and the native render target.
static void settle_layout(int reference_uploaded)
{
    // The size is derived from the scene only when this renderer owns the display and no reference
    // picture was just read; in the other case the reference size already set is kept.
    if (g_native.owns_display && !reference_uploaded) {
        NativeDrawLayout l;
        native_draw_layout(&l);
        int32_t w = 0, h = 0;
        if (native_output_size(l.display[3], l.display[7], &w, &h))
            native_layout_set_reference_size(w, h);
        // Must follow the new reference size, as the layout is recomputed from it, and precede the
        // target check below.
        native_update_layout();
        uint32_t rw = 0, rh = 0;
        const int have = rhi_texture_size(native_render_target(), &rw, &rh);
        // The target is remade only when it is absent or differs from the wanted size. If no
        // output size could be derived, w and h are still 0 and the existing target stays.
        if (w > 0 && h > 0 && (!have || (int32_t)rw != w || (int32_t)rh != h))
            native_ensure_render_target();
    } else {
        native_update_layout();
    }
}

static void settle_output(int reference_uploaded)
{
    settle_layout(reference_uploaded);
    // A window the aspect sized takes the picture's shape, so the widened picture fills it.
    int32_t ow = 0, oh = 0;
    // Read back after settling, so the window fit sees the size now in force whichever branch set
    // it.
    native_layout_reference_size(&ow, &oh);
    native_window_fit_output(native_get_aspect(), ow, oh, g_native.window_w, g_native.window_h);
}

// A ring slot shows the VRAM of its own scene: entries of newer marked scenes wait. Only marked
// ids (bit 31) are ring sequence numbers; an entry made under the guest frame counter is
// never compared with them.
static int held_by_ring(uint32_t limit)
{
    VramUploadEntry head;
    if (!native_vram_upload_peek(&head)) return 0;
    const uint32_t id = (uint32_t)head.scene_id;
    // The signed difference orders the two ids: head 0x80000005 against limit 0x80000003 gives 2
    // and is held, while an equal or older id gives 0 or less and goes through.
    if (!(id & 0x80000000u) || !(limit & 0x80000000u) || (int32_t)(id - limit) <= 0) return 0;
    static int said;
    // Only the first 20 holds are printed, because a held head can be met again on each present.
    if (said < 20) {
        said++;
        fprintf(stderr,
                "[vram-journal] held: head scene_id=%u full=%d nrects=%d, present upto=%u, "
                "queued=%d\n",
                id, head.full, head.rect_count, limit, native_vram_upload_count());
    }
    return 1;
}

void native_vram_upload(void)
{
    const NativeState &g = g_native;
    if (!g.dev || !g.vram_image) return;
    // Null means the live scene is being shown, and then the queue is drained completely. With a
    // slot, draining stops at the first held head, and entries behind it wait too, which keeps
    // uploads in queue order.
    const NativePresentedSlot *slot = native_ring_presented_slot();
    native_vram_lock();
    VramUploadEntry e;
    // The live scene is drawn: every queued entry belongs to it or to an older one.
    while (!(slot && held_by_ring(slot->stamp)) && native_vram_upload_take(INT32_MAX, &e)) {
        // A full entry uploads the whole shadow as it is now; a partial one uploads the pixels it
        // carries. The lock keeps queue and shadow steady meanwhile.
        if (e.full) {
            rhi_update_texture(g.dev, g.vram_image, vram_shadow());
        } else if (e.rect_count > 0 && e.pixels) {
            rhi_upload_rect rects[VRAM_ENTRY_RECTS];
            // Clamped to the size of the local array, which a larger count would overrun.
            const int n = e.rect_count < VRAM_ENTRY_RECTS ? e.rect_count : VRAM_ENTRY_RECTS;
            for (int i = 0; i < n; i++)
                rects[i] = {e.rects[i].x, e.rects[i].y, e.rects[i].w, e.rects[i].h};
            rhi_update_texture_rect_list(g.dev, g.vram_image, e.pixels, (size_t)e.pixel_bytes,
                                         rects, n);
        }
        // A taken entry is owned here and has to be freed on each turn, including one that carried
        // nothing to upload.
        native_vram_entry_free(&e);
    }
    int32_t w = 0, h = 0;
    // Taking the picture consumes the pending mark, and its pixels are used before the lock is
    // released.
    const uint8_t *ref = native_reference_take_pending(&w, &h);
    if (ref && native_reference_texture()) rhi_update_texture_whole(g.dev, native_reference_texture(), ref);
    native_vram_unlock();
}

static void census(const char *s)
{
    // Progress letters on one line per frame: B after the uploads, C after compose, S after the
    // blit step, E at the end. Flushing each one shows how far a frame got if the process stops; a
    // line ending in B stopped between prepass and compose.
    if (!s_frame.load_census) return;
    fputs(s, stderr);
    fflush(stderr);
}

// The glitch marks' record of this present.
static void record_present(const NativePresentedSlot *slot, int type, int kind, int32_t tris,
                           int32_t sectors)
{
    NativePresentRecord r;
    memset(&r, 0, sizeof r);
    // The composed count is raised before this call, so serials start at 1.
    r.serial = s_frame.counters.composed;
    r.tick = (uint32_t)native_presented_frame();
    r.stamp = native_presented_stamp();
    r.alpha = slot ? (float)slot->alpha : 0.0f;
    r.type = type;
    r.paired = slot ? slot->interpolated : 0;
    r.shows = kind;
    r.grid_age = native_occl_grid_age();
    r.tris = tris;
    r.sectors = sectors;
    // A slot carries the camera and walk of its own scene, and the live values may already belong
    // to a newer one. Whatever a slot lacks stays zero from the memset.
    if (slot) {
        r.camera_valid = slot->camera != nullptr;
        if (slot->camera) memcpy(r.camera, slot->camera, sizeof r.camera);
        if (slot->walk) r.walk = *slot->walk;
    } else {
        r.camera_valid = native_scene_camera(r.camera);
        native_ui_services()->glitch_mark_latest_walk(&r.walk);
    }
    native_ui_services()->glitch_mark_record_present(&r);
}

void native_render_frame(uint64_t time_tag, int reference_uploaded)
{
    (void)time_tag;
    NativeState &g = g_native;
    NativeFrameCounters &c = s_frame.counters;
    // Cleared before the early returns, so a call that submits nothing is reported as such.
    c.frame_ended = 0;
    // A frame past its GPU budget holds the device: nothing is resized or drawn under it.
    if (!g.active || !g.dev || rhi_late_frames_running()) return;
    native_layout_select();
    track_window();
    settle_output(reference_uploaded);
    native_ssaa_setup();
    int32_t ss_w = 0, ss_h = 0;
    native_ssaa_target(&ss_w, &ss_h);
    native_ensure_prepass_target();
    native_ensure_key_targets(ss_w, ss_h);
    native_overlay_setup();
    if (!s_frame.switches_read) {
        s_frame.switches_read = 1;
        s_frame.load_census = env_switch_on(ENV_LOAD_CENSUS);
        s_frame.present_trace = env_switch_on(ENV_PRESENT_TRACE);
    }
    // Started before the frame begins, so time spent waiting in the begin call is charged to the
    // first phase.
    s_frame.phase_mark_us = native_timers_enabled() ? native_now_us() : 0;
    const int staged = s_frame.stage >= 0;
    const uint64_t begin_start = prof_start();
    const int began = staged ? rhi_begin_frame_staged(g.dev) : rhi_begin_frame(g.dev);
    prof_accum("gpu.beginframe", begin_start);
    // Returning here comes before the mod lock is taken. Past that lock there is no early return,
    // so its unlock below is always reached.
    if (!began) {
        c.never_began++;
        return;
    }
    native_mod_services()->mod_gfx_lock_frame(); // mod pipelines stay put for the whole frame
    native_scene_ring_release(rhi_frame_counter(g.dev));
    native_tercache()->tercache_level_arenas();
    native_tercache()->tercache_select_state(native_presented_stamp());
    if (td_prof_enabled()) rhi_gpu_set_frame_tag(g.dev, rhi_frame_counter(g.dev));
    native_gpu_timer_report(g.dev, (uint32_t)native_presented_frame());
    rhi_gpu_zone_begin(g.dev, "upload");
    const uint64_t synced_start = prof_start();
    // Uploads come before the passes that sample the images. The HD upload has a nested GPU zone,
    // so the first zone end closes "upl.hd" and the second closes "upload".
    native_vram_upload();
    prof_accum("upl.synced", synced_start);
    rhi_gpu_zone_begin(g.dev, "upl.hd");
    const uint64_t hd_start = prof_start();
    native_hd_cache_upload();
    prof_accum("upl.hd", hd_start);
    rhi_gpu_zone_end(g.dev);
    const uint64_t fold_start = prof_start();
    native_hdfold_upload();
    prof_accum("upl.hdfold", fold_start);
    rhi_gpu_zone_end(g.dev);
    // Phase 7 is fed twice per frame: here with begin and uploads, and at the end with everything
    // after the post effects.
    phase_mark(7);
    if (s_frame.load_census) {
        fprintf(stderr, "[ptrace f=%u] B", (unsigned)native_presented_frame());
        fflush(stderr);
    }
    rhi_gpu_zone_begin(g.dev, "prepass");
    native_depth_prepass();
    rhi_gpu_zone_end(g.dev);
    rhi_gpu_zone_begin(g.dev, "occl");
    native_occl_grid_update();
    rhi_gpu_zone_end(g.dev);
    phase_mark(5);
    // Compose draws the 2D layers when the overlay passes ran.
    const int overlay_passes = native_overlay_passes();
    rhi_gpu_zone_begin(g.dev, "compose");
    native_compose(overlay_passes);
    rhi_gpu_zone_end(g.dev);
    native_postfx_after_compose(overlay_passes);
    phase_mark(6);
    int32_t tris = 0;
    {
        uint32_t back = 0;
        // Selects the scene again only for its triangle count, which goes to the statistics, the
        // census and the trace.
        native_scene_select(&tris, &back, nullptr, nullptr, nullptr, nullptr);
    }
    native_stat_set(1, (uint32_t)tris);
    census("C");
    // A staged frame ends in its stage image, so it skips the swapchain blit and is closed by the
    // matching end call below.
    if (!staged) {
        rhi_gpu_zone_begin(g.dev, "blit");
        rhi_blit_offscreen_to_swapchain(g.dev);
        rhi_gpu_zone_end(g.dev);
    }
    census("S");
    native_mod_services()->mod_gfx_unlock_frame();
    const uint64_t end_start = prof_start();
    if (staged) rhi_end_frame_to_stage(g.dev, (uint32_t)s_frame.stage);
    else rhi_end_frame(g.dev);
    prof_accum("gpu.endframe", end_start);
    c.frame_ended = 1;
    // A negative kind means compose reported no picture: the frame was still submitted, but it
    // enters neither the counters nor the census.
    const int kind = native_compose_take_kind();
    if (kind >= 0) {
        c.composed++;
        const NativePresentedSlot *slot = native_ring_presented_slot();
        const int type = slot ? (slot->intermediate ? 1 : 0) : 2;
        // The first composed frame has no predecessor, so comparing it with the zeroed last values
        // would count a false change.
        if (c.composed > 1 && kind != c.last_kind) c.kind_changes++;
        if (c.composed > 1 && type != c.last_type) c.type_changes++;
        c.last_kind = kind;
        c.last_type = type;
        NativeLayoutParams lp;
        const int full = native_layout_params(&lp);
        int32_t sectors = 0, f2 = 0, f4 = 0, f200 = 0, bins[8];
        native_tercache()->tercache_sector_census(&sectors, &f2, &f4, &f200, bins);
        native_census_add(type, kind, g.window_w, g.window_h, full, tris, sectors);
        record_present(slot, type, kind, tris, sectors);
        if (s_frame.present_trace) {
            const int32_t n = tris;
            fprintf(stderr,
                    "[present] #%u kind=%s shows=%s frame=%u stamp=%08x n=%d tc=%d alpha=%.4f "
                    "paired=%d %dx%d fe=%d\n",
                    c.composed, TYPE_NAMES[type], native_present_kind_name(kind),
                    (unsigned)native_presented_frame(),
                    (unsigned)native_presented_stamp(), n, 0, slot ? slot->alpha : 0.0,
                    slot ? slot->interpolated : 0, g.window_w, g.window_h, full);
        }
    }
    if (s_frame.phase_mark_us) {
        phase_mark(7);
        native_stat_set(2, rhi_draw_count(g.dev));
        native_phase_sample((uint32_t)native_presented_frame());
    }
    census("E\n");
    if (td_prof_enabled()) td_prof_flush_thread();
}

void native_frame_counters(NativeFrameCounters *out)
{
    *out = s_frame.counters;
}

void native_frame_set_stage(int stage)
{
    // A stage outside the device's range falls back to -1, direct presenting. The setting lasts
    // until the next call, so whoever sets a stage has to reset it.
    s_frame.stage = stage >= 0 && stage < (int)rhi_stage_count() ? stage : -1;
}

void native_frame_reset_for_tests(void)
{
    memset(&s_frame, 0, sizeof s_frame);
    // Zero is a valid stage, so after the memset direct presenting has to be restored explicitly.
    s_frame.stage = -1;
}
