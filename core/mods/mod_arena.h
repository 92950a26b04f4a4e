// core/mods/mod_arena.h: the guest arena, 8 MiB of host memory mapped at 0x80700000 that mods
// and the game API hand to guest code, and its ledger. Every allocation and stream handle is a
// ledger row named by its owner and the owner's call number; each entry call restarts its
// owner's numbering, so a reloaded mod (or a loaded state) gets the same addresses again. The
// ledger travels in savestates ("arena" section) and refuses a state whose rows disagree with
// the running mods'. Simulation thread.
#pragma once
#include <cstdint>

enum {
    GUEST_ARENA_BASE = 0x80700000u,
    GUEST_ARENA_BYTES = 0x800000u,
    ARENA_OWNER_BYTES = 64,
    ARENA_ROW_BYTES = 92,    // a ledger row in the savestate section
    ARENA_HEADER_BYTES = 12, // version, row count, used bytes
    ARENA_VERSION = 3,
    ARENA_FLAG_IMMUTABLE = 1,
};

// 1 when the arena is live; registers it on the first call (and never retries after a failure).
int guest_arena_init(void);
// A zeroed (or, on a replay, kept) block: its guest address and host pointer, 0 and null on
// refusal. alignment 0 means 8; a size of 0 or above 8 MiB, an alignment that is not a power of
// two or an empty owner give 0 without a message.
uint32_t guest_arena_alloc(uint32_t size, uint32_t alignment, uint32_t flags, void **out_host, const char *owner);
// A stream handle (1..0x7FFF) bound to guest_addr, 0 on refusal.
uint32_t guest_arena_stream_handle(uint32_t guest_addr, const char *owner);
// Before every entry call of owner: its call numbers start again at 0.
void guest_arena_restart_owner(const char *owner);
// The cursor, the buffer (null before the arena is live) and the snapshots' restore of bytes.
uint32_t guest_arena_used(void);
const uint8_t *guest_arena_base(void);
void guest_arena_restore_bytes(const uint8_t *bytes, uint32_t count);
// Warns once per row when an IMMUTABLE block's bytes changed since first seen (place: where).
void guest_arena_check_immutable(const char *place);

// The savestate section: its size, its bytes (0, or -1 when size is not the section's size),
// the check before anything is restored (0 accept, -1 refuse, logged) and the apply after.
uint32_t arena_ledger_size(void);
int arena_ledger_write(uint8_t *out, uint32_t size);
int arena_ledger_load(const uint8_t *in, uint32_t size);
void arena_ledger_apply(const uint8_t *in, uint32_t size);

// Ledger rows (tests and the census).
uint32_t guest_arena_row_count(void);
// Unmaps and forgets everything (tests).
void guest_arena_reset(void);
