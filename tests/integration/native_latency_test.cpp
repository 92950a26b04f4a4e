// The native window against the reference renderer on the demo disc under Xvfb on lavapipe: the
// HUD's frame counter read off the -og and -vk screenshots of one target. Both are taken at the
// same canonical present, after it. With --renderer refcore the native window shows RefCore's
// picture of that present; with --renderer vk the native paths draw the level from that
// present's own records (its HUD through the UI sprite path), with no read-back of the console
// framebuffer between: either way the counters are equal, never a frame apart. With --runahead N
// both windows show the led frame, N counters ahead, and the native ground a press turns is the
// ground of a demo frame later (the committed frame's under TINDREL_RA_CAM_COMMIT=1). Pictures
// land in <build>/test-pictures/native-latency (a folder for each shard under CTest).
#include "tests/support/movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The pixel under the console's display pixel (x, y) of a 320 x 240 display.
bool lit(const Picture &p, double x, double y)
{
    const int px = (int)(x * p.w / 320.0), py = (int)(y * p.h / 240.0);
    if (px < 0 || py < 0 || px >= p.w || py >= p.h) return false;
    const unsigned char *c = p.at(px, py);
    return c[0] > 120 && c[1] > 120 && c[2] > 120;
}

// The demo's font: 3 x 5 glyphs, one row of three bits per octal digit, top row first; each
// glyph pixel is a 2 x 2 block one pixel inside an 8 x 12 cell. The digits 0 to 9.
const unsigned DIGITS[10] = {075557, 026227, 071747, 071717, 055711,
                             074717, 074757, 071222, 075757, 075717};

// The number after "FRAME " on the HUD's second line (text at x 8, y 22), or -1 with why.
long read_counter(const Picture &pic, std::string *why)
{
    long value = 0;
    int digits = 0;
    for (int cell = 6; cell < 14; cell++) {
        const int x = 8 + cell * 8, y = 22;
        unsigned bits = 0;
        for (int row = 0; row < 5; row++)
            for (int col = 0; col < 3; col++)
                bits = bits << 1 | (lit(pic, x + 2 + col * 2, y + 2 + row * 2) ? 1u : 0u);
        if (bits == 0) break;
        int d = 0;
        while (d < 10 && DIGITS[d] != bits) d++;
        if (d == 10) {
            char text[64];
            snprintf(text, sizeof text, "cell %d holds no digit (bits %05o)", cell, bits);
            *why = text;
            return -1;
        }
        value = value * 10 + d;
        digits++;
    }
    if (digits == 0) {
        *why = "no digit after FRAME";
        return -1;
    }
    return value;
}

// The share of the pixels of rows [y0, y1) within one 5-bit step in a and b (equal sizes).
double rows_within_8(const Picture &a, const Picture &b, int y0, int y1)
{
    long n = 0, near = 0;
    for (int y = y0; y < y1; y++)
        for (int x = 0; x < a.w; x++) {
            const unsigned char *p = a.at(x, y), *q = b.at(x, y);
            n++;
            near += abs(p[0] - q[0]) <= 8 && abs(p[1] - q[1]) <= 8 && abs(p[2] - q[2]) <= 8;
        }
    return n ? (double)near / (double)n : 0.0;
}

class NativeLatency : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("native-latency");
        s_program = test_install_program(s_home);
        s_mods = test_make_dir("native-latency-mods");
        s_pictures = test_pictures_dir("native-latency");
        fs::create_directories(s_pictures);
    }
    static std::string s_home, s_program, s_mods, s_pictures;
};
std::string NativeLatency::s_home, NativeLatency::s_program, NativeLatency::s_mods,
    NativeLatency::s_pictures;

TEST_F(NativeLatency, TheNativeCounterIsTheReferenceOne)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const struct {
        const char *renderer;
        const char *why;
    } cases[] = {
        {"refcore", "the native window shows RefCore's picture of the present"},
        {"vk", "the native paths draw the present's own records"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.renderer);
        const std::string stem = s_pictures + "/" + c.renderer;
        for (int f : {400, 650})
            for (const char *k : {"og", "vk"}) fs::remove(stem + "-" + std::to_string(f) + "-" + k + ".png");
        const RunResult r = test_run(
            {s_program, test_demo_dir() + "/demo.cue", "--mods-dir", s_mods, "--window", "640x480",
             "--renderer", c.renderer, "--frame-limit", "660", "--screenshot-on-frame", "400,650",
             "--screenshot-output", stem + "-{n}.png"},
            s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_FALSE(has(r.output, "native display unavailable")) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        for (int target : {400, 650}) {
            SCOPED_TRACE(target);
            const std::string base = stem + "-" + std::to_string(target);
            Picture og, vk;
            ASSERT_TRUE(og.load(base + "-og.png")) << base << "-og.png\n" << r.output;
            ASSERT_TRUE(vk.load(base + "-vk.png")) << base << "-vk.png\n" << r.output;
            std::string why_og, why_vk;
            const long n_og = read_counter(og, &why_og), n_vk = read_counter(vk, &why_vk);
            ASSERT_GE(n_og, 0) << "-og: " << why_og;
            ASSERT_GE(n_vk, 0) << "-vk: " << why_vk;
            printf("%s, target %d: -og counter %ld, -vk counter %ld\n", c.renderer, target, n_og, n_vk);
            EXPECT_EQ(n_vk, n_og) << c.why;
        }
    }
}

// With --runahead N the reference renderer shows the led frame, N demo frames ahead of the
// committed one; the native window shows the same led frame, drawn from that frame's own
// records and 2D alone (a lead of 2 runs a led frame before the one shown): its counter is the
// reference one, N above the counter without run-ahead.
TEST_F(NativeLatency, RunAheadLeadsTheNativeCounterByItsTicks)
{
    enum { LEADS = 3 };
    long counter[LEADS][2] = {}; // [lead][target]
    const int targets[2] = {400, 650};
    for (int lead = 0; lead < LEADS; lead++) {
        SCOPED_TRACE("--runahead " + std::to_string(lead));
        const std::string stem = s_pictures + "/runahead" + std::to_string(lead);
        for (int f : targets)
            for (const char *k : {"og", "vk"}) fs::remove(stem + "-" + std::to_string(f) + "-" + k + ".png");
        const RunResult r = test_run(
            {s_program, test_demo_dir() + "/demo.cue", "--mods-dir", s_mods, "--window", "640x480",
             "--renderer", "vk", "--runahead", std::to_string(lead), "--frame-limit", "660",
             "--screenshot-on-frame", "400,650", "--screenshot-output", stem + "-{n}.png"},
            s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        const std::string armed = "armed: leading presentation by " + std::to_string(lead) + " tick(s)";
        EXPECT_EQ(has(r.output, armed), lead > 0) << r.output;
        for (int t = 0; t < 2; t++) {
            SCOPED_TRACE(targets[t]);
            const std::string base = stem + "-" + std::to_string(targets[t]);
            Picture og, vk;
            ASSERT_TRUE(og.load(base + "-og.png")) << base << "-og.png\n" << r.output;
            ASSERT_TRUE(vk.load(base + "-vk.png")) << base << "-vk.png\n" << r.output;
            std::string why_og, why_vk;
            const long n_og = read_counter(og, &why_og), n_vk = read_counter(vk, &why_vk);
            ASSERT_GE(n_og, 0) << "-og: " << why_og;
            ASSERT_GE(n_vk, 0) << "-vk: " << why_vk;
            printf("--runahead %d, target %d: -og counter %ld, -vk counter %ld\n", lead,
                   targets[t], n_og, n_vk);
            EXPECT_EQ(n_vk, n_og) << "the native window shows another frame than the reference";
            counter[lead][t] = n_vk;
        }
    }
    for (int lead = 1; lead < LEADS; lead++)
        for (int t = 0; t < 2; t++)
            EXPECT_EQ(counter[lead][t], counter[0][t] + lead)
                << "--runahead " << lead << ", target " << targets[t];
}

// Right held from frame 500 turns level 10's camera. With --runahead 1 the ground of the native
// picture (the rows between the cube and the HUD's bottom line) is the ground the picture without
// run-ahead shows two frames (one demo frame) later, not the one of the same frame: the camera the
// terrain is drawn with is the led frame's too. TINDREL_RA_CAM_COMMIT=1 takes the committed camera
// back into the tick capture after each lead: the ground is then the one of the same frame
// without run-ahead, a demo frame behind the led picture.
TEST_F(NativeLatency, RunAheadTurnsTheGroundADemoFrameSooner)
{
    const std::string movie = test_movie(s_home, "right", {{500, 600, MOVIE_RIGHT}});
    ASSERT_FALSE(movie.empty());
    const struct {
        const char *stem;
        int lead;
        const char *env;
    } runs[] = {{"turn0", 0, nullptr}, {"turn1", 1, nullptr}, {"turn1-commit", 1, "TINDREL_RA_CAM_COMMIT=1"}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.stem);
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        if (run.env) env.push_back(run.env);
        const RunResult r = test_run(
            {s_program, test_demo_dir() + "/demo.cue", "--mods-dir", s_mods, "--window", "640x480",
             "--renderer", "vk", "--runahead", std::to_string(run.lead), "--bk2", movie,
             "--frame-limit", "560", "--screenshot-on-frame", "530,532,534", "--screenshot-output",
             s_pictures + "/" + run.stem + "-{n}.png"},
            s_home, env);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    }
    const auto load = [&](const char *stem, int frame, Picture *p) {
        return p->load(s_pictures + "/" + stem + "-" + std::to_string(frame) + "-vk.png");
    };
    for (int f : {530, 532}) {
        SCOPED_TRACE(f);
        Picture led, committed, same, later;
        ASSERT_TRUE(load("turn1", f, &led));
        ASSERT_TRUE(load("turn1-commit", f, &committed));
        ASSERT_TRUE(load("turn0", f, &same));
        ASSERT_TRUE(load("turn0", f + 2, &later));
        ASSERT_EQ(led.w, same.w);
        ASSERT_EQ(led.h, same.h);
        ASSERT_EQ(committed.w, same.w);
        ASSERT_EQ(committed.h, same.h);
        const int y0 = led.h * 80 / 100, y1 = led.h * 89 / 100;
        const double vs_same = rows_within_8(led, same, y0, y1), vs_later = rows_within_8(led, later, y0, y1);
        const double c_same = rows_within_8(committed, same, y0, y1),
                     c_later = rows_within_8(committed, later, y0, y1);
        printf("frame %d, ground rows %d..%d: led against the same frame %.4f, two frames later %.4f; "
               "re-committed %.4f, %.4f\n",
               f, y0, y1, vs_same, vs_later, c_same, c_later);
        EXPECT_LT(rows_within_8(same, later, y0, y1), 0.999) << "the ground did not turn between the frames";
        EXPECT_GE(vs_later, 0.999) << "the led ground is not the ground two frames later";
        EXPECT_GT(vs_later, vs_same);
        EXPECT_GE(c_same, 0.999) << "the re-committed ground is not the committed frame's";
        EXPECT_GT(c_same, c_later);
    }
}

} // namespace
