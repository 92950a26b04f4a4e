// bench/gameplay_hash_bench.cpp: host_gameplay_hash over a table shaped like the game's (58
// rows: 54 plain, two pointers, a pointer-and-end pool, a pointer-and-count pool, with the
// game's exclusions) against a plain FNV-1a loop over the same included bytes in the same run
// (goal: at least 0.8x its throughput); and the per-VBL cost of the position and hash lines
// for the demo's table (goal: under 1% of a VBL).
#include "core/host/app/run_logs.h"
#include "core/host/app/state_regions.h"
#include "core/host/app/state_registry.h"
#include "core/host/settings/cli.h"
#include "core/runtime/memory.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

static std::vector<StateRegion> s_rows;
static std::vector<uint8_t> s_included;
static const uint16_t EX_84[] = {84}, EX_108[] = {108}, EX_HERO[] = {672, 673}, EX_ONE[] = {3},
                      EX_FOUR[] = {0, 1, 2, 3};
static uint16_t s_ex_spu[24];

static void put32(uint32_t addr, uint32_t v) { memcpy(psx_ram_base() + psx_ram_offset(addr), &v, 4); }

static StateRegion plain(uint32_t addr, uint32_t size)
{
    StateRegion r = {};
    r.kind = STATE_REGION_PLAIN;
    r.address = addr;
    r.size = size;
    r.name = "row";
    r.ratchet = -1;
    return r;
}

// The game's shape: sizes as its table has them, laid out one after another in RAM.
static void build_table(void)
{
    uint8_t *ram = psx_ram_base();
    for (uint32_t i = 0; i < PSX_RAM_BYTES; i++) ram[i] = (uint8_t)(i * 31 + (i >> 9));
    for (int i = 0; i < 24; i++) s_ex_spu[i] = (uint16_t)(52 + i);
    uint32_t at = 0x80010000u;
    auto take = [&](uint32_t size) {
        const uint32_t a = at;
        at += (size + 3) & ~3u;
        return a;
    };
    // 22 named variables and buffers of 4 to 3,328 bytes (the hero's record and the SPU block
    // among them).
    const uint32_t vars[22] = {4, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 160, 256, 320, 512,
                               640, 676, 832, 1024, 1536, 2048, 3328};
    for (uint32_t size : vars) {
        StateRegion r = plain(take(size), size);
        if (size == 676) r.exclude = EX_HERO, r.exclude_count = 2;
        if (size == 832) r.exclude = s_ex_spu, r.exclude_count = 24;
        s_rows.push_back(r);
    }
    // 29 stretches of data, small data and BSS of 12 to 18,964 bytes; two exclude bytes.
    for (int i = 0; i < 29; i++) {
        const uint32_t size = 12 + (uint32_t)i * (18964 - 12) / 28;
        StateRegion r = plain(take(size), size);
        if (i == 5) r.exclude = EX_ONE, r.exclude_count = 1;
        if (i == 9) r.exclude = EX_FOUR, r.exclude_count = 4;
        s_rows.push_back(r);
    }
    s_rows.push_back(plain(take(1), 1));   // the CD library's last command
    s_rows.push_back(plain(take(4), 4));   // two words of the start-up code
    s_rows.push_back(plain(take(4), 4));
    // The pools behind pointers.
    const uint32_t vars_at = take(16);
    const uint32_t particles = take(8192), companion = take(88), level = take(45056),
                   objects = take(14336);
    put32(vars_at, particles);
    put32(vars_at + 4, companion);
    put32(vars_at + 8, level);
    put32(vars_at + 12, level + 45056);
    StateRegion p = plain(vars_at, 8192);
    p.kind = STATE_REGION_POINTER;
    s_rows.push_back(p);
    p = plain(vars_at + 4, 88);
    p.kind = STATE_REGION_POINTER;
    p.exclude = EX_84, p.exclude_count = 1;
    s_rows.push_back(p);
    p = plain(vars_at + 8, 45056);
    p.kind = STATE_REGION_POINTER_END, p.second = vars_at + 12, p.stride = 88;
    p.exclude = EX_84, p.exclude_count = 1, p.per_record = 1;
    s_rows.push_back(p);
    const uint32_t count_at = take(4);
    put32(count_at, 128);
    const uint32_t objects_ptr = take(4);
    put32(objects_ptr, objects);
    p = plain(objects_ptr, 14336);
    p.kind = STATE_REGION_POINTER_COUNT, p.second = count_at, p.stride = 112;
    p.exclude = EX_108, p.exclude_count = 1, p.per_record = 1;
    s_rows.push_back(p);
    host_register_state_registry(s_rows.data(), s_rows.size(), 0);
    // The same bytes for the plain loop.
    for (const StateRegion &r : s_rows) {
        uint32_t off;
        uint64_t len;
        host_state_region_extent(&r, &off, &len);
        for (uint64_t i = 0; i < len; i++) {
            const uint64_t pos = r.per_record && r.stride ? i % r.stride : i;
            bool skip = false;
            for (uint16_t k = 0; k < r.exclude_count; k++) skip = skip || r.exclude[k] == pos;
            if (!skip) s_included.push_back(ram[off + i]);
        }
    }
}

static void BM_plain_fnv1a(benchmark::State &state)
{
    for (auto _ : state) {
        uint64_t h = STATE_FNV_BASIS;
        for (uint8_t b : s_included) h = (h ^ b) * STATE_FNV_PRIME;
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s_included.size());
}

static void BM_gameplay_hash(benchmark::State &state)
{
    std::vector<uint64_t> rows(s_rows.size());
    for (auto _ : state) benchmark::DoNotOptimize(host_gameplay_hash(rows.data()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s_included.size());
}

// The demo's own table and both per-VBL lines, written to /dev/null.
static StateRegionTable s_demo;
static void BM_demo_vbl_lines(benchmark::State &state)
{
    host_register_state_registry(s_demo.rows, s_demo.count, s_demo.layout_hash);
    HostOptions o;
    cli_options_init(&o);
    o.position_log = "/dev/null";
    o.gameplay_hash_log = "/dev/null";
    if (run_logs_open(&o, 0, 0) != 0) {
        state.SkipWithError("cannot open the logs");
        return;
    }
    uint32_t frame = 0;
    for (auto _ : state) {
        frame++;
        run_logs_vbl(frame, 2 * frame);
    }
    run_logs_close_vbl_logs();
    cli_options_release(&o);
}

BENCHMARK(BM_plain_fnv1a)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gameplay_hash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_demo_vbl_lines)->Unit(benchmark::kMicrosecond);

class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred) real[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    build_table();
    const bool demo = state_regions_load(TD_DEMO_REGIONS, &s_demo) == 0 && s_demo.count > 0;
    if (!demo) fprintf(stderr, "gameplay_hash_bench: no demo table at %s\n", TD_DEMO_REGIONS);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    printf("table: %zu rows, %zu included bytes\n", s_rows.size(), s_included.size());
    const double ref = keep.real["BM_plain_fnv1a"], t = keep.real["BM_gameplay_hash"];
    if (ref > 0 && t > 0)
        printf("host_gameplay_hash vs plain FNV-1a loop: throughput ratio %.2f (goal >= 0.8)\n",
               ref / t);
    const double vbl_us = 16715.111, lines = keep.real["BM_demo_vbl_lines"];
    if (demo && lines > 0)
        printf("position and hash lines, demo table (%zu rows): %.2f us per VBL = %.3f%% of a "
               "VBL (goal < 1%%)\n",
               s_demo.count, lines, 100.0 * lines / vbl_us);
    benchmark::Shutdown();
    return 0;
}
