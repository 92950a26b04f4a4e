// bench/mods_dispatch_bench.cpp: the override dispatch every overridden guest call passes.
// With no enabled link, mod_override_dispatch against an empty call (goal: at most 2 ns more);
// a call through two links that each call base() against call_by_address of the same function
// (goal: at most 3x); and the cost of timing every link's call, as the ratio of that two-link
// call to the same chain run untimed, with the six clock reads it takes (the tick counter it
// uses, and the pacer clock for comparison). The guest function is a stand-in body that enters
// through the runtime's override dispatch as compiled code does. The goals' figures come from
// rounds in which each side and its reference alternate, so that a busy machine slows both
// alike; each side counts its fastest round.
#include "core/host/base/pacer.h"
#include "core/mods/mod_override.h"
#include "core/platform/clock.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

static const uint32_t FN = 0x80012340u, OTHER = 0x80012400u;
static uint32_t s_sink;

static void guest_fn(CPUState *cpu)
{
    if (psx_override_dispatch(cpu, FN)) return;
    s_sink += cpu->gpr[4];
}
static int dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr != FN) return 0;
    guest_fn(cpu);
    return 1;
}
static const RecompModuleDescriptor MODULE = {TINDREL_RECOMP_ABI_VERSION, "bench", "", dispatch};
static int hook(CPUState *cpu, uint32_t addr) { return mod_override_chains_exist() && mod_override_dispatch(cpu, addr); }
static void link_fn(CPUState *cpu) { mod_override_base(cpu); }
__attribute__((noinline)) static int empty_call(CPUState *cpu, uint32_t addr)
{
    benchmark::DoNotOptimize(cpu);
    benchmark::DoNotOptimize(addr);
    return 0;
}

static void BM_empty_call(benchmark::State &state)
{
    CPUState *cpu = psx_cpu_context();
    for (auto _ : state) benchmark::DoNotOptimize(empty_call(cpu, OTHER));
}
static void BM_dispatch_no_enabled_link(benchmark::State &state)
{
    CPUState *cpu = psx_cpu_context();
    for (auto _ : state) benchmark::DoNotOptimize(mod_override_dispatch(cpu, OTHER));
}
static void links_enabled(int on)
{
    mod_override_set_timing_for_tests(1);
    mod_override_set_owner_enabled("a", on);
    mod_override_set_owner_enabled("b", on);
}
static void two_links_untimed(void)
{
    links_enabled(1);
    mod_override_set_timing_for_tests(0);
}
static void BM_call_by_address(benchmark::State &state)
{
    CPUState *cpu = psx_cpu_context();
    links_enabled(0);
    for (auto _ : state) call_by_address(cpu, FN);
}
static void BM_two_links(benchmark::State &state)
{
    CPUState *cpu = psx_cpu_context();
    links_enabled(1);
    for (auto _ : state) call_by_address(cpu, FN);
}
static void BM_two_links_untimed(benchmark::State &state)
{
    CPUState *cpu = psx_cpu_context();
    two_links_untimed();
    for (auto _ : state) call_by_address(cpu, FN);
    mod_override_set_timing_for_tests(1);
}

// One side of a goal: the state it runs in, then CALLS calls.
enum { ROUNDS = 25, CALLS = 200000 };
struct Side {
    void (*prepare)(void);
    void (*run)(CPUState *cpu);
};
static void no_links(void) { links_enabled(0); }
static void two_links(void) { links_enabled(1); }
static void run_empty(CPUState *cpu)
{
    for (int i = 0; i < CALLS; i++) benchmark::DoNotOptimize(empty_call(cpu, OTHER));
}
static void run_idle_dispatch(CPUState *cpu)
{
    for (int i = 0; i < CALLS; i++) benchmark::DoNotOptimize(mod_override_dispatch(cpu, OTHER));
}
static void run_calls(CPUState *cpu)
{
    for (int i = 0; i < CALLS; i++) call_by_address(cpu, FN);
}

// Nanoseconds a call in the fastest of ROUNDS rounds of each side, the two taking turns.
struct Pair {
    double side, reference;
};
static double round_ns(const Side &s, CPUState *cpu)
{
    s.prepare();
    const int64_t t0 = plat_now_ns();
    s.run(cpu);
    return (double)(plat_now_ns() - t0) / (double)CALLS;
}
static Pair alternate(const Side &side, const Side &reference)
{
    CPUState *cpu = psx_cpu_context();
    Pair best = {1e30, 1e30};
    for (int r = 0; r < ROUNDS; r++) {
        const double ref = round_ns(reference, cpu), own = round_ns(side, cpu);
        if (ref < best.reference) best.reference = ref;
        if (own < best.side) best.side = own;
    }
    return best;
}

static void BM_tick_counter_read(benchmark::State &state)
{
    for (auto _ : state) benchmark::DoNotOptimize(plat_ticks());
}
static void BM_pacer_clock_read(benchmark::State &state)
{
    for (auto _ : state) benchmark::DoNotOptimize(pacer_now_ns());
}

BENCHMARK(BM_empty_call);
BENCHMARK(BM_dispatch_no_enabled_link);
BENCHMARK(BM_call_by_address);
BENCHMARK(BM_two_links);
BENCHMARK(BM_two_links_untimed);
BENCHMARK(BM_tick_counter_read);
BENCHMARK(BM_pacer_clock_read);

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
    // Millions of entries within one VBL are the point here, not a hang.
    setenv("TINDREL_HANG_THRESHOLD", "0", 1);
    tindrel_recomp_register(&MODULE);
    psx_override_hook_set(hook);
    // Two links at FN, both switched off until the two-link case; the no-link case asks OTHER.
    mod_override_chain_add(FN, link_fn, "a");
    mod_override_chain_add(FN, link_fn, "b");
    links_enabled(0);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    const Pair idle = alternate(Side{no_links, run_idle_dispatch}, Side{no_links, run_empty});
    const Pair chain = alternate(Side{two_links, run_calls}, Side{no_links, run_calls});
    const Pair timing = alternate(Side{two_links, run_calls}, Side{two_links_untimed, run_calls});
    mod_override_set_timing_for_tests(1);
    printf("dispatch with no enabled link vs an empty call: +%.2f ns (%.2f vs %.2f ns; goal <= 2 ns)\n",
           idle.side - idle.reference, idle.side, idle.reference);
    printf("two links calling base() vs call_by_address: ratio %.2f (%.2f vs %.2f ns; goal <= 3x)\n",
           chain.side / chain.reference, chain.side, chain.reference);
    printf("two links timed on every call vs the untimed chain: ratio %.2f (%.2f vs %.2f ns, +%.2f ns a call)\n",
           timing.side / timing.reference, timing.side, timing.reference, timing.side - timing.reference);
    const double ticks = keep.real["BM_tick_counter_read"], pacer = keep.real["BM_pacer_clock_read"];
    if (ticks > 0 && pacer > 0)
        printf("its six clock reads: %.1f ns on the tick counter (%.2fx the untimed chain), %.1f ns on the "
               "pacer clock (%.2fx)\n",
               6 * ticks, 6 * ticks / timing.reference, 6 * pacer, 6 * pacer / timing.reference);
    benchmark::Shutdown();
    return 0;
}
