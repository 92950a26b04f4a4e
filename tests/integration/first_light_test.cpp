// First light: from an empty library, the demo disc is ingested, its module built, and it plays
// in RefCore's window (no Vulkan driver, so RefCore's own window is the display): the title screen, then by itself the level. A second run drives the
// program's diagnostic virtual gamepad: Start on the title enters the level at once, the d-pad
// turns the camera over the floor, Cross plays the sound and Triangle saves to a copy of the card.
// Screenshots are taken at fixed frames and read back; they land in
// <build>/test-pictures/first-light.
#include "tests/support/test_env.h"
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// An error line other than the native renderer's, which cannot make its window without a
// Vulkan driver.
bool has_other_error(const std::string &out)
{
    const std::string native = "[error] native: SDL_CreateWindow(VULKAN) failed";
    for (size_t at = out.find("[error]"); at != std::string::npos; at = out.find("[error]", at + 1))
        if (out.compare(at, native.size(), native) != 0) return true;
    return false;
}

// A screenshot, addressed in the console's 320 x 240 display coordinates.
struct Shot {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;

    bool load(const std::string &path)
    {
        int n = 0;
        unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
        if (!px) return false;
        rgb.assign(px, px + (size_t)w * h * 3);
        stbi_image_free(px);
        return w > 0 && h > 0;
    }
    const unsigned char *at(int x, int y) const
    {
        const int ix = x * w / 320, iy = y * h / 240;
        return &rgb[((size_t)iy * w + ix) * 3];
    }
    // Pixels of the display box [x0, x1) x [y0, y1) that pass the test.
    template <class F> int count(int x0, int y0, int x1, int y1, F test) const
    {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) n += test(at(x, y)) ? 1 : 0;
        return n;
    }
};

bool bright(const unsigned char *p) { return p[0] > 200 && p[1] > 200 && p[2] > 150; }
bool yellow(const unsigned char *p) { return p[0] > 200 && p[1] > 200 && p[2] < 100; }
// The star's arms mix pure red, green and blue.
bool saturated(const unsigned char *p)
{
    const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
    return hi > 120 && hi - lo > 90;
}
// The cube's checker texture: orange or blue.
bool cube(const unsigned char *p)
{
    return (p[0] > 150 && p[2] < 110 && p[0] > p[1]) || (p[2] > 150 && p[0] < 110);
}

// Pixels that differ between two shots in the strips beside the cube, where only the floor and
// the background are ever drawn.
int floor_changes(const Shot &a, const Shot &b)
{
    int n = 0;
    for (int y = 100; y < 210; y++)
        for (int x = 0; x < 320; x++) {
            if (x >= 60 && x < 240) continue;
            const unsigned char *p = a.at(x, y), *q = b.at(x, y);
            n += std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 30;
        }
    return n;
}

class FirstLight : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("first-light");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/first-light";
        fs::create_directories(s_pictures);
    }
    // Runs the program windowed with screenshots at the given frames into pictures/<stem>-N.
    static RunResult play(const std::string &stem, int frames, const std::string &shots,
                          const std::vector<std::string> &extra,
                          const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {s_program,
                                         "--frame-limit",
                                         std::to_string(frames),
                                         "--screenshot-on-frame",
                                         shots,
                                         "--screenshot-output",
                                         s_pictures + "/" + stem + "-{n}.png"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null",
                                      "VK_ICD_FILENAMES=/nonexistent/no-driver.json"};
        e.insert(e.end(), env.begin(), env.end());
        return test_run(argv, s_home, e);
    }
    static Shot shot(const std::string &stem, int frame)
    {
        Shot s;
        const std::string path = s_pictures + "/" + stem + "-" + std::to_string(frame) + "-og.png";
        EXPECT_TRUE(s.load(path)) << "cannot read " << path;
        return s;
    }
    static std::string s_home, s_program, s_pictures;
};
std::string FirstLight::s_home, FirstLight::s_program, FirstLight::s_pictures;

TEST_F(FirstLight, TitleThenTheLevelByItself)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    for (const char *f : {"plain-100-og.png", "plain-380-og.png", "plain-390-og.png"})
        fs::remove(s_pictures + "/" + f);
    const RunResult r = play("plain", 400, "100,380,390", {"--ingest", cue});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "[library] added demo.bin (")) << r.output;
    EXPECT_TRUE(has(r.output, "recomp-build: module built: ")) << r.output;
    EXPECT_TRUE(has(r.output, "native display unavailable — showing RefCore's own GL window instead"))
        << r.output;
    const size_t title = r.output.find("demo: scene 0"), level = r.output.find("demo: scene 10");
    ASSERT_NE(title, std::string::npos) << r.output;
    ASSERT_NE(level, std::string::npos) << "the title times out into the level\n" << r.output;
    EXPECT_LT(title, level);
    EXPECT_TRUE(has(r.output, "tindrel-exit: reason=frame-limit frames=400")) << r.output;
    EXPECT_TRUE(has(r.output, "\ntindrel-pose: level=10 pos=(")) << "the hero in the level\n" << r.output;
    EXPECT_TRUE(has(r.output, "census: v0.4.1 (")) << r.output;

    // The title: "TINDREL DEMO" in bright text at (112, 60), the star of red, green and blue
    // arms around (160, 150), the blue-to-red gradient behind; no text where the title is not.
    const Shot t = shot("plain", 100);
    EXPECT_GT(t.count(112, 60, 208, 68, bright), 60);
    EXPECT_EQ(t.count(112, 80, 208, 100, bright), 0);
    EXPECT_GT(t.count(120, 110, 200, 190, saturated), 300);
    const unsigned char *top_left = t.at(4, 4), *bottom_right = t.at(315, 235);
    EXPECT_GT(top_left[2], top_left[0]) << "blue at the top left";
    EXPECT_GT(bottom_right[0], bottom_right[2]) << "red at the bottom right";

    // The level: the cube's checker silhouette in the middle, the HUD's yellow "LEVEL 10" at
    // (8, 8) and its help line at (4, 220); nothing of the title's star.
    const Shot l = shot("plain", 380);
    EXPECT_GT(l.count(130, 90, 190, 150, cube), 1500) << "the cube covers the centre";
    EXPECT_GT(l.count(8, 8, 72, 16, yellow), 40);
    EXPECT_GT(l.count(8, 220, 220, 228, bright), 100);
    EXPECT_EQ(l.count(200, 8, 256, 16, bright), 0) << "no card message without a save";

    // Without input only the cube turns: the floor beside it stays put.
    EXPECT_EQ(floor_changes(l, shot("plain", 390)), 0);
}

TEST_F(FirstLight, VirtualGamepadDrivesTheGame)
{
    // The virtual pad holds, every 8 frames in turn, Cross, Circle, Square, Triangle, Up, Down,
    // Start and nothing: Start at frames 48-55 leaves the title long before its timeout.
    for (int f : {40, 70, 84, 100, 160}) fs::remove(s_pictures + "/pad-" + std::to_string(f) + "-og.png");
    const RunResult r = play("pad", 200, "40,70,84,100,160", {"--ingest", test_demo_dir() + "/demo.cue"},
                             {"TINDREL_INPUT_VGAMEPAD=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "virtual pad 0 rumble recorder live (self-probe ok)")) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 10")) << r.output;
    EXPECT_FALSE(has_other_error(r.output)) << r.output;

    EXPECT_GT(shot("pad", 40).count(112, 60, 208, 68, bright), 60) << "still the title";
    const Shot entered = shot("pad", 70);
    EXPECT_GT(entered.count(8, 8, 72, 16, yellow), 40) << "the level at frame 70";

    // Up held at frames 96-103 tilts the camera: the floor beside the cube moves. Each shot is
    // taken at the second picture from its frame on, so a shot frames away from either end of
    // the press is before or inside it whichever picture the program takes.
    EXPECT_GT(floor_changes(shot("pad", 84), shot("pad", 100)), 200) << r.output;

    // Cross (frames 64-71) played the sound without stopping the game; Triangle (88-95) saved:
    // the HUD says "CARD OK" at (200, 8) and the card holds the record. A run the pad plays
    // names no card, so it saves on a copy of the player's card, which stays without the record.
    const Shot saved = shot("pad", 160);
    EXPECT_GT(saved.count(200, 8, 256, 16, bright), 40);
    const fs::path dir = fs::path(s_program).parent_path();
    const std::string players = (dir / "cards" / "card1.mcr").string();
    EXPECT_TRUE(has(r.output, "card 1: the virtual gamepad's run plays on a copy of " + players)) << r.output;
    std::error_code ec;
    EXPECT_EQ(test_read_file(players).find("TDSV"), std::string::npos) << "the player's card took the save";
    std::string card;
    for (const auto &e : fs::recursive_directory_iterator(dir / "cache" / "replay-cards", ec))
        if (e.path().filename() == "card1.mcr") card = test_read_file(e.path().string());
    EXPECT_EQ(card.size(), 131072u);
    EXPECT_NE(card.find("TDSV"), std::string::npos) << "the demo's save record on the copy";
}

} // namespace
