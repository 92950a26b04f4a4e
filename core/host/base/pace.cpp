// core/host/base/pace.cpp: the pace statistics, the "TDPL" log with its record buffer, the
// summary and overlay texts, the environment report and the fault-injection stalls.
#include "core/host/base/pace.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/host/base/pacer.h"
#include "core/host/base/paths.h"
#include "core/platform/clock.h"
#include <SDL.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Gathers pacing measurements from several threads into one array of relaxed atomic counters and,
// while a log is open, into fixed-size binary records. The noting functions update their counters
// first and then hand a record to append, which drops it when the log is closed; accepted records
// wait in a memory buffer until it fills, is flushed or the log closes. The summary text reads the
// running totals, while the overlay shows differences against a snapshot about half a second old.
// The statistics lock may be held while the log's lock is taken, so code under the log's lock must
// not take the statistics lock. The injection functions at the end burn time on purpose, to test
// the measurements.
static const char TAG[] = "pace";

// Lateness limits of the clean-VBL histogram buckets 1..7; later falls into bucket 8.
static const int64_t LATE_LIMITS_NS[] = {100000, 250000, 500000, 1000000, 2000000, 5000000,
                                         16715111};
// Ten seconds between records that pair the pacer's clock with the wall clock, so a reader can
// correct drift between the two.
static const int64_t CLOCK_SYNC_EVERY_NS = 10000000000;
// This limit and the three after it are compared with a strict "greater than", so one below the
// round number makes exactly 1,000,000 ns count as long.
static const int64_t PUMP_LONG_ACTIVE_NS = 999999;
static const int64_t PUMP_LONG_PARKED_NS = 3999999;
static const int64_t PUMP_WINDOW_NS = 99999999;
static const int64_t OVERLAY_REFRESH_NS = 499999999;
// Period in paced VBLs, used when the switch text gives a stall length but no valid period after a
// comma.
static const int64_t INJECT_EVERY_DEFAULT = 30;

// The open flag is a quick hint and file is the truth: a thread that saw open as 1 must still test
// file under the lock.
struct PaceLog {
    std::atomic<int> open;          // 1 while file is set: the lock-free test of closed notes
    SDL_mutex *lock;                // created at the first open, kept for the process
    FILE *file;                     // guarded by lock, as are the fields below
    // Below PACE_BUFFER_RECORDS whenever the lock is free, because the append that fills the
    // buffer also empties it; this keeps the next write to buf in range.
    uint32_t buffered;
    // Counts records after both fwrite and fflush succeeded, so a failed batch is not part of it.
    uint64_t written;
    PaceRecord buf[PACE_BUFFER_RECORDS];
};
static PaceLog s_log;

// Each statistic has one writer (the notes' threads above), except the shed count, which
// the simulation and present threads both add to; readers on any thread.
struct PaceStats {
    std::atomic<int64_t> v[PACE_STAT_ALL];
};
static PaceStats s_stats;

// State of the VBL being run: pace_vbl_begin fills it, pace_pad_read_probe counts into it and
// pace_note_vbl disarms it. Its plain fields have no lock, so they must stay on that one thread.
struct PaceProbe {                  // simulation thread (the game fiber runs on it)
    std::atomic<int> configured;    // set by the boot
    // armed is 1 between pace_vbl_begin and pace_note_vbl; speculative marks reads that must not
    // count as the VBL's own.
    int armed, speculative;
    uint32_t vbl, reads;
    int64_t vbl_start_ns, latch_ns;
};
static PaceProbe s_probe;

// Holds the last built lines and the counters they are measured against, so frequent calls reuse
// the text and the rates cover a readable span of time.
struct PaceOverlay {                // guarded by the statistics lock
    int mode;                       // 0: none cached
    int line_count;
    int have_snapshot;
    int64_t snap_ns;
    int64_t snap[PACE_STAT_COUNT];
    char lines[4][PACE_OVERLAY_LINE_BYTES];
};

struct PaceShared {                 // guarded by lock, except the atomics
    std::mutex lock;                // the statistics lock: presents, pump, overlay
    uint32_t present_seq;
    // Tells "no present yet" apart from a present at time 0, so the first one yields no interval.
    int has_prev_present;
    int64_t prev_present_ns;
    // The renderer's running skip counts at the last scene; the difference to the new counts gives
    // the skips to report.
    uint64_t last_fence_skips, last_acquire_skips;
    int64_t pump_iter;
    // Sums and maxima of the current pump window; win_count at 0 means the next iteration starts a
    // new one.
    int64_t win_start_ns, win_count, win_active_sum, win_parked_sum, win_active_max,
        win_events_max, win_long;
    PaceOverlay overlay;
    // Zero switches the gap test off.
    std::atomic<int64_t> expected_interval_ns;
    // One word holds both values so that a reader can't pair the alpha of one frame with the flag
    // of another.
    std::atomic<int64_t> interp;    // alpha in millionths * 2 + interpolated flag
    std::atomic<const PaceRendererOps *> renderer;
};
static PaceShared s_shared;

// After the first read a slot holds 0 for "off" or a positive stall length, so the environment is
// not consulted again.
struct PaceInject {                 // each value read once: -1 unread
    std::atomic<int64_t> present_us, canon_us, vbl_us, vbl_every;
    std::atomic<int64_t> paced_vbls;
};
static PaceInject s_inject = {{-1}, {-1}, {-1}, {-1}, {0}};

// ---- statistics helpers ----

static inline int64_t stat_get(int i) { return s_stats.v[i].load(std::memory_order_relaxed); }
static inline void stat_set(int i, int64_t x) { s_stats.v[i].store(x, std::memory_order_relaxed); }
// One writer: a plain load and store.
static inline void stat_add(int i, int64_t d) { stat_set(i, stat_get(i) + d); }
// Counters start at 0, so a maximum stays 0 when the values noted were negative; likewise stat_min
// records nothing until a value is below 0.
static inline void stat_max(int i, int64_t x)
{
    if (x > stat_get(i)) stat_set(i, x);
}
static inline void stat_min(int i, int64_t x)
{
    if (x < stat_get(i)) stat_set(i, x);
}

// Loads the counters one after another without a lock, so values noted during the copy may be in
// some entries and not yet in related ones.
void pace_stats_copy(int64_t out[PACE_STAT_COUNT])
{
    for (int i = 0; i < PACE_STAT_COUNT; i++) out[i] = stat_get(i);
}

int64_t pace_stat(int index)
{
    // An index out of range reads as 0 instead of touching memory outside the array.
    return index >= 0 && index < PACE_STAT_ALL ? stat_get(index) : 0;
}

// ---- the renderer's counters ----

static void idle_take_stall_stats(uint64_t *out, int count)
{
    for (int i = 0; i < count; i++) out[i] = 0;
}
static uint64_t idle_zero(void) { return 0; }
static int idle_fps(void) { return 0; }
// Stands in until a renderer registers, so callers need no null test; pace_renderer_idle_entries
// also compares against these functions to find entries left unset.
static const PaceRendererOps NO_RENDERER = {idle_take_stall_stats, idle_zero, idle_zero, idle_fps};

void pace_set_renderer_ops(const PaceRendererOps *ops)
{
    // Keeps the pointer, not a copy, so the table must outlive its use. The release store pairs
    // with the acquire in renderer(), which makes the filled table visible; null goes back to the
    // idle one.
    s_shared.renderer.store(ops, std::memory_order_release);
}

static const PaceRendererOps *renderer(void)
{
    const PaceRendererOps *ops = s_shared.renderer.load(std::memory_order_acquire);
    return ops ? ops : &NO_RENDERER;
}

// ---- the log ----

static int write_header(FILE *f, const char *env, size_t env_len, int64_t wall_ns,
                        int64_t pacer_ns)
{
    PaceLogHeader h = {};
    memcpy(h.magic, "TDPL", 4);
    h.version = PACE_LOG_VERSION;
    // Readers skip to this offset, so the header written below must be exactly PACE_HEADER_BYTES
    // long. With 400 bytes of environment text the first record starts at PACE_HEADER_BYTES + 400.
    h.first_record = (uint32_t)(PACE_HEADER_BYTES + env_len);
    h.record_bytes = PACE_RECORD_BYTES;
    h.env_bytes = env_len;
    // The wall and pacer times belong to about the same moment and give a reader the first point
    // for converting between them.
    h.wall_ns = wall_ns;
    h.pacer_ns = pacer_ns;
    h.vbl_rate_num = PACE_VBL_RATE_NUM;
    h.vbl_rate_den = PACE_VBL_RATE_DEN;
    h.vbls_per_tick = PACE_VBLS_PER_TICK;
    if (fwrite(&h, sizeof h, 1, f) != 1) return -1;
    // The length test comes first because env may be null when env_len is 0.
    if (env_len && fwrite(env, 1, env_len, f) != env_len) return -1;
    return 0;
}

int pace_log_open(const char *path, const char *env_text)
{
    if (!path || !*path) return -1;
    // An open log stays as it is and counts as success, even when path names another file.
    if (s_log.open.load(std::memory_order_acquire)) return 0;
    // The environment text is at most a few KiB; the first record's offset is 32-bit.
    size_t env_len = env_text ? strlen(env_text) : 0;
    // The cap leaves 65,535 bytes for the header before the 32-bit sum in write_header would wrap.
    if (env_len > 0xffff0000u) env_len = 0xffff0000u;
    // Truncates an existing file at once, so its old content is gone even if a later step here
    // fails.
    FILE *f = fopen(path, "wb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot open %s for writing", path);
        return -1;
    }
    const int64_t now = pacer_now_ns();
    if (write_header(f, env_text, env_len, plat_wall_ns(), now) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "header write to %s failed", path);
        fclose(f);
        return -1;
    }
    // Created once and reused by later opens; pace_log_close reads a null lock as "never opened".
    if (!s_log.lock && !(s_log.lock = SDL_CreateMutex())) {
        tindrel_logf(TD_LOG_ERROR, TAG, "SDL_CreateMutex failed");
        fclose(f);
        return -1;
    }
    SDL_LockMutex(s_log.lock);
    s_log.file = f;
    s_log.buffered = 0;
    s_log.written = 0;
    stat_set(PACE_STAT_RECORDS_WRITTEN, 0);
    // Due immediately, so the first VBL that starts at or after this moment writes a clock record.
    stat_set(PACE_STAT_NEXT_CLOCK_SYNC, now);
    // Stored last, with release, so that a thread which sees 1 through an acquire load also sees
    // the lock and the file set up.
    s_log.open.store(1, std::memory_order_release);
    SDL_UnlockMutex(s_log.lock);
    tindrel_logf(TD_LOG_INFO, TAG, "logging to %s (%u B env)", path, (unsigned)env_len);
    return 0;
}

// Under the log's lock.
static void flush_locked(void)
{
    // Also covers a log that failed earlier, whose file is already null.
    if (!s_log.file || !s_log.buffered) return;
    const size_t n = s_log.buffered;
    // Cleared before the write so that the buffer is empty on both outcomes; after a failure this
    // batch is dropped, not tried again.
    s_log.buffered = 0;
    // The fflush hands the batch on from the C library's buffer, so a later crash of the process
    // loses at most the records still in buf.
    if (fwrite(s_log.buf, PACE_RECORD_BYTES, n, s_log.file) == n && fflush(s_log.file) == 0) {
        s_log.written += n;
        stat_set(PACE_STAT_RECORDS_WRITTEN, (int64_t)s_log.written);
        return;
    }
    tindrel_logf(TD_LOG_ERROR, TAG, "write failed after %llu record(s) — closing",
                 (unsigned long long)s_log.written);
    // A write error ends this log for good: later appends return at their first test, and logging
    // resumes only through a new pace_log_open.
    fclose(s_log.file);
    s_log.file = nullptr;
    s_log.open.store(0, std::memory_order_release);
}

void pace_record_append(const PaceRecord *r)
{
    if (!s_log.open.load(std::memory_order_acquire)) return;
    SDL_LockMutex(s_log.lock);
    // The log may have been closed between the test above and taking the lock; without this second
    // look the record would go into a buffer nobody owns.
    if (s_log.file) {
        s_log.buf[s_log.buffered++] = *r;
        // The thread that adds the last free record pays for the file write, while other appenders
        // wait on the lock.
        if (s_log.buffered == PACE_BUFFER_RECORDS) flush_locked();
    }
    SDL_UnlockMutex(s_log.lock);
}

void pace_log_flush_buffer(void)
{
    // Returns without the lock when no log is open, which also covers the time before the lock
    // exists.
    if (!s_log.open.load(std::memory_order_acquire)) return;
    SDL_LockMutex(s_log.lock);
    flush_locked();
    SDL_UnlockMutex(s_log.lock);
}

void pace_log_close(void)
{
    if (!s_log.lock) return;
    SDL_LockMutex(s_log.lock);
    flush_locked();
    // Takes the file out of the shared state under the lock, so the slow fclose can run after
    // unlocking while appenders already find null.
    FILE *f = s_log.file;
    s_log.file = nullptr;
    s_log.open.store(0, std::memory_order_release);
    const uint64_t written = s_log.written;
    SDL_UnlockMutex(s_log.lock);
    // Nothing was open, or a failed write already closed it; a second close is therefore silent.
    if (!f) return;
    if (fclose(f) != 0)
        tindrel_logf(TD_LOG_ERROR, TAG, "write failed after %llu record(s) — closing",
                     (unsigned long long)written);
    else
        tindrel_logf(TD_LOG_INFO, TAG, "wrote %llu record(s)", (unsigned long long)written);
}

int pace_log_is_open(void) { return s_log.open.load(std::memory_order_acquire); }

// Relaxed is enough for this early test, because pace_record_append repeats it with acquire before
// touching the lock or the file.
static inline bool log_open(void) { return s_log.open.load(std::memory_order_relaxed) != 0; }

static void append(uint8_t kind, uint8_t sub, uint32_t u16, uint32_t u32, int64_t time_ns,
                   int64_t f0 = 0, int64_t f1 = 0, int64_t f2 = 0, int64_t f3 = 0,
                   int64_t f4 = 0, int64_t f5 = 0)
{
    // Spares building the record when no log is open; the counters are updated by the callers
    // regardless.
    if (!log_open()) return;
    // Clamps instead of wrapping: 70,000 is stored as 65,535, where a plain cast would give 4,464.
    const PaceRecord r = {kind, sub, (uint16_t)(u16 > 0xffff ? 0xffff : u16), u32, time_ns,
                          {f0, f1, f2, f3, f4, f5}};
    pace_record_append(&r);
}

// ---- environment ----

int pace_env_report(char *buf, size_t size, const char *gpu, const char *driver,
                    int refresh_mhz, const char *present_mode, int fullscreen, int render_fps,
                    int interp, int runahead_ticks, double tick_scale, int thread_split,
                    int input_legacy, int headless)
{
    if (!buf || !size) return 0;
    const char *compositor = SDL_GetCurrentVideoDriver();
    // The input layer's timed pulse source does not exist yet: it reports no pulses, with
    // its default bit and hold time.
    const int pulse_count = 0, pulse_bit = 0x0100, pulse_hold_us = 20000;
    // Writes one key=value pair per line; null texts become "unknown", or "none" for the
    // compositor, so a key never has an empty value because of a null pointer.
    const int n = snprintf(
        buf, size,
        "build=%s\nplatform=%s\ncpu=%s\ncpu_count=%d\ngovernor=%s\ngpu=%s\ndriver=%s\n"
        "refresh_mhz=%d\ncompositor=%s\npresent_mode=%s\nfullscreen=%d\nrender_fps=%d\n"
        "interp=%d\nrunahead=%d\ntick_scale=%.6f\npacer_slack_ns=%lld\nvirtual_clock=%d\n"
        "thread_split=%d\ninput_legacy=%d\nheadless=%d\ninput_pulse=%d\n"
        "input_pulse_bit=0x%04X\ninput_pulse_hold_us=%d\neager=%d\neager_lattice=%d\n",
        tindrel_version(), SDL_GetPlatform(), "unknown", SDL_GetCPUCount(), "unknown",
        gpu ? gpu : "unknown", driver ? driver : "unknown", refresh_mhz,
        compositor ? compositor : "none", present_mode ? present_mode : "unknown", fullscreen,
        render_fps, interp, runahead_ticks, tick_scale, (long long)pacer_slack_ns(),
        pacer_is_virtual(), thread_split, input_legacy, headless, pulse_count, pulse_bit,
        pulse_hold_us, env_switch_on(ENV_EAGER), env_switch_on(ENV_EAGER_LATTICE));
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    // snprintf returns the length it wanted, so a cut text reports what was stored: 500 wanted
    // bytes in a 64-byte buffer return 63.
    return (size_t)n >= size ? (int)(size - 1) : n;
}

// ---- VBLs and the pad-read probe ----

void pace_vbl_begin(uint32_t vbl, int64_t start_ns, int64_t latch_ns)
{
    // Opens the interval in which pad reads belong to this VBL. Clearing speculative here means a
    // caller must set it again in each VBL that needs it.
    s_probe.armed = 1;
    s_probe.speculative = 0;
    s_probe.vbl = vbl;
    s_probe.reads = 0;
    s_probe.vbl_start_ns = start_ns;
    s_probe.latch_ns = latch_ns;
}

// Held to 16 bits, the width of the record field that carries the count.
uint32_t pace_pad_reads_this_vbl(void) { return s_probe.reads > 0xffff ? 0xffff : s_probe.reads; }

// Changes just the summary's wording: without it the text says "no probe", with it a missing read
// shows as "NEVER". Counting works either way.
void pace_enable_pad_probe(void) { s_probe.configured.store(1, std::memory_order_relaxed); }

void pace_set_reads_speculative(int on) { s_probe.speculative = on ? 1 : 0; }

void pace_pad_read_probe(void)
{
    const int64_t now = pacer_now_ns();
    // Reads outside a VBL, or marked speculative, go to their own counter and leave the VBL's
    // count and maxima untouched; sub 1 tells them apart in the log.
    if (!s_probe.armed || s_probe.speculative) {
        stat_add(PACE_STAT_PAD_READS_OUTSIDE, 1);
        append(PACE_REC_PAD_READ, 1, 0, s_probe.vbl, now);
        return;
    }
    stat_add(PACE_STAT_PAD_READS, 1);
    // The first read alone feeds the two maxima, since later reads in the same VBL would always
    // look later and their sample older.
    if (++s_probe.reads == 1) {
        stat_add(PACE_STAT_PAD_READ_VBLS, 1);
        // A zero start or latch time means "not known"; subtracting it would put the whole clock
        // value into the maximum.
        if (s_probe.vbl_start_ns) stat_max(PACE_STAT_PAD_FIRST_READ_MAX, now - s_probe.vbl_start_ns);
        if (s_probe.latch_ns) stat_max(PACE_STAT_PAD_SAMPLE_AGE_MAX, now - s_probe.latch_ns);
    }
    append(PACE_REC_PAD_READ, 0, s_probe.reads, s_probe.vbl, now, s_probe.vbl_start_ns,
           s_probe.latch_ns);
}

static int late_bucket(int64_t late_ns)
{
    // Bucket 0 collects VBLs that started before their deadline. Limits are exclusive: 99,999 ns
    // falls in bucket 1, 100,000 ns in bucket 2 and 300,000 ns in bucket 3.
    if (late_ns < 0) return 0;
    for (int i = 0; i < (int)(sizeof LATE_LIMITS_NS / sizeof LATE_LIMITS_NS[0]); i++)
        if (late_ns < LATE_LIMITS_NS[i]) return i + 1;
    return PACE_LATE_BUCKETS - 1;
}

void pace_note_vbl(uint32_t vbl, uint32_t flags, uint32_t pad_reads, int64_t deadline_ns,
                   int64_t latch_ns, int64_t start_ns, int64_t fiber_return_ns,
                   uint64_t sample_no, uint16_t buttons)
{
    stat_add(PACE_STAT_VBLS, 1);
    // Under the virtual clock lateness means nothing, so the VBL is marked unpaced, which also
    // reaches the log record, and skips the timing statistics.
    if (pacer_is_virtual()) flags |= PACE_VBL_UNPACED;
    else if (!(flags & PACE_VBL_UNPACED) && deadline_ns) {
        // Equals the transient plus the clean count, as one of the two grows with it below.
        stat_add(PACE_STAT_PACED, 1);
        const int64_t late = start_ns - deadline_ns;
        // Transient VBLs keep their own maximum, so they can't distort the clean histogram and
        // percentages.
        if (flags & PACE_VBL_TRANSIENT) {
            stat_add(PACE_STAT_TRANSIENT, 1);
            stat_max(PACE_STAT_TRANSIENT_LATE_MAX, late);
        } else {
            stat_add(PACE_STAT_CLEAN, 1);
            stat_max(PACE_STAT_CLEAN_LATE_MAX, late);
            stat_min(PACE_STAT_CLEAN_LATE_MIN, late);
            stat_add(PACE_STAT_LATE_HIST + late_bucket(late), 1);
            // The latch age is measured from the second sample on; sample 1 is merely counted as
            // claimed, and sample 0 enters neither count.
            if (latch_ns && sample_no > 1) {
                stat_add(PACE_STAT_LATCH_MEASURED, 1);
                stat_max(PACE_STAT_LATCH_AGE_MAX, start_ns - latch_ns);
            } else if (sample_no == 1) {
                stat_add(PACE_STAT_LATCH_CLAIMED, 1);
            }
        }
    }
    // Ends the interval opened by pace_vbl_begin; pad reads before the next one count as outside.
    s_probe.armed = 0;
    // The record keeps the low 8 bits of flags, so a flag above them would not reach the log.
    append(PACE_REC_VBL, (uint8_t)flags, pad_reads, vbl, start_ns, deadline_ns, latch_ns, start_ns,
           fiber_return_ns, (int64_t)sample_no, buttons);
    if (log_open() && start_ns >= stat_get(PACE_STAT_NEXT_CLOCK_SYNC)) {
        // Counted from this VBL and not from the missed due time, so a long pause yields one clock
        // record instead of a burst.
        stat_set(PACE_STAT_NEXT_CLOCK_SYNC, start_ns + CLOCK_SYNC_EVERY_NS);
        // Read afresh because the record's use depends on both clocks being sampled close
        // together; start_ns is already old here.
        const int64_t now = pacer_now_ns();
        append(PACE_REC_CLOCK_SYNC, 0, 0, 0, now, now, plat_wall_ns());
    }
}

// ---- presents ----

static int64_t to_millionths(double alpha)
{
    // NaN is the one value unequal to itself, and converting it to an integer would be undefined.
    if (!(alpha == alpha)) return 0; // NaN
    // The clamp bounds the result to 1e12 in size, which still fits 64 bits after
    // pace_set_interp_alpha doubles it.
    if (alpha > 1e6) alpha = 1e6;
    if (alpha < -1e6) alpha = -1e6;
    return (int64_t)(alpha * 1e6);
}

void pace_record_present(int category, int64_t now_ns, const uint64_t stall[4],
                         int64_t alpha_millionths, int interpolated)
{
    // Covers the append too, so present records enter the log in the order of their sequence
    // numbers.
    std::lock_guard<std::mutex> hold(s_shared.lock);
    // Categories 1 and 2 have their own counters; any other value counts in slot 0.
    const int slot = category == 1 ? 1 : category == 2 ? 2 : 0;
    stat_add(PACE_STAT_PRESENTS + slot, 1);
    if (s_shared.has_prev_present) {
        const int64_t interval = now_ns - s_shared.prev_present_ns;
        if (category == 0 || category > 2) {
            const int64_t avg = stat_get(PACE_STAT_CANON_INTERVAL);
            // Running average with weight 1/8 for the new interval: 16 ms and then 24 ms give (7 *
            // 16 + 24) / 8 = 17 ms. An average of 0 means none yet, so the first interval is taken
            // whole.
            stat_set(PACE_STAT_CANON_INTERVAL, avg ? (7 * avg + interval) / 8 : interval);
        } else if (category == 1) {
            // The interval runs from the previous present of any category. With 8 ms expected, a
            // gap is counted above 16 ms, not at exactly 16 ms.
            const int64_t expected = s_shared.expected_interval_ns.load(std::memory_order_relaxed);
            if (expected > 0 && interval > 2 * expected) stat_add(PACE_STAT_GAPS, 1);
        }
    }
    s_shared.has_prev_present = 1;
    s_shared.prev_present_ns = now_ns;
    const uint32_t seq = s_shared.present_seq++;
    append(PACE_REC_PRESENT, (uint8_t)category, 0, seq, now_ns, (int64_t)stall[0],
           (int64_t)stall[1], (int64_t)stall[2], (int64_t)stall[3], alpha_millionths,
           interpolated ? 1 : 0);
}

void pace_note_scene_present(int category, double alpha, int interpolated)
{
    const PaceRendererOps *ops = renderer();
    // The first four values go into the present record; a skip record carries the first for a
    // fence or the second for a missing image.
    uint64_t stall[5] = {};
    ops->rhi_take_stall_stats(stall, 5);
    const uint64_t fence = ops->native_fence_skips(), acquire = ops->native_acquire_skips();
    const int64_t now = pacer_now_ns();
    uint64_t new_fence, new_acquire;
    {
        // Its scope must end before pace_record_present, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> hold(s_shared.lock);
        // A count below the last one (a renderer that started again) has no new skips.
        new_fence = fence > s_shared.last_fence_skips ? fence - s_shared.last_fence_skips : 0;
        new_acquire =
            acquire > s_shared.last_acquire_skips ? acquire - s_shared.last_acquire_skips : 0;
        // Stored even when the count went down, so counting goes on from the new base: 10, then 2,
        // then 5 gives 0 and 3 new skips.
        s_shared.last_fence_skips = fence;
        s_shared.last_acquire_skips = acquire;
    }
    // Writes one record per skip, so the number of records matches the growth of the shed count.
    for (uint64_t i = 0; i < new_fence; i++) {
        s_stats.v[PACE_STAT_SHEDS].fetch_add(1, std::memory_order_relaxed);
        append(PACE_REC_SKIP, (uint8_t)category, PACE_SKIP_FENCE, 0, now, (int64_t)stall[0]);
    }
    for (uint64_t i = 0; i < new_acquire; i++) {
        s_stats.v[PACE_STAT_SHEDS].fetch_add(1, std::memory_order_relaxed);
        append(PACE_REC_SKIP, (uint8_t)category, PACE_SKIP_NO_IMAGE, 0, now, (int64_t)stall[1]);
    }
    // A scene with new skips is not counted as a present, so the next recorded interval spans it.
    if (new_fence || new_acquire) return;
    pace_record_present(category, now, stall, to_millionths(alpha), interpolated);
}

void pace_note_shed(int category, int reason, int64_t value0, int64_t value1)
{
    s_stats.v[PACE_STAT_SHEDS].fetch_add(1, std::memory_order_relaxed);
    append(PACE_REC_SKIP, (uint8_t)category, (uint32_t)reason, 0, pacer_now_ns(), value0, value1);
}

void pace_set_expected_interval(int64_t ns)
{
    // Negative values become 0, which turns off the gap count.
    s_shared.expected_interval_ns.store(ns < 0 ? 0 : ns, std::memory_order_relaxed);
}

void pace_set_interp_alpha(double alpha, bool interpolated)
{
    // Doubling frees the lowest bit for the flag: alpha 0.5 with interpolation is stored as
    // 500,000 * 2 + 1 = 1,000,001.
    s_shared.interp.store(to_millionths(alpha) * 2 + (interpolated ? 1 : 0),
                          std::memory_order_relaxed);
}

double pace_interp_sample(bool *interpolated)
{
    const int64_t v = s_shared.interp.load(std::memory_order_relaxed);
    const int64_t flag = v & 1;
    if (interpolated) *interpolated = flag != 0;
    // The flag is taken off before halving so that negative values divide exactly: -999,999 gives
    // flag 1 and alpha -0.5.
    return (double)((v - flag) / 2) / 1e6;
}

double pace_interp_alpha(void) { return pace_interp_sample(nullptr); }

bool pace_interp_flag(void)
{
    bool flag = false;
    pace_interp_sample(&flag);
    return flag;
}

// ---- slips, input, sleeps and record-only notes ----

void pace_note_slip(int which, int64_t periods, int64_t behind_ns)
{
    // A value of 1 selects the render counters; all others count as simulation slips.
    const bool render = which == 1;
    stat_add(render ? PACE_STAT_RENDER_SLIPS : PACE_STAT_SIM_SLIPS, 1);
    // Negative periods add nothing to the total, but the record below keeps the value as given.
    stat_add(render ? PACE_STAT_RENDER_SLIP_PERIODS : PACE_STAT_SIM_SLIP_PERIODS,
             periods > 0 ? periods : 0);
    append(PACE_REC_SLIP, render ? 1 : 0, 0, 0, pacer_now_ns(), periods, behind_ns);
}

void pace_note_input_edge(int64_t time_ns, uint64_t sequence, uint16_t buttons,
                          uint16_t changed, int second_word_changed)
{
    stat_add(PACE_STAT_INPUT_EDGES, 1);
    append(PACE_REC_INPUT_EDGE, second_word_changed ? 1 : 0, changed, 0, time_ns, buttons, 0, 0, 0,
           (int64_t)sequence);
}

void pace_note_sleep(int64_t entry_ns, int64_t target_ns, int64_t wake_ns)
{
    // Measured from the later of entry and target, so a late caller is not blamed on the sleep:
    // entry 130, target 100, wake 135 gives 5 of oversleep and 30 late.
    const int64_t oversleep = wake_ns - (entry_ns > target_ns ? entry_ns : target_ns);
    const int64_t late = entry_ns > target_ns ? entry_ns - target_ns : 0;
    stat_add(PACE_STAT_SLEEPS, 1);
    stat_max(PACE_STAT_OVERSLEEP_MAX, oversleep);
    stat_max(PACE_STAT_SLEEP_ENTRY_LATE_MAX, late);
    append(PACE_REC_SLEEP, 0, 0, 0, wake_ns, target_ns, oversleep, late);
}

void pace_note_scene_timing(int category, int64_t start_ns, int64_t end_ns, int64_t hook_ns)
{
    append(PACE_REC_SCENE_TIMING, (uint8_t)category, 0, 0, end_ns, start_ns, end_ns - start_ns,
           hook_ns);
}

void pace_note_pacing_mode(int reason, int unpaced)
{
    append(PACE_REC_PACING_MODE, unpaced ? 1 : 0, (uint32_t)reason, 0, pacer_now_ns());
}

void pace_note_flip(uint64_t present_id, int64_t time_ns, int64_t waited_ns)
{
    // The record's 32-bit number holds the low half of present_id; the first field keeps it whole.
    append(PACE_REC_FLIP, 0, 0, (uint32_t)present_id, time_ns, (int64_t)present_id, waited_ns);
}

void pace_note_disc_wait(int64_t waited_ns, int64_t end_offset)
{
    append(PACE_REC_DISC_WAIT, 0, 0, 0, pacer_now_ns(), waited_ns, end_offset);
}

// ---- the pump ----

void pace_note_pump(int64_t start_ns, int64_t waited_ns, int64_t events_ns, int64_t input_ns,
                    int64_t end_ns, int fullscreen_toggled)
{
    // The time stamps run start, waited, events, input, end: parked is the wait before the first
    // of these steps, active is everything after it.
    const int64_t active = end_ns - waited_ns, parked = waited_ns - start_ns;
    const int64_t events = events_ns - waited_ns;
    const bool long_iter = active > PUMP_LONG_ACTIVE_NS || parked > PUMP_LONG_PARKED_NS;
    std::lock_guard<std::mutex> hold(s_shared.lock);
    stat_add(PACE_STAT_PUMP_ITERS, 1);
    stat_add(PACE_STAT_PUMP_ACTIVE_SUM, active);
    stat_add(PACE_STAT_PUMP_PARKED_SUM, parked);
    stat_max(PACE_STAT_PUMP_ACTIVE_MAX, active);
    stat_max(PACE_STAT_PUMP_PARKED_MAX, parked);
    stat_max(PACE_STAT_PUMP_EVENTS_MAX, events);
    if (long_iter) stat_add(PACE_STAT_PUMP_LONG, 1);
    const int64_t iter = ++s_shared.pump_iter;
    // An empty window takes its start from the first iteration put into it, which is why the reset
    // below leaves win_start_ns alone.
    if (s_shared.win_count == 0) s_shared.win_start_ns = start_ns;
    s_shared.win_count++;
    s_shared.win_active_sum += active;
    s_shared.win_parked_sum += parked;
    if (active > s_shared.win_active_max) s_shared.win_active_max = active;
    if (events > s_shared.win_events_max) s_shared.win_events_max = events;
    if (long_iter) {
        s_shared.win_long++;
        const uint8_t sub = (uint8_t)((fullscreen_toggled ? PACE_PUMP_FULLSCREEN : 0) |
                                      (parked > PUMP_LONG_PARKED_NS ? PACE_PUMP_LONG_WAIT : 0));
        // Ordinary iterations reach the log through the window summary; a long one also gets its
        // own record with the split of its time.
        append(PACE_REC_PUMP, sub, 0, (uint32_t)iter, end_ns, start_ns, parked, events,
               input_ns - events_ns, end_ns - input_ns);
    }
    // Tested at the end of an iteration, so a window lasts at least 100 ms and runs longer when
    // its last iteration does.
    if (end_ns - s_shared.win_start_ns > PUMP_WINDOW_NS) {
        append(PACE_REC_PUMP, PACE_PUMP_SUMMARY, 0, (uint32_t)s_shared.win_count, end_ns,
               s_shared.win_start_ns, s_shared.win_active_sum, s_shared.win_active_max,
               s_shared.win_events_max, s_shared.win_long, s_shared.win_parked_sum);
        s_shared.win_count = s_shared.win_active_sum = s_shared.win_parked_sum = 0;
        s_shared.win_active_max = s_shared.win_events_max = s_shared.win_long = 0;
    }
}

// ---- texts ----

static double ms(int64_t ns) { return (double)ns / 1e6; }

int pace_summary_text(char *buf, size_t size)
{
    if (!buf || !size) return 0;
    // Works on one copy, so a number used twice in the text, or as a divisor, can't change in
    // between.
    int64_t s[PACE_STAT_COUNT];
    pace_stats_copy(s);
    typedef unsigned long long ull;
    // Bare indexes: they must stay in step with the order of the statistics list.
    const ull presents = (ull)(s[4] + s[5] + s[6]);
    int n;
    // Without a clean VBL there is no lateness to report, and the percentage below would divide by
    // zero.
    if (s[PACE_STAT_PACED] == 0 || s[PACE_STAT_CLEAN] == 0) {
        n = snprintf(buf, size,
                     "unpaced (%llu VBL, %llu present) — no deadline was in force; slips sim "
                     "%llu/%llu render %llu/%llu",
                     (ull)s[PACE_STAT_VBLS], presents, (ull)s[PACE_STAT_SIM_SLIPS],
                     (ull)s[PACE_STAT_SIM_SLIP_PERIODS], (ull)s[PACE_STAT_RENDER_SLIPS],
                     (ull)s[PACE_STAT_RENDER_SLIP_PERIODS]);
        return n < 0 ? 0 : (size_t)n >= size ? (int)(size - 1) : n;
    }
    const int64_t *hist = s + PACE_STAT_LATE_HIST;
    // Buckets 1 and 2 hold VBLs from 0 up to under 250 us late; early ones are left out. With 900
    // and 60 of 1,000 clean VBLs the result is 96.00%.
    const double within = 100.0 * (double)(hist[1] + hist[2]) / (double)s[PACE_STAT_CLEAN];
    char early[64] = "";
    // The minimum is meaningful here alone, since it keeps its starting 0 until a VBL comes early.
    if (hist[0])
        snprintf(early, sizeof early, ", %llu early (max %+.3f ms)", (ull)hist[0],
                 ms(s[PACE_STAT_CLEAN_LATE_MIN]));
    char latch[96];
    int l = s[PACE_STAT_LATCH_MEASURED]
                ? snprintf(latch, sizeof latch, "%.3f ms over %llu VBL", ms(s[PACE_STAT_LATCH_AGE_MAX]),
                           (ull)s[PACE_STAT_LATCH_MEASURED])
                : snprintf(latch, sizeof latch, "n/a");
    // Appends behind the text already in latch; the length test keeps the offset and the remaining
    // size valid.
    if (s[PACE_STAT_LATCH_CLAIMED] && l >= 0 && (size_t)l < sizeof latch)
        snprintf(latch + l, sizeof latch - (size_t)l, " (+%llu claimed)",
                 (ull)s[PACE_STAT_LATCH_CLAIMED]);
    char pad[176];
    if (!s_probe.configured.load(std::memory_order_relaxed)) {
        snprintf(pad, sizeof pad, "pad read: no probe");
    } else if (!s[PACE_STAT_PAD_READ_VBLS]) {
        snprintf(pad, sizeof pad, "pad read: NEVER (probe armed)");
    } else {
        char replayed[64] = "";
        if (s[PACE_STAT_PAD_READS_OUTSIDE])
            snprintf(replayed, sizeof replayed, " (+%llu speculative/replayed)",
                     (ull)s[PACE_STAT_PAD_READS_OUTSIDE]);
        snprintf(pad, sizeof pad,
                 "pad read: %llu in %llu VBL(s)%s, <=%+.3f ms into the VBL, sample age <=%+.3f ms",
                 (ull)s[PACE_STAT_PAD_READS], (ull)s[PACE_STAT_PAD_READ_VBLS], replayed,
                 ms(s[PACE_STAT_PAD_FIRST_READ_MAX]), ms(s[PACE_STAT_PAD_SAMPLE_AGE_MAX]));
    }
    char pump[256] = "";
    // Leaves the pump part out when no iteration was noted, which also guards the two means
    // against dividing by zero.
    if (s[PACE_STAT_PUMP_ITERS]) {
        const double iters = (double)s[PACE_STAT_PUMP_ITERS];
        snprintf(pump, sizeof pump,
                 "; pump %llu iter(s), %.3f ms mean active + %.3f ms parked, max %.3f ms active "
                 "(events alone %.3f ms) / %.3f ms parked, %llu long",
                 (ull)s[PACE_STAT_PUMP_ITERS], ms(s[PACE_STAT_PUMP_ACTIVE_SUM]) / iters,
                 ms(s[PACE_STAT_PUMP_PARKED_SUM]) / iters, ms(s[PACE_STAT_PUMP_ACTIVE_MAX]),
                 ms(s[PACE_STAT_PUMP_EVENTS_MAX]), ms(s[PACE_STAT_PUMP_PARKED_MAX]),
                 (ull)s[PACE_STAT_PUMP_LONG]);
    }
    n = snprintf(buf, size,
                 "%llu VBL (%llu paced, %llu clean); %llu+%llu+%llu present; phase %.2f%% within "
                 "250us, max %+.3f ms%s; transient %llu VBL max %+.3f ms; wake<=%+.3f ms "
                 "behind<=%+.3f ms; latch<=%s; %s; %llu input edge(s); slips sim %llu/%llu "
                 "render %llu/%llu; sheds %llu%s",
                 (ull)s[PACE_STAT_VBLS], (ull)s[PACE_STAT_PACED], (ull)s[PACE_STAT_CLEAN],
                 (ull)s[4], (ull)s[5], (ull)s[6], within, ms(s[PACE_STAT_CLEAN_LATE_MAX]), early,
                 (ull)s[PACE_STAT_TRANSIENT], ms(s[PACE_STAT_TRANSIENT_LATE_MAX]),
                 ms(s[PACE_STAT_OVERSLEEP_MAX]), ms(s[PACE_STAT_SLEEP_ENTRY_LATE_MAX]), latch, pad,
                 (ull)s[PACE_STAT_INPUT_EDGES], (ull)s[PACE_STAT_SIM_SLIPS],
                 (ull)s[PACE_STAT_SIM_SLIP_PERIODS], (ull)s[PACE_STAT_RENDER_SLIPS],
                 (ull)s[PACE_STAT_RENDER_SLIP_PERIODS], (ull)s[PACE_STAT_SHEDS], pump);
    return n < 0 ? 0 : (size_t)n >= size ? (int)(size - 1) : n;
}

// Builds the overlay lines against the snapshot; under the statistics lock.
static int build_overlay(PaceOverlay *o, int mode, int64_t now)
{
    int n = 0;
    snprintf(o->lines[n++], PACE_OVERLAY_LINE_BYTES, "FPS: %d", renderer()->native_present_fps());
    // Mode 1 needs no statistics; any other mode that gets here fills four lines, the size of the
    // lines array.
    if (mode == 1) return n;
    int64_t cur[PACE_STAT_COUNT], d[PACE_STAT_COUNT];
    pace_stats_copy(cur);
    for (int i = 0; i < PACE_STAT_COUNT; i++) d[i] = cur[i] - o->snap[i];
    // Zero when the snapshot was taken in this same call, so the rates below test it before
    // dividing.
    const double secs = (double)(now - o->snap_ns) / 1e9;
    typedef unsigned long long ull;
    snprintf(o->lines[n++], PACE_OVERLAY_LINE_BYTES, "VBL: %.1f  SLIP: %llu",
             secs > 0 ? (double)d[PACE_STAT_VBLS] / secs : 0.0,
             (ull)(d[PACE_STAT_SIM_SLIPS] + d[PACE_STAT_RENDER_SLIPS]));
    char interp[24];
    // The share covers slots 0 and 1 and leaves slot 2 out: 60 presents in each give 50%.
    const int64_t canon_inter = d[PACE_STAT_PRESENTS] + d[PACE_STAT_PRESENTS + 1];
    if (canon_inter > 0)
        snprintf(interp, sizeof interp, "%s: %.0f%%", "INTERP",
                 100.0 * (double)d[PACE_STAT_PRESENTS + 1] / (double)canon_inter);
    else
        snprintf(interp, sizeof interp, "%s: N/A", "INTERP");
    if (d[PACE_STAT_CLEAN] > 0) {
        int64_t late = 0;
        // Starts at bucket 3, so "late" here means 250 us or more after the deadline.
        for (int b = 3; b < PACE_LATE_BUCKETS; b++) late += d[PACE_STAT_LATE_HIST + b];
        // Adding half the divisor rounds to nearest: 3 late of 240 clean is (3,000 + 120) / 240 =
        // 13 per mille.
        const ull per_mille = (ull)((1000 * late + d[PACE_STAT_CLEAN] / 2) / d[PACE_STAT_CLEAN]);
        snprintf(o->lines[n++], PACE_OVERLAY_LINE_BYTES, "LATE: %llu/1000  %s", per_mille, interp);
    } else {
        snprintf(o->lines[n++], PACE_OVERLAY_LINE_BYTES, "LATE: N/A  %s", interp);
    }
    const double gaps = secs > 0 ? (double)d[PACE_STAT_GAPS] / secs : 0.0;
    // HOLD shows the running average itself, not a change since the snapshot; 0 means no interval
    // has been measured.
    if (cur[PACE_STAT_CANON_INTERVAL])
        snprintf(o->lines[n++], PACE_OVERLAY_LINE_BYTES, "GAP: %.0f/s  HOLD: %.1fms", gaps,
                 ms(cur[PACE_STAT_CANON_INTERVAL]));
    else
        snprintf(o->lines[n++], PACE_OVERLAY_LINE_BYTES, "GAP: %.0f/s  HOLD: N/A", gaps);
    return n;
}

int pace_overlay_text(int mode, char (*lines)[PACE_OVERLAY_LINE_BYTES], int count)
{
    std::lock_guard<std::mutex> hold(s_shared.lock);
    PaceOverlay *o = &s_shared.overlay;
    if (mode <= 0 || !lines || count <= 0) {
        // Forgets the cached mode, so the next visible call rebuilds the lines instead of showing
        // old ones. The snapshot stays, so that first text covers the hidden time as well.
        o->mode = 0;
        return 0;
    }
    const int64_t now = pacer_now_ns();
    if (!o->have_snapshot) {
        pace_stats_copy(o->snap);
        o->snap_ns = now;
        o->have_snapshot = 1;
    }
    const bool stale = now - o->snap_ns > OVERLAY_REFRESH_NS;
    // The lines must be built before the snapshot is renewed below; the other way round, all
    // differences would be zero.
    if (mode != o->mode || stale) {
        o->line_count = build_overlay(o, mode, now);
        o->mode = mode;
    }
    // A mode change alone keeps the old snapshot, so switching modes does not shorten the measured
    // span.
    if (stale) {
        pace_stats_copy(o->snap);
        o->snap_ns = now;
    }
    const int n = o->line_count < count ? o->line_count : count;
    // Walks the caller's full count and empties the unused lines, so text from an earlier, longer
    // overlay does not remain.
    for (int i = 0; i < count; i++) {
        if (i < n) memcpy(lines[i], o->lines[i], PACE_OVERLAY_LINE_BYTES);
        else lines[i][0] = 0;
    }
    return n;
}

// ---- fault injection ----

static int64_t read_us(EnvSwitch name, int64_t *every)
{
    const char *e = env_switch_text(name);
    if (!e || !*e) return 0;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an older ERANGE would otherwise
    // reject a good number.
    errno = 0;
    long long us = strtoll(e, &end, 10);
    // No digits, overflow, zero and negative values all mean "off".
    if (end == e || errno == ERANGE || us <= 0) return 0;
    if (every) {
        *every = INJECT_EVERY_DEFAULT;
        // "2000,10" gives 2,000 us at every 10th VBL; "2000" or "2000,x" keeps the default period
        // of 30.
        if (*end == ',') {
            const char *m = end + 1;
            const long long v = strtoll(m, &end, 10);
            if (end != m && v > 0) *every = v;
        }
    }
    // A stall longer than a minute is no calibration.
    return us > 60000000 ? 60000000 : us;
}

// The first reader stores the value; 1 when this call stored it (and so warns).
static int claim(std::atomic<int64_t> *slot, int64_t v)
{
    int64_t unread = -1;
    // When two threads read the switch at once, one exchange succeeds and the other leaves the
    // stored value alone, so the warning appears once and not at all for 0.
    return slot->compare_exchange_strong(unread, v, std::memory_order_acq_rel) && v > 0;
}

static void spin_us(int64_t us)
{
    // Spins on the platform clock and keeps the CPU busy, so the stall looks like real work and
    // does not depend on the pacer.
    const int64_t until = plat_now_ns() + us * 1000;
    while (plat_now_ns() < until) {
    }
}

int64_t pace_inject_present_stall(int canonical)
{
    std::atomic<int64_t> *slot = canonical ? &s_inject.canon_us : &s_inject.present_us;
    // read_us never returns a negative value, so one pass through here ends the unread state.
    if (slot->load(std::memory_order_acquire) < 0) {
        const int64_t v =
            read_us(canonical ? ENV_PACE_INJECT_CANON_US : ENV_PACE_INJECT_PRESENT_US, nullptr);
        if (claim(slot, v)) {
            if (canonical)
                tindrel_logf(TD_LOG_WARN, TAG,
                             "INJECTING %lld us into every CANONICAL present — a present that "
                             "cannot be shed; fault injection, never a play path",
                             (long long)v);
            else
                tindrel_logf(TD_LOG_WARN, TAG,
                             "INJECTING %lld us into every intermediate present — "
                             "shed-predicate fault injection, never a play path",
                             (long long)v);
        }
    }
    // Loaded again after the claim, so a thread that lost the exchange uses the winner's value.
    const int64_t us = slot->load(std::memory_order_acquire);
    // No stall under the virtual clock, where real time spent does not count against a deadline.
    if (us <= 0 || pacer_is_virtual()) return 0;
    spin_us(us);
    return us;
}

int64_t pace_inject_vbl_stall(int paced)
{
    if (s_inject.vbl_us.load(std::memory_order_acquire) < 0) {
        int64_t every = 0;
        const int64_t v = read_us(ENV_PACE_INJECT_US, &every);
        // Stored before claim publishes vbl_us, so a thread that sees the stall length also sees
        // its period.
        s_inject.vbl_every.store(every, std::memory_order_relaxed);
        if (claim(&s_inject.vbl_us, v))
            tindrel_logf(TD_LOG_WARN, TAG,
                         "INJECTING a %lld us stall every %lld paced VBL — instrument "
                         "calibration only, never a play path",
                         (long long)v, (long long)every);
    }
    const int64_t us = s_inject.vbl_us.load(std::memory_order_acquire);
    if (us <= 0 || !paced || pacer_is_virtual()) return 0;
    const int64_t every = s_inject.vbl_every.load(std::memory_order_relaxed);
    // Counts paced VBLs while injection is on; with a period of 30 the stall falls on the 30th,
    // 60th and so on.
    if (++s_inject.paced_vbls % (every > 0 ? every : INJECT_EVERY_DEFAULT) != 0) return 0;
    spin_us(us);
    return us;
}

void pace_renderer_idle_entries(OpsIdleList *out)
{
    // With no renderer registered this is the idle table itself, so all four entries are noted as
    // idle.
    const PaceRendererOps &now = *renderer();
    OPS_IDLE_NOTE(out, now, NO_RENDERER, rhi_take_stall_stats);
    OPS_IDLE_NOTE(out, now, NO_RENDERER, native_fence_skips);
    OPS_IDLE_NOTE(out, now, NO_RENDERER, native_acquire_skips);
    OPS_IDLE_NOTE(out, now, NO_RENDERER, native_present_fps);
}
