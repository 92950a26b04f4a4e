// core/native/paths/effects/path_tracer.h: the tracer path. The game draws its tracers (ribbons through
// a list of points that fade with each point's age) in one routine; the hook lets it run under
// the hook runner, whose pre-call copies the tracers' point lists out of guest memory, and when
// the native renderer owns the display builds one additive ribbon per tracer as actor triangles
// tagged with the tracer group. In-between presents feed the same capture with their camera.
// Simulation thread only (hook on the game fiber, the in-between leg on the host fiber).
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct NativeCamera;

enum : int {
    TRACER_MAX_SLOTS = 16,
    TRACER_MAX_POINTS = 72,
};
enum : uint32_t {
    TRACER_SCENE_TAG = 0x80000000u,
    TRACER_HOOK_ADDRESS = kelto_tracer_hook_address,
};

struct TracerPoint {
    int32_t x, y, z, w; // world position and age
};
struct TracerSlot {
    int32_t n; // 1..72
    TracerPoint p[TRACER_MAX_POINTS];
};
struct TracerCapture {
    int32_t count;
    TracerSlot slot[TRACER_MAX_SLOTS];
};

// The feature row "tracer_native": one hook, no init.
const FeatureModule *tracer_native_module(void);
int tracer_native_hook(CPUState *cpu, uint32_t addr);
// The runner's pre-call: copies the tracers' points while the native renderer owns the display.
void tracer_native_capture(CPUState *cpu, uint32_t native_on, uint32_t verify_on);
// Runs the game's tracer routine.
void tracer_native_srend(CPUState *cpu, uint32_t addr);
// Builds and feeds the ribbons of the captured tracers with a fresh camera snapshot.
void tracer_native_feed(CPUState *cpu);
// The in-between leg: the capture again with this present's camera.
void tracer_native_inter(CPUState *cpu);
// The camera's guest position and matrix, a plain divide; false (0, 0) at depth 1 or nearer.
bool tracer_project_point(const NativeCamera *cam, double x, double y, double z, double *sx,
                          double *sy, double *depth);
// The capture as the last pre-call left it (tests).
const TracerCapture *tracer_native_captured(void);
// Tests: forgets the capture.
void tracer_native_reset_for_test(void);
