// The guest write trace: which ticks are traced for each TINDREL_WRITE_TRACE_FRAMES form, the
// CSV rows with the writing registers, the callback chain, and the file it refuses to follow.
#include "core/host/app/write_trace.h"
#include "core/host/base/env_switches.h"
#include "core/runtime/vbl.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drives the write trace through a fake CPU context and compares the CSV it leaves with the
// expected text. run() sets the environment, rereads the switches, and for each tick brackets two
// stores with begin and end, followed by a third store outside them. own_write32 plays the
// context's original callback and logs addresses in g_passed, so a test can see both what was
// traced and what still got through. The trace state, the environment and g_passed are global, so
// run() resets or sets them before its first tick.
std::vector<uint32_t> g_passed;   // addresses the context's own callback saw

void own_write32(CPUState *, uint32_t addr, uint32_t) { g_passed.push_back(addr); }

struct Traced {
    std::string csv;
    std::vector<uint32_t> passed;
};

// Runs ticks first..last, one traced call per tick storing two words.
Traced run(const char *frames, const std::string &path, uint32_t first, uint32_t last)
{
    // Without leftovers from an earlier run, call numbers start at 1 again, which the expected
    // rows rely on.
    write_trace_reset();
    g_passed.clear();
    if (frames) setenv("TINDREL_WRITE_TRACE_FRAMES", frames, 1);
    else unsetenv("TINDREL_WRITE_TRACE_FRAMES");
    setenv("TINDREL_WRITE_TRACE_PATH", path.c_str(), 1);
    env_switches_reread();
    CPUState cpu;
    memset(&cpu, 0, sizeof cpu);
    cpu.write32 = own_write32;
    // MIPS registers 25, 1 and 24 are t9, at and t8, the order of the last three CSV columns.
    cpu.gpr[25] = 0x25;
    cpu.gpr[1] = 0x01;
    cpu.gpr[24] = 0x24;
    for (uint32_t t = first; t <= last; t++) {
        tindrel_frame = t;
        write_trace_begin(&cpu);
        write_trace_begin(&cpu); // nested: nothing
        cpu.write32(&cpu, 0x80078A58u, t);
        cpu.write32(&cpu, 0x80078A5Cu, 2 * t);
        // One end undoes both begins. Had the nested begin saved the tracing callback as the
        // context's own, the check below would fail.
        write_trace_end(&cpu);
        EXPECT_EQ(cpu.write32, own_write32) << "the callback is back after the call";
        cpu.write32(&cpu, 0x80000000u, 0); // outside the routine: never traced
    }
    write_trace_reset();
    Traced r;
    // The marker keeps a file that was never created apart from an empty one.
    r.csv = access(path.c_str(), F_OK) == 0 ? test_read_file(path) : "<none>";
    r.passed = g_passed;
    unsetenv("TINDREL_WRITE_TRACE_FRAMES");
    unsetenv("TINDREL_WRITE_TRACE_PATH");
    return r;
}

// Both stores share one call number, because a call spans begin to end. Even with ten-digit
// numbers the two rows take 154 characters, so the buffer holds them.
std::string rows_of(uint32_t tick, uint32_t call)
{
    char buf[160];
    snprintf(buf, sizeof buf,
             "%u,%u,0x80078A58,0x%08X,0x00000025,0x00000001,0x00000024\n"
             "%u,%u,0x80078A5C,0x%08X,0x00000025,0x00000001,0x00000024\n",
             tick, call, tick, tick, call, 2 * tick);
    return buf;
}

const char HEADER[] = "frame,call,addr,value,t9,at,t8\n";

TEST(WriteTrace, TheRangeFormsTraceTheirTicks)
{
    const std::string dir = test_make_dir("write-trace");
    const struct {
        const char *frames;
        std::vector<uint32_t> traced;
    } cases[] = {
        {"100-102", {100, 101, 102}},
        {"102-100", {102}},          // start above end: the leading number alone
        {"101", {101}},
        {"99-99", {99}},
        {"200-300", {}},            // calls outside the range run untraced
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frames);
        const std::string path = dir + "/" + c.frames + ".csv";
        const Traced t = run(c.frames, path, 98, 104);
        if (c.traced.empty()) {
            EXPECT_EQ(t.csv, "<none>") << "no traced call, no file";
            continue;
        }
        std::string want = HEADER;
        // Only traced calls are numbered: for "100-102" tick 100 is call 1, although ticks 98 and
        // 99 ran before it.
        uint32_t call = 0;
        for (uint32_t tick : c.traced) want += rows_of(tick, ++call);
        EXPECT_EQ(t.csv, want);
        EXPECT_EQ(t.passed.size(), 7u * 3u) << "every store still reaches the context's callback";
    }
    const Traced seven = run("7", dir + "/seven.csv", 5, 8);
    EXPECT_EQ(seven.csv, std::string(HEADER) + rows_of(7, 1));
}

TEST(WriteTrace, OffWithoutAUsableRange)
{
    const std::string dir = test_make_dir("write-trace-off");
    for (const char *frames : {"x", "", (const char *)nullptr}) {
        SCOPED_TRACE(frames ? frames : "(unset)");
        const Traced t = run(frames, dir + "/off.csv", 0, 3);
        EXPECT_EQ(t.csv, "<none>");
        // Four ticks with three stores each give 12.
        EXPECT_EQ(t.passed.size(), 12u);
    }
}

TEST(WriteTrace, AnUnopenablePathIsRetriedAndASymlinkIsNotFollowed)
{
    const std::string dir = test_make_dir("write-trace-link");
    const Traced none = run("1-2", dir + "/missing-folder/t.csv", 0, 3);
    EXPECT_EQ(none.csv, "<none>");
    EXPECT_EQ(none.passed.size(), 12u) << "calls run as without the trace";

    const std::string target = dir + "/target.txt", link = dir + "/link.csv";
    test_write_file(target, "keep me\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The returned text is ignored, since reading the link would read the target anyway; the
    // target is compared directly.
    run("1-2", link, 0, 3);
    EXPECT_EQ(test_read_file(target), "keep me\n");
}

} // namespace
