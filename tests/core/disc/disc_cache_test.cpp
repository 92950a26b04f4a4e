// tests/core/disc/disc_cache_test.cpp: the disc cache, one scenario per process of
// disc_cache_probe (the cache exists once per process and never goes back to inactive).
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <map>
#include <sstream>

struct Scenario {
    int exit_code;
    std::string output;             // the probe's facts and the cache's log lines
    std::map<std::string, std::string> facts;
    bool logged(const std::string &text) const { return output.find(text) != std::string::npos; }
};

static Scenario run_scenario(const char *name)
{
    const std::string dir = test_make_dir(name);
    RunResult r = test_run({test_binary_dir() + "/tests/core/disc/disc_cache_probe", name, dir},
                           test_home());
    Scenario s{r.exit_code, r.output, {}};
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') == std::string::npos)
            s.facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
}

static void expect_facts(const Scenario &s, const std::map<std::string, std::string> &want)
{
    EXPECT_EQ(s.exit_code, 0) << s.output;
    for (const auto &[key, value] : want) {
        auto it = s.facts.find(key);
        ASSERT_NE(it, s.facts.end()) << key << "\n" << s.output;
        EXPECT_EQ(it->second, value) << key << "\n" << s.output;
    }
}

// 8 MiB + 1 byte: two chunks, the second holding one byte; reads of resident data (also
// clamped and empty ones) neither wait nor log nor write a pace record.
TEST(DiscCache, TwoChunksAndResidentReads)
{
    const Scenario s = run_scenario("two-chunks");
    expect_facts(s, {{"open", "1"}, {"memory_bytes", "8388609"}, {"track", "0"},
                     {"sector_size", "0"}, {"content", "1"}, {"order", "0,1"},
                     {"reopen", "1"}, {"init_mem_calls", "1"}, {"misses", "0"},
                     {"pace_records", "0"}, {"waits", "0"}, {"observer", "null"},
                     {"observer_sets", "3"}, {"active", "1"}, {"image_bytes", "8388609"}});
    EXPECT_TRUE(s.logged(" boot: disc cache: ")) << s.output;
    EXPECT_TRUE(s.logged("/two.bin (8 MB) loading in the background")) << s.output;
    EXPECT_TRUE(s.logged("[info ] cd: disc cache: 8 MB resident in ")) << s.output;
    EXPECT_FALSE(s.logged("disc cache miss")) << s.output;
}

// A reader of the third chunk of a 16 MiB + 1 byte image is served before the loader's
// in-order scan reaches it; the scan then loads chunk 1 and skips chunk 2.
TEST(DiscCache, WaitingReaderJumpsTheQueue)
{
    const Scenario s = run_scenario("request-first");
    expect_facts(s, {{"open", "1"}, {"order", "0,2,1"}, {"misses", "1"},
                     {"wait_positive", "1"}, {"pace_records", "1"}, {"pace_end", "16777217"},
                     {"pace_waited_positive", "1"}});
    EXPECT_TRUE(s.logged("[warn ] cd: disc cache miss: read [16777216,16777217) waited "))
        << s.output;
    EXPECT_TRUE(s.logged(" ms (2/3 chunks resident)")) << s.output;
}

// A read ending exactly at a chunk boundary needs only the chunks before it; one spanning a
// resident and a missing chunk waits for the missing one only.
TEST(DiscCache, ChunkBoundaries)
{
    const Scenario s = run_scenario("boundaries");
    expect_facts(s, {{"boundary_waited", "0"}, {"order", "0,1,2"}, {"misses", "1"},
                     {"pace_records", "1"}, {"pace_end", "8388618"}});
    EXPECT_TRUE(s.logged("disc cache miss: read [8388598,8388618) waited ")) << s.output;
    EXPECT_TRUE(s.logged(" ms (2/3 chunks resident)")) << s.output;
}

// Stopping while a reader waits releases it (it still counts and logs its miss); the loader
// ends after the chunk it was reading and still logs its fill line.
TEST(DiscCache, StopReleasesAWaitingReader)
{
    const Scenario s = run_scenario("stop-waiting");
    expect_facts(s, {{"released_by_stop", "1"}, {"order", "0"}, {"misses", "1"},
                     {"pace_records", "1"}, {"observer", "null"}, {"active", "1"}});
    EXPECT_TRUE(s.logged("disc cache miss: read [16777216,16777217) waited ")) << s.output;
    EXPECT_TRUE(s.logged(" ms (0/3 chunks resident)")) << s.output;
    EXPECT_TRUE(s.logged("cd: disc cache: 16 MB resident in ")) << s.output;
}

// Refused images leave nothing installed and the cache inactive; a later open tries again.
TEST(DiscCache, RefusedImagesThenARetry)
{
    const Scenario s = run_scenario("failures");
    expect_facts(s, {{"open_null", "0"}, {"open_missing", "0"}, {"open_empty", "0"},
                     {"open_2g", "0"}, {"active_after_failures", "0"}, {"open_one_byte", "1"},
                     {"order", "0"}, {"init_mem_calls", "1"}, {"observer_sets", "1"},
                     {"image_bytes", "1"}, {"active", "1"}});
    EXPECT_TRUE(s.logged("[warn ] cd: disc cache: cannot open ")) << s.output;
    EXPECT_TRUE(s.logged("cd: disc cache: image size 0 unusable")) << s.output;
    EXPECT_TRUE(s.logged("cd: disc cache: image size 2147483648 unusable")) << s.output;
    EXPECT_TRUE(s.logged("(0 MB) loading in the background")) << s.output;
}

// Without a loader thread the image is loaded on the calling thread before open returns.
TEST(DiscCache, InlineLoadWhenNoThread)
{
    const Scenario s = run_scenario("inline");
    expect_facts(s, {{"open", "1"}, {"filled_at_return", "1"}, {"content", "1"},
                     {"order", "0,1"}, {"active", "1"}, {"observer", "null"}});
    EXPECT_TRUE(s.logged("cd: disc cache: SDL_CreateThread failed (no threads here); loading "
                         "inline"))
        << s.output;
}

// A pull that came back short although the file holds the bytes: the reader gets the chunk
// pulled in again from the file, as the log line says, never zeros.
TEST(DiscCache, AShortReadIsServedFromTheFile)
{
    const Scenario s = run_scenario("short-once");
    expect_facts(s, {{"open", "1"}, {"read", "0"}, {"content", "1"}, {"misses", "0"}});
    EXPECT_TRUE(s.logged("cd: disc cache: short read of chunk 1; falling back to the file for it"))
        << s.output;
    EXPECT_TRUE(s.logged("cd: disc cache: chunk 1 read again from ")) << s.output;
}

// An image cut under the loader, and cut again once in memory: nothing crashes and no reader
// waits; what the file still holds reads, and every read of what it lost fails, as the log
// says, never as zeros.
TEST(DiscCache, ACutImageFailsTheReadsOfWhatItLost)
{
    const Scenario s = run_scenario("short-read");
    // The reader's range pulls chunks 1 and 2 again from the file before it gives up on them.
    expect_facts(s, {{"whole_read", "-1"}, {"head_read", "0"}, {"tail_read", "-1"}, {"head", "1"},
                     {"touched", "1"}, {"second_cut_read", "-1"}, {"before_cut_read", "0"},
                     {"order", "0,1,2,1,2"}, {"misses", "0"}, {"waits", "0"}});
    EXPECT_TRUE(s.logged("cd: disc cache: short read of chunk 1; falling back to the file for it"))
        << s.output;
    EXPECT_TRUE(s.logged("cd: disc cache: short read of chunk 2; falling back to the file for it"))
        << s.output;
    EXPECT_TRUE(s.logged("holds only 12582912 of the image's 16777217 bytes; reads past byte "
                         "12582912 fail"))
        << s.output;
    EXPECT_TRUE(s.logged("was cut while the game ran; reads past byte 8388608 fail")) << s.output;
    EXPECT_TRUE(s.logged("cd: disc cache: read [0,16777217) failed: ")) << s.output;
}

// The image is cut between the observer's check of a read and the reader's copy: the copy
// lands on zero pages without a crash, and the check after the copy fails the read.
TEST(DiscCache, ACutDuringTheCopyFailsTheRead)
{
    const Scenario s = run_scenario("cut-during-copy");
    expect_facts(s, {{"open", "1"}, {"copy_check", "cache"}, {"observer", "0"},
                     {"copied_zeros", "1"}, {"after_copy", "-1"}, {"head_copy", "0"},
                     {"observer_after", "-1"}, {"check_after_stop", "cache"},
                     {"after_stop", "-1"}});
    // The loss starts at the page the copy faulted on.
    EXPECT_TRUE(s.logged("was cut while the game ran; reads past byte 8392704 fail")) << s.output;
    EXPECT_TRUE(s.logged("cd: disc cache: read [8392704,8395056) failed: ")) << s.output;
}
