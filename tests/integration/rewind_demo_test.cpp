// Rewind on the demo disc as a player holds it: after 20 s of play (1,200 VBLs) the rewind is
// held for 3 s (180 VBLs). Each VBL of the hold steps back two frames and shows that frame: its
// gameplay-hash line is the one the way in logged for the same frame, in reverse order, and the
// picture shown is the one the way in showed there. The hold is scripted by frames (the
// program's --rewind-hold, and Backspace from an input script counted in passes), so a busy
// machine changes nothing of what is checked.
#include "tests/support/terrain_pictures.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

struct HashRow {
    uint32_t frame;
    std::string hash;
};

std::vector<HashRow> hash_rows(const std::string &path)
{
    std::vector<HashRow> rows;
    std::istringstream in(test_read_file(path));
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        const size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        rows.push_back({(uint32_t)std::stoul(line.substr(0, a)), line.substr(b + 1, c - b - 1)});
    }
    return rows;
}

// The frames logged while the frame counter went back: each two below the one before, with the
// hash the way in logged for it. Returns how many there were.
int expect_rewound_as_on_the_way_in(const std::vector<HashRow> &rows)
{
    std::map<uint32_t, std::string> way_in;
    size_t i = 0;
    for (; i < rows.size(); i++) {
        if (i && rows[i].frame < rows[i - 1].frame) break;
        way_in[rows[i].frame] = rows[i].hash;
    }
    int back = 0;
    for (; i < rows.size() && rows[i].frame < rows[i - 1].frame; i++, back++) {
        SCOPED_TRACE("rewound to frame " + std::to_string(rows[i].frame));
        EXPECT_EQ(rows[i].frame + 2, rows[i - 1].frame) << "one step of two frames a VBL";
        EXPECT_TRUE(way_in.count(rows[i].frame) && rows[i].hash == way_in[rows[i].frame])
            << "not the way in's hash";
    }
    return back;
}

class RewindDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
        s_home = test_make_dir("rewind-demo");
        std::string failure;
        s_program = test_install_booted_program(s_home, &failure);
        ASSERT_FALSE(s_program.empty()) << failure;
        s_out = test_binary_dir() + "/test-pictures/rewind-demo";
        fs::create_directories(s_out);
    }
    static std::vector<std::string> env(std::vector<std::string> more = {})
    {
        more.push_back("SDL_AUDIODRIVER=dummy");
        more.push_back("ALSOFT_DRIVERS=null");
        more.push_back("VK_ICD_FILENAMES=/nonexistent/no-driver.json");
        return more;
    }
    static std::string s_home, s_program, s_out;
};
std::string RewindDemo::s_home, RewindDemo::s_program, RewindDemo::s_out;

// In the reference renderer's window: the pictures of the hold are whole, each the way in's.
TEST_F(RewindDemo, HeldInTheWindowEveryStepShowsAFrameOfTheWayIn)
{
    const std::string hashes = s_out + "/window.csv";
    // Tick-keyed: a picture shown during the hold (about 40 steps in). Frame-keyed: the way
    // in's pictures around the frame that step reaches (each taken at the present after its
    // target, so the file names the target and the log line the frame shown).
    const std::string way_in = "1109,1111,1113,1115,1117,1119,1121";
    for (const auto &e : fs::directory_iterator(s_out))
        if (e.path().extension() == ".png") fs::remove(e.path());
    const RunResult held = test_run(
        {s_program, "--frame-limit", "1300", "--rewind", "10", "--rewind-hold", "1200:180",
         "--input-lock", "--gameplay-hash-log", hashes, "--screenshot-on-frame", way_in,
         "--screenshot-output", s_out + "/way-in-{n}.png"},
        s_home, env());
    ASSERT_EQ(held.exit_code, 0) << held.output;
    EXPECT_TRUE(has(held.output, "hold 180/180 at f=")) << held.output;
    EXPECT_FALSE(has(held.output, "no keyframe covers")) << held.output;
    EXPECT_EQ(expect_rewound_as_on_the_way_in(hash_rows(hashes)), 180);

    const RunResult shown = test_run(
        {s_program, "--frame-limit", "1300", "--rewind", "10", "--rewind-hold", "1200:180",
         "--input-lock", "--screenshot-on-tick", "641", "--screenshot-output",
         s_out + "/held-{n}.png"},
        s_home, env());
    ASSERT_EQ(shown.exit_code, 0) << shown.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown.output, m,
                                  std::regex(R"(wrote (\S+) on frame (\d+) tick \d+ \(target=641, tick-keyed\))")))
        << shown.output;
    const std::string held_picture = m[1];
    const int held_frame = std::stoi(m[2]);
    EXPECT_LT(held_frame, 1200) << "the picture was taken during the hold";
    // The picture a step to F shows is the one the game submitted on the way to F, which the
    // way in showed from frame F - 1 on.
    const std::regex line(R"(wrote (\S+) on frame (\d+) tick \d+ \(target=\d+, frame-keyed\))");
    std::string way_in_picture;
    for (auto it = std::sregex_iterator(held.output.begin(), held.output.end(), line);
         it != std::sregex_iterator(); ++it)
        if (std::stoi((*it)[2]) == held_frame - 1) way_in_picture = (*it)[1];
    ASSERT_FALSE(way_in_picture.empty()) << "no way-in picture of frame " << held_frame - 1 << ":\n"
                                         << held.output;
    EXPECT_TRUE(test_read_file(held_picture) == test_read_file(way_in_picture))
        << held_picture << " differs from " << way_in_picture;
}

// In the native (Vulkan) window, the hold counted in VBLs: each step reaches two frames back, so
// 180 VBLs held take the game 360 frames back, and the picture a step shows is the whole one
// the way in showed at that frame (the cube and the HUD over the floor), not a part of it.
TEST_F(RewindDemo, HeldInTheNativeWindowEveryStepShowsTheWholeFrame)
{
    const std::string dir = s_out + "/native";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string hashes = dir + "/native.csv";
    std::string way_in;
    for (int f = 1106; f <= 1126; f++)
        way_in += (way_in.empty() ? "" : ",") + std::to_string(f);
    const std::vector<std::string> native = {s_program, "--renderer", "vk", "--window", "640x480",
                                             "--frame-limit", "1300", "--rewind", "10",
                                             "--rewind-hold", "1200:180", "--input-lock",
                                             "--perf-stats", "off", "--version-osd", "off"};
    const auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = native;
        argv.insert(argv.end(), more.begin(), more.end());
        return test_run(argv, s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    };
    const RunResult r = run({"--gameplay-hash-log", hashes, "--screenshot-on-frame", way_in,
                             "--screenshot-output", dir + "/way-in-{n}.png"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    EXPECT_TRUE(has(r.output, "hold 180/180 at f=842 ")) << r.output;
    EXPECT_EQ(expect_rewound_as_on_the_way_in(hash_rows(hashes)), 180);

    const RunResult shown = run({"--screenshot-on-tick", "641", "--screenshot-output", dir + "/held-{n}.png"});
    ASSERT_EQ(shown.exit_code, 0) << shown.output;
    EXPECT_FALSE(has(shown.output, "[rhi/vk] validation:")) << shown.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown.output, m,
                                  std::regex(R"(wrote \S+ on frame (\d+) tick \d+ \(target=641, tick-keyed\))")))
        << shown.output;
    const int held_frame = std::stoi(m[1]);
    ASSERT_GE(held_frame, 1108);
    ASSERT_LE(held_frame, 1124) << "the picture was taken during the hold, among the way in's";
    Picture held;
    ASSERT_TRUE(held.load(dir + "/held-641-vk.png"));
    // The native draw runs a demo frame ahead of the frame counter's picture: the closest of
    // the way in's pictures around the frame stands for it.
    double best = 0;
    int best_frame = 0;
    for (int f = held_frame - 2; f <= held_frame + 2; f++) {
        Picture p;
        const std::string path = dir + "/way-in-" + std::to_string(f) + "-vk.png";
        ASSERT_TRUE(p.load(path)) << path;
        const double share = share_within_8(p, held);
        if (share > best) best = share, best_frame = f;
    }
    printf("held picture on frame %d: %.1f%% of the way in's frame %d within one 5-bit step\n",
           held_frame, best * 100, best_frame);
    EXPECT_GE(best, 0.95) << "the rewound frame's picture is not the way in's";
}

// Headless, Backspace held from an input script (a pass is a VBL): the key's own path.
TEST_F(RewindDemo, BackspaceHeldFromAnInputScript)
{
    const std::string script = s_out + "/backspace.txt";
    test_write_file(script, "1200 keydown Backspace\n1260 keyup Backspace\n");
    const std::string hashes = s_out + "/key.csv";
    const RunResult r = test_run({s_program, "--headless", "--frame-limit", "1300", "--rewind", "10",
                                  "--input-lock", "--gameplay-hash-log", hashes},
                                 s_home, env({"TINDREL_MOUSE_INJECT=" + script}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "TINDREL_MOUSE_INJECT: 2 lines from")) << r.output;
    EXPECT_FALSE(has(r.output, "no keyframe covers")) << r.output;
    EXPECT_GT(expect_rewound_as_on_the_way_in(hash_rows(hashes)), 30);
}

} // namespace
