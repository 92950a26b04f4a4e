// gp0-render --renderer vk: the native renderer's picture of a packet file (a headless lavapipe
// device, validation on) against the OpenGL reference renderer's VRAM on the project's fixtures,
// and against the VRAM the console held after two recorded frames. A pixel agrees when its three
// 5-bit components are each within one step. The native picture is the display at 4:3, twice
// its rows (640 x 480 for 320 x 240, 1365 x 1024 for the whole VRAM): display pixel (x, y) is
// read at the native pixel holding its centre. Pictures: ours, theirs and the differences side
// by side in <build>/test-pictures/native/gp0-vk-NAME.png.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

const char LOADS[] =
    "A0000000 00000200 00020002 03E0001F 11107C00\n"
    "A0000000 01000200 00010010 001F0000 7C0003E0 00001110 0 0 0 0 0\n"
    "A0000000 00000240 00010001 00004321\n"
    "A0000000 01010200 00010008 0 0 7C000000 000003E0\n"
    "A0000000 00000280 00010001 00000605\n";

struct Fixture {
    const char *name;
    std::string packets;
};

// Flat, gouraud, textured 4/8/15-bit, the four blend modes over a background, sprites and
// rectangles, and overlapping packets whose painter order decides the picture.
std::vector<Fixture> fixtures()
{
    return {
        {"flat-triangle", "200000FF 00000000 00000140 00F00000\n"},
        {"gouraud-quad",
         "38000000 00000000 000000FF 00000100 00000000 00F00000 000000FF 00F00100\n"},
        {"textured-15bit",
         std::string(LOADS) +
             "2C808080 00000000 00000000 00000020 01080002 00200000 00000200 00200020 00000202\n"},
        {"textured-4bit",
         std::string(LOADS) +
             "2C808080 00000000 40200000 00000040 00090004 00100000 00000100 00100040 00000104\n"},
        {"textured-8bit",
         std::string(LOADS) +
             "2C808080 00000000 40600000 00000020 008A0002 00100000 00000100 00100020 00000102\n"},
        {"semi-transparency",
         "60808080 00000000 00F00140\n"
         "E1000000\n62404040 000A000A 00280028\n"
         "E1000020\n62404040 000A004A 00280028\n"
         "E1000040\n62404040 000A008A 00280028\n"
         "E1000060\n62404040 000A00CA 00280028\n"},
        {"rectangles",
         std::string(LOADS) + "6000FF00 00320064 000A0014\n"
                              "E1000108\n7C808080 006400C8 00000000\n"},
        {"overlaps",
         "280000FF 00100010 00100100 00C00010 00C00100\n"
         "2000FF00 00200080 00D00040 00D000C0\n"
         "22FF0000 00300020 00300120 00A000A0\n"
         "300000FF 00500050 0000FF00 005000F0 00FF0000 00B000A0\n"},
    };
}

struct Image {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    int c5(int x, int y, int k) const { return rgb[((size_t)y * w + x) * 3 + k] >> 3; }
};

bool load_png(const std::string &path, Image *out)
{
    int n = 0;
    unsigned char *px = stbi_load(path.c_str(), &out->w, &out->h, &n, 3);
    if (!px) return false;
    out->rgb.assign(px, px + (size_t)out->w * out->h * 3);
    stbi_image_free(px);
    return true;
}

std::string tool() { return test_binary_dir() + "/tools/gp0-render/gp0-render"; }

std::string picture_dir()
{
    const std::string d = test_binary_dir() + "/test-pictures/native";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
}

RunResult run_vk(const std::string &in, const std::string &out, const std::string &display)
{
    std::vector<std::string> argv = {tool(), "--renderer", "vk"};
    if (!display.empty()) {
        argv.push_back("--display");
        argv.push_back(display);
    }
    argv.push_back(in);
    argv.push_back(out);
    return test_run(argv, test_home());
}

// The native picture of a dw x dh display against a reference image of VRAM: the share of the
// area's pixels (x, y, w, h of the reference) that agree, leaving out column skip_x and row
// skip_y (marked red). Saves the three panels.
double compare(const Image &vk, const Image &ref, int dw, int dh, const int area[4],
               const std::string &name, int skip_x = -1, int skip_y = -1)
{
    const int x0 = area[0], y0 = area[1], w = area[2], h = area[3];
    std::vector<unsigned char> pic((size_t)w * 3 * h * 3, 0);
    long same = 0, skipped = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const bool skip = x0 + x == skip_x || y0 + y == skip_y;
            const int vx = (int)((2L * (x0 + x) + 1) * vk.w / (2L * dw));
            const int vy = (int)((2L * (y0 + y) + 1) * vk.h / (2L * dh));
            int ok = 1;
            for (int k = 0; k < 3; k++)
                ok &= abs(vk.c5(vx, vy, k) - ref.c5(x0 + x, y0 + y, k)) <= 1;
            skipped += skip;
            same += ok && !skip;
            unsigned char *row = &pic[(size_t)y * w * 3 * 3];
            for (int k = 0; k < 3; k++) {
                row[(size_t)x * 3 + k] = vk.rgb[((size_t)vy * vk.w + vx) * 3 + k];
                row[(size_t)(w + x) * 3 + k] = ref.rgb[((size_t)(y0 + y) * ref.w + x0 + x) * 3 + k];
                row[(size_t)(2 * w + x) * 3 + k] = skip ? (k ? 0 : 255) : ok ? 0 : 255;
            }
        }
    }
    const std::string path = picture_dir() + "/gp0-vk-" + name + ".png";
    EXPECT_NE(stbi_write_png(path.c_str(), w * 3, h, 3, pic.data(), w * 3 * 3), 0) << path;
    const double share = 100.0 * (double)same / ((double)w * h - (double)skipped);
    printf("%s: %.2f%% of %dx%d at (%d,%d) within one 5-bit step (picture %s)\n", name.c_str(),
           share, w, h, x0, y0, path.c_str());
    return share;
}

TEST(Gp0RenderVk, FixturesMatchTheReferenceRenderer)
{
    const std::string dir = test_make_dir("gp0-vk");
    for (const Fixture &f : fixtures()) {
        SCOPED_TRACE(f.name);
        const std::string in = dir + "/" + f.name + ".txt";
        test_write_file(in, f.packets);
        const std::string gl_path = dir + "/" + f.name + "-gl.png";
        const std::string vk_path = dir + "/" + f.name + "-vk.png";
        const RunResult gl = test_run({tool(), in, gl_path}, test_home(),
                                      {"SDL_VIDEODRIVER=offscreen"});
        ASSERT_EQ(gl.exit_code, 0) << gl.output;
        const RunResult vk = run_vk(in, vk_path, "");
        ASSERT_EQ(vk.exit_code, 0) << vk.output;
        EXPECT_EQ(vk.output.find("[rhi/vk] validation:"), std::string::npos) << vk.output;
        // The picture is the one asked for, not a "-vk" neighbour.
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + f.name + "-vk-vk.png"));
        Image ours, ref;
        ASSERT_TRUE(load_png(vk_path, &ours));
        ASSERT_TRUE(load_png(gl_path, &ref));
        EXPECT_EQ(ours.w, 640);
        EXPECT_EQ(ours.h, 480);
        const int area[4] = {0, 0, 320, 240};
        EXPECT_GE(compare(ours, ref, 320, 240, area, f.name), 99.0);
    }
}

TEST(Gp0RenderVk, BadRendererIsAUsageError)
{
    const std::string dir = test_make_dir("gp0-vk-usage");
    test_write_file(dir + "/t.txt", "200000FF 00000000 00000140 00F00000\n");
    const RunResult r = test_run({tool(), "--renderer", "gl", dir + "/t.txt", dir + "/o.png"},
                                 test_home());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("bad --renderer 'gl'"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.png"));
}

// A subtractive tile is a shadow decal to the native renderer: the depth pre-pass runs and
// takes the opaque triangle only, and its debug switch says so.
TEST(Gp0RenderVk, DepthPrepassDebugLines)
{
    const std::string dir = test_make_dir("gp0-vk-prepass");
    const std::string in = dir + "/tri-sub.txt";
    test_write_file(in, "200000FF 00000000 00000140 00F00000\n"
                        "E1000040\n62404040 000A000A 00280028\n");
    const RunResult r =
        test_run({tool(), "--renderer", "vk", "--display", "0,0,320,240", in, dir + "/o.png"},
                 test_home(), {"TINDREL_DEPTH_PREPASS_DEBUG=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[depth-prepass] f=1 gate=0 (0=run "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("WORLD-opaque tris=1 (of 3 scene tris)"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("[rhi/vk] validation:"), std::string::npos) << r.output;
}

// The recorded frames: texture-overflow on the 320x240 it draws into, uv-interpolation across
// the whole VRAM and on its top-left 320x240 (the rows of short textured quads, where a texel
// taken at the wrong place shows most). No bound departure from the console touches them: the
// native clip is the display given, whose last column and row the frames' drawing areas end on
// (the reference renderer's "end minus start" clip stops before them, gp0_console_test names
// those pixels). The pixels left differ where the console's per-pixel step of the long rows
// carries the switch to the next texel a pixel or two further than the exact coordinate.
TEST(Gp0RenderVk, ConsoleFrames)
{
    const std::string frames = GPU_FRAMES;
    const struct {
        const char *name, *display;
        int dw, dh;
        std::vector<std::vector<int>> areas;
    } rows[] = {
        {"texture-overflow", "0,0,320,240", 320, 240, {{0, 0, 320, 240}}},
        {"uv-interpolation", "0,0,1024,512", 1024, 512, {{0, 0, 1024, 512}, {0, 0, 320, 240}}},
    };
    const std::string dir = test_make_dir("gp0-vk-console");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string packets = frames + "/" + row.name + ".txt";
        const std::string vram = frames + "/" + row.name + ".vram.png";
        ASSERT_TRUE(std::filesystem::exists(packets) && std::filesystem::exists(vram)) << frames;
        const std::string out = dir + "/" + row.name + ".png";
        const RunResult r = run_vk(packets, out, row.display);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output.find("[rhi/vk] validation:"), std::string::npos) << r.output;
        Image ours, console;
        ASSERT_TRUE(load_png(out, &ours));
        ASSERT_TRUE(load_png(vram, &console));
        for (const std::vector<int> &a : row.areas) {
            char name[96];
            snprintf(name, sizeof name, "console-%s-%dx%d", row.name, a[2], a[3]);
            EXPECT_GE(compare(ours, console, row.dw, row.dh, a.data(), name), 99.0) << name;
        }
    }
}

} // namespace

namespace {

// A 16 x 16 texture of distinct opaque texels at VRAM (x, 0), mirrored across and/or down
// (mirror bit 0, 1), or its first eight columns mirrored among themselves (mirror 4).
std::string texture_load(int x, int mirror)
{
    char head[64];
    snprintf(head, sizeof head, "A0000000 %08X 00100010", (unsigned)x);
    std::string s = head;
    for (int v = 0; v < 16; v++) {
        for (int u = 0; u < 16; u += 2) {
            unsigned px[2];
            for (int k = 0; k < 2; k++) {
                int su = u + k, sv = v;
                if (mirror & 1) su = 15 - su;
                if (mirror & 2) sv = 15 - sv;
                if (mirror & 4) su = su < 8 ? 7 - su : su;
                px[k] = (unsigned)(su * 2 | (sv * 2) << 5 | (((su + sv) & 15) * 2 + 1) << 10);
            }
            char w[16];
            snprintf(w, sizeof w, " %08X", px[1] << 16 | px[0]);
            s += w;
        }
    }
    return s + "\n";
}

} // namespace

// The console's own rules where the two renderers' pictures are not the console's: the drawing
// area cuts every kind of packet and its end column and row are drawn (the reference stops
// before them: those pixels are left out of the count and asserted on their own); lines step
// one pixel per step of their longer axis with both ends drawn; a sprite under the draw mode's
// texture flip steps its texels backwards, drawn against the reference's picture of unflipped
// sprites over textures mirrored by hand.
TEST(Gp0RenderVk, DrawingAreaLinesAndFlippedSprites)
{
    const std::string background = "E3000000\nE403BD3F\n60202020 00000000 00F00140\n";
    const std::string clip =
        background + "E3006020\nE4031D1F\n"
                     "200000FF 00000000 00000190 012C0000\n"
                     "3800FF00 008CFFF0 00FF0000 008C0096 000000FF 0104FFF0 00FFFFFF 01040096\n"
                     "600000FF 00B40100 00400040\n"
                     "40FFFFFF 00780000 0078013F\n"
                     "E3000000\nE403BD3F\n";
    // A fan from the centre to every 40th column of the top and bottom rows, then single,
    // gouraud and poly lines.
    std::string lines = background;
    for (int x = 0; x < 320; x += 40) {
        char fan[96];
        snprintf(fan, sizeof fan, "40C0C0C0 007800A0 %08X\n40C0C0C0 007800A0 %08X\n",
                 (unsigned)x, (unsigned)(239 << 16 | (x + 20)));
        lines += fan;
    }
    lines += "4000FFFF 00100010 00C80118\n"
                     "40FF00FF 00100118 00C80010\n"
                     "4200FF00 00780008 00780060\n"
                     "50FF0000 00200020 000000FF 00300100\n"
                     "500000FF 00E00020 0000FF00 00200040\n"
                     "5000FF00 00400030 00FF00FF 00A00035\n"
                     "48FFFFFF 00500050 00500090 00900090 55555555\n"
                     "58FF0000 00600060 0000FF00 00A000A0 000000FF 006000E0 55555555\n"
                     "40FFFFFF 00800090 00800090\n";
    const std::string flipped = background + texture_load(640, 0) +
                                "E100110A\n7C808080 00100010 0000000F\n"
                                "E100210A\n7C808080 00100030 00000F00\n"
                                "E100310A\n7C808080 00100050 00000F0F\n"
                                "E100110A\n64808080 00100070 0000000F 00100010\n"
                                "74808080 00100090 00000007\n";
    const std::string mirrored = background + texture_load(640, 1) + texture_load(656, 2) +
                                 texture_load(672, 3) + texture_load(688, 4) +
                                 "E100010A\n7C808080 00100010 00000000\n"
                                 "7C808080 00100030 00000010\n"
                                 "7C808080 00100050 00000020\n"
                                 "64808080 00100070 00000000 00100010\n"
                                 "74808080 00100090 00000030\n";
    const struct {
        const char *name;
        std::string packets, reference;
        int area[4]; // the part of the display the packets draw into
        int skip_x, skip_y;
    } rows[] = {
        {"clipping", clip, clip, {0, 0, 320, 240}, 287, 199},
        {"lines", lines, lines, {0, 0, 320, 240}, -1, -1},
        {"texture-flip", flipped, mirrored, {16, 16, 144, 16}, -1, -1},
    };
    const std::string dir = test_make_dir("gp0-vk-rules");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string in = dir + "/" + row.name + ".txt";
        const std::string ref_in = dir + "/" + row.name + "-ref.txt";
        test_write_file(in, row.packets);
        test_write_file(ref_in, row.reference);
        const std::string gl_path = dir + "/" + row.name + "-gl.png";
        const std::string vk_path = dir + "/" + row.name + "-vk.png";
        const RunResult gl = test_run({tool(), "--display", "0,0,320,240", ref_in, gl_path},
                                      test_home(), {"SDL_VIDEODRIVER=offscreen"});
        ASSERT_EQ(gl.exit_code, 0) << gl.output;
        const RunResult vk = run_vk(in, vk_path, "0,0,320,240");
        ASSERT_EQ(vk.exit_code, 0) << vk.output;
        EXPECT_EQ(vk.output.find("[rhi/vk] validation:"), std::string::npos) << vk.output;
        Image ours, ref;
        ASSERT_TRUE(load_png(vk_path, &ours));
        ASSERT_TRUE(load_png(gl_path, &ref));
        EXPECT_GE(compare(ours, ref, 320, 240, row.area, std::string("rules-") + row.name,
                          row.skip_x, row.skip_y),
                  98.0);
        // Display pixel (x, y) at the native pixel holding its centre.
        const auto at = [&](int x, int y, int k) { return ours.c5(2 * x + 1, 2 * y + 1, k); };
        const auto red = [&](int x, int y) { return at(x, y, 0); };
        if (row.packets == lines) {
            // Both ends of a line are drawn, and nothing past them; a gouraud line's ends hold
            // their own colours.
            EXPECT_EQ(at(16, 16, 1), 31) << "the yellow line's first pixel";
            EXPECT_EQ(at(280, 200, 1), 31) << "its last pixel";
            EXPECT_EQ(at(281, 201, 1), 4) << "past its end";
            // The green row is half over the background: (4 + 31) / 2.
            EXPECT_NEAR(at(8, 120, 1), 17, 1) << "the green row's first pixel";
            EXPECT_NEAR(at(96, 120, 1), 17, 1) << "its last";
            EXPECT_EQ(at(97, 120, 1), 4) << "past it";
            EXPECT_EQ(at(32, 32, 2), 31) << "the blue end of the gouraud line";
            EXPECT_EQ(red(256, 48), 31) << "its red end";
            EXPECT_EQ(red(144, 128), 31) << "a point: one pixel";
            EXPECT_EQ(red(145, 128), 4) << "beside it";
        }
        if (row.skip_x < 0) continue;
        // The end column and row are drawn, the ones past them are not.
        EXPECT_EQ(red(287, 50), 31) << "the triangle on the end column";
        EXPECT_EQ(red(288, 50), 4) << "the background past it";
        EXPECT_EQ(red(300, 199), 4) << "past the end column on the end row";
        EXPECT_EQ(red(287, 199), 31) << "the tile on the end corner";
        EXPECT_EQ(red(287, 200), 4) << "the background below it";
    }
}
