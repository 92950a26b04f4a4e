// The demo disc with the input layer as users meet it: the parity instrument over the
// synthetic pattern, headless and windowed with the thread split, and Escape typed through the
// X server (xdotool) ending a windowed run unless the configuration unbinds quit.
#include "tests/support/test_env.h"
#include <atomic>
#include <chrono>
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
        s_home = test_make_dir("input-demo");
        s_program = test_install_program(s_home);
        const std::string cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
        // The first run ingests the disc and builds its module; later runs boot the library.
        const RunResult first = test_run({s_program, "--headless", "--ingest", cue, "--frame-limit", "2"},
                                         s_home, env({}));
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    static std::vector<std::string> env(std::vector<std::string> extra)
    {
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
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
// window may take a moment to get the keyboard focus) until the run ends or presses runs out.
RunResult run_and_press_escape(const std::string &program, const std::string &home,
                               const std::vector<std::string> &args, const std::vector<std::string> &env,
                               int presses)
{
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
    const RunResult focus = test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                                      "Keltovar", "windowfocus", "--sync"},
                                     home, {});
    EXPECT_EQ(focus.exit_code, 0) << focus.output;
    for (int i = 0; i < presses && !done.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!done.load()) {
            const RunResult key = test_run({"/usr/bin/xdotool", "key", "Escape"}, home, {});
            EXPECT_EQ(key.exit_code, 0) << key.output;
        }
    }
    game.join();
    return run;
}

TEST_F(InputDemo, EscapeThroughTheXServerQuitsUnlessUnbound)
{
    const RunResult quits = run_and_press_escape(s_program, s_home, {"--max-runtime-seconds", "30"}, env({}), 20);
    EXPECT_EQ(quits.exit_code, 0) << quits.output;
    EXPECT_TRUE(has(quits.output, "tindrel-exit: reason=user-quit")) << quits.output;

    const std::string cfg = test_make_dir("unbound") + "/tindrel.toml";
    test_write_file(cfg, "[keys.host]\nquit = \"none\"\n");
    const RunResult stays = run_and_press_escape(
        s_program, s_home, {"--config", cfg, "--max-runtime-seconds", "4"}, env({}), 4);
    EXPECT_EQ(stays.exit_code, 0) << stays.output;
    EXPECT_TRUE(has(stays.output, "tindrel-exit: reason=max-runtime-seconds")) << stays.output;
    EXPECT_FALSE(has(stays.output, "reason=user-quit")) << stays.output;
}

} // namespace
