// tests/core/mods/mods_examples_demo_test.cpp: the example mods hello, arena, levels, material,
// fog, cratetex and sfx as the build stages them (build/dist/mods), each enabled with --mods in a
// private mods folder on the demo disc: headless, arena's guest-arena text and levels' custom
// levels in level 10's HUD line against a run without them (and levels' own level reached by a
// warp), and sfx's replaced sound and own chime in the audio dump of the loopback capture; in a
// window under Xvfb on lavapipe, material's stripes on the native terrain, fog's red in the
// terrain stage's distance fog and cratetex's own texture on the sky stage's crates. Pictures in
// <build>/test-pictures/mods-examples (a folder for each shard under CTest).
#include "tests/support/audio_dump.h"
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> ENV = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The scenes the demo entered, in order.
std::vector<std::string> scenes(const std::string &out)
{
    std::vector<std::string> s;
    for (const std::string &l : test_lines_with(out, "demo: scene ")) s.push_back(l.substr(l.find("demo: scene ") + 12));
    return s;
}

// Pixels that differ between two pictures of one size inside a box of the 320 x 240 display
// (x0 <= x < x1, y0 <= y < y1), and outside it; -1 in both when they do not load or differ in
// size.
struct Diff {
    long inside = -1, outside = -1;
};

Diff diff(const std::string &a, const std::string &b, int x0, int y0, int x1, int y1)
{
    Picture pa, pb;
    Diff d;
    if (!pa.load(a) || !pb.load(b) || pa.w != pb.w || pa.h != pb.h) return d;
    d.inside = d.outside = 0;
    for (int y = 0; y < pa.h; y++)
        for (int x = 0; x < pa.w; x++) {
            const size_t i = ((size_t)y * pa.w + x) * 3;
            if (!memcmp(&pa.rgb[i], &pb.rgb[i], 3)) continue;
            const int dx = x * 320 / pa.w, dy = y * 240 / pa.h;
            (dx >= x0 && dx < x1 && dy >= y0 && dy < y1 ? d.inside : d.outside)++;
        }
    return d;
}

bool is_magenta(const uint8_t *c) { return c[0] >= 150 && c[2] >= 150 && c[1] <= 110; }
bool is_red(const uint8_t *c) { return c[0] >= c[1] + 60 && c[0] >= c[2] + 60; }

// The pixels of a colour; -1 when the file does not load.
long count(const std::string &path, bool (*colour)(const uint8_t *))
{
    Picture p;
    if (!p.load(path)) return -1;
    long n = 0;
    for (size_t i = 0; i < p.rgb.size(); i += 3) n += colour(&p.rgb[i]);
    return n;
}
long magenta(const std::string &path) { return count(path, is_magenta); }

class ExamplesDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!s_home.empty()) return;
        s_home = test_make_dir("examples-home");
        s_program = test_install_program(s_home);
        s_pictures = test_pictures_dir("mods-examples");
        std::error_code ec;
        fs::remove_all(s_pictures, ec);
        fs::create_directories(s_pictures);
        s_none = test_make_dir("examples-no-mods");
    }
    // A private mods folder holding the example as the build staged it; "" when it is not staged.
    static std::string mods_with(const std::string &id)
    {
        const std::string from = test_binary_dir() + "/dist/mods/" + id;
        if (!fs::exists(from + "/mod.toml")) return "";
        const std::string mods = test_make_dir(("examples-" + id).c_str());
        fs::copy(from, mods + "/" + id, fs::copy_options::recursive);
        fs::remove_all(mods + "/" + id + "/.build");
        return mods;
    }
    static RunResult run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {s_program, "--disc", test_demo_dir() + "/demo.cue"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> all = ENV;
        all.insert(all.end(), env.begin(), env.end());
        return test_run(argv, s_home, all);
    }
    static std::string shot(const std::string &stem, int frame, const char *kind)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(frame) + "-" + kind + ".png";
    }
    static std::string s_home, s_program, s_pictures, s_none;
};
std::string ExamplesDemo::s_home, ExamplesDemo::s_program, ExamplesDemo::s_pictures, ExamplesDemo::s_none;

// Headless runs of 660 frames, pictures of frames 400 (inside level 10, which begins at frame
// 300) and 650.
struct HudCase {
    const char *mod;
    std::vector<std::string> env;
    std::vector<std::string> lines; // the log lines the mod's effect writes
    std::vector<std::string> scenes;
    bool warp; // the picture of frame 650 is another level's, its HUD line its own
};

class HudExample : public ExamplesDemo, public ::testing::WithParamInterface<HudCase> {
  protected:
    static RunResult headless(const std::string &stem, const std::string &mods, const std::vector<std::string> &extra,
                              const std::vector<std::string> &env)
    {
        std::vector<std::string> args = {"--headless", "--frame-limit", "660", "--mods-dir", mods,
                                         "--screenshot-on-frame", "400,650", "--screenshot-output",
                                         s_pictures + "/" + stem + "-{n}.png"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, env);
    }
};

// Level 10's picture with the mod differs from the stock one in the HUD's first line ("LEVEL
// 10" at (8, 8), eight 8-pixel cells) and nowhere else.
TEST_P(HudExample, TheModsTextStandsInLevel10sHudLine)
{
    const HudCase &c = GetParam();
    const std::string mods = mods_with(c.mod);
    ASSERT_FALSE(mods.empty()) << "the build stages " << c.mod << " into dist/mods";
    if (!fs::exists(shot("stock", 400, "og"))) {
        const RunResult stock = headless("stock", s_none, {}, {});
        ASSERT_EQ(stock.exit_code, 0) << stock.output;
        EXPECT_EQ(scenes(stock.output), (std::vector<std::string>{"0", "10"})) << stock.output;
    }
    const RunResult r = headless(c.mod, mods, {"--mods", c.mod}, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const std::string &line : c.lines) EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    EXPECT_EQ(scenes(r.output), c.scenes) << r.output;

    const Diff level10 = diff(shot("stock", 400, "og"), shot(c.mod, 400, "og"), 8, 8, 72, 22);
    printf("%s: frame 400 differs from the stock run in %ld pixels of the HUD line, %ld elsewhere\n", c.mod,
           level10.inside, level10.outside);
    EXPECT_GT(level10.inside, 20) << shot(c.mod, 400, "og");
    EXPECT_EQ(level10.outside, 0) << shot(c.mod, 400, "og");
    const Diff later = diff(shot(c.mod, 400, "og"), shot(c.mod, 650, "og"), 8, 8, 72, 22);
    if (c.warp)
        EXPECT_GT(later.inside, 20) << "the added level says its own line: " << shot(c.mod, 650, "og");
    else
        EXPECT_EQ(later.inside, 0) << "the same line later in the level: " << shot(c.mod, 650, "og");
}

// levels: its custom level "Custom B" is reached by a warp at the level entry's 250th call; in
// the free slot it runs level 10's code by the slot routine, which the level operations make
// answer the donor, and its HUD line is the name the portal-name routine shows.
const HudCase HUDS[] = {
    {"arena",
     {},
     {"guest arena live @ 0x80700000 (8192 KiB)", "mod:arena: \"ARENA OK\" at guest 0x80700000"},
     {"0", "10"},
     false},
    {"levels",
     {"TINDREL_CUSTOM_WARP=250:Custom B"},
     {"custom level \"Custom A\": replacing level 10 (data ", "wad overlay: level 10 ovl served from custom level",
      "custom-level song for level 10: ", "custom warp scheduled: \"Custom B\"",
      "custom level \"Custom B\" entering (id 65, donor 10)", "wad overlay: level 65 ovl served from custom level",
      "level title: index 0 -> \"CUSTOM A\"", "demo: level index 0 named \"CUSTOM A\"",
      "level title: index 35 -> \"CUSTOM B\"", "demo: level 65 runs level 10's code",
      "demo: level index 35 named \"CUSTOM B\""},
     {"0", "10", "65"},
     true},
};
INSTANTIATE_TEST_SUITE_P(Examples, HudExample, ::testing::ValuesIn(HUDS),
                         [](const ::testing::TestParamInfo<HudCase> &i) { return std::string(i.param.mod); });

// hello, as the README names it: --mods hello compiles and loads it and its greeting is logged;
// an id of the same list with no folder is refused in one line.
TEST_F(ExamplesDemo, HelloLoadsAndAMissingIdIsRefusedOnce)
{
    const std::string mods = mods_with("hello");
    ASSERT_FALSE(mods.empty()) << "the build stages hello into dist/mods";
    const RunResult r = run({"--headless", "--frame-limit", "30", "--mods-dir", mods, "--mods", "hello,absent"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "mod:hello: hi from a mod")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded hello v1.0 (" + mods + "/hello/.build/hello.so)")) << r.output;
    EXPECT_TRUE(has(r.output, "1 mod active (dir: " + mods + ")")) << r.output;
    EXPECT_EQ(test_lines_with(r.output, "--mods names \"absent\" but there is no mods/absent/ folder").size(), 1u)
        << r.output;
}

// material on the terrain stage in a window: a tenth of the native picture of frame 180 or more
// is the stripes' magenta, which the stock native picture has none of, and RefCore's picture
// is the stock one.
TEST_F(ExamplesDemo, MaterialStripesTheNativeTerrainOnly)
{
    const std::string mods = mods_with("material");
    ASSERT_FALSE(mods.empty()) << "the build stages material into dist/mods";
    const auto window = [&](const std::string &stem, const std::string &dir, bool material) {
        std::vector<std::string> args = {"--skip-to-level", "12", "--window", "640x480", "--renderer", "vk",
                                         "--frame-limit", "200", "--mods-dir", dir, "--screenshot-on-frame", "180",
                                         "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"};
        if (material) args.insert(args.end(), {"--mods", "material"});
        return run(args);
    };
    const RunResult with = window("material", mods, true), plain = window("terrain", s_none, false);
    ASSERT_EQ(with.exit_code, 0) << with.output;
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    for (const char *line : {"material: shader shaders/stripes.frag compiled (",
                             "material: material selector armed (channel 2 ident -1 class -1 flags 0)",
                             "mod:material: terrain material 0"})
        EXPECT_TRUE(has(with.output, line)) << line << "\n" << with.output;
    EXPECT_FALSE(has(with.output, "[rhi/vk] validation:")) << with.output;
    EXPECT_EQ(scenes(with.output), (std::vector<std::string>{"0", "12"})) << with.output;

    Picture p;
    ASSERT_TRUE(p.load(shot("material", 180, "vk")));
    const long striped = magenta(shot("material", 180, "vk")), stock = magenta(shot("terrain", 180, "vk"));
    printf("material: magenta native pixels %ld with the mod, %ld without\n", striped, stock);
    EXPECT_EQ(stock, 0) << shot("terrain", 180, "vk");
    EXPECT_GE(striped, (long)p.w * p.h / 10) << shot("material", 180, "vk");
    const Diff refcore = diff(shot("material", 180, "og"), shot("terrain", 180, "og"), 0, 0, 320, 240);
    EXPECT_EQ(refcore.inside, 0) << "RefCore draws no materials";
    EXPECT_EQ(refcore.outside, 0);
}

// A mod whose effect only the native renderer draws, in a window: a picture of the native
// renderer with the mod holds at least a fiftieth of its pixels in the mod's colour, against
// fewer than a twentieth as many in the stock run's native picture and in RefCore's picture of
// the run with the mod.
struct NativeCase {
    const char *mod;
    std::vector<std::string> args; // how the run reaches the scene
    int frame;
    bool (*colour)(const uint8_t *);
    const char *colour_name;
    std::vector<std::string> lines; // the log lines the mod writes
    const char *scene;
};

class NativeExample : public ExamplesDemo, public ::testing::WithParamInterface<NativeCase> {};

TEST_P(NativeExample, TheModsColourIsInTheNativePictureOnly)
{
    const NativeCase &c = GetParam();
    const std::string mods = mods_with(c.mod);
    ASSERT_FALSE(mods.empty()) << "the build stages " << c.mod << " into dist/mods";
    std::vector<std::string> args = c.args;
    if (args.empty()) args = {"--bk2", test_terrain_stage_movie(test_make_dir("examples-movie"))};
    const auto window = [&](const std::string &stem, const std::string &dir, bool with) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--window", "640x480", "--renderer", "vk", "--perf-stats", "off", "--frame-limit",
                           std::to_string(c.frame + 10), "--mods-dir", dir, "--screenshot-on-frame",
                           std::to_string(c.frame), "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"});
        if (with) a.insert(a.end(), {"--mods", c.mod});
        return run(a);
    };
    const std::string stock_stem = std::string(c.mod) + "-stock";
    const RunResult with = window(c.mod, mods, true), plain = window(stock_stem, s_none, false);
    ASSERT_EQ(with.exit_code, 0) << with.output;
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    for (const std::string &line : c.lines) EXPECT_TRUE(has(with.output, line)) << line << "\n" << with.output;
    EXPECT_FALSE(has(with.output, "[rhi/vk] validation:")) << with.output;
    EXPECT_EQ(scenes(with.output), (std::vector<std::string>{"0", c.scene})) << with.output;

    Picture p;
    ASSERT_TRUE(p.load(shot(c.mod, c.frame, "vk")));
    const long mine = count(shot(c.mod, c.frame, "vk"), c.colour);
    const long stock = count(shot(stock_stem, c.frame, "vk"), c.colour);
    const long refcore = count(shot(c.mod, c.frame, "og"), c.colour);
    printf("%s: %s pixels: native %ld with the mod, %ld without; RefCore %ld with the mod\n", c.mod, c.colour_name,
           mine, stock, refcore);
    EXPECT_GE(mine, (long)p.w * p.h / 50) << shot(c.mod, c.frame, "vk");
    EXPECT_LT(stock * 20, mine) << shot(stock_stem, c.frame, "vk");
    EXPECT_LT(refcore * 20, mine) << "RefCore draws the mod's effect: " << shot(c.mod, c.frame, "og");
}

// fog: the terrain stage's band view (demo/layout/terrain_views.txt: from guest frame 1100),
// whose high-detail faces the native terrain fades towards the far colour, which the fog fit
// turns a dark red. cratetex: the sky stage's crates near the camera at frame 400.
const NativeCase NATIVES[] = {
    {"fog", {}, 1130, is_red, "red", {"mod:fog: fog fit: gain 0.25, offset 150 0 0"}, "12"},
    {"cratetex",
     {"--skip-to-level", "11"},
     400,
     is_magenta,
     "magenta",
     {"texture: id 0x0c8a 32x32 registered by cratetex", "mod:cratetex: crate faces on texture 0x0C8A: 13",
      "texture: id 0x0c8a first drawn (owner cratetex)"},
     "11"},
};
INSTANTIATE_TEST_SUITE_P(Examples, NativeExample, ::testing::ValuesIn(NATIVES),
                         [](const ::testing::TestParamInfo<NativeCase> &i) { return std::string(i.param.mod); });

// fog disabled at tick 300 (guest frame 600), before the band view: the fit goes with the mod,
// and the band view's native picture has none of its red.
TEST_F(ExamplesDemo, FogFitGoesWithTheMod)
{
    const std::string mods = mods_with("fog");
    ASSERT_FALSE(mods.empty()) << "the build stages fog into dist/mods";
    const RunResult r = run({"--bk2", test_terrain_stage_movie(test_make_dir("examples-movie")), "--window",
                             "640x480", "--renderer", "vk", "--perf-stats", "off", "--frame-limit", "1140",
                             "--mods-dir", mods, "--mods", "fog", "--screenshot-on-frame", "1130",
                             "--screenshot-output", s_pictures + "/fog-off-{n}.png"},
                            {"TINDREL_MODS_TOGGLE=300:fog:0"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const char *line : {"mod:fog: fog fit: gain 0.25", "mod:fog: fog fit cleared"})
        EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    Picture p;
    ASSERT_TRUE(p.load(shot("fog-off", 1130, "vk")));
    const long red = count(shot("fog-off", 1130, "vk"), is_red);
    printf("fog disabled: red native pixels %ld\n", red);
    EXPECT_LT(red, (long)p.w * p.h / 1000) << shot("fog-off", 1130, "vk");
}

// sfx, headless with the virtual pad's Start press at frame 48: the level's music starts and the
// demo's sound plays in the same VBL. The mod's 1000 Hz tone sounds in place of the demo's
// 3,150 Hz effect and its 800 Hz chime beside it; each of the chime's plays lasts 400 ms, the
// last ends within 800 ms of the press.
TEST_F(ExamplesDemo, SfxReplacesTheSoundAndPlaysItsChime)
{
    const std::string mods = mods_with("sfx");
    ASSERT_FALSE(mods.empty()) << "the build stages sfx into dist/mods";
    const std::string dump = s_home + "/sfx.s16";
    fs::remove(dump);
    const RunResult r = run({"--headless", "--frame-limit", "200", "--mods-dir", mods, "--mods", "sfx"},
                            {"TINDREL_INPUT_VGAMEPAD=1", "TINDREL_AUDIO_DUMP=" + dump});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const char *line : {"sfx: \"sound_044\" replaced by sfx (", "mod:sfx: the game's sound played; chime started"})
        EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    EXPECT_FALSE(has(r.output, "sfx_play: no OpenAL context")) << r.output;

    AudioDump d;
    const std::string bytes = test_read_file(dump);
    d.frames.resize(bytes.size() / 2);
    if (!d.frames.empty()) memcpy(d.frames.data(), bytes.data(), d.frames.size() * 2);
    const size_t open_at = r.output.find("dump: " + dump), vbl_at = r.output.find("vbl_now=", open_at);
    ASSERT_NE(open_at, std::string::npos) << r.output;
    ASSERT_NE(vbl_at, std::string::npos) << r.output;
    d.first_vbl = atoi(r.output.c_str() + vbl_at + 8);
    const size_t level_at = r.output.find(" chan 1 vbl ");
    ASSERT_NE(level_at, std::string::npos) << r.output;
    const int level = atoi(r.output.c_str() + level_at + 12);
    const size_t press = (size_t)(level + 1 - d.first_vbl) * AUDIO_DUMP_VBL, ms = AUDIO_DUMP_RATE / 1000;
    ASSERT_GE(d.count(), press + 900 * ms) << r.output;

    const auto power = [&](int side, size_t start, double hz) { return audio_dump_power(d, side, start, 40 * ms, hz); };
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side);
        const double tone = power(side, press, 1000.0), music = power(side, press, 550.0);
        EXPECT_GT(tone, 0.05 * music) << "the mod's tone beside the music";
        EXPECT_GT(tone, 100.0 * power(side, press, 3150.0)) << "the demo's effect is not heard";
        const double chime = power(side, press + 50 * ms, 800.0);
        EXPECT_GT(chime, 0.05 * music) << "the chime beside the music";
        EXPECT_GT(chime, 100.0 * power(side, press + 800 * ms, 800.0)) << "the chime ends";
    }
}

} // namespace
