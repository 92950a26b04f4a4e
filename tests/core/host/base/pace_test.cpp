// tests/core/host/base/pace_test.cpp: the pace statistics and the "TDPL" log read back byte by
// byte. The statistics live once per process and are never reset: most tests compare before
// and after; the tests named PaceFresh* and PaceVirtual* need a process of their own and run
// as separate CTest entries (see CMakeLists.txt).
#include "core/host/base/env_switches.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes pace notes with chosen times in nanoseconds and compares exact counters, texts and log
// records. Where the process is shared, a test takes a Stats before and after a call and checks
// the difference. A log test opens a file, makes its notes, closes the log so that buffered
// records reach the file, and decodes it with read_log into values of this type. Each record has
// 64 bytes: kind, sub, u16 and u32 in the first eight, the time at 8 and six fields from 16.
// Renderer counters come from g_fake once FAKE_OPS is installed, and the test withdraws them with
// nullptr.
struct Rec {
    uint8_t kind, sub;
    uint16_t u16;
    uint32_t u32;
    int64_t time;
    int64_t f[6];
};

// A log taken apart. After a bad header the reader stops early and leaves recs empty, so an empty
// list alone does not prove that nothing was recorded.
struct Log {
    std::string bytes;
    bool header_ok = false;
    uint32_t first = 0;
    uint64_t env_bytes = 0;
    std::string env;
    std::vector<Rec> recs;
    size_t tail = 0; // bytes past the last whole record
};

// memcpy is used because an offset in a string need not be aligned for the type. Nothing is
// checked here: the caller must know that the bytes exist. The same holds for rd64.
uint32_t rd32(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}
int64_t rd64(const std::string &s, size_t at)
{
    int64_t v;
    memcpy(&v, s.data() + at, 8);
    return v;
}

// Reads a log at the byte offsets of the format, not through the module's own structs.
Log read_log(const std::string &path)
{
    Log l;
    l.bytes = test_read_file(path);
    const std::string &s = l.bytes;
    // Too short for the fixed header, so none of the offsets below may be read.
    if (s.size() < 64) return l;
    l.first = rd32(s, 8);
    l.env_bytes = (uint64_t)rd64(s, 16);
    // The first record follows the 64 header bytes and the environment text, so 8 bytes of text
    // put it at 72. The rate 2250000 / 37609 is about 59.83 VBLs a second, a period of 16,715,111
    // ns. The last test keeps the text and the records inside the file.
    l.header_ok = s.compare(0, 4, "TDPL") == 0 && rd32(s, 4) == 2 && rd32(s, 12) == 64 &&
                  l.first == 64 + l.env_bytes && rd64(s, 40) == 2250000 &&
                  rd64(s, 48) == 37609 && rd64(s, 56) == 2 && l.first <= s.size();
    if (!l.header_ok) return l;
    l.env = s.substr(64, l.env_bytes);
    size_t at = l.first;
    // Only whole records are read. Whatever is left after the last one is kept as tail, where 0
    // means that no record was cut short.
    for (; at + 64 <= s.size(); at += 64) {
        Rec r;
        r.kind = (uint8_t)s[at];
        r.sub = (uint8_t)s[at + 1];
        memcpy(&r.u16, s.data() + at + 2, 2);
        r.u32 = rd32(s, at + 4);
        r.time = rd64(s, at + 8);
        for (int i = 0; i < 6; i++) r.f[i] = rd64(s, at + 16 + 8 * i);
        l.recs.push_back(r);
    }
    l.tail = s.size() - at;
    return l;
}

// Keeps the file's order, so the results can be compared with the calls one by one.
std::vector<Rec> of_kind(const Log &l, int kind)
{
    std::vector<Rec> out;
    for (const Rec &r : l.recs)
        if (r.kind == kind) out.push_back(r);
    return out;
}

// The constructor copies the statistics at once, so the place where a Stats is declared is the
// moment it describes. Later notes do not change it.
struct Stats {
    int64_t v[PACE_STAT_COUNT];
    Stats() { pace_stats_copy(v); }
    int64_t operator[](int i) const { return v[i]; }
};

// A renderer whose counters the test sets.
struct FakeRenderer {
    uint64_t stall[5];
    uint64_t fence, acquire;
    int fps;
    int takes;
};
FakeRenderer g_fake;
// Taking a stall counter also clears it, so each amount is handed out once. The fence and acquire
// counts are different: they are running totals that reading leaves alone, and a change is found
// by comparing with the last reading.
void fake_take(uint64_t *out, int count)
{
    g_fake.takes++;
    for (int i = 0; i < count && i < 5; i++) {
        out[i] = g_fake.stall[i];
        g_fake.stall[i] = 0;
    }
}
uint64_t fake_fence(void) { return g_fake.fence; }
uint64_t fake_acquire(void) { return g_fake.acquire; }
int fake_fps(void) { return g_fake.fps; }
// Filled by position, in the order stall counters, fence skips, acquire skips, frame rate.
const PaceRendererOps FAKE_OPS = {fake_take, fake_fence, fake_acquire, fake_fps};

std::string summary(void)
{
    char buf[PACE_SUMMARY_BYTES];
    pace_summary_text(buf, sizeof buf);
    return buf;
}

// A deadline well inside the real clock's range, so paced notes are plausible times.
int64_t base_time(void) { return pacer_now_ns() + 1000000000; }

} // namespace

// Clean VBLs fall into nine lateness buckets: early, <100us, <250us, <500us, <1ms, <2ms,
// <5ms, under one VBL (16,715,111 ns), later.
TEST(PaceNoteVbl, CleanLatenessBuckets)
{
    // Both sides of a bucket edge are tried where it matters: a lower edge belongs to the later
    // bucket, so 99,999 ns lands in bucket 1 and 100,000 ns in bucket 2. Being exactly on the
    // deadline is late by 0, not early.
    const struct {
        const char *what;
        int64_t late_ns;
        int bucket;
    } cases[] = {
        {"1 ns early", -1, 0},          {"on the deadline", 0, 1},
        {"1 ns under 100 us", 99999, 1}, {"exactly 100 us", 100000, 2},
        {"exactly 250 us", 250000, 3},  {"exactly 500 us", 500000, 4},
        {"exactly 1 ms", 1000000, 5},   {"exactly 2 ms", 2000000, 6},
        {"exactly 5 ms", 5000000, 7},   {"1 ns under a VBL", 16715110, 7},
        {"exactly one VBL", 16715111, 8}, {"a second late", 1000000000, 8},
    };
    const int64_t deadline = base_time();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Stats before;
        // Lateness is the start time minus the deadline. Latch time and sample number are 0 here,
        // so the latch statistics stay out of this test.
        pace_note_vbl(1, 0, 0, deadline, 0, deadline + c.late_ns, deadline + c.late_ns, 0, 0xffff);
        const Stats after;
        EXPECT_EQ(after[PACE_STAT_VBLS] - before[PACE_STAT_VBLS], 1);
        EXPECT_EQ(after[PACE_STAT_PACED] - before[PACE_STAT_PACED], 1);
        EXPECT_EQ(after[PACE_STAT_CLEAN] - before[PACE_STAT_CLEAN], 1);
        // All nine buckets are compared, so a VBL counted twice or in a neighbour would show as
        // well.
        for (int b = 0; b < PACE_LATE_BUCKETS; b++)
            EXPECT_EQ(after[PACE_STAT_LATE_HIST + b] - before[PACE_STAT_LATE_HIST + b],
                      b == c.bucket ? 1 : 0)
                << "bucket " << b;
    }
    const Stats s;
    // The extremes are kept for the life of the process and other tests may have pushed them
    // further, so only a bound can be checked.
    EXPECT_GE(s[PACE_STAT_CLEAN_LATE_MAX], 1000000000);
    EXPECT_LE(s[PACE_STAT_CLEAN_LATE_MIN], -1);
}

// Bits 0, 2, 3, 4 and 6 make a VBL transient; bit 1 (unpaced) and no deadline take it out of
// the paced count; bit 5 (run-ahead) leaves it clean.
TEST(PaceNoteVbl, FlagsAndDeadline)
{
    // The last row, 0x5f, sets bit 1 together with all five transient bits. The VBL then counts as
    // neither paced nor transient: being unpaced is decided first.
    const struct {
        const char *what;
        uint32_t flags;
        bool has_deadline;
        int paced, clean, transient;
    } cases[] = {
        {"no flags", 0, true, 1, 1, 0},
        {"bit 0 sim slip", 1u << 0, true, 1, 0, 1},
        {"bit 1 unpaced", 1u << 1, true, 0, 0, 0},
        {"bit 2 paused", 1u << 2, true, 1, 0, 1},
        {"bit 3 paused", 1u << 3, true, 1, 0, 1},
        {"bit 4 rewind", 1u << 4, true, 1, 0, 1},
        {"bit 5 run-ahead", 1u << 5, true, 1, 1, 0},
        {"bit 6 pump stale", 1u << 6, true, 1, 0, 1},
        {"no deadline", 0, false, 0, 0, 0},
        {"unpaced and transient", 0x5f, true, 0, 0, 0},
    };
    const int64_t deadline = base_time();
    // Starting at 3 seconds puts every lateness here above the other tests' values. With 1,000 ns
    // added per case, a transient VBL must become the new maximum, which can then be compared
    // exactly.
    int64_t late = 3000000000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        late += 1000; // each transient one sets a new largest lateness
        const Stats before;
        pace_note_vbl(2, c.flags, 0, c.has_deadline ? deadline : 0, 0, deadline + late,
                      deadline + late, 0, 0xffff);
        const Stats after;
        EXPECT_EQ(after[PACE_STAT_VBLS] - before[PACE_STAT_VBLS], 1);
        EXPECT_EQ(after[PACE_STAT_PACED] - before[PACE_STAT_PACED], c.paced);
        EXPECT_EQ(after[PACE_STAT_CLEAN] - before[PACE_STAT_CLEAN], c.clean);
        EXPECT_EQ(after[PACE_STAT_TRANSIENT] - before[PACE_STAT_TRANSIENT], c.transient);
        if (c.transient) {
            EXPECT_EQ(after[PACE_STAT_TRANSIENT_LATE_MAX], late);
        }
        // A lateness of 3 seconds belongs in the last bucket, so that is where a VBL wrongly taken
        // as clean would show.
        if (!c.clean) {
            EXPECT_EQ(after[PACE_STAT_LATE_HIST + 8], before[PACE_STAT_LATE_HIST + 8]);
        }
    }
}

// Latch age (start - latch time) is measured for clean VBLs whose sample number is above 1;
// sample number 1 is counted as claimed; transient VBLs measure nothing.
TEST(PaceNoteVbl, LatchAgeAndClaimed)
{
    const int64_t deadline = base_time();
    // The measured ages rise, 7 s and then 500 ns more, so each becomes the new maximum. The
    // transient row would give a still larger age of 9 s, which makes it visible if it were
    // measured by mistake.
    const struct {
        const char *what;
        uint32_t flags;
        int64_t latch_before_start; // 0: no latch time
        uint64_t sample;
        int measured, claimed;
    } cases[] = {
        {"latched sample 2", 0, 7000000000, 2, 1, 0},
        {"older latch", 0, 7000000500, 9, 1, 0},
        {"sample 1 with a latch", 0, 10, 1, 0, 1},
        {"sample 1 without a latch", 0, 0, 1, 0, 1},
        {"no latch time", 0, 0, 5, 0, 0},
        {"sample 0", 0, 20, 0, 0, 0},
        {"transient", PACE_VBL_PAUSED, 9000000000, 4, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t start = deadline + 10;
        const Stats before;
        // The age is given as a distance before the start and turned into a time here. A latch
        // time of 0 means none was taken, so it must not be used in a subtraction.
        pace_note_vbl(3, c.flags, 0, deadline, c.latch_before_start ? start - c.latch_before_start : 0,
                      start, start, c.sample, 0xffff);
        const Stats after;
        EXPECT_EQ(after[PACE_STAT_LATCH_MEASURED] - before[PACE_STAT_LATCH_MEASURED], c.measured);
        EXPECT_EQ(after[PACE_STAT_LATCH_CLAIMED] - before[PACE_STAT_LATCH_CLAIMED], c.claimed);
        EXPECT_EQ(after[PACE_STAT_LATCH_AGE_MAX],
                  c.measured ? c.latch_before_start : before[PACE_STAT_LATCH_AGE_MAX]);
    }
}

// Sleeps keep the largest oversleep (wake - later of entry and target) and the largest
// lateness on entry (never below 0).
TEST(PaceNoteSleep, OversleepAndEntryLateness)
{
    const std::string path = test_make_dir("sleep") + "/p.tdpl";
    // The statistics keep only the largest values, so the log is needed to see the result of each
    // single sleep.
    ASSERT_EQ(pace_log_open(path.c_str(), nullptr), 0);
    const int64_t t = base_time();
    // In the second row the sleep was entered at 5,000 ns, after its target, so oversleep counts
    // from the entry: 9,000 - 5,000 = 4,000. In the third the wake came 50 ns before the target,
    // and the negative value is kept.
    const struct {
        const char *what;
        int64_t entry, target, wake, oversleep, late;
    } cases[] = {
        {"entered early, woke 2 us late", t, t + 1000000, t + 1002000, 2000, 0},
        {"entered 5 us late", t + 5000, t, t + 9000, 4000, 5000},
        {"woke before the target", t, t + 100, t + 50, -50, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Stats before;
        pace_note_sleep(c.entry, c.target, c.wake);
        const Stats after;
        EXPECT_EQ(after[PACE_STAT_SLEEPS] - before[PACE_STAT_SLEEPS], 1);
    }
    // Records wait in a buffer, so the file may be read only after the close.
    pace_log_close();
    const Log l = read_log(path);
    ASSERT_TRUE(l.header_ok);
    const std::vector<Rec> sleeps = of_kind(l, PACE_REC_SLEEP);
    ASSERT_EQ(sleeps.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(sleeps[i].time, cases[i].wake);
        EXPECT_EQ(sleeps[i].f[0], cases[i].target);
        EXPECT_EQ(sleeps[i].f[1], cases[i].oversleep);
        EXPECT_EQ(sleeps[i].f[2], cases[i].late);
    }
    const Stats s;
    EXPECT_GE(s[PACE_STAT_OVERSLEEP_MAX], 4000);
    EXPECT_GE(s[PACE_STAT_SLEEP_ENTRY_LATE_MAX], 5000);
}

// Slips count events and periods; a negative period count adds none.
TEST(PaceNoteSlip, EventsAndPeriods)
{
    // The first value picks the clock: 0 for the simulation, 1 for rendering. The third row still
    // counts its event, while its -4 periods must not lower the sum.
    const struct {
        int which;
        int64_t periods;
        int stat_events, stat_periods;
        int64_t added;
    } cases[] = {
        {0, 3, PACE_STAT_SIM_SLIPS, PACE_STAT_SIM_SLIP_PERIODS, 3},
        {1, 5, PACE_STAT_RENDER_SLIPS, PACE_STAT_RENDER_SLIP_PERIODS, 5},
        {0, -4, PACE_STAT_SIM_SLIPS, PACE_STAT_SIM_SLIP_PERIODS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.periods);
        const Stats before;
        pace_note_slip(c.which, c.periods, 70000000);
        const Stats after;
        EXPECT_EQ(after[c.stat_events] - before[c.stat_events], 1);
        EXPECT_EQ(after[c.stat_periods] - before[c.stat_periods], c.added);
    }
}

TEST(PaceLog, RefusedPaths)
{
    const std::string dir = test_make_dir("refused");
    // No path at all is a quiet refusal, because it means that no log was asked for. A path that
    // cannot be opened is refused with the same -1 but with a message, as the next check shows.
    std::string out = test_capture_stderr([] {
        EXPECT_EQ(pace_log_open(nullptr, "x"), -1);
        EXPECT_EQ(pace_log_open("", "x"), -1);
    });
    EXPECT_EQ(out, "");
    const std::string missing = dir + "/no/such/folder/p.tdpl";
    out = test_capture_stderr([&] { EXPECT_EQ(pace_log_open(missing.c_str(), nullptr), -1); });
    EXPECT_NE(out.find("pace: cannot open " + missing + " for writing"), std::string::npos) << out;
    EXPECT_EQ(pace_log_is_open(), 0);
}

// A second open while the log is open returns 0 and writes nothing: one header, one text.
TEST(PaceLog, OpeningTwiceWritesOneHeader)
{
    const std::string dir = test_make_dir("twice");
    const std::string path = dir + "/p.tdpl", other = dir + "/other.tdpl";
    const std::string out = test_capture_stderr([&] {
        // The first open wins. The later calls report success, yet their paths and texts are
        // ignored, and the second path is not even created.
        ASSERT_EQ(pace_log_open(path.c_str(), "a=1\n"), 0);
        EXPECT_EQ(pace_log_open(path.c_str(), "b=2\n"), 0);
        EXPECT_EQ(pace_log_open(other.c_str(), "c=3\n"), 0);
        pace_note_disc_wait(5, 6);
        pace_log_close();
        // The second close finds no open log and must not print another count line.
        pace_log_close();
    });
    EXPECT_NE(out.find("logging to " + path + " (4 B env)"), std::string::npos) << out;
    EXPECT_EQ(out.find("logging to " + other), std::string::npos) << out;
    EXPECT_NE(out.find("pace: wrote 1 record(s)"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrote 1 record(s)"), out.rfind("wrote 1 record(s)")) << "closed once";
    const Log l = read_log(path);
    ASSERT_TRUE(l.header_ok);
    EXPECT_EQ(l.env, "a=1\n");
    // The header's 64 bytes, 4 of environment text and one record of 64 make 132.
    EXPECT_EQ(l.bytes.size(), 64u + 4 + 64);
    EXPECT_EQ(l.bytes.find("TDPL", 4), std::string::npos);
    EXPECT_FALSE(std::ifstream(other).good());
}

// A log on /dev/full opens (the header sits in the stream's buffer) and fails at the first
// write of the record buffer: one line, logging ends, later notes write nothing.
TEST(PaceLog, WriteFailureEndsLogging)
{
    const std::string out = test_capture_stderr([] {
        ASSERT_EQ(pace_log_open("/dev/full", "env\n"), 0);
        const int64_t t = base_time();
        const Stats before;
        // Ten notes more than the buffer holds force a write in the middle of the loop, and
        // /dev/full refuses every write for lack of space. The notes after it find the log closed.
        for (int i = 0; i < PACE_BUFFER_RECORDS + 10; i++)
            pace_note_vbl((uint32_t)i, 0, 0, t, 0, t + i, t + i, 0, 0xffff);
        EXPECT_EQ(pace_log_is_open(), 0);
        pace_note_disc_wait(1, 2);
        // Flushing and closing after the failure must do nothing: neither a second failure message
        // nor the usual closing count may appear.
        pace_log_flush_buffer();
        pace_log_close();
        const Stats after;
        EXPECT_EQ(after[PACE_STAT_VBLS] - before[PACE_STAT_VBLS], PACE_BUFFER_RECORDS + 10)
            << "the statistics go on";
    });
    EXPECT_NE(out.find("pace: write failed after 0 record(s) — closing"), std::string::npos)
        << out;
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("write failed", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_EQ(out.find("wrote "), std::string::npos) << out;
}

// Every record kind, written by its note and read back at the format's offsets; then by
// tools/pace-dump.
TEST(PaceLog, EveryKindReadBack)
{
    const std::string path = test_make_dir("kinds") + "/p.tdpl";
    pace_set_renderer_ops(&FAKE_OPS);
    g_fake = {};
    pace_note_scene_present(0, 0.0, 0); // settles the skip counts the fake starts from
    const int64_t before_open = pacer_now_ns();
    ASSERT_EQ(pace_log_open(path.c_str(), "k=v\nx=1\n"), 0);
    // The times are set 1,000 ns ahead of the clock, so that those the notes take themselves can
    // be told from those passed in.
    const int64_t t = pacer_now_ns() + 1000;

    // Opens the VBL's window with its number, start and latch time. The two reads that follow are
    // numbered 1 and 2 inside it, and the note further down closes it.
    pace_vbl_begin(77, t, t - 500);
    pace_pad_read_probe();
    pace_pad_read_probe();
    EXPECT_EQ(pace_pad_reads_this_vbl(), 2u);
    pace_note_vbl(77, PACE_VBL_RUNAHEAD, pace_pad_reads_this_vbl(), t - 20, t - 500, t, t + 900, 42,
                  0xbfff);
    // This read belongs to no window, so its record has sub 1, read number 0 and empty fields,
    // though it still names VBL 77.
    pace_pad_read_probe(); // after the VBL: outside a window
    g_fake.stall[0] = 11;
    g_fake.stall[1] = 22;
    g_fake.stall[2] = 33;
    g_fake.stall[3] = 44;
    g_fake.stall[4] = 55;
    // The alpha is written in millionths and cut, not rounded: 0.2500009 becomes 250000. The
    // present record carries four of the five stall counters, so the 55 must not turn up in it.
    pace_note_scene_present(1, 0.2500009, 1);
    pace_note_shed(1, PACE_SKIP_SHED, 1500000, 250000);
    g_fake.fence = 1;
    g_fake.stall[0] = 66;
    // The fence count went from 0 to 1 since the last present, so this call is recorded as a skip
    // with the stall of 66, and the log keeps a single present.
    pace_note_scene_present(0, 1.0, 0);
    pace_note_slip(1, 4, 70000000);
    pace_note_input_edge(t + 5, 123, 0xfffe, 0x0001, 1);
    pace_note_pacing_mode(1, 1);
    // Entered 10 ns before its target and woken 15 ns after it, so the record has an oversleep of
    // 15 and no lateness on entry.
    pace_note_sleep(t + 10, t + 20, t + 35);
    pace_note_scene_timing(2, t + 100, t + 400, 70);
    // The number is wider than 32 bits to show both places it is kept: its low half, 5, in u32 and
    // the whole in the first field.
    pace_note_flip(0x100000005ull, t + 600, 250);
    pace_note_disc_wait(12345, 8388618);
    // The five times give a wait of 4,000,000 ns and then parts of 100,000, 100,000 and 300,000.
    // The work is short, so it is the wait that makes this iteration long and sets the second
    // flag.
    pace_note_pump(t, t + 4000000, t + 4100000, t + 4200000, t + 4500000, 1);
    pace_log_close();
    pace_set_renderer_ops(nullptr);

    const Log l = read_log(path);
    ASSERT_TRUE(l.header_ok);
    EXPECT_EQ(l.first, 64u + 8);
    EXPECT_EQ(l.env, "k=v\nx=1\n");
    EXPECT_EQ(l.tail, 0u);
    EXPECT_GE(rd64(l.bytes, 32), before_open);
    EXPECT_GT(rd64(l.bytes, 24), 1600000000LL * 1000000000LL) << "wall clock after 2020";
    struct Want {
        uint8_t kind, sub;
        uint16_t u16;
        uint32_t u32;
        int64_t time;
        int64_t f[6];
    };
    // The rows follow the order of the calls above. The clock-sync row has no call of its own: it
    // is written along with the first VBL.
    const Want want[] = {
        {PACE_REC_PAD_READ, 0, 1, 77, -1, {t, t - 500}},
        {PACE_REC_PAD_READ, 0, 2, 77, -1, {t, t - 500}},
        {PACE_REC_VBL, PACE_VBL_RUNAHEAD, 2, 77, t, {t - 20, t - 500, t, t + 900, 42, 0xbfff}},
        {PACE_REC_CLOCK_SYNC, 0, 0, 0, -1, {-1, -1}},
        {PACE_REC_PAD_READ, 1, 0, 77, -1, {}},
        {PACE_REC_PRESENT, 1, 0, 0xffffffff, -1, {11, 22, 33, 44, 250000, 1}},
        {PACE_REC_SKIP, 1, PACE_SKIP_SHED, 0, -1, {1500000, 250000}},
        {PACE_REC_SKIP, 0, PACE_SKIP_FENCE, 0, -1, {66}},
        {PACE_REC_SLIP, 1, 0, 0, -1, {4, 70000000}},
        {PACE_REC_INPUT_EDGE, 1, 0x0001, 0, t + 5, {0xfffe, 0, 0, 0, 123}},
        {PACE_REC_PACING_MODE, 1, 1, 0, -1, {}},
        {PACE_REC_SLEEP, 0, 0, 0, t + 35, {t + 20, 15, 0}},
        {PACE_REC_SCENE_TIMING, 2, 0, 0, t + 400, {t + 100, 300, 70}},
        {PACE_REC_FLIP, 0, 0, 5, t + 600, {0x100000005ll, 250}},
        {PACE_REC_DISC_WAIT, 0, 0, 0, -1, {12345, 8388618}},
        {PACE_REC_PUMP, PACE_PUMP_FULLSCREEN | PACE_PUMP_LONG_WAIT, 0, 0xffffffff, t + 4500000,
         {t, 4000000, 100000, 100000, 300000}},
    };
    // Must hold before the loop below indexes the records.
    ASSERT_GE(l.recs.size(), sizeof want / sizeof want[0]);
    // The pump's window may close with this iteration (its start came from an earlier test).
    EXPECT_LE(l.recs.size(), sizeof want / sizeof want[0] + 1);
    const int64_t after_close = pacer_now_ns();
    bool kinds_seen[PACE_REC_KIND_COUNT] = {};
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Rec &r = l.recs[i];
        const Want &w = want[i];
        kinds_seen[r.kind] = true;
        EXPECT_EQ(r.kind, w.kind);
        EXPECT_EQ(r.sub, w.sub);
        EXPECT_EQ(r.u16, w.u16);
        if (w.u32 != 0xffffffff) {
            EXPECT_EQ(r.u32, w.u32);
        }
        if (w.time >= 0) {
            EXPECT_EQ(r.time, w.time);
        } else {
            // A time the note took itself must lie between the clock readings from before the open
            // and after the close.
            EXPECT_TRUE(r.time >= before_open && r.time <= after_close) << r.time;
        }
        for (int f = 0; f < 6; f++) {
            if (w.f[f] == -1) continue;
            EXPECT_EQ(r.f[f], w.f[f]) << "field at " << 16 + 8 * f;
        }
    }
    // Present numbers run on from the present before the log opened.
    EXPECT_GE(l.recs[5].u32, 1u);
    // This record ties the two clocks together: its first field repeats the record's own time and
    // the second is the wall clock at that moment.
    const Rec &sync = l.recs[3];
    EXPECT_EQ(sync.f[0], sync.time);
    EXPECT_GT(sync.f[1], 1600000000LL * 1000000000LL);
    // Starts at 1, so a new kind added to the enumeration fails here until a row is written for
    // it.
    for (int k = 1; k < PACE_REC_KIND_COUNT; k++) EXPECT_TRUE(kinds_seen[k]) << "kind " << k;

    // The tool reads the same file on its own and so checks the format a second time. It prints
    // plain decimals: flags 32 is the run-ahead bit, buttons 49151 is 0xbfff.
    const RunResult dump = test_run({test_binary_dir() + "/tools/pace-dump/pace-dump", path},
                                    test_home());
    EXPECT_EQ(dump.exit_code, 0) << dump.output;
    const std::string lines[] = {
        "magic=TDPL version=2 first_record=72 record_bytes=64 env_bytes=8\n",
        " vbl_rate=2250000/37609 vbls_per_tick=2\n",
        "environment:\nk=v\nx=1\nrecords:\n",
        "2 vbl t=" + std::to_string(t) + " flags=32 pad_reads=2 vbl=77 deadline=" +
            std::to_string(t - 20),
        " sample=42 buttons=49151\n",
        " present t=",
        " category=1 seq=",
        " stall0=11 stall1=22 stall2=33 stall3=44 alpha_e6=250000 interpolated=1\n",
        " skip t=",
        " category=0 reason=1 value0=66 value1=0\n",
        " input-edge t=",
        " second_word=1 changed=1 buttons=65534 seq=123\n",
        " flip t=",
        " id_low=5 present_id=4294967301 waited=250\n",
        " disc-wait t=",
        " waited=12345 end_offset=8388618\n",
        " pump t=",
        " parked=4000000 events=100000 input=100000 rest=300000\n",
        "counts: vbl=1 present=1 skip=2 slip=1 input-edge=1 pacing-mode=1 clock-sync=1 sleep=1 "
        "scene-timing=1 pad-read=3 flip=1 disc-wait=1 pump=",
    };
    // Each piece may stand anywhere in the output. The counts end at "pump=" because a window
    // summary may add one record to that kind.
    for (const std::string &line : lines)
        EXPECT_NE(dump.output.find(line), std::string::npos) << line << "\n" << dump.output;
}

// Three fence skips and one acquire skip since the last present: three reason-1 records with
// stall counter 0, then one reason-3 record with stall counter 1, and no present.
TEST(PacePresent, RendererSkipsBeforeAPresent)
{
    const std::string path = test_make_dir("skips") + "/p.tdpl";
    g_fake = {};
    g_fake.fence = 10;
    g_fake.acquire = 3;
    pace_set_renderer_ops(&FAKE_OPS);
    pace_note_scene_present(0, 0.0, 0); // the counts so far are the baseline
    ASSERT_EQ(pace_log_open(path.c_str(), nullptr), 0);
    // Against the baseline of 10 and 3 this makes three fence skips and one acquire skip, the four
    // sheds checked below.
    g_fake.fence = 13;
    g_fake.acquire = 4;
    g_fake.stall[0] = 700;
    g_fake.stall[1] = 800;
    const Stats before;
    // Reports the skips and no present, though it is called as a canonical present. The next call
    // finds the counts unchanged and is recorded normally.
    pace_note_scene_present(1, 0.5, 1);
    const Stats mid;
    g_fake.stall[2] = 900;
    pace_note_scene_present(1, 0.5, 1);
    // The count falls from 13 to 2. A plain difference would be -11, or a huge number in an
    // unsigned type, so a lower count has to become the new baseline.
    g_fake.fence = 2; // a renderer that started again: no new skips
    pace_note_scene_present(0, 0.75, 1);
    pace_log_close();
    pace_set_renderer_ops(nullptr);
    EXPECT_EQ(mid[PACE_STAT_SHEDS] - before[PACE_STAT_SHEDS], 4);
    EXPECT_EQ(mid[PACE_STAT_PRESENTS + 1], before[PACE_STAT_PRESENTS + 1]);
    const Stats after;
    EXPECT_EQ(after[PACE_STAT_PRESENTS + 1] - mid[PACE_STAT_PRESENTS + 1], 1);
    EXPECT_EQ(after[PACE_STAT_PRESENTS] - mid[PACE_STAT_PRESENTS], 1);

    const Log l = read_log(path);
    ASSERT_TRUE(l.header_ok);
    ASSERT_EQ(l.recs.size(), 6u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l.recs[i].kind, PACE_REC_SKIP);
        EXPECT_EQ(l.recs[i].u16, PACE_SKIP_FENCE);
        EXPECT_EQ(l.recs[i].sub, 1);
        // The counters are taken once for the whole call, so the three records repeat the same 700
        // and not 700, 0, 0.
        EXPECT_EQ(l.recs[i].f[0], 700);
    }
    EXPECT_EQ(l.recs[3].kind, PACE_REC_SKIP);
    EXPECT_EQ(l.recs[3].u16, PACE_SKIP_NO_IMAGE);
    EXPECT_EQ(l.recs[3].f[0], 800);
    // The stall counters were taken (and cleared) by the skipping note.
    EXPECT_EQ(l.recs[4].kind, PACE_REC_PRESENT);
    // 0 shows that the 700 was spent on the skips; the 900 set afterwards is the only stall this
    // present can have.
    EXPECT_EQ(l.recs[4].f[0], 0);
    EXPECT_EQ(l.recs[4].f[2], 900);
    EXPECT_EQ(l.recs[4].f[4], 500000);
    EXPECT_EQ(l.recs[5].kind, PACE_REC_PRESENT);
    EXPECT_EQ(l.recs[5].u32, l.recs[4].u32 + 1);
    EXPECT_EQ(l.recs[5].f[4], 750000);
    // One take for each of the four calls, the baseline one included, however many records a call
    // wrote.
    EXPECT_EQ(g_fake.takes, 4);
}

// The alpha is kept in millionths (truncated) together with its flag.
TEST(PacePresent, InterpAlphaPair)
{
    // The cut goes towards zero: 0.9999999 reads back as 0.999999 and not as 1. Negative values
    // pass without being clamped.
    const struct {
        double alpha;
        bool interpolated;
        double read;
    } cases[] = {
        {0.0, false, 0.0},        {0.5, true, 0.5},         {0.9999999, true, 0.999999},
        {-0.35, true, -0.35},     {1.0, false, 1.0},        {0.1234567, false, 0.123456},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alpha);
        pace_set_interp_alpha(c.alpha, c.interpolated);
        // Starts as the opposite of the expected value, so the check fails if the call leaves it
        // unwritten.
        bool flag = !c.interpolated;
        EXPECT_DOUBLE_EQ(pace_interp_sample(&flag), c.read);
        EXPECT_EQ(flag, c.interpolated);
        EXPECT_DOUBLE_EQ(pace_interp_alpha(), c.read);
        EXPECT_EQ(pace_interp_flag(), c.interpolated);
    }
}

// An iteration is long when its work exceeds 999,999 ns or its wait 3,999,999 ns; every
// 100 ms of iterations gives one window summary.
TEST(PacePump, LongIterationsAndTheWindowSummary)
{
    const std::string path = test_make_dir("pump") + "/p.tdpl";
    // Ten seconds beyond the usual test times, so that this window starts after those of other
    // tests.
    const int64_t t0 = base_time() + 10000000000;
    // Closes whatever window earlier tests left open.
    pace_note_pump(t0 - 300000000, t0 - 300000000, t0 - 300000000, t0 - 300000000, t0 - 1, 0);
    ASSERT_EQ(pace_log_open(path.c_str(), nullptr), 0);
    // The limits are tried at the edge: 3,999,999 ns of wait with 999,999 ns of work is still
    // short, while 1,000,000 ns of work alone is long. A fullscreen toggle does not make an
    // iteration long by itself.
    const struct {
        const char *what;
        int64_t wait, work;
        int fullscreen;
        bool long_iter;
        int sub;
    } cases[] = {
        {"4 ms wait, 0.5 ms work", 4000000, 500000, 0, true, PACE_PUMP_LONG_WAIT},
        {"3 ms wait, 0.9 ms work", 3000000, 900000, 0, false, 0},
        {"exactly 3,999,999 ns wait", 3999999, 999999, 0, false, 0},
        {"1 ms of work", 100000, 1000000, 0, true, 0},
        {"a fullscreen toggle", 100000, 1500000, 1, true, PACE_PUMP_FULLSCREEN},
        {"a short toggle", 100000, 200000, 1, false, 0},
    };
    int64_t t = t0;
    int64_t active_sum = 0, parked_sum = 0, active_max = 0;
    int longs = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Stats before;
        const int64_t b = t + c.wait, e = b + c.work;
        // The work is split at a quarter and at half, which gives the three parts different
        // lengths where they matter: 1,500,000 ns becomes 375,000 for events, 375,000 for input
        // and 750,000 for the rest.
        pace_note_pump(t, b, b + c.work / 4, b + c.work / 2, e, c.fullscreen);
        const Stats after;
        EXPECT_EQ(after[PACE_STAT_PUMP_ITERS] - before[PACE_STAT_PUMP_ITERS], 1);
        EXPECT_EQ(after[PACE_STAT_PUMP_LONG] - before[PACE_STAT_PUMP_LONG], c.long_iter ? 1 : 0);
        EXPECT_EQ(after[PACE_STAT_PUMP_ACTIVE_SUM] - before[PACE_STAT_PUMP_ACTIVE_SUM], c.work);
        EXPECT_EQ(after[PACE_STAT_PUMP_PARKED_SUM] - before[PACE_STAT_PUMP_PARKED_SUM], c.wait);
        active_sum += c.work;
        parked_sum += c.wait;
        if (c.work > active_max) active_max = c.work;
        longs += c.long_iter;
        // Each iteration starts where the last one ended, so the waits and the work add up to the
        // window's length without holes.
        t = e;
    }
    const int64_t window_end = t0 + 100000000; // 1 ns past 99,999,999 after the window start
    // The six cases use 16,399,998 ns. This iteration has no wait and works through the remaining
    // 83,600,002 ns, so it is long, sets the largest active time and ends the window.
    pace_note_pump(t, t, t, t, window_end, 0);
    pace_log_close();
    const Log l = read_log(path);
    ASSERT_TRUE(l.header_ok);
    const std::vector<Rec> pump = of_kind(l, PACE_REC_PUMP);
    // The long iterations, the last one (long too: it ends the window), and the summary.
    ASSERT_EQ(pump.size(), (size_t)longs + 2);
    size_t at = 0;
    int64_t start = t0;
    for (const auto &c : cases) {
        if (c.long_iter) {
            SCOPED_TRACE(c.what);
            const Rec &r = pump[at++];
            EXPECT_EQ(r.sub, c.sub);
            EXPECT_EQ(r.f[0], start);
            EXPECT_EQ(r.f[1], c.wait);
            EXPECT_EQ(r.f[2], c.work / 4);
            EXPECT_EQ(r.f[3], c.work / 2 - c.work / 4);
            EXPECT_EQ(r.f[4], c.work - c.work / 2);
            EXPECT_EQ(r.time, start + c.wait + c.work);
        }
        start += c.wait + c.work;
    }
    const Rec &s = pump.back();
    EXPECT_EQ(s.sub, PACE_PUMP_SUMMARY);
    // The summary counts all seven iterations, the short ones without a record of their own
    // included.
    EXPECT_EQ(s.u32, 7u);
    EXPECT_EQ(s.time, window_end);
    EXPECT_EQ(s.f[0], t0);
    EXPECT_EQ(s.f[1], active_sum + (window_end - t));
    EXPECT_EQ(s.f[2], window_end - t);
    // The largest events part comes from the toggle's 1,500,000 ns. The closing iteration spent no
    // time on events, so its long work does not count here.
    EXPECT_EQ(s.f[3], 1500000 / 4);
    EXPECT_EQ(s.f[4], longs + 1);
    EXPECT_EQ(s.f[5], parked_sum);
}

// TINDREL_PACE_INJECT_US=2000,5 stalls every fifth paced VBL; unpaced VBLs are not counted.
// The present switches stall every present of their category.
TEST(PaceInject, StallsEveryChosenCall)
{
    setenv("TINDREL_PACE_INJECT_US", "2000,5", 1);
    setenv("TINDREL_PACE_INJECT_CANON_US", "150", 1);
    setenv("TINDREL_PACE_INJECT_PRESENT_US", "-3", 1);
    // The switches have to be re-read before the first stall call, or the values set above would
    // not be seen.
    env_switches_reread();
    std::vector<int64_t> got;
    const std::string out = test_capture_stderr([&] {
        for (int i = 0; i < 12; i++) {
            got.push_back(pace_inject_vbl_stall(1));
            // An unpaced call sits between every two paced ones. If it were counted, the stall
            // would come at the wrong index and the list below would differ.
            EXPECT_EQ(pace_inject_vbl_stall(0), 0);
        }
        EXPECT_EQ(pace_inject_present_stall(1), 150);
        EXPECT_EQ(pace_inject_present_stall(1), 150);
        // The value -3 gives no stall and, as the checks below show, no warning either.
        EXPECT_EQ(pace_inject_present_stall(0), 0);
    });
    const std::vector<int64_t> want = {0, 0, 0, 0, 2000, 0, 0, 0, 0, 2000, 0, 0};
    EXPECT_EQ(got, want);
    EXPECT_NE(out.find("INJECTING a 2000 us stall every 5 paced VBL — instrument calibration "
                       "only, never a play path"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INJECTING 150 us into every CANONICAL present"), std::string::npos) << out;
    EXPECT_EQ(out.find("intermediate present"), std::string::npos) << out;
    // Two stalls were given but the warning must appear once, so the first and the last match are
    // the same.
    EXPECT_EQ(out.find("INJECTING a"), out.rfind("INJECTING a")) << "warned once";
}

TEST(PaceEnvReport, Lines)
{
    setenv("TINDREL_EAGER", "0", 1);
    setenv("TINDREL_EAGER_LATTICE", "1", 1);
    env_switches_reread();
    char buf[PACE_ENV_REPORT_BYTES];
    // The null driver is reported as "unknown" instead of leaving its line out, so the set of
    // lines stays the same.
    const int n = pace_env_report(buf, sizeof buf, "llvmpipe", nullptr, 59940, "fifo", 1, 120, 1,
                                  2, 0.5, 1, 0, 1);
    const std::string s = buf;
    EXPECT_EQ((size_t)n, s.size());
    const char *want[] = {"build=v",         "\nplatform=Linux\n", "\ncpu=unknown\n",
                          "\ncpu_count=",    "\ngovernor=unknown\n", "\ngpu=llvmpipe\n",
                          "\ndriver=unknown\n", "\nrefresh_mhz=59940\n", "\ncompositor=",
                          "\npresent_mode=fifo\n", "\nfullscreen=1\n", "\nrender_fps=120\n",
                          "\ninterp=1\n",    "\nrunahead=2\n",      "\ntick_scale=0.500000\n",
                          "\npacer_slack_ns=", "\nvirtual_clock=0\n", "\nthread_split=1\n",
                          "\ninput_legacy=0\n", "\nheadless=1\n",     "\ninput_pulse=0\n",
                          "\ninput_pulse_bit=0x0100\n", "\ninput_pulse_hold_us=20000\n",
                          "\neager=0\n",     "\neager_lattice=1\n"};
    size_t at = 0;
    for (const char *w : want) {
        const size_t found = s.find(w, at);
        EXPECT_NE(found, std::string::npos) << w << "\n" << s;
        // Moving forward checks the order of the lines too. The position stays at the start of the
        // match because neighbours share a newline: stepping past "\nplatform=Linux\n" would hide
        // the one that "\ncpu=" begins with. After a miss it does not move, so the rest is still
        // checked.
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(s.back(), '\n');
    char small[16];
    // A report cut to 16 bytes returns the 15 characters it wrote, not the length it would have
    // needed, and stays terminated.
    EXPECT_EQ(pace_env_report(small, sizeof small, nullptr, nullptr, 0, nullptr, 0, 0, 0, 0, 1.0,
                              0, 0, 0),
              15);
    EXPECT_EQ(strlen(small), 15u);
}

// Notes from the threads that make them, all at once, with the log open: every record lands
// once and the counters add up.
TEST(PaceThreads, ConcurrentNotesLoseNothing)
{
    const std::string path = test_make_dir("threads") + "/p.tdpl";
    ASSERT_EQ(pace_log_open(path.c_str(), "threads\n"), 0);
    const Stats before;
    const int N = 3000; // more than one buffer of records per run
    const int64_t t = base_time();
    std::atomic<bool> stop{false};
    // The window of a VBL is opened, read and closed by this one thread, so each read must fall
    // inside its own window while the other threads write.
    std::thread sim([&] {
        for (int i = 0; i < N; i++) {
            pace_vbl_begin((uint32_t)i, t + i, 0);
            pace_pad_read_probe();
            pace_note_vbl((uint32_t)i, 0, pace_pad_reads_this_vbl(), t, 0, t + i, t + i, 0, 0xffff);
            pace_note_shed(1, PACE_SKIP_SHED, 0, 0);
        }
    });
    // No renderer is installed, so nothing can turn a present into a skip and all N calls must
    // give a present record.
    std::thread present([&] {
        for (int i = 0; i < N; i++) {
            pace_note_scene_present(i & 1, 0.5, 1);
            pace_note_flip((uint64_t)i, t + i, 1);
        }
    });
    std::thread pump([&] {
        for (int i = 0; i < N; i++) {
            const int64_t a = t + (int64_t)i * 10;
            pace_note_pump(a, a + 1, a + 2, a + 3, a + 4, 0);
            pace_note_input_edge(a, (uint64_t)i, 0xffff, 1, 0);
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            for (int i = 0; i < N; i++) pace_note_disc_wait(i, i);
        });
    // Keeps building both texts while the counters move. It checks no values, and it is stopped
    // after the writers have been joined, so it overlaps the whole run.
    std::thread watcher([&] {
        char lines[4][PACE_OVERLAY_LINE_BYTES];
        char text[PACE_SUMMARY_BYTES];
        while (!stop.load()) {
            pace_overlay_text(2, lines, 4);
            pace_summary_text(text, sizeof text);
        }
    });
    sim.join();
    present.join();
    pump.join();
    for (std::thread &r : readers) r.join();
    stop.store(true);
    watcher.join();
    // Taken once all threads are joined, so no note can fall between this copy and the counts
    // checked below.
    const Stats after;
    pace_log_close();
    EXPECT_EQ(after[PACE_STAT_VBLS] - before[PACE_STAT_VBLS], N);
    EXPECT_EQ(after[PACE_STAT_SHEDS] - before[PACE_STAT_SHEDS], N);
    // The loop alternates between categories 0 and 1, so only their sum is N.
    EXPECT_EQ(after[PACE_STAT_PRESENTS] + after[PACE_STAT_PRESENTS + 1] -
                  before[PACE_STAT_PRESENTS] - before[PACE_STAT_PRESENTS + 1],
              N);
    EXPECT_EQ(after[PACE_STAT_PUMP_ITERS] - before[PACE_STAT_PUMP_ITERS], N);
    EXPECT_EQ(after[PACE_STAT_PAD_READS] - before[PACE_STAT_PAD_READS], N);
    const Log l = read_log(path);
    ASSERT_TRUE(l.header_ok);
    EXPECT_EQ(l.tail, 0u);
    // Pump records are left out, since only long iterations and window summaries are written and
    // their number is not N.
    const struct {
        int kind;
        size_t count;
    } counts[] = {{PACE_REC_VBL, N},       {PACE_REC_PAD_READ, N},   {PACE_REC_SKIP, N},
                  {PACE_REC_PRESENT, N},   {PACE_REC_FLIP, N},       {PACE_REC_INPUT_EDGE, N},
                  {PACE_REC_DISC_WAIT, 2 * N}};
    for (const auto &c : counts) EXPECT_EQ(of_kind(l, c.kind).size(), c.count) << c.kind;
    // Present numbers are unique and consecutive.
    std::vector<Rec> presents = of_kind(l, PACE_REC_PRESENT);
    // Checked in file order, so taking a number and placing the record must happen as one step:
    // two presents that changed places would fail.
    for (size_t i = 1; i < presents.size(); i++)
        EXPECT_EQ(presents[i].u32, presents[i - 1].u32 + 1) << i;
}

// ---- in a process of their own ----

// With no deadline ever in force the summary is the unpaced sentence.
TEST(PaceFresh, UnpacedSummary)
{
    // Three ways to be unpaced: the flag with a deadline, no deadline without the flag, and both
    // together. All three count as VBLs and none as paced.
    pace_note_vbl(1, PACE_VBL_UNPACED, 0, 5000, 0, 6000, 7000, 0, 0xffff);
    pace_note_vbl(2, 0, 0, 0, 0, 6000, 7000, 0, 0xffff);
    pace_note_vbl(3, PACE_VBL_UNPACED, 0, 0, 0, 6000, 7000, 0, 0xffff);
    const uint64_t stall[4] = {};
    pace_record_present(0, 1000, stall, 0, 0);
    pace_record_present(2, 2000, stall, 0, 0);
    // The summary writes slips as events/periods, so one slip of four periods reads 1/4.
    pace_note_slip(0, 4, 80000000);
    pace_note_slip(1, 2, 80000000);
    EXPECT_EQ(summary(), "unpaced (3 VBL, 2 present) — no deadline was in force; slips sim 1/4 "
                         "render 1/2");
}

// The summary of a paced run, piece by piece, with the pad-read probe's three states.
TEST(PaceFresh, PacedSummary)
{
    const int64_t d = 1000000000;
    // Clean: 0, 50 us, 200 us, 1.5 ms late and 0.25 ms early; two transient.
    const int64_t late[] = {0, 50000, 200000, 1500000, -250000};
    // Five clean VBLs. With the two latch VBLs below, 10 and 20 ns late, there are seven, of which
    // five are late by less than 250 us: 5 / 7 = 71.43%. The early one is counted apart.
    for (int64_t x : late) pace_note_vbl(1, 0, 0, d, 0, d + x, d + x, 0, 0xffff);
    // The two transient VBLs are later than any clean one, so a mix-up would change the clean
    // maximum of 1.5 ms.
    pace_note_vbl(2, PACE_VBL_PAUSED, 0, d, 0, d + 3000000, d + 3000000, 0, 0xffff);
    pace_note_vbl(3, PACE_VBL_SIM_SLIP, 0, d, 0, d + 7000000, d + 7000000, 0, 0xffff);
    // Latch: measured 2.5 ms over one VBL, and one claimed.
    pace_note_vbl(4, 0, 0, d, d - 2500000 + 10, d + 10, d + 10, 5, 0xffff);
    pace_note_vbl(5, 0, 0, d, 0, d + 20, d + 20, 1, 0xffff);
    // Wakes 1,000,000 ns after its target, the "wake" figure. The next sleep is entered 300,000 ns
    // after its target, the "behind" figure.
    pace_note_sleep(d, d + 100, d + 1000100);
    pace_note_sleep(d + 300000, d, d + 400000);
    const uint64_t stall[4] = {};
    pace_record_present(0, d, stall, 0, 0);
    pace_record_present(1, d + 16000000, stall, 0, 0);
    pace_record_present(1, d + 17000000, stall, 0, 0);
    pace_record_present(2, d + 18000000, stall, 0, 0);
    pace_note_input_edge(d, 2, 0xfffe, 1, 0);
    pace_note_slip(0, 3, 70000000);
    pace_note_shed(1, PACE_SKIP_SHED, 0, 0);
    const std::string head =
        "9 VBL (9 paced, 7 clean); 1+2+1 present; phase 71.43% within 250us, max +1.500 ms, 1 "
        "early (max -0.250 ms); transient 2 VBL max +7.000 ms; wake<=+1.000 ms "
        "behind<=+0.300 ms; latch<=2.500 ms over 1 VBL (+1 claimed); ";
    const std::string tail = "; 1 input edge(s); slips sim 1/3 render 0/0; sheds 1";
    EXPECT_EQ(summary(), head + "pad read: no probe" + tail);
    // Arming the probe without a read changes the text from "no probe" to "NEVER", so a run in
    // which nobody looked can be told from one in which nothing was read.
    pace_enable_pad_probe();
    EXPECT_EQ(summary(), head + "pad read: NEVER (probe armed)" + tail);
    pace_vbl_begin(6, d, d - 4000000);
    // A read made while this is on counts as outside, although a VBL window is open, and takes no
    // part in the read times. So three probes give 2 reads and 1 outside.
    pace_set_reads_speculative(1);
    pace_pad_read_probe();
    pace_set_reads_speculative(0);
    pace_pad_read_probe();
    pace_pad_read_probe();
    const Stats s;
    EXPECT_EQ(s[PACE_STAT_PAD_READS], 2);
    EXPECT_EQ(s[PACE_STAT_PAD_READ_VBLS], 1);
    EXPECT_EQ(s[PACE_STAT_PAD_READS_OUTSIDE], 1);
    // The read times are the clock's own: only their format is fixed here.
    const std::string with_reads = summary();
    EXPECT_EQ(with_reads.find(head + "pad read: 2 in 1 VBL(s) (+1 speculative/replayed), <=+"), 0u)
        << with_reads;
    EXPECT_NE(with_reads.find(" ms into the VBL, sample age <=+"), std::string::npos);
    // The two iterations work 0.9 and 0.5 ms, a mean of 0.7, and wait 2 and 0 ms, a mean of 1.
    // Both stay under the limits for a long iteration.
    pace_note_pump(d, d + 2000000, d + 2100000, d + 2200000, d + 2900000, 0);
    pace_note_pump(d + 3000000, d + 3000000, d + 3000000, d + 3000000, d + 3500000, 0);
    const std::string with_pump = summary();
    EXPECT_NE(with_pump.find(tail + "; pump 2 iter(s), 0.700 ms mean active + 1.000 ms parked, "
                                    "max 0.900 ms active (events alone 0.100 ms) / 2.000 ms "
                                    "parked, 0 long"),
              std::string::npos)
        << with_pump;
    // A summary with every part filled must still fit its buffer, or its end would be cut.
    EXPECT_LT(with_pump.size(), (size_t)PACE_SUMMARY_BYTES);
}

// Presents: numbered from 0, the canonical interval as a running average (the first as it
// is), and gaps of in-between presents over twice the expected interval.
TEST(PaceFresh, PresentIntervalsAndGaps)
{
    const std::string path = test_make_dir("presents") + "/p.tdpl";
    ASSERT_EQ(pace_log_open(path.c_str(), nullptr), 0);
    // A negative interval counts as none: the in-between present that follows 95 ms after its
    // neighbour is not a gap.
    pace_set_expected_interval(-5);
    const uint64_t stall[4] = {1, 2, 3, 4};
    const int64_t t = 1000000000;
    // The average gives the old value a weight of seven: (7 x 32 + 40) / 8 = 33 ms. Times of -1,
    // -2 and -3 are marks that the loop turns into a distance from the present before, of whatever
    // category.
    const struct {
        const char *what;
        int category;
        int64_t at;
        int64_t avg, gaps;
    } cases[] = {
        {"first present: no interval", 0, t, 0, 0},
        {"first interval as it is", 0, t + 32000000, 32000000, 0},
        {"(7 x 32 ms + 40 ms) / 8", 0, t + 72000000, 33000000, 0},
        {"category 3 counts as canonical", 3, t + 105000000, 33000000, 0},
        {"in-between without an expected interval", 1, t + 200000000, 33000000, 0},
        {"expected interval set: 2 x 16 ms = 32 ms is no gap", 1, -1, 33000000, 0},
        {"33 ms is a gap", 1, -2, 33000000, 1},
        {"category 2 changes neither", 2, -3, 33000000, 1},
    };
    int64_t prev = t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int64_t at = c.at;
        if (c.at == -1) {
            // Set just before the present that lies exactly twice the interval away, which must
            // not count yet. The limit is strict, so one more millisecond makes a gap.
            pace_set_expected_interval(16000000);
            at = prev + 32000000;
        } else if (c.at == -2) {
            at = prev + 33000000;
        } else if (c.at == -3) {
            at = prev + 500000000;
        }
        pace_record_present(c.category, at, stall, 0, 0);
        prev = at;
        const Stats s;
        EXPECT_EQ(s[PACE_STAT_CANON_INTERVAL], c.avg);
        EXPECT_EQ(s[PACE_STAT_GAPS], c.gaps);
    }
    const Stats s;
    // The three presents of category 0 and the one of category 3 share this counter.
    EXPECT_EQ(s[PACE_STAT_PRESENTS], 4);
    EXPECT_EQ(s[PACE_STAT_PRESENTS + 1], 3);
    EXPECT_EQ(s[PACE_STAT_PRESENTS + 2], 1);
    pace_log_close();
    const Log l = read_log(path);
    ASSERT_EQ(l.recs.size(), 8u);
    for (uint32_t i = 0; i < 8; i++) {
        // Numbers start at 0 because no present was made in this process before, and all
        // categories share one sequence.
        EXPECT_EQ(l.recs[i].u32, i);
        EXPECT_EQ(l.recs[i].f[3], 4);
    }
    // The record keeps the category as it was passed, though the statistics count it as canonical.
    EXPECT_EQ(l.recs[3].sub, 3);
}

// On the virtual clock: VBLs are unpaced, injections do nothing, and the overlay lines are
// rebuilt when the mode changes or once 500 ms passed since their snapshot.
TEST(PaceVirtual, OverlayLinesAndTheirSnapshot)
{
    setenv("TINDREL_PACE_INJECT_US", "100,1", 1);
    env_switches_reread();
    // From here time moves only when the test sleeps, so the 500 ms limit can be tried to the
    // nanosecond.
    pacer_set_virtual(1000000000);
    g_fake = {};
    g_fake.fps = 59;
    pace_set_renderer_ops(&FAKE_OPS);
    char lines[6][PACE_OVERLAY_LINE_BYTES];
    auto text = [&](int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += std::string(lines[i]) + "|";
        return s;
    };
    // Filled with a visible character, so the check below proves that unused lines were emptied
    // and not just left alone.
    memset(lines, 'x', sizeof lines);
    EXPECT_EQ(pace_overlay_text(1, lines, 6), 1);
    EXPECT_EQ(text(1), "FPS: 59|");
    for (int i = 1; i < 6; i++) EXPECT_EQ(lines[i][0], 0) << i;
    // The change from mode 1 to 2 rebuilds the lines at once and starts the snapshot at 1.000 s,
    // from which the next rates are measured.
    EXPECT_EQ(pace_overlay_text(2, lines, 4), 4);
    EXPECT_EQ(text(4), "FPS: 59|VBL: 0.0  SLIP: 0|LATE: N/A  INTERP: N/A|GAP: 0/s  HOLD: N/A|");

    pace_set_expected_interval(10000000);
    for (int i = 0; i < 30; i++) {
        // The switch asks for a stall on every paced VBL, so each 0 shows that the virtual clock
        // turns it off.
        EXPECT_EQ(pace_inject_vbl_stall(1), 0);
        pace_note_vbl((uint32_t)i, 0, 0, 1000000000, 0, 1000000000, 1000000000, 0, 0xffff);
    }
    const Stats s;
    EXPECT_EQ(s[PACE_STAT_VBLS], 30);
    EXPECT_EQ(s[PACE_STAT_PACED], 0) << "the virtual clock paces nothing";
    pace_note_slip(0, 2, 70000000);
    pace_note_slip(1, 1, 70000000);
    pacer_sleep_until(1010000000);
    pace_note_scene_present(0, 0.0, 0);
    pacer_sleep_until(1043000000);
    pace_note_scene_present(0, 0.0, 0); // the first canonical interval: 33 ms
    pacer_sleep_until(1068000000);
    // Lies 25 ms after the last present, above the limit of 20, and is the one gap of this window.
    pace_note_scene_present(1, 0.5, 1); // 25 ms after: a gap over 2 x 10 ms
    pace_note_scene_present(2, 0.5, 1);
    g_fake.fps = 61;

    pacer_sleep_until(1400000000);
    EXPECT_EQ(pace_overlay_text(2, lines, 4), 4);
    EXPECT_EQ(text(4), "FPS: 59|VBL: 0.0  SLIP: 0|LATE: N/A  INTERP: N/A|GAP: 0/s  HOLD: N/A|")
        << "400 ms: the lines stand";
    pacer_sleep_until(1499999999);
    EXPECT_EQ(pace_overlay_text(2, lines, 4), 4);
    EXPECT_EQ(lines[0], std::string("FPS: 59")) << "499,999,999 ns: still standing";
    // Exactly 500 ms after the snapshot. The 30 VBLs in half a second give 60.0, the slip of
    // either clock counts as one event, so 2, and one gap in half a second gives 2 a second.
    pacer_sleep_until(1500000000);
    EXPECT_EQ(pace_overlay_text(2, lines, 2), 2);
    EXPECT_EQ(text(2), "FPS: 61|VBL: 60.0  SLIP: 2|");
    // The call with room for two lines already took the new snapshot; this one shows the rest of
    // it. INTERP is one in-between present against two canonical ones, 33%, with category 2 left
    // out.
    EXPECT_EQ(pace_overlay_text(2, lines, 4), 4);
    EXPECT_EQ(text(4), "FPS: 61|VBL: 60.0  SLIP: 2|LATE: N/A  INTERP: 33%|GAP: 2/s  HOLD: 33.0ms|");

    // The new snapshot: nothing happened since, and a mode change rebuilds at once.
    pacer_sleep_until(1600000000);
    // Mode 0 writes nothing, but it makes the next call a mode change, so the lines are rebuilt
    // 100 ms after the last snapshot. The rates fall to 0, while HOLD keeps the running average of
    // 33 ms.
    EXPECT_EQ(pace_overlay_text(0, lines, 4), 0);
    EXPECT_EQ(pace_overlay_text(2, lines, 4), 4);
    EXPECT_EQ(text(4), "FPS: 61|VBL: 0.0  SLIP: 0|LATE: N/A  INTERP: N/A|GAP: 0/s  HOLD: 33.0ms|");
    // Without a place to write to, or with room for no lines, the answer is 0 lines.
    EXPECT_EQ(pace_overlay_text(2, nullptr, 4), 0);
    EXPECT_EQ(pace_overlay_text(2, lines, 0), 0);
    pace_set_renderer_ops(nullptr);
}

// Late clean VBLs per thousand, over real time (the lines stand for 500 ms).
TEST(PaceFresh, OverlayLateShare)
{
    char lines[4][PACE_OVERLAY_LINE_BYTES];
    // This first call takes the snapshot that the thousand VBLs below are counted from.
    ASSERT_EQ(pace_overlay_text(2, lines, 4), 4);
    const int64_t d = base_time();
    for (int i = 0; i < 1000; i++) {
        // Seven VBLs are exactly 250 us late and three 20 ms, which makes ten. The other 990 are 1
        // ns under the limit and do not count, so the limit itself is already late.
        const int64_t late = i < 7 ? 250000 : i < 10 ? 20000000 : 249999;
        pace_note_vbl((uint32_t)i, 0, 0, d, 0, d + late, d + late, 0, 0xffff);
    }
    // Waits on the real clock, 10 ms longer than the lines stand, so that the next call has to
    // rebuild them.
    pacer_sleep_until(pacer_now_ns() + 510000000);
    ASSERT_EQ(pace_overlay_text(2, lines, 4), 4);
    EXPECT_EQ(std::string(lines[2]), "LATE: 10/1000  INTERP: N/A");
    EXPECT_EQ(std::string(lines[0]), "FPS: 0") << "no renderer: the idle answer";
}
