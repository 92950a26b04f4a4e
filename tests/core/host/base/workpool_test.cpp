// tests/core/host/base/workpool_test.cpp: every item runs once, worker indexes are exclusive and
// bounded, and loops started while one runs finish inline with one warning.
#include "core/host/base/workpool.h"
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

// The pool's size is fixed by its first use in the process: every test asks for 8.
static int pool8(void)
{
    // The tests assert that this count is 8 before they go on: Tally's eight busy slots and the
    // expected indexes 0..7 rest on that size.
    workpool_set_workers(8);
    return workpool_worker_count();
}

TEST(WorkpoolCount, FromRequestAndProcessorCount)
{
    // A request of 0 or less takes half the processors, at least 1 and at most 8: 5 gives 2, 1
    // gives 1, 24 would give 12 and is capped. A positive request ignores the processor count but
    // keeps the cap, so 9 gives 8.
    const struct {
        int requested, cpus, want;
    } cases[] = {
        {0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 2}, {0, 5, 2},
        {0, 16, 8}, {0, 17, 8}, {0, 24, 8}, {-3, 6, 3}, {1, 24, 1}, {8, 1, 8}, {9, 1, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(workpool_count_for(c.requested, c.cpus), c.want)
            << "requested " << c.requested << ", " << c.cpus << " processors";
}

// Shared by the threads of one loop: they count into atomics, and the test compares after the loop
// has returned. caller must be set before the loop starts.
struct Tally {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> busy[8];
    std::atomic<int> overlap{0}, bad_worker{0}, bad_name{0}, max_worker{0};
    std::thread::id caller;
    explicit Tally(size_t n) : runs(n)
    {
        // Before C++20 a default-constructed atomic has no defined value; the vector's elements
        // are value-initialised and start at 0 without help.
        for (auto &b : busy) b = 0;
    }
};

static void count_item(int item, int worker, void *user)
{
    Tally *t = (Tally *)user;
    if (worker < 0 || worker >= 8) {
        t->bad_worker++;
        return;
    }
    // exchange hands back the old value: 1 means another thread is inside an item under this
    // index. The store at the end frees it.
    if (t->busy[worker].exchange(1)) t->overlap++;
    t->runs[(size_t)item]++;
    // A failed exchange reloads seen, so with worker 5 against 3 the loop ends without a store if
    // another thread has put 6 there meanwhile.
    int seen = t->max_worker.load();
    while (worker > seen && !t->max_worker.compare_exchange_weak(seen, worker)) {
    }
    // "tindrel-extract" is itself 15 characters long, so the cut below drops the worker's number
    // and the pool's threads share one expected name.
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    const bool on_caller = std::this_thread::get_id() == t->caller;
    if (on_caller != (worker == 0)) t->bad_worker++;
    // The kernel keeps 15 bytes of a thread's name.
    if (!on_caller && name != ("tindrel-extract" + std::to_string(worker)).substr(0, 15))
        t->bad_name++;
    t->busy[worker] = 0;
}

TEST(Workpool, EveryItemRunsExactlyOnce)
{
    ASSERT_EQ(pool8(), 8);
    for (int count : {0, 1, 7, 8, 9, 100000}) {
        SCOPED_TRACE(count);
        Tally t((size_t)count);
        t.caller = std::this_thread::get_id();
        workpool_parallel_for(count, count_item, &t);
        int wrong = 0;
        for (auto &r : t.runs) wrong += r != 1;
        EXPECT_EQ(wrong, 0) << "items not run exactly once";
        EXPECT_EQ(t.overlap, 0) << "one worker index on two threads at once";
        EXPECT_EQ(t.bad_worker, 0) << "worker 0 must be the caller, 1..7 pool threads";
        EXPECT_EQ(t.bad_name, 0);
        if (count == 1) {
            EXPECT_EQ(t.max_worker, 0) << "one item runs on the caller";
        }
    }
    // count_item would dereference the null pointer if a negative count ran an item.
    workpool_parallel_for(-5, count_item, nullptr);
}

TEST(Workpool, SmallLoopWakesOnlyAsManyWorkersAsItems)
{
    ASSERT_EQ(pool8(), 8);
    // Which threads wake can differ from run to run, hence the repeats; three items need the
    // caller and workers 1 and 2 at most.
    for (int rep = 0; rep < 300; rep++) {
        Tally t(3);
        t.caller = std::this_thread::get_id();
        workpool_parallel_for(3, count_item, &t);
        ASSERT_LE(t.max_worker, 2) << "rep " << rep;
    }
}

struct Nest {
    std::atomic<int> inner_runs{0}, inner_wrong_thread{0}, inner_wrong_worker{0};
};
struct Inner {
    Nest *nest;
    std::thread::id thread;
    int worker;
};
static void inner_item(int, int worker, void *user)
{
    Inner *in = (Inner *)user;
    in->nest->inner_runs++;
    if (std::this_thread::get_id() != in->thread) in->nest->inner_wrong_thread++;
    if (worker != in->worker) in->nest->inner_wrong_worker++;
}
static void outer_item(int, int worker, void *user)
{
    // in can live on this stack because the nested loop has finished its items when it returns.
    Inner in = {(Nest *)user, std::this_thread::get_id(), worker};
    workpool_parallel_for(5, inner_item, &in);
}

struct Gate {
    std::atomic<int> outer_started{0}, second_done{0}, outer_runs{0};
};
static void waiting_item(int item, int, void *user)
{
    Gate *g = (Gate *)user;
    g->outer_runs++;
    // Item 0 keeps the outer loop open until the second loop is done. A second loop that waited
    // for the first would hang the test here.
    if (item == 0) {
        g->outer_started = 1;
        while (!g->second_done) std::this_thread::yield();
    }
}

static int count_of(const std::string &hay, const char *needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

TEST(Workpool, LoopsStartedWhileOneRunsFinishInlineWithOneWarning)
{
    ASSERT_EQ(pool8(), 8);
    // The capture spans both situations, since the single warning covers them together.
    testing::internal::CaptureStderr();

    // From inside items: 64 items each start 5 more, on their own thread and worker index.
    Nest nest;
    workpool_parallel_for(64, outer_item, &nest);
    EXPECT_EQ(nest.inner_runs, 64 * 5);
    EXPECT_EQ(nest.inner_wrong_thread, 0);
    EXPECT_EQ(nest.inner_wrong_worker, 0);

    // From a second thread while the first loop waits for it.
    Gate gate;
    std::thread first([&] { workpool_parallel_for(16, waiting_item, &gate); });
    while (!gate.outer_started) std::this_thread::yield();
    Nest second;
    Inner in = {&second, {}, 0};
    std::thread other([&] {
        in.thread = std::this_thread::get_id();
        workpool_parallel_for(9, inner_item, &in);
        gate.second_done = 1;
    });
    other.join();
    first.join();
    EXPECT_EQ(second.inner_runs, 9);
    EXPECT_EQ(second.inner_wrong_thread, 0);
    EXPECT_EQ(second.inner_wrong_worker, 0) << "outside the pool's items the index is 0";
    EXPECT_EQ(gate.outer_runs, 16);

    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "while another runs"), 1) << log;
}
