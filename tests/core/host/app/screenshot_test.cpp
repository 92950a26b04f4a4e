// Screenshot names, and the frame-keyed reference screenshots taken through RefCore's GL
// renderer on SDL's offscreen driver.
#include "core/host/settings/cli.h"
#include "core/host/app/screenshot_capture.h"
#include "core/host/base/screenshot.h"
#include "core/runtime/vbl.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(ScreenshotNames, TemplateExpansion)
{
    // The size field is what the call is told, while the real buffer stays at 64 bytes. It counts
    // the terminator: size 9 leaves room for eight characters, so frame-120.png ends as frame-12,
    // and size 1 leaves only the empty string.
    struct Case {
        const char *tmpl;
        size_t size;
        const char *want;
    };
    const Case cases[] = {
        {"shots/f{n}-p{p}.png", 64, "shots/f120-p240.png"},
        {"{n}{n}", 64, "120120"},
        {"a{x}b{N}c{", 64, "a{x}b{N}c{"},          // other brace text stays
        {"{p", 64, "{p"},
        {"no fields", 64, "no fields"},
        {"frame-{n}.png", 9, "frame-12"},           // cut inside the number, terminated
        {"frame-{n}.png", 1, ""},
        {nullptr, 64, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        // Filled with a non-zero byte so that a terminator the call failed to write shows up as
        // trailing z characters.
        memset(out, 'z', sizeof out);
        screenshot_expand_template(c.tmpl, 120, 240, out, c.size);
        EXPECT_STREQ(out, c.want) << (c.tmpl ? c.tmpl : "(null)") << " size " << c.size;
    }
    char keep[4] = "abc";
    screenshot_expand_template("{n}", 1, 2, keep, 0);
    EXPECT_STREQ(keep, "abc") << "size 0 writes nothing";
    // A null buffer with a non-zero size has no result to compare; the check is that the call
    // returns at all.
    screenshot_expand_template("{n}", 1, 2, nullptr, 16);
}

TEST(ScreenshotNames, PngTest)
{
    struct Case {
        const char *path;
        int png;
    };
    // Only the last extension counts, in either case and with its dot: a.png.bmp fails on .bmp,
    // and apng fails for want of a dot.
    for (Case c : {Case{"a.png", 1}, Case{"SHOT.PNG", 1}, Case{".pNg", 1}, Case{"a.png.bmp", 0},
                   Case{"png", 0}, Case{"a.bmp", 0}, Case{"apng", 0}, Case{"", 0},
                   Case{nullptr, 0}})
        EXPECT_EQ(screenshot_path_is_png(c.path), c.png) << (c.path ? c.path : "(null)");
}

TEST(ScreenshotNames, ReferencePathInsertsBeforeTheExtension)
{
    struct Case {
        const char *in, *want;
    };
    // A dot marks an extension only inside the file name and after its first character, so the
    // dots of ./frame, dir.d/frame and .hidden leave the suffix at the very end.
    for (Case c : {Case{"./screenshot.png", "./screenshot-og.png"}, Case{"a.b.bmp", "a.b-og.bmp"},
                   Case{"shots/frame", "shots/frame-og"}, Case{"./frame", "./frame-og"},
                   Case{"dir.d/frame", "dir.d/frame-og"}, Case{".hidden", ".hidden-og"}}) {
        char out[64];
        screenshot_reference_path(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.in;
    }
}

TEST(ScreenshotNames, NextFreeNameCountsUpWithinOneStamp)
{
    const std::string dir = test_make_dir("shots");
    char path[512];
    ASSERT_EQ(screenshot_next_path_in(dir.c_str(), "20260101-120000", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir + "/tindrel-20260101-120000.png");
    // The file must exist before the next call, which passes the same stamp and gets a new name
    // only because this one is taken.
    test_write_file(path, "x");
    ASSERT_EQ(screenshot_next_path_in(dir.c_str(), "20260101-120000", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir + "/tindrel-20260101-120000-2.png");
    test_write_file(path, "x");
    ASSERT_EQ(screenshot_next_path_in(dir.c_str(), "20260101-120000", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir + "/tindrel-20260101-120000-3.png");

    // With the two files written after the loop, this takes the bare name and suffixes 2 to 999.
    // The call must then give up, though suffixes 1 and 1000 are still free.
    for (int i = 3; i <= 999; i++)
        test_write_file(dir + "/tindrel-s-" + std::to_string(i) + ".png", "");
    test_write_file(dir + "/tindrel-s-2.png", "");
    test_write_file(dir + "/tindrel-s.png", "");
    std::string err = test_capture_stderr([&] {
        EXPECT_EQ(screenshot_next_path_in(dir.c_str(), "s", path, sizeof path), -1);
    });
    // path still held the -3 name from the call before, so an empty string shows that failure
    // clears it.
    EXPECT_STREQ(path, "");
    EXPECT_NE(err.find("no free filename for " + dir + "/tindrel-s"), std::string::npos) << err;
}

TEST(ScreenshotNames, NextPathUsesTheScreenshotsFolder)
{
    char path[4096];
    ASSERT_EQ(screenshot_next_path(path, sizeof path), 0);
    const std::string p = path;
    EXPECT_NE(p.find("/screenshots/tindrel-"), std::string::npos) << p;
    EXPECT_EQ(p.substr(p.size() - 4), ".png");
    EXPECT_EQ(screenshot_next_path(path, 0), -1);
}

// A 320 x 240 display cleared to one colour per frame; the screenshot must show the colour of
// the frame it was taken on.
class Captures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SDL picks its video driver when video starts, so this has to come before
        // RefX_Initialise; the final 1 replaces a value already in the environment.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        g_RefX_NullGPU = 0;
        tindrel_frame = 0; // the program's frame counter, which RefCore's scene bracket reads
        // The start-up output is held back and shown only if initialisation fails.
        testing::internal::CaptureStdout();
        const int ok = RefX_Initialise("screenshot-test", 320, 240, 0, 1);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok, 1) << log;
        DISPENV d;
        SetDefDispEnv(&d, 0, 0, 320, 240);
        PutDispEnv(&d);
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        RefX_Shutdown();
        testing::internal::GetCapturedStdout();
    }
    // Clears the same 320 x 240 area that SetUp made the display, so any pixel of the picture, the
    // centre included, identifies the frame.
    static void frame(uint8_t r, uint8_t g, uint8_t b)
    {
        RefX_BeginScene();
        const RECT all = {0, 0, 320, 240};
        ClearImage(&all, r, g, b);
        RefX_EndScene();
    }
    // The centre pixel of a PNG, or -1 when it cannot be read.
    static long centre_rgb(const std::string &path)
    {
        int w = 0, h = 0, n = 0;
        // Asking for 3 channels fixes the pixel stride at 3 bytes, whatever count the file has,
        // which n receives.
        unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
        if (!px) return -1;
        // For a 320 x 240 picture this is row 120, column 160: (120 * 320 + 160) * 3 = byte
        // 115680.
        const unsigned char *c = px + ((size_t)(h / 2) * w + w / 2) * 3;
        // Packed as 0xRRGGBB, which is never negative, so -1 stays distinct from every colour.
        const long rgb = (long)c[0] << 16 | c[1] << 8 | c[2];
        stbi_image_free(px);
        return rgb;
    }
};

TEST_F(Captures, TargetIsArmedThenTakenAtTheNextPresent)
{
    const std::string dir = test_make_dir("captures");
    const std::string tmpl = dir + "/shot-{n}.png";
    HostOptions o = {};
    // This points into tmpl, which therefore has to outlive the captures below.
    o.screenshot_output = tmpl.c_str();
    o.screenshot_frames[0] = 3;
    o.screenshot_frames[1] = 5;
    o.screenshot_frame_count = 2;
    screenshot_targets_init(&o);

    // Frame k shows colour k; frame 3 arms the first target, frame 4 takes it, and so on.
    const uint8_t colour[7][3] = {{0, 0, 0},   {0, 0, 248}, {0, 248, 0}, {248, 0, 0},
                                  {248, 248, 0}, {0, 248, 248}, {248, 0, 248}};
    int written[7] = {};
    std::string log = test_capture_stderr([&] {
        for (uint32_t f = 1; f <= 6; f++) {
            // The scene is drawn before the present call, so a file written in that call shows
            // colour f and not the colour before it.
            frame(colour[f][0], colour[f][1], colour[f][2]);
            written[f] = screenshot_canonical_present(f, f / 2);
        }
    });
    EXPECT_EQ(written[3], 0) << "armed only";
    EXPECT_EQ(written[4], 1);
    EXPECT_EQ(written[5], 0);
    EXPECT_EQ(written[6], 1);
    EXPECT_EQ(screenshot_targets_pending(), 0);
    // The name carries the target, 3, but the pixels are those of the next frame: colour[4] is
    // 248, 248, 0, or 0xF8F800.
    EXPECT_EQ(centre_rgb(dir + "/shot-3-og.png"), 0xF8F800) << "the picture of frame 4";
    EXPECT_EQ(centre_rgb(dir + "/shot-5-og.png"), 0xF800F8) << "the picture of frame 6";
    EXPECT_NE(log.find("wrote " + dir + "/shot-3-og.png on frame 4 tick 2 (target=3, frame-keyed)"),
              std::string::npos)
        << log;
}

TEST_F(Captures, TickKeyedAndNativeOnlyTargets)
{
    const std::string dir = test_make_dir("ticks");
    const std::string tmpl = dir + "/t{n}.png";
    HostOptions o = {};
    o.screenshot_output = tmpl.c_str();
    o.screenshot_frames[0] = 2;
    o.screenshot_frame_count = 1;
    o.screenshot_on_tick = 1;
    screenshot_targets_init(&o);
    int total = 0;
    test_capture_stderr([&] {
        for (uint32_t f = 1; f <= 6; f++) {
            frame(0, 0, 248);
            // Frames run 10, 20, 30 while ticks run 1, 2, 3. No frame number equals target 2, so
            // arming at f = 2 and writing at f = 3 must come from the tick.
            total += screenshot_canonical_present(f * 10, f);
            if (f == 2) {
                EXPECT_EQ(total, 0) << "tick 2 arms";
            }
            if (f == 3) {
                EXPECT_EQ(total, 1) << "tick 3 takes";
            }
        }
    });
    EXPECT_EQ(total, 1) << "each target once";
    EXPECT_EQ(centre_rgb(dir + "/t2-og.png"), 0x0000F8);

    o.screenshot_native_only = 1;
    o.screenshot_on_tick = 0;
    // Setting up again makes target 2 pending once more; otherwise the loop would return 0 merely
    // because the target was already used.
    screenshot_targets_init(&o);
    // Frame and tick are equal here and run past 3, so the target is reached under either key and
    // the zeros come from the native-only setting.
    for (uint32_t f = 1; f <= 4; f++) EXPECT_EQ(screenshot_canonical_present(f, f), 0);
}

} // namespace
