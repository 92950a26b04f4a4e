// bench/interp_bench.cpp: one tick of the object tracker with 4,096 tracked 88-byte objects
// (begin, a capture of each object whose bytes moved, the end of tick with its compaction and
// re-insert) against memcpy of the same 4,096 x 88 bytes, as a ratio (the tracker's time over
// memcpy's; lower is better). The table holds 8,192 slots so that every object fits.
#include "bench/bench_pair.h"
#include "core/native/interp_objects.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const uint32_t OBJECTS = 4096, RECORD = 88, BASE = 0x80100000u;

volatile uint8_t s_sink;

} // namespace

int main()
{
    interp_obj_configure(nullptr, RECORD, 2 * OBJECTS);
    std::vector<uint8_t> records((size_t)OBJECTS * RECORD), copy(records.size());
    uint32_t round = 0;
    auto tick = [&] {
        round++;
        for (uint32_t i = 0; i < OBJECTS; i++) memcpy(&records[(size_t)i * RECORD], &round, 4);
        interp_obj_begin_tick();
        for (uint32_t i = 0; i < OBJECTS; i++)
            interp_obj_capture(BASE + i * RECORD, &records[(size_t)i * RECORD], RECORD);
        interp_obj_end_tick();
    };
    tick();
    double t_tick = 0, t_copy = 0;
    bench_best_pair(
        20, tick,
        [&] {
            for (uint32_t i = 0; i < OBJECTS; i++) memcpy(&records[(size_t)i * RECORD], &round, 4);
            memcpy(copy.data(), records.data(), records.size());
            s_sink = copy[round % copy.size()];
        },
        &t_tick, &t_copy);
    int tracked = 0, paired = 0;
    interp_obj_stats(&tracked, &paired, nullptr, nullptr);
    printf("object tracker tick, %d objects of %u bytes (%d paired): %.3f ms, %.2fx the time of "
           "memcpy of the bytes (%.3f ms)\n",
           tracked, RECORD, paired, t_tick * 1e3, t_tick / t_copy, t_copy * 1e3);
    return 0;
}
