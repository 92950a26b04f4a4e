// bench/moby_walk_bench.cpp: two ratios. The moby record walk of 256 records of 64 faces
// fanned out over four pool workers against the serial walk of the same records (higher is
// better: the serial time over the fanned-out time); the walk's merge against memcpy of the
// same bytes (higher is better: memcpy's time over the merge's).
#include "bench/bench_pair.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/paths/moby/moby_build.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/runtime/memory.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Lists sit 0x400 bytes apart and each takes 4 + 64 * 8 = 516, so they never overlap; the 256
// object addresses, 0x100 apart, end by 0x80130000, below the first list.
const uint32_t LISTS = 0x80140000u, OBJECTS = 0x80120000u;
const int32_t RECORDS = 256, FACES = 64;

volatile uint32_t s_sink;

void serial(bool on)
{
    if (on)
        setenv("TINDREL_MOBY_WALK_SERIAL", "1", 1);
    else
        unsetenv("TINDREL_MOBY_WALK_SERIAL");
    env_switches_reread();
}

} // namespace

int main()
{
    workpool_set_workers(4);
    setenv("TINDREL_MOBY_TIER_DBG", "1", 1); // the merge timer; read once
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    MobyProjVertex *v = moby_native_vertices();
    // An 8 by 8 grid 12 apart, with y nudged by i % 3 so the rows aren't straight: vertex 10 gets
    // sx 24, sy 13 and depth 20.
    for (int32_t i = 0; i < 64; i++) {
        v[i] = MobyProjVertex{};
        v[i].sx = (float)(i % 8) * 12.0f;
        v[i].sy = (float)(i / 8) * 12.0f + (float)(i % 3);
        v[i].depth = 10.0f + (float)i;
    }
    for (int32_t r = 0; r < RECORDS; r++) {
        const uint32_t list = LISTS + 0x400u * (uint32_t)r;
        psx_write32(cpu, list, (uint32_t)FACES * 8);
        for (int32_t f = 0; f < FACES; f++) {
            // Stopping at 61 keeps a + 1 and the clamped third corner within the 64 vertices: face
            // 0 uses 0, 1, 8 and face 61 uses 61, 62, 63. Faces 62 and 63 repeat the first two.
            const uint32_t a = (uint32_t)f % 62;
            psx_write32(cpu, list + 4 + 8 * (uint32_t)f, a << 22 | (a + 1) << 13 | (a + 8 > 63 ? 63 : a + 8) << 4 | 1u);
            // Three fields that don't overlap: face 1 puts 4 at bit 17, 8 at bit 8 and 12 >> 1 = 6
            // at the bottom.
            psx_write32(cpu, list + 8 + 8 * (uint32_t)f, (4u * a) << 17 | (4u * a + 4) << 8 | (4u * a + 8) >> 1);
        }
        MobyBuildRecord &b = moby_native_records()[r];
        b = MobyBuildRecord{};
        b.object = OBJECTS + 0x100u * (uint32_t)r;
        b.face_list = list;
        b.vertex_count = 64;
        b.zsf4 = 2000;
    }
    moby_native_set_counts(RECORDS, 64);
    serial(false);
    moby_native_walk(cpu); // the first walk builds the face sets, serially
    moby_native_walk(cpu);
    // Without a fan-out there is no ratio to measure, so the run ends as a success instead of
    // timing serial against serial.
    if (moby_native_walk_census().fanout != 1 || workpool_worker_count() < 4) {
        printf("moby walk: no fan-out here (%d workers)\n", workpool_worker_count());
        return 0;
    }
    const int32_t tris = moby_native_main_sink()->count;

    double t_fan = 0, t_serial = 0;
    bench_best_pair(
        20,
        [&] {
            serial(false);
            moby_native_walk(cpu);
            s_sink = (uint32_t)moby_native_main_sink()->count;
        },
        [&] {
            serial(true);
            moby_native_walk(cpu);
            s_sink = (uint32_t)moby_native_main_sink()->count;
        },
        &t_fan, &t_serial);
    printf("moby walk, %d records of %d faces (%d triangles): fanned out over 4 workers %.3f ms, %.2fx faster than serial (%.3f ms)\n",
           RECORDS, FACES, tris, t_fan * 1e3, t_serial / t_fan, t_serial * 1e3);

    // The timed pair may leave the serial switch set, and the merge is wanted from fanned-out
    // walks.
    serial(false);
    const int32_t walks = 200;
    MobyWalkCensus &c = moby_native_walk_census();
    // Zeroed so the sum covers just the 200 walks below; a total of 5,000 us would give 25 us a
    // walk.
    c.mrg_us = 0;
    for (int32_t i = 0; i < walks; i++)
        moby_native_walk(cpu);
    const double t_merge = (double)c.mrg_us * 1e-6 / walks;
    const size_t bytes = (size_t)tris * (sizeof(MobyFeedTri) + 4 + 4 + 2 + 5);
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    double t_copy = 0, t_unused = 0;
    bench_best_pair(
        walks, [&] { memcpy(to.data(), from.data(), bytes); s_sink = to[bytes / 2]; }, [] {}, &t_copy, &t_unused);
    // A merge time of zero prints 0.00 instead of dividing by it.
    printf("moby walk merge of %zu bytes: %.1f us, %.2fx the speed of memcpy (%.1f us)\n", bytes, t_merge * 1e6,
           t_merge > 0 ? t_copy / t_merge : 0.0, t_copy * 1e6);
    moby_native_walk_reset_for_test();
    moby_native_face_set_reset();
    return 0;
}
