// core/host/app/interp_ops.cpp: the installed interpolation capture, the idle one and the one
// over core/native.
#include "core/host/app/interp_ops.h"
#include "core/host/base/ops_idle.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include <atomic>

// Lets callers use interpolation capture through one table of functions without checking whether a
// capture exists. interp_ops_set swaps an atomic pointer, and interp_ops returns the table behind
// it or, when it is null, the idle one whose entries do nothing or report nothing. The native
// table forwards to the core functions through small adapters where the signatures differ.
static int idle_init(void) { return -1; }
static void idle_flag(int) {}
static void idle_step(int, int64_t) {}
static void idle_none(void) {}
static void idle_tick(uint32_t, int64_t) {}
static void idle_time(int64_t) {}
static int64_t idle_latest(void) { return 0; }
static int idle_enabled(void) { return 0; }
static int idle_pair(void) { return 0; }
static void idle_counts(uint64_t *captured, uint64_t *held) { *captured = *held = 0; }

// Filled by position, so the order must follow the fields of InterpCaptureOps. idle_none and
// idle_latest each serve several fields of the same shape.
static const InterpCaptureOps NO_CAPTURE = {
    "none",    idle_init, idle_flag,   idle_step,    idle_none, idle_tick,   idle_none,
    idle_none, idle_time, idle_latest, idle_enabled, idle_pair, idle_latest, idle_counts,
};

static void native_enable(int on) { interp_capture_enable(on != 0); }
static void native_fixed_step(int on, int64_t step_ns) { interp_set_fixed_step(on != 0, step_ns); }
// Snapshots and tracked objects are held separately and must be forgotten together, or one would
// outlast the other.
static void native_reset(void)
{
    interp_capture_reset();
    interp_obj_reset();
}
static void native_commit(void)
{
    if (interp_ra_commit_wanted()) interp_ra_commit();
}
static int native_enabled(void) { return interp_capture_enabled() ? 1 : 0; }
static int native_pair(void) { return interp_have_pair() ? 1 : 0; }
static void native_counts(uint64_t *captured, uint64_t *held)
{
    *captured = interp_capture_count();
    *held = interp_held_count();
}

// Also positional; a field added to the struct needs its entry at the same place here and in
// NO_CAPTURE.
static const InterpCaptureOps NATIVE_CAPTURE = {
    "native",          interp_capture_init,   native_enable,       native_fixed_step,
    native_reset,      interp_capture_tick,   interp_obj_tick,     native_commit,
    interp_set_fixed_now, interp_latest_capture_time, native_enabled, native_pair,
    interp_obj_horizon_ns, native_counts,
};

static std::atomic<const InterpCaptureOps *> s_ops; // nullptr: NO_CAPTURE

void interp_ops_set(const InterpCaptureOps *ops) { s_ops.store(ops); }

int interp_ops_installed(void) { return s_ops.load() != nullptr; }

const InterpCaptureOps *interp_ops(void)
{
    // Loaded once, so the null check and the returned pointer come from the same value even if
    // another table is installed in between.
    const InterpCaptureOps *ops = s_ops.load();
    return ops ? ops : &NO_CAPTURE;
}

const InterpCaptureOps *interp_ops_native(void) { return &NATIVE_CAPTURE; }

void interp_ops_idle_entries(OpsIdleList *out)
{
    // Each field is compared with the idle table by name, so a new field needs its own line here
    // to be listed.
    const InterpCaptureOps &now = *interp_ops();
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, init);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, enable);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, set_fixed_step);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, reset);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, tick);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, object_tick);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, ra_commit);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, set_fixed_now);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, latest_capture_time);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, enabled);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, have_pair);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, obj_horizon_ns);
    OPS_IDLE_NOTE(out, now, NO_CAPTURE, counts);
}
