// core/host/app/state_registry.h: the guest-state registry: the game's table of the guest RAM
// regions that make up its gameplay state, and the gameplay hash over them (FNV-1a 64, one
// value per row and one over all). Registered once before the run loop; read on the
// simulation thread.
#pragma once
#include <cstddef>
#include <cstdint>

enum StateRegionKind : uint32_t {
    STATE_REGION_PLAIN = 0,         // [address, address + size)
    STATE_REGION_POINTER = 1,       // base = the word at address, length size
    STATE_REGION_POINTER_END = 2,   // end pointer at second: min(size, end - base), 0 below base
    STATE_REGION_POINTER_COUNT = 3, // count at second: count x stride when below size, else size
    STATE_REGION_SCAN = 4,          // records of stride until byte (second & 0xFF) of a record
                                    // equals (second >> 8) & 0xFF; the terminator not counted
};

enum { STATE_REGION_KIND_COUNT = 5 };

// One region, fields in the table's order. Addresses are guest addresses; a pointer read from
// RAM is masked to the 2 MiB RAM; a pointer variable outside RAM or holding 0 gives nothing.
struct StateRegion {
    uint32_t kind;                  // StateRegionKind
    uint32_t address;
    uint32_t size;                  // length (plain, pointer) or upper bound (the others)
    uint32_t second;                // end or count variable, or the scan's terminator
    uint32_t stride;                // record size and the period of per-record exclusions
    const char *name;
    const uint16_t *exclude;        // byte offsets inside the region the hash skips
    uint16_t exclude_count;
    uint8_t per_record;             // exclusions compared with the offset mod stride
    uint8_t cd_transient;           // the trace verifier's tolerances
    uint8_t gameplay_neutral;
    uint8_t host_precision;
    uint8_t constant_ok;
    int32_t ratchet;                // -1: none
};

// The FNV-1a 64 offset basis and prime.
constexpr uint64_t STATE_FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t STATE_FNV_PRIME = 0x100000001b3ull;

// Stores the table for the run (rows must stay valid while registered; null or 0 clears it).
// 0, or -1 when out of memory (logged, tag "state-registry"; the table is then empty).
// Before the run loop.
int host_register_state_registry(const StateRegion *rows, size_t count, uint64_t layout_hash);
// The gameplay hash of guest RAM now: the FNV-1a 64 of every row's included bytes in table
// order; per_row (optional, one entry per row) gets each row's own hash, 0 for a row that
// contributed nothing. With no rows: the offset basis.
uint64_t host_gameplay_hash(uint64_t *per_row);
// The registered table: its rows, their count and its layout hash.
const StateRegion *host_state_registry_rows(void);
size_t host_state_registry_count(void);
uint64_t host_state_registry_layout_hash(void);
// The region a row covers now: the RAM offset of its base and its length after clipping to
// RAM (0 when empty).
void host_state_region_extent(const StateRegion *row, uint32_t *ram_offset, uint64_t *length);
