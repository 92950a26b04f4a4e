// core/native/paths/terrain/terrain_format.cpp: the readers of the game's terrain records.
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/game_profile.h"
#include "core/native/subtick_view.h"
#include "recomp/src/psx_cpu.h"
#include <cstring>

// Decodes the game's packed terrain records into host structs and plain values: sector headers,
// vertices, faces, colours, texture record addresses, visibility groups and animation lists.
// Addresses, masks, shifts and record sizes that differ between games come from the game profile.
// Pointers read from tables go through the top-bit test here, and 0 then stands for absent. The
// header reader works out where a sector's arrays start, and the vertex, colour and face decoders
// take the words found there. Nothing is kept between calls.
uint32_t terrain_native_pointer(uint32_t word)
{
    return (word & 0x80000000u) ? word : 0;
}

// An address of 0 in the profile reads as 0, so a missing table comes out as a null pointer or an
// empty count.
static uint32_t read_word(CPUState *cpu, uint32_t addr)
{
    return addr ? cpu->read32(cpu, addr) : 0;
}

// The count and the table are read independently, so a nonzero count can come with a null table
// and callers have to test both.
uint32_t terrain_native_sector_table(CPUState *cpu, uint32_t *count)
{
    const GameProfile &gp = game_profile();
    const uint32_t n = read_word(cpu, gp.terrain_sector_count);
    if (count) *count = n > TERRAIN_MAX_SECTORS ? TERRAIN_MAX_SECTORS : n;
    return terrain_native_pointer(read_word(cpu, gp.terrain_sectors));
}

// The index is not checked against the sector count; that is the caller's part.
uint32_t terrain_native_sector_at(CPUState *cpu, uint32_t table, uint32_t index)
{
    if (!terrain_native_pointer(table)) return 0;
    return terrain_native_pointer(cpu->read32(cpu, table + 4 * index));
}

// Reads from the sector address without testing it, so the caller passes one that is not 0.
void terrain_native_read_header(CPUState *cpu, uint32_t sector, TerrainSectorHeader *out)
{
    const GameProfile &gp = game_profile();
    memset(out, 0, sizeof *out);
    for (uint32_t i = 0; i < 7; i++)
        out->words[i] = cpu->read32(cpu, sector + 4 * i);
    const uint32_t *w = out->words;
    // Each position word holds y in its low half and x in its high half: 0x01000200 gives y 512
    // and x 256.
    out->centre_y = (uint16_t)w[0];
    out->centre_x = (uint16_t)(w[0] >> 16);
    // The low half of word 1 holds both flags and radius; the profile's masks separate them.
    const uint32_t fr = w[1] & 0xFFFF;
    out->centre_z = (uint16_t)(w[1] >> 16);
    out->origin_y = (uint16_t)w[2];
    out->origin_x = (uint16_t)(w[2] >> 16);
    out->origin_z = (uint16_t)(w[3] >> 16);
    out->flags = fr & gp.sector_flags_mask;
    out->radius = fr & gp.sector_radius_mask;
    out->zshift_select = (w[1] & gp.terrain_zshift_select) != 0;
    out->lp_vertex_count = w[4] & 0xFF;
    out->lp_colour_count = (w[4] >> 8) & 0xFF;
    out->lp_face_count = (w[4] >> 16) & 0xFF;
    out->hp_vertex_count = w[5] & 0xFF;
    out->hp_colour_count = (w[5] >> 8) & 0xFF;
    out->hp_face_count = (w[5] >> 16) & 0xFF;
    // The LP arrays lie back to back in 4-byte entries. With 10 vertices and 5 colours, the
    // colours start at lp + 40 and the faces at lp + 60.
    const uint32_t lp = sector + TERRAIN_HEADER_BYTES;
    out->lp_vertices = lp;
    out->lp_colours = lp + 4 * out->lp_vertex_count;
    out->lp_faces = out->lp_colours + 4 * out->lp_colour_count;
    // The start of the HP data is the top byte of word 5, counted in words from the LP vertices
    // and not derived from the LP counts: 0x30 means lp + 192.
    const uint32_t hp = lp + 4 * (w[5] >> 24);
    out->hp_vertices = hp;
    out->hp_colours_a = hp + 4 * out->hp_vertex_count;
    // Both HP colour arrays have the same length. With 8 vertices and 6 colours they start at hp +
    // 32 and hp + 56, and the faces at hp + 80.
    out->hp_colours_b = out->hp_colours_a + 4 * out->hp_colour_count;
    out->hp_faces = out->hp_colours_b + 4 * out->hp_colour_count;
}

// Unpacks 11 bits of x, 11 of y and 10 of z, all unsigned, then scales z by the profile's shift.
// 0x00A01C03 gives x 5, y 7 and a raw z of 3, which a left shift of 2 turns into 12.
TerrainVertex terrain_native_vertex(uint32_t w, int zshift_select)
{
    const GameProfile &gp = game_profile();
    int32_t z = (int32_t)(w & 0x3FF);
    // The shift counts are masked because shifting a 32-bit value by 32 or more is undefined.
    z = zshift_select ? z >> (gp.terrain_z_sar & 31)
                      : (int32_t)((uint32_t)z << (gp.terrain_z_shl & 31));
    TerrainVertex v;
    v.x = (int16_t)(w >> 21);
    v.y = (int16_t)((w >> 10) & 0x7FF);
    v.z = (int16_t)z;
    return v;
}

uint32_t terrain_native_colour(uint32_t w)
{
    return w & 0xFFFFFF;
}

// Layout 1 has 7-bit indices and the other layout 6-bit ones. Colour indices become byte offsets,
// four per entry. The fill and floor flags are not touched here; terrain_native_fill_flags sets
// them.
void terrain_native_lp_face(uint32_t w0, uint32_t w1, uint32_t layout, TerrainFace *f)
{
    if (layout == 1) {
        for (int k = 0; k < 4; k++) {
            f->vi[k] = (uint8_t)((w0 >> (24 - 7 * k)) & 0x7F);
            f->colour_offset[k] = (uint16_t)(((w1 >> (25 - 7 * k)) & 0x7F) * 4);
        }
        f->bit12 = (uint8_t)(w0 >> 31);
        f->kind = (uint8_t)(w1 & 0xF);
        f->surface_class = 0;
        f->lp_semi_class = 0;
    } else {
        for (int k = 0; k < 4; k++) {
            f->vi[k] = (uint8_t)((w0 >> (26 - 6 * k)) & 0x3F);
            f->colour_offset[k] = (uint16_t)(((w1 >> (26 - 6 * k)) & 0x3F) * 4);
        }
        f->bit12 = (uint8_t)((w0 >> 7) & 1);
        f->surface_class = (uint8_t)(w0 & 0x1F);
        f->kind = (uint8_t)((w1 >> 3) & 0x1F);
        // Bit 2 switches the class on and the low two bits choose it. It is stored one higher so
        // that 0 can mean none: low bits 110 give 3.
        f->lp_semi_class = (w1 & 4) ? (uint8_t)((w1 & 3) + 1) : 0;
    }
    // A triangle repeats its third corner as its fourth.
    f->quad = f->vi[2] != f->vi[3];
    f->texture_byte = TERRAIN_UNTEXTURED;
}

// Both layouts share the 8-bit corner and colour indices and differ in where the texture and flag
// bits lie. Layout 1 does not use the third word.
void terrain_native_hp_face(const uint32_t w[4], uint32_t layout, TerrainFace *f)
{
    for (int k = 0; k < 4; k++) {
        f->vi[k] = (uint8_t)(w[0] >> (24 - 8 * k));
        f->colour_offset[k] = (uint16_t)(((w[1] >> (24 - 8 * k)) & 0xFF) * 4);
    }
    f->quad = f->vi[2] != f->vi[3];
    // Kept raw because terrain_native_face_word later tests the profile's own flag masks against
    // it.
    f->hp_w3 = w[3];
    if (layout == 1) {
        // Only seven bits are taken in this layout, so semi below comes out 0.
        f->texture_byte = (uint8_t)(w[3] & 0x7F);
        f->flip = (uint8_t)((w[3] >> 10) & 1);
        f->kind = (uint8_t)((w[3] >> 7) & 7);
        f->bit12 = (uint8_t)((w[3] >> 11) & 1);
        f->uv_rotation = (uint8_t)((w[3] >> 12) & 3);
        f->fog_shift = 0;
    } else {
        f->texture_byte = (uint8_t)w[2];
        f->uv_rotation = (uint8_t)((w[2] >> 8) & 3);
        f->fog_shift = (uint8_t)(w[3] & 1);
        f->flip = (uint8_t)((w[3] >> 1) & 1);
        f->bit12 = (uint8_t)((w[3] >> 2) & 1);
        f->kind = (uint8_t)((w[3] >> 3) & 7);
    }
    // The untextured value has to be caught before the byte is split into seven tile bits and a
    // semi bit, or it would pass for a real tile.
    if (f->texture_byte == TERRAIN_UNTEXTURED) {
        f->tile = 0;
        f->semi = 0;
    } else {
        f->tile = f->texture_byte & 0x7F;
        f->semi = (uint8_t)(f->texture_byte >> 7);
    }
}

uint32_t terrain_native_face_word(const TerrainFace *f, int hp, uint32_t slot, uint32_t generation,
                                  int hq_split)
{
    const GameProfile &gp = game_profile();
    // Each field is masked so that a large value cannot spill into its neighbours; a generation of
    // 9 is stored as 1. Slot 5, quad 1, kind 2 and generation 1 give 0x22004005.
    uint32_t w = (slot & 0x1FF) | (uint32_t)(f->bit12 & 1) << 12 | (uint32_t)(f->quad & 1) << 14 |
                 (uint32_t)(f->kind & 0x1F) << 24 | (generation & 7) << 29;
    if (hp) {
        w |= (uint32_t)(f->fog_shift & 1) << 10 | (uint32_t)(f->flip & 1) << 13;
        // A mask of 0 in the profile means the game has no such flag.
        if (gp.face_flag_near && (f->hp_w3 & gp.face_flag_near)) w |= TERRAIN_FW_B6;
        if (gp.face_flag_skip && (f->hp_w3 & gp.face_flag_skip)) w |= TERRAIN_FW_B7;
        if (hq_split) w |= TERRAIN_FW_HQ_SPLIT;
    } else {
        // The fill and floor bits are taken as the face holds them now, so the flags have to be
        // set before the word is packed.
        w |= TERRAIN_FW_LP | (uint32_t)(f->fill_flag & 1) << 11 |
             (uint32_t)(f->floor_flag & 1) << 18 | (uint32_t)(f->surface_class & 0x1F) << 19;
    }
    return w;
}

void terrain_native_colour_array(TerrainColourArray *out, uint32_t base, uint32_t count)
{
    out->base = base;
    out->count = count;
    out->host = count ? (const uint8_t *)subtick_view_range_ptr(base, 4 * count) : nullptr;
}

// The offset is in bytes, as the face decoders store it. An aligned offset inside the array is
// read from the host pointer, anything else through the CPU: with 5 entries, offsets 0 to 16 can
// use the host copy and 20 cannot.
uint32_t terrain_native_colour_entry(CPUState *cpu, const TerrainColourArray *a, uint32_t offset)
{
    if (a->host && offset < 4 * a->count && (offset & 3) == 0) {
        uint32_t w;
        memcpy(&w, a->host + offset, 4);
        return terrain_native_colour(w);
    }
    return terrain_native_colour(cpu->read32(cpu, a->base + offset));
}

uint32_t terrain_native_texture_count(CPUState *cpu)
{
    const uint32_t n = read_word(cpu, game_profile().terrain_texture_count);
    return n > TERRAIN_MAX_TILES ? TERRAIN_MAX_TILES : n;
}

uint32_t terrain_native_lq_table(CPUState *cpu)
{
    return terrain_native_pointer(read_word(cpu, game_profile().terrain_lq_textures));
}

uint32_t terrain_native_hq_table(CPUState *cpu)
{
    return terrain_native_pointer(read_word(cpu, game_profile().terrain_hq_textures));
}

// A null table is not caught here, so callers test it first. With a record size of 16, tile 3 is
// at table + 48 and its near record at table + 56.
uint32_t terrain_native_lq_record(uint32_t table, uint32_t tile, int near_record)
{
    return table + (tile & 0x7F) * game_profile().lq_texture_size + (near_record ? 8 : 0);
}

uint32_t terrain_native_hq_record(uint32_t table, uint32_t tile)
{
    return table + (tile & 0x7F) * game_profile().hq_texture_size;
}

uint32_t terrain_native_hq_quadrant(uint32_t table, uint32_t tile, uint32_t q)
{
    return terrain_native_hq_record(table, tile) + game_profile().hq_texture_skip + 8 * (q & 3);
}

// Without a visibility table in the profile, no sector counts as visible.
int terrain_native_visible(CPUState *cpu, uint32_t index)
{
    const uint32_t t = game_profile().terrain_vis_table;
    return t && cpu->read8(cpu, t + index) == TERRAIN_VISIBLE;
}

uint32_t terrain_native_occ_groups(CPUState *cpu, uint32_t *count)
{
    const GameProfile &gp = game_profile();
    if (count) *count = read_word(cpu, gp.terrain_occ_group_count);
    return terrain_native_pointer(read_word(cpu, gp.terrain_occ_group_table));
}

// Copies a group's byte list into out, which needs room for TERRAIN_OCC_LIST_SECTORS entries. With
// 20 sectors, the bytes 3, 40, 7, 0xFF give 3 and 7 and return 2; duplicates are kept.
uint32_t terrain_native_occ_group(CPUState *cpu, uint32_t table, uint32_t g, uint32_t sector_count,
                                  uint16_t *out)
{
    if (!terrain_native_pointer(table)) return 0;
    const uint32_t list = terrain_native_pointer(cpu->read32(cpu, table + 4 * g));
    if (!list) return 0;
    uint32_t n = 0;
    // The byte limit ends the scan when a list has no 0xFF.
    for (uint32_t i = 0; i < TERRAIN_OCC_LIST_BYTES && n < TERRAIN_OCC_LIST_SECTORS; i++) {
        const uint32_t s = cpu->read8(cpu, list + i) & 0xFF;
        if (s == 0xFF) break;
        if (s < sector_count) out[n++] = (uint16_t)s;
    }
    return n;
}

uint32_t terrain_native_list_head(CPUState *cpu, uint32_t head, uint32_t *count)
{
    *count = 0;
    if (!head) return 0;
    const uint32_t n = cpu->read32(cpu, head);
    const uint32_t list = terrain_native_pointer(cpu->read32(cpu, head + 4));
    // A count outside the range is taken to mean that this is no list. The count handed back is
    // then still 0, so callers can loop without testing the pointer.
    if (n < 1 || n > TERRAIN_LIST_MAX || !list) return 0;
    *count = n;
    return list;
}

// The outputs are written only on success; after a return of 0 they hold whatever the caller put
// there.
int terrain_native_texanim(CPUState *cpu, uint32_t descriptor, uint32_t *tile, uint32_t *phase)
{
    if (!terrain_native_pointer(descriptor)) return 0;
    const uint32_t t = cpu->read16(cpu, descriptor + 4) & 0xFFFF;
    if (t >= TERRAIN_MAX_TILES) return 0;
    *tile = t;
    *phase = cpu->read16(cpu, descriptor + 6) & 0x7F;
    return 1;
}

// Sector index s names the sector: below the count, the table entry there is the sector and,
// with the profile's filter table, the sector's filter byte has bit 0 set.
static int names(CPUState *cpu, uint32_t s, uint32_t sector, uint32_t table, uint32_t count)
{
    const uint32_t filter = game_profile().terrain_vanim_filter;
    // The table entry is compared as well as the index, so an index that leads to another sector
    // does not match.
    if (s >= count || terrain_native_sector_at(cpu, table, s) != sector) return 0;
    return !filter || (cpu->read8(cpu, filter + s) & 1);
}

// The entries here are pointers to descriptors with the sector index at byte 4; null ones are
// skipped.
static int list_names(CPUState *cpu, uint32_t head, uint32_t sector, uint32_t table, uint32_t count)
{
    uint32_t n;
    const uint32_t list = terrain_native_list_head(cpu, head, &n);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t d = terrain_native_pointer(cpu->read32(cpu, list + 4 * i));
        if (d && names(cpu, cpu->read16(cpu, d + 4) & 0xFFFF, sector, table, count)) return 1;
    }
    return 0;
}

int terrain_native_sector_animated(CPUState *cpu, uint32_t sector, uint32_t table, uint32_t count)
{
    const GameProfile &gp = game_profile();
    if (!sector || !terrain_native_pointer(table)) return 0;
    if (count > TERRAIN_MAX_SECTORS) count = TERRAIN_MAX_SECTORS;
    // In mode 2 the lists are found through the profile's source records; any other mode uses the
    // two fixed list heads.
    if (gp.terrain_anim_mode == 2) {
        // Three sources {u16 offset from the base word, indirect byte, enable byte, 2 bytes}.
        const uint32_t base = read_word(cpu, gp.terrain_vanim_base);
        const uint8_t *src = (const uint8_t *)gp.terrain_vanim_sources;
        for (int k = 0; k < 3; k++) {
            const uint8_t *r = src + 6 * k;
            if (!r[3]) continue;
            // The offset is stored low byte first: 0x34, 0x02 is 0x234.
            uint32_t head = base + (uint32_t)(r[0] | r[1] << 8);
            if (r[2]) head = terrain_native_pointer(cpu->read32(cpu, head));
            uint32_t n;
            const uint32_t list = terrain_native_list_head(cpu, head, &n);
            // Unlike list_names, the entries here are sector indices themselves, in the low byte,
            // and not pointers.
            for (uint32_t i = 0; i < n; i++)
                if (names(cpu, cpu->read32(cpu, list + 4 * i) & 0xFF, sector, table, count))
                    return 1;
        }
        return 0;
    }
    return list_names(cpu, gp.terrain_anim_list_b, sector, table, count) ||
           list_names(cpu, gp.terrain_anim_list_c, sector, table, count);
}

// The camera position p has four fractional bits, hence the division by 16. The axes are reordered
// and the third has its sign turned: p (160, 320, 480) and point (4, 5, 6) give (15, 24, -6).
void terrain_native_camera_vector(const int32_t p[3], int32_t x, int32_t y, int32_t z,
                                  double out[3])
{
    out[0] = p[1] / 16.0 - y;
    out[1] = p[2] / 16.0 - z;
    out[2] = x - p[0] / 16.0;
}

// Only widens the box, so the caller sets its start values and can add several vertex arrays in
// turn.
void terrain_native_bounds_add(TerrainBounds *b, const TerrainVertex *v, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        const int16_t c[3] = {v[i].x, v[i].y, v[i].z};
        for (int k = 0; k < 3; k++) {
            if (c[k] < b->min[k]) b->min[k] = c[k];
            if (c[k] > b->max[k]) b->max[k] = c[k];
        }
    }
}

// FNV-1a over the words' bytes, low byte first. The hash so far is passed in, which lets separate
// ranges be chained into one value.
static uint32_t fnv_words(CPUState *cpu, uint32_t h, uint32_t base, uint32_t n)
{
    const uint8_t *host = n ? (const uint8_t *)subtick_view_range_ptr(base, 4 * n) : nullptr;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w;
        if (host)
            memcpy(&w, host + 4 * i, 4);
        else
            w = cpu->read32(cpu, base + 4 * i);
        for (int b = 0; b < 4; b++) {
            h ^= (w >> (8 * b)) & 0xFF;
            h *= 16777619u;
        }
    }
    return h;
}

// The two words are the header's at bytes 16 and 20, which hold the vertex counts and the HP
// offset. Only LP and HP vertices are hashed, so a change to colours or faces does not show.
uint32_t terrain_native_content_hash(CPUState *cpu, uint32_t sector, uint32_t word16,
                                     uint32_t word20)
{
    const uint32_t lp = sector + TERRAIN_HEADER_BYTES;
    uint32_t h = fnv_words(cpu, 0x811C9DC5u, lp, word16 & 0xFF);
    h = fnv_words(cpu, h, lp + 4 * (word20 >> 24), word20 & 0xFF);
    // A result of 0 is turned into 1, so callers can use 0 for no hash.
    return h ? h : 1;
}
