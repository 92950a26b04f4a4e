// core/mods/sdk_symbols.h: the SDK symbol table: the game's function and data names with their
// guest addresses, as the program installs it at start-up from "recomp/manifest/sdk_symbols.txt"
// beside it; looked up by name for the mods' overrides and by address for the crash report.
#pragma once
#include <cstddef>
#include <cstdint>

struct SdkSymbol {
    const char *name;
    uint32_t guest_addr;
    uint32_t legacy;        // 1: an old name of a function that now bears another name
};

// Installs rows (count of them, sorted by name; null or 0 uninstalls). The rows must stay
// valid while installed. Start-up, before other threads read the table.
void sdk_symbols_install(const SdkSymbol *rows, int count);
// 1 while a table is installed.
int sdk_symbols_installed(void);
// The row named name (bisection over the sorted rows), or null.
const SdkSymbol *sdk_symbol_lookup(const char *name);
// The name of the nearest symbol at or below guest_addr (on equal addresses a non-legacy row
// wins), with the distance in *offset; null when no table is installed, the address is 0, no
// row lies at or below it, or the distance exceeds 0xFFFF. No allocation, no lock: the crash
// report calls it.
const char *sdk_symbol_for_address(uint32_t guest_addr, uint32_t *offset);

// Reads symbol-list text: one "NAME 0xADDR" a line, optionally followed by " legacy"; blank
// lines and lines starting with '#' are skipped. The rows go sorted by name into one block the
// caller frees with free() (names point into it), their count into *count. 0, or -1 for a line
// that is none of these or a name listed twice (logged with the line number under "mods").
int sdk_symbols_parse(const char *text, size_t size, const char *path, SdkSymbol **rows, int *count);
// Reads the file and installs its rows for the rest of the run. 0; -1 when the file is missing
// (silently: no table) or refused (logged). Start-up.
int sdk_symbols_load_file(const char *path);
