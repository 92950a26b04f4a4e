// The terrain records read from a real guest RAM image: a sector packed by hand word by word from
// the record tables, decoded through the sector cache; the fixture kit's builder against the same
// words; face layout 1; the pointer rule, the clamps and the occlusion list's byte limit.
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

const uint32_t SECTOR = 0x80120000u, LQ = 0x80121000u, HQ = 0x80122000u, TABLE = 0x80123000u;

// Header, LP block (4 vertices, 2 colours, 2 faces) and HP block (4 vertices, 3 colours in A and
// in B, 2 faces) as the game lays them out.
const uint32_t SECTOR_WORDS[] = {
    0x02000100u, // centre X 0x200, centre Y 0x100
    0x00504123u, // centre Z 0x50; flags 0x4000, radius 0x123
    0x00200010u, // origin X 0x20, origin Y 0x10
    0x0030BEEFu, // origin Z 0x30; the low half is not the terrain's
    0x77020204u, // LP: 4 vertices, 2 colours, 2 faces, byte 19 0x77
    0x0A020304u, // HP: 4 vertices, 3 colours, 2 faces, block at word 10 after the header
    0x12345678u, // game word
    // LP vertices: origin, x 2047, y 2047, z 1023
    0x00000000u,
    0xFFE00000u,
    0x001FFC00u,
    0x000003FFu,
    // LP colours (the top byte is not colour)
    0xAB112233u,
    0x00445566u,
    // LP quad: vertices 0 1 2 3, bit-12 flag, class 0x15; colours 0 1 0 1, kind 0x1A, semi mode 2
    0x00108395u,
    0x001001D6u,
    // LP triangle: vertices 3 2 1 1; colours 1 1 1 0, kind 1
    0x0C204100u,
    0x04104008u,
    // HP vertices: (2047, 2047, 1023), (1, 2, 3), (1024, 512, 256), origin
    0xFFFFFFFFu,
    0x00200803u,
    0x80080100u,
    0x00000000u,
    // colours A (near), B (far)
    0x000000FFu,
    0x0000FF00u,
    0x00FF0000u,
    0x00010101u,
    0x00020202u,
    0x00030303u,
    // HP quad: vertices 0 1 2 3; colours 0 1 2 0; tile 5 semi, rotation 2; fog, bit 12, kind 5, b6
    0x00010203u,
    0x00010200u,
    0x00000285u,
    0x0000006Du,
    // HP triangle: vertices 3 2 1 1; colours 2 2 1 1; untextured; flip, kind 3, b7
    0x03020101u,
    0x02020101u,
    0x000000FFu,
    0x0000009Au,
};
const uint32_t SECTOR_WORD_COUNT = sizeof SECTOR_WORDS / sizeof *SECTOR_WORDS;

// LQ tile 5: far record (u 0x10 v 0x20, CLUT 0x7FC1; u1 0x2F v1 0x20, page 0xA7: x 448, 8-bit,
// mode 1) and near record (u 0x40 v 0x40, CLUT 0x7F81; u1 0x5F v1 0x40, page 0x119: x 576, y
// 256, 16-bit, mode 0).
const uint32_t TILE5[4] = {0x7FC12010u, 0x00A7202Fu, 0x7F814040u, 0x0119405Fu};

void write_words(uint32_t at, const uint32_t *w, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        gf_write32(at + 4 * i, w[i]);
}

GfTerrainSector sector_for_builder(void)
{
    GfTerrainSector s = {};
    s.centre_x = 0x200, s.centre_y = 0x100, s.centre_z = 0x50;
    s.flags = 0x4000, s.radius = 0x123;
    s.origin_x = 0x20, s.origin_y = 0x10, s.origin_z = 0x30;
    s.lp_vertices = {{0, 0, 0}, {2047, 0, 0}, {0, 2047, 0}, {0, 0, 1023}};
    s.lp_colours = {0xAB112233u, 0x00445566u};
    s.lp_faces = {{{0, 1, 2, 3}, {0, 1, 0, 1}, 0x15, 1, 0x1A, 1, 2},
                  {{3, 2, 1, 1}, {1, 1, 1, 0}, 0, 0, 1, 0, 0}};
    s.hp_vertices = {{2047, 2047, 1023}, {1, 2, 3}, {1024, 512, 256}, {0, 0, 0}};
    s.hp_colours_a = {0xFF, 0xFF00, 0xFF0000};
    s.hp_colours_b = {0x010101, 0x020202, 0x030303};
    s.hp_faces = {{{0, 1, 2, 3}, {0, 1, 2, 0}, 0x85, 2, 1, 0, 1, 5, 1, 0},
                  {{3, 2, 1, 1}, {2, 2, 1, 1}, 0xFF, 0, 0, 1, 0, 3, 0, 1}};
    s.game_word = 0x12345678u;
    s.hp_offset_words = -1;
    s.spare12 = 0xBEEF;
    s.spare19 = 0x77;
    return s;
}

class TerrainFormat : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        write_words(SECTOR, SECTOR_WORDS, SECTOR_WORD_COUNT);
        write_words(LQ + 5 * 16, TILE5, 4);
        gf_write32(TABLE, SECTOR);
        const GameProfile &gp = game_profile();
        gf_write32(gp.terrain_sectors, TABLE);
        gf_write32(gp.terrain_sector_count, 1);
        gf_write32(gp.terrain_lq_textures, LQ);
        gf_write32(gp.terrain_hq_textures, HQ);
    }
    void TearDown() override
    {
        terrain_native_cache_reset();
        game_profile_set_for_test(nullptr);
    }
};

void expect_block(const TerrainTexAttr &a, int textured, int px, int py, int cx, int cy, int depth,
                  int blend, uint32_t clut, int tile)
{
    EXPECT_EQ(a.textured, textured);
    EXPECT_EQ(a.page_x, px);
    EXPECT_EQ(a.page_y, py);
    EXPECT_EQ(a.clut_x, cx);
    EXPECT_EQ(a.clut_y, cy);
    EXPECT_EQ(a.depth, depth);
    EXPECT_EQ(a.blend, blend);
    EXPECT_EQ(a.clut_word, clut);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.tile, tile);
}

TEST_F(TerrainFormat, HandPackedSectorDecodes)
{
    CPUState *cpu = gf_cpu();
    uint32_t count = 0;
    const uint32_t table = terrain_native_sector_table(cpu, &count);
    ASSERT_EQ(table, TABLE);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(terrain_native_sector_at(cpu, table, 0), SECTOR);

    TerrainSectorHeader h;
    terrain_native_read_header(cpu, SECTOR, &h);
    EXPECT_EQ(h.lp_colours, SECTOR + 28 + 16);
    EXPECT_EQ(h.lp_faces, SECTOR + 28 + 24);
    EXPECT_EQ(h.hp_vertices, SECTOR + 28 + 40);
    EXPECT_EQ(h.hp_colours_a, SECTOR + 28 + 56);
    EXPECT_EQ(h.hp_colours_b, SECTOR + 28 + 68);
    EXPECT_EQ(h.hp_faces, SECTOR + 28 + 80);

    const TerrainHostSector *r = terrain_native_sector_lookup(cpu, SECTOR, LQ, HQ, 0, 0, TABLE, 1);
    EXPECT_EQ(r->address, SECTOR);
    EXPECT_EQ(r->lp_vertex_count, 4u);
    EXPECT_EQ(r->lp_colour_count, 2u);
    EXPECT_EQ(r->lp_face_count, 2u);
    EXPECT_EQ(r->hp_vertex_count, 4u);
    EXPECT_EQ(r->hp_colour_count, 3u);
    EXPECT_EQ(r->hp_face_count, 2u);
    EXPECT_EQ(r->flags, 0x4000u);
    EXPECT_EQ(r->radius, 0x123u);
    EXPECT_EQ(r->centre_x, 0x200);
    EXPECT_EQ(r->centre_y, 0x100);
    EXPECT_EQ(r->centre_z, 0x50);
    EXPECT_EQ(r->origin_x, 0x20);
    EXPECT_EQ(r->origin_y, 0x10);
    EXPECT_EQ(r->origin_z, 0x30);
    EXPECT_EQ(r->hp_colours_b, SECTOR + 28 + 68);
    EXPECT_EQ(r->animated, 0);

    const int16_t lp[4][3] = {{0, 0, 0}, {2047, 0, 0}, {0, 2047, 0}, {0, 0, 1023}};
    const int16_t hp[4][3] = {{2047, 2047, 1023}, {1, 2, 3}, {1024, 512, 256}, {0, 0, 0}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r->lp_vertices[i].x, lp[i][0]);
        EXPECT_EQ(r->lp_vertices[i].y, lp[i][1]);
        EXPECT_EQ(r->lp_vertices[i].z, lp[i][2]);
        EXPECT_EQ(r->hp_vertices[i].x, hp[i][0]);
        EXPECT_EQ(r->hp_vertices[i].y, hp[i][1]);
        EXPECT_EQ(r->hp_vertices[i].z, hp[i][2]);
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(r->bounds.min[k], 0);
        EXPECT_EQ(r->bounds.max[k], k == 2 ? 1023 : 2047);
    }

    struct FaceCase {
        const TerrainFace *f;
        uint8_t vi[4], quad;
        uint16_t col[4];
        uint8_t klass, bit12, kind, texture_byte;
    } faces[] = {
        {&r->lp_faces[0], {0, 1, 2, 3}, 1, {0, 4, 0, 4}, 0x15, 1, 0x1A, 0xFF},
        {&r->lp_faces[1], {3, 2, 1, 1}, 0, {4, 4, 4, 0}, 0, 0, 1, 0xFF},
        {&r->hp_faces[0], {0, 1, 2, 3}, 1, {0, 4, 8, 0}, 0, 1, 5, 0x85},
        {&r->hp_faces[1], {3, 2, 1, 1}, 0, {8, 8, 4, 4}, 0, 0, 3, 0xFF},
    };
    for (const FaceCase &c : faces) {
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(c.f->vi[k], c.vi[k]);
            EXPECT_EQ(c.f->colour_offset[k], c.col[k]);
        }
        EXPECT_EQ(c.f->quad, c.quad);
        EXPECT_EQ(c.f->surface_class, c.klass);
        EXPECT_EQ(c.f->bit12, c.bit12);
        EXPECT_EQ(c.f->kind, c.kind);
        EXPECT_EQ(c.f->texture_byte, c.texture_byte);
    }
    // LP faces carry no texture; the quad's semi-transparency class is its mode plus 1.
    expect_block(r->lp_faces[0].far_block, 0, 0, 0, 0, 0, 16, 3, 0, -1);
    expect_block(r->lp_faces[1].far_block, 0, 0, 0, 0, 0, 16, 0, 0, -1);

    const TerrainFace &q = r->hp_faces[0];
    EXPECT_EQ(q.tile, 5);
    EXPECT_EQ(q.semi, 1);
    EXPECT_EQ(q.uv_rotation, 2);
    EXPECT_EQ(q.fog_shift, 1);
    EXPECT_EQ(q.flip, 0);
    EXPECT_EQ(q.hp_w3, 0x6Du);
    EXPECT_NE(q.tex_change, 0u);
    expect_block(q.far_block, 1, 448, 0, 16, 511, 8, 2, 0x7FC1, 5);
    expect_block(q.near_block, 1, 576, 256, 16, 510, 16, 1, 0x7F81, 5);
    const float far_u[4] = {0x10, 0x2F, 0x10, 0x2F}, far_v[4] = {0x20, 0x20, 0x3F, 0x3F};
    const float near_u[4] = {0x40, 0x5F, 0x40, 0x5F}, near_v[4] = {0x40, 0x40, 0x5F, 0x5F};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(q.far_u[k], far_u[k]);
        EXPECT_EQ(q.far_v[k], far_v[k]);
        EXPECT_EQ(q.near_u[k], near_u[k]);
        EXPECT_EQ(q.near_v[k], near_v[k]);
    }
    const TerrainFace &t = r->hp_faces[1];
    EXPECT_EQ(t.flip, 1);
    EXPECT_EQ(t.tex_change, 0u);
    expect_block(t.far_block, 0, 0, 0, 0, 0, 16, 0, 0, -1);
    expect_block(t.near_block, 0, 0, 0, 0, 0, 16, 0, 0, -1);

    // Face words for slot 0x1A5, generation 6.
    const uint32_t slot = 0x1A5, gen = 6u << 29;
    EXPECT_EQ(terrain_native_face_word(&r->lp_faces[0], 0, slot, 6, 0), gen | 0x1AA85200u | slot);
    // LP face 1 (vertices 3, 2, 1) faces down the z axis within the floor test's cone.
    EXPECT_EQ(terrain_native_face_word(&r->lp_faces[1], 0, slot, 6, 0), gen | 0x01040200u | slot);
    EXPECT_EQ(terrain_native_face_word(&q, 1, slot, 6, 0), gen | 0x0500D400u | slot);
    EXPECT_EQ(terrain_native_face_word(&q, 1, slot, 6, 1), gen | 0x0502D400u | slot);
    EXPECT_EQ(terrain_native_face_word(&t, 1, slot, 6, 0), gen | 0x03012000u | slot);

    // The colours: the top byte dropped.
    TerrainColourArray lpc;
    terrain_native_colour_array(&lpc, r->lp_colours, r->lp_colour_count);
    EXPECT_EQ(terrain_native_colour_entry(cpu, &lpc, 0), 0x112233u);
    EXPECT_EQ(terrain_native_colour_entry(cpu, &lpc, 4), 0x445566u);
}

// HIDETAIL takes the far block from the near record too; TEXTBL 2 reads the records from the
// HQ table at the LQ table's offsets.
TEST_F(TerrainFormat, HidetailAndTextbl)
{
    CPUState *cpu = gf_cpu();
    const TerrainHostSector *r = terrain_native_sector_lookup(cpu, SECTOR, LQ, HQ, 0, 1, TABLE, 1);
    const TerrainFace &q = r->hp_faces[0];
    EXPECT_EQ(q.far_block.page_x, 576);
    EXPECT_EQ(q.far_block.clut_word, 0x7F81u);
    EXPECT_EQ(q.far_u[1], 0x5F);
    EXPECT_EQ(q.near_block.page_x, 576);

    terrain_native_cache_reset();
    const uint32_t swapped[4] = {TILE5[2], TILE5[3], TILE5[0], TILE5[1]};
    write_words(HQ + 5 * 16, swapped, 4);
    r = terrain_native_sector_lookup(cpu, SECTOR, LQ, HQ, 2, 0, TABLE, 1);
    EXPECT_EQ(r->hp_faces[0].far_block.clut_word, 0x7F81u);
    EXPECT_EQ(r->hp_faces[0].near_block.clut_word, 0x7FC1u);
}

// The kit's point at a view position: the camera-relative vector of the point, turned by the
// camera's matrix, is that view position.
TEST_F(TerrainFormat, PointAtViewUnderTheFixtureCamera)
{
    const int16_t m[9] = {0, 0, 4096, 4096, 0, 0, 0, 4096, 0}; // a quarter turn
    const int16_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    const int32_t pos[3] = {1600, -320, 4800};
    gf_camera(m, id, pos, 0);
    int32_t p[3];
    gf_terrain_point_at_view(10, -20, 300, p);
    double d[3];
    terrain_native_camera_vector(pos, p[0], p[1], p[2], d);
    const double view[3] = {d[2], d[0], d[1]}; // rows (0 0 1), (1 0 0), (0 1 0)
    EXPECT_EQ(view[0], 10.0);
    EXPECT_EQ(view[1], -20.0);
    EXPECT_EQ(view[2], 300.0);
}

TEST_F(TerrainFormat, BuilderWritesTheSameWords)
{
    const uint32_t at = gf_terrain_sector(sector_for_builder(), 0);
    ASSERT_NE(at, 0u);
    EXPECT_EQ(gf_terrain_sector_bytes(sector_for_builder()), 4 * SECTOR_WORD_COUNT);
    for (uint32_t i = 0; i < SECTOR_WORD_COUNT; i++)
        EXPECT_EQ(gf_read32(at + 4 * i), SECTOR_WORDS[i]) << "word " << i;
    uint32_t rec[2];
    gf_terrain_tex_record_words({0x10, 0x20, 0x7FC1, 0x2F, 0x20, 0xA7, 0}, rec);
    EXPECT_EQ(rec[0], TILE5[0]);
    EXPECT_EQ(rec[1], TILE5[1]);
}

TEST_F(TerrainFormat, LayoutOneDecodesItsOwnFields)
{
    GameProfile p = game_profile();
    p.terrain_face_layout = 1;
    game_profile_set_for_test(&p);
    // LP: vertices 5 6 7 8 (7 bits), bit-12 flag in bit 31; colours 1 2 3 4; kind 9.
    const uint32_t lp[2] = {0x850C1C40u, 0x02081849u};
    // HP w3: tile 0x25, kind 6, flip, bit-12 flag, rotation 3.
    const uint32_t hp[4] = {0x01020304u, 0x05060708u, 0xFFFFFFFFu, 0x00003F25u};
    uint32_t built[4];
    gf_terrain_lp_face_words({{5, 6, 7, 8}, {1, 2, 3, 4}, 0, 1, 9, 0, 0}, 1, built);
    EXPECT_EQ(built[0], lp[0]);
    EXPECT_EQ(built[1], lp[1]);
    gf_terrain_hp_face_words({{1, 2, 3, 4}, {5, 6, 7, 8}, 0x25, 3, 0, 1, 1, 6, 0, 0}, 1, built);
    EXPECT_EQ(built[3], hp[3]);

    TerrainFace f = {};
    terrain_native_lp_face(lp[0], lp[1], 1, &f);
    const uint8_t vi[4] = {5, 6, 7, 8};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(f.vi[k], vi[k]);
        EXPECT_EQ(f.colour_offset[k], 4 * (k + 1));
    }
    EXPECT_EQ(f.bit12, 1);
    EXPECT_EQ(f.kind, 9);
    EXPECT_EQ(f.surface_class, 0);
    EXPECT_EQ(f.lp_semi_class, 0);
    EXPECT_EQ(f.quad, 1);

    TerrainFace g = {};
    terrain_native_hp_face(hp, 1, &g);
    EXPECT_EQ(g.tile, 0x25);
    EXPECT_EQ(g.semi, 0);
    EXPECT_EQ(g.kind, 6);
    EXPECT_EQ(g.flip, 1);
    EXPECT_EQ(g.bit12, 1);
    EXPECT_EQ(g.uv_rotation, 3);
    EXPECT_EQ(g.fog_shift, 0);
    EXPECT_EQ(g.colour_offset[3], 32);
}

// Addresses below KSEG0 read by the context: the pointer rule keeps low RAM out of it.
std::vector<uint32_t> s_low_reads;
psx_read32_fn s_read32;
uint32_t note_read32(CPUState *cpu, uint32_t addr)
{
    if (!(addr & 0x80000000u)) s_low_reads.push_back(addr);
    return s_read32(cpu, addr);
}

TEST_F(TerrainFormat, PointerRuleAndClamps)
{
    CPUState *cpu = gf_cpu();
    const GameProfile &gp = game_profile();
    for (uint32_t word : {0u, 0x00123000u}) {
        gf_write32(gp.terrain_sectors, word);
        uint32_t n = 0;
        const uint32_t table = terrain_native_sector_table(cpu, &n);
        EXPECT_EQ(table, 0u);
        EXPECT_EQ(terrain_native_sector_at(cpu, table, 0), 0u);
        gf_write32(gp.terrain_lq_textures, word);
        EXPECT_EQ(terrain_native_lq_table(cpu), 0u);
    }
    gf_write32(TABLE, 0x00120000u); // an entry without bit 31: no sector
    EXPECT_EQ(terrain_native_sector_at(cpu, TABLE, 0), 0u);

    // A textured face with no LQ table reads nothing there: the blocks stay cleared.
    s_low_reads.clear();
    s_read32 = cpu->read32;
    cpu->read32 = note_read32;
    const TerrainHostSector *r = terrain_native_sector_lookup(cpu, SECTOR, 0, 0, 0, 0, TABLE, 1);
    cpu->read32 = s_read32;
    EXPECT_TRUE(s_low_reads.empty());
    EXPECT_EQ(r->hp_faces[0].far_block.textured, 0);
    EXPECT_EQ(r->hp_faces[0].tile, 5);

    gf_write32(gp.terrain_sectors, TABLE);
    gf_write32(gp.terrain_sector_count, 1025);
    uint32_t n = 0;
    terrain_native_sector_table(cpu, &n);
    EXPECT_EQ(n, 1024u);
    gf_write32(gp.terrain_texture_count, 300);
    EXPECT_EQ(terrain_native_texture_count(cpu), 128u);
}

TEST_F(TerrainFormat, OcclusionListStopsAfter2048Bytes)
{
    CPUState *cpu = gf_cpu();
    std::vector<uint8_t> bytes(3000, 7); // 7 is not below the sector count
    bytes[0] = 0;
    bytes[2047] = 1; // the last byte read
    bytes[2048] = 2; // past the limit
    std::vector<uint8_t> ended = {3, 0xFF, 1};
    gf_terrain_occ_groups({bytes, ended});
    uint32_t groups = 0;
    const uint32_t table = terrain_native_occ_groups(cpu, &groups);
    ASSERT_EQ(groups, 2u);
    uint16_t out[TERRAIN_OCC_LIST_SECTORS];
    ASSERT_EQ(terrain_native_occ_group(cpu, table, 0, 4, out), 2u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    ASSERT_EQ(terrain_native_occ_group(cpu, table, 1, 4, out), 1u);
    EXPECT_EQ(out[0], 3);
    // A list of admitted sectors stops at 1024 of them.
    gf_terrain_occ_groups({std::vector<uint8_t>(1500, 1)});
    EXPECT_EQ(terrain_native_occ_group(cpu, terrain_native_occ_groups(cpu, &groups), 0, 4, out),
              1024u);
}

TEST_F(TerrainFormat, VisibilityAnimationListsAndCameraVector)
{
    CPUState *cpu = gf_cpu();
    const GameProfile &gp = game_profile();
    gf_terrain_visibility(0, 0xFF);
    gf_terrain_visibility(1, 0xFE);
    EXPECT_EQ(terrain_native_visible(cpu, 0), 1);
    EXPECT_EQ(terrain_native_visible(cpu, 1), 0);

    const uint32_t other = gf_terrain_sector(sector_for_builder());
    const uint32_t table = gf_terrain_sector_table({SECTOR, other});
    // List b names sector 1; list a names index 5, past the count.
    gf_terrain_anim_list(gp.terrain_anim_list_b, {5});
    gf_terrain_anim_list(gp.terrain_anim_list_c, {1});
    EXPECT_EQ(terrain_native_sector_animated(cpu, other, table, 2), 1);
    EXPECT_EQ(terrain_native_sector_animated(cpu, SECTOR, table, 2), 0);
    // A count outside 1..1024 makes the list empty.
    gf_write32(gp.terrain_anim_list_c, 1025);
    EXPECT_EQ(terrain_native_sector_animated(cpu, other, table, 2), 0);

    // The texture-animation list: tile 9 with phase word 0x1FF (phase 0x7F), tile 128 refused.
    const uint32_t tex = gf_terrain_anim_list(gp.terrain_texanim_list, {9, 128}, {0x1FF, 3});
    uint32_t n = 0;
    ASSERT_EQ(terrain_native_list_head(cpu, gp.terrain_texanim_list, &n), tex);
    ASSERT_EQ(n, 2u);
    uint32_t tile = 0, phase = 0;
    EXPECT_EQ(terrain_native_texanim(cpu, gf_read32(tex), &tile, &phase), 1);
    EXPECT_EQ(tile, 9u);
    EXPECT_EQ(phase, 0x7Fu);
    EXPECT_EQ(terrain_native_texanim(cpu, gf_read32(tex + 4), &tile, &phase), 0);
    EXPECT_EQ(terrain_native_texanim(cpu, 0, &tile, &phase), 0);

    // (P1/16 - Y, P2/16 - Z, X - P0/16)
    const int32_t p[3] = {160, 320, 480};
    double d[3];
    terrain_native_camera_vector(p, 100, 200, 300, d);
    EXPECT_EQ(d[0], 20.0 - 200);
    EXPECT_EQ(d[1], 30.0 - 300);
    EXPECT_EQ(d[2], 100 - 10.0);
}

TEST_F(TerrainFormat, ContentHashIsFnvOfTheVertexWords)
{
    CPUState *cpu = gf_cpu();
    uint32_t h = 0x811C9DC5u;
    for (uint32_t i : {7u, 8u, 9u, 10u, 17u, 18u, 19u, 20u})
        for (int b = 0; b < 4; b++) {
            h ^= (SECTOR_WORDS[i] >> (8 * b)) & 0xFF;
            h *= 16777619u;
        }
    EXPECT_EQ(terrain_native_content_hash(cpu, SECTOR, SECTOR_WORDS[4], SECTOR_WORDS[5]), h);
    // No vertices: the basis itself (never 0).
    EXPECT_EQ(terrain_native_content_hash(cpu, SECTOR, 0, 0), 0x811C9DC5u);
}

} // namespace
