// tests/support/virtual_display.h: a native display for the present tests and the bench: a
// 48-slot scene ring, 3 present stages and a FIFO swapchain that shows each submitted image at
// the first free vblank after its submit on an exact lattice, present ids completing at their
// flips, render, submit and scene costs with seeded jitter, and a log of every flip.
//
// Costs are spent on the clock of whoever calls: on the real clock they are slept; in the
// harness (vd_set_virtual_actors) the loop's costs move the pacer's virtual clock and the
// present thread's move the thread clock the harness keeps. Thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct VirtualDisplayConfig {
    double refresh_hz = 60;
    uint64_t seed = 1;
    int64_t render_min_ns = 0, render_max_ns = 0;   // a ring slot's render
    int64_t submit_min_ns = 0, submit_max_ns = 0;   // a stage's submit
    int64_t scene_min_ns = 0, scene_max_ns = 0;     // the present hook
    int64_t origin_ns = 1000000000;                 // the first vblank
    int vsync = 1, present_wait = 1, stages = 3, owns_display = 1, hook = 1, interp = 1;
    int consume = 1;          // 0: picks find nothing (the ring fills)
    int wait_times_out = 0;   // present waits run to their bound
};

struct VirtualFlip {
    int64_t vblank;           // the vblank's index
    int64_t time_ns;          // the flip time
    int64_t target_ns;        // the shown scene's target (0: an inline present)
    uint64_t id;
};

struct VirtualDisplayCounts {
    uint32_t published, presented, superseded, refused;  // the ring's
    uint32_t hook_calls, live_renders, submits, releases, claims, signatures;
    uint32_t refused_submits;
    uint32_t live_renders_in_guest;  // made while the GPU audit's in-guest flag was up
    int claimed_by_thread;    // the last claim came from the present thread's actor
    uint32_t tercache_ticks;  // headless terrain-cache steps
};

void vd_install(const VirtualDisplayConfig &cfg);
void vd_uninstall(void);
// Harness mode: the loop is actor 0 (pacer clock), the present thread actor 1 (*thread_clock).
void vd_set_virtual_actors(int64_t *thread_clock);
void vd_set_actor(int actor);
// The swapchain is recreated (its generation changes).
void vd_recreate_swapchain(void);
// The next n submits are refused.
void vd_refuse_submits(int n);
// While held, a render blocks until released (real-thread tests).
void vd_hold_renders(int on);
int vd_render_waiting(void);
// Present ids that do not increase from the next flip on (a restarted device).
void vd_restart_ids(void);
void vd_set_interp(int on);
// Called after each successful publish (the harness wakes its thread).
void vd_on_publish(void (*fn)(void));
VirtualDisplayCounts vd_counts(void);
std::vector<VirtualFlip> vd_flips(void);
struct VirtualPublish {
    int64_t target_ns, at_ns; // its target, and when it was published
    int value;                // 1: the canonical scene
    int free_before;          // free slots before it
};
// Every publish, in order.
std::vector<VirtualPublish> vd_publishes(void);
void vd_set_wait_times_out(int on);
struct VirtualCapture {
    std::string label;        // "native-canonical", "native-intermediate", "player"...
    int thread_enabled;       // the present thread was enabled during it
    uint32_t tercache_ticks;  // terrain-cache steps before it
};
// Every frame PNG asked of the display (none is written), in order.
std::vector<VirtualCapture> vd_captures(void);
double vd_period_ns(void);
