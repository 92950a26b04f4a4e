// The developer tools on the demo disc: headless, the write census on the game-state and level
// words and a glitch mark 2.5 s in (paced, so the run's clock reaches it); under Xvfb with the
// picker's keys bound, P turns the picker on, Y fills the level's face under the crosshair and U
// takes it back; the identity audit of level 10's presents, headless.
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

class ToolsDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("tools-demo", &s_home, &s_program, &failure)) << failure;
    }
    static std::vector<std::string> env(std::vector<std::string> extra) { return test_demo_env(extra); }
    static std::string s_home, s_program;
};
std::string ToolsDemo::s_home, ToolsDemo::s_program;

TEST_F(ToolsDemo, WriteCensusAndAGlitchMarkHeadless)
{
    const std::string dir = test_make_dir("tools-demo-run");
    const std::string csv = dir + "/census.csv";
    const RunResult r = test_run({s_program, "--headless", "--frame-limit", "360"}, s_home,
                                 env({"TINDREL_WRITE_CENSUS=800757d8..800757d8,8007596c..8007596c",
                                      "TINDREL_WRITE_CENSUS_OUT=" + csv, "TINDREL_FORCE_PACING=1",
                                      "TINDREL_GLITCH_MARK_AT=2500M"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "[write-census] 2 range(s) -> " + csv + "\n")) << r.output;
    std::istringstream in(test_read_file(csv));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "vbl,seq,addr,size,value,ra,entry,phase,overlay");
    std::vector<std::string> values;
    std::string level_row;
    int rows = 0;
    while (std::getline(in, line)) {
        rows++;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        ASSERT_EQ(f.size(), 9u) << line;
        values.push_back(std::to_string(std::stoul(f[4], nullptr, 16)));
        if (f[2] == "0x8007596C" && f[4] == "0x0000000A") level_row = line;
    }
    for (const char *v : {"13", "1", "0", "10"})
        EXPECT_NE(std::find(values.begin(), values.end(), v), values.end()) << v;
    EXPECT_FALSE(level_row.empty());
    EXPECT_EQ(level_row.find(",none"), std::string::npos) << level_row; // names an overlay
    EXPECT_TRUE(has(r.output, "[write-census] " + std::to_string(rows) + " rows, 0 phase marks\n"))
        << r.output;
    // The mark beside the log: no presents and no walks in a headless run.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("log file: (\\S+)"))) << r.output;
    const std::string mark = (fs::path(m[1].str()).parent_path() / "glitch-mark-0.txt").string();
    ASSERT_TRUE(fs::exists(mark)) << r.output;
    const std::string text = test_read_file(mark);
    for (const char *want : {"\npresents n=0\n", "\nwalks n=0\n", "\nlost presents=0 walks=0\n"})
        EXPECT_TRUE(has(text, want)) << want << text;
    EXPECT_TRUE(has(r.output, "glitch: glitch mark (env): 0 present(s), 0 walk(s) -> " + mark))
        << r.output;
    fs::remove(mark);
}

// Each tick's present made again from the game state is the same picture: one line a tick
// from the first audited frame, the summary at exit, and with a dump threshold of 0 both
// captures written, pictures of the level (not blank) alike pixel for pixel. -1 audits nothing.
TEST_F(ToolsDemo, IdentityAuditOfLevelTen)
{
    const std::string dir = test_make_dir("tools-demo-audit");
    const RunResult r = test_run({s_program, "--headless", "--frame-limit", "1110", "--screenshot-output",
                                  dir + "/shot-{n}.png"},
                                 s_home, env({"TINDREL_IDENT_AUDIT=1100", "TINDREL_IDENT_AUDIT_DUMP=0"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> lines = test_lines_with(r.output, "[ident-audit f=");
    ASSERT_EQ(lines.size(), 5u) << r.output; // a tick every two frames from 1100 to 1110
    for (const std::string &l : lines) EXPECT_TRUE(has(l, " px=0 maxch=0]")) << l;
    EXPECT_TRUE(has(r.output, "[ident-audit] ticks=5 exact=5 (100.00%) p50=0 p90=0 max=0\n")) << r.output;
    const std::string first = lines[0].substr(15, lines[0].find(' ', 15) - 15);
    Picture canon, ident;
    ASSERT_TRUE(canon.load(dir + "/shot-" + first + "-identaudit-canon.png")) << first;
    ASSERT_TRUE(ident.load(dir + "/shot-" + first + "-identaudit-ident.png")) << first;
    EXPECT_EQ(canon.rgb, ident.rgb);
    EXPECT_GT(drawn_below_hud(canon), canon.w * canon.h / 4) << "the level's picture";

    const RunResult off = test_run({s_program, "--headless", "--frame-limit", "30"}, s_home,
                                   env({"TINDREL_IDENT_AUDIT=-1"}));
    ASSERT_EQ(off.exit_code, 0) << off.output;
    EXPECT_FALSE(has(off.output, "[ident-audit")) << off.output;
}

TEST_F(ToolsDemo, PickerKeysUnderXvfb)
{
    const std::string dir = test_make_dir("tools-demo-keys");
    const std::string config = dir + "/tindrel.toml", script = dir + "/keys.txt";
    const std::string session = dir + "/tags.session";
    test_write_file(config, "[keys.host]\nfillpick = \"P\"\nfillpick_fill = \"Y\"\n"
                            "fillpick_undo = \"U\"\n");
    // The game on the main thread pumps once a frame, so the script counts frames; the capture
    // clock presents every tick however busy the machine: level 10 (loaded by frame 330) is
    // drawn when the keys come.
    test_write_file(script, "400 keydown P\n402 keyup P\n"
                            "440 keydown Y\n442 keyup Y\n"
                            "480 keydown U\n482 keyup U\n");
    const RunResult r = test_run({s_program, "--renderer", "vk", "--window", "640x480", "--config", config,
                                  "--skip-to-level", "10", "--record-cfr", "29.913", "--frame-limit", "700"},
                                 s_home,
                                 env({"TINDREL_THREAD_SPLIT=0", "TINDREL_MOUSE_INJECT=" + script,
                                      "TINDREL_FILLPICK_OUT=" + session}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "session -> " + session)) << r.output;
    // Level 10's floor is terrain: the crosshair picks one of its faces, Y fills it and U takes
    // the verdict back, so the session file, rewritten after each, ends with none.
    EXPECT_FALSE(has(r.output, "fillpick: nothing under the crosshair")) << r.output;
    EXPECT_TRUE(has(r.output, "fillpick: FILL level10 sec=")) << r.output;
    EXPECT_TRUE(has(r.output, "fillpick: undo -> CLEAR level10 sec=")) << r.output;
    ASSERT_TRUE(fs::exists(session)) << r.output;
    std::istringstream rows(test_read_file(session));
    for (std::string row; std::getline(rows, row);)
        EXPECT_TRUE(row.empty() || row[0] == '#') << "a verdict left after the undo: " << row;
}

} // namespace
