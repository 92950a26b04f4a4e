// tests/core/mods/wadtext_demo_test.cpp: the example WAD mod "wadtext" on the demo disc, headless
// (its hidden window under Xvfb for the screenshots): without mods the WAD overlay never loads
// its table; with the mod, level 10's overlay is served from it and the level's picture differs
// from the stock run only inside the HUD's first text line. Pictures land in
// <build>/test-pictures/wadtext-demo.
#include "tests/core/mods/mods_test_util.h"
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

struct DiffBox {
    int count = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1; // display coordinates of 320 x 240
};

DiffBox diff(const std::string &a, const std::string &b)
{
    DiffBox box;
    int wa = 0, ha = 0, wb = 0, hb = 0, n = 0;
    unsigned char *pa = stbi_load(a.c_str(), &wa, &ha, &n, 3);
    unsigned char *pb = stbi_load(b.c_str(), &wb, &hb, &n, 3);
    EXPECT_TRUE(pa && pb) << a << " " << b;
    EXPECT_TRUE(wa == wb && ha == hb);
    if (pa && pb && wa == wb && ha == hb)
        for (int y = 0; y < ha; y++)
            for (int x = 0; x < wa; x++) {
                const unsigned char *p = pa + ((size_t)y * wa + x) * 3, *q = pb + ((size_t)y * wa + x) * 3;
                if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) continue;
                const int dx = x * 320 / wa, dy = y * 240 / ha;
                box.count++;
                box.x0 = std::min(box.x0, dx);
                box.y0 = std::min(box.y0, dy);
                box.x1 = std::max(box.x1, dx);
                box.y1 = std::max(box.y1, dy);
            }
    stbi_image_free(pa);
    stbi_image_free(pb);
    return box;
}

TEST(WadTextDemo, TheModsOverlayChangesOnlyTheHudLine)
{
    const std::string home = test_make_dir("home");
    const std::string program = test_install_program(home);
    const std::string mods = test_make_dir("mods");
    fs::copy(fs::path(test_program_path()).parent_path() / "mods" / "wadtext", mods + "/wadtext",
             fs::copy_options::recursive);
    const std::string pictures = test_binary_dir() + "/test-pictures/wadtext-demo";
    fs::create_directories(pictures);
    const std::string cue = test_demo_dir() + "/demo.cue";
    const std::string none = test_make_dir("no-mods");
    const auto run = [&](const std::string &stem, const std::string &dir, const std::vector<std::string> &extra) {
        std::vector<std::string> argv = {program, "--headless", "--frame-limit", "410", "--mods-dir", dir,
                                         "--disc", cue, "--screenshot-on-frame", "400",
                                         "--screenshot-output", pictures + "/" + stem + "-{n}.png"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_PSYQ_STUB_CONTINUE=1"});
    };
    RunResult r = run("stock", none, {});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "WAD TOC")) << r.output;
    r = run("wadtext", mods, {"--mods", "wadtext"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "WAD TOC: ")) << r.output;
    EXPECT_TRUE(has(r.output, "wad overlay: level 10 ovl served from wadtext (" + mods + "/wadtext/assets/wad/level10.ovl.bin)"))
        << r.output;
    const DiffBox box = diff(pictures + "/stock-400-og.png", pictures + "/wadtext-400-og.png");
    EXPECT_GT(box.count, 0) << "the HUD text changed";
    // The HUD's first line: "LEVEL 10" at (8, 8), eight 8-pixel cells, above the second line at
    // y 22.
    EXPECT_GE(box.x0, 8);
    EXPECT_LT(box.x1, 8 + 8 * 8);
    EXPECT_GE(box.y0, 8);
    EXPECT_LT(box.y1, 22);
}

} // namespace
