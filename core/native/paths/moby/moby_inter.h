// core/native/paths/moby/moby_inter.h: the moby path between the game's ticks: the in-between present
// that re-extracts the regular and specular passes from the game's draw list (with the
// present's camera, the objects' interpolated positions and each moby's pose blended between
// its two last snapshots) and re-routes the shaded pass; occluded mobys culled by their cached
// rectangles, small mobys extracted once per canonical epoch and then only shifted ("hold");
// and the interpolation offsets the object shadows add. Simulation thread, on the host side of
// the fiber switch with the sub-tick view installed.
#pragma once
#include <cstdint>

struct CPUState;

enum : int32_t {
    MOBY_HOLD_ENTRIES = 512,
    MOBY_HOLD_TRIS = 32768,
    MOBY_HELD_DRAWS = 1024,
};

// One small moby's triangles captured for the rest of a canonical epoch.
struct MobyHoldEntry {
    uint32_t moby, epoch, first, count;
    uint32_t special; // 1 when captured by the specular re-extraction
    double screen_x, screen_y, depth, scale;
    int16_t tag_word;
    uint8_t tag_byte;
};

// The run counters of the re-extraction.
struct MobyInterCounters {
    long seen, culled;
    long crossfaded, snapped, held_switch;
    long hold_draws;
    long dec_us, fld_us; // pulls and staging, timed with TINDREL_MOBY_TIER_DBG
};

// The in-between present: REG, specular ("SP") and, when the table has one, SIM re-extracted, then
// the shaded pass re-routed; nothing unless the native renderer owns the display.
void moby_native_inter(CPUState *cpu);
// Re-extracts one pass ("REG" or "SP..."); the number of draw-list records kept.
int moby_native_interp(CPUState *cpu, const char *name);
// (previous - current) x (1 - f) of the tracked moby's position words: 1, else zeros and 0.
int moby_native_interp_offset(uint32_t moby, double out[3]);
// The same for the unsigned 16-bit field at offset of its snapshots; 0 past the record, without
// a pair, or when either value is 0.
int moby_native_interp_u16_offset(uint32_t moby, uint32_t offset, double *out);

// TINDREL_MOBY_HOLD_PX, read once: 10 unset, 0 (no hold) for 0 or less.
int32_t moby_native_hold_px(void);
const MobyHoldEntry *moby_native_hold_entries(int32_t *count);
MobyInterCounters moby_native_inter_counters(void);

// Tests: the hold store, the counters and the switches.
void moby_native_inter_reset_for_test(void);
