// core/host/app/native_host.cpp: the native renderer as the program's display.
#include "core/host/app/native_host.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/app/present_thread.h"
#include "core/host/app/refcore_host.h"
#include "core/host/app/session.h"
#include "core/host/app/window_icon.h"
#include "core/host/base/identaudit.h"
#include "core/host/base/paths.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/screenshot.h"
#include "core/host/settings/cli.h"
#include "core/native/fbsnap.h"
#include "core/native/game_profile.h"
#include "core/native/native_census.h"
#include "core/native/native_compose.h"
#include "core/native/native_frame.h"
#include "core/native/native_freeze.h"
#include "core/native/native_live.h"
#include "core/native/native_overlay_interp.h"
#include "core/native/native_present.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_window_fit.h"
#include "core/native/paths/text/ui_sprite.h"
#include "core/rhi/rhi_vulkan.h"
#include "core/ui/toast.h"
#include "refcore/refgpu.h"
#include <cstdio>
#include <cstring>

// Runs the native renderer as the program's display, on top of the reference renderer, which is
// started in either case and takes the window when the native one does not come up. start sizes
// the window, brings both renderers up, installs the native table and sets up the screenshot
// targets. After that the loop and the present thread reach the renderer through s_table, whose
// small adapters convert times and flags. Captures pause the present thread around their work. The
// rest are exit reports and the player's screenshot.
static const char TAG[] = "boot";
enum { BASE_W = 640, BASE_H = 448, PATH_BYTES = 4096 };

// frame, armed and taken run in parallel: index i is one target, with its number, whether it waits
// one more present and whether it is done. Only the first count entries mean anything.
struct NativeShots { // simulation thread
    int32_t frame[CLI_MAX_FRAMES];
    uint8_t armed[CLI_MAX_FRAMES], taken[CLI_MAX_FRAMES];
    int count, tick_keyed;
    int freeze_backdrop; // --screenshot-freeze-backdrop with screenshot or intermediate targets
    const char *output;
};
static NativeShots s_shots;

// Gives the window size and also passes the field of view to the native renderer, so a call does
// more than answer a question. A missing width or height falls back to the base size on its own: a
// width of 800 alone gives 800 by 448.
void host_native_window_size(const HostOptions *o, int *w, int *h)
{
    *w = o->window_w > 0 ? o->window_w : BASE_W;
    *h = o->window_h > 0 ? o->window_h : BASE_H;
    // Under the reference renderer the aspect and field of view change nothing but the log, so the
    // size stays as set above.
    if (o->renderer != 1) {
        if (o->aspect > 0)
            tindrel_logf(TD_LOG_WARN, TAG,
                         "--aspect is native-renderer-only (the RefCore Hor+ substitution stack was "
                         "retired); the RefCore reference renders canonical 4:3 — flag ignored");
        if (o->fov > 0)
            tindrel_logf(TD_LOG_WARN, TAG, "--fov is a native-renderer policy; inert under --renderer refcore");
        return;
    }
    // The aspect decides the size only when neither dimension was given. 448 rows times 1.0714285
    // make a display height of 480, so 16:9 gives 853.33 and a width of 853, while 4:3 gives 640,
    // the base width. Adding 0.5 before the cast rounds to the nearest pixel.
    if (o->aspect > 0 && o->window_w <= 0 && o->window_h <= 0) {
        // 15/14: the display height over the clip rows, in single precision.
        *w = (int)(448 * o->aspect * 1.0714285f + 0.5f);
        *h = 448;
        tindrel_logf(TD_LOG_INFO, TAG, "auto window size %dx%d (--aspect=%.4f × crop %.4f)", *w, *h,
                     o->aspect, 1.0714285f);
    }
    if (o->fov > 0) native_set_fov(o->fov);
    if (o->aspect > 0)
        tindrel_logf(TD_LOG_INFO, TAG,
                     "--aspect %.4f sizes the window; the native renderer widens Hor+ at the display "
                     "layer from canonical 4:3 producers",
                     o->aspect);
}

static NativeOptions native_options(const HostOptions *o)
{
    NativeOptions n = {};
    n.window_title = o->window_title;
    n.renderer = o->renderer;
    n.headless = o->headless;
    // Known before the window is made, so the renderer hears at bring-up that pictures will be
    // read back. The identity audit counts as well, since it captures without any screenshot
    // target.
    n.wants_captures = o->screenshot_frame_count > 0 || o->intermediate_frame_count > 0 ||
                       identaudit_enabled();
    n.vsync = o->vsync;
    n.fullscreen = o->fullscreen;
    n.background = o->background;
    n.aspect = o->aspect;
    // The same condition under which host_native_window_size derives the width from the aspect; a
    // change to one has to be made to the other, or the renderer is told the wrong origin of its
    // size.
    n.window_from_aspect = o->renderer == 1 && o->aspect > 0 && o->window_w <= 0 && o->window_h <= 0;
    n.ssaa = o->ssaa;
    n.vertex_precision = o->vertex_precision;
    n.raster_quantize = o->raster_quantize;
    n.dither = o->dither;
    n.terrain_visibility = o->terrain_visibility;
    n.texture_mapping = o->texture_mapping;
    n.terrain_cache = o->terrain_cache;
    n.texpack_dir = o->texpack_dir;
    n.native_option = game_profile().native_option;
    // A lost device becomes an ordinary quit request, so the run ends the way a user's quit would.
    n.device_lost = host_request_quit;
    return n;
}

static void shots_init(const HostOptions *o)
{
    // Clears the armed and taken marks together with the targets, so nothing from an earlier start
    // counts as done.
    s_shots = NativeShots{};
    // The count is brought into 0 to CLI_MAX_FRAMES before the copy: a negative one would turn
    // into a huge size in memcpy, and a larger one would run past both arrays.
    s_shots.count = o->screenshot_frame_count < 0 ? 0
                    : o->screenshot_frame_count > CLI_MAX_FRAMES ? CLI_MAX_FRAMES
                                                                : o->screenshot_frame_count;
    memcpy(s_shots.frame, o->screenshot_frames, sizeof(int32_t) * (size_t)s_shots.count);
    s_shots.tick_keyed = o->screenshot_on_tick != 0;
    s_shots.freeze_backdrop = o->screenshot_freeze_backdrop &&
                              (o->screenshot_frame_count > 0 || o->intermediate_frame_count > 0);
    // A missing or empty name gives the default file. The pointer is kept and the text is not
    // copied, so the options must outlive the screenshots.
    s_shots.output = o->screenshot_output && *o->screenshot_output ? o->screenshot_output
                                                                    : "./screenshot.png";
}

// The renderer's part of the pace statistics.
static int present_fps(void) { return native_present_fps(); }
// Filled by position, so the order has to follow PaceRendererOps; the two skip counters stand next
// to each other and are easily swapped.
static const PaceRendererOps NATIVE_PACE = {rhi_take_stall_stats, native_fence_skips,
                                            native_acquire_skips, present_fps};

// The native display table: the live scene, its words, the display facts, the scene ring and
// the present stages; the interpolation capture keeps the idle answers.
static int owns_display(void) { return native_owns_display(); }
static NativePresentHook present_hook(void) { return native_get_present_hook(); }
static void frame_end(void)
{
    if (NativeFrameEndHook fn = native_get_frame_end_hook()) fn();
}
static void render_live(int64_t now_us) { native_render_live((uint64_t)now_us); }
static double refresh_hz(void) { return native_refresh_hz(); }
static int present_wait(int64_t timeout_ns, uint64_t *id, int64_t *waited_ns)
{
    uint64_t blocked = 0;
    // A negative time-out is raised to 0 first, because -1 cast to unsigned would ask for a wait
    // of centuries. The time waited goes through a local, so waited_ns may be null.
    const int r = native_present_wait(timeout_ns > 0 ? (uint64_t)timeout_ns : 0, id, &blocked);
    if (waited_ns) *waited_ns = (int64_t)blocked;
    return r;
}
static int ids_outstanding(void) { return (int)native_present_ids_outstanding(); }
// The loop's ring value is the canonical flag: a slot's intermediate flag is its negation.
static int ring_publish(int64_t target_ns, int canonical, double alpha, int interpolated)
{
    // A canonical scene (1) is stored as intermediate 0, and an interpolated in-between (0) as 1.
    // ring_slot_info turns the flag back, so the loop sees the value it published.
    return native_scene_ring_publish(target_ns, !canonical, alpha, interpolated);
}
static void ring_slot_info(int slot, int64_t *target_ns, double *alpha, int *interpolated,
                           int *canonical)
{
    int intermediate = 0;
    native_scene_ring_slot_info(slot, target_ns, alpha, interpolated, &intermediate);
    // For a slot outside the ring *canonical is left alone. intermediate would still be 0 there,
    // and its negation would report a canonical scene that does not exist.
    if (canonical && slot >= 0 && slot < SCENE_RING_SLOTS) *canonical = !intermediate;
}
static int render_checked(int slot, int64_t now_us)
{
    return native_render_ring_slot_checked(slot, (uint64_t)now_us);
}
static int render_staged(int slot, int stage, int64_t now_us)
{
    return native_render_ring_slot_staged(slot, stage, (uint64_t)now_us);
}

static NativeDisplayOps s_table; // filled once at start, read by both threads after
static void native_shots(uint32_t frame);

// The scene the present hook just built, rendered off screen rather than the window's picture.
static int capture_pass_screenshot(const char *path)
{
    // The present thread is paused before the capture flag goes up and resumed after it comes
    // down, so it cannot draw one of its own pictures as a capture pass. The value from begin is
    // handed back to end.
    const int paused = present_thread_capture_begin();
    native_scene_set_capture_pass(1);
    const int failed = native_screenshot(path);
    native_scene_set_capture_pass(0);
    present_thread_capture_end(paused);
    return failed ? 1 : 0;
}

// The identity audit's side: the present hook run again on the game state, captured beside the
// picture the tick's present made.
static bool s_audit_saved;
static int audit_ready(void) { return native_owns_display() && native_get_present_hook() != nullptr; }
// Captures the current scene, as a capture pass when asked. On failure the result is -1 and *out
// is untouched; on success *out holds the pixel pointer from the renderer itself, not a copy.
static int audit_capture(int capture_pass, IdentImage *out)
{
    uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    if (capture_pass) native_scene_set_capture_pass(1);
    const int rc = native_capture_rgba(&px, &w, &h);
    // Cleared before the result is looked at, so a failed capture does not leave the flag set for
    // later pictures.
    native_scene_set_capture_pass(0);
    if (rc != 0) return -1;
    *out = {px, w, h};
    return 0;
}
// Builds the scene again from the given game state. The current scene is saved first because the
// hook overwrites it, and the interpolation time is held at the object horizon so that the
// repeated build does not depend on when it runs.
static void audit_represent(void *game_state)
{
    s_audit_saved = native_scene_save() == 0;
    interp_ops()->set_fixed_now(interp_ops()->obj_horizon_ns());
    if (NativePresentHook hook = native_get_present_hook()) hook((CPUState *)game_state);
    interp_ops()->set_fixed_now(0);
}
static void audit_restore(void)
{
    // Restores only what audit_represent managed to save, and clears the mark so that a second
    // call does not put the same scene back again.
    if (s_audit_saved) native_scene_restore();
    s_audit_saved = false;
}
static int audit_write_png(const char *path, const uint8_t *rgba, int w, int h)
{
    return png_write_rgba(path, rgba, w, h) == 0 ? 0 : -1;
}
static const IdentAuditOps AUDIT = {audit_ready, audit_capture, audit_represent, audit_restore,
                                    audit_write_png};

void host_native_install_display(void)
{
    // Starts from the table in force, so an entry added to NativeDisplayOps and not assigned below
    // keeps its idle answer instead of being null.
    s_table = *native_display();
    s_table.name = "vulkan";
    s_table.owns_display = owns_display;
    s_table.present_hook = present_hook;
    s_table.frame_end = frame_end;
    s_table.latch_frame_words = native_scene_latch_frame_words;
    s_table.canon_carry_apply = native_canon_carry_apply;
    s_table.mark_scene_id = native_mark_scene_id;
    s_table.scene_log_signature = native_scene_log_signature;
    s_table.vram_sync_locked = native_vram_sync_locked;
    s_table.render_live = render_live;
    s_table.ring_publish = ring_publish;
    s_table.ring_free = native_scene_ring_free;
    s_table.ring_oldest = native_scene_ring_oldest;
    s_table.ring_pick = native_scene_ring_pick;
    s_table.ring_slot_info = ring_slot_info;
    s_table.ring_drop_published = native_scene_ring_drop_published;
    s_table.ring_report = native_scene_ring_report;
    s_table.render_ring_slot_checked = render_checked;
    s_table.render_ring_slot_staged = render_staged;
    s_table.stage_acquire = native_present_stage_acquire;
    s_table.stage_submit = native_present_stage_submit;
    s_table.stage_release = native_present_stage_release;
    s_table.stage_count = native_present_stage_count;
    s_table.claim_display = native_claim_display;
    s_table.swapchain_generation = native_swapchain_generation;
    s_table.refresh_hz = refresh_hz;
    s_table.is_vsync = native_is_vsync;
    s_table.present_wait = present_wait;
    s_table.present_ids_outstanding = ids_outstanding;
    s_table.write_frame_png = native_write_frame_png_ex;
    s_table.target_screenshots = native_shots;
    s_table.headless_tercache_tick = native_headless_tercache_tick;
    s_table.capture_pass_screenshot = capture_pass_screenshot;
    // The led frame's sprite claims are released as its DrawOTag would release them.
    s_table.led_picture_end = ui_sprite_native_drawotag_feed;
    // The address is published after the last entry is written, so a reader that gets this table
    // from native_display() sees it complete.
    native_display_set_ops(&s_table);
    pace_set_renderer_ops(&NATIVE_PACE);
    identaudit_set_ops(&AUDIT);
}

// The result is non-zero only when the reference renderer cannot begin. A native renderer that
// fails to come up is no error: the run goes on with RefCore's window.
static int start(const HostOptions *o)
{
    int w = 0, h = 0;
    host_native_window_size(o, &w, &h);
    if (host_refcore_begin(o, w, h)) return 1;
    // The icon is handed over before the window is created.
    native_set_window_icon(host_window_icon, HOST_ICON_SIZE, HOST_ICON_SIZE);
    const NativeOptions n = native_options(o);
    native_precreate_window(&n, w, h);
    native_bring_up(&n, w, h);
    // Only an active renderer gets its table installed. Otherwise native_display() keeps giving
    // the idle one, and code that asks native_display_installed() sees that there is no native
    // picture.
    if (native_is_active()) {
        host_native_install_display();
    } else {
        host_refcore_take_display(o, w, h);
        host_refcore_show_window(o);
    }
    host_refcore_finish(o, native_is_active());
    shots_init(o);
    return 0;
}

// Native screenshots at the targets, after the canonical present that reaches the target, so
// the picture is the one this present put on the window. Taken at once when the renderer drew a
// scene of its own; when its picture is the reference renderer's work (RefCore's picture, or the
// console framebuffer RefCore rasterised into VRAM) the target is armed first and taken at the
// next canonical present, where the reference screenshot of the same target is taken.
static void native_shots(uint32_t frame)
{
    // Reached through the table after a canonical present; if the renderer is no longer active
    // there is no picture to take, and the targets stay open.
    if (!native_is_active()) return;
    // The framebuffer snapshots' captures come first, so that a screenshot shows their images.
    if (fbsnap_pending()) {
        const int paused = present_thread_capture_begin();
        native_fbsnap_frame();
        present_thread_capture_end(paused);
    }
    // The tick of a tick-keyed target is the reference screenshots' own count.
    const int64_t key = s_shots.tick_keyed ? host_refcore_ticks() : frame;
    if (s_shots.freeze_backdrop) {
        const int paused = present_thread_capture_begin();
        native_render_freeze_snapshot(native_widen_factor());
        present_thread_capture_end(paused);
    }
    NativeFrameCounters c;
    native_frame_counters(&c);
    // A present that never began left the window's older picture: the targets wait for the
    // next one that draws.
    if (native_window() && !c.frame_ended) return;
    // The picture counts as the renderer's own only if it owns the display, composed something in
    // this frame and last showed a scene. If one of these fails, the targets take the two-step way
    // through armed.
    const int own_scene = native_owns_display() && c.composed > 0 && c.last_kind == NATIVE_SHOWS_SCENE;
    for (int i = 0; i < s_shots.count; i++) {
        // The comparison is "at least", so a target whose exact frame had no usable present is
        // taken at the next one. Target 100 with an own scene is taken at key 100; without one it
        // is armed at 100 and taken at 101.
        if (s_shots.taken[i] || key < s_shots.frame[i]) continue;
        if (!own_scene && !s_shots.armed[i]) {
            s_shots.armed[i] = 1;
            continue;
        }
        char path[PATH_BYTES];
        // The name is built from the target and not from the current frame, so a shot for target
        // 100 taken at 101 is still named for 100.
        screenshot_expand_template(s_shots.output, s_shots.frame[i], 0, path, sizeof path);
        // Marked before the result is known: a target that fails is logged once and not tried
        // again at every later present.
        s_shots.taken[i] = 1;
        const int paused = present_thread_capture_begin();
        const int failed = native_screenshot(path);
        present_thread_capture_end(paused);
        if (failed)
            tindrel_logf(TD_LOG_WARN, "screenshot", "native screenshot for %s failed on frame %u", path,
                         frame);
    }
}

// Writes the displayed picture to the next free screenshot path and returns 0, or -1 when there is
// no table, no path or no file. It goes through the installed table and not straight to the
// renderer, so it also works with another display put in its place.
int host_native_player_screenshot(void)
{
    static const char T[] = "screenshot";
    if (!native_display_installed()) {
        tindrel_logf(TD_LOG_WARN, T, "no native renderer: nothing to capture");
        return -1;
    }
    char path[PATH_BYTES];
    if (screenshot_next_path(path, sizeof path) != 0) return -1;
    const int paused = present_thread_capture_begin();
    const int failed = native_display()->write_frame_png(path, "player", nullptr, nullptr);
    present_thread_capture_end(paused);
    if (failed) {
        tindrel_logf(TD_LOG_WARN, T, "player screenshot %s failed", path);
        return -1;
    }
    return 0;
}

// Input, events and presents go on to the reference display even when the native picture is on
// screen, because that display was started first and stays in use beneath it.
static void input(uint32_t frame) { host_refcore_display.input(frame); }
static void event(const SDL_Event *ev) { host_refcore_display.event(ev); }
static void present(const DisplayFrame *f) { host_refcore_display.present(f); }
static void shutdown(void)
{
    // The native renderer goes down before the reference display it was brought up on, the reverse
    // of start.
    native_shutdown();
    host_refcore_display.shutdown();
}
static int display_refresh_hz(void)
{
    const double hz = native_refresh_hz();
    // The rate is rounded to the nearest whole number, so 59.94 becomes 60. A native rate of 0
    // means that it is not active, and the reference display's answer is used.
    return hz > 0 ? (int)(hz + 0.5) : host_refcore_display.refresh_hz();
}

static void unshown(const DisplayFrame *f) { host_refcore_display.unshown(f); }

// The native window when it is up, else RefCore's window, which is shown in its place.
static void toggle_fullscreen(void)
{
    if (native_window()) native_toggle_fullscreen();
    else host_refcore_toggle_fullscreen();
}

// Filled by position, so the functions must stay in the order of DisplayOps. start and shutdown
// take care of both renderers, so the program needs to run only this one display.
const DisplayOps host_native_display = {"vulkan",  start,    input,              event,
                                        present,   shutdown, display_refresh_hz, unshown,
                                        toggle_fullscreen, native_window_fit_apply};

void host_native_report_swapchain(void)
{
    // After a fallback to RefCore there is no swapchain whose numbers would mean anything, so
    // nothing is logged.
    if (!native_is_active()) return;
    tindrel_logf(TD_LOG_INFO, "exit",
                 "swapchain: %u image(s) granted; acquire refused %llu present(s) (%llu budget "
                 "expiry, the rest suppressed by the back-off it opened)",
                 native_swapchain_image_count(), (unsigned long long)native_acquire_skips(),
                 (unsigned long long)native_acquire_timeouts());
    native_present_census_report();
}

void host_native_report_overlay_census(void)
{
    // The toast count is left out when notifications are off, while the version line is logged in
    // either case.
    if (toast_enabled())
        tindrel_logf(TD_LOG_INFO, "osd", "census: %u toast(s) composited", native_toasts_composited());
    tindrel_logf(TD_LOG_INFO, "version", "census: %s (%s), %u line(s) drawn", tindrel_version(),
                 native_version_osd_policy(), native_version_lines_drawn());
}

void host_native_report_gpu_audit(void)
{
    static const char T[] = "gpu-audit";
    // The write count is logged even when it is 0, so a run with no such writes still leaves a
    // line to compare with.
    tindrel_logf(TD_LOG_INFO, T, "mapped-buffer writes during guest execution: %u (%llu bytes)",
                 rhi_audit_write_count(), (unsigned long long)rhi_audit_write_bytes());
    const uint32_t calls = rhi_audit_call_count();
    if (!calls) {
        tindrel_logf(TD_LOG_INFO, T, "no Vulkan calls during guest execution");
        return;
    }
    const char *names[32];
    // n is the number of distinct names, which may be smaller than the number of calls: ten calls
    // of one function count as 10 calls and 1 name. The loop tests against 32 as well, so it stays
    // inside names whatever n is.
    const int n = rhi_audit_call_names(names, 32);
    char list[1024] = "";
    size_t used = 0;
    for (int i = 0; i < n && i < 32; i++) {
        const int k = snprintf(list + used, sizeof list - used, "%s%s", i ? ", " : "", names[i]);
        // snprintf returns the length the text would have had, so a result as large as the room
        // left means that the name was cut. Stopping there keeps used below the size of the list;
        // otherwise the next subtraction would wrap to a huge size. The list stays terminated and
        // may end in part of a name.
        if (k < 0 || (size_t)k >= sizeof list - used) break;
        used += (size_t)k;
    }
    tindrel_logf(TD_LOG_WARN, T, "%u Vulkan calls during guest execution (%d distinct): %s", calls, n,
                 list);
}
