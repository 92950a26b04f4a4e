// The demo disc with the input layer as users meet it: the parity instrument over the
// synthetic pattern, headless and windowed with the thread split, Escape typed through the
// X server (xdotool) ending a windowed run unless the configuration unbinds quit, keys typed
// there pressing their own buttons, mouse scripts (TINDREL_MOUSE_INJECT) under the input lock
// and pausing a windowed run, and the demo's rumble reaching virtual gamepads headless.
#include "tests/support/test_env.h"
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The engaged count of a "parity PASS: %u frames, %u engaged, 0 mismatches" line, or -1.
long engaged_of(const std::string &out)
{
    const size_t at = out.find("parity PASS: ");
    if (at == std::string::npos) return -1;
    const size_t comma = out.find(" frames, ", at);
    if (comma == std::string::npos) return -1;
    return strtol(out.c_str() + comma + 9, nullptr, 10);
}

class InputDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("input-demo", &s_home, &s_program, &failure)) << failure;
    }
    static std::vector<std::string> env(std::vector<std::string> extra) { return test_demo_env(extra); }
    static std::string s_home, s_program;
};
std::string InputDemo::s_home, InputDemo::s_program;

TEST_F(InputDemo, ParityOverTheSyntheticPattern)
{
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *verdict;
        const char *split;
    } cases[] = {
        {"headless", {"--headless"}, {"TINDREL_INPUT_SYNTH=1"}, "parity PASS: ", nullptr},
        {"windowed", {}, {"TINDREL_INPUT_SYNTH=1"}, "parity PASS: ",
         "thread split: main owns window+pump, worker owns the sim"},
        {"headless, nothing pressed", {"--headless"}, {}, "parity VACUOUS: ", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {s_program, "--frame-limit", "600"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> e = c.env;
        e.push_back("TINDREL_INPUT_PARITY=1");
        const RunResult r = test_run(argv, s_home, env(e));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "tindrel-exit: reason=frame-limit frames=600")) << r.output;
        EXPECT_TRUE(has(r.output, c.verdict)) << r.output;
        EXPECT_FALSE(has(r.output, "ORDERING:")) << r.output;
        EXPECT_FALSE(has(r.output, "parity MISMATCH")) << r.output;
        if (c.split) {
            EXPECT_TRUE(has(r.output, c.split)) << r.output;
        }
        if (std::string(c.verdict) == "parity PASS: ") {
            EXPECT_GT(engaged_of(r.output), 0) << r.output;
        }
    }
}

// Runs the program windowed and, once its window shows, types Escape into it a few times (the
// window may take a moment to get the keyboard focus) until the run ends or presses runs out;
// *typed counts the presses the X server took (on a busy machine a connection is now and then
// refused, and that press is tried again at the next one).
RunResult run_and_press_escape(const std::string &program, const std::string &home,
                               const std::vector<std::string> &args, const std::vector<std::string> &env,
                               int presses, int *typed)
{
    *typed = 0;
    RunResult run;
    std::atomic<int> done{0};
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::thread game([&] {
        run = test_run(argv, home, env);
        done.store(1);
    });
    // test_run's pipes are inheritable: xdotool is started only once the program has been
    // spawned, so the program never holds xdotool's output pipe open.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    RunResult focus = {-1, ""};
    for (int attempt = 0; attempt < 5 && focus.exit_code != 0; attempt++)
        focus = test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                          "windowfocus", "--sync"},
                         home, {});
    EXPECT_EQ(focus.exit_code, 0) << focus.output;
    for (int i = 0; i < presses && !done.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!done.load() && test_run({"/usr/bin/xdotool", "key", "Escape"}, home, {}).exit_code == 0) ++*typed;
    }
    game.join();
    return run;
}

TEST_F(InputDemo, EscapeThroughTheXServerQuitsUnlessUnbound)
{
    int typed = 0;
    const RunResult quits =
        run_and_press_escape(s_program, s_home, {"--max-runtime-seconds", "30"}, env({}), 20, &typed);
    EXPECT_GE(typed, 1);
    EXPECT_EQ(quits.exit_code, 0) << quits.output;
    EXPECT_TRUE(has(quits.output, "tindrel-exit: reason=user-quit")) << quits.output;

    const std::string cfg = test_make_dir("unbound") + "/tindrel.toml";
    test_write_file(cfg, "[keys.host]\nquit = \"none\"\n");
    const RunResult stays = run_and_press_escape(
        s_program, s_home, {"--config", cfg, "--max-runtime-seconds", "4"}, env({}), 4, &typed);
    EXPECT_GE(typed, 1) << "no Escape reached the unbound run";
    EXPECT_EQ(stays.exit_code, 0) << stays.output;
    EXPECT_TRUE(has(stays.output, "tindrel-exit: reason=max-runtime-seconds")) << stays.output;
    EXPECT_FALSE(has(stays.output, "reason=user-quit")) << stays.output;
}

// The button words of a movie recording's "bk2-record: frame N: press=[..] release=[..]
// bits=0x...." lines, in order.
std::vector<unsigned> recorded_words(const std::string &out)
{
    std::vector<unsigned> words;
    for (size_t at = 0; (at = out.find("bk2-record: frame ", at)) != std::string::npos; at++) {
        const size_t bits = out.find(" bits=0x", at);
        const size_t eol = out.find('\n', at);
        if (bits == std::string::npos || bits > eol) continue;
        words.push_back((unsigned)strtoul(out.c_str() + bits + 8, nullptr, 16));
    }
    return words;
}

// Keys typed through the X server press their own buttons on port 1, as a movie recording of
// the run shows: the right Shift and Ctrl press R1 and R2 alone, the left ones L1 and L2, and
// the second key of a key array binds too. The right modifiers go by their keycodes (the X
// server's evdev codes): by name, xdotool also presses the modifier's first key, the left one.
TEST_F(InputDemo, KeysThroughTheXServerPressTheirOwnButtons)
{
    const std::string dir = test_make_dir("own-buttons");
    test_write_file(dir + "/tindrel.toml", "[keys.pad]\ncross = [\"C\", \"K\"]\n");
    const struct {
        const char *key;
        unsigned word;
    } keys[] = {
        {"62", 0xF7FF},        // Right Shift: R1
        {"105", 0xFDFF},       // Right Ctrl: R2
        {"Shift_L", 0xFBFF},   // L1
        {"Control_L", 0xFEFF}, // L2
        {"k", 0xBFFF},         // Cross, the array's second key
    };
    RunResult run;
    std::atomic<int> done{0};
    const std::string log = dir + "/run.log";
    std::thread game([&] {
        run = test_run({s_program, "--config", dir + "/tindrel.toml", "--max-runtime-seconds", "240",
                        "--bk2-record", dir + "/keys.bk2", "--log-file", log},
                       s_home, env({}));
        done.store(1);
    });
    // The game polls its pad once its frames run; a busy machine or a sanitizer build may take
    // many seconds to get there and stalls in its first frames, so the keys wait for the loop's
    // line of frame 65 in the log.
    bool started = false;
    for (int i = 0; i < 1800 && !done.load() && !started; i++) {
        started = test_read_file(log).find("loop: frame=65 ") != std::string::npos;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(started) << "the game's loop never reached frame 65";
    const RunResult focus = test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                                      "Keltovar", "windowfocus", "--sync"},
                                     s_home, {});
    EXPECT_EQ(focus.exit_code, 0) << focus.output;
    // The loop logs a line every 64 frames: a key is held, and then left up, until the log has
    // a new one (and at least three seconds and one second), so the loop's latch sees both
    // even on a busy machine.
    auto loop_lines = [&] {
        const std::string text = test_read_file(log);
        size_t n = 0;
        for (size_t at = text.find("loop: frame="); at != std::string::npos;
             at = text.find("loop: frame=", at + 1))
            n++;
        return n;
    };
    auto wait_frames = [&](int at_least_s) {
        const size_t before = loop_lines();
        std::this_thread::sleep_for(std::chrono::seconds(at_least_s));
        for (int i = 0; i < 1200 && !done.load() && loop_lines() == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    for (const auto &k : keys) {
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keydown", k.key}, s_home, {}).exit_code, 0) << k.key;
        wait_frames(3);
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keyup", k.key}, s_home, {}).exit_code, 0) << k.key;
        wait_frames(1);
    }
    for (int i = 0; i < 20 && !done.load(); i++) {
        test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    game.join();
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run.output, "tindrel-exit: reason=user-quit")) << run.output;
    // The native window alone took the keys: RefCore has none of its own in this run.
    EXPECT_TRUE(has(run.output, "RefX_Initialise: null-GPU (library-only: no window/GL)")) << run.output;
    std::vector<unsigned> want;
    for (const auto &k : keys) {
        want.push_back(k.word);
        want.push_back(0xFFFF);
    }
    EXPECT_EQ(recorded_words(run.output), want) << run.output;
}

// A script's mouse motion passes the input lock; a "down" without a button is a bad line.
TEST_F(InputDemo, AMouseScriptUnderTheInputLock)
{
    const std::string script = test_make_dir("mouse-lock") + "/lock.txt";
    test_write_file(script, "100ms rel 3 0\n200ms rel 2 0\n300ms down\n");
    // The run ends at a frame, however long the machine takes to get there.
    const RunResult r = test_run({s_program, "--input-lock", "1", "--frame-limit", "240"},
                                 s_home, env({"TINDREL_MOUSE_INJECT=" + script}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "thread split: main owns window+pump")) << r.output;
    EXPECT_TRUE(has(r.output, "TINDREL_MOUSE_INJECT: 2 lines from " + script)) << r.output;
    EXPECT_TRUE(has(r.output, "TINDREL_MOUSE_INJECT: " + script + ":3: bad line: 300ms down"))
        << r.output;
    const size_t at = r.output.find("tindrel-input: lock=1 ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
    const std::string end = "mouse_motion=(5, 0)";
    EXPECT_TRUE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
        << line;
}

// F7 typed by the script pauses and resumes the windowed game; Escape then quits.
TEST_F(InputDemo, TheScriptPausesResumesAndQuits)
{
    const std::string script = test_make_dir("mouse-pause") + "/pause.txt";
    // Each key is held for half a second, so a pass of the loop sees it even on a busy machine;
    // the first press comes 5 s in, after the first frames' stall of a sanitizer build.
    test_write_file(script, "5000ms keydown F7\n5500ms keyup F7\n6500ms keydown F7\n"
                            "7000ms keyup F7\n8000ms keydown Escape\n");
    const RunResult r = test_run({s_program, "--max-runtime-seconds", "30"}, s_home,
                                 env({"TINDREL_MOUSE_INJECT=" + script}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t paused = r.output.find("paused at tindrel_frame=");
    const size_t resumed = r.output.find("resumed at tindrel_frame=");
    ASSERT_NE(paused, std::string::npos) << r.output;
    ASSERT_NE(resumed, std::string::npos) << r.output;
    EXPECT_LT(paused, resumed);
    EXPECT_EQ(strtoul(r.output.c_str() + paused + 24, nullptr, 10),
              strtoul(r.output.c_str() + resumed + 25, nullptr, 10))
        << "no frame runs while paused";
    EXPECT_TRUE(has(r.output, "tindrel-exit: reason=user-quit")) << r.output;
}

// The demo registers its actuator bytes once and sets them while Cross is held; frame 646 lies
// inside a Cross press of the virtual pad's pattern.
TEST_F(InputDemo, RumbleReachesTheVirtualPadsRecorder)
{
    const RunResult r = test_run({s_program, "--headless", "--frame-limit", "646", "--vibration", "10"},
                                 s_home, env({"TINDREL_INPUT_VGAMEPAD=2"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "recorder: pad 0 live=1, ")) << r.output;
    EXPECT_FALSE(has(r.output, "recorder: pad 0 live=1, 0 callback(s)")) << r.output;
    EXPECT_TRUE(has(r.output, "last pair {low 36450, high 65535}")) << r.output;
    const size_t staging = r.output.find("slot-0 staging: ");
    ASSERT_NE(staging, std::string::npos) << r.output;
    EXPECT_GT(strtoul(r.output.c_str() + staging + 16, nullptr, 10), 0u);
    EXPECT_TRUE(has(r.output, "check(s), 0 mismatch(es)")) << r.output;
    const size_t present = r.output.find("pad slots present (VBLs): p1=");
    ASSERT_NE(present, std::string::npos) << r.output;
    const size_t p2 = r.output.find(" p2=", present);
    EXPECT_GT(strtoul(r.output.c_str() + p2 + 4, nullptr, 10), 0u) << r.output;
    const size_t pair = r.output.find("p1/p2=");
    ASSERT_NE(pair, std::string::npos) << r.output;
    EXPECT_GT(strtoul(r.output.c_str() + pair + 6, nullptr, 10), 0u) << r.output;
    const size_t recorder = r.output.find("recorder: pad 0 ");
    const size_t last = r.output.find("last pair {", recorder);
    EXPECT_EQ(r.output.compare(last, 33, "last pair {low 36450, high 65535}"), 0)
        << "the recorder's last pair: " << r.output.substr(last, 40);
}

} // namespace
