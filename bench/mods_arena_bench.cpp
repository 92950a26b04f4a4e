// bench/mods_arena_bench.cpp: the guest arena's savestate section at its fullest (8192 ledger
// rows, 8 MiB of arena bytes) written and then applied, against memcpy of the same number of
// bytes. Rounds of the two alternate so a busy machine slows both alike; each side counts its
// median round. One line: "mods_arena_bench: write+apply %.2f GB/s, memcpy %.2f GB/s, %.2fx".
#include "core/host/base/log.h"
#include "core/mods/mod_arena.h"
#include "core/platform/clock.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

int main()
{
    tindrel_log_parse_levels("*:error");
    enum { ROWS = 8192, ROUNDS = 9 };
    for (int i = 0; i < ROWS; i++)
        if (!guest_arena_alloc((size_t)GUEST_ARENA_BYTES / (size_t)ROWS, 8, 0, nullptr, "bench")) {
            fprintf(stderr, "mods_arena_bench: allocation %d failed\n", i);
            return 1;
        }
    const uint32_t size = arena_ledger_size();
    std::vector<uint8_t> section(size), from(size, 0x5A), to(size);
    std::vector<double> ledger_ns, copy_ns;
    for (int r = 0; r < ROUNDS; r++) {
        int64_t t0 = plat_now_ns();
        if (arena_ledger_write(section.data(), size) != 0 || arena_ledger_load(section.data(), size) != 0) {
            fprintf(stderr, "mods_arena_bench: the section did not round-trip\n");
            return 1;
        }
        arena_ledger_apply(section.data(), size);
        ledger_ns.push_back((double)(plat_now_ns() - t0));
        t0 = plat_now_ns();
        memcpy(to.data(), from.data(), size);
        copy_ns.push_back((double)(plat_now_ns() - t0));
        if (to[size / 2] != 0x5A) return 1;
    }
    std::sort(ledger_ns.begin(), ledger_ns.end());
    std::sort(copy_ns.begin(), copy_ns.end());
    const double ledger = (double)size / ledger_ns[ROUNDS / 2], copy = (double)size / copy_ns[ROUNDS / 2];
    printf("mods_arena_bench: write+apply %.2f GB/s, memcpy %.2f GB/s, %.2fx (%u rows, %u bytes)\n", ledger, copy,
           ledger / copy, ROWS, size);
    return 0;
}
