// core/native/paths/terrain/terrain_texture.cpp: texture records, fog blend, colour grading, art fix,
// HD fold and colour helpers of the terrain.
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_lookups.h"
#include "core/native/game_profile.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_mod_services.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

// Turns packed texture records into page, palette and corner coordinates, and computes the colours
// that go with them. Record readers clear the attributes, decode the record and may then replace
// its corners from a table of offsets. Colours are fogged between a near and a far value, or
// graded with a gain and offset taken from the sector's texture-pack fit or else the level's. Fog
// settings and the level fit are plain statics, to be set while no colours are being computed; the
// sample count and the level cache are atomics that several threads may touch.
enum : uint32_t { FOG_SAMPLE_LINES = 6000 };

struct FogState {
    double scale;
    int depth_cue, sample_lines;
};
static FogState s_fog = {1.0, 0, 0};
static std::atomic<uint32_t> s_fog_samples{0};

struct LevelFit {
    float gain[3], offset[3];
    int valid;
};
static LevelFit s_level_fit;
// (guest frame + 1) << 32 | level word: the level of the frame last read, 0 before the first.
static std::atomic<uint64_t> s_artfix_level{0};

static uint8_t clamp8(double c)
{
    // Clamping comes before the cast because converting an out-of-range double to uint8_t is
    // undefined.
    return c < 0 ? 0 : c > 255 ? 255 : (uint8_t)c;
}

static uint32_t channel(uint32_t c, int k)
{
    return (c >> (8 * k)) & 0xFF;
}

// attr->tile is not written here, so the callers in this file clear attr first; the blend returned
// is 0 for an opaque face.
int terrain_native_tex_decode(CPUState *cpu, uint32_t record, int semi, TerrainTexAttr *attr,
                              float u[4], float v[4])
{
    const GameProfile &gp = game_profile();
    const uint32_t w0 = cpu->read32(cpu, record), w1 = cpu->read32(cpu, record + 4);
    const uint32_t ua = w0 & 0xFF, va = (w0 >> 8) & 0xFF, ub = w1 & 0xFF, vb = (w1 >> 8) & 0xFF;
    const uint32_t clut = w0 >> 16, tpage = w1 >> 16;
    u[0] = (float)ua;
    u[1] = (float)ub;
    u[2] = (float)ua;
    // The 31-texel span wraps within the 256-texel page: ua = 240 gives (240 + 31) & 0xFF = 15.
    u[3] = (float)((ua + 31) & 0xFF);
    v[0] = (float)va;
    v[1] = (float)(gp.terrain_uv_bias_variant ? ((vb - 31) & 0xFF) : vb);
    v[2] = (float)((va + 31) & 0xFF);
    v[3] = (float)((va + 31) & 0xFF);
    TexPageInfo info;
    path_tpage_decode(tpage, clut, 0, &info);
    attr->textured = 1;
    attr->page_x = info.tpage_x;
    attr->page_y = info.tpage_y;
    attr->clut_x = info.clut_x;
    attr->clut_y = info.clut_y;
    attr->depth = info.bpp;
    attr->clut_word = clut;
    attr->flags = 0;
    const int is_semi = (gp.terrain_tpage_semi_variant && (tpage & 0x8000)) || semi;
    attr->blend = is_semi ? path_tpage_bpp((uint32_t)info.abr, 0) : 0;
    return attr->blend;
}

uint32_t terrain_native_face_uv(CPUState *cpu, uint32_t record, float u[4], float v[4])
{
    const GameProfile &gp = game_profile();
    if (!gp.face_uv_table) return 0;
    const uint32_t w0 = cpu->read32(cpu, record);
    uint32_t w1 = cpu->read32(cpu, record + 4);
    // 0x1F00 is 31 in the V byte, the same bias the decode takes off vb; a V below 31 borrows from
    // the upper half, where the table offset is read.
    if (gp.terrain_uv_bias_variant) w1 -= 0x1F00;
    const uint32_t offset = (w1 >> 25) & gp.face_uv_index_mask;
    // Offset 0 leaves u and v untouched, so coordinates the caller decoded beforehand stay in
    // force.
    if (!offset) return 0;
    const uint32_t e0 = cpu->read32(cpu, gp.face_uv_table + offset);
    const uint32_t e1 = cpu->read32(cpu, gp.face_uv_table + offset + 4);
    // Each table word holds two 16-bit offsets, the low halves for corners 0 and 2, the high for 1
    // and 3. Adding them to the whole word lets U carry into V: U 0xF0 plus 0x20 gives U 0x10 and
    // V one higher.
    const uint32_t c[4] = {w0 + e0, w1 + (e0 >> 16), w0 + e1, w0 + (e1 >> 16)};
    for (int k = 0; k < 4; k++) {
        u[k] = (float)(c[k] & 0xFF);
        v[k] = (float)((c[k] >> 8) & 0xFF);
    }
    return offset;
}

void terrain_native_tex_clear(TerrainTexAttr *attr)
{
    memset(attr, 0, sizeof *attr);
    attr->depth = 16;
    attr->tile = -1;
}

uint32_t terrain_native_tex_record(CPUState *cpu, uint32_t record, TerrainTexAttr *attr,
                                   int32_t *min_u, int32_t *min_v)
{
    float u[4], v[4];
    terrain_native_tex_clear(attr);
    terrain_native_tex_decode(cpu, record, 0, attr, u, v);
    const uint32_t offset = terrain_native_face_uv(cpu, record, u, v);
    float mu = u[0], mv = v[0];
    for (int k = 1; k < 4; k++) {
        if (u[k] < mu) mu = u[k];
        if (v[k] < mv) mv = v[k];
    }
    if (min_u) *min_u = (int32_t)mu;
    if (min_v) *min_v = (int32_t)mv;
    return offset;
}

int terrain_native_tex_lookup(CPUState *cpu, uint32_t table, uint32_t index, int near_record,
                              TerrainTexAttr *attr, float u[4], float v[4])
{
    terrain_native_tex_clear(attr);
    // Tested before bit 31 is read, since this marker would otherwise look like a semi-transparent
    // tile 127. An index of 0x80000005 is tile 5 with the semi flag.
    if (index == 0xFFFFFFFFu) return 0;
    const int blend = terrain_native_tex_decode(
        cpu, terrain_native_lq_record(table, index, near_record), (int)(index >> 31), attr, u, v);
    attr->tile = (int16_t)(index & 0x7F);
    return blend;
}

uint32_t terrain_native_tex_key(const TerrainTexAttr *a)
{
    // Bits 0-9 hold page_x, 10-18 page_y, 19-20 depth, 21-22 blend and 23 textured. Page (512,
    // 256) at depth 8 with blend 1, textured, gives 0xAC0200. The palette is not part of the key,
    // so faces differing only in it share one.
    uint32_t k = ((uint32_t)a->page_x & 0x3FF) | (((uint32_t)a->page_y << 10) & 0x7FC00);
    if (a->depth == 8)
        k |= 0x80000;
    else if (a->depth != 4)
        k |= 0x100000;
    if (a->blend < 4) k |= ((uint32_t)a->blend << 21) & 0x600000;
    if (a->textured) k |= 0x800000;
    return k;
}

void terrain_native_fog_configure(double scale, int depth_cue_mode, int sample_lines)
{
    s_fog.scale = scale;
    s_fog.depth_cue = depth_cue_mode;
    s_fog.sample_lines = sample_lines;
}

uint32_t terrain_native_fog_colour(uint32_t n, uint32_t f, double depth, int32_t fog_ref)
{
    float gain[3], offset[3];
    // The texture pack's fit changes only the far colour. Its offset is in channel units, unlike
    // the level and sector fits, whose offset is scaled by 255.
    if (native_mod_services()->texpack_get_fog_fit(gain, offset)) {
        uint32_t g = 0;
        for (int k = 0; k < 3; k++)
            g |= (uint32_t)clamp8(std::trunc(channel(f, k) * gain[k] + offset[k] + 0.5)) << (8 * k);
        f = g;
    }
    const double d = depth * s_fog.scale;
    uint32_t out = 0;
    if (s_fog.depth_cue) {
        // p grows toward the camera: above 4095 the near colour is returned as is, at 0 or below
        // the far one.
        const double p = fog_ref - std::trunc(d);
        if (p > 4095) return n & 0xFFFFFF;
        if (p <= 0) return f & 0xFFFFFF;
        for (int k = 0; k < 3; k++)
            out |= (uint32_t)path_depth_cue((int32_t)channel(f, k), (int32_t)channel(n, k) * 16,
                                            (int32_t)p)
                   << (8 * k);
        return out;
    }
    // With fog_ref 4096 and scaled depth 1024, t is 0.75, so near 200 and far 100 give 175.
    double t = (fog_ref - d) / 4096.0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    for (int k = 0; k < 3; k++) {
        const double nc = channel(n, k), fc = channel(f, k);
        out |= (uint32_t)clamp8(std::trunc((nc - fc) * t + fc + 0.5)) << (8 * k);
    }
    return out;
}

uint32_t terrain_native_fog_sample(uint32_t n, uint32_t f, double depth, int32_t fog_ref)
{
    const uint32_t out = terrain_native_fog_colour(n, f, depth, fog_ref);
    // With the switch off the counter is not touched. The atomic increment keeps count correctly
    // when several threads sample at once.
    if (s_fog.sample_lines &&
        s_fog_samples.fetch_add(1, std::memory_order_relaxed) < FOG_SAMPLE_LINES)
        fprintf(stderr, "[fogsample] m3=%.1f fogRef=%d near=%06X far=%06X out=%06X\n", depth,
                fog_ref, n & 0xFFFFFF, f & 0xFFFFFF, out);
    return out;
}

uint32_t terrain_native_fog_guest(CPUState *cpu, int plain, uint32_t plain_base, uint32_t near_base,
                                  uint32_t far_base, uint32_t offset, double depth, int32_t fog_ref)
{
    if (plain) return cpu->read32(cpu, plain_base + offset) & 0xFFFFFF;
    return terrain_native_fog_sample(cpu->read32(cpu, near_base + offset) & 0xFFFFFF,
                                     cpu->read32(cpu, far_base + offset) & 0xFFFFFF, depth,
                                     fog_ref);
}

uint32_t terrain_native_fog_host(const uint32_t *near_array, const uint32_t *far_array,
                                 uint32_t offset, double depth, int32_t fog_ref)
{
    // offset counts bytes, as in the guest version, so 12 selects entry 3.
    return terrain_native_fog_sample(near_array[offset / 4] & 0xFFFFFF,
                                     far_array[offset / 4] & 0xFFFFFF, depth, fog_ref);
}

void terrain_native_set_level_fit(const float gain[3], const float offset[3], int valid)
{
    for (int k = 0; k < 3; k++) {
        s_level_fit.gain[k] = gain ? gain[k] : 1.0f;
        s_level_fit.offset[k] = offset ? offset[k] : 0.0f;
    }
    s_level_fit.valid = valid;
}

int terrain_native_level_fit(float gain[3], float offset[3])
{
    if (!s_level_fit.valid) return 0;
    for (int k = 0; k < 3; k++) {
        gain[k] = s_level_fit.gain[k];
        offset[k] = s_level_fit.offset[k];
    }
    return 1;
}

uint32_t terrain_native_colour_grade(const TerrainHostSector *entry, uint32_t colour)
{
    const float *gain, *offset;
    // State 1 is a usable sector fit; 0 and 2 fall through to the level fit. Without either, the
    // colour comes back with its top byte intact, whereas graded results have it cleared.
    if (entry && entry->fit.state == 1) {
        gain = entry->fit.gain;
        offset = entry->fit.offset;
    } else if (s_level_fit.valid) {
        gain = s_level_fit.gain;
        offset = s_level_fit.offset;
    } else {
        return colour;
    }
    uint32_t out = 0;
    // Channel 100 with gain 1.5 and offset 0.2 gives 150 + 51, so 201.
    for (int k = 0; k < 3; k++)
        out |= (uint32_t)clamp8(std::trunc(channel(colour, k) * gain[k] + offset[k] * 255.0 + 0.5))
               << (8 * k);
    return out;
}

void terrain_native_fog_fit(TerrainHostSector *e)
{
    const NativeModServices *ms = native_mod_services();
    const uint32_t g = ms->texpack_generation();
    if (e->fit.state != 0 && e->fit.generation == g) return;
    e->fit.generation = g;
    // State 2 is stored before the search, so a sector with no fit is not searched again until the
    // texture pack's generation changes.
    e->fit.state = 2;
    double sum_gain[3] = {0, 0, 0}, sum_offset[3] = {0, 0, 0};
    int fits = 0;
    for (uint32_t i = 0; e->hp_faces && i < e->hp_face_count; i++) {
        const TerrainFace &f = e->hp_faces[i];
        const TerrainTexAttr &a = f.far_block;
        if (!a.textured) continue;
        float mu = f.far_u[0], mv = f.far_v[0], xu = mu, xv = mv;
        for (int k = 1; k < 4; k++) {
            mu = f.far_u[k] < mu ? f.far_u[k] : mu;
            mv = f.far_v[k] < mv ? f.far_v[k] : mv;
            xu = f.far_u[k] > xu ? f.far_u[k] : xu;
            xv = f.far_v[k] > xv ? f.far_v[k] : xv;
        }
        TexKey key;
        memset(&key, 0, sizeof key);
        if (!ms->texpack_resolve_draw(a.page_x, a.page_y, a.clut_x, a.clut_y, a.depth, (int)mu,
                                      (int)mv, (int)xu, (int)xv, &key))
            continue;
        TexPackImage img;
        memset(&img, 0, sizeof img);
        if (!ms->texpack_lookup_image(&key, &img)) continue;
        float gain[3], offset[3];
        // The face's corner is moved from the key's origin to the image's: mu 40, key.x 32 and
        // img.x 4 give 12.
        if (!ms->texpack_grade_fit(&key, &img, a.page_x, a.page_y, a.clut_x, a.clut_y, a.depth,
                                   (int)mu - key.x + img.x, (int)mv - key.y + img.y, gain, offset))
            continue;
        for (int k = 0; k < 3; k++) {
            sum_gain[k] += gain[k];
            sum_offset[k] += offset[k];
        }
        fits++;
    }
    if (!fits) return;
    for (int k = 0; k < 3; k++) {
        // Fits weigh equally per face, so a texture used on many faces counts many times.
        e->fit.gain[k] = (float)(sum_gain[k] / fits);
        e->fit.offset[k] = (float)(sum_offset[k] / fits);
    }
    e->fit.state = 1;
}

int terrain_native_artfix(CPUState *cpu, int32_t sector, int32_t face, uint32_t *colour)
{
    if (!env_switch_on(ENV_TERRAIN_ARTFIX)) return 0;
    const TerrainGameOps *ops = terrain_game_ops();
    if (!ops || !ops->kelto_artfix_colour) return 0;
    // The + 1 keeps the empty cache value 0 from matching guest frame 0.
    const uint64_t frame = (uint64_t)tindrel_frame + 1;
    uint64_t cached = s_artfix_level.load(std::memory_order_relaxed);
    if (cached >> 32 != frame) {
        const uint32_t at = game_profile().level_word;
        cached = frame << 32 | (at ? cpu->read32(cpu, at) : 0);
        // Frame and level share one 64-bit word, so a reader cannot pair a new frame with an old
        // level. Threads that miss together each read guest memory and store their own result.
        s_artfix_level.store(cached, std::memory_order_relaxed);
    }
    return ops->kelto_artfix_colour((int32_t)(uint32_t)cached, sector, face, colour);
}

int terrain_native_hdfold_face(const TerrainTexAttr *a, const float u[3], const float v[3],
                               const float *u2, const float *v2)
{
    const int r =
        native_hdfold_resolve_face(a->page_x, a->page_y, a->clut_x, a->clut_y, a->depth, u, v);
    if (r < 0) return -1;
    if (u2 && v2) {
        const int r2 = native_hdfold_resolve_face(a->page_x, a->page_y, a->clut_x, a->clut_y,
                                                  a->depth, u2, v2);
        // Both corner sets must resolve to the same result, since one value is returned for the
        // whole face.
        if (r2 < 0 || r2 != r) return -1;
    }
    // A blended face is accepted only with result 0.
    if (r != 0 && a->blend != 0) return -1;
    return r;
}

uint32_t terrain_native_colour_average(uint32_t a, uint32_t b)
{
    uint32_t out = 0;
    // Averaging per channel keeps carries apart and rounds down: 255 and 0 give 127.
    for (int k = 0; k < 3; k++)
        out |= ((channel(a, k) + channel(b, k)) >> 1) << (8 * k);
    return out;
}

void terrain_native_midpoint(TerrainClipVertex *out, const TerrainClipVertex *a,
                             const TerrainClipVertex *b)
{
    // Clears the fields not computed below; since this happens before a and b are read, out must
    // be a different vertex from both.
    memset(out, 0, sizeof *out);
    out->x = (a->x + b->x) * 0.5;
    out->y = (a->y + b->y) * 0.5;
    out->z = (a->z + b->z) * 0.5;
    out->colour = terrain_native_colour_average(a->colour, b->colour);
}
