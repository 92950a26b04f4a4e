// core/host/base/pacer.h: the program's one monotonic nanosecond clock and its precise sleep to
// absolute deadlines (an OS wait until `slack` before the target, then a short spin). A
// virtual mode for offline capture replaces real time: then the clock moves only when
// something sleeps. Every function initialises the clock on first use; any thread.
#pragma once
#include <cstdint>

// Reads the slack (TINDREL_PACER_SLACK_US, decimal microseconds, negative values 0; default
// 2,500,000 ns) and marks the clock ready. The boot calls it before the frame loop.
void pacer_clock_init(void);
// Forgets the initialisation (the next use reads the slack again). Virtual mode stays.
void pacer_clock_shutdown(void);

// Nanoseconds: the virtual time in virtual mode, else CLOCK_MONOTONIC, never below a value
// it returned before.
int64_t pacer_now_ns(void);

// Returns once pacer_now_ns() >= target_ns; never earlier. In virtual mode it moves the
// virtual time forward to the target (never back) and does not wait. A target already
// passed returns at once.
void pacer_sleep_until(int64_t target_ns);

// Nanoseconds before a target at which the OS wait ends and the spin begins.
int64_t pacer_slack_ns(void);

// Switches to virtual time, starting at start_ns (1,000,000,000 when start_ns <= 0). There is
// no way back to real time; a second call restarts the virtual time.
void pacer_set_virtual(int64_t start_ns);
int pacer_is_virtual(void);
// Virtual mode: fn runs with the target before each sleep that moves the virtual time on, so
// a test can run, in time order, what another thread would do meanwhile (nullptr: none).
void pacer_set_virtual_sleep_hook(void (*fn)(int64_t target_ns));
