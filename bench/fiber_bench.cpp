// bench/fiber_bench.cpp: one fiber round trip (host -> game -> host), the frame loop's cost
// per VBL, in nanoseconds against the 50 ns goal.
#include "core/host/base/fiber.h"
#include <benchmark/benchmark.h>
#include <cstdio>

// Google Benchmark times switches into a fiber that only switches back, and a console reporter
// keeps the result for main to print against the goal.
static CoFiber s_host, s_game;

static void game_entry(void)
{
    // Each resume continues inside this loop; without it the second switch in would run off the
    // function's end.
    for (;;) co_switch(s_host);
}

static double s_round_trip_ns;

static void BM_fiber_round_trip(benchmark::State &state)
{
    // Set before the first switch, because game_entry switches back through it.
    s_host = co_active();
    s_game = co_create(CO_GAME_STACK_BYTES, game_entry);
    if (!s_game) {
        state.SkipWithError("co_create failed");
        return;
    }
    for (auto _ : state) co_switch(s_game);
    co_delete(s_game);
}
BENCHMARK(BM_fiber_round_trip);

class Keep : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // A failed run leaves the time at 0, so main prints no ratio.
        for (const Run &r : runs)
            if (!r.error_occurred) s_round_trip_ns = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    // For example, 40 ns prints a ratio of 0.80.
    if (s_round_trip_ns > 0)
        printf("fiber round trip: %.1f ns; goal 50 ns: ratio %.2f (goal <= 1.0)\n",
               s_round_trip_ns, s_round_trip_ns / 50.0);
    benchmark::Shutdown();
    return 0;
}
