// arena_ledger_fuzz: the fuzzer's bytes as the "arena" section of a savestate, checked against a
// live ledger of two allocations and a stream handle and then applied, as the savestate reader
// does. Nothing may read past the section or write past the arena.
#include "core/host/base/log.h"
#include "core/mods/mod_arena.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int once;
    if (!once) {
        once = 1;
        tindrel_log_parse_levels("*:error");
    }
    if (size > 0xFFFFFFFFu) return 0;
    guest_arena_reset();
    guest_arena_alloc(100, 0, 0, nullptr, "fuzz");
    guest_arena_alloc(200, 16, ARENA_FLAG_IMMUTABLE, nullptr, "fuzz");
    guest_arena_stream_handle(0x80040000u, "fuzz");
    if (arena_ledger_load(data, (uint32_t)size) == 0) {
        arena_ledger_apply(data, (uint32_t)size);
        guest_arena_check_immutable("fuzz");
    }
    return 0;
}
