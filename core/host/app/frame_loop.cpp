// core/host/app/frame_loop.cpp: the frame loop: set-up, one pass per VBL opportunity with the
// frame handed to the display, the exit reasons and the exit report; and the game fiber's
// entry.
#include "core/packs/sfxpack.h"
#include "core/host/app/frame_loop.h"
#include "core/disc/disc_cache.h"
#include "core/host/app/display.h"
#include "core/host/app/frame_interp.h"
#include "core/host/app/frame_movie.h"
#include "core/host/app/frame_states.h"
#include "core/host/app/game_host.h"
#include "core/host/app/psxtrace_run.h"
#include "core/host/app/present.h"
#include "core/host/app/run_dumps.h"
#include "core/host/app/run_logs.h"
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_phase.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/level_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/app/native_host.h"
#include "core/host/app/ops_registry.h"
#include "core/host/app/overlay.h"
#include "core/host/app/session.h"
#include "core/host/app/vbl_schedule.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/fiber.h"
#include "core/host/base/functrace.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/host/settings/cli.h"
#include "core/native/canon_curves.h"
#include "core/native/native_census.h"
#include "core/native/paths/text/text_mesh.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "core/platform/clock.h"
#include "core/rhi/rhi_vulkan.h"
#include "core/ui/freecam.h"
#include "core/ui/glitch_mark.h"
#include "core/ui/write_census.h"
#include "refcore/refgpu.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TAG_BOOT[] = "boot";
enum { PAUSED_SLEEP_MS = 16 };

struct BootEntry {                  // written by the boot, read by the game fiber
    uint32_t entry, gp;
    int has_gp;
    int dispatch_ok, returned;      // written by the game fiber
};
static BootEntry s_boot;

void host_frame_loop_reset(void)
{
    host_session_reset();
    host_psxtrace_reset();
    env_switches_reread();
    input_reset();
    input_phase_reset();
    input_rumble_reset();
    input_mouse_reset();
    frame_movie_reset();
    frame_states_reset();
    frame_interp_reset_state();
    s_boot = BootEntry{};
}

// ---- the game fiber ----

void host_set_boot_entry(uint32_t entry, int has_gp, uint32_t gp)
{
    s_boot.entry = entry;
    s_boot.has_gp = has_gp;
    s_boot.gp = gp;
}

int host_game_returned(void) { return s_boot.returned; }

void host_game_fiber(void)
{
    CPUState *cpu = psx_cpu_context();
    if (s_boot.has_gp) {
        tindrel_logf(TD_LOG_INFO, TAG_BOOT,
                     "game fiber: overriding cpu.gp 0x%08X -> 0x%08X (skipping PSYQ _96_init)",
                     cpu->gpr[28], s_boot.gp);
        cpu->gpr[28] = s_boot.gp;
    }
    tindrel_logf(TD_LOG_INFO, TAG_BOOT, "game fiber: dispatching 0x%08X", s_boot.entry);
    s_boot.dispatch_ok = psx_recomp_module()->dispatch_fn(cpu, s_boot.entry) ? 1 : 0;
    if (s_boot.dispatch_ok)
        tindrel_logf(TD_LOG_INFO, TAG_BOOT, "game fiber: dispatched function returned (v0=0x%08X)",
                     cpu->gpr[2]);
    else
        tindrel_logf(TD_LOG_ERROR, TAG_BOOT, "game fiber: no compiled body at 0x%08X",
                     s_boot.entry);
    s_boot.returned = 1;
    for (;;) co_switch_to_host();
}

// ---- the loop ----

static bool in_unlock_range(const HostOptions *o, uint32_t frame)
{
    for (int i = 0; i < o->unlock_range_count; i++)
        if ((int64_t)frame >= o->unlock_ranges[i].first &&
            (int64_t)frame <= o->unlock_ranges[i].last)
            return true;
    return false;
}

static bool pass_unpaced(const HostOptions *o)
{
    return (o->headless && !env_switch_on(ENV_FORCE_PACING)) || kelto_skip_fast_forward() ||
           input_phase_turbo_held() || in_unlock_range(o, tindrel_frame);
}

static const char *exit_reason(const HostOptions *o, uint64_t elapsed_ms);

enum { STALL_DEFAULT_S = 10 };
static const char STALL_REASON[] = "guest-stall";

// The stall watch: a game given the fiber that reaches no VBL (a call that keeps missing, a loop
// over garbage registers), or whose VBLs run without a frame (a fast boot that never sees the
// game draw), presents nothing new, so no frame limit ever comes. After the limit's
// seconds of that the run is stopped, with a line naming where the game spins. The seconds are
// the simulation thread's own processor time: a game that is only slow on a busy machine, its
// thread waiting for a core, is not stopped, while a spinning one burns them as fast as the wall
// clock. Simulation thread: the loop's passes and the guest's stop points.
struct StallWatch {
    int limit_ms; // 0: off
    uint32_t vbl, frame;
    int64_t since_cpu_ns;
    int tripped;
};
static StallWatch s_stall;

static int stall_limit_ms(void)
{
    return (int)env_switch_int(ENV_STALL_SECONDS, STALL_DEFAULT_S) * 1000;
}

// Starts the watch over again from now: a new frame, or a pass that did not run the game.
static void stall_rearm(void)
{
    s_stall.vbl = tindrel_vbl.load(std::memory_order_relaxed);
    s_stall.frame = tindrel_frame;
    s_stall.since_cpu_ns = plat_thread_cpu_ns();
}

static bool stall_due(void)
{
    if (!s_stall.limit_ms) return false;
    if (s_stall.tripped) return true;
    if (tindrel_frame != s_stall.frame) {
        stall_rearm();
        return false;
    }
    if (plat_thread_cpu_ns() - s_stall.since_cpu_ns < (int64_t)s_stall.limit_ms * 1000000) return false;
    uint32_t pc = 0, ra = 0;
    psx_last_entry(&pc, &ra);
    const uint32_t vbls = tindrel_vbl.load(std::memory_order_relaxed) - s_stall.vbl;
    if (vbls)
        tindrel_logf(TD_LOG_ERROR, "watchdog",
                     "nothing presented for %d s: %u VBL(s) but no frame (the game never draws "
                     "its first one), last entry 0x%08X (ra=0x%08X) — stopping the run",
                     s_stall.limit_ms / 1000, vbls, pc, ra);
    else
        tindrel_logf(TD_LOG_ERROR, "watchdog",
                     "nothing presented for %d s: the game reaches no VBL, spinning at 0x%08X "
                     "(ra=0x%08X) — stopping the run",
                     s_stall.limit_ms / 1000, pc, ra);
    s_stall.tripped = 1;
    return true;
}

struct FastBootStop {   // simulation thread: the running loop's options and start
    const HostOptions *opts;
    uint64_t start_ms;
};
static FastBootStop s_stop;

static int fast_boot_stop_due(void)
{
    if (!s_stop.opts) return 0;
    const char *why = exit_reason(s_stop.opts, SDL_GetTicks64() - s_stop.start_ms);
    // A speculative frame counts ahead of the committed one, so it reaches the frame limit
    // first; stopped inside it, the game would wait at no point the speculation's state was
    // taken at, and the run-ahead could not return. The loop ends on the committed frame.
    return why && !(host_speculating() && strcmp(why, "frame-limit") == 0);
}
static const VblHostOps LOOP_STOP = {fast_boot_stop_due};

static const char *exit_reason(const HostOptions *o, uint64_t elapsed_ms)
{
    if (host_quit_requested()) return "user-quit";
    if (s_boot.returned) return "game-returned";
    if (o->frame_limit >= 1 && tindrel_frame >= (uint32_t)o->frame_limit) return "frame-limit";
    if (o->max_runtime_seconds >= 1 && elapsed_ms > (uint64_t)o->max_runtime_seconds * 1000)
        return "max-runtime-seconds";
    if (stall_due()) return STALL_REASON;
    return nullptr;
}

// The render rate of a run: the option, else the display's refresh (60 Hz when it has none)
// in a window and the legacy pacer headless.
static int run_render_fps(const HostOptions *o, const DisplayOps *display)
{
    if (o->render_fps >= 0) return o->render_fps;
    if (o->headless) return 0;
    const int hz = display->refresh_hz();
    const int fps = hz > 0 ? hz : 60;
    tindrel_logf(TD_LOG_INFO, "pacer", "--render-fps unset: defaulting to display refresh %d Hz",
                 fps);
    return fps;
}

// The pace log of --pace-log, headed by the run's environment report. 0, or -1 (logged).
static int open_pace_log(const HostOptions *o, const HostSchedule *s, const DisplayOps *display)
{
    if (!o->pace_log || !*o->pace_log) return 0;
    const int hz = o->headless ? 0 : display->refresh_hz();
    char env[PACE_ENV_REPORT_BYTES];
    pace_env_report(env, sizeof env, nullptr, nullptr, hz > 0 ? hz * 1000 : 60000, nullptr,
                    o->fullscreen, s->render_fps, 0, 0, s->tick_scale, host_thread_split(o),
                    env_switch_on(ENV_INPUT_LEGACY), o->headless);
    return pace_log_open(o->pace_log, env);
}

// The VBL record's flags of a VBL that ran.
static uint32_t vbl_flags(const HostSchedule *s, bool unpaced, bool slipped)
{
    uint32_t flags = 0;
    if (slipped) flags |= PACE_VBL_SIM_SLIP;
    if (unpaced) flags |= PACE_VBL_UNPACED;
    // Only the thread split pumps on the main thread.
    const int64_t pump = host_pump_last_ns();
    if (pump && pacer_now_ns() - pump > 6 * host_period_rounded(s->vbl))
        flags |= PACE_VBL_PUMP_STALE;
    return flags;
}

// The frame-time log's target: the render period, or the tick (the interval of the canonical
// presents it times) with the legacy pacer; whole nanoseconds.
static int64_t frame_time_period_ns(const HostSchedule *s)
{
    return host_period_rounded(s->render_fps >= 1 ? s->render : s->tick);
}

static void vstream_line(void)
{
    uint64_t v[4];
    vstream_stats(v);
    if (v[0] || v[1] || v[2] || v[3])
        tindrel_log_line(TD_LOG_INFO, "[vstream] stock=%llu handle=%llu unresolved=%llu first=%#x\n",
                (unsigned long long)v[0], (unsigned long long)v[1], (unsigned long long)v[2],
                (unsigned)v[3]);
}

static void sfxpack_line(void)
{
    SfxPackStats s = {};
    sfxpack_get_stats(&s);
    if (s.keyed || s.active)
        fprintf(stderr, "[sfxpack] files=%d keyed=%llu resolved=%llu replaced=%llu rings_out=%llu verify_ok=%llu verify_bad=%llu\n",
                s.files, (unsigned long long)s.keyed, (unsigned long long)s.resolved, (unsigned long long)s.replaced,
                (unsigned long long)s.rings_out, (unsigned long long)s.verify_ok, (unsigned long long)s.verify_bad);
}

static void close_run_logs(void)
{
    run_logs_close_vbl_logs();
    run_logs_close_frame_time();
    run_logs_close_profiler();
}

// A step of the loop's exit, for the watchdog: an exit that is moving is not forced.
static void exit_step(void)
{
    host_exit_steps.fetch_add(1, std::memory_order_relaxed);
}

// The hero's pose at the end, for scripts that check where a run left the game.
static void pose_exit_line(CPUState *cpu)
{
    int32_t x = 0, y = 0, z = 0, yaw = -1;
    uint32_t level = 0;
    const int got = player_pose_read(cpu, &x, &y, &z, &yaw, &level);
    if (got != 0) {
        printf("tindrel-pose: none reason=%s\n", got == -1 ? "not-live" : "not-placeable");
    } else if (yaw < 0) {
        printf("tindrel-pose: level=%d pos=(%d, %d, %d) yaw=-\n", (int)level, x, y, z);
    } else {
        printf("tindrel-pose: level=%d pos=(%d, %d, %d) yaw=%d\n", (int)level, x, y, z, yaw);
    }
}

static void exit_report(const HostSchedule *s, const char *reason, uint64_t elapsed_ms,
                        int *result)
{
    exit_step();
    write_census_summary();
    run_dumps_report();
    exit_step();
    run_logs_close_vbl_logs();
    if (const int trace = host_psxtrace_report()) *result = trace;
    tindrel_logf(TD_LOG_INFO, "exit", "reason=%s frames=%u elapsed_ms=%llu dispatch_ok=%d", reason,
                 tindrel_frame, (unsigned long long)elapsed_ms, s_boot.dispatch_ok);
    char pace[PACE_SUMMARY_BYTES];
    pace_summary_text(pace, sizeof pace);
    tindrel_logf(TD_LOG_INFO, "pace", "%s", pace);
    exit_step();
    host_native_report_swapchain();
    pace_log_close();
    host_schedule_report(s);
    input_parity_report();
    input_phase_report();
    pacer_clock_shutdown();
    exit_step();
    present_stop();
    run_logs_close_frame_time();
    functrace_report();
    frame_interp_report();
    vstream_line();
    sfxpack_line();
    exit_step();
    frame_states_finish();
    present_report();
    exit_step();
    host_native_report_overlay_census();
    host_native_report_gpu_audit();
    run_logs_close_profiler();
    exit_step();
    if (disc_cache_active()) {
        uint64_t misses = 0;
        int64_t wait_ns = 0, fill_ns = 0;
        size_t bytes = 0;
        disc_cache_stats(&misses, &wait_ns, &bytes, &fill_ns);
        tindrel_logf(TD_LOG_INFO, "cd", "disc cache: %zu MB, loaded in %.2f s, %llu miss(es), %.2f ms blocked",
                     bytes >> 20, (double)fill_ns / 1e9, (unsigned long long)misses,
                     (double)wait_ns / 1e6);
        disc_cache_stop();
    }
    printf("tindrel-exit: reason=%s frames=%u ms=%u code=%d\n", reason, tindrel_frame,
           (unsigned)elapsed_ms, *result);
    input_phase_exit_lines();
    pose_exit_line(psx_cpu_context());
    fflush(stdout);
}

// The host's own text meshes: the FPS lines, the settings menu, the notifications, the version.
static void host_text(void)
{
    text_perf_overlay();
    text_settings_menu();
    text_toasts();
    text_version_overlay();
}

// --debug-triangle: RefCore's fixed triangle joins the picture of every pass with a VBL due,
// before that picture is presented.
static void debug_triangle_pass(const HostOptions *o, bool vbl_due)
{
    if (o->debug_triangle && vbl_due) refgpu_debug_triangle_draw();
}

int host_frame_loop(const HostOptions *o)
{
    CPUState *cpu = psx_cpu_context();
    const DisplayOps *display = display_ops();
    native_display()->claim_display(); // this thread renders the inline presents
    kelto_loop_start(cpu);
    glitch_mark_init();
    kelto_capture_stock_level_totals(cpu); // the boot executable is in guest RAM, the game not yet run

    CoFiber host = co_active();
    CoFiber game = co_create(CO_GAME_STACK_BYTES, host_game_fiber);
    if (!game) {
        tindrel_logf(TD_LOG_ERROR, TAG_BOOT, "co_create failed (out of memory?)");
        return 1;
    }
    co_set_host_fiber(host);
    co_set_game_fiber(game);
    tindrel_logf(TD_LOG_INFO, TAG_BOOT, "fibers ready: host=%p game=%p", (void *)host,
                 (void *)game);
    if (o->debug_triangle) {
        refgpu_debug_triangle_enable();
        tindrel_logf(TD_LOG_INFO, TAG_BOOT,
                     "debug-triangle enabled — emitting hardcoded POLY_F3 each frame");
    }
    const uint64_t start_ms = SDL_GetTicks64();
    s_stop = {o, start_ms};
    s_stall = {stall_limit_ms(), 0, 0, 0, 0};
    stall_rearm();
    psx_vbl_set_ops(&LOOP_STOP);
    ops_registry_log_idle(); // every table is registered by now

    HostSchedule s;
    host_schedule_init(&s, run_render_fps(o, display), o->tick_scale, o->record_cfr);
    // The renderer's interpolation periods count in this run's ticks.
    canon_set_tick_period_ns(host_period_rounded(s.tick));
    host_session_begin(s.render_fps, s.tick_scale);
    if (o->headless) host_force_pacing(); // logs the switch once
    host_schedule_start(&s);
    frame_interp_setup(o, &s);
    run_dumps_init(o);
    // The comparison logs, then the pace log: an output that cannot be opened ends the run
    // before its first pass.
    int setup = run_logs_open(o, frame_time_period_ns(&s), pacer_now_ns());
    if (!setup && open_pace_log(o, &s, display) != 0) {
        close_run_logs();
        setup = 3;
    }
    if (setup) {
        co_set_game_fiber(nullptr);
        co_set_host_fiber(nullptr);
        co_delete(game);
        return setup;
    }
    frame_states_setup(o);
    input_phase_setup(o);
    overlay_ops()->menu_init(o, o->headless ? 0 : display->refresh_hz());
    // After the input log was emptied: a recording starts at its end.
    if (frame_movie_setup(o) != 0) {
        close_run_logs();
        pace_log_close();
        co_set_game_fiber(nullptr);
        co_set_host_fiber(nullptr);
        co_delete(game);
        return 3;
    }
    present_setup(o);
    const bool split = host_thread_split(o);

    uint32_t prims_last = 0;
    bool ordering_logged = false;
    const char *reason = nullptr;
    uint64_t elapsed_ms = 0;
    bool was_unpaced = o->headless && !host_force_pacing();
    bool slipped = false;            // the sim deadline slipped at the end of the last pass
    uint32_t pending_flags = 0;      // VBL flags of the services, for the next VBL record
    while (!reason) {
        host_heartbeat.fetch_add(1, std::memory_order_relaxed);
        const bool unpaced = pass_unpaced(o);

        // A new scale changes the render period too.
        const bool rescaled = host_tick_scale_changed_take();
        if (rescaled) host_schedule_set_tick_scale(&s, host_tick_scale());
        const bool reset = host_render_fps_changed_take() || rescaled;
        if (reset) {
            host_schedule_set_render_fps(&s, host_render_fps());
            frame_interp_render_rate(&s);
        }

        const bool vbl_due = host_schedule_vbl_due(&s, unpaced);
        bool moved = false, submitted = false;
        int64_t deadline = 0, vbl_start = 0, vbl_end = 0;
        // The movie row with a VBL due; the input phase and the savestate keys run in every
        // pass; a load or a rewind moves the frame counter, and the row is read again.
        if (vbl_due && frame_movie_row(tindrel_frame)) {
            reason = "bk2-end";
            break;
        }
        input_phase_begin(o, split);
        const int64_t vbls_due = vbl_due ? host_schedule_vbls_due(&s, unpaced) : 0;
        const uint32_t pass_flags =
            frame_states_pass(o, cpu, vbls_due > INT32_MAX ? INT32_MAX : (int)vbls_due);
        pending_flags |= pass_flags;
        if (frame_movie_reread(tindrel_frame)) {
            reason = "bk2-end";
            break;
        }
        input_phase_hotkeys(split);
        glitch_mark_poll(nullptr, 0);
        display->input(tindrel_frame);
        input_phase_stage(tindrel_frame);
        frame_movie_stage();
        const bool rewound = (pass_flags & PACE_VBL_REWIND) != 0;
        const bool runs = input_phase_fiber_runs(vbl_due, rewound);
        if (!runs) stall_rearm();
        const uint32_t frame_before = tindrel_frame;
        if (runs) {
            if (display_installed() && !input_legacy_enabled() && !input_latch_decision_take() &&
                !ordering_logged) {
                ordering_logged = true;
                tindrel_logf(TD_LOG_ERROR, "input",
                             "ORDERING: VBL %u runs the fiber with no latch decision — input phase "
                             "is no longer defined by the pump->decode->latch->switch order",
                             frame_before);
            }
            kelto_game_tick(cpu, frame_before);
            // The host text after the game's features: the clock, then its consumers.
            text_anim_tick();
            host_text();
            // The deadline this VBL ran for: none while unpaced or just after a reset to now.
            deadline = unpaced || reset ? 0 : s.sim.ns;
            pace_inject_vbl_stall(deadline != 0);
            vbl_start = pacer_now_ns();
            pace_vbl_begin(frame_before, vbl_start, input_latched_time());
            // The GPU audit counts every Vulkan call and mapped write made while the guest runs.
            rhi_audit_set_thread();
            rhi_audit_flag.store(1);
            co_switch(game);
            rhi_audit_flag.store(0);
            vbl_end = pacer_now_ns();
            if (native_timers_enabled())
                native_phase_add_us(8, (uint32_t)((vbl_end - vbl_start) / 1000));
            moved = tindrel_frame != frame_before;
            if (moved) input_rumble_actuator_tick();
            frame_states_fiber_ran(moved, s_boot.returned);
            DisplayFrame f = {tindrel_frame, 0, 0, (uint8_t)moved};
            if (psx_frame_submitted_take()) {
                prims_last = psx_prim_count_take();
                f.prims = prims_last;
                f.submitted = 1;
                submitted = true;
            }
            if (moved) pending_flags |= frame_states_after_vbl(cpu, f.submitted);
            input_phase_after_vbl(moved ? tindrel_frame - frame_before : 0);
            frame_movie_after_vbl();
            present_note_fiber_time(vbl_end - vbl_start, submitted,
                                    host_period_rounded(s.tick));
            debug_triangle_pass(o, vbl_due);
            display->present(&f);
            if (moved) kelto_frame_advanced_hook();
            if (moved && !psx_fast_boot_active())
                run_logs_vbl(tindrel_frame, tindrel_vbl.load(std::memory_order_relaxed));
        } else if (rewound) {
            // The frame a rewind step reached is shown as the VBL's picture, and logged as a
            // frame the game state passed through. The step is a paced VBL of its own to the
            // stall injection.
            pace_inject_vbl_stall(!unpaced && !reset);
            DisplayFrame f = {tindrel_frame, 0, 0, 1};
            if (frame_states_rewind_picture_take(&f.prims)) {
                prims_last = f.prims;
                f.submitted = 1;
                submitted = true;
            }
            debug_triangle_pass(o, vbl_due);
            display->present(&f);
            if (const int shot = submitted ? input_phase_shot_take() : 0) {
                input_phase_shot_done(shot, host_native_player_screenshot() != 0);
                input_mouse_shot_done();
            }
            run_logs_vbl(tindrel_frame, tindrel_vbl.load(std::memory_order_relaxed));
        } else {
            debug_triangle_pass(o, vbl_due);
        }
        // Paused or rewinding, no VBL runs, but the menu and the notifications still change.
        if (vbl_due && !runs) host_text();
        const PresentPass pp = {cpu, o->headless, 0, submitted, kelto_skip_fast_forward(), vbl_due,
                                s.sim.ns, s.render_dl.ns, host_period_rounded(s.vbl),
                                host_period_rounded(s.tick), host_period_rounded(s.render),
                                tindrel_vbl.load(std::memory_order_relaxed)};
        present_pass(&pp);
        // After the present: the player's screenshot is the picture this pass put on the window.
        if (const int shot = submitted ? input_phase_shot_take() : 0) {
            input_phase_shot_done(shot, host_native_player_screenshot() != 0);
            input_mouse_shot_done();
        }
        run_dumps_pass(tindrel_frame);

        elapsed_ms = SDL_GetTicks64() - start_ms;
        reason = host_psxtrace_pass(o);
        if (!reason) reason = exit_reason(o, elapsed_ms);
        if (vbl_due && (tindrel_frame & 63u) == 1u) {
            tindrel_logf(TD_LOG_INFO, "loop", "frame=%u prims_last=%u elapsed_ms=%llu",
                         tindrel_frame, prims_last, (unsigned long long)elapsed_ms);
            prims_last = 0;
        }
        if (runs) {
            const int32_t buttons = input_latched_buttons();
            if (input_phase_paused()) pending_flags |= PACE_VBL_PAUSED;
            const uint32_t state_flags = pending_flags;
            pending_flags = 0;
            pace_note_vbl(frame_before, vbl_flags(&s, unpaced, slipped) | state_flags,
                          pace_pad_reads_this_vbl(), deadline, input_latched_time(), vbl_start,
                          vbl_end, input_latched_seq(),
                          buttons < 0 ? 0xffff : (uint16_t)buttons);
        }
        const bool unpaced_next = pass_unpaced(o);
        if (unpaced_next != was_unpaced) pace_note_pacing_mode(1, unpaced_next);
        was_unpaced = unpaced_next;
        // A paused loop runs no VBL and sleeps a while per pass.
        if (vbl_due && !runs && input_phase_paused() && !unpaced_next) SDL_Delay(PAUSED_SLEEP_MS);
        const uint64_t slips_before = s.sim_slip_events;
        // A paused pass keeps the deadlines at now, so the resume or a frame step does not
        // count the pause as a stall. A rewind step takes the VBLs whose frames it took back,
        // as frames that ran; what it fell behind by while it ran is the next step's to take
        // back, not a slip.
        const bool paused_idle = input_phase_paused() && !runs && !rewound;
        if (rewound) host_schedule_vbls_covered(&s, frame_states_rewind_vbls());
        host_schedule_step(&s, unpaced_next || host_quit_requested() || paused_idle,
                           vbl_due && moved);
        slipped = s.sim_slip_events != slips_before;
    }

    // Measured after the last pass's sleep, so frames / ms is the rate the loop kept.
    elapsed_ms = SDL_GetTicks64() - start_ms;
    // A boot entry without a compiled body never ran: that is a failed boot, not a game end.
    int result = (s_boot.returned && !s_boot.dispatch_ok) ? 1 : 0;
    // A stopped stall is the hang watchdog's kind of end.
    if (strcmp(reason, STALL_REASON) == 0) result = 2;
    frame_movie_finish();
    exit_report(&s, reason, elapsed_ms, &result);
    exit_step();
    psx_vbl_set_ops(nullptr);
    s_stop = FastBootStop{};
    co_set_game_fiber(nullptr);
    co_set_host_fiber(nullptr);
    co_delete(game);
    return result;
}
