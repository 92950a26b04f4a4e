// The terrain verification report on a guest level whose HP vertices land on whole screen
// pixels: the fake terrain draw writes the native triangles of a first build back as the game's
// packets (their colours, texture words and coordinates), optionally moved; the geometry, colour
// and texture pairings, the no-compare form, the first verified frame, the report limit, the
// point probe over a quad, UVALL and the deferred-queue census.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/render_paths.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/verify/terrain_diag_emit.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/native/paths/terrain/terrain_feed.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/verify/terrain_verify.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks the terrain report by feeding the renderer's own output back to it. A test builds one
// sector with level(), mirror() runs the native build and stores its triangles in g_packets, and
// report() calls the terrain hook, whose fake guest function replays those packets while stderr is
// captured for the text searches. level() must come before mirror(), which needs a scene with
// triangles. The tests share g_packets, the frame counter and the process environment, so the
// switches listed here are cleared before and after each test.
const char *const SWITCHES[] = {"TINDREL_TERRAIN_VERIFY", "TINDREL_TERRAIN_VERIFY_FRAME",
                                "TINDREL_TERRAIN_UVDBG",  "TINDREL_TERRAIN_UVALL",
                                "TINDREL_TERRAIN_UVBOX",  "TINDREL_TERRAIN_POINT",
                                "TINDREL_TERRAIN_CALDBG"};

// The arguments of one gf_poly call. There is room for a quad's four corners; packets_of fills
// three and leaves the fourth zero.
struct Packet {
    uint32_t flags;
    GfVertex v[4];
    uint16_t clut, tpage;
};
std::vector<Packet> g_packets;

// Ignores its arguments and reads g_packets when it is called, so a test can change the list after
// SetUp has installed this function.
void fake_terrain_draw(CPUState *, uint32_t)
{
    for (const Packet &p : g_packets)
        gf_poly(p.flags, p.v, p.clut, p.tpage);
}

// The native triangles as gouraud textured packets moved by (dx, dy).
std::vector<Packet> packets_of(const TerrainTri *tris, uint32_t n, int dx, int dy)
{
    std::vector<Packet> out;
    for (uint32_t t = 0; t < n; t++) {
        const TerrainTri &r = tris[t];
        Packet p = {};
        p.flags = GF_GOURAUD | (r.textured ? GF_TEXTURED : 0u);
        // The packet fields are integers, so positions and texture coordinates are rounded to the
        // nearest one. The fixture's vertices already lie on whole pixels, so rounding moves
        // nothing, and the zero mean distance expected below depends on that.
        for (int k = 0; k < 3; k++)
            p.v[k] = {(int16_t)(std::lrint(r.x[k]) + dx), (int16_t)(std::lrint(r.y[k]) + dy),
                      (uint8_t)std::lrint(r.u[k]), (uint8_t)std::lrint(r.v[k]), r.rgb[k]};
        // The column in steps of 16 goes in the low six bits and the row above them: (48, 501)
        // gives 3 | 501 << 6 = 0x7D43, the word level() puts in its high-detail tile.
        p.clut = (uint16_t)(r.clut_x / 16 | r.clut_y << 6);
        const uint32_t bits = r.depth == 4 ? 0 : r.depth == 8 ? 1 : 2;
        // The page column in steps of 64, the row bit at 4 and the depth code at 7. An 8-bit page
        // at (128, 0) gives 2 | 1 << 7 = 0x82.
        p.tpage = (uint16_t)(r.page_x / 64 | (r.page_y / 256) << 4 | bits << 7);
        out.push_back(p);
    }
    return out;
}

class TerrainVerify : public ::testing::Test {
  protected:
    void SetUp() override
    {
        workpool_set_workers(1);
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
        terrain_native_driver_reset_for_tests();
        terrain_native_feed_reset_for_tests();
        terrain_native_verify_reset_for_tests();
        render_path_reset_for_test();
        // Clears switches inherited from the shell too. This must come before the setenv below,
        // because the verify switch is itself in the list.
        for (const char *s : SWITCHES)
            unsetenv(s);
        setenv("TINDREL_TERRAIN_VERIFY", "1", 1);
        env_switches_reread();
        nolod_reset_for_tests();
        // A test that never calls mirror() therefore draws no packets, which the no-compare test
        // relies on.
        g_packets.clear();
        tb_level();
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_fake_function(game_profile().terrain_hook, fake_terrain_draw);
        // A fixed frame number: the first test looks for it in the report, and the first-frame
        // test needs it to be below 9216.
        tindrel_frame = 9000;
    }
    void TearDown() override
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        // Unsetting the variables is not enough by itself; the reread makes the cleared values
        // take effect for whatever runs next in the process.
        env_switches_reread();
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
        terrain_native_driver_reset_for_tests();
        terrain_native_verify_reset_for_tests();
        render_path_reset_for_test();
    }
    // Changes a switch in the middle of a test; the reread is what lets the next report see it.
    static void setenv_now(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
    }
    // A sector at depth 512 or 256 (half a pixel or a pixel a unit) of 25 textured HP quads, each
    // vertex with a colour of its own; at depth 256 the quads are near enough for the near
    // high-detail grids. The sector's address.
    uint32_t level(uint32_t depth = 512)
    {
        GfTerrainSector s = tb_sector(depth, 200, 0, 25, 0, 6);
        // Replaces the sector's colours with 36, one for each corner of a 5 by 5 grid of quads.
        // The largest multiplier is 36, giving 0x24486C, so no byte carries into the next and all
        // the colours differ.
        s.hp_colours_a.clear();
        for (uint32_t i = 0; i < 36; i++)
            s.hp_colours_a.push_back(0x010203u * (i + 1));
        // With both tables equal, a vertex has the same colour whichever table it is read from.
        s.hp_colours_b = s.hp_colours_a;
        for (GfHpFace &f : s.hp_faces) {
            f.texture = 1;
            // The colour index is the vertex index, so quads that share a vertex agree on its
            // colour.
            for (int c = 0; c < 4; c++)
                f.colour[c] = f.v[c];
        }
        GfHqTile hq = {};
        hq.whole = {0, 0, 3 | 501u << 6, 31, 31, 2 | 1u << 7, 0};
        for (GfTexRecord &q : hq.quadrant)
            q = hq.whole;
        GfLqTile lq = {};
        // Clut and page words differ from the high-detail tile's, so the two kinds of tile can be
        // told apart by their texture words.
        lq.far_record = lq.near_record = {0, 0, 5 | 500u << 6, 31, 31, 1, 0};
        // The faces use texture 1, so each table needs at least two entries; both are the same.
        gf_terrain_lq_table({lq, lq});
        gf_terrain_hq_table({hq, hq});
        gf_terrain_texture_count(2);
        const uint32_t at = gf_terrain_sector(s);
        gf_terrain_sector_table({at});
        gf_terrain_visibility(0, 0xFF);
        return at;
    }
    // The native triangles of a build as this frame's packets, moved by (dx, dy).
    static void mirror(int dx = 0, int dy = 0)
    {
        terrain_native_build(gf_cpu(), -1);
        uint32_t n = 0;
        const TerrainTri *tris = terrain_native_tris(&n);
        // A failed ASSERT returns from mirror() only; the calling test goes on with g_packets
        // unchanged.
        ASSERT_GT(n, 0u);
        // The values are copied, so the packets don't depend on the builder's array after this.
        g_packets = packets_of(tris, n, dx, dy);
    }
    // Returns the stderr text of all the calls joined together. The frame counter doesn't move
    // between them.
    static std::string report(int calls = 1)
    {
        testing::internal::CaptureStderr();
        for (int i = 0; i < calls; i++)
            terrain_native_hook(gf_cpu(), game_profile().terrain_hook);
        return testing::internal::GetCapturedStderr();
    }
    static int count_of(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // Returns the text from the first match up to the newline, or to the end if there is none. A
    // missing line gives an empty string, which the tests also use to check that a line is absent.
    static std::string line_of(const std::string &text, const std::string &start)
    {
        const size_t at = text.find(start);
        if (at == std::string::npos) return "";
        return text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(TerrainVerify, PacketsOnTheNativeVerticesAgreeEverywhere)
{
    level();
    mirror();
    setenv_now("TINDREL_TERRAIN_UVDBG", "1");
    const std::string out = report();
    EXPECT_NE(out.find("[terrain] frame=9000"), std::string::npos) << out;
    // The sectors= form is the one with a comparison; without packets the line starts with native=
    // instead.
    const std::string ab = line_of(out, "[terrain-ab] sectors=");
    EXPECT_NE(ab.find("mean=0.00"), std::string::npos) << ab;
    EXPECT_NE(ab.find("<=1px=100% <=2px=100%"), std::string::npos) << ab;
    const std::string colour = line_of(out, "[terrain-color] ");
    EXPECT_NE(colour.find("exact=100%"), std::string::npos) << colour;
    const std::string uv = line_of(out, "[uvdbg-summary]");
    EXPECT_NE(uv.find("(100%)  clut-exact="), std::string::npos) << uv;
    EXPECT_NE(uv.find("clut-exact=") , std::string::npos);
    // The summary has two percentages. The check above covers the one before clut-exact, and this
    // one covers the figure that ends the line.
    EXPECT_EQ(uv.substr(uv.size() - 6), "(100%)") << uv;
    EXPECT_EQ(out.find("[uvdbg] "), std::string::npos) << "agreeing tight triangles are not printed";
    EXPECT_NE(line_of(out, "[uvdbg-tight]").find("disagree=0 "), std::string::npos);
    EXPECT_EQ(terrain_native_verify_reports(), 1u);
}

TEST_F(TerrainVerify, PacketsMovedByOnePixelCountInBothTightGroups)
{
    level();
    mirror(1, 0);
    const std::string ab = line_of(report(), "[terrain-ab] sectors=");
    EXPECT_NE(ab.find("mean=1.00"), std::string::npos) << ab;
    EXPECT_NE(ab.find("worst=1.0"), std::string::npos) << ab;
    // A distance of exactly 1.0 must count in the first group, so its limit is inclusive.
    EXPECT_NE(ab.find("<=1px=100% <=2px=100%"), std::string::npos) << ab;
}

TEST_F(TerrainVerify, NoPacketsIsTheNoCompareFormAndCounts)
{
    level();
    const std::string out = report();
    EXPECT_NE(out.find("[terrain-ab] native="), std::string::npos) << out;
    EXPECT_NE(out.find(" captured=0 (no compare)"), std::string::npos) << out;
    EXPECT_EQ(out.find("[terrain-faces]"), std::string::npos);
    // A report without a comparison still uses up one of the limited number of reports.
    EXPECT_EQ(terrain_native_verify_reports(), 1u);
}

TEST_F(TerrainVerify, TheFirstVerifiedFrameAndTheLimitOfEightReports)
{
    level();
    mirror();
    // The value is hexadecimal on purpose: if it were read as 0, frame 9000 would already report
    // and the next check would fail.
    setenv_now("TINDREL_TERRAIN_VERIFY_FRAME", "0x2400"); // 9216, above the frame
    EXPECT_EQ(report(), "");
    EXPECT_EQ(terrain_native_verify_reports(), 0u);
    // Exactly the first verified frame, which must already report. The nine calls below share it,
    // so the limit counts reports and not frames.
    tindrel_frame = 0x2400;
    const std::string out = report(9);
    EXPECT_EQ(count_of(out, "[terrain] frame="), 8);
    EXPECT_EQ(terrain_native_verify_reports(), 8u);
}

TEST_F(TerrainVerify, AQuadCoversAPointInEitherTriangle)
{
    level();
    const GfVertex v[4] = {{100, 100, 0, 0, 0x10}, {140, 100, 31, 0, 0x10},
                           {100, 140, 0, 31, 0x10}, {140, 140, 31, 31, 0x10}};
    // A single hand-made packet, so it is prim#0. 0x7C00 >> 6 is row 496 and page column 5 * 64 is
    // 320, the values expected in the printed line.
    g_packets = {{GF_QUAD | GF_TEXTURED, {v[0], v[1], v[2], v[3]}, 0x7C00, 0x0005}};
    // The quad's triangles meet along x + y = 240. Point (105,105) sums to 210 and lies in the
    // first, (135,135) sums to 270 and lies in the second. In the last case (90,90) is never
    // probed, so no "none" line is expected.
    const struct {
        const char *points;
        int covered, none;
    } cases[] = {
        {"105,105", 1, 0},            // triangle (0,1,2)
        {"135,135", 1, 0},            // triangle (1,2,3)
        {"90,90", 0, 1},              // outside
        {"105,105;135,135;x;90,90", 2, 0}, // the malformed entry ends the list
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.points);
        terrain_native_verify_reset_for_tests();
        setenv_now("TINDREL_TERRAIN_POINT", c.points);
        const std::string out = report();
        EXPECT_EQ(count_of(out, "      prim#0 "), c.covered) << out;
        EXPECT_EQ(count_of(out, "PSX prim#0 tex=1 tp=(320,0) bpp=4 cl=(0,496)"), c.covered);
        EXPECT_EQ(count_of(out, "PSX none"), c.none);
    }
}

TEST_F(TerrainVerify, UvallPrintsATriangleFourPixelsAwayWithoutCountingItTight)
{
    level();
    // Four pixels is beyond the 2.5 pixel limit for a tight pair, so the tight count stays 0 with
    // and without UVALL.
    mirror(4, 0);
    setenv_now("TINDREL_TERRAIN_UVDBG", "1");
    std::string out = report();
    EXPECT_EQ(out.find("[uvdbg] "), std::string::npos) << "without UVALL it is dropped";
    EXPECT_NE(line_of(out, "[uvdbg-tight]").find("tight(<2.5px)=0 "), std::string::npos) << out;

    terrain_native_verify_reset_for_tests();
    setenv_now("TINDREL_TERRAIN_UVALL", "");
    out = report();
    EXPECT_NE(out.find("[uvdbg] c=("), std::string::npos) << out;
    EXPECT_NE(out.find(" d=4.0 "), std::string::npos) << out;
    EXPECT_LE(count_of(out, "[uvdbg] "), 40);
    EXPECT_NE(line_of(out, "[uvdbg-tight]").find("tight(<2.5px)=0 "), std::string::npos) << out;
}

TEST_F(TerrainVerify, TheDeferredQueueCensusAgreesWithTheClassifier)
{
    const uint32_t sector = level(256);
    // This first build runs before the queue is filled, only to learn how many candidates there
    // are. Found and missed are added so the count doesn't depend on what the queue holds.
    terrain_native_build(gf_cpu(), -1);
    TerrainBuildStats st;
    terrain_native_build_stats(&st);
    const uint32_t near = st.emit.queue_found + st.emit.queue_missed;
    ASSERT_GT(near, 0u) << "the fixture's quads are near high-detail candidates";
    TerrainSectorHeader h;
    terrain_native_read_header(gf_cpu(), sector, &h);
    // Region A: a header word, every HP quad's address (one with its low bits set), the end.
    std::vector<uint32_t> words = {3};
    // Face records are 16 bytes apart. Taking the first near faces matches the classifier only
    // while its candidates are those faces. The first address has bit 1 set, and the census must
    // still match it to its face, or the counts below would disagree.
    for (uint32_t f = 0; f < near; f++)
        words.push_back(h.hp_faces + 16 * f + (f == 0 ? 2u : 0u));
    words.push_back(0);
    gf_terrain_deferred_queue(0, words);
    // The second region holds only the end word, so every cell counted comes from the first.
    gf_terrain_deferred_queue(1, {0});
    mirror();
    const std::string defer = line_of(report(), "[terrain-defer]");
    const std::string total = "total=" + std::to_string(near) + " ";
    EXPECT_NE(defer.find("+0x2000{hdr=1 cell=" + std::to_string(near) + "}"), std::string::npos)
        << defer;
    EXPECT_NE(defer.find(total), std::string::npos) << defer;
    EXPECT_NE(defer.find("classifierOnly=0 queueOnly=0"), std::string::npos) << defer;
    EXPECT_EQ(line_of(report(), "[terrain-cal]"), "") << "only with its switch";

    // Every front-facing HP quad is queued, all four corners at depth 256; none is left for the
    // non-queue minimum, which keeps its start.
    setenv_now("TINDREL_TERRAIN_CALDBG", "1");
    // Drops the extremes gathered so far, so the line below reflects the next report alone.
    terrain_native_diag_emit_reset_for_tests();
    // Four corners at depth 256 sum to 4 * 256 = 1024, and the smallest corner is 256.
    EXPECT_EQ(line_of(report(), "[terrain-cal]"),
              "[terrain-cal] queueCells=" + std::to_string(near) +
                  "  max(\xCE\xA3m3 over queue)=1024  max(minM3 over queue)=256  "
                  "min(\xCE\xA3m3 over non-queue HP, <4096)=1000000000000000000");
}

} // namespace
