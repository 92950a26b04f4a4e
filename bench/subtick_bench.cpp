// bench/subtick_bench.cpp: the sub-tick view's costs, each as a ratio against a reference
// measured in the same run (above 1 is faster than the reference):
//  - 1,000,000 read32 through the view's callback with 2,048 spans staged, against the default
//    read32 on the same addresses (half of them inside a span, half between spans);
//  - 1,000,000 read32 through the view of a region no span touches while 16 small spans are
//    staged elsewhere (a present's camera and state rows while the paths walk their records),
//    against the default read32 on the same addresses;
//  - staging 2,048 spans of 128 bytes (one present's span limit, 256 KiB), against memcpy of
//    the same bytes.
#include "bench/bench_pair.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

const uint32_t BASE = 0x80040000u;
const uint32_t SPANS = 2048, SPAN_BYTES = 128, STRIDE = 256; // a gap of 128 between spans

void stage_all(void)
{
    for (uint32_t i = 0; i < SPANS; i++) subtick_view_stage(BASE + i * STRIDE, SPAN_BYTES);
}

volatile uint32_t s_sink;

void reads(CPUState *cpu)
{
    std::mt19937 rng(58);
    std::vector<uint32_t> addrs(1000000);
    for (uint32_t &a : addrs) a = BASE + (rng() % (SPANS * STRIDE / 4)) * 4;
    subtick_view_begin(cpu);
    stage_all();
    psx_read32_fn view = cpu->read32;
    double t_view, t_plain;
    bench_best_pair(
        1,
        [&] {
            uint32_t sum = 0;
            for (uint32_t a : addrs) sum += view(cpu, a);
            s_sink = sum;
        },
        [&] {
            uint32_t sum = 0;
            for (uint32_t a : addrs) sum += psx_read32(cpu, a);
            s_sink = sum;
        },
        &t_view, &t_plain);
    subtick_view_end(cpu);
    printf("1,000,000 read32 through the view (%u spans staged): %.3f ms, %.2fx the default "
           "read32\n",
           SPANS, t_view * 1e3, t_plain / t_view);
}

void reads_elsewhere(CPUState *cpu)
{
    const uint32_t REGION = 0x80100000u, REGION_BYTES = 512 * 1024;
    std::mt19937 rng(59);
    std::vector<uint32_t> addrs(1000000);
    for (uint32_t &a : addrs) a = REGION + (rng() % (REGION_BYTES / 4)) * 4;
    subtick_view_begin(cpu);
    for (uint32_t i = 0; i < 16; i++) subtick_view_stage(BASE + i * STRIDE, 64);
    psx_read32_fn view = cpu->read32;
    double t_view, t_plain;
    bench_best_pair(
        1,
        [&] {
            uint32_t sum = 0;
            for (uint32_t a : addrs) sum += view(cpu, a);
            s_sink = sum;
        },
        [&] {
            uint32_t sum = 0;
            for (uint32_t a : addrs) sum += psx_read32(cpu, a);
            s_sink = sum;
        },
        &t_view, &t_plain);
    subtick_view_end(cpu);
    printf("1,000,000 read32 through the view where no span lies (16 spans staged elsewhere): "
           "%.3f ms, %.2fx the default read32\n",
           t_view * 1e3, t_plain / t_view);
}

void staging(CPUState *cpu)
{
    std::vector<uint8_t> dst(SPANS * SPAN_BYTES);
    const uint8_t *ram = (const uint8_t *)psx_guest_ptr(BASE);
    double t_stage, t_copy;
    bench_best_pair(
        50,
        [&] {
            subtick_view_begin(cpu);
            stage_all();
            subtick_view_end(cpu);
        },
        [&] {
            for (uint32_t i = 0; i < SPANS; i++)
                memcpy(&dst[(size_t)i * SPAN_BYTES], ram + i * STRIDE, SPAN_BYTES);
        },
        &t_stage, &t_copy);
    printf("staging %u spans of %u bytes: %.3f ms, %.2fx memcpy of the bytes\n", SPANS, SPAN_BYTES,
           t_stage * 1e3, t_copy / t_stage);
}

} // namespace

int main()
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    for (uint32_t i = 0; i < SPANS * STRIDE; i++)
        ((uint8_t *)psx_guest_ptr(BASE))[i] = (uint8_t)(i * 13);
    reads(cpu);
    reads_elsewhere(cpu);
    staging(cpu);
    return 0;
}
