// The developer overlay's boot note on the demo disc under Xvfb: asked to open in a run that
// is headless or on the reference renderer, the program says the overlay is inert there; a
// windowed run without the request says nothing of it.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char INERT[] = "--devui-open is inert in this run: the dev config overlay exists only in a "
                     "windowed native-vk session";

TEST(DevuiProgram, OpenRequestIsInertOutsideAWindowedVulkanRun)
{
    const std::string home = test_make_dir("devui-program");
    const std::string program = test_install_program(home);
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult first =
        test_run({program, "--headless", "--ingest", cue, "--frame-limit", "2"}, home, env);
    ASSERT_EQ(first.exit_code, 0) << first.output;

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> extra_env;
        bool inert;
    } cases[] = {
        {{"--headless", "--devui-open", "1"}, {}, true},
        {{"--renderer", "refcore", "--devui-open", "1"}, {}, true},
        {{"--headless"}, {"TINDREL_DEVUI_OPEN=1"}, true},
        {{"--headless", "--devui-open", "0"}, {"TINDREL_DEVUI_OPEN=1"}, false},
        {{"--renderer", "refcore"}, {}, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program, "--disc", cue, "--frame-limit", "20"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> e = env;
        e.insert(e.end(), c.extra_env.begin(), c.extra_env.end());
        const RunResult r = test_run(argv, home, e);
        std::string what;
        for (const auto &a : argv) what += a + " ";
        EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.output;
        EXPECT_EQ(r.output.find(INERT) != std::string::npos, c.inert) << what << "\n" << r.output;
    }
}

} // namespace
