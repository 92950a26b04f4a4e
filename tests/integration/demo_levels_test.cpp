// The demo's level entry, level exit and credits through the real program on the demo disc: a
// mod's [[level]] rows replace level 10 (its picture and song) and add a level of their own that
// a warp reaches; a warp from inside level 10 or the terrain stage goes through the exit and
// arrives, and the warp offers the disc's levels by the table's names; --skip-to-cutscene plays
// the credits, which end in the level they started from, and Start skips them to the title; the
// Vulkan window draws the scenes after them whole. Pictures land in
// <build>/test-pictures/demo-levels.
#include "tests/support/movie.h"
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> ENV = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The scenes the demo entered, in order.
std::vector<std::string> scenes(const std::string &out)
{
    std::vector<std::string> s;
    for (const std::string &l : test_lines_with(out, "demo: scene "))
        s.push_back(l.substr(l.find("demo: scene ") + 12));
    return s;
}

// Pixels that differ between two pictures of one size inside a box of the 320 x 240 display
// (x0 <= x < x1, y0 <= y < y1), and outside it.
struct Diff {
    int inside = 0, outside = 0;
};

Diff diff(const std::string &a, const std::string &b, int x0, int y0, int x1, int y1)
{
    Diff d;
    int wa = 0, ha = 0, wb = 0, hb = 0, n = 0;
    unsigned char *pa = stbi_load(a.c_str(), &wa, &ha, &n, 3);
    unsigned char *pb = stbi_load(b.c_str(), &wb, &hb, &n, 3);
    EXPECT_TRUE(pa && pb && wa == wb && ha == hb) << a << " " << b;
    if (pa && pb && wa == wb && ha == hb)
        for (int y = 0; y < ha; y++)
            for (int x = 0; x < wa; x++) {
                const unsigned char *p = pa + ((size_t)y * wa + x) * 3, *q = pb + ((size_t)y * wa + x) * 3;
                if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) continue;
                const int dx = x * 320 / wa, dy = y * 240 / ha;
                (dx >= x0 && dx < x1 && dy >= y0 && dy < y1 ? d.inside : d.outside)++;
            }
    stbi_image_free(pa);
    stbi_image_free(pb);
    return d;
}

// The share of a picture's pixels within 8 of a colour in every channel.
double share_of(const std::string &path, int r, int g, int b)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    EXPECT_TRUE(px) << path;
    if (!px) return 0.0;
    size_t hits = 0;
    for (size_t i = 0; i < (size_t)w * h; i++)
        hits += std::abs(px[3 * i] - r) <= 8 && std::abs(px[3 * i + 1] - g) <= 8 && std::abs(px[3 * i + 2] - b) <= 8;
    stbi_image_free(px);
    return (double)hits / ((double)w * h);
}

// The mean of a picture's channels.
double brightness(const std::string &path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    EXPECT_TRUE(px) << path;
    if (!px) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < (size_t)w * h * 3; i++) sum += px[i];
    stbi_image_free(px);
    return sum / ((double)w * h * 3);
}

// A second of a 500 Hz tone, 16-bit mono at 22,050 Hz.
std::string tone_wav()
{
    std::string data;
    for (int i = 0; i < 22050; i++) {
        const int16_t s = (int16_t)(8000 * std::sin(2 * 3.14159265 * 500 * i / 22050));
        data.push_back((char)(s & 0xFF));
        data.push_back((char)((s >> 8) & 0xFF));
    }
    auto u32 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{(char)v, (char)(v >> 8)}; };
    return "RIFF" + u32(36 + (uint32_t)data.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(22050) +
           u32(44100) + u16(2) + u16(16) + "data" + u32((uint32_t)data.size()) + data;
}

// Level 10's overlay with its HUD's "LEVEL 10" replaced by text (eight characters).
std::string level10_overlay_saying(const std::string &text)
{
    std::string ovl = test_read_file(test_demo_dir() + "/overlays/level_10.ovl");
    const size_t at = ovl.find("LEVEL 10");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(ovl.find("LEVEL 10", at + 1), std::string::npos);
    if (at != std::string::npos) ovl.replace(at, 8, text);
    return ovl;
}

class DemoLevels : public ::testing::Test {
protected:
    // The suites below share one home, one installed program and one pictures folder.
    static void SetUpTestSuite()
    {
        if (!s_home.empty()) return;
        s_home = test_make_dir("demo-levels");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/demo-levels";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_none = test_make_dir("demo-levels-no-mods");
        const RunResult first =
            test_run({s_program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"}, s_home, ENV);
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    RunResult run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {s_program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> all = ENV;
        all.insert(all.end(), env.begin(), env.end());
        return test_run(argv, s_home, all);
    }
    static std::string s_home, s_program, s_pictures, s_none;
};
std::string DemoLevels::s_home, DemoLevels::s_program, DemoLevels::s_pictures, DemoLevels::s_none;

// Level 10 begins at frame 300 (the title's timeout); the warp into the mod's own level comes at
// the level entry's 250th call, a frame of two VBLs each, inside level 10.
TEST_F(DemoLevels, AModsLevelsReplaceLevel10AndAddOneAWarpReaches)
{
    const std::string mods = test_make_dir("demo-levels-mods"), mod = mods + "/custom";
    test_write_file(mod + "/mod.toml", "[mod]\nid = \"custom\"\nversion = \"1.0\"\n\n"
                                       "[[level]]\nname = \"Red Cube\"\nfiles = \"redcube\"\ndonor = \"10\"\n"
                                       "replace = true\nmusic = \"song.wav\"\n\n"
                                       "[[level]]\nname = \"Extra\"\nfiles = \"extra\"\ndonor = \"10\"\n");
    test_write_file(mod + "/levels/redcube.ovl", level10_overlay_saying("CUSTOM A"));
    test_write_file(mod + "/levels/redcube.wad", std::string(4096, '\0'));
    test_write_file(mod + "/levels/extra.ovl", level10_overlay_saying("CUSTOM B"));
    test_write_file(mod + "/levels/extra.wad", std::string(2048, '\0'));
    test_write_file(mod + "/music/song.wav", tone_wav());
    fs::create_directories(mod + "/assets");

    const std::vector<std::string> common = {"--headless", "--frame-limit", "660", "--disc", test_demo_dir() + "/demo.cue",
                                             "--screenshot-on-frame", "400,650"};
    std::vector<std::string> stock = common, custom = common;
    stock.insert(stock.end(), {"--mods-dir", s_none, "--screenshot-output", s_pictures + "/stock-{n}.png"});
    custom.insert(custom.end(),
                  {"--mods-dir", mods, "--mods", "custom", "--screenshot-output", s_pictures + "/custom-{n}.png"});
    const RunResult a = run(stock);
    ASSERT_EQ(a.exit_code, 0) << a.output;
    EXPECT_EQ(scenes(a.output), (std::vector<std::string>{"0", "10"})) << a.output;
    const RunResult b = run(custom, {"TINDREL_CUSTOM_WARP=250:Extra"});
    ASSERT_EQ(b.exit_code, 0) << b.output;
    for (const char *line : {"custom level \"Red Cube\": replacing level 10 (data 4096)",
                             "wad overlay: level 10 ovl served from custom level", "custom-level song for level 10: ",
                             "custom warp scheduled: \"Extra\"", "custom level \"Extra\" entering (id 65, donor 10)",
                             "wad overlay: level 65 ovl served from custom level",
                             "demo: level index 0 named \"RED CUBE\"", "demo: level 65 runs level 10's code",
                             "demo: level index 35 named \"EXTRA\""})
        EXPECT_TRUE(has(b.output, line)) << line << "\n" << b.output;
    EXPECT_EQ(scenes(b.output), (std::vector<std::string>{"0", "10", "65"})) << b.output;

    // Level 10 is the mod's: only the HUD's first line ("LEVEL 10" at (8, 8), eight 8-pixel
    // cells) differs from the stock level; the added level's picture says its own line. A level
    // the program retitled shows its title there (the portal-name routine's), not the overlay's.
    const Diff replaced = diff(s_pictures + "/stock-400-og.png", s_pictures + "/custom-400-og.png", 8, 8, 72, 22);
    EXPECT_GT(replaced.inside, 0);
    EXPECT_EQ(replaced.outside, 0);
    const Diff added = diff(s_pictures + "/custom-400-og.png", s_pictures + "/custom-650-og.png", 8, 8, 72, 22);
    EXPECT_GT(added.inside, 0);
}

// A [[level]] row whose .ovl is random bytes of the right size, and one without its .ovl, are
// listed but never applied: the run says so for each, the stock level 10 plays, and a warp to
// the second is cancelled with its reason.
TEST_F(DemoLevels, LevelsTheWadOverlayCannotServeAreRefusedAndTheStockLevelPlays)
{
    const std::string mods = test_make_dir("demo-levels-unserved"), mod = mods + "/noise";
    test_write_file(mod + "/mod.toml", "[mod]\nid = \"noise\"\nversion = \"1.0\"\n\n"
                                       "[[level]]\nname = \"Noise\"\nfiles = \"noise\"\ndonor = \"10\"\nreplace = true\n\n"
                                       "[[level]]\nname = \"Half\"\nfiles = \"half\"\ndonor = \"10\"\n");
    std::string noise = level10_overlay_saying("CUSTOM A");
    for (size_t i = 0; i < noise.size(); i++) noise[i] = (char)((i * 2654435761u) >> 13);
    test_write_file(mod + "/levels/noise.ovl", noise);
    test_write_file(mod + "/levels/noise.wad", std::string(4096, '\0'));
    test_write_file(mod + "/levels/half.wad", std::string(2048, '\0'));
    fs::create_directories(mod + "/assets");
    const RunResult r = run({"--headless", "--frame-limit", "330", "--disc", test_demo_dir() + "/demo.cue", "--mods-dir", mods,
                             "--mods", "noise"},
                            {"TINDREL_CUSTOM_WARP=2:Half"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const std::string &line :
         {"level \"Noise\": " + mod + "/levels/noise.ovl is no overlay of this game (its first word 0x",
          "level \"Half\": " + mod + "/levels/half.ovl missing — listed but not playable until derived",
          std::string("custom warp to \"Half\" cancelled — its files cannot be served")})
        EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    EXPECT_FALSE(has(r.output, "replacing level 10")) << r.output;
    EXPECT_FALSE(has(r.output, "served from custom level")) << r.output;
    EXPECT_EQ(scenes(r.output), (std::vector<std::string>{"0", "10"})) << r.output;
}

struct WarpCase {
    const char *name;
    bool terrain_stage; // reach the terrain stage (level 12) first, else level 10
    int from, to, frame;
    int clear[3]; // the target's clear colour
};

class DemoWarp : public DemoLevels, public ::testing::WithParamInterface<WarpCase> {};

// The exit's fade lasts 16 frames of two VBLs: 20 VBLs after the warp the level is darker than
// just before it, and the picture 100 VBLs after it is the target's.
TEST_P(DemoWarp, AWarpFromInsideALevelArrives)
{
    const WarpCase &c = GetParam();
    const int before = c.frame - 2, fading = c.frame + 20, after = c.frame + 100;
    std::vector<std::string> args = {"--headless", "--frame-limit", std::to_string(c.frame + 110), "--mods-dir", s_none,
                                     "--disc", test_demo_dir() + "/demo.cue", "--screenshot-on-frame",
                                     std::to_string(before) + "," + std::to_string(fading) + "," + std::to_string(after),
                                     "--screenshot-output", s_pictures + "/" + c.name + "-{n}.png"};
    if (c.terrain_stage) args.insert(args.end(), {"--bk2", test_terrain_stage_movie(test_make_dir("demo-warp-movie"))});
    const RunResult r =
        run(args, {"TINDREL_LEVELWARP_TEST=" + std::to_string(c.frame) + ":" + std::to_string(c.to)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string from = std::to_string(c.from), to = std::to_string(c.to);
    for (const std::string &line : {"levelwarp: exiting level " + from + " for " + to,
                                    "levelwarp: retargeted transition to level " + to,
                                    "levelwarp: arrived in level " + to})
        EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    EXPECT_FALSE(has(r.output, "aborted")) << r.output;
    EXPECT_EQ(scenes(r.output), (std::vector<std::string>{"0", from, to})) << r.output;
    const auto shot = [&](int frame) { return s_pictures + "/" + c.name + "-" + std::to_string(frame) + "-og.png"; };
    EXPECT_LT(brightness(shot(fading)), 0.7 * brightness(shot(before))) << "the exit's fade";
    EXPECT_GT(share_of(shot(after), c.clear[0], c.clear[1], c.clear[2]), 0.2) << "the target's picture";
}

const WarpCase WARPS[] = {
    {"level10_to_12", false, 10, 12, 450, {0x30, 0x40, 0x60}},
    {"terrain_stage_to_11", true, 12, 11, 200, {0x10, 0x28, 0x50}},
};
INSTANTIATE_TEST_SUITE_P(Warps, DemoWarp, ::testing::ValuesIn(WARPS),
                         [](const ::testing::TestParamInfo<WarpCase> &i) { return std::string(i.param.name); });

// The level table the program carries names the game's levels by id ("level13"), and the warp
// offers those the demo's WAD holds (its level 64 slot holds another game's demo, no level):
// named by its slug, level 13 is reached from inside level 10.
TEST_F(DemoLevels, TheWarpListsTheDiscsLevelsAndTakesTheirNames)
{
    const RunResult r = run({"--headless", "--frame-limit", "560", "--mods-dir", s_none, "--disc",
                             test_demo_dir() + "/demo.cue"},
                            {"TINDREL_LEVELWARP_TEST=450:level13"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const std::string line : {"levelwarp: the disc holds 5 of the 35 levels; the warp lists 10 11 12 13 14\n",
                                   "levelwarp: harness: warp to level 13 at frame 450",
                                   "levelwarp: exiting level 10 for 13", "levelwarp: arrived in level 13"})
        EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    EXPECT_EQ(scenes(r.output), (std::vector<std::string>{"0", "10", "13"})) << r.output;
}

struct CreditsCase {
    const char *name;
    const char *cutscene;
    int start_at;        // frame Start is held from (for 10 frames), or -1
    const char *roll;    // the roll the log names
    const char *end;     // the credits' last line
    const char *after;   // the scene after the credits
};

class DemoCredits : public DemoLevels, public ::testing::WithParamInterface<CreditsCase> {};

// Skips need a window. The credits begin a few frames into level 10 and roll for 150 frames of
// two VBLs: the picture at 150 is the roll's dark blue, the end comes near 310.
TEST_P(DemoCredits, TheSkipToTheCreditsPlaysThem)
{
    const CreditsCase &c = GetParam();
    std::vector<std::string> args = {test_demo_dir() + "/demo.cue", "--renderer", "vk", "--window", "640x480",
                                     "--frame-limit", "400", "--mods-dir", s_none, "--skip-to-cutscene", c.cutscene,
                                     "--screenshot-on-frame", "150", "--screenshot-output",
                                     s_pictures + "/" + c.name + "-{n}.png"};
    if (c.start_at >= 0)
        args.insert(args.end(), {"--bk2", test_movie(test_make_dir("demo-credits-movie"), "credits-start",
                                                     {{c.start_at, c.start_at + 9, MOVIE_START}})});
    const RunResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "this disc has no credits")) << r.output;
    EXPECT_TRUE(has(r.output, std::string("skip-to-cutscene: ") + c.roll +
                                  " credits started from level 10; the roll returns there"))
        << r.output;
    EXPECT_TRUE(has(r.output, c.end)) << r.output;
    EXPECT_EQ(scenes(r.output), (std::vector<std::string>{"0", "10", "100", c.after})) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    EXPECT_GT(share_of(s_pictures + "/" + c.name + "-150-og.png", 0, 0, 24), 0.8) << "the credits' picture";
}

const CreditsCase CREDITS[] = {
    {"credits", "credits", -1, "short", "demo: credits ended", "10"},
    {"credits_100", "credits_100", -1, "full (100%)", "demo: credits ended", "10"},
    {"credits_skipped", "credits", 200, "short", "demo: credits skipped at frame ", "0"},
};
INSTANTIATE_TEST_SUITE_P(Credits, DemoCredits, ::testing::ValuesIn(CREDITS),
                         [](const ::testing::TestParamInfo<CreditsCase> &i) { return std::string(i.param.name); });

// The roll ends near frame 310 in level 10, Select there goes back to the title. The Vulkan
// window's picture of level 10 after the roll and of the title after it (with the reference
// shots off, as in a player's run) agrees with the reference renderer's picture of the same
// frames in a second run: the roll's last picture must not stay behind as a frozen still,
// which shares under a tenth of its pixels with them. The reference shot lands a frame or two
// later, so the turning cube and star move a little between the two.
TEST_F(DemoLevels, TheScenesAfterTheCreditsDrawWhole)
{
    const std::string movie =
        test_movie(test_make_dir("demo-after-credits-movie"), "select", {{340, 349, MOVIE_SELECT}});
    const std::vector<std::string> common = {test_demo_dir() + "/demo.cue", "--renderer", "vk", "--window", "640x480",
                                             "--frame-limit", "400", "--mods-dir", s_none, "--skip-to-cutscene",
                                             "credits", "--bk2", movie, "--screenshot-on-frame", "330,390"};
    std::vector<std::string> window = common, reference = common;
    window.insert(window.end(),
                  {"--screenshot-native-only", "--screenshot-output", s_pictures + "/after-credits-{n}.png"});
    reference.insert(reference.end(), {"--screenshot-output", s_pictures + "/after-credits-reference-{n}.png"});
    const RunResult a = run(window), b = run(reference);
    ASSERT_EQ(a.exit_code, 0) << a.output;
    ASSERT_EQ(b.exit_code, 0) << b.output;
    EXPECT_EQ(scenes(a.output), (std::vector<std::string>{"0", "10", "100", "10", "0"})) << a.output;
    EXPECT_FALSE(has(a.output, "[rhi/vk] validation:")) << a.output;
    for (const char *frame : {"330", "390"}) {
        SCOPED_TRACE(frame);
        Picture native, ref;
        ASSERT_TRUE(native.load(s_pictures + "/after-credits-" + frame + "-vk.png"));
        ASSERT_TRUE(ref.load(s_pictures + "/after-credits-reference-" + frame + "-og.png"));
        EXPECT_GT(share_within_8(native, ref), 0.8);
    }
}

} // namespace
