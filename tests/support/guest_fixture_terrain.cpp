// tests/support/guest_fixture_terrain.cpp: the terrain records of the fixture kit, packed from
// the terrain data's record tables.
#include "tests/support/guest_fixture_terrain.h"
#include "core/native/game_profile.h"
#include "tests/support/guest_fixture.h"
#include <cmath>

// Packs plain terrain structs into guest RAM words and points the profile's table words at the
// result. Tables come from a bump allocator over a fixed range, so each builder call makes a new
// table and the newest one is what the profile names. The *_words functions only compute bit
// layouts and touch no memory, while the builders write their output. Build sectors first, since
// gf_terrain_sector_table takes their addresses, and write the camera before calling
// gf_terrain_point_at_view.
enum : uint32_t { FREE_RAM = 0x80100000u, FREE_RAM_END = 0x801F0000u };
static uint32_t s_next = FREE_RAM;

void gf_terrain_reset(void)
{
    // Clears nothing: earlier tables stay readable until a new allocation zeroes and reuses their
    // space, so addresses obtained before a reset must not be kept.
    s_next = FREE_RAM;
}

uint32_t gf_terrain_alloc(uint32_t bytes)
{
    const uint32_t at = s_next;
    // Rounding up, 5 to 8 for instance, keeps the next address word-aligned.
    bytes = (bytes + 3) & ~3u;
    // Compares with the room left, out of 0xF0000 bytes in total. A refused request returns 0 and
    // leaves s_next alone, so a smaller one may still succeed.
    if (bytes > FREE_RAM_END - at) return 0;
    // RAM is reused after a reset, so zeroing here lets the builders skip spare fields and padding
    // and still have them read as 0.
    for (uint32_t i = 0; i < bytes; i += 4)
        gf_write32(at + i, 0);
    s_next += bytes;
    return at;
}

uint32_t gf_terrain_vertex_word(const GfTerrainVertex &v)
{
    // Fields wider than their slot lose their high bits. x 1, y 2, z 3 gives 0x200000 | 0x800 | 3
    // = 0x200803.
    return (v.x & 0x7FF) << 21 | (v.y & 0x7FF) << 10 | (v.z & 0x3FF);
}

void gf_terrain_lp_face_words(const GfLpFace &f, uint32_t layout, uint32_t out[2])
{
    if (layout == 1) {
        // Seven-bit indices push bit12 up to bit 31 and leave bits 0-2 clear; surface_class, semi
        // and semi_mode have no place in this layout.
        out[0] = (f.bit12 & 1) << 31 | (f.v[0] & 0x7F) << 24 | (f.v[1] & 0x7F) << 17 |
                 (f.v[2] & 0x7F) << 10 | (f.v[3] & 0x7F) << 3;
        out[1] = (f.colour[0] & 0x7F) << 25 | (f.colour[1] & 0x7F) << 18 |
                 (f.colour[2] & 0x7F) << 11 | (f.colour[3] & 0x7F) << 4 | (f.kind & 0xF);
        return;
    }
    // Six-bit indices leave the low byte free for bit12 and the class. An index of 64 wraps to 0.
    out[0] = (f.v[0] & 0x3F) << 26 | (f.v[1] & 0x3F) << 20 | (f.v[2] & 0x3F) << 14 |
             (f.v[3] & 0x3F) << 8 | (f.bit12 & 1) << 7 | (f.surface_class & 0x1F);
    // In the low byte, kind 5 with semi 1 and mode 2 gives 0x28 | 4 | 2 = 0x2E.
    out[1] = (f.colour[0] & 0x3F) << 26 | (f.colour[1] & 0x3F) << 20 | (f.colour[2] & 0x3F) << 14 |
             (f.colour[3] & 0x3F) << 8 | (f.kind & 0x1F) << 3 | (f.semi & 1) << 2 |
             (f.semi_mode & 3);
}

void gf_terrain_hp_face_words(const GfHpFace &f, uint32_t layout, uint32_t out[4])
{
    // Vertex and colour indices take a full byte each and are the same in both layouts; only the
    // last two words differ.
    out[0] = (f.v[0] & 0xFF) << 24 | (f.v[1] & 0xFF) << 16 | (f.v[2] & 0xFF) << 8 | (f.v[3] & 0xFF);
    out[1] = (f.colour[0] & 0xFF) << 24 | (f.colour[1] & 0xFF) << 16 | (f.colour[2] & 0xFF) << 8 |
             (f.colour[3] & 0xFF);
    const uint32_t b67 = (f.b6 ? 0x40u : 0) | (f.b7 ? 0x80u : 0);
    if (layout == 1) {
        out[2] = 0;
        // Texture 5, kind 2 and flip 1 give 5 | 0x100 | 0x400 = 0x505. The fog, b6 and b7 fields
        // are dropped here.
        out[3] = (f.texture & 0x7F) | (f.flip & 1) << 10 | (f.kind & 7) << 7 | (f.bit12 & 1) << 11 |
                 (f.uv_rotation & 3) << 12;
        return;
    }
    out[2] = (f.texture & 0xFF) | (f.uv_rotation & 3) << 8;
    out[3] = (f.fog & 1) | (f.flip & 1) << 1 | (f.bit12 & 1) << 2 | (f.kind & 7) << 3 | b67;
}

// Four vertices, three colours and two faces make 4 + 3 + 2 * 2 = 11 words.
static uint32_t lp_words(const GfTerrainSector &s)
{
    return (uint32_t)(s.lp_vertices.size() + s.lp_colours.size() + 2 * s.lp_faces.size());
}

static uint32_t hp_offset(const GfTerrainSector &s)
{
    // A zero or positive offset is used as given, so a test can leave a gap after the LP block or
    // make the HP block overlap it.
    return s.hp_offset_words < 0 ? lp_words(s) : (uint32_t)s.hp_offset_words;
}

uint32_t gf_terrain_sector_bytes(const GfTerrainSector &s)
{
    const uint32_t hp = (uint32_t)(s.hp_vertices.size() + s.hp_colours_a.size() +
                                   s.hp_colours_b.size() + 4 * s.hp_faces.size());
    const uint32_t lp = lp_words(s), off = hp_offset(s);
    // The size runs to whichever block ends later. With 11 LP words and 9 HP words, offset 11
    // gives 28 + 4 * 20 = 108 bytes, while offset 0 gives 28 + 4 * 11 = 72.
    return 28 + 4 * (off + hp > lp ? off + hp : lp);
}

uint32_t gf_terrain_sector(const GfTerrainSector &s, uint32_t layout, uint32_t addr)
{
    // An address supplied by the caller bypasses the allocator: that memory is not zeroed first,
    // and later allocations don't know it is in use.
    if (!addr) addr = gf_terrain_alloc(gf_terrain_sector_bytes(s));
    if (!addr) return 0;
    // Flags are expected already in bits 13-15 and are not shifted, so a flags value of 1 is lost;
    // a radius of 0x2000 is stored as 0.
    const uint32_t fr = (s.flags & 0xE000) | (s.radius & 0x1FFF);
    gf_write32(addr + 0, (s.centre_x & 0xFFFF) << 16 | (s.centre_y & 0xFFFF));
    gf_write32(addr + 4, (s.centre_z & 0xFFFF) << 16 | fr);
    gf_write32(addr + 8, (s.origin_x & 0xFFFF) << 16 | (s.origin_y & 0xFFFF));
    gf_write32(addr + 12, (s.origin_z & 0xFFFF) << 16 | (s.spare12 & 0xFFFF));
    // Counts are single bytes, so keep each list to 255 entries for the header to match the data
    // written below.
    gf_write32(addr + 16, (s.spare19 & 0xFF) << 24 | (uint32_t)(s.lp_faces.size() & 0xFF) << 16 |
                              (uint32_t)(s.lp_colours.size() & 0xFF) << 8 |
                              (uint32_t)(s.lp_vertices.size() & 0xFF));
    // The HP offset is counted in words and also has one byte, so it must stay at or below 255.
    // The count of hp_colours_a stands for both colour lists, which is why they need equal
    // lengths.
    gf_write32(addr + 20, (hp_offset(s) & 0xFF) << 24 | (uint32_t)(s.hp_faces.size() & 0xFF) << 16 |
                              (uint32_t)(s.hp_colours_a.size() & 0xFF) << 8 |
                              (uint32_t)(s.hp_vertices.size() & 0xFF));
    gf_write32(addr + 24, s.game_word);
    uint32_t at = addr + 28;
    // The address expression advances the cursor and yields its old value, so each word lands at
    // the former position.
    for (const GfTerrainVertex &v : s.lp_vertices)
        gf_write32((at += 4) - 4, gf_terrain_vertex_word(v));
    for (uint32_t c : s.lp_colours)
        gf_write32((at += 4) - 4, c);
    for (const GfLpFace &f : s.lp_faces) {
        uint32_t w[2];
        gf_terrain_lp_face_words(f, layout, w);
        gf_write32(at, w[0]);
        gf_write32(at + 4, w[1]);
        at += 8;
    }
    // Restarts from the offset instead of carrying on after the LP faces. Where the blocks
    // overlap, the HP words win because they are written last.
    at = addr + 28 + 4 * hp_offset(s);
    for (const GfTerrainVertex &v : s.hp_vertices)
        gf_write32((at += 4) - 4, gf_terrain_vertex_word(v));
    for (uint32_t c : s.hp_colours_a)
        gf_write32((at += 4) - 4, c);
    for (uint32_t c : s.hp_colours_b)
        gf_write32((at += 4) - 4, c);
    for (const GfHpFace &f : s.hp_faces) {
        uint32_t w[4];
        gf_terrain_hp_face_words(f, layout, w);
        for (uint32_t k = 0; k < 4; k++)
            gf_write32(at + 4 * k, w[k]);
        at += 16;
    }
    return addr;
}

uint32_t gf_terrain_sector_table(const std::vector<uint32_t> &entries)
{
    const GameProfile &gp = game_profile();
    // The extra word gives an empty table an address of its own and leaves a zero after the last
    // entry.
    const uint32_t table = gf_terrain_alloc(4 * (uint32_t)entries.size() + 4);
    for (size_t i = 0; i < entries.size(); i++)
        gf_write32(table + 4 * (uint32_t)i, entries[i]);
    gf_write32(gp.terrain_sectors, table);
    gf_write32(gp.terrain_sector_count, (uint32_t)entries.size());
    return table;
}

void gf_terrain_tex_record_words(const GfTexRecord &r, uint32_t out[2])
{
    out[0] = (r.clut & 0xFFFF) << 16 | (r.v0 & 0xFF) << 8 | (r.u0 & 0xFF);
    // The pattern shares the upper half with tpage, which is held to nine bits to make room:
    // pattern 8 becomes 0x10000000.
    out[1] =
        (r.tpage & 0x01FF) << 16 | (r.pattern & 0x7F) << 25 | (r.v1 & 0xFF) << 8 | (r.u1 & 0xFF);
}

static void write_record(uint32_t at, const GfTexRecord &r)
{
    uint32_t w[2];
    gf_terrain_tex_record_words(r, w);
    gf_write32(at, w[0]);
    gf_write32(at + 4, w[1]);
}

uint32_t gf_terrain_lq_table(const std::vector<GfLqTile> &tiles)
{
    const GameProfile &gp = game_profile();
    const uint32_t table = gf_terrain_alloc(gp.lq_texture_size * (uint32_t)tiles.size());
    for (size_t i = 0; i < tiles.size(); i++) {
        const uint32_t at = table + gp.lq_texture_size * (uint32_t)i;
        // The far record comes first and the near one 8 bytes on; any remainder of the profile's
        // tile stride stays zero.
        write_record(at, tiles[i].far_record);
        write_record(at + 8, tiles[i].near_record);
    }
    gf_write32(gp.terrain_lq_textures, table);
    return table;
}

uint32_t gf_terrain_hq_table(const std::vector<GfHqTile> &tiles)
{
    const GameProfile &gp = game_profile();
    const uint32_t table = gf_terrain_alloc(gp.hq_texture_size * (uint32_t)tiles.size());
    for (size_t i = 0; i < tiles.size(); i++) {
        const uint32_t at = table + gp.hq_texture_size * (uint32_t)i;
        write_record(at, tiles[i].whole);
        // The quadrants start at a profile-defined distance from the tile's start, not necessarily
        // straight after the whole-tile record.
        for (uint32_t q = 0; q < 4; q++)
            write_record(at + gp.hq_texture_skip + 8 * q, tiles[i].quadrant[q]);
    }
    gf_write32(gp.terrain_hq_textures, table);
    return table;
}

void gf_terrain_texture_count(uint32_t count)
{
    // Neither table builder sets this count, so a test must call this itself.
    gf_write32(game_profile().terrain_texture_count, count);
}

void gf_terrain_uv_pattern(uint32_t offset, uint32_t e0, uint32_t e1)
{
    const uint32_t t = game_profile().face_uv_table;
    gf_write32(t + offset, e0);
    gf_write32(t + offset + 4, e1);
}

void gf_terrain_visibility(uint32_t index, uint8_t value)
{
    const uint32_t at = game_profile().terrain_vis_table + index;
    // Replaces one byte within its word so that the neighbouring visibility entries survive.
    const uint32_t w = gf_read32(at & ~3u), shift = 8 * (at & 3);
    gf_write32(at & ~3u, (w & ~(0xFFu << shift)) | (uint32_t)value << shift);
}

uint32_t gf_terrain_occ_groups(const std::vector<std::vector<uint8_t>> &groups)
{
    const GameProfile &gp = game_profile();
    const uint32_t table = gf_terrain_alloc(4 * (uint32_t)groups.size() + 4);
    for (size_t g = 0; g < groups.size(); g++) {
        const std::vector<uint8_t> &bytes = groups[g];
        // No terminator is added: the slack after a list is zero, not 0xFF. It also gives an empty
        // group a distinct address.
        const uint32_t list = gf_terrain_alloc((uint32_t)bytes.size() + 4);
        for (size_t i = 0; i < bytes.size(); i++) {
            const uint32_t at = list + (uint32_t)i, shift = 8 * (at & 3);
            const uint32_t w = gf_read32(at & ~3u);
            gf_write32(at & ~3u, (w & ~(0xFFu << shift)) | (uint32_t)bytes[i] << shift);
        }
        gf_write32(table + 4 * (uint32_t)g, list);
    }
    gf_write32(gp.terrain_occ_group_table, table);
    gf_write32(gp.terrain_occ_group_count, (uint32_t)groups.size());
    return table;
}

uint32_t gf_terrain_anim_list(uint32_t head_addr, const std::vector<uint16_t> &indices,
                              const std::vector<uint16_t> &phases)
{
    const uint32_t n = (uint32_t)indices.size();
    const uint32_t array = gf_terrain_alloc(4 * n + 4);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t d = gf_terrain_alloc(8);
        // The phase list may be shorter than the index list; descriptors beyond its end get phase
        // 0.
        const uint32_t phase = i < phases.size() ? phases[i] : 0;
        gf_write32(d + 4, phase << 16 | indices[i]);
        gf_write32(array + 4 * i, d);
    }
    gf_write32(head_addr, n);
    gf_write32(head_addr + 4, array);
    return array;
}

void gf_terrain_deferred_queue(int region, const std::vector<uint32_t> &words)
{
    const GameProfile &gp = game_profile();
    // Any region other than 0 selects the second table. No count or terminator is written, so
    // words past the list keep their old contents.
    const uint32_t at = region == 0 ? gp.terrain_table_a : gp.terrain_table_b;
    for (size_t i = 0; i < words.size(); i++)
        gf_write32(at + 4 * (uint32_t)i, words[i]);
}

void gf_terrain_point_at_view(double vx, double vy, double vz, int32_t out[3])
{
    const GameProfile &gp = game_profile();
    double m[9];
    for (uint32_t i = 0; i < 9; i++) {
        // Matrix entries are packed two to a word, even ones in the low half: entry 3 is the high
        // half of word 1. They are signed, with 4096 standing for 1.0.
        const uint32_t w = gf_read32(gp.camera + 4 * (i / 2));
        m[i] = (int16_t)(i & 1 ? w >> 16 : w & 0xFFFF) / 4096.0;
    }
    // d = M^-1 view, by the adjugate.
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // A full inverse, not a transpose, so it also holds for a matrix with scaled axes. The
    // determinant must not be zero.
    const double inv[9] = {
        (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
        (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
        (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
        (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
        (m[0] * m[4] - m[1] * m[3]) / det,
    };
    const double view[3] = {vx, vy, vz};
    double d[3];
    for (int r = 0; r < 3; r++)
        d[r] = inv[3 * r] * view[0] + inv[3 * r + 1] * view[1] + inv[3 * r + 2] * view[2];
    int32_t p[3];
    for (uint32_t i = 0; i < 3; i++)
        p[i] = (int32_t)gf_read32(gp.camera_position + 4 * i);
    // The camera-relative vector is (P1/16 - Y, P2/16 - Z, X - P0/16).
    out[0] = (int32_t)std::lround(d[2] + p[0] / 16.0);
    // Solves d[0] = P1/16 - Y for Y: a camera word of 1600 and d[0] of 30 give 100 - 30 = 70.
    out[1] = (int32_t)std::lround(p[1] / 16.0 - d[0]);
    out[2] = (int32_t)std::lround(p[2] / 16.0 - d[1]);
}
