// core/mods/sdk_symbols.cpp: see sdk_symbols.h.
#include "core/mods/sdk_symbols.h"
#include <atomic>

struct SymbolTable {        // written at start-up; the crash report reads it from any thread
    std::atomic<const SdkSymbol *> rows;
    std::atomic<int> count;
};
static SymbolTable s_syms;

enum : uint32_t { MAX_DISTANCE = 0xFFFF };

void sdk_symbols_install(const SdkSymbol *rows, int count)
{
    if (!rows || count <= 0) {
        rows = nullptr;
        count = 0;
    }
    s_syms.count.store(0);
    s_syms.rows.store(rows);
    s_syms.count.store(count);
}

// The rows are sorted by name, so the nearest address is a linear scan.
const char *sdk_symbol_for_address(uint32_t guest_addr, uint32_t *offset)
{
    const SdkSymbol *rows = s_syms.rows.load();
    const int count = s_syms.count.load();
    if (!rows || count <= 0 || guest_addr == 0) return nullptr;
    const SdkSymbol *best = nullptr;
    for (int i = 0; i < count; i++) {
        const SdkSymbol &r = rows[i];
        if (r.guest_addr > guest_addr || !r.name) continue;
        if (!best || r.guest_addr > best->guest_addr ||
            (r.guest_addr == best->guest_addr && best->legacy && !r.legacy))
            best = &r;
    }
    if (!best || guest_addr - best->guest_addr > MAX_DISTANCE) return nullptr;
    if (offset) *offset = guest_addr - best->guest_addr;
    return best->name;
}
