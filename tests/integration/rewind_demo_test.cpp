// Rewind on the demo disc as a player holds it: after 20 s of play (1,200 VBLs) the rewind is
// held for 3 s (180 VBLs). Each VBL of the hold takes the game two frames back, and each step
// shows the frame it reached: its gameplay-hash line is the one the way in logged for the same
// frame, in reverse order, and the picture shown is the one the way in showed there. A step
// that takes longer than a VBL covers the VBLs it fell behind by too. The hold is scripted by
// VBLs (the program's --rewind-hold, and Backspace from an input script counted in passes), so
// a busy machine changes nothing of what is checked.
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

// The way back of a hold: the steps logged while the frame counter went back and the frame
// the last one reached.
struct WayBack {
    int steps = 0;
    uint32_t from = 0, reached = 0;
};

// The frames logged while the frame counter went back: each an even number of frames below the
// one before (two for every VBL its step covered), with the hash the way in logged for it.
WayBack expect_rewound_as_on_the_way_in(const std::vector<HashRow> &rows)
{
    std::map<uint32_t, std::string> way_in;
    size_t i = 0;
    for (; i < rows.size(); i++) {
        if (i && rows[i].frame < rows[i - 1].frame) break;
        way_in[rows[i].frame] = rows[i].hash;
    }
    WayBack back;
    if (i > 0 && i < rows.size()) back.from = rows[i - 1].frame;
    for (; i < rows.size() && rows[i].frame < rows[i - 1].frame; i++, back.steps++) {
        SCOPED_TRACE("rewound to frame " + std::to_string(rows[i].frame));
        EXPECT_EQ((rows[i - 1].frame - rows[i].frame) % 2, 0u) << "two frames for each VBL";
        EXPECT_TRUE(way_in.count(rows[i].frame) && rows[i].hash == way_in[rows[i].frame])
            << "not the way in's hash";
        back.reached = rows[i].frame;
    }
    return back;
}

class RewindDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("rewind-demo", &s_home, &s_program, &failure)) << failure;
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

// The frames a..b (those at or above 0) as a --screenshot-on-frame list.
std::string frame_list(int a, int b)
{
    std::string list;
    for (int f = a < 0 ? 0 : a; f <= b; f++) list += (list.empty() ? "" : ",") + std::to_string(f);
    return list;
}

// Tick-keyed pictures of the first 64 presents from tick 600 on (the hold begins near there and
// shows a picture a step, at least six steps for 180 VBLs) as a --screenshot-on-tick list.
std::string hold_ticks() { return frame_list(600, 663); }

// A picture shown during the hold: of the tick-keyed pictures, the last one written before the
// hold's last VBL was taken (its target and the frame shown), or target -1.
struct Shot {
    int target = -1, frame = -1;
    std::string path;
};
Shot shot_during_hold(const std::string &out)
{
    const size_t last = out.find("hold 180/180 at f=");
    Shot shot;
    const std::regex line(R"(wrote (\S+) on frame (\d+) tick \d+ \(target=(\d+), tick-keyed\))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
        if ((size_t)it->position(0) < last)
            shot = {std::stoi((*it)[3]), std::stoi((*it)[2]), (*it)[1]};
    return shot;
}

// In the reference renderer's window: the hold of 180 VBLs takes the game 360 frames back, and
// the pictures of the hold are whole, each the way in's.
TEST_F(RewindDemo, HeldInTheWindowEveryStepShowsAFrameOfTheWayIn)
{
    const std::string hashes = s_out + "/window.csv";
    for (const auto &e : fs::directory_iterator(s_out))
        if (e.path().extension() == ".png") fs::remove(e.path());
    const auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = {s_program, "--frame-limit", "1300", "--rewind", "10",
                                         "--rewind-hold", "1200:180", "--input-lock"};
        argv.insert(argv.end(), more.begin(), more.end());
        return test_run(argv, s_home, env());
    };
    // Tick-keyed: a picture shown during the hold.
    const RunResult shown =
        run({"--screenshot-on-tick", hold_ticks(), "--screenshot-output", s_out + "/held-{n}.png"});
    ASSERT_EQ(shown.exit_code, 0) << shown.output;
    const Shot held_shot = shot_during_hold(shown.output);
    ASSERT_GE(held_shot.target, 0) << "no picture during the hold:\n" << shown.output;
    const std::string held_picture = held_shot.path;
    const int held_frame = held_shot.frame;
    ASSERT_LT(held_frame, 1200) << "the picture was taken during the hold";

    // Frame-keyed: the way in's pictures just before the frame that step reached (each taken
    // at the present after its target, so the file names the target and the log line the
    // frame shown).
    const RunResult held = run({"--gameplay-hash-log", hashes, "--screenshot-on-frame",
                                frame_list(held_frame - 3, held_frame - 1), "--screenshot-output",
                                s_out + "/way-in-{n}.png"});
    ASSERT_EQ(held.exit_code, 0) << held.output;
    EXPECT_TRUE(has(held.output, "hold 180/180 at f=")) << held.output;
    EXPECT_FALSE(has(held.output, "no keyframe covers")) << held.output;
    const WayBack back = expect_rewound_as_on_the_way_in(hash_rows(hashes));
    EXPECT_EQ(back.from, 1200u);
    EXPECT_EQ(back.reached, 840u) << "two frames back for each VBL held";
    EXPECT_GE(back.steps, 1);
    EXPECT_LE(back.steps, 180);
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

// In the native (Vulkan) window, the hold counted in VBLs: each VBL held takes the game two
// frames back, so 180 VBLs take it 360 frames back however many steps that took, and the
// picture a step shows is the whole one the way in showed at that frame (the cube and the HUD
// over the floor), not a part of it.
TEST_F(RewindDemo, HeldInTheNativeWindowEveryStepShowsTheWholeFrame)
{
    const std::string dir = s_out + "/native";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string hashes = dir + "/native.csv";
    const std::vector<std::string> native = {s_program, "--renderer", "vk", "--window", "640x480",
                                             "--frame-limit", "1300", "--rewind", "10",
                                             "--rewind-hold", "1200:180", "--input-lock",
                                             "--perf-stats", "off", "--version-osd", "off"};
    const auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = native;
        argv.insert(argv.end(), more.begin(), more.end());
        return test_run(argv, s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    };
    // The reference picture of a tick is written a present after the native one: the native
    // picture of the shot the log names shows the step before the frame the log line names.
    const std::string shown_hashes = dir + "/shown.csv";
    const RunResult shown = run({"--gameplay-hash-log", shown_hashes, "--screenshot-on-tick",
                                 hold_ticks(), "--screenshot-output", dir + "/held-{n}.png"});
    ASSERT_EQ(shown.exit_code, 0) << shown.output;
    EXPECT_FALSE(has(shown.output, "[rhi/vk] validation:")) << shown.output;
    const Shot held_shot = shot_during_hold(shown.output);
    ASSERT_GE(held_shot.target, 0) << "no picture during the hold:\n" << shown.output;
    ASSERT_GE(held_shot.frame, 840);
    ASSERT_LT(held_shot.frame, 1200) << "the picture was taken during the hold";
    // The frame the step before it reached (or the hold's start).
    const std::vector<HashRow> shown_rows = hash_rows(shown_hashes);
    int before = -1;
    for (size_t i = 1; i < shown_rows.size(); i++)
        if ((int)shown_rows[i].frame == held_shot.frame &&
            shown_rows[i].frame < shown_rows[i - 1].frame)
            before = (int)shown_rows[i - 1].frame;
    ASSERT_GT(before, held_shot.frame) << "the shot's frame is no step of the hold";
    std::vector<int> candidates;
    for (int f : {held_shot.frame, before})
        for (int d = -2; d <= 2; d++) candidates.push_back(f + d);
    std::string way_in;
    for (int f : candidates) way_in += (way_in.empty() ? "" : ",") + std::to_string(f);

    const RunResult r = run({"--gameplay-hash-log", hashes, "--screenshot-on-frame", way_in,
                             "--screenshot-output", dir + "/way-in-{n}.png"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    EXPECT_TRUE(has(r.output, "hold 180/180 at f=")) << r.output;
    const WayBack back = expect_rewound_as_on_the_way_in(hash_rows(hashes));
    EXPECT_EQ(back.from, 1200u);
    EXPECT_EQ(back.reached, 840u) << "two frames back for each VBL held";
    EXPECT_LE(back.steps, 180);

    Picture held;
    ASSERT_TRUE(held.load(dir + "/held-" + std::to_string(held_shot.target) + "-vk.png"));
    // The native draw runs a demo frame ahead of the frame counter's picture: the closest of
    // the way in's pictures around the frame stands for it.
    double best = 0;
    int best_frame = 0;
    for (int f : candidates) {
        Picture p;
        const std::string path = dir + "/way-in-" + std::to_string(f) + "-vk.png";
        ASSERT_TRUE(p.load(path)) << path;
        const double share = share_within_8(p, held);
        if (share > best) best = share, best_frame = f;
    }
    printf("held picture %d (step to %d after %d): %.1f%% of the way in's frame %d within one "
           "5-bit step\n",
           held_shot.target, held_shot.frame, before, best * 100, best_frame);
    EXPECT_GE(best, 0.95) << "the rewound frame's picture is not the way in's";
}

// Headless and paced, with every paced VBL (a rewind step too) stalled by 50 ms: the steps
// fall behind the VBLs held, and each takes back as many VBLs' worth of frames as it fell
// behind by. The hold of 40 VBLs (counted by the program's VBL schedule, which a busy machine
// only slows) takes the game 80 frames back in fewer steps, each frame reached the way in's;
// Backspace held from an input script takes back more than two frames a step the same way.
// The frames up to 999 run unpaced (--unlock-frames), so only the last two hundred and the
// way back pay the stall.
TEST_F(RewindDemo, AHoldThatFallsBehindTakesBackEveryVblHeld)
{
    const auto behind = [&](const std::string &hashes, std::vector<std::string> more,
                            std::vector<std::string> more_env) {
        std::vector<std::string> argv = {s_program, "--headless", "--frame-limit", "1210",
                                         "--rewind", "10", "--input-lock", "--unlock-frames",
                                         "0-999", "--gameplay-hash-log", hashes};
        argv.insert(argv.end(), more.begin(), more.end());
        more_env.push_back("TINDREL_FORCE_PACING=1");
        more_env.push_back("TINDREL_PACE_INJECT_US=50000,1");
        return test_run(argv, s_home, env(more_env));
    };
    const std::string script = s_out + "/backspace-behind.txt";
    test_write_file(script, "1150 keydown Backspace\n1160 keyup Backspace\n");
    const std::string keyed = s_out + "/behind-key.csv";
    const RunResult key = behind(keyed, {}, {"TINDREL_MOUSE_INJECT=" + script});
    ASSERT_EQ(key.exit_code, 0) << key.output;
    const WayBack by_key = expect_rewound_as_on_the_way_in(hash_rows(keyed));
    EXPECT_GE(by_key.steps, 2);
    EXPECT_GE(by_key.from - by_key.reached, 4u * (uint32_t)by_key.steps)
        << "two VBLs' worth or more a step";

    const std::string hashes = s_out + "/behind.csv";
    const RunResult r = behind(hashes, {"--rewind-hold", "1200:40"}, {});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "INJECTING a 50000 us stall every 1 paced VBL")) << r.output;
    EXPECT_TRUE(has(r.output, "hold 40/40 at f=")) << r.output;
    EXPECT_FALSE(has(r.output, "no keyframe covers")) << r.output;
    const WayBack back = expect_rewound_as_on_the_way_in(hash_rows(hashes));
    EXPECT_EQ(back.from, 1200u);
    EXPECT_EQ(back.reached, 1120u) << "two frames back for each VBL held";
    EXPECT_GE(back.steps, 2);
    EXPECT_LE(back.steps, 20) << "a step 50 ms long covers three VBLs or more";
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
    // Unpaced, every pass is one VBL: one step of two frames each.
    const WayBack back = expect_rewound_as_on_the_way_in(hash_rows(hashes));
    EXPECT_GT(back.steps, 30);
    EXPECT_EQ(back.from - back.reached, 2u * (uint32_t)back.steps);
}

} // namespace
