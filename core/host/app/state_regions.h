// core/host/app/state_regions.h: the game's guest-state table as a file:
// "gameplay_state_regions.toml", one [[region]] table per row (name, kind, address, size,
// second, stride, exclude, per_record, cd_transient, gameplay_neutral, host_precision,
// constant_ok, ratchet), and its layout hash.
#pragma once
#include "core/host/app/state_registry.h"
#include <cstddef>
#include <cstdint>

enum { STATE_REGIONS_FILE_MAX_BYTES = 1 << 20 };

// A table read from text; owns its rows, names and exclusion lists.
struct StateRegionTable {
    StateRegion *rows;
    size_t count;
    uint64_t layout_hash;
};

// Parses text (source names it in messages). A bad row refuses the whole table: -1 with one
// line naming the row and why (tag "state-registry"), *out untouched. 0 with the table
// (possibly empty: no [[region]] at all).
int state_regions_parse(const char *text, size_t len, const char *source, StateRegionTable *out);
// Reads and parses path: 0, 1 when the file does not exist (nothing logged, *out empty), -1
// refused (logged).
int state_regions_load(const char *path, StateRegionTable *out);
void state_regions_free(StateRegionTable *t);
// FNV-1a 64 over every row's fields in table order (numbers little-endian, names with their
// terminating zero).
uint64_t state_regions_layout_hash(const StateRegion *rows, size_t count);
