// Savestates on the demo disc, headless: a state saved in the level and loaded on the title
// screen goes on exactly as the run that never stopped (file and screenshot byte-equal at frame
// 900); so do a resumed handoff, the stress options, rewind and loads the program refuses;
// run-ahead's led frames match the committed ones; the ThunkState self-test passes. The slot
// keys typed by a mouse script save, load and cycle; a rewind on a virtual pad's input replays
// the logged pads and goes on as the pad run without a rewind.
#include "tests/support/test_env.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

class SavestateDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("savestate-demo", &s_home, &s_program, &failure)) << failure;
        s_out = test_pictures_dir("savestate-demo");
        fs::create_directories(s_out);
        // A saves in the level at 600 and goes on to a screenshot at 900; C runs plain.
        s_a = s_out + "/a600.state";
        fs::remove(picture("a"));
        const RunResult a = test_run({s_program, "--headless", "--frame-limit", "910",
                                      "--state-save-on-frame", "600", "--state-save-output", s_a,
                                      "--screenshot-on-frame", "900", "--screenshot-output",
                                      s_out + "/a.png"},
                                     s_home, env());
        ASSERT_EQ(a.exit_code, 0) << a.output;
        ASSERT_TRUE(has(a.output, "saved " + s_a + " (frame=600)")) << a.output;
        const RunResult c = run("c", {});
        ASSERT_EQ(c.exit_code, 0) << c.output;
        s_c_pictures = pictures_drawn(c.output);
        s_c = test_read_file(state("c"));
        ASSERT_EQ(s_c.size(), 5247264u);
    }
    static std::vector<std::string> env(std::vector<std::string> more = {}) { return test_demo_env(more); }
    static std::string state(const std::string &name) { return s_out + "/" + name + "900.state"; }
    static std::string picture(const std::string &name) { return s_out + "/" + name + "-og.png"; }
    // A run to 910 saving its state and a screenshot at 900.
    static RunResult run(const std::string &name, const std::vector<std::string> &extra,
                         const std::vector<std::string> &more_env = {})
    {
        fs::remove(state(name));
        fs::remove(picture(name));
        std::vector<std::string> args = {s_program, "--headless", "--frame-limit", "910",
                                         "--state-save-on-frame", "900", "--state-save-output",
                                         state(name), "--screenshot-on-frame", "900",
                                         "--screenshot-output", s_out + "/" + name + ".png"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test_run(args, s_home, env(more_env));
    }
    static void expect_like_c(const std::string &name)
    {
        EXPECT_TRUE(test_read_file(state(name)) == s_c) << name << "'s state at 900 differs from C's";
        EXPECT_TRUE(test_read_file(picture(name)) == test_read_file(picture("c")))
            << name << "'s screenshot at 900 differs from C's";
    }
    // The exit report's pictures drawn and replaced unseen; -1 when the line is missing.
    static long pictures_drawn(const std::string &out, long *replaced = nullptr)
    {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(R"(pictures: (\d+) drawn, (\d+) replaced unseen)")))
            return -1;
        if (replaced) *replaced = std::stol(m[2]);
        return std::stol(m[1]);
    }
    static std::string s_home, s_program, s_out, s_a, s_c;
    static long s_c_pictures;
};
std::string SavestateDemo::s_home, SavestateDemo::s_program, SavestateDemo::s_out,
    SavestateDemo::s_a, SavestateDemo::s_c;
long SavestateDemo::s_c_pictures;

TEST_F(SavestateDemo, ALevelStateLoadedOnTheTitleGoesOnAsTheRunThatNeverStopped)
{
    const RunResult b = run("b", {"--state-load-on-frame", "100", "--state-load-input", s_a});
    ASSERT_EQ(b.exit_code, 0) << b.output;
    EXPECT_TRUE(has(b.output, "loaded " + s_a + " (frame=600)")) << b.output;
    expect_like_c("b");
    EXPECT_TRUE(test_read_file(picture("a")) == test_read_file(picture("c")))
        << "A's screenshot at 900 differs from C's";
}

TEST_F(SavestateDemo, HandoffStressAndRewindGoOnAsThePlainRun)
{
    const std::string handoff = s_out + "/handoff.state";
    fs::copy_file(s_a, handoff, fs::copy_options::overwrite_existing);
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {"resume", {"--resume-handoff", handoff}, "session resumed at frame 600"},
        {"stress", {"--state-stress", "1"}, "stress: 1 roundtrips (f="},
        {"stressrewind", {"--state-stress-rewind", "30"}, "stress-rewind: 1 rollbacks (back to f="},
        {"rewind", {"--rewind", "30", "--rewind-hold", "700:50"}, "hold 50/50 at f="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.name, c.args);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        expect_like_c(c.name);
    }
    EXPECT_FALSE(fs::exists(handoff)) << "a resumed handoff deletes its file";
}

std::string patched(const std::string &good, size_t off, uint32_t v)
{
    std::string b = good;
    memcpy(&b[off], &v, 4);
    return b;
}

TEST_F(SavestateDemo, RefusedLoadsLeaveTheRunAsItWas)
{
    const std::string good = test_read_file(s_a);
    std::string foreign = good;
    memcpy(&foreign[8], "0123456789abcdef0123456789abcd", 30);
    const struct {
        const char *name;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 100), "short read in game-extra"},
        {"version", patched(good, 4, 4), "version 4 not supported (expected 3)"},
        {"identity", foreign, "identity mismatch (file=0123456789abcdef0123456789abcd, this build="},
        {"magic", patched(good, 0, 0x12345678u), "bad magic 0x12345678 (expected 0x31765354)"},
        {"ra", patched(good, 100 + 4 * 31, 0x80091000u), "saved while the game waited at ra=0x80091000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = s_out + "/bad-" + c.name + ".state";
        test_write_file(p, c.bytes);
        const RunResult r = run(c.name, {"--state-load-on-frame", "500", "--state-load-input", p});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        expect_like_c(c.name);
    }
}

// A state path that is not a regular file is refused at once (a FIFO would hold the game until
// a writer came), for the one-shot load and for a resumed handoff; the run goes on as C's.
TEST_F(SavestateDemo, StatePathsThatAreNotRegularFilesAreRefused)
{
    const std::string fifo = s_out + "/fifo.state";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {"fifo", {"--state-load-on-frame", "500", "--state-load-input", fifo},
         ": not a regular file; load refused — running state untouched"},
        {"folder", {"--state-load-on-frame", "500", "--state-load-input", s_out},
         ": not a regular file; load refused — running state untouched"},
        {"fifohandoff", {"--resume-handoff", fifo}, "resume load failed (" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.name, c.args);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        expect_like_c(c.name);
    }
    EXPECT_TRUE(fs::is_fifo(fifo)) << "a refused handoff keeps its path";
    fs::remove(fifo);
}

TEST_F(SavestateDemo, RunAheadPredictionsMatchTheCommittedFrames)
{
    const RunResult r = run("runahead", {"--runahead", "2"}, {"TINDREL_RA_PREDICT_CHECK=2"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "armed: leading presentation by 2 tick(s)")) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(\[ra-predict\] checked=(\d+) mismatch=0 )")))
        << r.output;
    EXPECT_GT(std::stoi(m[1]), 0);
    // Header, CPU, RAM and scratchpad as C's; VRAM holds the led picture read back.
    const std::string ra = test_read_file(state("runahead"));
    const size_t upto_vram = 100 + 528 + 0x200000 + 1024;
    ASSERT_EQ(ra.size(), s_c.size());
    EXPECT_TRUE(ra.compare(0, upto_vram, s_c, 0, upto_vram) == 0);
    // Only the last led frame of each lead is drawn: as many pictures as C drew, and one more
    // for the VBL the game entered play in (it began unled, so its own picture was drawn too).
    long replaced = 0;
    const long drawn = pictures_drawn(r.output, &replaced);
    ASSERT_GT(s_c_pictures, 0);
    EXPECT_GE(drawn, s_c_pictures) << r.output;
    EXPECT_LE(drawn, s_c_pictures + 1) << r.output;
    EXPECT_GT(replaced, 0) << r.output;
}

TEST_F(SavestateDemo, ArmedHandoffIsReportedOnceAndSelftestPasses)
{
    RunResult r = run("armed", {}, {"TINDREL_HANDOFF_AT=300"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "armed at frame 300")) << r.output;
    const std::string line = "process handoff is POSIX-only for now";
    const size_t at = r.output.find(line);
    EXPECT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(line, at + 1), std::string::npos) << r.output;
    expect_like_c("armed");

    r = test_run({s_program, "--headless", "--frame-limit", "30"}, s_home,
                 env({"TINDREL_THUNK_STATE_SELFTEST=1"}));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "thunk-state selftest: PASS (172 bytes, ")) << r.output;
}

// Pump iterations are passes in a headless run: 1 saves slot 0 near frame 700, 2 loads it
// near 760 (back to 700), 3 moves to slot 1.
TEST_F(SavestateDemo, SlotKeysFromAMouseScript)
{
    const std::string script = s_out + "/slot-keys.txt";
    test_write_file(script, "700 keydown 1\n702 keyup 1\n760 keydown 2\n762 keyup 2\n"
                            "800 keydown 3\n802 keyup 3\n");
    const RunResult r = run("keys", {}, {"TINDREL_MOUSE_INJECT=" + script});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "TINDREL_MOUSE_INJECT: 6 lines from")) << r.output;
    EXPECT_TRUE(has(r.output, "slot0.state (frame=70")) << r.output;
    EXPECT_TRUE(has(r.output, "active slot -> 1 (empty)")) << r.output;
    expect_like_c("keys");
}

TEST_F(SavestateDemo, ARewindReplaysTheLoggedPadInput)
{
    const std::vector<std::string> pad_env = {"TINDREL_INPUT_VGAMEPAD=1"};
    const RunResult pad = run("pad", {"--no-card"}, pad_env);
    ASSERT_EQ(pad.exit_code, 0) << pad.output;
    const RunResult rw = run("padrewind", {"--no-card", "--rewind", "30", "--rewind-hold", "700:50"},
                             pad_env);
    ASSERT_EQ(rw.exit_code, 0) << rw.output;
    EXPECT_TRUE(has(rw.output, "hold 50/50 at f=")) << rw.output;
    EXPECT_FALSE(has(rw.output, "no keyframe covers")) << rw.output;
    EXPECT_TRUE(test_read_file(state("padrewind")) == test_read_file(state("pad")))
        << "the rewound pad run's state at 900 differs from the pad run's";
    EXPECT_TRUE(test_read_file(picture("padrewind")) == test_read_file(picture("pad")));
    EXPECT_TRUE(test_read_file(state("pad")) != s_c) << "the pad drove the game";
}

} // namespace
