// core/host/base/pace.h: pace statistics and the binary pace log. One block of running
// statistics about VBLs, presents, slips, sleeps, input latching, pad reads and the main
// thread's event pump; the "TDPL" log of 64-byte records that lets a tool replay a run's
// timing; the end-of-run summary, the on-screen performance lines, the environment report at
// the head of the log, and three fault-injection stalls for calibrating the instruments.
// Every time is pacer nanoseconds (pacer_now_ns) unless a name says otherwise. Log lines use
// the tag "pace". While the log is closed, notes only move the statistics.
//
// Threads: the simulation thread notes VBLs, slips, sleeps, sheds and pacing-mode changes; the
// present thread presents and flips; the main thread the pump and input edges; the disc
// loader's readers disc waits; the game fiber pad reads. Appending a record, flushing and
// closing take the log's lock; presents and the pump update their statistics under a second
// lock; every other counter has one writer. Any thread may read the statistics.
//
// File layout (little-endian): a 64-byte PaceLogHeader, the environment text (env_bytes, not
// terminated), then PaceRecords to the end of the file. Record kinds and their fields:
//   1 VBL           sub VBL flags, u16 pad reads in the VBL, u32 VBL number, time VBL start;
//                   f0 deadline (0 unpaced), f1 input latch time (0 none), f2 VBL start,
//                   f3 fiber return, f4 latched sample number, f5 latched port-1 buttons
//                   (0xffff none)
//   2 present       sub category, u32 present sequence number (from 0), time of the note;
//                   f0..f3 the renderer's stall counters 0..3 (ns), f4 interpolation alpha
//                   in millionths, f5 interpolated flag
//   3 skip or shed  sub category, u16 reason (PACE_SKIP_*), time now; fence: f0 stall counter
//                   0; no image: f0 stall counter 1; shed: f0 the frame loop's present-cost
//                   estimate, f1 time left to the deadline
//   4 slip          sub 0 sim / 1 render, time now; f0 periods dropped, f1 how far behind
//   5 input edge    sub 1 when the sample's second state word changed, u16 changed button
//                   bits, time of the edge; f0 new port-1 buttons, f4 sample sequence number
//   6 pacing mode   sub 1 unpaced from now on / 0 paced, u16 reason, time now
//   7 clock sync    time pacer time; f0 the same pacer time, f1 wall clock (ns since 1970)
//   8 sleep         time wake; f0 target, f1 oversleep (wake - later of entry and target),
//                   f2 lateness on entry (entry - target, at least 0)
//   9 scene timing  sub category, time end; f0 start, f1 end - start, f2 the present hook's time
//  10 pad read      sub 0 inside a VBL window / 1 outside, u16 read index in the VBL (from 1;
//                   0 outside), u32 VBL number, time now; inside: f0 VBL start, f1 latch time
//  11 flip          u32 low 32 bits of the present id, time completion; f0 present id,
//                   f1 time waited
//  12 disc wait     time now; f0 time waited, f1 end offset of the read (bytes)
//  13 pump          long iteration: sub bit 1 a fullscreen toggle ran, bit 2 the wait took over
//                   3,999,999 ns; u32 running iteration number; time end; f0 start, f1 parked
//                   (wait) time, f2 event handling, f3 input update, f4 the rest.
//                   Window summary (sub 1): u32 iterations in the window, time end;
//                   f0 window start, f1 sum of active times, f2 largest active, f3 largest
//                   event handling, f4 long iterations, f5 sum of parked times
// Fields a kind does not use are 0.
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;

enum {
    PACE_LOG_VERSION = 2,
    PACE_HEADER_BYTES = 64,
    PACE_RECORD_BYTES = 64,
    PACE_BUFFER_RECORDS = 2048,      // 128 KiB written in one call when full
    PACE_ENV_REPORT_BYTES = 2048,    // what the frame loop passes to pace_env_report
    PACE_SUMMARY_BYTES = 768,
    PACE_OVERLAY_LINE_BYTES = 40,
};
// The VBL rate written into the header: 2,250,000/37,609 Hz (the console's NTSC VBL), and
// VBLs per game tick.
enum : uint64_t { PACE_VBL_RATE_NUM = 2250000, PACE_VBL_RATE_DEN = 37609, PACE_VBLS_PER_TICK = 2 };

enum PaceRecordKind {
    PACE_REC_VBL = 1,
    PACE_REC_PRESENT = 2,
    PACE_REC_SKIP = 3,
    PACE_REC_SLIP = 4,
    PACE_REC_INPUT_EDGE = 5,
    PACE_REC_PACING_MODE = 6,
    PACE_REC_CLOCK_SYNC = 7,
    PACE_REC_SLEEP = 8,
    PACE_REC_SCENE_TIMING = 9,
    PACE_REC_PAD_READ = 10,
    PACE_REC_FLIP = 11,
    PACE_REC_DISC_WAIT = 12,
    PACE_REC_PUMP = 13,
    PACE_REC_KIND_COUNT = 14,        // kinds are 1..13
};
// Reasons of a kind-3 record.
enum { PACE_SKIP_FENCE = 1, PACE_SKIP_SHED = 2, PACE_SKIP_NO_IMAGE = 3 };

// VBL flags (kind 1, set by the frame loop). A VBL with any of PACE_VBL_TRANSIENT is transient.
enum : uint32_t {
    PACE_VBL_SIM_SLIP = 1u << 0,     // a sim slip in this pass
    PACE_VBL_UNPACED = 1u << 1,      // also set whenever the pacer runs on its virtual clock
    PACE_VBL_PAUSED = 1u << 2,
    PACE_VBL_PAUSED_2 = 1u << 3,
    PACE_VBL_REWIND = 1u << 4,
    PACE_VBL_RUNAHEAD = 1u << 5,     // run-ahead speculation
    PACE_VBL_PUMP_STALE = 1u << 6,   // the main thread's pump unseen for over 6 VBL periods
    PACE_VBL_TRANSIENT = 0x5du,
};
// Pump record sub bits of a long iteration; 1 marks the window summary.
enum { PACE_PUMP_SUMMARY = 1, PACE_PUMP_FULLSCREEN = 1 << 1, PACE_PUMP_LONG_WAIT = 1 << 2 };

// Indices into the statistics (signed 64-bit each).
enum PaceStat {
    PACE_STAT_VBLS = 0,
    PACE_STAT_PACED = 1,
    PACE_STAT_CLEAN = 2,
    PACE_STAT_TRANSIENT = 3,
    PACE_STAT_PRESENTS = 4,          // 4, 5, 6: categories 0 (canonical), 1 (in-between), 2
    PACE_STAT_SHEDS = 7,             // sheds and renderer skips
    PACE_STAT_GAPS = 8,              // in-between presents over twice the expected interval
    PACE_STAT_CANON_INTERVAL = 9,    // running average between category-0 presents
    PACE_STAT_SIM_SLIPS = 10,
    PACE_STAT_RENDER_SLIPS = 11,
    PACE_STAT_SIM_SLIP_PERIODS = 12,
    PACE_STAT_RENDER_SLIP_PERIODS = 13,
    PACE_STAT_CLEAN_LATE_MAX = 14,
    PACE_STAT_CLEAN_LATE_MIN = 15,   // the most negative
    PACE_STAT_TRANSIENT_LATE_MAX = 16,
    PACE_STAT_LATE_HIST = 17,        // 17..25: early, <100 us, <250 us, <500 us, <1 ms, <2 ms,
    PACE_LATE_BUCKETS = 9,           //   <5 ms, <16,715,111 ns (one VBL), later
    PACE_STAT_LATCH_AGE_MAX = 26,
    PACE_STAT_SLEEPS = 27,
    PACE_STAT_OVERSLEEP_MAX = 28,
    PACE_STAT_SLEEP_ENTRY_LATE_MAX = 29,
    PACE_STAT_LATCH_CLAIMED = 30,    // VBLs whose latch carried sample number 1
    PACE_STAT_INPUT_EDGES = 31,
    PACE_STAT_LATCH_MEASURED = 32,
    PACE_STAT_PAD_READS = 33,        // inside a VBL
    PACE_STAT_PAD_READ_VBLS = 34,    // VBLs with at least one pad read
    PACE_STAT_PAD_READS_OUTSIDE = 35, // speculative or replayed
    PACE_STAT_PAD_FIRST_READ_MAX = 36, // VBL start to its first pad read
    PACE_STAT_PAD_SAMPLE_AGE_MAX = 37, // latch time to the first pad read
    PACE_STAT_PUMP_ITERS = 38,
    PACE_STAT_PUMP_LONG = 39,
    PACE_STAT_PUMP_ACTIVE_SUM = 40,
    PACE_STAT_PUMP_PARKED_SUM = 41,
    PACE_STAT_PUMP_ACTIVE_MAX = 42,
    PACE_STAT_PUMP_PARKED_MAX = 43,
    PACE_STAT_PUMP_EVENTS_MAX = 44,
    PACE_STAT_COUNT = 45,            // what pace_stats_copy copies
    PACE_STAT_NEXT_CLOCK_SYNC = 45,
    PACE_STAT_RECORDS_WRITTEN = 47,
    PACE_STAT_ALL = 48,
};

struct PaceLogHeader {
    char magic[4];                   // "TDPL"
    uint32_t version;                // 2
    uint32_t first_record;           // 64 + env_bytes
    uint32_t record_bytes;           // 64
    uint64_t env_bytes;
    int64_t wall_ns;                 // wall clock at opening, ns since 1970
    int64_t pacer_ns;                // pacer time at opening
    uint64_t vbl_rate_num, vbl_rate_den, vbls_per_tick;
};
static_assert(sizeof(PaceLogHeader) == PACE_HEADER_BYTES, "header is 64 bytes");
static_assert(offsetof(PaceLogHeader, env_bytes) == 16 && offsetof(PaceLogHeader, wall_ns) == 24 &&
                  offsetof(PaceLogHeader, vbl_rate_num) == 40 &&
                  offsetof(PaceLogHeader, vbls_per_tick) == 56,
              "header field offsets");

struct PaceRecord {
    uint8_t kind, sub;
    uint16_t u16;
    uint32_t u32;
    int64_t time_ns;
    int64_t f[6];                    // bytes 16, 24, 32, 40, 48, 56
};
static_assert(sizeof(PaceRecord) == PACE_RECORD_BYTES, "records are 64 bytes");
static_assert(offsetof(PaceRecord, u16) == 2 && offsetof(PaceRecord, u32) == 4 &&
                  offsetof(PaceRecord, time_ns) == 8 && offsetof(PaceRecord, f) == 16,
              "record field offsets");

// What the statistics read of the renderer. Installed once by the program from its native
// display; the idle table (the default) answers 0 everywhere, as a program without a native
// renderer does. Every entry is mandatory in an installed table.
struct PaceRendererOps {
    // Copies up to count of the five stall totals (ns: present-step fence, image acquire,
    // frame submit and present, swapchain recreation, image fence) and zeroes them.
    void (*rhi_take_stall_stats)(uint64_t *out, int count);
    uint64_t (*native_fence_skips)(void);    // cumulative frames skipped: fence not ready
    uint64_t (*native_acquire_skips)(void);  // cumulative frames skipped: no swapchain image
    int (*native_present_fps)(void);         // presents per second measured by the renderer
};
// Installs ops (null: the idle table). The pointer must outlive the run. Boot thread, before
// any present is noted.
void pace_set_renderer_ops(const PaceRendererOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void pace_renderer_idle_entries(OpsIdleList *out);

// ---- the log ----

// Opens path for binary writing and writes the header and env_text (null: none). 0, or -1 with
// a log line ("cannot open %s for writing", "header write to %s failed", "SDL_CreateMutex
// failed"); a null or empty path gives -1 without a line; a log already open gives 0 and
// writes nothing. Logs "logging to %s (%u B env)". Frame loop thread, at set-up.
int pace_log_open(const char *path, const char *env_text);
// Copies one record into the buffer while the log is open; a full buffer is written. Any thread.
void pace_record_append(const PaceRecord *r);
// Writes the buffered records; a short write logs "write failed after %llu record(s) —
// closing" once, closes the file and ends logging (the statistics go on). Any thread.
void pace_log_flush_buffer(void);
// Flushes, closes and logs "wrote %llu record(s)"; harmless when not open. Frame loop thread.
void pace_log_close(void);
// 1 while the log is open.
int pace_log_is_open(void);

// Formats the environment report ("key=value" lines: build, platform, cpu, cpu_count, governor,
// gpu, driver, refresh_mhz, compositor, present_mode, fullscreen, render_fps, interp, runahead,
// tick_scale, pacer_slack_ns, virtual_clock, thread_split, input_legacy, headless, input_pulse,
// input_pulse_bit, input_pulse_hold_us, eager, eager_lattice) into buf (cut to size - 1 bytes,
// always terminated). Null names print "unknown". Returns the length written.
int pace_env_report(char *buf, size_t size, const char *gpu, const char *driver,
                    int refresh_mhz, const char *present_mode, int fullscreen, int render_fps,
                    int interp, int runahead_ticks, double tick_scale, int thread_split,
                    int input_legacy, int headless);

// ---- notes ----

// A VBL starts at start_ns with the given latch time (0 none): arms the pad-read probe for it
// and clears its read count and the speculative mark. Simulation thread.
void pace_vbl_begin(uint32_t vbl, int64_t start_ns, int64_t latch_ns);
// Pad reads seen in the current VBL (at most 0xffff). Simulation thread.
uint32_t pace_pad_reads_this_vbl(void);
// The VBL that ran: counts it, its lateness (start - deadline) when paced, its latch age; ends
// the probe's window; writes kind 1 and, every 10 s of pacer time, kind 7. deadline_ns 0 means
// none was in force. Simulation thread.
void pace_note_vbl(uint32_t vbl, uint32_t flags, uint32_t pad_reads, int64_t deadline_ns,
                   int64_t latch_ns, int64_t start_ns, int64_t fiber_return_ns,
                   uint64_t sample_no, uint16_t buttons);
// A scene was presented (category 0 canonical, 1 in-between, 2): takes the renderer's stall
// counters and skip counts; skips since the last note are written as kind 3 (reason fence,
// then no image) and the present itself is not counted; otherwise pace_record_present.
// alpha 0..1. Whichever thread presents.
void pace_note_scene_present(int category, double alpha, int interpolated);
// Counts a present at now_ns with the renderer's stall counters 0..3 and writes kind 2.
void pace_record_present(int category, int64_t now_ns, const uint64_t stall[4],
                         int64_t alpha_millionths, int interpolated);
// The frame loop shed a present (reason PACE_SKIP_SHED with its cost estimate and the time
// left to the deadline). Simulation thread.
void pace_note_shed(int category, int reason, int64_t value0, int64_t value1);
// A slip: which 0 sim / 1 render; periods dropped (negative adds none); behind_ns. Simulation
// thread.
void pace_note_slip(int which, int64_t periods, int64_t behind_ns);
// An input edge of the published sample. Main thread.
void pace_note_input_edge(int64_t time_ns, uint64_t sequence, uint16_t buttons,
                          uint16_t changed, int second_word_changed);
// A pacer sleep: entered at entry_ns for target_ns, woke at wake_ns. Simulation thread.
void pace_note_sleep(int64_t entry_ns, int64_t target_ns, int64_t wake_ns);
// Record-only notes (no statistics).
void pace_note_scene_timing(int category, int64_t start_ns, int64_t end_ns, int64_t hook_ns);
void pace_note_pacing_mode(int reason, int unpaced);
void pace_note_flip(uint64_t present_id, int64_t time_ns, int64_t waited_ns);
// A disc read waited waited_ns for the disc cache; end_offset in bytes. Any thread.
void pace_note_disc_wait(int64_t waited_ns, int64_t end_offset);
// One pump iteration: start, after the event wait, after event handling, after the input
// update, end; fullscreen_toggled when the iteration toggled. Long when active (end - after
// wait) is over 999,999 ns or parked (after wait - start) over 3,999,999 ns; every 100 ms a
// window summary. Main thread.
void pace_note_pump(int64_t start_ns, int64_t waited_ns, int64_t events_ns, int64_t input_ns,
                    int64_t end_ns, int fullscreen_toggled);

// The override dispatcher calls this at each entry of the armed pad-read address. Game fiber.
void pace_pad_read_probe(void);
// Marks the probe as configured (the boot arms an address). Boot thread.
void pace_enable_pad_probe(void);
// Reads from now on are speculative or replayed (run-ahead, rewind fiber runs). Simulation
// thread.
void pace_set_reads_speculative(int on);

// The expected interval between presents (negative stores 0). Simulation thread.
void pace_set_expected_interval(int64_t ns);
// The alpha (kept in millionths, truncated) and interpolated flag of the present being
// produced; read as one pair. Any thread.
void pace_set_interp_alpha(double alpha, bool interpolated);
double pace_interp_alpha(void);
bool pace_interp_flag(void);
double pace_interp_sample(bool *interpolated);

// Copies statistics 0..44. Any thread.
void pace_stats_copy(int64_t out[PACE_STAT_COUNT]);
// A statistic by index (0 .. PACE_STAT_ALL - 1; others 0). Any thread.
int64_t pace_stat(int index);

// The end-of-run pacing summary, one line into buf (PACE_SUMMARY_BYTES is enough). Returns
// its length.
int pace_summary_text(char *buf, size_t size);
// The on-screen performance lines for mode 1 (FPS) or 2 (FPS and pacing), each up to 40
// bytes; rebuilt when the mode changes or every 500 ms of pacer time, against a snapshot of
// the statistics taken then. Returns the number of lines (at most count); entries past them
// are cleared. mode <= 0, no lines or count <= 0 forget the cached mode and return 0. Any one
// thread at a time.
int pace_overlay_text(int mode, char (*lines)[PACE_OVERLAY_LINE_BYTES], int count);

// ---- fault injection (instrument calibration, never a play path) ----
// Each reads its variable once, warns once when it is set, and stalls by busy-waiting; it
// does nothing when the variable is unset or 0 or less, or while the pacer is virtual.
// Returns the microseconds stalled.
//   TINDREL_PACE_INJECT_PRESENT_US: every in-between present (canonical 0)
//   TINDREL_PACE_INJECT_CANON_US: every canonical present (canonical 1)
//   TINDREL_PACE_INJECT_US "N" or "N,M": N us on every M-th paced VBL (M defaults to 30);
//   only VBLs the caller calls paced are counted.
int64_t pace_inject_present_stall(int canonical);
int64_t pace_inject_vbl_stall(int paced);
