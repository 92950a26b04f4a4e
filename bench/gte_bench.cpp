// bench/gte_bench.cpp: the throughput of the commands the game issues most, each through the
// entry the compiled game calls (the command's own, with a constant instruction word), as a
// ratio against the console's own rate for that command (33.8688 MHz CPU clock divided by the
// command's cycles: RTPS 15, RTPT 23, NCLIP 8, NCDT 44, MVMVA 8). Goal: at least 20x in the
// median of runs.
#include "core/runtime/gte.h"
#include "recomp/src/gte_regs.h"
#include <benchmark/benchmark.h>
#include <cstring>

static const double kConsoleHz = 33868800.0;

// A plausible scene: a rotated, translated vertex triple in front of the eye, a light set-up.
static void setup(CPUState *cpu)
{
    memset(cpu, 0, sizeof *cpu);
    const uint32_t data[][2] = {{0, 0x00400020}, {1, 0x00000100}, {2, 0xFFC00040}, {3, 0x00000080},
                                {4, 0x0020FFE0}, {5, 0xFFFFFF80}, {6, 0x2A808080}, {8, 0x00000800}};
    for (const auto &d : data) gte_regs_mtc2(cpu, d[0], d[1]);
    const uint32_t ctrl[][2] = {{0, 0x00000F80}, {1, 0x01000000}, {2, 0x00000F00}, {3, 0x00000000},
                                {4, 0x00000FC0}, {5, 0x00000010}, {6, 0xFFFFFFF0}, {7, 0x00000800},
                                {8, 0x08000800}, {9, 0x08000800}, {10, 0x00000800}, {12, 0x0800},
                                {13, 0x00000100}, {14, 0x00000100}, {15, 0x00000100},
                                {16, 0x00001000}, {18, 0x00001000}, {20, 0x00001000},
                                {21, 0x00000400}, {22, 0x00000400}, {23, 0x00000400},
                                {24, 0x00A00000}, {25, 0x00780000}, {26, 0x00000200},
                                {27, 0xFFFFFF9E}, {28, 0x01400000}, {29, 0x155}, {30, 0x100}};
    for (const auto &c : ctrl) gte_regs_ctc2(cpu, c[0], c[1]);
}

static void run_command(benchmark::State &state, void (*entry)(CPUState *, uint32_t),
                        uint32_t command, int console_cycles)
{
    CPUState cpu;
    setup(&cpu);
    for (auto _ : state) {
        entry(&cpu, command);
        benchmark::DoNotOptimize(cpu.cop2_data[24]);
    }
    const double console_per_s = kConsoleHz / console_cycles;
    state.counters["per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["x_console"] =
        benchmark::Counter((double)state.iterations() / console_per_s, benchmark::Counter::kIsRate);
}

static void BM_RTPS(benchmark::State &s) { run_command(s, gte_rtps, 0x4A180001, 15); }
static void BM_RTPT(benchmark::State &s) { run_command(s, gte_rtpt, 0x4A280030, 23); }
static void BM_NCLIP(benchmark::State &s) { run_command(s, gte_nclip, 0x4B400006, 8); }
static void BM_NCDT(benchmark::State &s) { run_command(s, gte_ncdt, 0x4AE80416, 44); }
static void BM_MVMVA(benchmark::State &s) { run_command(s, gte_mvmva, 0x4A486012, 8); }
BENCHMARK(BM_RTPS);
BENCHMARK(BM_RTPT);
BENCHMARK(BM_NCLIP);
BENCHMARK(BM_NCDT);
BENCHMARK(BM_MVMVA);
BENCHMARK_MAIN();
