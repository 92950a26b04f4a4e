// core/native/interp_objects.h: the object tracker. Per game object, keyed by a frame-stable
// identity (normally its guest address), the last three distinct snapshots of its record with
// their capture times, in an open-addressing table (linear probing, a power-of-two capacity).
// Once per tick the per-tick capture walks the game's object pool, the game adapter's own
// objects and the texture-animation list, snapshots each live object and drops the objects not
// seen; the render paths look objects up by key. Simulation thread only, no locks.
#pragma once
#include "core/native/interp_capture.h"
#include <cstdint>

enum : uint32_t {
    INTERP_OBJ_DEFAULT_RECORD_BYTES = 88,
    INTERP_OBJ_DEFAULT_CAPACITY = 4096,
    INTERP_OBJ_MAX_CAPACITY = 1u << 30,
    INTERP_OBJ_POOL_RESERVE = 512, // the pool walk visits at most capacity minus this
};

// One table slot. The three buffers point into the table's storage (record size bytes each)
// and stay with their slot; a slot with key 0 is empty.
struct InterpRecord {
    uint32_t key;
    uint8_t pair_valid;  // previous holds an earlier distinct snapshot
    uint8_t seen;        // captured during the current tick
    uint8_t older_valid; // older holds a snapshot before the previous one
    uint16_t length;     // bytes held in current
    uint8_t *previous, *current, *older;
    int64_t previous_time_ns, current_time_ns, older_time_ns; // previous 0: none
};
static_assert(sizeof(InterpRecord) == 64, "64-byte slots");

// Stores the per-tick capture; record_bytes 0 means 88, capacity 0 means 4096, else raised to
// the next power of two of at least 2 (1 stays 1; at most 2^30). A table of another shape is
// freed and a new one allocated.
void interp_obj_configure(InterpTickFn per_tick, uint32_t record_bytes, uint32_t capacity);
// Allocates the table, the compaction table and their storage, zeroed; on any failure frees
// all four and returns false (lookups null, captures try again).
bool interp_obj_alloc(void);
// Configures the tracker with per_tick as its per-tick capture (as interp_obj_configure).
void interp_obj_set_tick_callback(InterpTickFn per_tick, uint32_t record_bytes, uint32_t capacity);
// The game adapter's own per-tick capture, run by the default tick between the pool walk and
// the texture-animation list (null: none).
void interp_obj_set_game_tick(InterpTickFn game_tick);
// Runs the per-tick capture while tick capture is enabled (interp_capture_enabled).
void interp_obj_tick(void);

void interp_obj_begin_tick(void);
// Records one snapshot of key (0 and null bytes are ignored; length cut to the record size).
void interp_obj_capture(uint32_t key, const void *bytes, uint32_t length);
// Drops the objects not seen this tick and rehashes the rest in slot order.
void interp_obj_end_tick(void);
// Empties every slot (buffers stay) and zeroes the counters.
void interp_obj_reset(void);

// The record of key; null for key 0, without a table, or when absent.
InterpRecord *interp_obj_find(uint32_t key);
// The slot holding key (found) or the first empty slot on its probe path; the capacity when
// there is no table or the table is full without it.
uint32_t interp_obj_probe(uint32_t key, bool *found);
// Copies every field but dst's own three buffer pointers, and the three buffers' contents.
void interp_obj_copy(InterpRecord *dst, const InterpRecord *src);
// The capture time the frame loop published for this tick, else pacer_now_ns.
int64_t interp_obj_clock_ns(void);
uint32_t interp_obj_record_size(void);
uint32_t interp_obj_capacity(void);
// The latest instant interpolation or extrapolation may serve: the latest capture time plus
// the tick period, raised to 2 x current - previous of any paired object with previous 0 <
// previous < current.
int64_t interp_obj_horizon_ns(void);
// Counters of the last tick; each output optional.
void interp_obj_stats(int *tracked, int *paired, int *spawned, int *despawned);

// The default per-tick capture: begin, the pool walk, the game tick, the texture-animation
// list, end, then the TINDREL_INTERP_OBJDBG line.
void interp_obj_tick_default(void);
// The game's object pool through the profile: records from the first (read through the pool
// variable unless object_pool_option), at most capacity - 512, stopping at an unmapped record or
// the end marker, skipping inactive (bit 7) states.
void interp_capture_level_objects(void);
// The dormant effect families' walkers (older particles, glint, glow, zap); nothing calls it.
void interp_capture_extra_pools(void);

// Tests: the next allocations fail while on.
void interp_obj_fail_alloc_for_tests(bool on);
// Tests: frees the tables and forgets the configuration.
void interp_obj_reset_for_tests(void);
