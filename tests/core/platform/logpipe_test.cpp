// The stderr pipe: a flush copies out what was written before it on the caller's thread, in
// the order written; a stop copies out what was queued even when the drain thread comes back
// only after its time bound.
#include "core/platform/logpipe.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct Copied {
    std::mutex lock;
    std::string bytes;
    std::atomic<int> chunks{0};
    std::atomic<int> hold_first_ms{0}; // the drain sleeps this long inside its first chunk
};
Copied s_copied;

size_t on_chunk(char *buf, size_t n, void *)
{
    {
        std::lock_guard<std::mutex> g(s_copied.lock);
        s_copied.bytes.append(buf, n);
    }
    if (s_copied.chunks.fetch_add(1) == 0 && s_copied.hold_first_ms.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s_copied.hold_first_ms.load()));
    return n;
}

std::string copied()
{
    std::lock_guard<std::mutex> g(s_copied.lock);
    return s_copied.bytes;
}

void write_stderr(const std::string &s) { ASSERT_EQ(write(2, s.data(), s.size()), (ssize_t)s.size()); }

// The pipe's saved stderr points at a file of the test's, so the copies stay out of the output.
PlatLogPipe start(const std::string &dir, int hold_first_ms)
{
    s_copied.bytes.clear();
    s_copied.chunks = 0;
    s_copied.hold_first_ms = hold_first_ms;
    PlatLogPipe p;
    EXPECT_EQ(plat_logpipe_prepare(&p, 65536), 0);
    const int file = plat_open_log_file((dir + "/terminal.txt").c_str());
    EXPECT_GE(file, 0);
    dup2(file, p.saved_stderr);
    plat_close(file);
    EXPECT_EQ(plat_logpipe_start(&p, "test-log", on_chunk, nullptr), 0);
    return p;
}

TEST(PlatLogPipe, FlushCopiesEverythingWrittenBeforeItInOrder)
{
    const std::string dir = test_make_dir("logpipe-flush");
    PlatLogPipe p = start(dir, 0);
    std::string want;
    for (int i = 0; i < 2000; i++) {
        const std::string line = "line " + std::to_string(i) + "\n";
        write_stderr(line);
        want += line;
        if (i % 500 == 499) {
            ASSERT_EQ(plat_logpipe_flush(), 0);
            EXPECT_EQ(copied(), want) << "after line " << i;
        }
    }
    plat_logpipe_stop(&p);
    EXPECT_EQ(copied(), want);
    EXPECT_EQ(test_read_file(dir + "/terminal.txt"), want);
    EXPECT_EQ(plat_logpipe_flush(), 0) << "no pipe running";
}

// The drain is held inside its first chunk past the stop's one-second bound, so it ends without
// reading again: the second line, queued before the stop, must still be copied.
TEST(PlatLogPipe, StopCopiesWhatWasQueuedAfterALateDrain)
{
    const std::string dir = test_make_dir("logpipe-stop");
    PlatLogPipe p = start(dir, 1500);
    write_stderr("first\n");
    while (s_copied.chunks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    write_stderr("second\n");
    plat_logpipe_stop(&p);
    EXPECT_EQ(copied(), "first\nsecond\n");
    EXPECT_EQ(test_read_file(dir + "/terminal.txt"), "first\nsecond\n");
}

} // namespace
