// tests/core/host/base/profiler_test.cpp: the "TDPR" trace read back record by record, and the
// per-thread limits with their one-time messages.
#include "core/host/base/profiler.h"
#include "tests/support/test_env.h"
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Records small traces through the profiler, closes them and decodes the files again to check what
// was written. The parser walks the byte stream once, collecting names in a map and fixed 32-byte
// records in a list, and tests then pick records by kind and rely on their file order. Profiler
// state is global, so each test opens its own file and closes it before parsing. Limits are
// checked twice: by the records that survive and by the number of messages on stderr.
struct Rec {
    uint8_t kind, b1, thread;
    uint16_t name;
    // The number in a field name is its byte offset in the record. The wide fields overlap the
    // narrow ones (q8 covers u8 and u12), so the record's kind decides which view has a meaning.
    uint32_t u4, u8, u12, u16, u20, u24;
    uint64_t q8, q16;
    bool tail_zero; // bytes 29..31
};

// A default Trace has header_ok false, which is also what a file shorter than the header returns.
// name_records counts records rather than distinct ids, so a name written twice would show.
struct Trace {
    bool header_ok = false;
    std::map<int, std::string> names;
    int name_records = 0;
    bool name_before_use = true;
    std::vector<Rec> recs;
};

// Copying avoids unaligned reads: name records vary in length, so what follows them can start at
// an odd offset. Values are taken in the host's byte order.
static uint16_t rd16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static uint32_t rd32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static uint64_t rd64(const uint8_t *p) { uint64_t v; memcpy(&v, p, 8); return v; }

static Trace parse(const std::string &path)
{
    Trace t;
    const std::string s = test_read_file(path);
    const uint8_t *p = (const uint8_t *)s.data();
    if (s.size() < TD_PROF_HEADER_BYTES) return t;
    static const uint8_t want[TD_PROF_HEADER_BYTES] = {'T', 'D', 'P', 'R', 2, 0, 0, 0,
                                                       0x40, 0x42, 0x0f, 0x00};
    t.header_ok = memcmp(p, want, sizeof want) == 0;
    size_t at = TD_PROF_HEADER_BYTES;
    while (at < s.size()) {
        // A name record is one kind byte, a 16-bit id, a 16-bit length and then the text without a
        // terminator. "tris" therefore takes 5 + 4 = 9 bytes.
        if (p[at] == TD_PROF_REC_NAME) {
            if (at + 5 > s.size()) break;
            const uint16_t id = rd16(p + at + 1), len = rd16(p + at + 3);
            t.names[id] = s.substr(at + 5, len);
            t.name_records++;
            at += 5 + len;
            continue;
        }
        if (at + 32 > s.size()) {
            t.header_ok = false; // a torn record
            break;
        }
        const uint8_t *r = p + at;
        Rec x = {r[0], r[1], r[28], rd16(r + 2), rd32(r + 4), rd32(r + 8), rd32(r + 12),
                 rd32(r + 16), rd32(r + 20), rd32(r + 24), rd64(r + 8), rd64(r + 16),
                 r[29] == 0 && r[30] == 0 && r[31] == 0};
        // Checked while walking, so a name that appears only later in the file still counts as
        // missing. Frame records are exempt from the name check.
        if (x.kind != TD_PROF_REC_FRAME && !t.names.count(x.name)) t.name_before_use = false;
        t.recs.push_back(x);
        at += 32;
    }
    return t;
}

static std::vector<Rec> of_kind(const Trace &t, int kind)
{
    std::vector<Rec> v;
    for (const Rec &r : t.recs)
        if (r.kind == kind) v.push_back(r);
    return v;
}

static int count_of(const std::string &hay, const char *needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

TEST(Profiler, OffCostsNothingAndWritesNothing)
{
    const std::string dir = test_make_dir("prof-off");
    // An empty or null path is not an error: the call returns 0 and the profiler stays off. A path
    // that cannot be created gives -1, as the last check shows.
    EXPECT_EQ(td_prof_open(""), 0);
    EXPECT_EQ(td_prof_open(nullptr), 0);
    EXPECT_EQ(td_prof_enabled(), 0);
    EXPECT_EQ(td_prof_name_id("x"), -1);
    td_prof_begin(0);
    td_prof_end();
    td_prof_counter(0, 1);
    EXPECT_EQ(td_prof_frame_end(1, 0), 0u);
    EXPECT_EQ(td_prof_frame_end(1, 0), 0u) << "the frame number does not move while off";
    td_prof_close();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_EQ(td_prof_open((dir + "/missing/t.tdpr").c_str()), -1);
}

TEST(Profiler, TraceReadsBackWithItsRecordLayout)
{
    const std::string path = test_make_dir("prof") + "/t.tdpr";
    ASSERT_EQ(td_prof_open(path.c_str()), 0);
    const int frame_id = td_prof_name_id("sim.frame");
    EXPECT_EQ(td_prof_name_id("sim.frame"), frame_id) << "interned once";
    const int inner = td_prof_name_id("sim.inner");
    const int done = td_prof_name_id("present.done");
    const int acc = td_prof_name_id("path.terrain");
    const int cnt = td_prof_name_id("tris");
    const int gpu = td_prof_name_id("gpu.scene");
    const int fn = td_prof_name_id("func");
    EXPECT_EQ(td_prof_name_id(nullptr), -1);

    td_prof_begin(frame_id);
    td_prof_begin(inner);
    td_prof_end();
    td_prof_end();
    td_prof_complete(done, 5);
    // Accumulated time is not written per call. The three calls fold into one span with total 3 *
    // 10 = 30 and a call count of 3, which comes out at the end of the frame.
    for (int i = 0; i < 3; i++) td_prof_accum(acc, 10);
    td_prof_counter(cnt, 1234);
    // Times are rounded to the nearest integer in the record: 12.4 is read back as 12 and 3.6 as
    // 4.
    td_prof_gpu_zone(gpu, 1, 77, 12.4, 3.6);
    // The call count is larger than 4294967295, the most a 32-bit field holds, so it is stored as
    // that maximum instead of wrapping.
    td_prof_func_summary(fn, 0x80012345u, 5000000000ull, 10, 20);
    td_prof_begin(-1); // an id below 0 records nothing
    // Returns the number of the frame being closed, counted from 0 for this trace. The second
    // argument ends up in the frame record's b1.
    EXPECT_EQ(td_prof_frame_end(42, 1), 0u);
    td_prof_counter(cnt, 5);
    EXPECT_EQ(td_prof_frame_end(43, 0), 1u);
    td_prof_close();
    EXPECT_EQ(td_prof_enabled(), 0);

    const Trace t = parse(path);
    ASSERT_TRUE(t.header_ok);
    EXPECT_TRUE(t.name_before_use);
    // Seven distinct names were requested; the repeated "sim.frame" and the null name add no
    // record.
    EXPECT_EQ(t.name_records, 7);
    EXPECT_EQ(t.names.at(frame_id), "sim.frame");
    for (const Rec &r : t.recs) {
        EXPECT_EQ(r.thread, 0) << "kind " << (int)r.kind;
        EXPECT_TRUE(r.tail_zero) << "kind " << (int)r.kind;
    }

    const std::vector<Rec> spans = of_kind(t, TD_PROF_REC_SPAN);
    ASSERT_EQ(spans.size(), 4u);
    // Spans are written when they end, so the inner one comes before the outer one that encloses
    // it, and the accumulated one follows at frame end.
    const Rec &in = spans[0], &out = spans[1], &cpl = spans[2], &acc_span = spans[3];
    EXPECT_EQ(in.name, inner);
    EXPECT_EQ(in.b1, 1) << "depth";
    EXPECT_EQ(out.name, frame_id);
    EXPECT_EQ(out.b1, 0);
    EXPECT_GE(in.q8, out.q8) << "inner starts inside";
    EXPECT_LE(in.q8 + in.u16, out.q8 + out.u16) << "and ends inside";
    EXPECT_EQ(in.u20, 0u) << "a plain span has no calls";
    EXPECT_EQ(cpl.name, done);
    EXPECT_EQ(cpl.u16, 5u);
    EXPECT_EQ(acc_span.name, acc);
    EXPECT_EQ(acc_span.u16, 30u) << "total";
    EXPECT_EQ(acc_span.u20, 3u) << "calls";

    const std::vector<Rec> counters = of_kind(t, TD_PROF_REC_COUNTER);
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[0].u4, 0u);
    EXPECT_EQ(counters[0].q8, 1234u);
    EXPECT_EQ(counters[1].u4, 1u) << "frame number of the second counter";

    const std::vector<Rec> zones = of_kind(t, TD_PROF_REC_GPU_ZONE);
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].b1, 1);
    EXPECT_EQ(zones[0].u8, 12u);
    EXPECT_EQ(zones[0].u12, 4u);
    EXPECT_EQ(zones[0].q16, 77u);

    const std::vector<Rec> funcs = of_kind(t, TD_PROF_REC_FUNC);
    ASSERT_EQ(funcs.size(), 1u);
    EXPECT_EQ(funcs[0].u4, 0x80012345u);
    EXPECT_EQ(funcs[0].q8, 10u);
    EXPECT_EQ(funcs[0].q16, 20u);
    EXPECT_EQ(funcs[0].u24, 0xffffffffu) << "calls beyond 32 bits";

    const std::vector<Rec> frames = of_kind(t, TD_PROF_REC_FRAME);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].b1, 1) << "in-between present";
    EXPECT_EQ(frames[0].u4, 0u);
    EXPECT_EQ(frames[0].u8, 42u);
    // The inner, outer, completed and accumulated spans make 4. The begin with id -1 is not among
    // them, and the count restarts for the next frame, which has only a counter.
    EXPECT_EQ(frames[0].u12, 4u) << "spans since the last frame record";
    EXPECT_EQ(frames[1].b1, 0);
    EXPECT_EQ(frames[1].u4, 1u);
    EXPECT_EQ(frames[1].u12, 0u);
    EXPECT_GE(frames[1].q16, frames[0].q16);
}

TEST(Profiler, NameTableHoldsEightThousandOneHundredNinetyTwo)
{
    const std::string path = test_make_dir("prof-names") + "/t.tdpr";
    ASSERT_EQ(td_prof_open(path.c_str()), 0);
    int wrong = 0;
    // Ids are given out from 0 in order of first use. Mismatches are summed so that a fault gives
    // one failure instead of thousands.
    for (int i = 0; i < TD_PROF_MAX_NAMES; i++)
        wrong += td_prof_name_id(("n" + std::to_string(i)).c_str()) != i;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(td_prof_name_id("one too many"), -1);
    EXPECT_EQ(td_prof_name_id("n8191"), 8191) << "known names still resolve";
    td_prof_close();
    EXPECT_EQ(parse(path).name_records, TD_PROF_MAX_NAMES);
}

TEST(Profiler, SpanStackLimitAndUnbalancedEnds)
{
    const std::string path = test_make_dir("prof-stack") + "/t.tdpr";
    ASSERT_EQ(td_prof_open(path.c_str()), 0);
    const int id = td_prof_name_id("deep");
    testing::internal::CaptureStderr();
    // The stack holds 32 spans, so the 33rd begin is dropped but still needs its own end. After 33
    // ends the stack is empty, and the two further ends are unbalanced yet share one message.
    for (int i = 0; i < 33; i++) td_prof_begin(id);
    for (int i = 0; i < 33; i++) td_prof_end();
    td_prof_end();
    td_prof_end();
    td_prof_begin(id); // a later overflow on the same thread is not reported again
    const std::string log = testing::internal::GetCapturedStderr();
    td_prof_end();
    td_prof_close();
    EXPECT_EQ(count_of(log, "span stack overflow on tid 0 (depth>32)"), 1) << log;
    EXPECT_EQ(count_of(log, "unbalanced td_prof_end on tid 0"), 1) << log;
    const std::vector<Rec> spans = of_kind(parse(path), TD_PROF_REC_SPAN);
    ASSERT_EQ(spans.size(), 33u) << "32 nested spans and the last one";
    // The 33rd end closed the dropped span, so the outermost span still closes last at depth 0.
    EXPECT_EQ(spans[0].b1, 31);
    EXPECT_EQ(spans[31].b1, 0);
}

TEST(Profiler, AccumulatorTableFull)
{
    const std::string path = test_make_dir("prof-accum") + "/t.tdpr";
    ASSERT_EQ(td_prof_open(path.c_str()), 0);
    std::vector<int> ids;
    // One name more than the table's 64 entries. The last is refused in both rounds but reported
    // once, while the others collect two calls of 1 each.
    for (int i = 0; i < 65; i++) ids.push_back(td_prof_name_id(("a" + std::to_string(i)).c_str()));
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; round++)
        for (int id : ids) td_prof_accum(id, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    // Ending the frame turns the accumulated totals into span records, so it has to come before
    // the close.
    td_prof_frame_end(1, 0);
    td_prof_close();
    EXPECT_EQ(count_of(log, "accum table full on tid 0 (>64 names)"), 1) << log;
    const std::vector<Rec> spans = of_kind(parse(path), TD_PROF_REC_SPAN);
    ASSERT_EQ(spans.size(), 64u);
    for (const Rec &r : spans) {
        EXPECT_NE(r.name, ids[64]);
        EXPECT_EQ(r.u20, 2u) << "calls";
        EXPECT_EQ(r.u16, 2u) << "total";
    }
}

// Last in this file: the thread table keeps its blocks for the rest of the process.
TEST(Profiler, SeventeenthThreadRecordsNothing)
{
    const std::string path = test_make_dir("prof-threads") + "/t.tdpr";
    ASSERT_EQ(td_prof_open(path.c_str()), 0);
    const int id = td_prof_name_id("tick");
    td_prof_counter(id, 0); // this thread is producer 0
    testing::internal::CaptureStderr();
    // Joining each thread before starting the next fixes the order of registration: thread i gets
    // index i. With this thread as 0, threads 1 to 15 fill the 16 places, and 16 and 17 are
    // dropped with a single message.
    for (int i = 1; i <= 17; i++) {
        std::thread th([&] {
            td_prof_counter(id, (uint64_t)i);
            // Each thread flushes its own records before it ends.
            td_prof_flush_thread();
        });
        th.join();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    td_prof_close();
    EXPECT_EQ(count_of(log, "more than 16 producer threads; dropping records"), 1) << log;
    const std::vector<Rec> counters = of_kind(parse(path), TD_PROF_REC_COUNTER);
    ASSERT_EQ(counters.size(), 16u);
    // Every producer wrote its own number as the counter value, so value and thread index must
    // agree.
    for (const Rec &r : counters) EXPECT_EQ(r.q8, r.thread) << "thread index order";
}
