// core/host/app/run_loop.cpp: host_run, and the thread split with its event pump and watchdog.
#include "core/host/app/run_loop.h"
#include "core/disc/disc_cache.h"
#include "core/host/app/boot.h"
#include "core/host/app/crash.h"
#include "core/host/app/display.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/session.h"
#include "core/host/base/crash_stack.h"
#include "core/host/base/fiber.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/host/base/workpool.h"
#include "core/host/settings/cli.h"
#include "core/native/native_mod_pipeline.h"
#include "core/platform/clock.h"
#include "core/platform/exit.h"
#include "core/runtime/vbl.h"
#include <SDL.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

static const char TAG[] = "host";
enum { QUIT_GUARD_POLL_MS = 50 };

struct SplitState {               // shared with the simulation thread
    const HostOptions *opts;
    SDL_GLContext gl;
    SDL_Window *window;
    std::atomic<int> sim_code;
    std::atomic<int> done;
};
static SplitState s_split;

struct Watchdog {                 // main thread; without the split, the quit guard's
    int last_heartbeat;
    unsigned long long last_change_ms;
    bool hang_reported;
    unsigned long long quit_seen_ms; // 0 = no quit seen yet
    int exit_steps;                  // the loop's exit steps seen at the last step
    unsigned long long limit_ms;     // --max-runtime-seconds' end in SDL ticks; 0 = none
    int limit_s;
    int64_t quit_cpu_ns;             // the loop thread's processor time when the wait began
};
static Watchdog s_wd;
static std::atomic<int> s_loop_clock{-1}; // the loop thread's processor-time clock

static void log_last_frame(void)
{
    tindrel_logf(TD_LOG_INFO, "exit", "last tindrel_frame=%u", tindrel_frame);
}

static void quit_step(unsigned long long now_ms, int heartbeat, int exit_steps);

void host_watchdog_step(unsigned long long now_ms, int heartbeat, int exit_steps)
{
    if (heartbeat != s_wd.last_heartbeat) {
        if (s_wd.hang_reported)
            tindrel_logf(TD_LOG_INFO, TAG, "sim thread resumed after %llu ms",
                         now_ms - s_wd.last_change_ms);
        s_wd.last_heartbeat = heartbeat;
        s_wd.last_change_ms = now_ms;
        s_wd.hang_reported = false;
    } else if (heartbeat > 0 && !s_wd.hang_reported &&
               now_ms - s_wd.last_change_ms >= HOST_HANG_WARN_MS) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "sim thread has made no progress for %llu ms (heartbeat %d): the game is "
                     "hung; closing the window exits",
                     now_ms - s_wd.last_change_ms, heartbeat);
        s_wd.hang_reported = true;
    }
    quit_step(now_ms, heartbeat, exit_steps);
}

void host_quit_guard_step(unsigned long long now_ms, int heartbeat, int exit_steps)
{
    if (heartbeat != s_wd.last_heartbeat) {
        s_wd.last_heartbeat = heartbeat;
        s_wd.last_change_ms = now_ms;
    }
    quit_step(now_ms, heartbeat, exit_steps);
}

void host_watchdog_watch_thread(void) { s_loop_clock.store(plat_thread_cpu_clock()); }

void host_watchdog_set_time_limit(unsigned long long now_ms, int limit_s)
{
    s_wd.limit_s = limit_s >= 1 ? limit_s : 0;
    s_wd.limit_ms = s_wd.limit_s ? now_ms + (unsigned long long)s_wd.limit_s * 1000 : 0;
}

// The run's time limit in wall time, from now: a loop blocked where it cannot ask for the limit
// (a driver call) is still ended by it.
static void watch_time_limit(const HostOptions *o)
{
    host_watchdog_set_time_limit(SDL_GetTicks64(), o->max_runtime_seconds);
}

static void quit_step(unsigned long long now_ms, int heartbeat, int exit_steps)
{
    // The time limit past is a quit the loop asks for itself; one it does not take is forced.
    const bool limit_past = s_wd.limit_ms && now_ms > s_wd.limit_ms;
    if (!host_quit_requested() && !limit_past) return;
    // A slow exit under load (its reports, the renderer's teardown) is not a runaway guest.
    const int64_t cpu = plat_thread_cpu_ns_of(s_loop_clock.load());
    if (!s_wd.quit_seen_ms || exit_steps != s_wd.exit_steps) {
        s_wd.quit_seen_ms = now_ms ? now_ms : 1;
        s_wd.quit_cpu_ns = cpu;
    }
    s_wd.exit_steps = exit_steps;
    const unsigned long long waited = now_ms - s_wd.quit_seen_ms;
    // A runaway spends the grace on the processor; a thread a busy machine starves, or one
    // waiting for the window system, has not, and is waited for longer.
    const bool spent = cpu < 0 || s_wd.quit_cpu_ns < 0 ||
                       cpu - s_wd.quit_cpu_ns >= (int64_t)HOST_QUIT_GRACE_MS * 1000000 / 2;
    if (waited > HOST_QUIT_GRACE_MS - 1 && (spent || waited > HOST_QUIT_BLOCKED_MS - 1)) {
        if (!host_quit_requested()) {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "sim thread did not stop within %llu ms of the run's time limit of %d s "
                         "(heartbeat %d, last progress %llu ms ago): forcing exit",
                         waited, s_wd.limit_s, heartbeat,
                         now_ms - s_wd.last_change_ms);
            tindrel_log_flush();
            plat_exit_now(1);
        }
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "sim thread did not stop within %llu ms of the quit request (heartbeat %d, "
                     "last progress %llu ms ago): forcing exit",
                     waited, heartbeat, now_ms - s_wd.last_change_ms);
        tindrel_log_flush();
        plat_exit_now(1);
    }
}

// Without the split the frame loop runs on this thread, and nothing else would see a quit that
// the loop does not take (a guest looping where no stop point is): a guard thread enforces it.
static std::atomic<int> s_guard_off; // the frame loop has returned: what follows is no runaway

static int quit_guard_thread(void *)
{
    while (!s_guard_off.load()) {
        SDL_Delay(QUIT_GUARD_POLL_MS);
        if (s_guard_off.load()) break;
        host_quit_guard_step(SDL_GetTicks64(), host_heartbeat.load(std::memory_order_relaxed),
                             host_exit_steps.load(std::memory_order_relaxed));
    }
    return 0;
}

static void quit_guard_start(const HostOptions *o)
{
    s_wd = Watchdog{};
    s_wd.last_change_ms = SDL_GetTicks64();
    watch_time_limit(o);
    s_guard_off.store(0);
    SDL_Thread *t = SDL_CreateThread(quit_guard_thread, "tindrel-quitguard", nullptr);
    if (!t) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot start the quit guard: %s — a quit the game does "
                     "not give way to waits for a second signal", SDL_GetError());
        return;
    }
    SDL_DetachThread(t);
}

static int sim_thread(void *)
{
    crash_thread_init();
    host_watchdog_watch_thread();
    if (s_split.gl && SDL_GL_MakeCurrent(s_split.window, s_split.gl) != 0)
        tindrel_logf(TD_LOG_ERROR, TAG, "GL context handoff to the sim thread failed: %s",
                     SDL_GetError());
    s_split.sim_code.store(host_frame_loop(s_split.opts));
    if (s_split.gl) SDL_GL_MakeCurrent(s_split.window, nullptr);
    s_split.done.store(1);
    return 0;
}

// One iteration, its phases noted in the pace statistics: the mouse script, the events and
// rumble, then the input snapshot and the pad sample; the cursor, the capture and a pending
// fullscreen toggle.
static void pump_once(const HostOptions *o)
{
    const int64_t start = pacer_now_ns();
    host_watchdog_step(SDL_GetTicks64(), host_heartbeat.load(std::memory_order_relaxed),
                       host_exit_steps.load(std::memory_order_relaxed));
    SDL_WaitEventTimeout(nullptr, 1);
    const int64_t waited = pacer_now_ns();
    input_mouse_pump();
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) display_ops()->event(&ev);
    input_rumble_update();
    const int64_t events = pacer_now_ns();
    input_gamepads_update();
    input_update((input_snapshot_modifiers() & INPUT_ALT_MODIFIERS) != 0);
    const int64_t updated = pacer_now_ns();
    if (!o->headless) input_mouse_cursor_autohide();
    input_mouse_apply_capture();
    const int toggled = host_fullscreen_toggle_take();
    if (toggled) {
        tindrel_logf(TD_LOG_INFO, "native", "fullscreen toggle: main performing");
        display_ops()->toggle_fullscreen();
        tindrel_logf(TD_LOG_INFO, "native", "fullscreen toggle: main done");
    }
    display_ops()->apply_window_requests();
    const int64_t end = pacer_now_ns();
    pace_note_pump(start, waited, events, updated, end, toggled);
    host_pump_seen(end);
}

static int run_split(const HostOptions *o)
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "SDL_Init(video) failed: %s", SDL_GetError());
        return 3;
    }
    if (int rc = host_boot(o)) return rc;
    // The simulation's first latch finds a whole sample.
    input_gamepads_update();
    input_sample_publish_neutral();
    s_split.gl = SDL_GL_GetCurrentContext();
    s_split.window = SDL_GL_GetCurrentWindow();
    if (s_split.gl) SDL_GL_MakeCurrent(s_split.window, nullptr);
    s_split.opts = o;
    s_split.done.store(0);
    SDL_Thread *t = SDL_CreateThreadWithStackSize(sim_thread, "tindrel-sim",
                                                  HOST_SIM_STACK_BYTES, nullptr);
    if (!t) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "SDL_CreateThread(tindrel-sim) failed: %s — running single-threaded",
                     SDL_GetError());
        if (s_split.gl) SDL_GL_MakeCurrent(s_split.window, s_split.gl);
        return host_frame_loop(o);
    }
    tindrel_logf(TD_LOG_INFO, TAG, "thread split: main owns window+pump, worker owns the sim");
    s_wd = Watchdog{};
    s_wd.last_change_ms = SDL_GetTicks64();
    watch_time_limit(o);
    while (!s_split.done.load()) pump_once(o);
    SDL_WaitThread(t, nullptr);
    if (s_split.gl) SDL_GL_MakeCurrent(s_split.window, s_split.gl);
    disc_cache_stop();
    display_ops()->shutdown();
    return s_split.sim_code.load();
}

// A mod pipeline build still in the driver holds the device, which the renderer's shutdown
// left alone: the exit handlers (the driver's and its layers' among them) are not run under it.
static int end_run(int rc)
{
    const int building = native_mod_pipelines_running(), late = native_mod_frames_late();
    if (!building && !late) return rc;
    if (building)
        tindrel_logf(TD_LOG_INFO, "exit", "a mod pipeline build is still in the driver: not waiting for it");
    if (late)
        tindrel_logf(TD_LOG_INFO, "exit", "a frame past its GPU budget is still in the driver: not waiting for it");
    log_last_frame();
    tindrel_log_flush();
    fflush(stdout);
    fflush(stderr);
    plat_exit_now(rc);
}

int host_run(const HostOptions *o)
{
    tindrel_log_configure(o->log_json ? TD_LOG_JSON : TD_LOG_PLAIN, o->log_level);
    tindrel_log_open_file(o->log_file);
    atexit(log_last_frame);
    tindrel_logf(TD_LOG_INFO, "boot", "starting %s (frame_limit=%d max_seconds=%d headless=%d)",
                 o->window_title, o->frame_limit, o->max_runtime_seconds, o->headless);
    workpool_set_workers(o->extract_threads);
    crash_install();

    const bool split = host_thread_split(o);
    if (!split) tindrel_logf(TD_LOG_INFO, "boot", "libco host fiber=%p", (void *)co_active());
    if (o->test_recomp_call || o->test_segv) return host_test_boot(o);
    if (!split) {
        if (int rc = host_boot(o)) return rc;
        host_watchdog_watch_thread();
        quit_guard_start(o);
        const int rc = host_frame_loop(o);
        s_guard_off.store(1);
        display_ops()->shutdown();
        return end_run(rc);
    }
    return end_run(run_split(o));
}
