// The range build of the terrain GPU cache over sectors the fixture kit writes into guest RAM,
// with the arenas on a headless lavapipe device (validation on): which arenas a sector's faces
// land in, their face and vertex words, the HQ sub-quads, the animation and near side streams,
// and the ranges recorded; the claims and their census lines over a run of builds.
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/verify/terrain_diag_build.h"
#include "core/native/paths/terrain/terrain_emit.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_gpu_build.h"
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_claim.h"
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/runtime/vbl.h"
#include "tests/core/native/paths/terrain/tercache_test_support.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include <cstring>
#include <regex>
#include <vector>

namespace {

// One 10 by 10 square at z = 10, its corners listed in ring order. Its four corners take colour
// entries 0, 1, 0, 1, so a build that mixes up corners and colours shows in the colour checks. It
// has no high-detail lists, so all its vertices come from the single low-detail face.
GfTerrainSector lp_quad_sector(void)
{
    GfTerrainSector s = {};
    s.radius = 200;
    s.lp_vertices = {{10, 10, 10}, {20, 10, 10}, {20, 20, 10}, {10, 20, 10}};
    s.lp_colours = {0x102030u, 0x405060u};
    s.lp_faces = {{{0, 1, 2, 3}, {0, 1, 0, 1}, 3, 0, 2, 0, 0}};
    s.hp_offset_words = -1;
    return s;
}

// The same square as a high-detail face. Corner k uses vertex k and colour k of both arrays. Array
// B holds 0x111111 times k + 1, so a test can work out the far colour from the corner number;
// array A holds four unrelated values, which shows from a colour alone which array it came from.
GfTerrainSector hp_quad_sector(void)
{
    GfTerrainSector s = {};
    s.radius = 200;
    s.hp_vertices = {{10, 10, 10}, {20, 10, 10}, {20, 20, 10}, {10, 20, 10}};
    s.hp_colours_a = {0x0000ffu, 0x00ff00u, 0xff0000u, 0xffffffu};
    s.hp_colours_b = {0x111111u, 0x222222u, 0x333333u, 0x444444u};
    GfHpFace f = {};
    for (uint32_t k = 0; k < 4; k++) {
        f.v[k] = k;
        f.colour[k] = k;
    }
    f.texture = 0xFF;
    s.hp_faces = {f};
    s.hp_offset_words = -1;
    return s;
}

// Copies an arena's share of the ranges out of mapped memory. Bit `arena` of buffer_mask says
// which of the arena's buffers holds the range, and first and count are in vertices, not bytes.
// Call it while the arenas are up and before the ranges are released; a count of 0 gives an empty
// vector.
std::vector<TerrainGpuVertex> arena_vertices(const TerrainGpuRanges &r, int arena)
{
    const TercacheArena *b = tercache_arena_buffer(arena, (r.buffer_mask >> arena) & 1, nullptr);
    const auto *v = (const TerrainGpuVertex *)b->vertices->mapped;
    return std::vector<TerrainGpuVertex>(v + r.first[arena], v + r.first[arena] + r.count[arena]);
}

class TercacheClaim : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Guest memory goes first, since the terrain fixture and the host cache are then set up
        // over it. The capacity switch must be set before with_arenas starts the arenas, which is
        // why a test that wants another size sets it before that call.
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        set_switch("TINDREL_TC_INITIAL_CAP", "16384");
    }
    void TearDown() override
    {
        terrain_native_cache_reset();
        set_switch("TINDREL_TC_INITIAL_CAP", nullptr);
    }
    // Writes the sector to guest RAM, puts its address in a table of one entry and looks it up at
    // origin arguments of zero. The result points into the host cache's slot array, so slot_of can
    // turn it into an index; after a cache reset, record the sector again.
    TerrainHostSector *record(const GfTerrainSector &s)
    {
        const uint32_t addr = gf_terrain_sector(s);
        const uint32_t table = gf_terrain_sector_table({addr});
        return terrain_native_sector_lookup(gf_cpu(), addr, 0, 0, 0, 0, table, 1);
    }
    // Runs fn on a device with the arenas started.
    void with_arenas(const std::function<void()> &fn)
    {
        with_device([&](rhi_device *dev) {
            // A failed ASSERT leaves only the function it stands in. If the start fails, fn and
            // the teardown are both skipped; if an ASSERT inside fn fails, control comes back here
            // and the teardown still runs before the device goes.
            ASSERT_EQ(tercache_arena_start(dev), 1);
            fn();
            tercache_teardown(dev);
        });
    }
};

} // namespace

TEST_F(TercacheClaim, LowDetailQuadGivesTwoTrianglesInArena4)
{
    TerrainHostSector *rec = record(lp_quad_sector());
    with_arenas([&] {
        TerrainGpuRanges r;
        // The slot argument 7 and the generation argument 5 come back in the face word: the slot
        // in its low 9 bits, so up to 511, and the generation in its top 3 bits, here 5 << 29 =
        // 0xA0000000.
        ASSERT_EQ(terrain_native_build_sector(gf_cpu(), 7, rec, 0, 0, 0, 5, &r), TERRAIN_GPU_BUILT);
        for (int a = 0; a < TERCACHE_ARENAS; a++)
            EXPECT_EQ(r.count[a], a == 4 ? 6u : 0u) << "arena " << a;
        for (const TerrainGpuVertex &v : arena_vertices(r, 4)) {
            EXPECT_EQ(v.face & 0x1ff, 7u);
            EXPECT_NE(v.face & TERRAIN_FW_LP, 0u);
            EXPECT_NE(v.face & TERRAIN_FW_QUAD, 0u);
            EXPECT_EQ(v.face >> 29, 5u);
        }
        // Triangles (0, 1, 2) and (1, 2, 3): the second carries the second-triangle bit, and the
        // colours are the faces' entries (0, 1, 0, 1).
        const std::vector<TerrainGpuVertex> v = arena_vertices(r, 4);
        EXPECT_EQ((uint16_t)v[0].pos[3] & 0x2000, 0);
        EXPECT_EQ((uint16_t)v[3].pos[3] & 0x2000, 0x2000);
        // Vertex 1 is corner 1, which names colour entry 1, and vertex 2 is corner 2, which names
        // entry 0. The mask drops the top byte, which is not part of the colour.
        EXPECT_EQ(v[1].col_far & 0xffffff, 0x405060u);
        EXPECT_EQ(v[2].col_far & 0xffffff, 0x102030u);
        terrain_native_release_ranges(&r);
    });
}

TEST_F(TercacheClaim, HighDetailQuadWithAnHqTableAddsFourSubQuads)
{
    GfHqTile tile = {};
    const uint32_t hq = gf_terrain_hq_table({tile});
    TerrainHostSector *rec = record(hp_quad_sector());
    with_arenas([&] {
        TerrainGpuRanges r;
        ASSERT_EQ(terrain_native_build_sector(gf_cpu(), 3, rec, hq, 0, 0, 1, &r),
                  TERRAIN_GPU_BUILT);
        // The split adds to the whole face and does not replace it: 2 triangles of 3 vertices make
        // 6, then 4 sub-quads of 2 triangles each make 24. The whole-face vertices come first, and
        // the index arithmetic below relies on that order.
        ASSERT_EQ(r.count[0], 6u + 24u) << "2 whole triangles and 8 of the sub-quads";
        const std::vector<TerrainGpuVertex> v = arena_vertices(r, 0);
        for (size_t i = 0; i < v.size(); i++) {
            SCOPED_TRACE(i);
            const uint16_t vw = (uint16_t)v[i].pos[3];
            EXPECT_NE(v[i].face & TERRAIN_FW_HQ_SPLIT, 0u);
            EXPECT_EQ(v[i].face & TERRAIN_FW_LP, 0u);
            if (i < 6) {
                EXPECT_EQ(vw & 1, 0) << "whole-face vertex";
                // Triangles (0, 1, 3) and (1, 3, 2), far colours from array B.
                static const uint32_t corner[6] = {0, 1, 3, 1, 3, 2};
                // Corner 3 gives 0x111111 * 4 = 0x444444, the fourth entry of array B.
                EXPECT_EQ(v[i].col_far & 0xffffff, 0x111111u * (corner[i] + 1));
            } else {
                // Each sub-quad takes 6 vertices in a row after the first 6, so vertices 6 to 11
                // are sub-quad 0 and 24 to 29 are sub-quad 3. The vertex word repeats that number
                // in bits 1 and 2, above the high-quality bit.
                const uint32_t q = (uint32_t)(i - 6) / 6;
                EXPECT_EQ(vw & 1, 1) << "high-quality vertex";
                EXPECT_EQ((vw >> 1) & 3, q) << "its sub-quad";
            }
        }
        // Sub-quad 0's first corner is Q0 with Q0's near colour; its centre corner averages.
        EXPECT_EQ(v[6].col_far & 0xffffff, 0x0000ffu);
        terrain_native_release_ranges(&r);
    });
}

// The sub-quads' texture bytes come from the quadrant records through the UV pattern table:
// quadrant 1 names the pattern at offset 8 (mirrored left to right), quadrant 0 none.
TEST_F(TercacheClaim, HqSubQuadsTakeTheUvPattern)
{
    GfHqTile tile = {};
    for (uint32_t q = 0; q < 4; q++) {
        GfTexRecord &r = tile.quadrant[q];
        // The four quadrants tile a 64 by 64 area: quadrant 1 starts at (32, 0), quadrant 2 at (0,
        // 32) and quadrant 3 at (32, 32). u1 is the last texel of the row, 31 past u0, and v1
        // stays equal to v0.
        r.u0 = 32 * (q & 1), r.v0 = 32 * (q / 2), r.u1 = r.u0 + 31, r.v1 = r.v0;
        r.tpage = 0x9C;
    }
    tile.quadrant[1].pattern = 8;
    gf_terrain_uv_pattern(8, 0xFFE1001Fu, 0x1F001F1Fu);
    const uint32_t hq = gf_terrain_hq_table({tile});
    TerrainHostSector *rec = record(hp_quad_sector());
    with_arenas([&] {
        TerrainGpuRanges r;
        ASSERT_EQ(terrain_native_build_sector(gf_cpu(), 3, rec, hq, 0, 0, 1, &r),
                  TERRAIN_GPU_BUILT);
        const std::vector<TerrainGpuVertex> v = arena_vertices(r, 0);
        ASSERT_EQ(v.size(), 30u);
        // Each sub-quad's first triangle: its corners 0, 1, 2.
        const uint8_t own[3][2] = {{0, 0}, {31, 0}, {0, 31}}, mirrored[3][2] = {{63, 0}, {32, 0}, {63, 31}};
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(v[6 + k].uv[0], own[k][0]) << k;
            EXPECT_EQ(v[6 + k].uv[1], own[k][1]) << k;
            EXPECT_EQ(v[12 + k].uv[0], mirrored[k][0]) << k;
            EXPECT_EQ(v[12 + k].uv[1], mirrored[k][1]) << k;
        }
        terrain_native_release_ranges(&r);
    });
}

TEST_F(TercacheClaim, AnimatedAndNearVariantsUseTheirArenas)
{
    // The low-detail quad's arena depends on both flags. Animation moves its 6 vertices from arena
    // 4 to arena 9. The near flag leaves them in arena 4 and adds 12 more in arena 14. With both
    // set, animation wins and arena 14 stays empty.
    const struct {
        const char *name;
        int animated, near;
        uint32_t arena4, arena9, arena14;
    } cases[] = {
        {"animated", 1, 0, 0, 6, 0},
        {"near variant", 0, 1, 6, 0, 12},
        {"animated never near", 1, 1, 0, 6, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        terrain_native_cache_reset();
        TerrainHostSector *rec = record(lp_quad_sector());
        // The flag is set on the host record after the lookup, not in guest RAM. The cache reset
        // at the top of each round therefore matters: the next case starts from a newly looked-up
        // record, not from one changed here.
        rec->animated = c.animated;
        with_arenas([&] {
            TerrainGpuRanges r;
            ASSERT_EQ(terrain_native_build_sector(gf_cpu(), 1, rec, 0, 0, c.near, 0, &r),
                      TERRAIN_GPU_BUILT);
            EXPECT_EQ(r.count[4], c.arena4);
            EXPECT_EQ(r.count[9], c.arena9);
            EXPECT_EQ(r.count[14], c.arena14);
            if (c.arena9) {
                const TercacheArena *b = tercache_arena_buffer(9, 0, nullptr);
                ASSERT_NE(b->side, nullptr);
                // The side stream runs parallel to the vertices, so the same first index serves
                // both. The guest x of 10 is held as 40, four times its value. As nothing has
                // moved, the second position equals the first.
                const auto *side = (const TerrainGpuAnimSide *)b->side->mapped + r.first[9];
                EXPECT_EQ(side[0].prev_pos[0], 40) << "the second position (not moved)";
            }
            if (c.arena14) {
                const std::vector<TerrainGpuVertex> v = arena_vertices(r, 14);
                // Each triangle twice: the copy with the spare-triangle bit.
                EXPECT_EQ((uint16_t)v[0].pos[3] & 0x8000, 0);
                // 2 triangles of 3 vertices, each written twice, make the 12. The copies alternate
                // by triangle: vertices 0 to 2 are the plain copy and 3 to 5 the marked one.
                EXPECT_EQ((uint16_t)v[3].pos[3] & 0x8000, 0x8000);
                const TercacheArena *b = tercache_arena_buffer(14, 0, nullptr);
                const auto *side = (const TerrainGpuNearSide *)b->side->mapped + r.first[14];
                // A near vertex carries the colours of the other two corners of its triangle, so
                // vertex 0 holds those of vertices 1 and 2.
                EXPECT_EQ(side[0].a_col[0] & 0xffffff, v[1].col_far & 0xffffff);
                EXPECT_EQ(side[0].b_col[0] & 0xffffff, v[2].col_far & 0xffffff);
            }
            terrain_native_release_ranges(&r);
        });
    }
}

TEST_F(TercacheClaim, EmptySectorAllocatesNothing)
{
    GfTerrainSector s = {};
    s.hp_offset_words = -1;
    TerrainHostSector *rec = record(s);
    with_arenas([&] {
        TerrainGpuRanges r;
        // A sector without faces counts as a success, so a caller must look at the counts, not the
        // result, to know whether there is anything to draw.
        EXPECT_EQ(terrain_native_build_sector(gf_cpu(), 2, rec, 0, 0, 0, 0, &r), TERRAIN_GPU_BUILT);
        for (int a = 0; a < TERCACHE_ARENAS; a++)
            EXPECT_EQ(r.count[a], 0u);
    });
}

TEST_F(TercacheClaim, NoRoomReleasesWhatWasAllocated)
{
    set_switch("TINDREL_TC_INITIAL_CAP", "8"); // arena 4 takes its 6, arena 14 lacks room for 12
    TerrainHostSector *rec = record(lp_quad_sector());
    with_arenas([&] {
        TerrainGpuRanges r;
        // The near flag makes the build need two arenas. The second allocation fails after the
        // first has succeeded, and the counts must then be zero in arena 4 too, so that a failed
        // build leaves no half-made set of ranges behind.
        EXPECT_EQ(terrain_native_build_sector(gf_cpu(), 2, rec, 0, 0, 1, 0, &r),
                  TERRAIN_GPU_BUILD_FAILED);
        for (int a = 0; a < TERCACHE_ARENAS; a++)
            EXPECT_EQ(r.count[a], 0u);
    });
}

namespace {

// The claims' frame: the identity camera at the origin, no portals.
TerrainClaimFrame claim_frame(uint32_t frame)
{
    TerrainClaimFrame f = {};
    f.cpu = gf_cpu();
    f.frame = frame;
    // The guest's fixed-point matrix holds 1.0 as 4096, so these three diagonal entries make the
    // identity. Only the frame number varies between callers; the claims use it to tell a new
    // frame from a second claim in the same one.
    f.matrix[0] = f.matrix[4] = f.matrix[8] = 4096;
    f.h_eff = 256;
    f.ofx = 160;
    f.ofy = 112;
    f.depth_scale = 1;
    return f;
}

uint32_t slot_of(const TerrainHostSector *rec)
{
    return (uint32_t)(rec - terrain_native_cache_slot(0));
}

} // namespace

TEST_F(TercacheClaim, ClaimsByDepthAndSlot)
{
    // Radius 200 (em = 216): a centre at depth -300 is wholly behind, 100 may straddle (its
    // bounds, z 10..10 from origin z, decide), 1000 is a normal claim.
    const struct {
        // The view depth and the guest origin are set apart, so each test stage can be reached
        // alone. Depth -300 + 216 = -84 is still behind the camera. Depth 100 - 216 = -116 reaches
        // behind it, so the bounds decide: origin 100 + 10 = 110 is past 16 and draws normally,
        // while 0 + 10 = 10 counts as straddling.
        const char *name;
        double vz;
        uint32_t origin_z;
        int animated;
        const char *nearvar;
        uint8_t want;
    } cases[] = {
        {"behind the camera", -300, 0, 0, nullptr, TERRAIN_CACHE_NOTHING},
        {"far", 1000, 0, 0, nullptr, TERRAIN_CACHE_DRAWN},
        {"close centre, bounds beyond 16", 100, 100, 0, nullptr, TERRAIN_CACHE_DRAWN},
        {"straddling", 100, 0, 0, nullptr, TERRAIN_CACHE_NEAR},
        {"straddling with NEARVAR=0", 100, 0, 0, "0", TERRAIN_CACHE_WALK},
        {"straddling animated", 100, 0, 1, nullptr, TERRAIN_CACHE_WALK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        terrain_native_cache_reset();
        terrain_native_claim_reset();
        set_switch("TINDREL_TERRAIN_NEARVAR", c.nearvar);
        GfTerrainSector s = lp_quad_sector();
        s.origin_z = c.origin_z;
        TerrainHostSector *rec = record(s);
        rec->animated = c.animated;
        with_arenas([&] {
            const TerrainClaimFrame f = claim_frame(10);
            const double view[3] = {0, 0, c.vz};
            uint8_t gen = 0;
            EXPECT_EQ(terrain_native_gpu_claim(&f, slot_of(rec), rec, 0x80123400u, 0, view, &gen),
                      c.want);
            TercacheClaimCensus cc;
            terrain_native_claim_census(&cc);
            EXPECT_EQ(cc.nodraw, c.want == TERRAIN_CACHE_NOTHING ? 1u : 0u);
            // The near counter holds the straddling sectors left to the CPU, and nvar those
            // claimed with the near variant. A straddling sector thus raises one or the other,
            // never both.
            EXPECT_EQ(cc.near, c.want == TERRAIN_CACHE_WALK ? 1u : 0u);
            EXPECT_EQ(cc.nvar, c.want == TERRAIN_CACHE_NEAR ? 1u : 0u);
            if (c.want == TERRAIN_CACHE_NEAR) {
                const TercacheSlot *ts = tercache_slot(slot_of(rec));
                EXPECT_EQ(ts->ranges.count[4], 6u);
                EXPECT_EQ(ts->ranges.count[14], 12u);
            }
            terrain_native_claim_reset();
        });
    }
    set_switch("TINDREL_TERRAIN_NEARVAR", nullptr);
}

TEST_F(TercacheClaim, SecondSectorInAClaimedSlotStaysOnTheCpu)
{
    TerrainHostSector *rec = record(lp_quad_sector());
    with_arenas([&] {
        terrain_native_claim_reset();
        const TerrainClaimFrame f = claim_frame(20);
        const double view[3] = {0, 0, 1000};
        uint8_t gen = 0;
        EXPECT_EQ(terrain_native_gpu_claim(&f, slot_of(rec), rec, 0x80120000u, 0, view, &gen),
                  TERRAIN_CACHE_DRAWN);
        // A slot belongs to the first sector address that claims it in a frame. Giving it to
        // another address in that same frame would replace vertices the first claim has already
        // promised to draw, so the second sector is walked and counted under slot.
        EXPECT_EQ(terrain_native_gpu_claim(&f, slot_of(rec), rec, 0x80130000u, 1, view, &gen),
                  TERRAIN_CACHE_WALK);
        TercacheClaimCensus cc;
        terrain_native_claim_census(&cc);
        EXPECT_EQ(cc.slot, 1u);
        // In the next guest frame the other sector takes the slot over.
        const TerrainClaimFrame next = claim_frame(21);
        EXPECT_EQ(terrain_native_gpu_claim(&next, slot_of(rec), rec, 0x80130000u, 1, view, &gen),
                  TERRAIN_CACHE_DRAWN);
        terrain_native_claim_reset();
    });
}

TEST_F(TercacheClaim, GenerationWrapsModuloEight)
{
    TerrainHostSector *rec = record(lp_quad_sector());
    with_arenas([&] {
        terrain_native_claim_reset();
        const double view[3] = {0, 0, 1000};
        // A start value outside the range 0 to 7 shows that the claim itself writes the
        // generation. The first build gives 1, the eighth wraps to 0 and the ninth gives 1 again,
        // as the face word has only 3 bits for it.
        uint8_t gen = 0xff;
        // Each claim of another sector address in a new frame rebuilds the slot.
        for (uint32_t i = 0; i < 9; i++) {
            const TerrainClaimFrame f = claim_frame(100 + i);
            ASSERT_EQ(terrain_native_gpu_claim(&f, slot_of(rec), rec, 0x80120000u + 4 * (i & 1),
                                               0, view, &gen),
                      TERRAIN_CACHE_DRAWN);
            EXPECT_EQ(gen, (i + 1) % 8);
            // Every face word carries it.
            for (const TerrainGpuVertex &v : arena_vertices(tercache_slot(slot_of(rec))->ranges, 4))
                EXPECT_EQ(v.face >> 29, (i + 1) % 8);
        }
        TercacheClaimCensus cc;
        terrain_native_claim_census(&cc);
        EXPECT_EQ(cc.rebuilds, 9u);
        // The same sector in a new frame with nothing changed is reused.
        const TerrainClaimFrame f = claim_frame(200);
        EXPECT_EQ(terrain_native_gpu_claim(&f, slot_of(rec), rec, 0x80120000u, 0, view, &gen),
                  TERRAIN_CACHE_DRAWN);
        terrain_native_claim_census(&cc);
        EXPECT_EQ(cc.rebuilds, 9u);
        terrain_native_claim_reset();
    });
}

TEST_F(TercacheClaim, VetoSwitches)
{
    const struct {
        const char *name, *value;
        int veto;
    } cases[] = {
        {"TINDREL_TERRAIN_CULL", "3", 0},
        {"TINDREL_TERRAIN_CULL", "2", 1},
        {"TINDREL_TERRAIN_FOGSCALE", "1.0", 1},
        {"TINDREL_TERRAIN_FOGSCALE", "", 0},
        {"TINDREL_TERRAIN_FOGSCALE", "abc", 0}, // refused: the build's own scale holds
        {"TINDREL_TERRAIN_HQSCALE", "2", 1},
        {"TINDREL_TERRAIN_HQSCALE", "wide", 0},
        {"TINDREL_TRUE_W", "3", 1},
        {"TINDREL_TRUE_W", "x", 0},
        {"TINDREL_TERRAIN_TIERCOLOR", "x", 1}, // a text row: set is set
        {"TINDREL_TERRAIN_FOGDPCS", "0", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        set_switch(c.name, c.value);
        // The veto is held between calls, so a changed switch has no effect until it is read
        // again. Each case clears its switch afterwards so that the next one is judged alone, and
        // the reread after the loop drops the last case's veto.
        terrain_native_gpu_veto_reread();
        EXPECT_EQ(terrain_native_gpu_veto(), c.veto);
        set_switch(c.name, nullptr);
    }
    terrain_native_gpu_veto_reread();
    EXPECT_EQ(terrain_native_gpu_veto(), 0);
}

// The debug tint marks the cached faces only when its switch holds a number.
TEST_F(TercacheClaim, TintSwitchOnlyWithANumber)
{
    const struct {
        const char *value;
        uint32_t bits;
    } cases[] = {
        {nullptr, 0}, {"3", 3u << 26 | 1u << 29}, {"0", 1u << 29}, {"abc", 0}, {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        set_switch("TINDREL_TERRAIN_GPU_TINT", c.value);
        TerrainCameraInputs in = {};
        TercacheCamera out;
        terrain_native_gpu_camera(&in, nullptr, &out);
        EXPECT_EQ(out.variant, c.bits);
    }
    set_switch("TINDREL_TERRAIN_GPU_TINT", nullptr);
}

TEST_F(TercacheClaim, CachedPositionsWriteTheirEntry)
{
    // Cache bytes 1 and 3 write the slot's entry (bit 9 clear, set) with its generation; 2 none.
    TerrainHostSector *rec = record(lp_quad_sector());
    const uint32_t slot = slot_of(rec);
    with_arenas([&] {
        // The worker reports a cached sector through this hook, which passes it on to the camera
        // state. The hook outlives the test unless it is cleared, hence the call with nullptr at
        // the end.
        terrain_native_set_sector_entry([](uint32_t s, float x, float y, float z, uint32_t flags,
                                           const float *fit) {
            tercache_set_sector((int)s, x, y, z, flags, fit);
        });
        for (uint8_t byte : {1, 2, 3}) {
            SCOPED_TRACE((int)byte);
            TerrainHostSector *sectors[1] = {rec};
            uint16_t index = 0;
            TerrainSectorBin bin = {};
            bin.draw_lp = 1;
            uint8_t cache_byte = byte, generation = 6;
            TerrainEmitSpan span;
            TerrainEmitBuffer buf = {};
            TerrainEmitContext ctx = {};
            ctx.cpu = gf_cpu();
            ctx.count = 1;
            ctx.sector_index = &index;
            ctx.sectors = sectors;
            ctx.bins = &bin;
            ctx.cache_bytes = &cache_byte;
            ctx.generations = &generation;
            ctx.spans = &span;
            ctx.buffers = &buf;
            TercacheCamera cam = {};
            // Each byte gets its own frame number, 41 to 43, and the census reads the state
            // selected by that number. The worker must run between begin and end, or its entry
            // would not belong to the selected state.
            tercache_begin_frame(&cam, 40 + byte, 0);
            terrain_native_sector_worker(0, 0, &ctx);
            tercache_end_state();
            tercache_select_state(40 + byte);
            int32_t valid = 0, hp = 0, lp = 0, near = 0, bins[8];
            tercache_sector_census(&valid, &hp, &lp, &near, bins);
            EXPECT_EQ(valid, byte == 2 ? 0 : 1);
            EXPECT_EQ(near, byte == 3 ? 1 : 0);
            // The bins count entries by generation, one for each of the 8 values, so the
            // generation 6 given above must show up in bin 6.
            EXPECT_EQ(bins[6], byte == 2 ? 0 : 1);
            EXPECT_EQ(buf.count, 0u) << "no face is walked";
            if (byte != 2) {
                uint32_t flags;
                // The flags are stored as raw bits in a component of the entry, so they are copied
                // out byte for byte; a numeric conversion would change them.
                memcpy(&flags, &tercache_selected()->sec[slot].o[3], 4);
                EXPECT_EQ(flags & TERRAIN_ENTRY_LP, TERRAIN_ENTRY_LP);
            }
        }
        terrain_native_set_sector_entry(nullptr);
    });
}

namespace {

// Builds of the census: each claims one sector, and on odd builds a second sector in the same
// slot stays on the CPU; "[tgpu-cen" and "[ter-gpu" are the lines printed.
struct CensusRun {
    std::vector<std::string> census, window, stats;
};

// Plays builds first to first + builds - 1 and sorts what each prints to stderr. The build number
// sets both the frame, 300 + i, and the odd or even case, so a second call that starts where the
// first ended continues the same run.
CensusRun census_builds(TerrainHostSector *rec, uint32_t first, uint32_t builds)
{
    CensusRun run;
    const double view[3] = {0, 0, 1000};
    for (uint32_t i = first; i < first + builds; i++) {
        const TerrainClaimFrame f = claim_frame(300 + i);
        uint8_t gen = 0;
        tindrel_frame = 300 + i;
        testing::internal::CaptureStderr();
        terrain_native_claim_begin_build();
        terrain_native_diag_gpu_begin();
        EXPECT_EQ(terrain_native_gpu_claim(&f, slot_of(rec), rec, 0x80120000u, 0, view, &gen),
                  TERRAIN_CACHE_DRAWN);
        if (i & 1) {
            // Same slot, same frame, other address: the claim is refused, which gives the odd
            // builds their one count under slot.
            EXPECT_EQ(terrain_native_gpu_claim(&f, slot_of(rec), rec, 0x80130000u, 1, view, &gen),
                      TERRAIN_CACHE_WALK);
        }
        terrain_native_diag_gpu_end((int)(i & 1));
        const std::string out = testing::internal::GetCapturedStderr();
        for (size_t at = 0, end; at < out.size(); at = end + 1) {
            end = out.find('\n', at);
            const std::string line = out.substr(at, end - at);
            if (line.rfind("[tgpu-cen", 0) == 0)
                run.census.push_back(line);
            else if (line.find("] sectors=") != std::string::npos)
                run.window.push_back(line);
            else if (line.find("] hwm=") != std::string::npos)
                run.stats.push_back(line);
            else
                ADD_FAILURE() << "unexpected line " << line;
        }
    }
    return run;
}

} // namespace

TEST_F(TercacheClaim, CensusLinesOfEveryBuildAndTheWindowOf120)
{
    TerrainHostSector *rec = record(lp_quad_sector());
    with_arenas([&] {
        terrain_native_claim_reset();
        terrain_native_diag_build_reset_for_tests();
        EXPECT_TRUE(census_builds(rec, 0, 2).census.empty()) << "off by default";

        set_switch("TINDREL_TERRAIN_GPU_CENSUS", "1");
        set_switch("TINDREL_TERRAIN_GPU_DBG", "1");
        // Both resets follow the two trial builds, so these do not count towards the window of 120
        // or the totals checked below.
        terrain_native_claim_reset();
        terrain_native_diag_build_reset_for_tests();
        terrain_native_diag_gpu_rebake(3);
        const CensusRun a = census_builds(rec, 0, 120), b = census_builds(rec, 120, 120);
        ASSERT_EQ(a.census.size(), 120u);
        EXPECT_EQ(a.census[0], "[tgpu-cen f=300] sub=0 secs=1 claims=0 near=0 portal=0 anim=0 "
                               "scroll=0 fill=0 arena=0 col=0 slot=0 tp=0 nearb=0 nodraw=0 prim=0 "
                               "pcov=0");
        // In these lines claims counts the sectors refused, not those drawn: build 0 draws its
        // sector and prints 0, build 1 also refuses one and prints 1. secs stays at 1 although
        // build 1 makes two claim calls.
        EXPECT_EQ(a.census[1], "[tgpu-cen f=301] sub=1 secs=1 claims=1 near=0 portal=0 anim=0 "
                               "scroll=0 fill=0 arena=0 col=0 slot=1 tp=0 nearb=0 nodraw=0 prim=0 "
                               "pcov=0");
        // One window line with the statistics line after it, each after the 120th build.
        ASSERT_EQ(a.window.size(), 1u);
        ASSERT_EQ(b.window.size(), 1u);
        EXPECT_EQ(a.stats.size(), 1u);
        const std::regex shape(
            "\\[ter-gpu f=(\\d+)\\] sectors=(\\d+) nvar=0 claims=(\\d+) \\(near=0 portal=0 anim=0 "
            "scroll=0 fill=0 arena=0 col=0 slot=(\\d+) tp=0 nearb=0 nodraw=0 prim=0 pcov=0\\) "
            "rebuilds=(\\d+) chunks=1 verts=6/\\d+ draws=\\d+ frees-pend=\\d+");
        // The two windows hold disjoint builds: their sums are the run's counters.
        const struct {
            // The first window closes at build 119, frame 300 + 119 = 419, and the second at build
            // 239, frame 539. Only the first holds a rebuild, since the sector stays unchanged and
            // the refused one never takes the slot.
            const std::string &line;
            const char *frame, *rebuilds;
        } windows[] = {{a.window[0], "419", "1"}, {b.window[0], "539", "0"}};
        for (const auto &w : windows) {
            SCOPED_TRACE(w.line);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(w.line, m, shape));
            EXPECT_EQ(m[1].str(), w.frame);
            EXPECT_EQ(m[2].str(), "120");
            EXPECT_EQ(m[3].str(), "60");
            EXPECT_EQ(m[4].str(), "60");
            EXPECT_EQ(m[5].str(), w.rebuilds);
        }
        TercacheClaimCensus cc;
        terrain_native_claim_census(&cc);
        // These counters run on across windows: 120 + 120 sectors, 60 + 60 refusals and 1 + 0
        // rebuilds. A window line prints only its own share.
        EXPECT_EQ(cc.sectors, 240u);
        EXPECT_EQ(cc.claims, 120u);
        EXPECT_EQ(cc.rebuilds, 1u);
        EXPECT_EQ(a.stats[0].rfind("[ter-gpu f=419] hwm=", 0), 0u) << a.stats[0];
        EXPECT_NE(a.stats[0].find(" rebake=3"), std::string::npos) << a.stats[0];

        set_switch("TINDREL_TERRAIN_GPU_CENSUS", nullptr);
        set_switch("TINDREL_TERRAIN_GPU_DBG", nullptr);
        terrain_native_diag_build_reset_for_tests();
        terrain_native_claim_reset();
    });
}
