// core/native/paths/moby/moby_idle.h: the moby idle phase: every object's model-view matrix from the
// camera matrix and its three angles, with a smooth wobble of its own for the collectables the
// game leaves motionless while the hero is far away. Simulation thread.
#pragma once
#include <cstdint>

struct CPUState;

enum : int32_t { MOBY_IDLE_SLOTS = 1024, MOBY_IDLE_PROBE = 16 };

struct MobyIdleCounters {
    uint32_t active; // idle objects this period
    uint32_t seeded; // slots newly filled
    uint32_t live;   // objects that fell back to their own angles
};

// The object's 3 x 3 model-view matrix (4.12) under the camera matrix.
void moby_native_idle(CPUState *cpu, const int32_t camera[9], uint32_t object, int32_t out[9]);
MobyIdleCounters moby_native_idle_counters(void);
void moby_native_idle_counters_reset(void);

// Tests: empty slots, zero counters, the switches re-read.
void moby_native_idle_reset_for_test(void);
