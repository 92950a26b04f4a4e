// core/native/paths/terrain/terrain_textrack.cpp: the terrain's tile change counters, scroll offsets,
// texture-pack record export, animation probe and census.
#include "core/native/paths/terrain/terrain_textrack.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/native/vram_mirror.h"
#include "core/platform/safe_write.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
// The program links one stb_image_write already (RefCore's, without stdio); this copy stays
// private to the file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

// Watches the terrain's textures in guest memory and reports what changed. The tracking step
// compares LQ records with saved copies, then scans the texture animation descriptors, raising
// change counters and refilling the scroll table that emission reads. The records step holds three
// diagnostics, each behind its own switch: a JSON and PNG export, a one-tile dump and a hash
// comparison of tiles and sectors. Both steps share one static state that track() sets up on first
// use, so they must not run at the same time; scroll readers bypass track() and take zeroed
// entries as not scrolling.
enum : uint32_t {
    LQ_WORDS = 4,
    HQ_WORDS = 42,
    CENSUS_SECTORS = 512,
    CENSUS_LIST = 240,
    PERIOD_TICKS = 8,
    PATH_MAX_BYTES = 4096,
};

// Last seen values for the census. While armed is false there is nothing to compare with, so the
// first pass records a baseline and reports nothing.
struct CensusState {
    bool armed;
    uint32_t lq[TERRAIN_MAX_TILES], hq[TERRAIN_MAX_TILES];
    uint32_t s18[CENSUS_SECTORS], sec_v[CENSUS_SECTORS], sec_c[CENSUS_SECTORS];
};

struct TrackState {
    bool init;
    uint32_t tile_change[TERRAIN_MAX_TILES];
    uint32_t lq_change;
    uint32_t lq_copy[TERRAIN_MAX_TILES][LQ_WORDS];
    // Address the copies were read from; it starts at 0, so the first table found counts as moved
    // and bumps its tiles.
    uint32_t lq_table;
    // Phase as of the last build with terrain_inter_active off; in-between builds leave it alone.
    uint8_t phase[TERRAIN_MAX_TILES];
    TerrainScroll scroll[TERRAIN_MAX_TILES];
    bool scroll_in_use;
    uint32_t build_serial;
    // Export.
    bool export_read, export_off;
    bool have_fingerprint;
    uint32_t fingerprint;
    // Switches read once.
    bool switches_read, tanim_dbg, anim_dbg, probe_on;
    uint32_t probe_tile;
    CensusState census;
};
static TrackState s_tr;

static TrackState &track(void)
{
    // The reset for tests clears init and switches_read, so the next call restores the counters
    // and reads the switches again.
    if (!s_tr.init) {
        s_tr.init = true;
        for (uint32_t &c : s_tr.tile_change)
            c = 1;
        s_tr.lq_change = 1;
    }
    if (!s_tr.switches_read) {
        s_tr.switches_read = true;
        s_tr.tanim_dbg = env_switch_on(ENV_TERRAIN_TANIMDBG) != 0;
        s_tr.anim_dbg = env_switch_on(ENV_TERRAIN_ANIMDBG) != 0;
        const char *probe = env_switch_text(ENV_TEXPACK_ANIMPROBE);
        s_tr.probe_on = probe && *probe;
        // Base 0 takes decimal, 0x hexadecimal or leading-zero octal, so "0x10" probes tile 16.
        s_tr.probe_tile = s_tr.probe_on ? (uint32_t)strtoul(probe, nullptr, 0) : 0;
    }
    return s_tr;
}

uint32_t terrain_native_tile_change(uint32_t tile)
{
    return tile < TERRAIN_MAX_TILES ? track().tile_change[tile] : 1;
}

uint32_t terrain_native_lq_change(void)
{
    return track().lq_change;
}

const TerrainScroll *terrain_native_scroll(uint32_t tile)
{
    // The pointer is into the shared table, whose entry the next scan clears and may refill, so it
    // is good for the current build.
    if (tile >= TERRAIN_MAX_TILES || !s_tr.scroll[tile].valid) return nullptr;
    return &s_tr.scroll[tile];
}

int terrain_native_scroll_in_use(void)
{
    return s_tr.scroll_in_use;
}

// ---- Tracking ----

static void bump(TrackState &t, uint32_t tile)
{
    t.tile_change[tile]++;
    // The overall counter grows once per bump, so a table move over 10 tiles adds 10 here and 1 to
    // each tile.
    t.lq_change++;
}

static void track_lq(TrackState &t, CPUState *cpu)
{
    const uint32_t lq = terrain_native_lq_table(cpu);
    const uint32_t n = terrain_native_texture_count(cpu);
    // Returning here keeps the old copies and address: a table that comes back at the same place
    // with the same words causes no bump.
    if (!n || !lq) return;
    const bool moved = lq != t.lq_table;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t at = terrain_native_lq_record(lq, i, 0);
        uint32_t w[LQ_WORDS];
        for (uint32_t k = 0; k < LQ_WORDS; k++)
            w[k] = cpu->read32(cpu, at + 4 * k);
        if (moved || memcmp(w, t.lq_copy[i], sizeof w) != 0) {
            bump(t, i);
            memcpy(t.lq_copy[i], w, sizeof w);
        }
    }
    t.lq_table = lq;
}

// v + offset wrapped into [0, span) once either way.
static double wrapped(double base, double offset, double span)
{
    // The result is the adjusted offset, not the wrapped position: base 31, offset 1.25 and span
    // 32 give -30.75, which lands on 0.25. One wrap is enough while the offset's size stays below
    // span.
    if (base + offset < 0) return offset + span;
    if (base + offset >= span) return offset - span;
    return offset;
}

// The descriptor's tracked phases: the fractional correction e and the pairing.
static double correction(uint32_t descriptor, uint32_t tile, uint32_t p, uint32_t *p0_out,
                         int32_t *d_out, double *period_ms, double *a_out, bool *paired)
{
    *paired = false;
    const int64_t now = interp_now_ns();
    if (!terrain_inter_active || !terrain_inter_tanim || now < 1) return 0;
    const InterpRecord *r = interp_obj_find(descriptor);
    if (!r || !r->pair_valid || !r->previous || !r->current || r->length < 4) return 0;
    const int64_t t0 = r->previous_time_ns, t1 = r->current_time_ns;
    if (t1 <= t0) return 0;
    const uint32_t tile0 = (uint32_t)r->previous[0] | (uint32_t)r->previous[1] << 8;
    const uint32_t tile1 = (uint32_t)r->current[0] | (uint32_t)r->current[1] << 8;
    const uint32_t p0 = r->previous[2] & 0x7F, p1 = r->current[2] & 0x7F;
    // Both snapshots must name this tile and the newer must match the phase just read; a reused
    // descriptor or a stale pair is not interpolated.
    if (tile0 != tile || tile1 != tile || p1 != p) return 0;
    // Phases wrap at 128, so the difference is folded into -64..63. From 126 to 2, (2 - 126 + 64)
    // & 0x7F is 68, giving +4 rather than -124.
    const int32_t d = (int32_t)((p - p0 + 64) & 0x7F) - 64;
    *p0_out = p0;
    *d_out = d;
    *paired = true;
    // The pair is still reported as paired here, though a standstill or a jump beyond 32 steps
    // gets no correction.
    if (d == 0 || d < -32 || d > 32) return 0;
    int64_t period = t1 - t0;
    // Snapshots far apart would make the scroll crawl; with the cap, a gap of 20 tick periods
    // plays out in 8.
    const int64_t cap = PERIOD_TICKS * canon_tick_period_ns();
    if (period > cap) period = cap;
    double a = (double)(now - t1) / (double)period;
    // a below 0 means now precedes the newer snapshot; the floor lets the scroll reach at most
    // 1.35 * d behind the current phase.
    a = a < -0.35 ? -0.35 : a > 1 ? 1 : a;
    *period_ms = (double)period / 1e6;
    *a_out = a;
    // Runs from -d at a = 0, the previous phase, to 0 at a = 1, the current one. With d = 4 and a
    // = 0.25 it is -3 steps.
    return d * (a - 1);
}

static void scroll_scan(TrackState &t, CPUState *cpu)
{
    // Entries are cleared before the list is read, or a tile whose descriptor has gone would keep
    // its last offsets.
    for (TerrainScroll &s : t.scroll)
        s.valid = 0;
    t.scroll_in_use = false;
    uint32_t count = 0;
    const uint32_t list = terrain_native_list_head(cpu, game_profile().terrain_texanim_list, &count);
    int descs = 0, paired_count = 0;
    for (uint32_t i = 0; list && i < count; i++) {
        const uint32_t descriptor = cpu->read32(cpu, list + 4 * i);
        if (!descriptor) continue;
        descs++;
        uint32_t tile = 0, p = 0;
        if (!terrain_native_texanim(cpu, descriptor, &tile, &p)) continue;
        const uint32_t w = cpu->read16(cpu, descriptor + 6) & 0xFFFF;
        const uint32_t previous = t.phase[tile];
        // In-between builds skip this: the change is recorded by the next build that runs with
        // terrain_inter_active off and still sees a different phase.
        if (!terrain_inter_active && p != t.phase[tile]) {
            t.phase[tile] = (uint8_t)p;
            bump(t, tile);
        }
        uint32_t p0 = p;
        int32_t d = 0;
        double period_ms = 0, a = 0;
        bool paired = false;
        const double e = correction(descriptor, tile, p, &p0, &d, &period_ms, &a, &paired);
        if (paired) paired_count++;
        // A phase step is a quarter texel for the far record and half a texel for HQ. With p = 10,
        // the low two bits of w at 2 and e = -3, far_v is 0.5 - 0.75 = -0.25 and hq_v is -1.5.
        const double far = wrapped((double)(p >> 2), (w & 3) * 0.25 + e * 0.25, 32);
        const double hq = (w & 1) * 0.5 + e * 0.5;
        TerrainScroll &s = t.scroll[tile];
        s.far_v = (float)far;
        s.hq_v = (float)wrapped((double)(p >> 1), hq, 64);
        // The lower half starts 32 texels further on and can wrap at a different moment, so it
        // gets its own offset: at p = 80 the bases are 40 and 8.
        s.hq_v2 = (float)wrapped((double)(((p >> 1) + 32) & 63), hq, 64);
        s.valid = 1;
        t.scroll_in_use = true;
        if (t.tanim_dbg)
            fprintf(stderr,
                    "[tanim f=%u pres=%u] tile=%u prev=%u cur=%u d=%d per=%.1fms a=%.3f "
                    "dvlq=%.3f dvhq=%.3f/%.3f paired=%d\n",
                    tindrel_frame, terrain_native_build_serial(), tile,
                    paired ? p0 : previous, p, (int)d, period_ms, a, s.far_v, s.hq_v, s.hq_v2,
                    paired ? 1 : 0);
    }
    if (t.tanim_dbg)
        fprintf(stderr, "[tanim-scan f=%u pres=%u sub=%d en=%d] descs=%d paired=%d\n",
                tindrel_frame, terrain_native_build_serial(), terrain_inter_active ? 1 : 0,
                terrain_inter_tanim ? 1 : 0, descs, paired_count);
}

void terrain_native_texture_track(CPUState *cpu)
{
    TrackState &t = track();
    track_lq(t, cpu);
    scroll_scan(t, cpu);
}

// ---- Export ----

struct PngSink {
    FILE *f;
    bool failed;
};

static void png_sink(void *user, void *data, int size)
{
    PngSink *s = static_cast<PngSink *>(user);
    // The encoder's callback has no return value, so a short write is remembered and stays set
    // through later successful ones.
    if (fwrite(data, 1, (size_t)size, s->f) != (size_t)size) s->failed = true;
}

// Writes the RGBA image as a PNG at path (replaced whole or not at all).
static void write_png(const char *path, const uint8_t *rgba, int w, int h)
{
    PlatSafeFile sf;
    if (plat_safe_open(&sf, path) != 0) return;
    PngSink sink = {sf.f, false};
    if (!stbi_write_png_to_func(png_sink, &sink, w, h, 4, rgba, w * 4) || sink.failed) {
        plat_safe_abort(&sf);
        return;
    }
    plat_safe_commit(&sf);
}

static void record_rgba(CPUState *cpu, const uint16_t *vram, uint32_t record, uint8_t *rgba,
                        int32_t width, int32_t x, int32_t y)
{
    TerrainTexAttr attr;
    int32_t u = 0, v = 0;
    terrain_native_tex_record(cpu, record, &attr, &u, &v);
    terrain_checks().terrain_native_tile_rgba(vram, &attr, u, v, rgba, width, x, y);
}

static void previews(CPUState *cpu, const char *dir, uint32_t lq, uint32_t hq, uint32_t n)
{
    const uint16_t *vram = vram_shadow();
    if (!vram) return;
    static uint8_t hq_image[64 * 64 * 4], lq_image[32 * 32 * 4];
    char path[PATH_MAX_BYTES];
    for (uint32_t i = 0; i < n; i++) {
        // Bit 0 of q picks the column and bit 1 the row: quadrant 3 is written at (32, 32).
        for (uint32_t q = 0; q < 4; q++)
            record_rgba(cpu, vram, terrain_native_hq_quadrant(hq, i, q), hq_image, 64,
                        32 * (int32_t)(q & 1), 32 * (int32_t)(q >> 1));
        snprintf(path, sizeof path, "%s/rec%02u-hq.png", dir, i);
        write_png(path, hq_image, 64, 64);
        record_rgba(cpu, vram, terrain_native_lq_record(lq, i, 1), lq_image, 32, 0, 0);
        snprintf(path, sizeof path, "%s/rec%02u-lq.png", dir, i);
        write_png(path, lq_image, 32, 32);
        record_rgba(cpu, vram, terrain_native_lq_record(lq, i, 0), lq_image, 32, 0, 0);
        snprintf(path, sizeof path, "%s/rec%02u-lqfar.png", dir, i);
        write_png(path, lq_image, 32, 32);
    }
}

static void export_records(TrackState &t, CPUState *cpu)
{
    if (t.export_off) return;
    const char *file = env_switch_text_fresh(ENV_TEXPACK_RECORDS);
    if (!file || !*file) {
        // A latch: once the switch is found empty, later builds return above without reading it
        // again.
        t.export_off = true;
        return;
    }
    const GameProfile &gp = game_profile();
    const uint32_t lq = terrain_native_lq_table(cpu), hq = terrain_native_hq_table(cpu);
    const uint32_t count = gp.terrain_texture_count ? cpu->read32(cpu, gp.terrain_texture_count) : 0;
    if (!lq || !hq || !count) return;
    // Built from the two table addresses and the low byte of the count, so a new table location
    // triggers another export while records rewritten in place do not.
    const uint32_t fingerprint = lq ^ (hq * 0x9e3779b1u) ^ ((count & 0xFF) << 24);
    if (t.have_fingerprint && fingerprint == t.fingerprint) return;
    t.have_fingerprint = true;
    t.fingerprint = fingerprint;
    char path[PATH_MAX_BYTES];
    snprintf(path, sizeof path, "%s", file);
    PlatSafeFile sf;
    if (plat_safe_open(&sf, path) != 0) {
        t.export_off = true;
        return;
    }
    // texCnt reports the raw count, but the tiles array stops at TERRAIN_MAX_TILES.
    const uint32_t n = count < TERRAIN_MAX_TILES ? count : TERRAIN_MAX_TILES;
    FILE *f = sf.f;
    fprintf(f, "{\"texCnt\":%u,\"tiles\":[", count);
    for (uint32_t i = 0; i < n; i++) {
        fprintf(f, "%s{\"n\":%u", i ? "," : "", i);
        terrain_checks().terrain_native_tex_json(cpu, f, "lq_far", terrain_native_lq_record(lq, i, 0));
        terrain_checks().terrain_native_tex_json(cpu, f, "lq_near", terrain_native_lq_record(lq, i, 1));
        fputs(",\"hq\":[", f);
        for (uint32_t q = 0; q < 4; q++) {
            fprintf(f, "%s{\"q\":%u", q ? "," : "", q);
            terrain_checks().terrain_native_tex_json(cpu, f, "t", terrain_native_hq_quadrant(hq, i, q));
            fputc('}', f);
        }
        fputs("]}", f);
    }
    fputs("]}\n", f);
    if (plat_safe_commit(&sf) != 0) {
        t.export_off = true;
        return;
    }
    // PNG previews follow the committed JSON, so a failure in them leaves the JSON in place.
    const char *dir = env_switch_text_fresh(ENV_TEXPACK_RECORDS_DIR);
    char dir_copy[PATH_MAX_BYTES] = "";
    if (dir && *dir) {
        snprintf(dir_copy, sizeof dir_copy, "%s", dir);
        previews(cpu, dir_copy, lq, hq, n);
    }
    fprintf(stderr, "[texpack-records] wrote %u logical tiles -> %s%s%s\n", n, path,
            *dir_copy ? ", pixels -> " : "", dir_copy);
}

// ---- Probe and census ----

static void probe(const TrackState &t, CPUState *cpu)
{
    if (!t.probe_on) return;
    const uint32_t lq = terrain_native_lq_table(cpu), hq = terrain_native_hq_table(cpu);
    if (!lq || !hq) return;
    const GameProfile &gp = game_profile();
    const uint32_t tile = t.probe_tile & 0xFFFFFFFu;
    const uint32_t at = lq + tile * gp.lq_texture_size;
    uint32_t w[4];
    for (uint32_t k = 0; k < 4; k++)
        w[k] = cpu->read32(cpu, at + 4 * k);
    fprintf(stderr, "[animprobe f=%u] lq %08x %08x | %08x %08x | hq", tindrel_frame, w[0], w[1],
            w[2], w[3]);
    const uint32_t hat = hq + tile * gp.hq_texture_size;
    for (uint32_t k = 0; k < 5; k++)
        fprintf(stderr, " %08x %08x", cpu->read32(cpu, hat + 8 * k), cpu->read32(cpu, hat + 8 * k + 4));
    fputc('\n', stderr);
}

// FNV-1a over the bytes of each word, lowest first. Passing one call's result in as h continues
// the hash over another array; zero words return h unchanged.
static uint32_t fnv_words(CPUState *cpu, uint32_t h, uint32_t base, uint32_t words)
{
    for (uint32_t i = 0; i < words; i++) {
        const uint32_t w = cpu->read32(cpu, base + 4 * i);
        for (int b = 0; b < 4; b++) {
            h ^= (w >> (8 * b)) & 0xFF;
            h *= 16777619u;
        }
    }
    return h;
}

// Appends " i" while the list text stays below its limit.
static void note(char *list, uint32_t i)
{
    char item[16];
    const int n = snprintf(item, sizeof item, " %u", i);
    const size_t len = strlen(list);
    // An item that would overflow is dropped whole, and the + 1 copies its terminator. Later items
    // are still tried, so a shorter number may follow a dropped one.
    if (len + (size_t)n < CENSUS_LIST) memcpy(list + len, item, (size_t)n + 1);
}

static void census(TrackState &t, CPUState *cpu)
{
    if (!t.anim_dbg) return;
    CensusState &c = t.census;
    const uint32_t basis = 0x811c9dc5u;
    char lq_list[CENSUS_LIST] = "", hq_list[CENSUS_LIST] = "", s18_list[CENSUS_LIST] = "";
    char v_list[CENSUS_LIST] = "", c_list[CENSUS_LIST] = "";
    const GameProfile &gp = game_profile();
    const uint32_t n = terrain_native_texture_count(cpu);
    const uint32_t lq = terrain_native_lq_table(cpu), hq = terrain_native_hq_table(cpu);
    for (uint32_t i = 0; i < n; i++) {
        if (lq) {
            const uint32_t h = fnv_words(cpu, basis, lq + i * gp.lq_texture_size, LQ_WORDS);
            if (c.armed && h != c.lq[i]) note(lq_list, i);
            c.lq[i] = h;
        }
        if (hq) {
            const uint32_t h = fnv_words(cpu, basis, hq + i * gp.hq_texture_size, HQ_WORDS);
            if (c.armed && h != c.hq[i]) note(hq_list, i);
            c.hq[i] = h;
        }
    }
    uint32_t count = 0;
    const uint32_t table = terrain_native_sector_table(cpu, &count);
    // Sectors from 512 up are left out, as the saved hashes have no room for them.
    for (uint32_t s = 0; table && s < count && s < CENSUS_SECTORS; s++) {
        const uint32_t sector = terrain_native_sector_at(cpu, table, s);
        if (!sector) continue;
        TerrainSectorHeader h;
        terrain_native_read_header(cpu, sector, &h);
        const uint32_t word = h.words[6];
        uint32_t hv = fnv_words(cpu, basis, h.lp_vertices, h.lp_vertex_count);
        // Chained from the LP hash, so one value covers both vertex lists; the colours below do
        // the same over three arrays.
        hv = fnv_words(cpu, hv, h.hp_vertices, h.hp_vertex_count);
        uint32_t hc = fnv_words(cpu, basis, h.lp_colours, h.lp_colour_count);
        hc = fnv_words(cpu, hc, h.hp_colours_a, h.hp_colour_count);
        hc = fnv_words(cpu, hc, h.hp_colours_b, h.hp_colour_count);
        if (c.armed) {
            if (word != c.s18[s]) note(s18_list, s);
            if (hv != c.sec_v[s]) note(v_list, s);
            if (hc != c.sec_c[s]) note(c_list, s);
        }
        c.s18[s] = word;
        c.sec_v[s] = hv;
        c.sec_c[s] = hc;
    }
    if (*lq_list || *hq_list || *s18_list || *v_list || *c_list)
        fprintf(stderr, "[anim-dbg] f=%u lq:%s | hq:%s | s18:%s | secV:%s | secC:%s\n",
                tindrel_frame, lq_list, hq_list, s18_list, v_list, c_list);
    // From now on differences are reported. A tile that first appears later is compared with the
    // zero left from start-up, so it normally shows up as changed.
    c.armed = true;
}

void terrain_native_texture_records(CPUState *cpu)
{
    TrackState &t = track();
    export_records(t, cpu);
    probe(t, cpu);
    census(t, cpu);
}

void terrain_native_textrack_reset_for_tests(void)
{
    memset(&s_tr, 0, sizeof s_tr);
}
