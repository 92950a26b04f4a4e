// core/ui/write_census.h: the guest write census: every guest store into chosen address ranges
// (TINDREL_WRITE_CENSUS) logged as a CSV row with the storing code's return address and the
// active overlay. It wraps the CPU context's store callbacks once, before the game's first tick,
// and chains to the ones it found, so the guest sees no difference. Game fiber.
#pragma once
#include <cstdint>

struct CPUState;

enum { WRITE_CENSUS_RANGES_MAX = 8 };

struct WriteCensusRange {
    uint32_t lo, hi; // inclusive, hi >= lo
};

// "lo..hi[,lo..hi]..." in hexadecimal, at most max ranges; a malformed piece ends the parsing.
// The ranges read.
int write_census_parse(const char *text, WriteCensusRange *out, int max);
// Parses TINDREL_WRITE_CENSUS, creates the CSV (TINDREL_WRITE_CENSUS_OUT, else
// "write-census.csv"), wraps the callbacks and registers the exit summary. Nothing without the
// switch, a parsed range or the file; a second call while installed does nothing.
void write_census_install(CPUState *cpu);
// The wrappers: log the store, then call the callback found at install with the same arguments.
void write_census_store32(CPUState *cpu, uint32_t addr, uint32_t value);
void write_census_store16(CPUState *cpu, uint32_t addr, uint32_t value);
void write_census_store8(CPUState *cpu, uint32_t addr, uint32_t value);
void write_census_store_left(CPUState *cpu, uint32_t addr, uint32_t value);
void write_census_store_right(CPUState *cpu, uint32_t addr, uint32_t value);
// One row when [addr, addr + size - 1] overlaps a range (the first such range; one row at most).
void write_census_log_store(uint32_t addr, uint32_t size, uint32_t value);
// Puts the callbacks back, writes the file out and prints the row count. Harmless when not
// installed.
void write_census_summary(void);
int write_census_active(void);
