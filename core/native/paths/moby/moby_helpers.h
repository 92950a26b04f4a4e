// core/native/paths/moby/moby_helpers.h: the moby path's small services for drawing objects between
// the game's ticks: an object's camera-space position (interpolated when the present has one),
// the interpolation alpha of its tracked record, the stale-pair rule, the mirror hold that
// refuses to blend a flipped pose, the interpolated idle angles and the per-pass memory of each
// object's level of detail. Simulation thread.
#pragma once
#include "core/native/interp_objects.h"
#include <cstdint>

struct CPUState;

enum : int32_t { MOBY_LOD_MEMORY = 1024 };

// The object's camera-space position under the moby camera; with TINDREL_REG_INTERP_MISS the
// rate-limited line for an object the interpolating camera has no position for.
void moby_native_interp_miss_log(CPUState *cpu, uint32_t object, double out[3]);
// 1 when the snapshot times lie more than 1.5 tick periods apart (TINDREL_MOBY_SNAP_STALE=0: 0).
int moby_native_pair_stale(int64_t previous_ns, int64_t current_ns);
// The object's tracked record and its alpha in [0, 1]; null without a usable pair.
InterpRecord *moby_native_interp_alpha(uint32_t object, double *alpha);
// Stores or updates the object's zsf4 (silently nothing once 1024 objects are held).
void moby_native_remember_lod(uint32_t object, int32_t zsf4);
// The remembered zsf4, 1024 for an object not held.
int32_t moby_native_lod_of(uint32_t object);
void moby_native_lod_reset(void);
// 1 when computed: the largest wrapped angle-byte step between the snapshots and whether the
// pose (headers and keyframes) changed.
int moby_native_mirror_delta(CPUState *cpu, uint32_t object, int32_t *largest, int *pose_changed);
// 1 when the object's pair must not be blended (TINDREL_MOBY_MIRROR_HOLD, default 64).
int moby_native_mirror_hold(CPUState *cpu, uint32_t object);
// The rounded sine and cosine of the interpolated angle bytes +2, +1, +0; 0 without a pair.
int moby_native_idle_angles(CPUState *cpu, uint32_t object, int32_t out[6]);

// The present's capture-clock time for the in-between moby pass: on stores interp_now_ns, 0
// clears it (no interpolation).
void moby_native_set_alpha(float on);
int64_t moby_native_present_ns(void);
// TINDREL_MOBY_TRACE: the one object whose decisions are traced (0: none).
uint32_t moby_native_trace_object(void);
// The object key the tracker and the position table use.
uint32_t moby_native_object_key(uint32_t object);

// Drops the cached switches, the hold cache, the LOD memory, the present time and the miss
// log's window.
void moby_native_helpers_reset_for_test(void);
