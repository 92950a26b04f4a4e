// bench/moby_rank_bench.cpp: one ratio. The moby ranking of a frame of 8,192 guest primitives
// (textured quads from the DrawOTag capture) and 16,384 native triangles lying (-1.5, 2) from
// them, against a plain loop that finds each triangle's nearest primitive by brute force over
// all primitives (higher is better: the loop's time over the ranking's). Also how often the two
// agree.
#include "bench/bench_pair.h"
#include "core/host/base/env_switches.h"
#include "core/native/paths/moby/moby_rank.h"
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const int COLUMNS = 128, ROWS = 64, PRIMS = COLUMNS * ROWS; // 8 px apart on 1024 x 512
const float DX = -1.5f, DY = 2.0f;

struct Quad {
    int16_t x[4], y[4];
    uint8_t u[4], v[4];
    uint16_t clut;
};

std::vector<Quad> s_quads;
std::vector<std::vector<uint32_t>> s_packets;
struct Tri {
    uint32_t owner, key;
    float x[3], y[3];
    int32_t u[3], v[3];
    int32_t clut_x, clut_y;
    int32_t prim;
};
std::vector<Tri> s_tris;
uint32_t s_frame = 1;
volatile int32_t s_sink;

void build(void)
{
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < PRIMS; i++) {
        Quad q = {};
        const int16_t x0 = (int16_t)(8 * (i % COLUMNS) + (int)(next() >> 30)),
                      y0 = (int16_t)(8 * (i / COLUMNS) + (int)(next() >> 30));
        const int16_t w = (int16_t)(5 + (next() >> 30)), h = (int16_t)(5 + (next() >> 30));
        const uint8_t tu = (uint8_t)(next() >> 24), tv = (uint8_t)(next() >> 24);
        for (int k = 0; k < 4; k++) {
            q.x[k] = (int16_t)(x0 + (k & 1 ? w : 0));
            q.y[k] = (int16_t)(y0 + (k & 2 ? h : 0));
            q.u[k] = (uint8_t)(tu + (k & 1 ? 8 : 0));
            q.v[k] = (uint8_t)(tv + (k & 2 ? 8 : 0));
        }
        q.clut = (uint16_t)(0x7800u + (next() >> 29));
        s_quads.push_back(q);
        std::vector<uint32_t> w4 = {0x2Cu << 24 | 0x808080u};
        for (int k = 0; k < 4; k++) {
            w4.push_back((uint32_t)(uint16_t)q.y[k] << 16 | (uint16_t)q.x[k]);
            const uint32_t high = k == 0 ? q.clut : k == 1 ? 0x0008u : 0;
            w4.push_back(high << 16 | (uint32_t)q.v[k] << 8 | q.u[k]);
        }
        s_packets.push_back(w4);
        const int corners[2][3] = {{0, 1, 2}, {1, 3, 2}};
        for (int half = 0; half < 2; half++) {
            Tri t = {};
            t.owner = 0x80100000u + 0x80u * (uint32_t)i;
            t.key = (uint32_t)half;
            for (int k = 0; k < 3; k++) {
                const int c = corners[half][k];
                t.x[k] = (float)q.x[c] + DX;
                t.y[k] = (float)q.y[c] + DY;
                t.u[k] = q.u[c];
                t.v[k] = q.v[c];
            }
            t.clut_x = (q.clut & 0x3F) * 16;
            t.clut_y = (q.clut >> 6) & 0x1FF;
            t.prim = i;
            s_tris.push_back(t);
        }
    }
}

// One frame: the capture, the recording and the ranking.
void rank_frame(void)
{
    const uint32_t f = s_frame++;
    moby_native_rank_begin(f);
    for (const std::vector<uint32_t> &p : s_packets)
        moby_native_rank_record(0x2C, p.data(), (uint32_t)(4 * p.size()));
    moby_native_rank_end();
    moby_native_rank_frame_begin(f);
    for (const Tri &t : s_tris)
        moby_native_rank_note(t.owner, t.key, t.x, t.y, t.u, t.v, 1, t.clut_x, t.clut_y);
    moby_native_rank_frame_end();
    moby_native_rank();
    s_sink = moby_native_rank_lookup(s_tris[0].owner, s_tris[0].key);
}

// Each triangle's nearest primitive (the smallest sum over its corners of the distance to the
// primitive's nearest vertex, after the known shift), by trying every primitive.
std::vector<int32_t> s_nearest;
void brute_force(void)
{
    s_nearest.assign(s_tris.size(), -1);
    for (size_t i = 0; i < s_tris.size(); i++) {
        const Tri &t = s_tris[i];
        float best = INFINITY;
        for (int p = 0; p < PRIMS; p++) {
            const Quad &q = s_quads[p];
            float sum = 0;
            for (int k = 0; k < 3; k++) {
                const float x = t.x[k] - DX, y = t.y[k] - DY;
                float d = INFINITY;
                for (int j = 0; j < 4; j++) {
                    const float e = fabsf(x - q.x[j]) + fabsf(y - q.y[j]);
                    if (e < d) d = e;
                }
                sum += d;
            }
            if (sum < best) {
                best = sum;
                s_nearest[i] = p;
            }
        }
    }
    s_sink = s_nearest[0];
}

} // namespace

int main()
{
    setenv("TINDREL_MOBY_RANK", "1", 1);
    unsetenv("TINDREL_MOBY_RANK_DBG");
    env_switches_reread();
    build();
    double t_rank = 0, t_brute = 0;
    bench_best_pair(1, rank_frame, brute_force, &t_rank, &t_brute);
    size_t ranked = 0, agree = 0;
    for (size_t i = 0; i < s_tris.size(); i++) {
        const int32_t r = moby_native_rank_lookup(s_tris[i].owner, s_tris[i].key);
        if (r <= 0) continue;
        ranked++;
        agree += r - 1 == s_nearest[i];
    }
    printf("moby rank, %d guest primitives and %zu native triangles: %.3f ms, %.1fx faster than the brute-force nearest primitive (%.1f ms); %zu ranked, %zu of them the brute force's pick\n",
           PRIMS, s_tris.size(), t_rank * 1e3, t_brute / t_rank, t_brute * 1e3, ranked, agree);
    return 0;
}
