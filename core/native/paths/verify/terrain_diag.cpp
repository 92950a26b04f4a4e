// core/native/paths/verify/terrain_diag.cpp: the terrain's census and dump lines, the export's record
// JSON and tile decode, and the list format.
#include "core/native/paths/verify/terrain_diag.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_mod_services.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "recomp/src/psx_runtime.h"
#include <cstdlib>
#include <cstring>

// Prints terrain facts from guest memory, the sector cache and the visibility data as text lines
// on stderr, and writes texture records, decoded tiles and number lists for callers. Each printer
// stands alone; what must outlast a call sits in one static state: the key of the last face dump,
// whether the visibility census ran, and the HP list read for the current frame. The tile decoder
// and list formatter touch only the caller's buffers. Guest memory is read here, not written, so
// calls leave the game's data as it was.
enum : uint32_t {
    LIST_ITEMS = 15,
    HP_LIST_BEGIN = 0x1C00, // the game's HP sector list, from its image base
    HP_LIST_END = 0x1F00,
    HP_LIST_WORDS = (HP_LIST_END - HP_LIST_BEGIN) / 4,
    TILE = 32,
    VRAM_W = 1024,
    VRAM_H = 512,
};

// All zero is the starting state, which is why the test reset can be a plain memset.
struct DiagState {
    bool dumped;
    // Has a meaning only while dumped is set: a key may itself be 0, so the zeroed state can't
    // stand for "nothing dumped yet".
    uint32_t dump_key;
    bool vis_printed;
    // The bin check's HP list and the frame it was read in.
    bool hp_read;
    // hp_count is the number of valid entries at the front of hp_list; what lies behind them may
    // be left over from an earlier frame.
    uint32_t hp_frame, hp_count;
    uint32_t hp_list[HP_LIST_WORDS];
};
static DiagState s_diag;

// ---- Face dump ----

static void dump_vertices(CPUState *cpu, const char *kind, uint32_t s, uint32_t base, uint32_t n,
                          int zshift)
{
    // Without vertices there is no line at all, not a bare prefix.
    if (!n) return;
    fprintf(stderr, "[fc-%sv] s=%u", kind, s);
    for (uint32_t i = 0; i < n; i++) {
        // A vertex is one packed 32-bit word, hence the step of 4; the sector's shift selection is
        // needed to unpack z.
        const TerrainVertex v = terrain_native_vertex(cpu->read32(cpu, base + 4 * i), zshift);
        fprintf(stderr, " %d,%d,%d", v.x, v.y, v.z);
    }
    fputc('\n', stderr);
}

void terrain_native_face_dump(CPUState *cpu, uint32_t table, uint32_t count)
{
    // Built from the table address and the unclamped count, not from the contents: a table
    // rewritten in place is not dumped again. The multiplier is odd, so for one table two
    // different counts give different keys. Only the last key is kept, so tables A, B, A give
    // three dumps.
    const uint32_t key = (count * 0x9E3779B1u) ^ table ^ 0x5ca1ab1eu;
    if (s_diag.dumped && key == s_diag.dump_key) return;
    s_diag.dumped = true;
    s_diag.dump_key = key;
    const GameProfile &gp = game_profile();
    // A profile without a level word prints level 0 instead of reading guest address 0.
    const int32_t level = gp.level_word ? (int32_t)cpu->read32(cpu, gp.level_word) : 0;
    const uint32_t n = count > TERRAIN_MAX_SECTORS ? TERRAIN_MAX_SECTORS : count;
    fprintf(stderr, "[fc-hdr] level=%d sectors=%u\n", level, n);
    for (uint32_t s = 0; s < n; s++) {
        const uint32_t sector = terrain_native_sector_at(cpu, table, s);
        // Empty slots are skipped but s still advances, so the printed s is the index in the
        // table.
        if (!sector) continue;
        TerrainSectorHeader h;
        terrain_native_read_header(cpu, sector, &h);
        fprintf(stderr, "[fc-sec] s=%u flags=%04X rad=%d nLpV=%d nLpF=%d nHpV=%d nHpF=%d\n", s,
                h.flags, (int)h.radius, (int)h.lp_vertex_count, (int)h.lp_face_count,
                (int)h.hp_vertex_count, (int)h.hp_face_count);
        dump_vertices(cpu, "lp", s, h.lp_vertices, h.lp_vertex_count, h.zshift_select);
        dump_vertices(cpu, "hp", s, h.hp_vertices, h.hp_vertex_count, h.zshift_select);
        // An LP face starts with two words; the first holds four 6-bit vertex indices from the top
        // down, then a flag in bit 7 and a 5-bit value. Example: 0x0420C485 prints a=5 ds=1
        // i=1,2,3,4.
        for (uint32_t f = 0; f < h.lp_face_count; f++) {
            const uint32_t a = cpu->read32(cpu, h.lp_faces + TERRAIN_LP_FACE_BYTES * f);
            const uint32_t b = cpu->read32(cpu, h.lp_faces + TERRAIN_LP_FACE_BYTES * f + 4);
            fprintf(stderr, "[fc-lpf] s=%u f=%d a=%u b=%u ds=%u i=%u,%u,%u,%u\n", s, (int)f,
                    a & 0x1F, (b & 0xFF) >> 3, (a >> 7) & 1, a >> 26, (a >> 20) & 0x3F,
                    (a >> 14) & 0x3F, (a >> 8) & 0x3F);
        }
        // An HP face has one byte per vertex index, highest byte first, so 0x01020304 prints
        // i=1,2,3,4. The byte at +12 packs the rest: 0x9D gives fp=1 fl=0 ds=1 b=3 ns=2.
        for (uint32_t f = 0; f < h.hp_face_count; f++) {
            const uint32_t at = h.hp_faces + TERRAIN_HP_FACE_BYTES * f;
            const uint32_t w = cpu->read32(cpu, at);
            const uint32_t t = cpu->read8(cpu, at + 12) & 0xFF;
            fprintf(stderr, "[fc-hpf] s=%u f=%d b=%u fp=%u fl=%u ds=%u ns=%u i=%u,%u,%u,%u\n", s,
                    (int)f, (t >> 3) & 7, t & 1, (t >> 1) & 1, (t >> 2) & 1, t >> 6, w >> 24,
                    (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF);
        }
    }
}

// ---- Censuses ----

void terrain_native_vhash_census(void)
{
    if (!env_switch_on(ENV_TERRAIN_VHASH_CENSUS)) return;
    TerrainCacheStats st;
    terrain_native_cache_stats(&st);
    // Also leaves the counters uncleared, which loses nothing as no sector was hashed.
    if (!st.vhash_hashed) return;
    fprintf(stderr, "[vhash] frame=%u hashed=%d moved=%d", tindrel_frame, (int)st.vhash_hashed,
            (int)st.vhash_changes);
    // vhash_count may exceed the recorded list, so both bounds are needed to stay inside
    // vhash_sectors.
    for (uint32_t i = 0; i < st.vhash_count && i < TERRAIN_VHASH_RECORDED; i++)
        fprintf(stderr, " %u", (unsigned)st.vhash_sectors[i]);
    fputc('\n', stderr);
    // Starts the next census at zero; without it the following line would count these sectors
    // again.
    terrain_native_cache_vhash_clear();
}

void terrain_native_vis_census(CPUState *cpu, uint32_t sector_count, int32_t group,
                               uint32_t occ_count, const uint16_t *candidates,
                               int32_t candidate_count, int32_t n, int32_t ws)
{
    // One mark per sector turns the search for a candidate into a single lookup. Being static, it
    // still holds the previous call's marks until the memset.
    static uint8_t marked[TERRAIN_MAX_SECTORS];
    memset(marked, 0, sizeof marked);
    for (int32_t i = 0; i < candidate_count; i++)
        if (candidates[i] < TERRAIN_MAX_SECTORS) marked[candidates[i]] = 1;
    const uint8_t *captured = nullptr;
    const int32_t captured_len = terrain_native_captured_visibility(&captured);
    int32_t visible = 0, missing = 0;
    for (uint32_t i = 0; i < sector_count && i < TERRAIN_MAX_SECTORS; i++) {
        // A captured length of 0 or more selects the captured bytes, and sectors past their end
        // count as hidden. Only a negative length falls back to the live query.
        const bool shown = captured_len >= 0 ? (int32_t)i < captured_len && captured[i] != 0
                                             : terrain_native_visible(cpu, i) != 0;
        if (!shown) continue;
        visible++;
        // Example: with candidates 2 and 5 and the game showing 2, 5 and 7, visible is 3 and
        // missing is 1.
        if (!marked[i]) missing++;
    }
    fprintf(stderr,
            "[terrain-vis] frame=%u group=%d occCnt=%u candidates=%d  vis4:3=%d "
            "missingFromCandidates=%d  n=%d (sectors=%u ws=%d)\n",
            tindrel_frame, (int)group, occ_count, (int)candidate_count, (int)visible,
            (int)missing, (int)n, sector_count, (int)ws);
    s_diag.vis_printed = true;
}

int terrain_native_vis_census_printed(void)
{
    return s_diag.vis_printed;
}

// ---- Texture records ----

void terrain_native_tex_json(CPUState *cpu, FILE *file, const char *name, uint32_t record)
{
    TerrainTexAttr attr;
    int32_t u = 0, v = 0;
    const uint32_t pattern = terrain_native_tex_record(cpu, record, &attr, &u, &v);
    // Starts with a comma, so the caller must already have written a member of the enclosing
    // object. The brace opened here is closed by the last fputc, after the id.
    fprintf(file, ",\"%s\":{\"tpx\":%d,\"tpy\":%d,\"u\":%d,\"v\":%d,\"bpp\":%d,\"clut\":%d,\"ori\":%d",
            name, (int)attr.page_x, (int)attr.page_y, (int)u, (int)v, (int)attr.depth,
            (int)attr.clut_word, (int)pattern);
    TexKey key;
    memset(&key, 0, sizeof key);
    // The corners are inclusive: u to u + 31 is the 32 texels of a tile.
    if (native_mod_services()->texpack_resolve_draw(attr.page_x, attr.page_y, attr.clut_x,
                                                    attr.clut_y, attr.depth, u, v, u + 31, v + 31,
                                                    &key))
        fprintf(file,
                ",\"id\":{\"thash\":\"%016llx\",\"phash\":\"%016llx\",\"bx\":%d,\"by\":%d,\"bw\":%d,"
                "\"bh\":%d}",
                (unsigned long long)key.thash, (unsigned long long)key.phash, (int)key.x,
                (int)key.y, (int)key.w, (int)key.h);
    else
        fputs(",\"id\":null", file);
    fputc('}', file);
}

static uint16_t vram_at(const uint16_t *vram, uint32_t x, uint32_t y)
{
    // Both sizes are powers of two, so even a negative coordinate cast to unsigned wraps
    // correctly: x = -1 reads column 1023.
    return vram[(y % VRAM_H) * VRAM_W + x % VRAM_W];
}

void terrain_native_tile_rgba(const uint16_t *vram, const TerrainTexAttr *attr, int32_t u0,
                              int32_t v0, uint8_t *rgba, int32_t width, int32_t x, int32_t y)
{
    const uint32_t px = (uint32_t)attr->page_x, py = (uint32_t)attr->page_y;
    const uint32_t cx = (uint32_t)attr->clut_x, cy = (uint32_t)attr->clut_y;
    for (uint32_t i = 0; i < TILE; i++) {
        const uint32_t row = py + (uint32_t)v0 + i;
        for (uint32_t k = 0; k < TILE; k++) {
            const uint32_t j = (uint32_t)u0 + k;
            uint16_t c;
            if (attr->depth == 16) {
                c = vram_at(vram, px + j, row);
            } else if (attr->depth == 8) {
                // Two texels share a word, the lower byte first: j = 5 reads word px + 2 and takes
                // its high byte as the palette index.
                const uint16_t w = vram_at(vram, px + j / 2, row);
                c = vram_at(vram, cx + ((w >> (8 * (j & 1))) & 0xFF), cy);
            } else {
                // Four texels share a word, lowest bits first: j = 6 reads word px + 1 and takes
                // bits 8 to 11.
                const uint16_t w = vram_at(vram, px + j / 4, row);
                c = vram_at(vram, cx + ((w >> (4 * (j & 3))) & 0xF), cy);
            }
            // The image must reach at least to x + 32 and y + 32; nothing is clipped here.
            uint8_t *out = rgba + 4 * ((size_t)(y + (int32_t)i) * (size_t)width + (size_t)x + k);
            const uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
            // Widens 5 bits to 8 over the full range: 31 becomes 248 + 7 = 255, 16 becomes 128 + 4
            // = 132.
            out[0] = (uint8_t)(r * 8 + r / 4);
            out[1] = (uint8_t)(g * 8 + g / 4);
            out[2] = (uint8_t)(b * 8 + b / 4);
            // Only the all-zero word is fully transparent. Black with bit 15 set (0x8000) is not
            // zero and gets alpha 128.
            out[3] = c == 0 ? 0 : (c & 0x8000) ? 128 : 255;
        }
    }
}

void terrain_native_list_format(char *buf, size_t size, const uint32_t *values,
                                const uint32_t *second)
{
    // Must come first: size - 1 would wrap to a huge value for 0.
    if (!size) return;
    buf[0] = 0;
    size_t len = 0;
    for (uint32_t i = 0; i < LIST_ITEMS && len < size - 1; i++) {
        // The longest item, a comma and two ten-digit numbers with a slash, takes 22 characters,
        // so snprintf does not truncate and n is the true length.
        char item[32];
        const char *sep = i ? "," : "";
        const int n = second ? snprintf(item, sizeof item, "%s%u/%u", sep, values[i], second[i])
                             : snprintf(item, sizeof item, "%s%u", sep, values[i]);
        // Cuts the item at the space left. Example: size 6 with 100 and 200 first writes "100",
        // then has room for two of the four characters of ",200" and ends as "100,2".
        const size_t take = len + (size_t)n <= size - 1 ? (size_t)n : size - 1 - len;
        memcpy(buf + len, item, take);
        len += take;
        buf[len] = 0;
        if (take < (size_t)n) break;
    }
}

// ---- Bin check ----

void terrain_native_bin_check(CPUState *cpu, uint32_t sector, uint32_t address, uint32_t flags,
                              uint32_t radius, double cbin, int draw_hp, int extended_lod)
{
    const char *text = env_switch_text(ENV_TERRAIN_BINCHECK);
    if (!text || !*text || extended_lod) return;
    const uint32_t first = (uint32_t)strtoul(text, nullptr, 10);
    if (tindrel_frame != first && tindrel_frame != first + 1) return;
    // hp_read is needed next to the frame number, as a zeroed hp_frame would otherwise match frame
    // 0 with no list read.
    if (!s_diag.hp_read || s_diag.hp_frame != tindrel_frame) {
        s_diag.hp_read = true;
        s_diag.hp_frame = tindrel_frame;
        s_diag.hp_count = 0;
        // The list ends at its first zero word or after 192 words, which is also the size of
        // hp_list.
        for (uint32_t i = 0; i < HP_LIST_WORDS; i++) {
            const uint32_t w = cpu->read32(cpu, psx_runtime_g_velk_image_base + HP_LIST_BEGIN + 4 * i);
            if (!w) break;
            // The two low bits are dropped so that the entry can be compared with a plain sector
            // address.
            s_diag.hp_list[s_diag.hp_count++] = w & ~3u;
        }
        fprintf(stderr, "[bincheck-hdr] frame=%u hpList=%d\n", tindrel_frame, (int)s_diag.hp_count);
    }
    int listed = 0;
    for (uint32_t i = 0; i < s_diag.hp_count && !listed; i++)
        listed = s_diag.hp_list[i] == address;
    const int vis = terrain_native_visible(cpu, sector);
    const int native_hp = draw_hp != 0;
    fprintf(stderr, "[bincheck] s=%u nativeHP=%d listHP=%d vis=%d flags=%04X cbin=%.1f rad=%d%s\n",
            sector, native_hp, listed, vis, flags, cbin, (int)radius,
            vis && native_hp != listed ? " MISMATCH" : "");
}

void terrain_native_diag_reset_for_tests(void)
{
    // Clearing hp_read too makes the next check read the list again, even within the same frame.
    memset(&s_diag, 0, sizeof s_diag);
}
