// core/mods/sdk_symbols.h: the SDK symbol table: the game's function and data names with their
// guest addresses, as the program installs it at start-up; looked up by address for the crash
// report. The table is the caller's (static) array and is only read here.
#pragma once
#include <cstdint>

struct SdkSymbol {
    const char *name;
    uint32_t guest_addr;
    uint32_t legacy;        // 1: an old name of a function that now bears another name
};

// Installs rows (count of them, sorted by name; null or 0 uninstalls). The rows must stay
// valid while installed. Start-up, before other threads read the table.
void sdk_symbols_install(const SdkSymbol *rows, int count);
// The name of the nearest symbol at or below guest_addr (on equal addresses a non-legacy row
// wins), with the distance in *offset; null when no table is installed, the address is 0, no
// row lies at or below it, or the distance exceeds 0xFFFF. No allocation, no lock: the crash
// report calls it.
const char *sdk_symbol_for_address(uint32_t guest_addr, uint32_t *offset);
