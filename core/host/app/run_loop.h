// core/host/app/run_loop.h: the run after start-up: the test modes, or the boot and the frame loop
// on this thread, or (the thread split of windowed runs) the frame loop on "tindrel-sim" while
// this thread pumps events into the display and watches the simulation.
#pragma once

struct HostOptions;

enum {
    HOST_SIM_STACK_BYTES = 0x4000000,   // 64 MiB for the simulation thread
    HOST_HANG_WARN_MS = 5000,           // no heartbeat change for this long: a hang warning
    HOST_QUIT_GRACE_MS = 3000,          // a quit not honoured within this: forced exit 1
    HOST_QUIT_BLOCKED_MS = 30000,       // ... once the loop's thread spent half of it, else this
};

// The process's exit code. Main thread, once.
int host_run(const HostOptions *opts);

// The split's watchdog, one step at now_ms (SDL ticks) with the current heartbeat and exit-step
// count: warns once after HOST_HANG_WARN_MS without change, notes a resume, and ends the process
// with 1 when a quit request, or the run's time limit once past (--max-runtime-seconds, in wall
// time from the loop's start), has waited more than HOST_QUIT_GRACE_MS while the loop's thread
// (host_watchdog_watch_thread) used half of that in processor time, or HOST_QUIT_BLOCKED_MS in
// any case: a loop starved on a busy machine is not a runaway, one blocked outright still ends.
// Each new exit step of a loop that is ending restarts that wait, so only a stop that stalls is
// forced. Main thread.
void host_watchdog_step(unsigned long long now_ms, int heartbeat, int exit_steps);
// Names the calling thread as the loop's, whose processor time the steps weigh (without one,
// the wall clock alone). The loop's thread, before it runs the loop.
void host_watchdog_watch_thread(void);
// Arms the time limit the two steps enforce: limit_s seconds (below 1: none) from now_ms.
// Armed by the run as its loop starts; the thread that steps.
void host_watchdog_set_time_limit(unsigned long long now_ms, int limit_s);
// The same quit enforcement without the hang warning, for the guard thread of runs without the
// split (the frame loop on the main thread). That thread only.
void host_quit_guard_step(unsigned long long now_ms, int heartbeat, int exit_steps);
