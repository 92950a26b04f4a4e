// bench/sky_bench.cpp: the sky path's build and feed of a 64-sector, 8,000-triangle sky read
// through the CPU context's memory callbacks, against the same decode, near clip and projection
// in a plain loop over a host copy of the records; printed as a ratio.
#include "bench/bench_pair.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Builds a synthetic sky in guest memory, then times two routes from it to projected triangles.
// One is the native build and feed, which read through the CPU context; the other is plain_build,
// which walks a word array copied out before the timing starts. Both see the same sectors, camera
// and screen values, so the printed triangle counts can be compared along with the times.
enum { SECTORS = 64, FACES = 125, VERTS = 64 };
const uint32_t TABLE = 0x80100000u, FIRST = 0x80110000u;
const int32_t ID9[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};

struct Plain {
    float x[3], y[3];
    uint32_t c[3];
};

// The reference: the records' words from a host copy, rotated by the identity, clipped at z = 1
// and projected with H 1000 about (256, 120).
int plain_build(const std::vector<uint32_t> &words, const std::vector<uint32_t> &starts,
                std::vector<Plain> &out)
{
    // The vertex arrays hold 64 entries and out is not bounds-checked, so a sector may have at
    // most VERTS vertices and out needs room for every face.
    int n = 0;
    double vx[VERTS], vy[VERTS], vz[VERTS];
    for (uint32_t s : starts) {
        const uint32_t *w = &words[s];
        // Word 2 packs x in its low half and y in its high half, both signed; z is the high half
        // of word 3, above the vertex count.
        const int32_t bx = (int16_t)w[2], by = (int16_t)(w[2] >> 16), bz = (int16_t)(w[3] >> 16);
        const uint32_t nv = w[3] & 0xFFFF, nc = w[4] >> 16, nf = w[4] & 0x1FFF;
        for (uint32_t i = 0; i < nv; i++) {
            const uint32_t v = w[6 + i];
            // A vertex packs z in the top 11 bits, x in the next 11 and y in the low 10. The x and
            // y offsets are subtracted from the sector's base, while z is added.
            vx[i] = bx - (int32_t)(v >> 10 & 0x7FF);
            vy[i] = by - (int32_t)(v & 0x3FF);
            vz[i] = bz + (int32_t)(v >> 21);
        }
        // Colours follow the six header words and the vertices; faces come after the colours, two
        // words each.
        const uint32_t *col = w + 6 + nv, *face = col + nc;
        for (uint32_t f = 0; f < nf; f++) {
            const uint32_t a = face[2 * f] >> 22, b = face[2 * f] >> 12 & 0xFF, c = face[2 * f] >> 2 & 0xFF;
            const uint32_t idx[3] = {a, b, c};
            // The slot is filled before the outcome is known; n moves on only for an accepted
            // face, so a rejected one is overwritten by the next.
            Plain &p = out[(size_t)n];
            bool in = true;
            for (int k = 0; k < 3; k++) {
                // One corner nearer than 1 drops the whole triangle; nothing is split.
                if (vz[idx[k]] < 1) in = false;
                // With x -256 and z 1000, this gives -256 + 256 = 0, the left edge.
                p.x[k] = (float)(vx[idx[k]] * 1000 / vz[idx[k]] + 256);
                p.y[k] = (float)(vy[idx[k]] * 1000 / vz[idx[k]] + 120);
                p.c[k] = col[face[2 * f + 1] >> 22] & 0xFFFFFF;
            }
            if (in) n++;
        }
    }
    return n;
}

} // namespace

int main()
{
    gf_reset();
    const int16_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    gf_camera(id, id, (const int32_t[3]){0, 0, 0}, 0);
    // The centre is 16.16 fixed point; it and the 1000 must match the constants in plain_build.
    gf_gte_screen(256 << 16, 120 << 16, 1000);
    std::vector<uint32_t> ptrs;
    uint32_t at = FIRST;
    for (int s = 0; s < SECTORS; s++) {
        GfSkySector sec = {};
        sec.cz = 1000;
        sec.radius = 10;
        sec.bx = (int16_t)(s * 8 - 256);
        sec.by = 100;
        sec.bz = 1000;
        for (uint32_t i = 0; i < VERTS; i++) sec.verts.push_back(gf_sky_vertex(i * 3 % 97, i * 7 % 200, i % 50));
        for (uint32_t i = 0; i < 8; i++) sec.colours.push_back(0x102030u * (i + 1));
        for (uint16_t f = 0; f < FACES; f++)
            sec.faces.push_back({{(uint16_t)(f % VERTS), (uint16_t)((f + 1) % VERTS), (uint16_t)((f + 5) % VERTS)},
                                 {(uint16_t)(f % 8), (uint16_t)(f % 8), (uint16_t)((f + 1) % 8)}});
        ptrs.push_back(at);
        // The next sector starts at the following multiple of 16: an end of 0x8011000C becomes
        // 0x80110010.
        at = (gf_sky_sector(at, sec) + 15) & ~15u;
    }
    gf_sky(SECTORS, TABLE, ptrs, 0, 0, 0x203040);

    std::vector<uint32_t> words((at - FIRST) / 4), starts;
    for (size_t i = 0; i < words.size(); i++) words[i] = gf_read32(FIRST + 4 * (uint32_t)i);
    // Byte addresses become word indices: FIRST + 0x20 gives 8.
    for (uint32_t p : ptrs) starts.push_back((p - FIRST) / 4);
    std::vector<Plain> plain(SECTORS * FACES);

    int ours_n = 0, plain_n = 0;
    double t_ours = 0, t_plain = 0;
    bench_best_pair(
        20,
        [&] {
            tindrel_frame++;
            cyclorama_native_build(gf_cpu(), -1, ID9, ID9, 0, 0);
            cyclorama_native_feed(gf_cpu());
            cyclorama_native_buffer(&ours_n);
        },
        [&] { plain_n = plain_build(words, starts, plain); }, &t_ours, &t_plain);
    // This ratio is time over time, so below 1 means the native path is faster.
    printf("sky_bench: %d-sector sky, %d triangles built and fed through the memory callbacks: "
           "%.3f ms; the plain loop over a host copy (%d triangles): %.3f ms; %.2fx the plain loop\n",
           SECTORS, ours_n, t_ours * 1e3, plain_n, t_plain * 1e3, t_ours / t_plain);
    return 0;
}
