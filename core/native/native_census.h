// core/native/native_census.h: the present census (what every composed frame showed, by scene
// type, summed up at exit) and the phase timers (where a frame's time went: nine phase
// accumulators and four per-frame counters, sampled at each frame's end and printed as
// percentile lines about once a second). Display-owner thread, except the two setters.
#pragma once
#include <cstdint>

enum { NATIVE_PHASES = 9, NATIVE_FRAME_STATS = 4, NATIVE_PHASE_ROWS = 4096 };
enum NativeSceneType { NATIVE_TYPE_CANONICAL = 0, NATIVE_TYPE_INTERMEDIATE = 1, NATIVE_TYPE_INLINE = 2 };

// TINDREL_PHASE_TIMERS (read once; the switch table's re-read renews it).
int native_phase_timers_enabled(void);
// The phase timers or the profiler records.
int native_timers_enabled(void);
// Microseconds of the performance counter.
int64_t native_now_us(void);
// Adds us to phase 0..8 (rex_total, rex.terrain, rex.moby, rex.shadow, rex.kelto, prepass,
// compose, gpu_sync, sim_tick); another index does nothing. Plain words: the simulation thread
// may add while the present thread samples, so a sample may mix two frames.
void native_phase_add_us(int index, uint32_t us);
// Sets counter 0..3 (mobys, tris, draws, culled); another index does nothing.
void native_stat_set(int index, uint32_t value);
// The phase accumulators and counters as they stand (tests).
void native_phase_values(uint32_t phases[NATIVE_PHASES], uint32_t stats[NATIVE_FRAME_STATS]);

// One composed present of scene type 0..2 and compose kind 0..3 at a window size; full says the
// PSX-to-NDC mapping was in its capture form.
void native_census_add(int type, int kind, int32_t window_w, int32_t window_h, int full,
                       int32_t tris, int32_t sectors);
// The end of a frame with the phase clock running: one row of the sample table, and a phase
// line when due (more than a second since the last, or a full table).
void native_phase_sample(uint32_t scene_frame);
// The phase sample at a given time (now_us), for the fed-time tests; returns 1 when a report
// was due. print: the phase timers are on (not only the profiler).
int native_phase_sample_at(uint32_t scene_frame, int64_t now_us, int print);

// The p50 (sorted[n / 2]), p99 (sorted[(int)((n - 1) * 0.99)]) and maximum of n values (sorted
// in place); all 0 for n < 1. Pure.
void native_phase_percentiles(uint32_t *values, int n, uint32_t *p50, uint32_t *p99,
                              uint32_t *max);

// At exit: the window-state line, then, when anything was composed or declined, one line per
// scene type that presented and the totals line, under "present-census".
void native_present_census_report(void);

// Presents per second, measured by the frame set-up: each call counts a frame at performance
// counter value c (frequency f); once at least f / 2 ticks passed since the last sample the
// result is round(frames x f / ticks) and the count restarts (1 returned). The first call only
// stores c. Pure: fed counter values.
struct NativeFpsTrack {
    uint64_t last;
    uint32_t frames;
    int started;
    int result;
};
int native_fps_step(NativeFpsTrack *t, uint64_t c, uint64_t f);

void native_census_reset_for_tests(void);
