// core/native/native_census.cpp: the present census, the phase timers with their percentile
// lines, and the presents-per-second measurement.
#include "core/native/native_census.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/profiler.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_state.h"
#include <SDL.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps per-frame timing and per-type present tallies in one static record, and turns them into a
// stderr line and log lines. Phase times add up in accumulators and stats hold their latest value;
// a sample call copies both into a row and zeroes the phase times, so it has to run once per frame
// for a row to mean one frame. Rows build up until the table fills or a second has passed, then
// are summarised and dropped. The present tallies run separately, from the first add to the exit
// report. The frame rate step keeps its state in the caller's track instead.
static const char TAG[] = "present-census";
static const char *const TYPE_NAMES[3] = {"canonical", "intermediate", "inline"};
static const char *const PHASE_NAMES[NATIVE_PHASES] = {
    "rex_total", "rex.terrain", "rex.moby", "rex.shadow", "rex.kelto",
    "prepass",   "compose",     "gpu_sync", "sim_tick"};
// Same index order as PHASE_NAMES: the long names go to the profiler, these to the phase line.
static const char *const PHASE_SHORT[NATIVE_PHASES] = {"rex",  "ter",  "moby", "shdw", "kel",
                                                       "prep", "comp", "gpu",  "sim"};
static const char *const STAT_NAMES[NATIVE_FRAME_STATS] = {"mobys", "tris", "draws", "culled"};
enum { PHASE_LINE_MAX = 511 };

// Per scene type (display-owner thread).
struct CensusType {
    // Zero marks a type not seen yet, so the next add seeds the first extent and the minima and
    // maxima.
    uint32_t total;
    uint32_t kinds[4]; // scene, vram-fb, refcore-ref, clear
    int32_t first_w, first_h;
    // other_extent counts frames whose window differs from the first one recorded, not from the
    // previous frame. Going from A to B and staying there for ten frames counts ten.
    uint32_t other_extent, full_extent;
    int32_t tris_min, tris_max;
    int64_t tris_sum;
    int32_t sec_min, sec_max;
    int64_t sec_sum;
    uint32_t no_sectors;
};

struct PhaseRow {
    uint32_t phase[NATIVE_PHASES];
    uint32_t stat[NATIVE_FRAME_STATS];
};

// The accumulators and counters are plain words also written by the simulation thread (a
// sample may mix two frames' values); the rest is the display-owner thread's.
struct Census {
    CensusType types[3];
    uint32_t phase[NATIVE_PHASES];
    uint32_t stat[NATIVE_FRAME_STATS];
    PhaseRow rows[NATIVE_PHASE_ROWS];
    int row_count;
    int64_t last_report_us;
    int sampled;
    int phase_ids[NATIVE_PHASES], stat_ids[NATIVE_FRAME_STATS];
    int ids_made;
    double us_per_tick; // 0 until first use
};
static Census s_census;

int native_phase_timers_enabled(void)
{
    return env_switch_on(ENV_PHASE_TIMERS);
}

int native_timers_enabled(void)
{
    return native_phase_timers_enabled() || td_prof_enabled();
}

int64_t native_now_us(void)
{
    // The tick length is worked out once and kept. A 10 MHz counter gives 0.1 us per tick; a
    // reported frequency of 0 falls back to 1.0, which avoids the division.
    if (s_census.us_per_tick == 0) {
        const uint64_t f = SDL_GetPerformanceFrequency();
        s_census.us_per_tick = f ? 1e6 / (double)f : 1.0;
    }
    return (int64_t)((double)SDL_GetPerformanceCounter() * s_census.us_per_tick);
}

// Ids are fetched on first use with the profiler on, so a run without it registers no names.
static void make_ids(void)
{
    if (s_census.ids_made) return;
    for (int i = 0; i < NATIVE_PHASES; i++) s_census.phase_ids[i] = td_prof_name_id(PHASE_NAMES[i]);
    for (int i = 0; i < NATIVE_FRAME_STATS; i++) s_census.stat_ids[i] = td_prof_name_id(STAT_NAMES[i]);
    s_census.ids_made = 1;
}

void native_phase_add_us(int index, uint32_t us)
{
    if (index < 0 || index >= NATIVE_PHASES) return;
    // Adds rather than assigns, so a phase entered several times in a frame reports its sum.
    s_census.phase[index] += us;
    if (td_prof_enabled()) {
        make_ids();
        td_prof_complete(s_census.phase_ids[index], us);
    }
}

void native_stat_set(int index, uint32_t value)
{
    if (index < 0 || index >= NATIVE_FRAME_STATS) return;
    // Overwrites, and sampling does not clear it, so a stat that isn't set again repeats its old
    // value in later rows.
    s_census.stat[index] = value;
    if (td_prof_enabled()) {
        make_ids();
        td_prof_counter(s_census.stat_ids[index], value);
    }
}

void native_phase_values(uint32_t phases[NATIVE_PHASES], uint32_t stats[NATIVE_FRAME_STATS])
{
    memcpy(phases, s_census.phase, sizeof s_census.phase);
    memcpy(stats, s_census.stat, sizeof s_census.stat);
}

void native_census_add(int type, int kind, int32_t window_w, int32_t window_h, int full,
                       int32_t tris, int32_t sectors)
{
    if (type < 0 || type > 2) return;
    CensusType &t = s_census.types[type];
    if (t.total == 0) {
        t.first_w = window_w;
        t.first_h = window_h;
        t.tris_min = t.tris_max = tris;
        t.sec_min = t.sec_max = sectors;
    } else if (window_w != t.first_w || window_h != t.first_h) {
        t.other_extent++;
    }
    t.total++;
    // An out-of-range kind still counts in total, so the four kinds can add up to less than total.
    if (kind >= 0 && kind < 4) t.kinds[kind]++;
    if (full) t.full_extent++;
    if (tris < t.tris_min) t.tris_min = tris;
    if (tris > t.tris_max) t.tris_max = tris;
    t.tris_sum += tris;
    if (sectors < t.sec_min) t.sec_min = sectors;
    if (sectors > t.sec_max) t.sec_max = sectors;
    t.sec_sum += sectors;
    if (sectors == 0) t.no_sectors++;
}

static int cmp_u32(const void *a, const void *b)
{
    const uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    // Compared rather than subtracted, since an unsigned difference would wrap and give the wrong
    // sign.
    return x < y ? -1 : x > y;
}

// Sorts the caller's array in place and picks by index without interpolating. With n = 100, p50 is
// values[50] and p99 is values[98], as 99 * 0.99 = 98.01 is cut to 98. An n below 1 leaves all
// three results at 0.
void native_phase_percentiles(uint32_t *values, int n, uint32_t *p50, uint32_t *p99,
                              uint32_t *max)
{
    *p50 = *p99 = *max = 0;
    if (n < 1) return;
    qsort(values, (size_t)n, sizeof *values, cmp_u32);
    *p50 = values[n / 2];
    *p99 = values[(int)((n - 1) * 0.99)];
    *max = values[n - 1];
}

static void print_report(uint32_t scene_frame)
{
    const int n = s_census.row_count;
    static uint32_t column[NATIVE_PHASE_ROWS];
    char line[PHASE_LINE_MAX + 1];
    int len = snprintf(line, sizeof line, "[phase f=%u n=%d]", scene_frame, n);
    for (int p = 0; p < NATIVE_PHASES && len < PHASE_LINE_MAX; p++) {
        // Refilled for each phase because the percentile call reorders it.
        for (int r = 0; r < n; r++) column[r] = s_census.rows[r].phase[p];
        uint32_t p50, p99, max;
        native_phase_percentiles(column, n, &p50, &p99, &max);
        const int add = snprintf(line + len, sizeof line - (size_t)len, " %s %u/%u/%u",
                                 PHASE_SHORT[p], p50, p99, max);
        if (add < 0) break;
        // snprintf returns the length it wanted, not what it wrote. Clamping to PHASE_LINE_MAX
        // keeps line + len inside the buffer and ends both loops once the line is full.
        len = len + add < PHASE_LINE_MAX ? len + add : PHASE_LINE_MAX;
    }
    for (int c = 0; c < NATIVE_FRAME_STATS && len < PHASE_LINE_MAX; c++) {
        uint64_t sum = 0;
        uint32_t max = 0;
        for (int r = 0; r < n; r++) {
            const uint32_t v = s_census.rows[r].stat[c];
            sum += v;
            if (v > max) max = v;
        }
        const int add = snprintf(line + len, sizeof line - (size_t)len, " | %s avg %u max %u",
                                 STAT_NAMES[c], n ? (unsigned)(sum / (uint64_t)n) : 0u, max);
        if (add < 0) break;
        len = len + add < PHASE_LINE_MAX ? len + add : PHASE_LINE_MAX;
    }
    fprintf(stderr, "%s  (p50/p99/max us)\n", line);
}

// Returns 1 when this sample closes a window, 0 otherwise. With print at 0 the window still closes
// and its rows are dropped. The clock is a parameter, so callers can drive it with chosen times.
int native_phase_sample_at(uint32_t scene_frame, int64_t now_us, int print)
{
    Census &c = s_census;
    if (c.row_count < NATIVE_PHASE_ROWS) {
        PhaseRow &row = c.rows[c.row_count++];
        memcpy(row.phase, c.phase, sizeof row.phase);
        memcpy(row.stat, c.stat, sizeof row.stat);
    }
    memset(c.phase, 0, sizeof c.phase);
    // The first sample starts the window at its own time; measured from 0, a large clock value
    // would make it due at once.
    if (!c.sampled) {
        c.sampled = 1;
        c.last_report_us = now_us;
    }
    const int due = c.row_count >= NATIVE_PHASE_ROWS || now_us - c.last_report_us > 999999;
    if (!due) return 0;
    if (print) print_report(scene_frame);
    c.row_count = 0;
    c.last_report_us = now_us;
    return 1;
}

void native_phase_sample(uint32_t scene_frame)
{
    native_phase_sample_at(scene_frame, native_now_us(), native_phase_timers_enabled());
}

void native_present_census_report(void)
{
    native_log_window_state(g_native.window, "exit");
    NativeFrameCounters f;
    native_frame_counters(&f);
    if (f.composed == 0 && f.never_began == 0) return;
    for (int i = 0; i < 3; i++) {
        const CensusType &t = s_census.types[i];
        // Also keeps the means below from dividing by zero.
        if (!t.total) continue;
        tindrel_logf(TD_LOG_INFO, TAG,
                     "%s: %u frame(s): %u scene, %u vram-fb, %u refcore-ref, %u clear; %dx%d (%u "
                     "at another extent), %u at full extent; tris %d..%d (mean %lld), retained "
                     "sectors %d..%d (mean %lld), %u with none",
                     TYPE_NAMES[i], t.total, t.kinds[0], t.kinds[1], t.kinds[2], t.kinds[3],
                     t.first_w, t.first_h, t.other_extent, t.full_extent, t.tris_min, t.tris_max,
                     (long long)(t.tris_sum / t.total), t.sec_min, t.sec_max,
                     (long long)(t.sec_sum / t.total), t.no_sectors);
    }
    tindrel_logf(TD_LOG_INFO, TAG,
                 "%u composed frame(s) total, %u showed something other than their predecessor, "
                 "%u changed scene kind; %u frame(s) never began",
                 f.composed, f.kind_changes, f.type_changes, f.never_began);
}

// Returns 1 when t->result has a new rate, after at least half a second of ticks. The first call
// only sets the starting point and is not counted as a frame. With f = 1000, 31 further calls
// ending 500 ticks later give 31 * 1000 / 500 = 62.
int native_fps_step(NativeFpsTrack *t, uint64_t c, uint64_t f)
{
    if (!t->started) {
        t->started = 1;
        t->last = c;
        t->frames = 0;
        return 0;
    }
    t->frames++;
    const uint64_t ticks = c - t->last;
    // The zero test matters when f is below 2: f / 2 is then 0 and would let a zero divisor
    // through.
    if (ticks == 0 || ticks < f / 2) return 0;
    t->result = (int)llround((double)t->frames * (double)f / (double)ticks);
    t->frames = 0;
    t->last = c;
    return 1;
}

void native_census_reset_for_tests(void)
{
    // Also clears the cached tick length and profiler ids, which are fetched again on next use.
    memset(&s_census, 0, sizeof s_census);
}
