// terrain_sector_fuzz: a terrain sector made of the fuzzer's bytes (header, counts and words as
// they come) placed so that it ends at the end of guest RAM, or at the start of a sub-tick view's
// staged span shorter than the sector, then looked up and decoded by the sector cache (again
// after one of its words changes) and every face's colour entries read through the colour
// reader, each entry and vertex compared with what the context's callbacks read there. A host
// view past RAM is caught by AddressSanitizer, one past the span by the comparison.
//
// Input: byte 0 selects the placement (bit 0: staged span) and, in bits 1-7, the span's length
// in words (staged case); bytes 1-4 are the LQ table word; the rest is the sector.
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

enum : uint32_t { RAM_END = 0x80200000u, SPAN_AT = 0x80180000u, MAX_BYTES = 8192 };

static CPUState *context(void)
{
    static CPUState *cpu = [] {
        CPUState *c = psx_cpu_context();
        psx_cpu_reset(c);
        return c;
    }();
    return cpu;
}

// Each entry as the reader gives it must be what the context's callbacks read there.
static void check_entry(CPUState *cpu, const TerrainColourArray *a, uint32_t offset)
{
    if (terrain_native_colour_entry(cpu, a, offset) !=
        (cpu->read32(cpu, a->base + offset) & 0xFFFFFF))
        abort();
}

static void check_sector(CPUState *cpu, const TerrainHostSector *r)
{
    TerrainColourArray lp, a, b;
    terrain_native_colour_array(&lp, r->lp_colours, r->lp_colour_count);
    terrain_native_colour_array(&a, r->hp_colours_a, r->hp_colour_count);
    terrain_native_colour_array(&b, r->hp_colours_b, r->hp_colour_count);
    for (uint32_t i = 0; r->lp_faces && i < r->lp_face_count; i++)
        for (int k = 0; k < 4; k++)
            check_entry(cpu, &lp, r->lp_faces[i].colour_offset[k]);
    for (uint32_t i = 0; r->hp_faces && i < r->hp_face_count; i++)
        for (int k = 0; k < 4; k++) {
            check_entry(cpu, &a, r->hp_faces[i].colour_offset[k]);
            check_entry(cpu, &b, r->hp_faces[i].colour_offset[k]);
        }
    TerrainSectorHeader h;
    terrain_native_read_header(cpu, r->address, &h);
    for (uint32_t i = 0; r->lp_vertices && i < r->lp_vertex_count; i++) {
        const TerrainVertex v = terrain_native_vertex(cpu->read32(cpu, h.lp_vertices + 4 * i), 0);
        if (v.x != r->lp_vertices[i].x || v.y != r->lp_vertices[i].y || v.z != r->lp_vertices[i].z)
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    CPUState *cpu = context();
    const int staged = data[0] & 1;
    uint32_t lq;
    memcpy(&lq, data + 1, 4);
    size_t n = size - 5;
    if (n > MAX_BYTES) n = MAX_BYTES;
    std::vector<uint8_t> bytes(data + 5, data + 5 + n);
    while (bytes.size() < 28)
        bytes.push_back(0);
    const uint32_t len = ((uint32_t)bytes.size() + 3) & ~3u;
    bytes.resize(len, 0);

    uint32_t at;
    if (staged) {
        at = SPAN_AT;
        subtick_view_begin(cpu);
        uint32_t span = 4 * (uint32_t)(data[0] >> 1) + 4;
        if (span > len) span = len;
        uint8_t *copy = (uint8_t *)subtick_view_stage(at, span);
        if (copy) memcpy(copy, bytes.data(), span);
        psx_load(at, bytes.data(), len); // guest RAM holds the same sector, read past the span
    } else {
        at = RAM_END - len;
        psx_load(at, bytes.data(), len);
    }
    uint32_t table = 0x80170000u;
    psx_write32(cpu, table, at);

    TerrainHostSector *r =
        terrain_native_sector_lookup(cpu, at, lq, lq, data[1] & 3, data[2] & 1, table, 1);
    check_sector(cpu, r);
    cpu->write32(cpu, at + 28, cpu->read32(cpu, at + 28) ^ 0x5A5A5A5Au);
    r = terrain_native_sector_lookup(cpu, at, lq, lq, 0, 0, table, 1);
    check_sector(cpu, r);

    if (staged) subtick_view_end(cpu);
    std::vector<uint8_t> zero(len, 0);
    psx_load(at, zero.data(), len);
    terrain_native_cache_reset();
    return 0;
}
