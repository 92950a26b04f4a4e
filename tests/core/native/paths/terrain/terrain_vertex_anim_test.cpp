// The terrain's vertex animation over a two-sector table in a real guest RAM image, list A
// naming sector 0: the canonical refresh, the blend at the in-between alpha and its 64-unit
// snap, the lists and indices that name nothing, the build serials; the vertex hash against a
// literal, and the colour hash where no single host view holds the colours.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Drives terrain_native_vertex_anim through numbered builds and reads the outcome from the host
// record that the sector lookup returns. The fixture lays two sectors, their table and a
// one-record list in guest RAM; a test takes the record with cached, runs build, rewrites a vertex
// word in the guest and builds again. A canonical build moves the old vertices to prev_lp, and an
// in-between build blends from there. A new build needs a new serial, as a repeated one is
// ignored. The two hash suites stand apart and compare terrain hashes with values worked out
// independently.
const uint32_t X0 = 100; // vertex 0's x before any move

GfTerrainSector animated_sector(uint32_t x0)
{
    GfTerrainSector s = {};
    s.radius = 200;
    s.lp_vertices = {{x0, 20, 30}, {40, 50, 60}};
    s.lp_colours = {0x102030u};
    s.lp_faces = {{{0, 1, 1, 1}, {0, 0, 0, 0}, 1, 0, 2, 0, 0}};
    s.hp_vertices = {{7, 8, 9}};
    s.hp_colours_a = {0x445566u};
    s.hp_colours_b = {0x778899u};
    s.hp_offset_words = -1;
    return s;
}

class TerrainVertexAnim : public ::testing::Test {
  protected:
    uint32_t sector0 = 0, sector1 = 0, table = 0;
    // The resets come before the guest data, and the table after both sectors because it holds
    // their addresses. Some tests call this again for each case, so it has to give a fresh start
    // however often it runs.
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        inter(false, 0.0, false);
        terrain_native_set_build_serial(0);
        sector0 = gf_terrain_sector(animated_sector(X0));
        sector1 = gf_terrain_sector(animated_sector(300));
        table = gf_terrain_sector_table({sector0, sector1});
        gf_terrain_anim_list(game_profile().terrain_anim_list_b, {0});
    }
    void TearDown() override
    {
        inter(false, 0.0, false);
        terrain_native_cache_reset();
    }
    static void inter(bool active, double alpha, bool vanim)
    {
        terrain_inter_active = active;
        terrain_inter_alpha = alpha;
        terrain_inter_vanim = vanim;
        terrain_inter_tanim = false;
    }
    TerrainHostSector *cached(uint32_t sector)
    {
        return terrain_native_sector_lookup(gf_cpu(), sector, 0, 0, 0, 0, table, 2);
    }
    void build(uint32_t serial, bool in_between, double alpha = 0.5, bool vanim = true,
               uint32_t count = 2)
    {
        // Serial and switches must be in place before the animation call. The vanim switch passes
        // only together with in_between, so a canonical build has the blend off although vanim
        // defaults to true.
        terrain_native_set_build_serial(serial);
        inter(in_between, alpha, in_between && vanim);
        terrain_native_vertex_anim(gf_cpu(), table, count);
    }
    void move_vertex0(uint32_t sector, uint32_t x)
    {
        // Vertices start right behind the sector header, one packed word each, so moving x means
        // rewriting y and z in the same word.
        gf_write32(sector + TERRAIN_HEADER_BYTES, gf_terrain_vertex_word({x, 20, 30}));
    }
    static float drawn_x(const TerrainHostSector *r)
    {
        float p[3];
        terrain_native_anim_position(r, 0, 0, p);
        return p[0];
    }
};

TEST_F(TerrainVertexAnim, RewrittenVertexBlendsToTheMidpointUnlessItMovedTooFar)
{
    // At alpha 0.5 the drawn x is old + (new - old) * 0.5: 100 to 140 gives 120, 100 to 164 gives
    // 132. At 65 the blend is dropped and 165 is drawn as it stands.
    const struct {
        const char *what;
        uint32_t move;
        float drawn;
    } cases[] = {
        {"a move of 40 blends", 40, X0 + 20.0f},
        {"a move of 64 still blends", 64, X0 + 32.0f},
        {"a move of 65 snaps to the current vertices", 65, X0 + 65.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own fresh record, otherwise the vertices and serials of the case
        // before would carry over.
        SetUp();
        TerrainHostSector *r = cached(sector0);
        ASSERT_TRUE(r->animated);
        build(1, false);
        move_vertex0(sector0, X0 + c.move);
        build(2, false);
        ASSERT_NE(r->prev_lp, nullptr);
        EXPECT_EQ(r->prev_lp[0].x, (int16_t)X0);
        EXPECT_EQ(r->lp_vertices[0].x, (int16_t)(X0 + c.move));
        build(3, true, 0.5);
        EXPECT_FLOAT_EQ(drawn_x(r), c.drawn);
        float p[3];
        terrain_native_anim_position(r, 0, 1, p); // an unmoved vertex stays where it was
        EXPECT_FLOAT_EQ(p[0], 40.0f);
        TearDown();
    }
}

TEST_F(TerrainVertexAnim, WithoutTheBlendSwitchTheCurrentVerticesAreDrawn)
{
    TerrainHostSector *r = cached(sector0);
    build(1, false);
    move_vertex0(sector0, X0 + 10);
    build(2, false);
    // The in-between state is active but vanim is off, so no blend buffer is made and x is the
    // current 110.
    build(3, true, 0.5, false);
    EXPECT_EQ(r->blend_lp, nullptr);
    EXPECT_FLOAT_EQ(drawn_x(r), X0 + 10.0f);
    build(4, true, 0.5, true); // the same in-between with the switch on blends
    EXPECT_FLOAT_EQ(drawn_x(r), X0 + 5.0f);
}

TEST_F(TerrainVertexAnim, ListsAndIndicesThatNameNoSectorRefreshNothing)
{
    const GameProfile &gp = game_profile();
    const struct {
        const char *what;
        uint32_t list_count;  // the head's count word
        uint16_t index;       // the record's sector index
        uint32_t build_count; // the build's sector count
        bool refreshed;       // the sector the index names
    } cases[] = {
        {"count 0", 0, 0, 2, false},
        {"count 1025", 1025, 0, 2, false},
        {"count 1 naming sector 0", 1, 0, 2, true},
        {"index equal to the sector count", 1, 1, 1, false},
        {"index below the sector count", 1, 1, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        gf_terrain_anim_list(gp.terrain_anim_list_b, {c.index});
        // The helper writes one record; overwriting the head afterwards lets the count disagree
        // with it. A count of 1025 refuses the whole list, even though its first record names a
        // real sector.
        gf_write32(gp.terrain_anim_list_b, c.list_count);
        TerrainHostSector *r = cached(c.index ? sector1 : sector0);
        build(7, false, 0.5, true, c.build_count);
        EXPECT_EQ(r->refresh_serial, c.refreshed ? 7u : 0u);
        EXPECT_EQ(r->prev_lp != nullptr, c.refreshed);
        TerrainAnimIter it;
        // The iterator has to apply the same limits as the refresh. The 99s are placeholders that
        // a yielded record replaces, here with its index and 0.
        terrain_native_anim_begin(&it, gf_cpu(), c.build_count);
        uint32_t index = 99, value = 99;
        EXPECT_EQ(terrain_native_anim_next(&it, &index, &value), c.refreshed ? 1 : 0);
        if (c.refreshed) {
            EXPECT_EQ(index, (uint32_t)c.index);
            EXPECT_EQ(value, 0u);
        }
        TearDown();
    }
}

TEST_F(TerrainVertexAnim, TwoBuildsWithOneSerialRefreshOnce)
{
    TerrainHostSector *r = cached(sector0);
    build(1, false);
    const uint32_t revision = r->anim_revision;
    move_vertex0(sector0, X0 + 8);
    build(2, false);
    EXPECT_EQ(r->anim_revision, revision + 1);
    move_vertex0(sector0, X0 + 16);
    build(2, false); // the same serial again: nothing moves on
    EXPECT_EQ(r->lp_vertices[0].x, (int16_t)(X0 + 8));
    EXPECT_EQ(r->prev_lp[0].x, (int16_t)X0);
    EXPECT_EQ(r->anim_revision, revision + 1);

    build(3, true, 0.25);
    // 100 to 108 at 0.25 gives 102. The x of 116 still waits in guest RAM, as the repeated serial
    // did not pick it up.
    EXPECT_FLOAT_EQ(drawn_x(r), X0 + 2.0f);
    // Had the buffer been filled again at 0.75, x would read 106 and not this planted value.
    r->blend_lp[0] = -1.0f; // a second in-between build of serial 3 blends nothing again
    build(3, true, 0.75);
    EXPECT_FLOAT_EQ(drawn_x(r), -1.0f);
}

TEST_F(TerrainVertexAnim, DebugLinesForTheBlendedSectorAndTheScan)
{
    setenv("TINDREL_TERRAIN_VANIMDBG", "1", 1);
    // The switches are held by the program, so a change to the environment counts only after a
    // re-read.
    env_switches_reread();
    const uint32_t frame = tindrel_frame;
    tindrel_frame = 42;
    cached(sector0);
    const std::string first = test_capture_stderr([&] { build(1, false); });
    move_vertex0(sector0, X0 + 40);
    const std::string canonical = test_capture_stderr([&] { build(2, false); });
    const std::string in_between = test_capture_stderr([&] { build(3, true, 0.5); });
    tindrel_frame = frame;
    unsetenv("TINDREL_TERRAIN_VANIMDBG");
    env_switches_reread();
    EXPECT_EQ(first, "[vanim-scan f=42 sub=0 on=0 entries=1 desc=1 cached=1 prev=0 filled=0]\n");
    EXPECT_EQ(canonical,
              "[vanim-scan f=42 sub=0 on=0 entries=1 desc=1 cached=1 prev=1 filled=0]\n");
    EXPECT_EQ(in_between,
              "[vanim f=42 pres=3] s=0 a=0.500 lpV[0] (100,20,30)->(140,20,30) "
              "lerp=(120.00,20.00,30.00)\n"
              "[vanim-scan f=42 sub=1 on=1 entries=1 desc=1 cached=1 prev=1 filled=1]\n");
}

TEST(TerrainVertexHash, TwoWordSectorMatchesTheLiteral)
{
    gf_reset();
    gf_terrain_reset();
    GfTerrainSector s = {};
    // The packing puts x at bit 21, y at bit 10 and z at bit 0: 1 << 21 | 2 << 10 | 3 is
    // 0x00200803.
    s.lp_vertices = {{1, 2, 3}}; // word 0x00200803
    s.hp_vertices = {{4, 5, 6}}; // word 0x00801406
    s.hp_offset_words = 3;       // the HP words three words after the LP block's start
    const uint32_t sector = gf_terrain_sector(s);
    uint32_t header[5];
    for (int k = 0; k < 5; k++)
        header[k] = gf_read32(sector + 4 + 4 * k);
    // FNV-1a over the two words taken whole, worked out by hand.
    EXPECT_EQ(terrain_native_vertex_hash(gf_cpu(), sector, header), 0x3C58B15Cu);
}

// FNV-1a over the bytes as the context's read8 shows them.
uint32_t hash_through_read8(CPUState *cpu, const uint32_t (&ranges)[3][2])
{
    // One running hash goes through the three ranges in turn, so their order matters and an empty
    // range changes nothing.
    uint32_t h = 0x811C9DC5u;
    for (const auto &r : ranges)
        for (uint32_t i = 0; i < r[1]; i++)
            h = (h ^ (cpu->read8(cpu, r[0] + i) & 0xFF)) * 16777619u;
    return h;
}

TEST(TerrainColourHash, RangesWithoutOneHostViewHashAsThroughTheCallbacks)
{
    CPUState *cpu = gf_reset();
    subtick_view_reset_for_tests();
    const uint32_t end = 0x80200000u; // one past the last byte of RAM
    for (uint32_t a = end - 64; a < end; a += 4)
        gf_write32(a, a * 2654435761u);
    const uint32_t staged_at = 0x80150000u;
    for (uint32_t a = staged_at; a < staged_at + 64; a += 4)
        gf_write32(a, a ^ 0x5A5A5A5Au);
    // Two colours from end - 8 fill the last 8 bytes; three reach 4 bytes past the end. A takes
    // bytes 0 to 11 from staged_at and B 12 to 23, so the span over bytes 8 to 15 covers the last
    // colour of A and the first of B.
    const struct {
        const char *what;
        uint32_t lp, lp_count, a, b, hp_count;
        bool stage; // a span staged over the middle of the HP arrays
    } cases[] = {
        {"LP colours ending at the last byte of RAM", end - 8, 2, 0, 0, 0, false},
        {"LP colours crossing the end of RAM", end - 8, 3, 0, 0, 0, false},
        {"HP arrays A and B crossing a staged span", end - 16, 1, staged_at, staged_at + 12, 3,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TerrainHostSector r;
        memset(&r, 0, sizeof r);
        r.lp_colours = c.lp;
        r.lp_colour_count = c.lp_count;
        r.hp_colours_a = c.a;
        r.hp_colours_b = c.b;
        r.hp_colour_count = c.hp_count;
        if (c.stage) {
            subtick_view_begin(cpu);
            uint8_t *span = (uint8_t *)subtick_view_stage(staged_at + 8, 8);
            ASSERT_NE(span, nullptr);
            memset(span, 0xC3, 8);
        }
        const uint32_t ranges[3][2] = {
            {c.lp, 4 * c.lp_count}, {c.a, 4 * c.hp_count}, {c.b, 4 * c.hp_count}};
        uint32_t h = 0;
        EXPECT_EQ(terrain_native_colour_hash(cpu, &r, &h), 0);
        EXPECT_EQ(h, hash_through_read8(cpu, ranges));
        if (c.stage) {
            // With the view closed, read8 shows plain RAM again, so a different hash proves that
            // the staged bytes went into h.
            subtick_view_end(cpu);
            EXPECT_NE(h, hash_through_read8(cpu, ranges)) << "the staged bytes were hashed";
        }
    }
    // A range whose start does not translate fails and writes nothing.
    TerrainHostSector r;
    memset(&r, 0, sizeof r);
    r.lp_colours = 0;
    r.lp_colour_count = 1;
    // A starting value other than 0, so that a failure which still writes to h would be seen.
    uint32_t h = 77;
    EXPECT_EQ(terrain_native_colour_hash(cpu, &r, &h), -1);
    EXPECT_EQ(h, 77u);
    subtick_view_reset_for_tests();
}

} // namespace
