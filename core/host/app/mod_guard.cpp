// core/host/app/mod_guard.cpp: see mod_guard.h.
#include "core/host/app/mod_guard.h"
#include "core/host/app/session.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/mods/mod_loader.h"
#include "core/platform/clock.h"
#include "core/platform/exit.h"
#include "core/runtime/vbl.h"
#include <SDL.h>
#include <atomic>
#include <cstdio>

// Ends the program when a mod's load hangs on another thread. mod_guard_start fills s_guard and
// detaches a thread that polls mod_loading_now; while that gives an id, the quit request is looked
// at first, then the run's time limit, then the age of the load. The exits leave through
// plat_exit_now on the guard thread, since the loading thread may not come back to run a normal
// shutdown.
static const char TAG[] = "mods";
enum { GUARD_POLL_MS = 50 };

struct ModGuard {                 // written before the thread starts, then only read
    const HostOptions *opts;
    int64_t start_ns;
    std::atomic<int> started;
};
static ModGuard s_guard;

// Ends the run from the guard thread while the mod's code still runs on its own thread.
[[noreturn]] static void end_run(const char *reason, int code, int64_t now_ns)
{
    tindrel_log_flush();
    // ms counts from the call to mod_guard_start, not from the start of the process.
    printf("tindrel-exit: reason=%s frames=%u ms=%u code=%d\n", reason, tindrel_frame,
           (unsigned)((now_ns - s_guard.start_ns) / 1000000), code);
    fflush(stdout);
    fflush(stderr);
    tindrel_log_flush();
    plat_exit_now(code);
}

static int guard_thread(void *)
{
    const HostOptions *o = s_guard.opts;
    for (;;) {
        SDL_Delay(GUARD_POLL_MS);
        int64_t since = 0;
        const char *id = mod_loading_now(&since);
        if (!id) continue;
        const int64_t now = plat_now_ns();
        if (host_quit_requested()) {
            tindrel_logf(TD_LOG_WARN, TAG, "mod %s: still loading at the quit request", id);
            end_run("user-quit", 0, now);
        }
        // A value below 1 turns this limit off. The cast comes before the multiplication because 3
        // seconds are already 3000000000 ns, past a 32-bit int.
        if (o->max_runtime_seconds >= 1 &&
            now - s_guard.start_ns > (int64_t)o->max_runtime_seconds * 1000000000) {
            tindrel_logf(TD_LOG_WARN, TAG, "mod %s: still loading when the run's time was up", id);
            end_run("max-runtime-seconds", 0, now);
        }
        if (now - since > (int64_t)MOD_GUARD_LIMIT_S * 1000000000) {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "mod %s: entry did not return within %d s (its shader compiles not counted) — "
                         "the program ends; the next start leaves the mod disabled until its files change",
                         id, (int)MOD_GUARD_LIMIT_S);
            fflush(stdout);
            tindrel_log_flush();
            plat_exit_now(1);
        }
    }
    return 0;
}

void mod_guard_start(const HostOptions *o)
{
    // exchange gives back the old value, so the first caller sees 0 and goes on. The flag stays
    // set when the thread cannot be created, so a later call does not try again.
    if (s_guard.started.exchange(1)) return;
    s_guard.opts = o;
    s_guard.start_ns = plat_now_ns();
    SDL_Thread *t = SDL_CreateThread(guard_thread, "tindrel-modguard", nullptr);
    if (!t) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot start the mod load guard: %s — a mod that never "
                     "returns from its entry holds the start", SDL_GetError());
        return;
    }
    SDL_DetachThread(t);
}
