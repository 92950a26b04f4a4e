// What a player's terminal holds: the demo in the Vulkan window under Xvfb on lavapipe at the
// terminal's default level, driven by a key script (TINDREL_MOUSE_INJECT) in level 10: 2 loads
// the empty slot 0, F engages the free camera and W flies it. The terminal gets the lines a
// player can act on (warnings and errors) and the log file every line: the frame loop's
// progress, the CD calls, the renderer's stalls, each free-camera pose, the empty slot as a
// plain note. The terminal's and the file's lines per level are printed.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The logger's lines of text by level ("info", "warn", ...), and "other" for every other line.
std::map<std::string, int> lines_per_level(const std::string &text)
{
    static const std::regex line(R"(^ *[0-9]+\.[0-9]{4} \[(trace|debug|info |warn |error)\] )");
    std::map<std::string, int> count;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        std::string level = std::regex_search(l, m, line) ? m[1].str() : "other";
        if (level.back() == ' ') level.pop_back();
        count[level]++;
    }
    return count;
}

std::string counts_text(const std::map<std::string, int> &c)
{
    std::string s;
    for (const auto &[level, n] : c) s += " " + level + "=" + std::to_string(n);
    return s;
}

TEST(PlayerTerminal, WarningsAndErrorsOnTheTerminalEveryLineInTheFile)
{
    std::string home, program, failure;
    ASSERT_TRUE(test_booted_demo("player-terminal", &home, &program, &failure)) << failure;
    const std::string dir = test_make_dir("player-terminal-run");
    const std::string log = dir + "/run.log", script = dir + "/keys.txt";
    test_write_file(script, "6000ms keydown 2\n6300ms keyup 2\n"
                            "7000ms keydown F\n7300ms keyup F\n"
                            "7800ms keydown W\n9800ms keyup W\n");
    const RunResult r =
        test_run({program, "--renderer", "vk", "--window", "640x480", "--skip-to-level", "10",
                  "--max-runtime-seconds", "12"},
                 home,
                 test_demo_env({"TINDREL_LOG_TERMINAL=", "TINDREL_LOG_FILE=" + log, "TINDREL_MOUSE_INJECT=" + script}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string file = test_read_file(log);
    const std::map<std::string, int> terminal = lines_per_level(r.output), logged = lines_per_level(file);
    printf("terminal lines:%s\nlog file lines:%s\n", counts_text(terminal).c_str(), counts_text(logged).c_str());

    for (const char *level : {"trace", "debug", "info"})
        EXPECT_EQ(terminal.count(level), 0u) << level << " lines on the terminal\n" << r.output;
    EXPECT_GT(logged.count("info") ? logged.at("info") : 0, 100) << file;
    const struct {
        const char *what, *text;
    } file_only[] = {
        {"the frame loop's progress", "[info ] loop: frame="},
        {"the CD calls", "[info ] thunks: CdControl com="},
        {"the empty slot", "[info ] savestate: slot 0 is empty ("},
        {"the free camera engaging", "[info ] freecam: ON"},
        {"each free-camera pose", "[info ] freecam: pos=("},
    };
    for (const auto &l : file_only) {
        SCOPED_TRACE(l.what);
        EXPECT_TRUE(has(file, l.text)) << file;
        EXPECT_FALSE(has(r.output, l.text)) << r.output;
    }
    EXPECT_FALSE(has(r.output, "[rhi/vk] stall:")) << r.output;
    EXPECT_FALSE(has(file, "for read failed")) << "an empty slot is no error\n" << file;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
}

} // namespace
