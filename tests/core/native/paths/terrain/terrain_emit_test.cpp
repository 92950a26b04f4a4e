// The terrain face emission on hand-built decoded sectors under an identity camera (OFX 256,
// OFY 120, H 256): the quad splits and corner slots, depth keys and offsets, CLUT fog rows,
// LP admission, the back-face cull, the HP drop, the fill pass, the near-HQ grid, the buffer's
// slack, the cached-sector entry and the colour reader at the end of RAM.
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_emit.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace {

// Feeds hand-built sectors to the sector worker and checks the triangles it writes, with their
// positions, colours, texture corners and depth values, and the faces it leaves out. A Scene owns
// what the worker reads for one sector. A test fills its vertices and faces, calls lp() or hp() to
// hand them to that detail level, adjusts the context or the bin and calls run(), after which tris
// and buf.stats hold the result. Vertex precision and the sector entry are global, so the fixture
// puts them back around each test.
const uint32_t LP_COLOURS = 0x80180000, HP_A = 0x80180100, HP_B = 0x80180200;

// A vertex at view (vx, vy, vz) under the identity camera at the origin.
TerrainVertex at_view(int vx, int vy, int vz)
{
    // The first component is the depth, and the other two run against screen x and y: view (100,
    // -100, 1000) becomes {1000, -100, 100}.
    return TerrainVertex{(int16_t)vz, (int16_t)-vx, (int16_t)-vy};
}

// The context holds pointers to the object's own members, so a Scene must stay where it was built;
// a copy would still point into the first one. The structures are zeroed, so a context switch the
// constructor doesn't set is off.
struct Scene {
    std::vector<TerrainVertex> verts;
    std::vector<TerrainFace> faces;
    TerrainHostSector sec;
    TerrainSectorBin bin;
    uint8_t cache_byte = 0;
    uint16_t index = 7;
    TerrainHostSector *sectors[1];
    TerrainEmitSpan span;
    std::vector<TerrainTri> tris = std::vector<TerrainTri>(TERRAIN_EMIT_CAPACITY);
    TerrainEmitBuffer buf;
    TerrainEmitContext ctx;

    Scene()
    {
        memset(&sec, 0, sizeof sec);
        memset(&bin, 0, sizeof bin);
        memset(&buf, 0, sizeof buf);
        memset(&ctx, 0, sizeof ctx);
        buf.tris = tris.data();
        buf.capacity = TERRAIN_EMIT_CAPACITY;
        ctx.cpu = gf_cpu();
        // 4096 is 1.0 in the matrix's fixed point, so the diagonal makes an identity.
        ctx.matrix[0] = ctx.matrix[4] = ctx.matrix[8] = 4096;
        ctx.h = ctx.h_eff = 256;
        ctx.ofx = 256;
        ctx.ofy = 120;
        ctx.fog_ref_base = 100000;
        ctx.fog_scale = 1.0;
        // 3 culls back faces of both levels; 2 culls LP ones and spares HP ones, as BackFaceCull
        // shows.
        ctx.cull = 3;
        ctx.fill_thinpx = 16;
        ctx.nearz = 1.0;
        ctx.count = 1;
        ctx.sector_index = &index;
        sectors[0] = &sec;
        ctx.sectors = sectors;
        ctx.bins = &bin;
        ctx.cache_bytes = &cache_byte;
        ctx.spans = &span;
        ctx.buffers = &buf;
        sec.lp_colours = LP_COLOURS;
        sec.hp_colours_a = HP_A;
        sec.hp_colours_b = HP_B;
        sec.lp_colour_count = sec.hp_colour_count = 8;
        for (uint32_t i = 0; i < 8; i++) {
            // Entry i is (i + 1) x 0x101010 in its low 24 bits, so a colour names its vertex. The
            // 0x5A on top must not reach the output.
            gf_write32(LP_COLOURS + 4 * i, 0x5A000000u | (0x101010u * (i + 1)));
            gf_write32(HP_A + 4 * i, 0x000010u * (i + 1));
            gf_write32(HP_B + 4 * i, 0x100000u * (i + 1));
        }
        // The projection is kept outside the context and has to agree with its h, ofx and ofy.
        TerrainProjection p = {256, 256, 120, 1.0};
        terrain_native_set_projection(&p);
    }
    // A square of half size s at depth z: vertices TL, TR, BL, BR (front-facing both ways).
    void square(int z, int s = 100, int x0 = 0)
    {
        verts = {at_view(x0 - s, -s, z), at_view(x0 + s, -s, z), at_view(x0 - s, s, z),
                 at_view(x0 + s, s, z)};
    }
    // Adds an untextured face on vertices 0 to 3; a triangle repeats vertex 2 in the fourth slot.
    // The reference points into the vector and is lost when a later face() call makes it grow, so
    // finish one face before adding the next.
    TerrainFace &face(int quad = 1)
    {
        TerrainFace f;
        memset(&f, 0, sizeof f);
        f.vi[0] = 0, f.vi[1] = 1, f.vi[2] = 2, f.vi[3] = quad ? 3 : 2;
        f.quad = (uint8_t)quad;
        for (int k = 0; k < 4; k++)
            f.colour_offset[k] = (uint16_t)(4 * k);
        f.texture_byte = TERRAIN_UNTEXTURED;
        terrain_native_tex_clear(&f.far_block);
        terrain_native_tex_clear(&f.near_block);
        faces.push_back(f);
        return faces.back();
    }
    // Hands over raw pointers and counts, so the vertices and faces must be complete by now: one
    // added later would not be counted and could move the array.
    void lp()
    {
        sec.lp_vertices = verts.data();
        sec.lp_vertex_count = (uint32_t)verts.size();
        sec.lp_faces = faces.data();
        sec.lp_face_count = (uint32_t)faces.size();
        bin.draw_lp = 1;
    }
    void hp()
    {
        sec.hp_vertices = verts.data();
        sec.hp_vertex_count = (uint32_t)verts.size();
        sec.hp_faces = faces.data();
        sec.hp_face_count = (uint32_t)faces.size();
        bin.draw_hp = 1;
    }
    uint32_t run()
    {
        buf.count = 0;
        memset(&buf.stats, 0, sizeof buf.stats);
        terrain_native_sector_worker(0, 0, &ctx);
        return buf.count;
    }
};

// A CLUT word packs x / 16 in its low six bits and y above them: 480 << 6 is x 0, y 480. Corner
// slot k gets u = 10 (k + 1) and v = k + 1, so a test can read the slot back from the output.
void textured(TerrainFace &f, uint32_t clut_word)
{
    f.texture_byte = 3;
    f.tile = 3;
    f.far_block.textured = 1;
    f.far_block.depth = 4;
    f.far_block.clut_word = clut_word;
    f.far_block.clut_x = (int32_t)(clut_word & 0x3F) * 16;
    f.far_block.clut_y = (int32_t)(clut_word >> 6);
    f.far_block.page_x = 640;
    for (int k = 0; k < 4; k++) {
        f.far_u[k] = (float)(10 * (k + 1));
        f.far_v[k] = (float)(k + 1);
    }
}

class TerrainEmit : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        native_set_vertex_precision(0);
        terrain_native_fog_configure(1.0, 0, 0);
        terrain_native_set_sector_entry(nullptr);
    }
    void TearDown() override
    {
        native_set_vertex_precision(0);
        terrain_native_set_sector_entry(nullptr);
    }
};

TEST_F(TerrainEmit, LpQuadSplitsPositionsAndDepthKey)
{
    Scene sc;
    sc.square(1000);
    sc.face().kind = 3;
    sc.lp();
    ASSERT_EQ(sc.run(), 2u);
    // x = 256 + vx 256 / 1000, y = 120 + vy 256 / 1000: corners 230.4 / 281.6 and 94.4 / 145.6.
    const float X[2] = {230.4f, 281.6f}, Y[2] = {94.4f, 145.6f};
    // An LP quad is cut between vertices 1 and 2. Bit 0 of a vertex number selects the right
    // column and bit 1 the lower row.
    const int split[2][3] = {{0, 1, 2}, {1, 2, 3}};
    for (int t = 0; t < 2; t++) {
        const TerrainTri &tri = sc.tris[t];
        for (int k = 0; k < 3; k++) {
            const int v = split[t][k];
            EXPECT_FLOAT_EQ(tri.x[k], X[v & 1]) << t << k;
            EXPECT_FLOAT_EQ(tri.y[k], Y[v >> 1]) << t << k;
            EXPECT_EQ(tri.rgb[k], 0x101010u * (v + 1)) << "the entry's low 24 bits";
        }
        // All the vertices lie at depth 1000, and the key comes to 16 x that. The LP offset is
        // kind x 8 + 64, here 88.
        EXPECT_FLOAT_EQ(tri.depth_key, 16000.0f);
        EXPECT_EQ(tri.depth_offset, 3 * 8 + 64);
        EXPECT_EQ(tri.lp_flag, 1u);
        EXPECT_EQ(tri.sector, 7);
        EXPECT_EQ(tri.hq, 0);
    }
    EXPECT_EQ(sc.span.count, 2u);
    EXPECT_EQ(sc.buf.stats.faces_walked, 1u);
}

TEST_F(TerrainEmit, HpQuadSplitsCornerSlotsAndOffsets)
{
    // Vertex v's corner slot under rotation r, as the rotation table gives it.
    const int slots[4][4] = {{0, 1, 2, 3}, {1, 3, 0, 2}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (int r = 0; r < 4; r++) {
        Scene sc;
        sc.square(1000);
        TerrainFace &f = sc.face();
        textured(f, 480u << 6);
        f.uv_rotation = (uint8_t)r;
        f.kind = 5;
        sc.hp();
        ASSERT_EQ(sc.run(), 2u) << r;
        // An HP quad is cut between vertices 1 and 3, unlike an LP one. Under rotation 1, vertex 0
        // takes slot 1, so its u is 20 and its v is 2.
        const int split[2][3] = {{0, 1, 3}, {1, 3, 2}};
        for (int t = 0; t < 2; t++) {
            const TerrainTri &tri = sc.tris[t];
            for (int k = 0; k < 3; k++) {
                const int v = split[t][k];
                EXPECT_FLOAT_EQ(tri.u[k], 10.0f * (slots[r][v] + 1)) << r << t << k;
                EXPECT_FLOAT_EQ(tri.v[k], (float)(slots[r][v] + 1)) << r << t << k;
                EXPECT_FLOAT_EQ(tri.x[k], v & 1 ? 281.6f : 230.4f);
            }
            EXPECT_EQ(tri.depth_offset, 5 * 4);
            EXPECT_EQ(tri.lp_flag, 0u);
            EXPECT_EQ(tri.hq, 0);
        }
    }
    // A near face passes the high-detail test: its offset is 0.
    Scene sc;
    sc.square(100, 20);
    sc.face().kind = 5;
    sc.hp();
    ASSERT_EQ(sc.run(), 2u);
    EXPECT_EQ(sc.tris[0].hq, 1);
    EXPECT_EQ(sc.tris[0].depth_offset, 0);
}

TEST_F(TerrainEmit, ClutFogRowsByLevel)
{
    // Depth 3200 at scale 1: L = ((4 x 3200) >> 7) x 32 - F + 4096 = 7296 - F.
    struct Case {
        int32_t level;
        int near_block;
        int rows;
    } cases[] = {{255, 0, 0}, {256, 0, 1}, {4095, 0, 15}, {5000, 0, 15}, {0, 1, 0}, {-40, 1, 0}};
    // The row is the level / 256, held at 15: 255 gives 0, 256 gives 1, 4095 gives 15, and 5000,
    // which would be 19, gives 15. A level of 0 or less takes the near block with row 0.
    for (const Case &c : cases) {
        Scene sc;
        sc.square(3200, 600);
        TerrainFace &f = sc.face();
        textured(f, 480u << 6);
        f.near_block = f.far_block;
        f.near_block.page_x = 768;
        sc.hp();
        sc.bin.fog_reach = 1;
        sc.ctx.clutfog = 1;
        // Turns the wanted level into the base that yields it: level 256 needs F = 7040.
        sc.ctx.fog_ref_base = 7296 - c.level;
        ASSERT_EQ(sc.run(), 2u) << c.level;
        const TerrainTri &t = sc.tris[0];
        EXPECT_EQ(t.clut_y, 480u + c.rows) << c.level;
        EXPECT_EQ(t.page_x, c.near_block ? 768u : 640u) << c.level;
        EXPECT_EQ(t.flags, (uint32_t)c.rows | 0x100u) << c.level;
    }
}

TEST_F(TerrainEmit, LpAdmission)
{
    // A = (4224 >> 5) - 32 = 100; x = sum / 32 - 100; the per-vertex bound is 8 A = 800.
    struct Case {
        int z[4];
        int emitted;
    } cases[] = {
        {{800, 464, 464, 464}, 1}, // x = -31.5, a vertex reaches 800
        {{548, 548, 548, 548}, 0}, // x = -31.5, none does
        {{800, 459, 459, 458}, 0}, // x = -32
        {{800, 800, 800, 800}, 1}, // x = 0
    };
    // A face needs x above -32 and a vertex at 800 or more. The first row sums to 2192, so x =
    // 68.5 - 100 = -31.5, and its 800 vertex admits it. The second has the same sum but stops at
    // 548. The third sums to 2176, which gives exactly -32 and is refused despite its 800.
    for (const Case &c : cases) {
        Scene sc;
        sc.verts = {at_view(-50, -50, c.z[0]), at_view(50, -50, c.z[1]),
                    at_view(-50, 50, c.z[2]), at_view(50, 50, c.z[3])};
        sc.face();
        sc.lp();
        sc.ctx.lp_admit = 1;
        sc.ctx.cull = 0;
        sc.ctx.fog_ref_base = 4224;
        EXPECT_EQ(sc.run(), c.emitted ? 2u : 0u) << c.z[0] << "," << c.z[1];
    }
}

TEST_F(TerrainEmit, BackFaceCull)
{
    struct Case {
        const char *what;
        int hp, quad, mirrored, behind, fill, bit12;
        uint32_t cull;
        uint32_t tris;
    } cases[] = {
        {"HP back face, CULL=2", 1, 1, 1, 0, 0, 0, 2, 2},
        {"LP back face, CULL=2", 0, 1, 1, 0, 0, 0, 2, 0},
        {"LP back face behind the eye", 0, 1, 1, 1, 0, 0, 3, 1},
        {"fill-pass back face", 0, 1, 1, 0, 1, 0, 3, 2},
        {"LP back quad with bit 12", 0, 1, 1, 0, 0, 1, 3, 2},
        {"LP back triangle with bit 12", 0, 0, 1, 0, 0, 1, 3, 1},
        {"HP back quad with bit 12", 1, 1, 1, 0, 0, 1, 3, 2},
        {"HP back triangle with bit 12", 1, 0, 1, 0, 0, 1, 3, 0},
        {"HP front face", 1, 1, 0, 0, 0, 0, 3, 2},
    };
    for (const Case &c : cases) {
        Scene sc;
        sc.square(1000);
        // Swapping left and right turns the winding round without moving the outline.
        if (c.mirrored) std::swap(sc.verts[0], sc.verts[1]), std::swap(sc.verts[2], sc.verts[3]);
        // With one vertex behind the eye the back face must not be culled. How many triangles it
        // gives is left open below, with one as the least.
        if (c.behind) sc.verts[3] = at_view(100, 100, -50);
        TerrainFace &f = sc.face(c.quad);
        f.bit12 = (uint8_t)c.bit12;
        if (c.hp)
            sc.hp();
        else
            sc.lp();
        // The fill pass takes the place of the LP draw here. A base of 0 puts each vertex past the
        // fog reference, so the pass admits the face and culling is what gets tested.
        if (c.fill) {
            sc.bin.draw_lp = 0;
            sc.bin.fill_pass = 1;
            sc.ctx.fog_ref_base = 0;
        }
        sc.ctx.cull = c.cull;
        const uint32_t n = sc.run();
        if (c.behind)
            EXPECT_GE(n, c.tris) << c.what;
        else
            EXPECT_EQ(n, c.tris) << c.what;
        EXPECT_EQ(sc.buf.stats.culled, c.tris ? 0u : 1u) << c.what;
    }
}

TEST_F(TerrainEmit, HpDropBothForms)
{
    // Depth 1000 at scale 1: the sum is 4000.
    struct Case {
        int drop_form;
        int32_t base;
        uint32_t tris;
    } cases[] = {
        {1, 1000, 0}, {1, 1001, 2}, // sum x s >= 4 x base
        {0, 1000, 0}, {0, 1001, 2}, // every vertex at F - z <= 0
    };
    // Both forms drop the face when the base equals the depth: form 1 has 4000 >= 4 x 1000, form 0
    // has 1000 - 1000 = 0. One more on the base keeps it.
    for (const Case &c : cases) {
        Scene sc;
        sc.square(1000);
        sc.face();
        sc.hp();
        sc.ctx.lod_handoff = 1;
        sc.ctx.hp_drop = c.drop_form;
        sc.ctx.fog_ref_base = c.base;
        EXPECT_EQ(sc.run(), c.tris) << c.drop_form << " " << c.base;
    }
}

TEST_F(TerrainEmit, FillPassSlackAndThinRule)
{
    // Depth 1000: d = F - 4000 per vertex. The square is 51.2 pixels tall, the thin one 5.12.
    struct Case {
        int32_t base, slack;
        int half_height;
        uint32_t tris;
    } cases[] = {
        {4000, 0, 100, 2}, // every d = 0
        {4001, 0, 10, 0},  // d = 1 above the slack
        {4001, 1, 100, 0}, // within the slack, too tall
        {4001, 1, 10, 2},  // within the slack and thin
    };
    // Once d is above 0 two conditions must hold: d no greater than the slack, and a face thinner
    // than fill_thinpx, 16 here. The last row has d = 4001 - 4000 = 1 with slack 1 and a height of
    // 5.12 pixels, so it is drawn.
    for (const Case &c : cases) {
        Scene sc;
        sc.verts = {at_view(-100, -c.half_height, 1000), at_view(100, -c.half_height, 1000),
                    at_view(-100, c.half_height, 1000), at_view(100, c.half_height, 1000)};
        sc.face();
        sc.lp();
        sc.bin.draw_lp = 0;
        sc.bin.fill_pass = 1;
        sc.ctx.fog_ref_base = c.base;
        sc.ctx.fill_fogslack = c.slack;
        EXPECT_EQ(sc.run(), c.tris) << c.base << " " << c.slack << " " << c.half_height;
        if (c.tris) {
            EXPECT_EQ(sc.tris[0].pass2, 1);
        }
    }
}

TEST_F(TerrainEmit, NearHqGrid)
{
    std::vector<GfHqTile> tiles(4);
    // Tile 3 is the one textured() selects. Each quadrant gets its own CLUT row, 490 to 493, so
    // the output shows which record a triangle used.
    for (uint32_t q = 0; q < 4; q++)
        tiles[3].quadrant[q].clut = (490 + q) << 6;
    const uint32_t hq = gf_terrain_hq_table(tiles);
    for (int integer = 0; integer < 2; integer++) {
        native_set_vertex_precision(integer);
        Scene sc;
        sc.verts = {at_view(-23, -17, 100), at_view(21, -19, 103), at_view(-22, 18, 98),
                    at_view(20, 21, 101)};
        TerrainFace &f = sc.face();
        textured(f, 480u << 6);
        sc.hp();
        sc.ctx.nearhq = 1;
        sc.ctx.hq_table = hq;
        ASSERT_EQ(sc.run(), 8u) << integer;
        EXPECT_EQ(sc.buf.stats.nearhq_quads, 1u);
        EXPECT_EQ(sc.buf.stats.nearhq_tris, 8u);
        // A set of exact positions: four quadrants with shared edges give 9 points, and an edge
        // point computed differently by two of them would add a tenth.
        std::set<std::pair<float, float>> points;
        for (uint32_t t = 0; t < 8; t++) {
            EXPECT_EQ(sc.tris[t].clut_y, 490u + t / 2) << "quadrant record " << t / 2;
            for (int k = 0; k < 3; k++)
                points.insert({sc.tris[t].x[k], sc.tris[t].y[k]});
        }
        // The 3 x 3 grid: shared edges land on the same positions.
        EXPECT_EQ(points.size(), 9u) << integer;
        if (integer)
            for (const auto &p : points) {
                EXPECT_EQ(p.first, std::floor(p.first));
                EXPECT_EQ(p.second, std::floor(p.second));
            }
    }
    // Without the HQ table the quad takes the normal path.
    Scene sc;
    sc.square(100, 20);
    textured(sc.face(), 480u << 6);
    sc.hp();
    sc.ctx.nearhq = 1;
    EXPECT_EQ(sc.run(), 2u);
}

// A quadrant record naming a UV pattern takes the pattern's corners: here quadrant 1 mirrored
// left to right, quadrant 0 (offset 0) its own corners.
TEST_F(TerrainEmit, NearHqQuadrantsTakeTheUvPattern)
{
    std::vector<GfHqTile> tiles(4);
    for (uint32_t q = 0; q < 4; q++) {
        GfTexRecord &r = tiles[3].quadrant[q];
        r.u0 = 32 * (q & 1), r.v0 = 32 * (q / 2), r.u1 = r.u0 + 31, r.v1 = r.v0;
        r.clut = (490 + q) << 6;
        r.tpage = 0x9C;
    }
    tiles[3].quadrant[1].pattern = 8;
    gf_terrain_uv_pattern(8, 0xFFE1001Fu, 0x1F001F1Fu);
    const uint32_t hq = gf_terrain_hq_table(tiles);
    Scene sc;
    sc.verts = {at_view(-23, -17, 100), at_view(21, -19, 103), at_view(-22, 18, 98),
                at_view(20, 21, 101)};
    textured(sc.face(), 480u << 6);
    sc.hp();
    sc.ctx.nearhq = 1;
    sc.ctx.hq_table = hq;
    ASSERT_EQ(sc.run(), 8u);
    // Mirroring quadrant 1 swaps its u ends, 63 first and then 32, and leaves v alone.
    const float own[3][2] = {{0, 0}, {31, 0}, {0, 31}}, mirrored[3][2] = {{63, 0}, {32, 0}, {63, 31}};
    // Each quadrant gives two triangles, so index 0 opens quadrant 0 and index 2 opens quadrant 1.
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(sc.tris[0].u[k], own[k][0]) << k;
        EXPECT_EQ(sc.tris[0].v[k], own[k][1]) << k;
        EXPECT_EQ(sc.tris[2].u[k], mirrored[k][0]) << k;
        EXPECT_EQ(sc.tris[2].v[k], mirrored[k][1]) << k;
    }
}

TEST_F(TerrainEmit, BufferSlack)
{
    for (uint32_t free_tris = 3; free_tris <= 6; free_tris++) {
        Scene sc;
        sc.square(1000);
        sc.face();
        sc.face();
        sc.lp();
        sc.buf.capacity = free_tris;
        sc.run();
        // A face is walked while more than 4 slots are free. With 5 or 6 the first quad takes 2
        // and leaves 3 or 4, so the second stays out; with 3 or 4 not even the first goes in.
        EXPECT_EQ(sc.buf.stats.faces_walked, free_tris > 4 ? 1u : 0u) << free_tris;
    }
}

struct Entry {
    uint32_t slot, flags;
    float x;
    int fit;
};
std::vector<Entry> g_entries;

TEST_F(TerrainEmit, CachedSectorEntry)
{
    terrain_native_set_sector_entry([](uint32_t slot, float x, float, float, uint32_t flags,
                                       const float *fit) {
        g_entries.push_back({slot, flags, x, fit != nullptr});
    });
    for (uint8_t byte : {1, 2, 3}) {
        g_entries.clear();
        Scene sc;
        sc.square(1000);
        sc.face();
        sc.lp();
        sc.sec.origin_x = 12;
        sc.bin.draw_hp = 1;
        sc.bin.fog_reach = 1;
        sc.cache_byte = byte;
        // A cached sector writes no triangles here: bytes 1 and 3 call the entry once, 3 with
        // 0x200 added, and byte 2 doesn't call it.
        EXPECT_EQ(sc.run(), 0u);
        if (byte == 2) {
            EXPECT_TRUE(g_entries.empty());
            continue;
        }
        ASSERT_EQ(g_entries.size(), 1u);
        const uint32_t expect = 1u | 2u | 4u | 0x80u | (byte == 3 ? 0x200u : 0u);
        EXPECT_EQ(g_entries[0].flags, expect) << (int)byte;
        EXPECT_EQ(g_entries[0].x, 12.0f);
        EXPECT_EQ(g_entries[0].fit, 0);
    }
}

TEST_F(TerrainEmit, ColoursAtTheEndOfRam)
{
    // The colour array's last entry is the last word of RAM; offsets past it read through the
    // context, never past the host view.
    Scene sc;
    sc.square(1000);
    TerrainFace &f = sc.face();
    for (int k = 0; k < 4; k++)
        f.colour_offset[k] = (uint16_t)(4 + 4 * k);
    sc.lp();
    // Two entries, the second at 0x801FFFFC, the last word of the 2 MB RAM. Corner 0 has offset 4
    // and reads it; corners 1 to 3 have offsets 8 to 16, past the end, and the face must still be
    // emitted.
    sc.sec.lp_colours = 0x801FFFF8;
    sc.sec.lp_colour_count = 2;
    gf_write32(0x801FFFFC, 0x00ABCDEF);
    ASSERT_EQ(sc.run(), 2u);
    EXPECT_EQ(sc.tris[0].rgb[0], 0xABCDEFu);
}

} // namespace
