// core/host/app/interp_ops.h: what the frame loop and the presents use of the interpolation
// capture (the tick snapshots and the object tracker of core/native), as one table the boot
// installs whether or not the native renderer comes up. The idle table (the default) captures
// nothing: it never initialises, capture stays off, no latest time. Tests install their own.
// Loop thread (the presents call the pinned clock, the latest time and the switch there too).
#pragma once
#include <cstdint>

struct OpsIdleList;

// Every entry is required (the idle table fills each).
struct InterpCaptureOps {
    const char *name;
    int (*init)(void);                    // 0 initialised (also with no regions), else not
    void (*enable)(int on);
    void (*set_fixed_step)(int on, int64_t step_ns);
    void (*reset)(void);                  // the snapshots and the tracked objects forgotten
    void (*tick)(uint32_t frame, int64_t time_ns);
    void (*object_tick)(void);
    void (*ra_commit)(void);              // flagged regions re-copied, when that is wanted
    void (*set_fixed_now)(int64_t ns);    // 0: the pacer clock again
    int64_t (*latest_capture_time)(void); // 0 when none
    int (*enabled)(void);
    int (*have_pair)(void);               // on, and the latest two snapshots both valid
    int64_t (*obj_horizon_ns)(void);      // latest + one period, or the furthest object's time
    // Snapshots taken, and capture calls held back as repeats of the last one.
    void (*counts)(uint64_t *captured, uint64_t *held);
};

// Installs ops (nullptr: the idle table). Boot, before the loop starts.
void interp_ops_set(const InterpCaptureOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void interp_ops_idle_entries(OpsIdleList *out);
// 1 when a table is installed.
int interp_ops_installed(void);
// The installed table; never nullptr.
const InterpCaptureOps *interp_ops(void);
// The table over core/native's capture and tracker.
const InterpCaptureOps *interp_ops_native(void);
