// bench/path_geom_bench.cpp: path_project_clamped on 1,000,000 seeded camera-space points
// against the runtime's RTPS on the same points (identity rotation, no translation), and
// path_prim_walk over a 4,000-packet buffer of textured gouraud quads against memcpy of the
// buffer's bytes; each printed as a ratio.
#include "bench/bench_pair.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/path_walk.h"
#include "core/runtime/gte.h"
#include "core/runtime/memory.h"
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

enum { POINTS = 1000000, PACKETS = 4000, GT4_WORDS = 13 };
const uint32_t BUF = 0x80100000u;

struct Point {
    int16_t x, y;
    uint16_t z, h;
};

int count_prim(void *user, const DecodedPrim *p)
{
    *static_cast<uint32_t *>(user) += p->colour[3] & 1u;
    return 1;
}

} // namespace

int main()
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    std::mt19937 rng(57);
    std::uniform_int_distribution<int> s16(-32768, 32767), zd(1, 32767), hd(120, 1000);
    std::vector<Point> pts(POINTS);
    for (Point &p : pts)
        p = {(int16_t)s16(rng), (int16_t)s16(rng), (uint16_t)zd(rng), (uint16_t)hd(rng)};

    uint32_t *c = cpu->cop2_ctrl, *d = cpu->cop2_data;
    c[0] = c[2] = c[4] = 0x1000;
    c[24] = 160u << 16;
    c[25] = 120u << 16;
    double sink = 0;
    NativeCamera cam = {};
    cam.fov_factor = 1.0;
    cam.ofx = 160;
    cam.ofy = 120;
    auto ours = [&] {
        for (const Point &p : pts) {
            cam.h = cam.eff_h = p.h;
            ProjectedVertex v;
            path_project_clamped(p.x, p.y, p.z, cam.ofx, cam.ofy, &cam, 1, &v);
            sink += v.sx;
        }
    };
    auto rtps = [&] {
        for (const Point &p : pts) {
            c[26] = p.h;
            d[0] = (uint32_t)(uint16_t)p.y << 16 | (uint16_t)p.x;
            d[1] = p.z;
            gte_rtps(cpu, 0x00080001u);
            sink += (int16_t)(d[14] & 0xFFFF);
        }
    };
    // The runtime's GTE diagnostics print the first flagged RTPS calls: a warm-up
    // pass spends them before the timing.
    rtps();
    double t_ours, t_rtps;
    bench_best_pair(1, ours, rtps, &t_ours, &t_rtps);
    printf("path_project_clamped: %.2f ns/point, RTPS %.2f ns/point, ratio %.2f\n",
           t_ours / (double)POINTS * 1e9, t_rtps / (double)POINTS * 1e9, t_ours / t_rtps);

    // 4,000 GT4 packets with their word counts in the tags.
    for (uint32_t i = 0; i < PACKETS; i++) {
        const uint32_t at = BUF + 4u * GT4_WORDS * i;
        psx_write32(cpu, at, (GT4_WORDS - 1u) << 24 | 0xFFFFFFu);
        psx_write32(cpu, at + 4, 0x3Cu << 24 | (i & 0xFFFFFFu));
        for (uint32_t k = 2; k < GT4_WORDS; k++)
            psx_write32(cpu, at + 4 * k, i * 2654435761u + k);
    }
    const uint32_t bytes = 4u * GT4_WORDS * PACKETS;
    PrimWalkOptions o = {};
    o.max_tag_len = 255;
    o.max_raw_words = 20;
    o.max_packets = PACKETS;
    uint32_t counted = 0;
    std::vector<uint8_t> copy(bytes);
    const uint8_t *src = static_cast<const uint8_t *>(psx_guest_ptr(BUF));
    double t_walk, t_copy;
    bench_best_pair(
        20, [&] { path_prim_walk(cpu, BUF, BUF + bytes, &o, count_prim, &counted); },
        [&] {
            memcpy(copy.data(), src, bytes);
            counted += copy[bytes / 2];
        },
        &t_walk, &t_copy);
    printf("path_prim_walk: %.1f us for %d packets, memcpy of %u bytes %.1f us, ratio %.1f\n",
           t_walk * 1e6, PACKETS, bytes, t_copy * 1e6, t_walk / t_copy);
    return sink == 12345.678 && counted == 7 ? 1 : 0;
}
