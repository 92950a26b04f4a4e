// tests/core/platform/fiber_test.cpp: fiber switches keep every callee-saved register and
// both FPU control words, new fibers start clean, stacks are as large as asked and end in a
// guard page, and a switch makes no system call.
#include "core/platform/fiber.h"
#include "core/platform/spawn.h"
#include "tests/support/test_env.h"
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Two sides, the test's own thread and a created fiber, switch back and forth while known patterns
// sit in their registers. A test fills a Hop with the two fibers, passes hop through
// td_call_with_pattern and compares the in and out arrays slot by slot. Fiber bodies ignore their
// argument and find both fibers in a static record, so that record must be filled before the first
// switch. Bodies loop for ever, and a test that gets control back deletes the fiber while it is
// parked in a switch. The system call count comes from a separate probe program run under strace.
extern "C" void td_call_with_pattern(void (*fn)(void *), void *arg, const uint64_t in[8],
                                     uint64_t out[8]);

enum { SLOTS = 8 };
static const char *const SLOT_NAMES[SLOTS] = {"rbx", "rbp", "r12", "r13",
                                              "r14", "r15", "mxcsr", "x87 cw"};

struct Hop {
    PlatFiber *from, *to;
};
static void hop(void *arg)
{
    Hop *h = (Hop *)arg;
    plat_fiber_switch(h->from, h->to);
}

// Distinct values for the two sides in every round: the host rounds toward minus or zero,
// the game flushes denormals and rounds up or to nearest; the x87 words differ in rounding
// and precision. All exceptions stay masked.
static void host_pattern(uint64_t i, uint64_t p[SLOTS])
{
    // The top digit tells the register and the low bits the round, so a swapped register shows as
    // well as a stale one: in round 1 rbx holds 0x1000000000000001 and r15 holds
    // 0x6000000000000001.
    for (int r = 0; r < 6; r++) p[r] = 0x1000000000000000ull * (uint64_t)(r + 1) + i;
    p[6] = 0x1F80 | ((i & 1) ? 0x6000 : 0x2000);
    p[7] = (i & 1) ? 0x0F7F : 0x077F;
}
static void game_pattern(uint64_t i, uint64_t p[SLOTS])
{
    // The product is taken before the xor: in round 0 the first slot is 0xF5F5F5F5FFFFFFFF. The
    // inverted round number keeps the low half far from the host's small counts.
    for (int r = 0; r < 6; r++) p[r] = 0x0A0A0A0A00000000ull * (uint64_t)(r + 1) ^ ~i;
    p[6] = 0x9FC0 | ((i & 1) ? 0x4000 : 0);
    p[7] = (i & 1) ? 0x027F : 0x007F;
}

struct RoundTrips {
    PlatFiber *host, *game;
    uint64_t host_bad[SLOTS], game_bad[SLOTS];
};
static RoundTrips s_rt;

static void count_bad(const uint64_t in[SLOTS], const uint64_t out[SLOTS], uint64_t bad[SLOTS])
{
    // Adds 0 or 1 for each slot, so after many calls bad[s] is the number of rounds in which slot
    // s came back different.
    for (int s = 0; s < SLOTS; s++) bad[s] += in[s] != out[s];
}

static void game_loop(void *)
{
    // Built when the fiber first runs, by which time the test has stored both pointers in s_rt; it
    // lives on the fiber's own stack across the switches.
    Hop back = {s_rt.game, s_rt.host};
    for (uint64_t i = 0;; i++) {
        uint64_t in[SLOTS], out[SLOTS];
        game_pattern(i, in);
        td_call_with_pattern(hop, &back, in, out);
        // Reached only when the host switches in again, so 1,000,000 host rounds compare 999,999
        // game rounds; the last one is still parked in hop when the fiber is deleted.
        count_bad(in, out, s_rt.game_bad);
    }
}

TEST(PlatFiber, RoundTripsKeepCalleeSavedRegistersAndControlWords)
{
    s_rt = RoundTrips{};
    s_rt.host = plat_fiber_thread();
    s_rt.game = plat_fiber_create(256 * 1024, game_loop, nullptr);
    ASSERT_NE(s_rt.game, nullptr);
    Hop there = {s_rt.host, s_rt.game};
    const uint64_t rounds = 1000000;
    for (uint64_t i = 0; i < rounds; i++) {
        uint64_t in[SLOTS], out[SLOTS];
        host_pattern(i, in);
        td_call_with_pattern(hop, &there, in, out);
        count_bad(in, out, s_rt.host_bad);
    }
    for (int s = 0; s < SLOTS; s++) {
        EXPECT_EQ(s_rt.host_bad[s], 0u) << SLOT_NAMES[s] << " lost on the host side";
        EXPECT_EQ(s_rt.game_bad[s], 0u) << SLOT_NAMES[s] << " lost on the game side";
    }
    plat_fiber_delete(s_rt.game);
}

struct FirstLook {
    PlatFiber *host, *self;
    uint32_t mxcsr;
    uint16_t cw;
};
static FirstLook s_first;

static void look_and_return(void *)
{
    uint32_t m;
    uint16_t c;
    // Both words are stored before the fiber does any other work, so they are what the first
    // switch gave it.
    __asm__ volatile("stmxcsr %0" : "=m"(m));
    __asm__ volatile("fnstcw %0" : "=m"(c));
    s_first.mxcsr = m;
    s_first.cw = c;
    for (;;) plat_fiber_switch(s_first.self, s_first.host);
}

TEST(PlatFiber, NewFiberStartsWithDefaultControlWords)
{
    s_first = FirstLook{};
    s_first.host = plat_fiber_thread();
    s_first.self = plat_fiber_create(64 * 1024, look_and_return, nullptr);
    ASSERT_NE(s_first.self, nullptr);
    uint64_t in[SLOTS], out[SLOTS];
    host_pattern(1, in); // the creator runs with odd rounding when it first switches
    Hop there = {s_first.host, s_first.self};
    td_call_with_pattern(hop, &there, in, out);
    // A fiber that inherited its creator's words would see 0x7F80 and 0x0F7F here, the values
    // host_pattern(1) makes.
    EXPECT_EQ(s_first.mxcsr, 0x1F80u);
    EXPECT_EQ(s_first.cw, 0x037Fu);
    EXPECT_EQ(out[6], in[6]) << "the creator's MXCSR came back changed";
    plat_fiber_delete(s_first.self);
}

TEST(PlatFiber, ThreadRecordIsMadeOnce)
{
    PlatFiber *a = plat_fiber_thread();
    EXPECT_EQ(plat_fiber_thread(), a);
    EXPECT_EQ(plat_fiber_stack_bytes(a), 0u);
}

TEST(PlatFiber, CreateRefusesBadArgumentsAndRoundsToPages)
{
    errno = 0;
    EXPECT_EQ(plat_fiber_create(0, look_and_return, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat_fiber_create(4096, nullptr, nullptr), nullptr);
    PlatFiber *f = plat_fiber_create(5000, look_and_return, nullptr);
    ASSERT_NE(f, nullptr);
    // 5000 bytes do not fit one 4096-byte page, so the size goes up to two.
    EXPECT_EQ(plat_fiber_stack_bytes(f), 8192u);
    plat_fiber_delete(f); // never started: deleting it is fine
    plat_fiber_delete(nullptr);
}

// Recursion that keeps each frame's 1 KiB alive, to a chosen depth or for ever.
static volatile int s_unbounded;
static int deep(int depth)
{
    // Volatile, so the compiler must really write the frame and cannot drop the array.
    volatile char frame[1024];
    frame[0] = (char)depth;
    if (depth == 0 && !s_unbounded) return frame[0];
    // Reading the frame after the inner call returns keeps this from becoming a tail call, which
    // would reuse one frame and use no stack.
    return deep(depth - 1) + frame[0];
}

struct Deep {
    PlatFiber *host, *self;
    int depth;
    int done;
};
static Deep s_deep;

static void run_deep(void *)
{
    deep(s_deep.depth);
    s_deep.done = 1;
    for (;;) plat_fiber_switch(s_deep.self, s_deep.host);
}

TEST(PlatFiber, EightMebibyteStackHoldsDeepRecursion)
{
    // Depth 6000 makes 6001 nested frames of at least 1 KiB each, nearly 6 MiB, which fits the 8
    // MiB stack with room for the frames' overhead.
    s_deep = Deep{plat_fiber_thread(), nullptr, 6000, 0};
    s_deep.self = plat_fiber_create(8388608, run_deep, nullptr);
    ASSERT_NE(s_deep.self, nullptr);
    plat_fiber_switch(s_deep.host, s_deep.self);
    EXPECT_EQ(s_deep.done, 1);
    plat_fiber_delete(s_deep.self);
}

TEST(PlatFiberDeathTest, OverflowFaultsOnTheGuardPage)
{
    // The threadsafe style runs the test binary again for the child, so setting s_unbounded below
    // does not reach the other tests in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto overflow = [] {
        s_unbounded = 1;
        // The depth of 1 does not matter: with s_unbounded set the recursion runs past zero until
        // the 64 KiB stack is used up, after some sixty frames.
        s_deep = Deep{plat_fiber_thread(), nullptr, 1, 0};
        s_deep.self = plat_fiber_create(64 * 1024, run_deep, nullptr);
        plat_fiber_switch(s_deep.host, s_deep.self);
        fprintf(stderr, "overflow came back\n");
        // A normal exit satisfies neither expectation below, so recursion that somehow returned
        // fails the test.
        exit(0);
    };
#if defined(TD_SANITIZE)
    // The sanitizer catches the fault and prints a report instead of letting the signal kill the
    // process, so the report's text is matched.
    EXPECT_DEATH(overflow(), "stack-overflow|SEGV");
#else
    EXPECT_EXIT(overflow(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

// strace's -c summary: the calls column of the "total" line.
static long strace_total_calls(const std::string &summary)
{
    // Searching from the end finds the summary's last line; the scan then starts after the newline
    // before it, or at the start of the text if there is none. The fourth number is the count:
    // "100.00 0.002 5 400 total" gives 400.
    const size_t at = summary.rfind(" total");
    if (at == std::string::npos) return -1;
    const size_t line = summary.rfind('\n', at);
    double pct, secs;
    long usecs, calls;
    if (sscanf(summary.c_str() + (line == std::string::npos ? 0 : line + 1), "%lf %lf %ld %ld",
               &pct, &secs, &usecs, &calls) != 4)
        return -1;
    return calls;
}

// Failures come back negative, -2 for no start, -3 for a failed run and -1 for an unreadable
// summary, so the caller's check for a count above zero catches them.
static long syscalls_of_probe(const std::string &dir, const char *round_trips)
{
    const std::string out = dir + "/strace-" + round_trips + ".txt";
    const char *argv[] = {"strace", "-f", "-c", "-o", out.c_str(), TD_FIBER_SWITCH_PROBE,
                          round_trips, nullptr};
    int fd = -1, pid = -1;
    if (plat_spawn(argv, &fd, &pid) != 0) return -2;
    std::string text;
    char buf[4096];
    // The pipe is read to its end before the wait, so a child that prints a lot cannot block on a
    // full pipe while this side waits for it.
    long n;
    while ((n = plat_read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    if (plat_wait_child(pid) != 0) {
        fprintf(stderr, "strace: %s\n", text.c_str());
        return -3;
    }
    return strace_total_calls(test_read_file(out));
}

// The probe makes 0 or 100,000 round trips (200,000 switches); the difference in system
// calls is what the switches themselves cost.
TEST(PlatFiber, SwitchesMakeNoSystemCalls)
{
    // LeakSanitizer refuses to run under ptrace.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const std::string dir = test_make_dir("strace");
    const long idle = syscalls_of_probe(dir, "0");
    const long busy = syscalls_of_probe(dir, "100000");
    ASSERT_GT(idle, 0) << "strace did not run (is it installed? scripts/setup)";
    ASSERT_GT(busy, 0);
    // One system call per switch would add 200,000, so a bound of 100 leaves room for small
    // differences between the runs and still catches it.
    EXPECT_LT(busy - idle, 100) << idle << " calls idle, " << busy << " with the switches";
}
