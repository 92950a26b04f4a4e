// The scene producer: a guest ordering table in synthetic guest memory, walked by the DrawOTag
// replacement into its host chain, gives the same scene triangles as the same packets read from
// a gp0 text file; categories, blends, texture state, positions and painter-order depth.
#include "core/runtime/game_sdk.h"
#include "core/runtime/memory.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "tools/gp0-dump/gp0_scene.h"
#include "tools/gp0-dump/gp0_text.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A chain tag holds the packet's word count in its top 8 bits and the next packet's address in the
// low 24. All ones in the address ends the chain; the same value also serves as the mask that cuts
// an address to 24 bits.
constexpr uint32_t END = 0x00FFFFFFu;

// Draw area from (16, 8), drawing offset (32, 24): screen = vertex + (16, 16).
const std::vector<std::vector<uint32_t>> PACKETS = {
    {0xE1000020u, 0xE3000000u | 8u << 10 | 16u, 0xE5000000u | 24u << 11 | 32u},
    {0x200000FFu, 0x000A000Au, 0x000A003Cu, 0x003C000Au},                       // flat
    {0x300000FFu, 0x00000000u, 0x0000FF00u, 0x00000020u, 0x00FF0000u, 0x00200000u}, // gouraud
    // 4-bit textured quad: CLUT (48, 480), page 5 (x 320), semi-transparency mode 0.
    {0x2C808080u, 0x00400040u, 0x78030000u, 0x00400060u, 0x00050010u, 0x00600040u, 0x00001000u,
     0x00600060u, 0x00001010u},
    {0x40FFFFFFu, 0x00000000u, 0x00000010u},                        // a line along a row
    {0x64404040u, 0x00800080u, 0x78030808u, 0x00100020u},           // textured sprite 32 x 16
    {0x6000FF00u, 0x00900010u, 0x00080008u},                        // tile
    {0x220000FFu, 0x00000000u, 0x00000010u, 0x00100000u},           // semi-transparent, mode 0
    {0xE1000040u},                                                  // semi-transparency mode 2
    {0x62FF0000u, 0x00200020u, 0x00040004u},                        // semi-transparent tile
    {0x2D000000u, 0x00000000u, 0x78030000u, 0x00000008u, 0x00850808u, 0x00080000u, 0x00000800u,
     0x00080008u, 0x00000808u},                                     // raw-texture quad
};

CPUState *fresh(void)
{
    // The context and the settings below are global, so they are reset before a walk to keep an
    // earlier test's state out of it. The stack pointer (MIPS register 29) starts far above the
    // packets, which from_guest writes from 0x80040000 up.
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    cpu->gpr[29] = 0x801FFF00u;
    g_RefX_NullGPU = 1;
    sdk_gpu_reset();
    psx_vbl_reset();
    psx_frame_submitted_take();
    game_sdk_reset();
    return cpu;
}

std::vector<SceneTri> from_guest(void)
{
    CPUState *cpu = fresh();
    const uint32_t base = 0x80040000u;
    // Each packet gets a 0x100-byte slot: its tag, then its words. The longest has 9 words, so no
    // slot runs into the next. The first tag is 0x03040100: 3 words, next packet at 0x040100.
    for (size_t i = 0; i < PACKETS.size(); i++) {
        const uint32_t addr = base + 0x100u * (uint32_t)i;
        const uint32_t next = i + 1 < PACKETS.size() ? (addr + 0x100u) & END : END;
        cpu->write32(cpu, addr, (uint32_t)PACKETS[i].size() << 24 | next);
        for (size_t k = 0; k < PACKETS[i].size(); k++)
            cpu->write32(cpu, addr + 4 + 4 * (uint32_t)k, PACKETS[i][k]);
    }
    // Register 4 carries the first argument in the MIPS calling convention, here the head of the
    // table.
    cpu->gpr[4] = base;
    psyq_DrawOTag(cpu);
    uint32_t records = 0;
    size_t bytes = 0;
    const RefX_OTTag *first = sdk_gpu_last_chain(&records, &bytes);
    // The packets that only set drawing state must come through as records too, since later
    // packets depend on them.
    EXPECT_EQ(records, PACKETS.size());
    std::vector<SceneTri> out(64);
    Gp0SceneStats st;
    // With no starting environment given, the state comes from the packets: the first one sets the
    // draw area and offset that the expected positions rest on. Room for 64 triangles keeps the
    // cap out of play.
    const int n = gp0_scene_build(first, records, nullptr, out.data(), (int)out.size(), &st);
    EXPECT_EQ(st.lines, 1);
    EXPECT_EQ(st.skipped, 0);
    out.resize((size_t)n);
    return out;
}

std::vector<SceneTri> from_text(void)
{
    std::string text = "# the same packets as the guest table\n";
    for (const auto &p : PACKETS) {
        // One text line makes one packet, so the words are joined by spaces and the newline comes
        // only after the last.
        for (size_t k = 0; k < p.size(); k++) {
            char w[16];
            snprintf(w, sizeof w, "%s%08X", k ? " " : "", p[k]);
            text += w;
        }
        text += "\n";
    }
    Gp0Chain chain;
    char err[256];
    EXPECT_EQ(gp0_text_parse(text.data(), text.size(), &chain, err, sizeof err), 0) << err;
    std::vector<SceneTri> out(64);
    Gp0SceneStats st;
    const int n = gp0_scene_build(chain.first, (size_t)chain.packets, nullptr, out.data(),
                                  (int)out.size(), &st);
    // The chain has to outlive the build, which walks it; the triangles are in the vector by now.
    gp0_chain_free(&chain);
    out.resize((size_t)n);
    return out;
}

TEST(Gp0Scene, GuestTableAndTextFileGiveTheSameScene)
{
    const std::vector<SceneTri> g = from_guest(), t = from_text();
    // The sizes must agree before the loop below indexes t by the length of g.
    ASSERT_EQ(g.size(), t.size());
    ASSERT_EQ(g.size(), 15u) << "tri, tri, quad 2, line 2, sprite 2, tile 2, tri, tile 2, quad 2";
    // Comparing whole structs also catches a difference in fields that the table below does not
    // name.
    for (size_t i = 0; i < g.size(); i++)
        EXPECT_EQ(memcmp(&g[i], &t[i], sizeof(SceneTri)), 0) << "triangle " << i;

    struct Want {
        int blend, textured, tpage_x, clut_x, clut_y, bpp;
        uint32_t alpha;
    };
    // The first quad's page word 0x0005 gives x 5 * 64 = 320 and 4-bit texels; its CLUT word
    // 0x7803 gives x 3 * 16 = 48 and y 0x7803 >> 6 = 480. That page also replaces mode 1 from the
    // first packet with mode 0, which the later semi-transparent triangle then uses. The raw
    // quad's page word 0x0085 has the same x but 8-bit texels.
    const Want want[15] = {
        {0, 0, 0, 0, 0, 0, 0xFF},       {0, 0, 0, 0, 0, 0, 0xFF},
        {0, 1, 320, 48, 480, 4, 0xFF},  {0, 1, 320, 48, 480, 4, 0xFF},
        {0, 0, 0, 0, 0, 0, 0xFF},       {0, 0, 0, 0, 0, 0, 0xFF},       // the line: one block
        {0, 1, 320, 48, 480, 4, 0xFF},  {0, 1, 320, 48, 480, 4, 0xFF}, // the sprite: quad's page
        {0, 0, 0, 0, 0, 0, 0xFF},       {0, 0, 0, 0, 0, 0, 0xFF},
        {1, 0, 0, 0, 0, 0, 0x80},                                       // mode 0: half, alpha 0x80
        {3, 0, 0, 0, 0, 0, 0xFF},       {3, 0, 0, 0, 0, 0, 0xFF},       // mode 2: subtractive
        {0, 1, 320, 48, 480, 8, 0xFF},  {0, 1, 320, 48, 480, 8, 0xFF},  // raw, 8-bit page
    };
    for (size_t i = 0; i < 15; i++) {
        SCOPED_TRACE("triangle " + std::to_string(i));
        const SceneTri &s = g[i];
        EXPECT_EQ(s.category, SCENE_CAT_WORLD);
        EXPECT_EQ(s.blend, want[i].blend);
        EXPECT_EQ(s.textured, want[i].textured);
        EXPECT_EQ(s.tpage_x, want[i].tpage_x);
        EXPECT_EQ(s.clut_x, want[i].clut_x);
        EXPECT_EQ(s.clut_y, want[i].clut_y);
        EXPECT_EQ(s.bpp, want[i].bpp);
        EXPECT_EQ(s.v[0].rgba >> 24, want[i].alpha);
    }
    // Positions: vertex + drawing offset - draw-area origin.
    EXPECT_EQ(g[0].v[0].x, 26.0f);
    // Vertex y 10 + offset 24 - origin 8 = 26; the third vertex's y of 60 becomes 76 the same way.
    EXPECT_EQ(g[0].v[0].y, 26.0f);
    EXPECT_EQ(g[0].v[1].x, 76.0f);
    EXPECT_EQ(g[0].v[2].y, 76.0f);
    EXPECT_EQ(g[1].v[1].rgba & 0xFFFFFF, 0x00FF00u) << "gouraud colours per vertex";
    // Triangles 4 and 5 are the line, 6 and 7 the sprite, 13 and 14 the raw quad. A packet added
    // to PACKETS shifts these indices, the table above and the same_packet list below.
    EXPECT_EQ(g[4].v[0].x, 16.0f) << "the line's first pixel";
    EXPECT_EQ(g[4].v[1].x, 16 + 16 + 1.0f) << "both ends drawn";
    EXPECT_EQ(g[4].v[2].y, 17.0f) << "one pixel high";
    EXPECT_EQ(g[6].v[1].x, 0x80 + 16 + 32.0f) << "sprite width 32";
    EXPECT_EQ(g[6].v[2].y, 0x80 + 16 + 16.0f) << "sprite height 16";
    EXPECT_EQ(g[6].v[1].u, 8.0f + 32) << "sprite texels follow its size";
    // The packet's own colour is 0, which would turn the texture black if it were applied; 128 is
    // the factor that leaves a texel unchanged.
    EXPECT_EQ(g[14].v[0].rgba & 0xFFFFFF, 0x808080u) << "raw texture: colour 128";
    // Painter order: each packet strictly nearer than the one before; a packet's triangles
    // share one depth.
    for (size_t i = 1; i < g.size(); i++) {
        // These are the second triangles of the packets that make two.
        const bool same_packet = (i == 3 || i == 5 || i == 7 || i == 9 || i == 12 || i == 14);
        if (same_packet)
            EXPECT_EQ(g[i].v[0].z, g[i - 1].v[0].z) << i;
        else
            EXPECT_LT(g[i].v[0].z, g[i - 1].v[0].z) << i;
        EXPECT_GT(g[i].v[0].z, 0.0f);
        EXPECT_LT(g[i].v[0].z, 1.0f);
    }
}

TEST(Gp0Scene, StartsFromTheGivenDrawingEnvironment)
{
    DRAWENV env;
    memset(&env, 0, sizeof env);
    // The text below sets no drawing state, so position and blend can only come from this
    // environment: a vertex at (0, 0) lands at (10 - 4, 20 - 6) = (6, 14).
    env.clip = {4, 6, 320, 240};
    env.ofs[0] = 10;
    env.ofs[1] = 20;
    env.tpage = 0x40; // mode 2
    Gp0SceneEnv start;
    gp0_scene_env_from_drawenv(&env, &start);
    std::string text = "22FFFFFF 00000000 00000010 00100000\n4000FF00 0 0\n01000000\n";
    Gp0Chain chain;
    char err[256];
    ASSERT_EQ(gp0_text_parse(text.data(), text.size(), &chain, err, sizeof err), 0) << err;
    SceneTri out[4];
    Gp0SceneStats st;
    const int n = gp0_scene_build(chain.first, (size_t)chain.packets, &start, out, 4, &st);
    gp0_chain_free(&chain);
    ASSERT_EQ(n, 3) << "the triangle, and the line's one pixel as two";
    EXPECT_EQ(out[0].v[0].x, 6.0f);
    EXPECT_EQ(out[0].v[0].y, 14.0f);
    EXPECT_EQ(out[0].blend, 3);
    EXPECT_EQ(out[1].v[0].x, 6.0f) << "a line of one point draws its pixel";
    EXPECT_EQ(out[1].v[1].x, 7.0f);
    EXPECT_EQ(out[1].blend, 0);
    EXPECT_EQ(st.lines, 1);
    EXPECT_EQ(st.skipped, 1) << "a VRAM command is no drawing";
    // The skipped packet takes no depth step: the two drawn ones sit at 1 - 1/3 and 1 - 2/3. If it
    // counted, the first would be at 3/4.
    EXPECT_FLOAT_EQ(out[0].v[0].z, 2.0f / 3) << "two packets over the depth range";
    EXPECT_FLOAT_EQ(out[2].v[0].z, 1.0f / 3);
}

TEST(Gp0Scene, ShortPacketsAreSkippedAndTheCapHolds)
{
    // A quad whose record is cut short: its words are not read past the record.
    std::string text = "28FFFFFF 00000000 00000010\n20FFFFFF 0 00000010 00100000\n";
    Gp0Chain chain;
    char err[256];
    ASSERT_EQ(gp0_text_parse(text.data(), text.size(), &chain, err, sizeof err), 0) << err;
    SceneTri out[1];
    Gp0SceneStats st;
    // A cap of 0 stores nothing, yet the statistics still count the whole triangle that follows
    // the cut quad, so a caller can learn the size it needs.
    EXPECT_EQ(gp0_scene_build(chain.first, (size_t)chain.packets, nullptr, out, 0, &st), 0);
    EXPECT_EQ(st.triangles, 1) << "counted beyond the cap";
    EXPECT_EQ(st.skipped, 1);
    gp0_chain_free(&chain);
}

} // namespace

namespace {

TEST(Gp0DumpScene, PrintsOneLinePerTriangle)
{
    const std::string dir = test_make_dir("gp0-scene");
    // The bar in the second line is not a hex word, so the whole file must be refused.
    test_write_file(dir + "/tri.gp0", "# offset (8, 4)\nE5000000 | 0\nE5002008\n"
                                      "220000FF 00000000 00000010 00100000\n"
                                      "40FFFFFF 0 00100010\n");
    RunResult r = test_run({TD_GP0_DUMP, "--scene", dir + "/tri.gp0"}, test_home());
    EXPECT_EQ(r.exit_code, 1) << "a malformed word is refused: " << r.output;
    // E5002008 holds x 8 in its low 11 bits and y 4 in the 11 above them. The triangle's corner at
    // (0, 0) is therefore printed as (8, 4).
    test_write_file(dir + "/tri.gp0", "# offset (8, 4)\nE5002008\n"
                                      "220000FF 00000000 00000010 00100000\n"
                                      "40FFFFFF 0 00100010\n");
    r = test_run({TD_GP0_DUMP, "--scene", dir + "/tri.gp0"}, test_home());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The diagonal line: one pixel a step, seventeen of them.
    EXPECT_NE(r.output.find("scene packets 2 triangles 35 lines 1 skipped 0\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("tri 0 cat=0 blend=1 tex=0 tpage=0,0 clut=0,0 bpp=0 z=0.666667 "
                            "v=(8.0,4.0)(24.0,4.0)(8.0,20.0)\n"),
              std::string::npos)
        << r.output;
    // The line ends at (16, 16), drawn at (24, 20). Its 17 pixels make two triangles each, 34 in
    // all, so index 34 is the second half of that last pixel, after the flat triangle at index 0.
    EXPECT_NE(r.output.find("tri 34 cat=0 blend=0 tex=0 tpage=0,0 clut=0,0 bpp=0 z=0.333333 "
                            "v=(25.0,20.0)(25.0,21.0)(24.0,21.0)\n"),
              std::string::npos)
        << r.output;
    // The same file was accepted just above, so the exit code 2 comes from giving --scene and
    // --display together.
    r = test_run({TD_GP0_DUMP, "--scene", "--display", "0,0,320,240", dir + "/tri.gp0"},
                 test_home());
    EXPECT_EQ(r.exit_code, 2) << r.output;
}

} // namespace
