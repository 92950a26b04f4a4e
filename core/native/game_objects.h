// core/native/game_objects.h: this game's object identity and tick capture. A guest object
// address becomes a frame-stable key (its level-object slot with the slot's generation, a gem
// flyout entry, a text moby, its rank among the records of its class below the primitive
// buffer's end, or the address itself); once a tick the game's own object families are
// snapshotted into the object tracker under those keys; the first n pool objects named by the
// game are the lead objects, interpolated linearly only. Guest reads through psx_guest_ptr.
// Simulation thread only.
#pragma once
#include <cstdint>

enum : uint32_t {
    KELTO_SLOT_COUNT = 128,
    KELTO_OBJECT_BYTES = 88,
    KELTO_KEY_SLOT = 0x60000000u,
    KELTO_KEY_FLYOUT = 0xA0000000u,
    KELTO_KEY_CLASS_RANK = 0x40000000u,
};

// The frame-stable key of a guest object (the address itself when no rule applies).
uint32_t kelto_object_key(uint32_t object);
// The game tick callback of the object tracker's per-tick capture: the slot bookkeeping, then
// the special objects, particles, glow and sparkle records, the shaded mobys, the mobys drawn
// in the last canonical moby pass and the effect record.
void kelto_capture_tick_objects(void);
// One of the first n pool objects, n the game's lead count (1..8).
bool canon_object_is_lead(uint32_t object);
int kelto_is_lead_object(uint32_t object);

// The slot tables as the last tick capture left them (tests and the census).
uint8_t kelto_slot_generation(uint32_t slot);
uint8_t kelto_slot_occupancy(uint32_t slot);

// Tests: the slot tables back to zero.
void game_objects_reset_for_tests(void);
