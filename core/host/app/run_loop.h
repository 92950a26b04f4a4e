// core/host/app/run_loop.h: the run after start-up: the test modes, or the boot and the frame loop
// on this thread, or (the thread split of windowed runs) the frame loop on "tindrel-sim" while
// this thread pumps events and watches the simulation. Also the termination signals.
#pragma once

struct HostOptions;
union SDL_Event;

enum {
    HOST_SIM_STACK_BYTES = 0x4000000,   // 64 MiB for the simulation thread
    HOST_HANG_WARN_MS = 5000,           // no heartbeat change for this long: a hang warning
    HOST_QUIT_GRACE_MS = 3000,          // a quit not honoured within this: forced exit 1
};

// The process's exit code. Main thread, once.
int host_run(const HostOptions *opts);

// Whether this run splits: TINDREL_THREAD_SPLIT (read once; unset or not starting with "0"
// means on), not headless, no screenshot targets, no present sequence.
bool host_thread_split(const HostOptions *opts);

// SIGINT/SIGTERM: the first sets the quit request; one more while it is set ends the process
// with 130 at once.
void host_on_signal(int signo);
// 0, or -1 (logged) when the handlers cannot be installed.
int host_install_signals(void);

// Whether a pumped event may go on to other handlers: quit and window-close requests set the
// quit request and stop here (0); everything else passes (1).
int host_event_filter(const SDL_Event *ev);

// The split's watchdog, one step at now_ms (SDL ticks) with the current heartbeat: warns once
// after HOST_HANG_WARN_MS without change, notes a resume, and ends the process with 1 when a
// quit request has waited more than HOST_QUIT_GRACE_MS. Main thread.
void host_watchdog_step(unsigned long long now_ms, int heartbeat);
