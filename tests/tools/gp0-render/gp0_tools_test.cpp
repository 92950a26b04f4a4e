// gp0-render draws packet files on llvmpipe (SDL's offscreen EGL driver, and X when a display
// is there: CTest runs this once more under Xvfb) and the VRAM image matches the console's
// 15-bit colours at probe points. gp0-dump and the text format's errors, and the GL context
// fallback, are checked on the same tools. Pictures land in <build>/test-pictures/gp0-render.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Each load is a command word, the destination (y in the high half, x in the low), the size
// (height, width), then pixels packed two to a word with the low half first. In the first load
// 03E0001F puts red at (512,0) and green at (513,0). The 4-bit word 4321 is read from its lowest
// digit, giving texels 1 2 3 4. The quads in cases() name these places in their page and CLUT
// words, so moving a load means changing those too.
const char LOADS[] =
    "# 15-bit 2x2 texture at (512,0): red, green / blue, (16,8,4)\n"
    "A0000000 00000200 00020002 03E0001F 11107C00\n"
    "# 4-bit CLUT at (512,256): 1 red, 2 green, 3 blue, 4 (16,8,4); texels 1 2 3 4 at (576,0)\n"
    "A0000000 01000200 00010010 001F0000 7C0003E0 00001110 0 0 0 0 0\n"
    "A0000000 00000240 00010001 00004321\n"
    "# 8-bit CLUT at (512,257): 5 blue, 6 green; texels 5 6 at (640,0)\n"
    "A0000000 01010200 00010008 0 0 7C000000 000003E0\n"
    "A0000000 00000280 00010001 00000605\n";

// A VRAM pixel to check, in the console's layout: red in bits 0 to 4, green in 5 to 9, blue in 10
// to 14.
struct Probe {
    int x, y;
    unsigned pixel;
    int tolerance; // per 5-bit component
};

struct Case {
    const char *name;
    std::string packets;
    std::vector<Probe> probes;
};

// An 8-bit colour loses its low three bits in VRAM: 128 >> 3 = 16.
const unsigned GREY16 = 16 | 16 << 5 | 16 << 10;
// c must lie within 0 to 31, as a larger value would spill into the next component. The blend
// cases use background 16 and a 0x40 tile, which is 8: mode 0 gives 8 + 4 = 12, mode 1 gives 24,
// mode 2 gives 8 and mode 3 gives 16 + 2 = 18.
unsigned grey(int c) { return (unsigned)(c | c << 5 | c << 10); }

// The textured quads magnify their texels 8 or 16 times; a pixel shows the texel nearest to
// the coordinate at its top-left corner, so each probe sits where its texel covers it.
std::vector<Case> cases()
{
    // In the transparent-texels case a texel of 0 is never drawn, while 0x8000 is opaque black in
    // the plain quad. In the semi-transparent quads only texels with bit 15 set are blended, so
    // 0x03E0 stays pure green. For 0x801F over grey 16, subtracting clamps red to 0 and leaves
    // green and blue at 16; averaging gives red 8 + 15.5, cut to 23, and 8 for the others. In the
    // rectangles case the sprite maps one texel to a pixel, so (201,101) shows texel (1,1), and
    // (205,105) falls outside the 2x2 texture on empty VRAM.
    return {
        {"flat-triangle", "200000FF 00000000 00000140 00F00000\n",
         {{10, 10, 0x001F, 0}, {300, 200, 0, 0}}},
        {"gouraud-quad",
         "38000000 00000000 000000FF 00000100 00000000 00F00000 000000FF 00F00100\n",
         {{2, 100, 0, 1}, {128, 100, 16, 1}, {254, 100, 31, 1}}},
        {"textured-15bit",
         std::string(LOADS) +
             "2C808080 00000000 00000000 00000020 01080002 00200000 00000200 00200020 00000202\n",
         {{2, 2, 0x001F, 0}, {16, 2, 0x03E0, 0}, {2, 16, 0x7C00, 0}, {16, 16, 0x1110, 0}}},
        {"textured-4bit",
         std::string(LOADS) +
             "2C808080 00000000 40200000 00000040 00090004 00100000 00000100 00100040 00000104\n",
         {{2, 2, 0x001F, 0}, {16, 2, 0x03E0, 0}, {32, 2, 0x7C00, 0}, {48, 2, 0x1110, 0}}},
        {"textured-8bit",
         std::string(LOADS) +
             "2C808080 00000000 40600000 00000020 008A0002 00100000 00000100 00100020 00000102\n",
         {{2, 2, 0x7C00, 0}, {16, 2, 0x03E0, 0}}},
        {"semi-transparency",
         "60808080 00000000 00F00140  # grey 128 background\n"
         "E1000000\n62404040 000A000A 00280028  # mode 0: B/2 + F/2\n"
         "E1000020\n62404040 000A004A 00280028  # mode 1: B + F\n"
         "E1000040\n62404040 000A008A 00280028  # mode 2: B - F\n"
         "E1000060\n62404040 000A00CA 00280028  # mode 3: B + F/4\n",
         {{5, 5, GREY16, 0},
          {20, 20, grey(12), 0},
          {84, 20, grey(24), 0},
          {148, 20, grey(8), 0},
          {212, 20, grey(18), 0}}},
        {"transparent-texels",
         "60808080 00000000 00F00140  # grey 128 background\n"
         "# 15-bit texels at (512,2): 0 (transparent), 0x8000, 0x801F, 0x03E0\n"
         "A0000000 00020200 00010004 80000000 03E0801F\n"
         "2C808080 00000000 00000200 00000040 01080204 00100000 00000300 00100040 00000304\n"
         "# subtractive: drawn twice, opaque texels first\n"
         "2E808080 00140000 00000200 00140040 01480204 00240000 00000300 00240040 00000304\n"
         "2E808080 00280000 00000200 00280040 01080204 00380000 00000300 00380040 00000304\n",
         {{2, 2, GREY16, 0},
          {16, 2, 0x0000, 0},
          {32, 2, 0x001F, 0},
          {48, 2, 0x03E0, 0},
          {2, 22, GREY16, 0},
          {16, 22, GREY16, 0},
          {32, 22, 16 << 5 | 16 << 10, 0},
          {48, 22, 0x03E0, 0},
          {16, 42, grey(8), 0},
          {32, 42, 23 | 8 << 5 | 8 << 10, 0},
          {48, 42, 0x03E0, 0}}},
        {"rectangles",
         std::string(LOADS) + "6000FF00 00320064 000A0014  # 20x10 tile at (100,50)\n"
                              "E1000108\n7C808080 006400C8 00000000  # 16x16 sprite at (200,100)\n",
         {{100, 50, 0x03E0, 0},
          {119, 59, 0x03E0, 0},
          {120, 50, 0, 0},
          {100, 60, 0, 0},
          {99, 50, 0, 0},
          {200, 100, 0x001F, 0},
          {201, 101, 0x1110, 0},
          {205, 105, 0, 0}}},
    };
}

std::string tool(const char *name) { return test_binary_dir() + "/tools/" + name + "/" + name; }

std::string picture_dir()
{
    // The directory may exist already, which is no error. Any real failure is left in ec and shows
    // up when the picture is found missing.
    const std::string d = test_binary_dir() + "/test-pictures/gp0-render";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
}

// The drivers to run: SDL's offscreen (EGL) always, X when a display is there.
std::vector<std::string> drivers()
{
    std::vector<std::string> d = {"offscreen"};
    // A DISPLAY that is set but empty counts as no display.
    const char *x = getenv("DISPLAY");
    if (x && *x) d.push_back("x11");
    return d;
}

// k is 0 for red, 1 for green and 2 for blue: 0x1110 splits into 16, 8 and 4.
unsigned component(unsigned p, int k) { return (p >> (5 * k)) & 31; }

// Runs gp0-render on every case with each driver, saving <stem>-<case>-<driver>.png, and
// checks the probes.
void run_cases(const std::vector<Case> &table, const char *stem)
{
    const std::string dir = test_make_dir(stem);
    for (const std::string &driver : drivers()) {
        for (const Case &c : table) {
            SCOPED_TRACE(std::string(c.name) + " on " + driver);
            const std::string in = dir + "/" + c.name + ".txt";
            // The directory is shared by the tables and the name holds only the case and the
            // driver, so a case name used in two tables would overwrite the first picture.
            const std::string out = picture_dir() + "/" + c.name + "-" + driver + ".png";
            test_write_file(in, c.packets);
            std::vector<std::string> argv = {tool("gp0-render")};
            for (const Probe &p : c.probes) {
                argv.push_back("--probe");
                argv.push_back(std::to_string(p.x) + "," + std::to_string(p.y));
            }
            argv.push_back(in);
            argv.push_back(out);
            const RunResult r = test_run(argv, test_home(), {"SDL_VIDEODRIVER=" + driver});
            // A failed ASSERT returns from run_cases, so the remaining cases and drivers are not
            // run; a wrong probe colour below only records a failure and goes on.
            ASSERT_EQ(r.exit_code, 0) << r.output;
            EXPECT_TRUE(std::filesystem::exists(out));
            for (const Probe &p : c.probes) {
                char key[64];
                // The space and 0x after y end the number, so a search for probe 2 2 cannot match
                // the line for 2 22.
                snprintf(key, sizeof key, "probe %d %d 0x", p.x, p.y);
                const size_t at = r.output.find(key);
                ASSERT_NE(at, std::string::npos) << r.output;
                // Stepping back two characters starts the parse at the 0x, which strtoul accepts
                // in base 16.
                const unsigned got = (unsigned)strtoul(r.output.c_str() + at + strlen(key) - 2,
                                                       nullptr, 16);
                // The components are compared one by one, because a tolerance on the packed value
                // would mean something different for each of them.
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR((int)component(got, k), (int)component(p.pixel, k), p.tolerance)
                        << "probe " << p.x << "," << p.y << " component " << k << " got 0x"
                        << std::hex << got;
            }
        }
    }
}

TEST(Gp0Render, ProbeColours) { run_cases(cases(), "gp0"); }

// A VRAM load of 256 15-bit texels at (768, 0): texel i has red i & 31 and green i >> 5.
std::string texel_row_load()
{
    // The header words give the destination (768, 0) and a size of 256 by 1; the loop then adds
    // 128 words of two texels.
    std::string s = "A0000000 00000300 00010100";
    char word[16];
    // The odd texel goes in the high half, as the low half is the left pixel. The first word is
    // 00010000: texel 0, then texel 1.
    for (int i = 0; i < 256; i += 2) {
        snprintf(word, sizeof word, " %04X%04X", ((i + 1) & 31) | ((i + 1) >> 5) << 5,
                 (i & 31) | (i >> 5) << 5);
        s += word;
    }
    return s + "\n";
}

// This must match the packing in texel_row_load. For i below 256 the result equals i itself (200
// gives 6 << 5 | 8 = 200), so a wrong probe value names the texel that was really sampled.
unsigned row_texel(int i) { return (unsigned)((i & 31) | (i >> 5) << 5); }

// Where the console's rasteriser takes a pixel's texel and gouraud colour: at the pixel's
// top-left corner, the texture coordinate rounded to the nearest texel, and a rectangle one
// texel per pixel.
TEST(Gp0Render, ConsoleTexelAndColourPerPixel)
{
    const std::string ramp_texels = "A0000000 00000200 00010001 0000001F\n"
                                    "A0000000 00000201 00010001 000003E0\n";
    // In the ramp u grows by 1/16 a pixel, so pixel 7 (0.4375) rounds to texel 0 and pixel 8 (0.5)
    // to texel 1; over 4 pixels the change comes at pixel 2. The gouraud quad has its exact colour
    // only at the top-left pixel. At 127 the ramp has done 63 of its 64 steps, about 244 of 248,
    // which can come out as 30 instead of 31, hence the tolerance of 1.
    std::vector<Case> table = {
        {"ramp-u0-to-u1",
         ramp_texels +
             "# 16 pixels from u 0 to u 1 (rows 0-3), 4 pixels (rows 8-11)\n"
             "2C808080 00000000 00000000 00000010 01080001 00040000 00000000 00040010 00000001\n"
             "2C808080 00080000 00000000 00080004 01080001 000C0000 00000000 000C0004 00000001\n",
         {{0, 1, 0x001F, 0},
          {7, 1, 0x001F, 0},
          {8, 1, 0x03E0, 0},
          {15, 1, 0x03E0, 0},
          {16, 1, 0, 0},
          {1, 9, 0x001F, 0},
          {2, 9, 0x03E0, 0},
          {3, 9, 0x03E0, 0}}},
        {"page-end-sprite",
         texel_row_load() + "E100010C\n64808080 00000000 00000000 00010100  # 256x1 at u 0\n",
         {}},
        {"gouraud-corners",
         "# 64x64 at (64,64): (248,0,0), (0,248,0) / (0,0,248), (248,248,248)\n"
         "380000F8 00400040 0000F800 00400080 00F80000 00800040 00F8F8F8 00800080\n",
         {{64, 64, 0x001F, 0},
          {127, 64, 0x03E0, 1},
          {64, 127, 0x7C00, 1},
          {127, 127, 0x7FFF, 1},
          {63, 64, 0, 0},
          {128, 128, 0, 0}}},
    };
    // Index 1 is page-end-sprite, whose probe list is empty above, so the order of the table
    // matters. The probes cover both ends of the row and its middle, where a drift in u would show
    // as a neighbouring texel.
    for (int i : {0, 1, 2, 127, 128, 129, 130, 200, 253, 254, 255})
        table[1].probes.push_back({i, 0, row_texel(i), 0});
    // The sprite is 256 pixels wide, so the pixel after its last must stay untouched.
    table[1].probes.push_back({256, 0, 0, 0});
    run_cases(table, "console-rules");
}

TEST(Gp0Render, ContextFallbackTriesVersionsInOrder)
{
    const std::string dir = test_make_dir("fallback");
    const std::string in = dir + "/t.txt";
    test_write_file(in, "200000FF 00000000 00000140 00F00000\n");
    // The normal run comes first to show that the first version tried is enough and that nothing
    // fails without the overrides.
    const RunResult normal = test_run({tool("gp0-render"), in, dir + "/a.png"}, test_home(),
                                      {"SDL_VIDEODRIVER=offscreen"});
    ASSERT_EQ(normal.exit_code, 0) << normal.output;
    EXPECT_NE(normal.output.find("[RefX] OpenGL 3.3 core context created"), std::string::npos);
    EXPECT_NE(normal.output.find("[Ref-X] *OpenGL version: "), std::string::npos);
    EXPECT_EQ(normal.output.find("Failed to"), std::string::npos) << normal.output;

    // Mesa's overrides limit the driver to OpenGL 3.0 and GLSL 1.30, so the requests for 3.3, 3.2
    // and 3.1 must fail before 3.0 succeeds.
    const RunResult forced = test_run(
        {tool("gp0-render"), in, dir + "/b.png"}, test_home(),
        {"SDL_VIDEODRIVER=offscreen", "MESA_GL_VERSION_OVERRIDE=3.0",
         "MESA_GLSL_VERSION_OVERRIDE=130"});
    ASSERT_EQ(forced.exit_code, 0) << forced.output;
    const std::string &o = forced.output;
    // Holds where the previous line was found; a later line found before it means the versions
    // were tried out of order.
    size_t last = 0;
    for (const char *line : {"OpenGL 3.3 core context unavailable", "OpenGL 3.2 core context unavailable",
                             "OpenGL 3.1 core context unavailable", "OpenGL 3.0 core context created"}) {
        const size_t at = o.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << o;
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_NE(o.find("[Ref-X] *OpenGL version: 3.0"), std::string::npos) << o;
    // GLSL 1.40 is beyond a 3.0 context: the programs fail and start-up goes on.
    const bool shader_line = o.find("[Ref-X] [GR_Shader_Compile] - Failed to compile Vertex Shader!") !=
                                 std::string::npos ||
                             o.find("[Ref-X] [GR_Shader_Compile] - Failed to compile Fragment Shader!") !=
                                 std::string::npos ||
                             o.find("[Ref-X] [GR_Shader_Compile] - Failed to link Shader!") !=
                                 std::string::npos;
    // One of the three messages is enough, as the test does not fix which stage has to fail.
    EXPECT_TRUE(shader_line) << o;
}

TEST(Gp0Text, BadInputIsReportedByLine)
{
    const std::string dir = test_make_dir("text");
    const struct {
        const char *what, *text, *message;
    } rows[] = {
        {"not hex", "20000000 0 0 0\n# fine\n2000zz00\n", "line 3: not a hex word"},
        {"too long a word", "123456789\n", "line 1: word longer than 8 hex digits"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        test_write_file(dir + "/bad.txt", r.text);
        for (const char *t : {"gp0-dump", "gp0-render"}) {
            std::vector<std::string> argv = {tool(t), dir + "/bad.txt"};
            // gp0-render also needs an output path; without one it would stop at the usage error
            // tested below and never read the text.
            if (std::string(t) == "gp0-render") argv.push_back(dir + "/bad.png");
            const RunResult res = test_run(argv, test_home(), {"SDL_VIDEODRIVER=offscreen"});
            EXPECT_EQ(res.exit_code, 1) << t;
            EXPECT_NE(res.output.find(r.message), std::string::npos) << res.output;
        }
    }
    const RunResult usage = test_run({tool("gp0-render"), dir + "/bad.txt"}, test_home());
    EXPECT_EQ(usage.exit_code, 2);
    // None of the refused runs may leave a picture behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.png"));
}

TEST(Gp0Dump, PrintsTheSplits)
{
    const std::string dir = test_make_dir("dump");
    // The input mixes 0x prefixes, short words, a trailing comment and an empty line, and still
    // has to parse as two packets.
    test_write_file(dir + "/t.txt", "0x20FF0000 0 0x00000140 0x00F00000  # comment\n\n"
                                    "22000000 0 00000001 00010000\n");
    const RunResult r = test_run({tool("gp0-dump"), dir + "/t.txt"}, test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("display 0,0,320,240 packets 2"), std::string::npos) << r.output;
    // Two triangles give 6 vertices. The first is opaque and the second semi-transparent, so they
    // cannot share a split.
    EXPECT_NE(r.output.find("splits 2 vertices 6"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("split 2: blend 1 format 0 untextured"), std::string::npos) << r.output;
    // The vertex at (0, 0) is printed half a pixel up and to the left. Blue sits in the highest
    // colour byte of the command word, so 20FF0000 reads as 0 0 255.
    EXPECT_NE(r.output.find("v0 pos -0.500000 -0.500000 rgb 0 0 255"), std::string::npos)
        << r.output;
}

} // namespace
