// bench/render_paths_bench.cpp: the DrawOTag filter of the render paths over one isolated
// frame's packets: render_path_filter_prim on 24,576 packet addresses with 1,024 intervals in
// this frame's table and 1,024 in the previous one, against std::lower_bound over a sorted copy
// of the same 2,048 intervals (the least a lookup costs), printed as a ratio (goal: at most 2x).
#include "core/native/paths/render_paths.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

enum { PACKETS = 24576, INTERVALS = 1024 };

double seconds_per_call(int reps, const std::function<void()> &fn)
{
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; i++)
            fn();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
        if (s < best) best = s;
    }
    return best;
}

} // namespace

int main()
{
    // Two frames' primitive buffers, each cut into 1,024 runs of 12 packets of 40 bytes as the
    // hooks record them, with gaps the game's own unhooked draws fill; the packets of both.
    const uint32_t bases[2] = {0x80100000u, 0x80180000u};
    std::vector<PolybufInterval> all;
    std::vector<uint32_t> packets;
    render_path_set_isolation_quiet("moby terrain particles");
    for (int table = 0; table < 2; table++) {
        for (uint32_t i = 0; i < INTERVALS; i++) {
            const uint32_t begin = bases[table] + i * 480, end = begin + 400;
            const uint32_t path = i % RP_COUNT;
            render_path_add_interval(path, begin, end);
            all.push_back({begin, end, path});
            for (uint32_t p = 0; p < 12 && packets.size() < PACKETS; p++)
                packets.push_back(begin + p * 40);
        }
        if (table == 0) render_path_rollover();
    }
    std::mt19937 rng(7);
    std::shuffle(packets.begin(), packets.end(), rng);
    std::vector<PolybufInterval> sorted = all;
    std::sort(sorted.begin(), sorted.end(),
              [](const PolybufInterval &a, const PolybufInterval &b) { return a.begin < b.begin; });
    const uint32_t mask = (1u << RP_MOBY) | (1u << RP_TERRAIN) | (1u << RP_PARTICLES);

    volatile uint32_t sink = 0;
    const double filter = seconds_per_call(20, [&] {
        uint32_t kept = 0;
        for (uint32_t a : packets)
            kept += (uint32_t)render_path_filter_prim(a);
        sink = kept;
    });
    const uint32_t filter_kept = sink;
    const double reference = seconds_per_call(20, [&] {
        uint32_t kept = 0;
        for (uint32_t a : packets) {
            // Sorted and disjoint, so the ends are sorted too: the first interval ending past a.
            auto it =
                std::lower_bound(sorted.begin(), sorted.end(), a,
                                 [](const PolybufInterval &iv, uint32_t x) { return iv.end <= x; });
            if (it != sorted.end() && it->begin <= a) kept += mask >> it->path & 1u;
        }
        sink = kept;
    });
    printf("render_path_filter_prim over %d packets, %d + %d intervals: %.1f us a frame, %.2fx "
           "std::lower_bound over a sorted copy (%.1f us); kept %u of %d (reference %u)\n",
           (int)packets.size(), INTERVALS, INTERVALS, filter * 1e6, filter / reference,
           reference * 1e6, filter_kept, (int)packets.size(), (uint32_t)sink);
    return 0;
}
