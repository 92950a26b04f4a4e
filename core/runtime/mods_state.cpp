// core/runtime/mods_state.cpp: the mod system's state services as savestates use them, with
// the answers of a run without mods until the mod system registers its table.
#include "core/runtime/mods_state.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/runtime/ops_take.h"

// Holds the one table of function pointers, s_ops, through which savestate code reaches the mod
// system. It starts as a copy of NO_MODS, whose entries are the small functions defined first.
// Registration rebuilds it from those defaults plus the caller's non-null entries, so code that
// gets it from mods_state can call an entry without a null test. The idle listing is handed s_ops
// and NO_MODS together, entry by entry.
static void no_check(const char *) {}
// Shared by four entries: arena bytes used, ledger size, mod generation and read sector.
static uint32_t no_u32(void)
{
    return 0;
}
// Null goes with a used count of 0, so there are no bytes to read through it.
static const uint8_t *no_base(void)
{
    return nullptr;
}
static void no_restore(const uint8_t *, uint32_t) {}
// Agrees with the ledger size of 0: writing 0 bytes succeeds, while 16 bytes would give -1 and
// leave the buffer untouched.
static int no_write(uint8_t *, uint32_t size)
{
    return size == 0 ? 0 : -1;
}
// No arena runs: only an empty ledger matches.
static int no_ledger_load(const uint8_t *, uint32_t size)
{
    if (size == 0) return 0;
    tindrel_logf(TD_LOG_ERROR, "savestate",
                 "arena section of %u bytes, but this run has no guest arena", size);
    return -1;
}
static void no_apply(const uint8_t *, uint32_t) {}
static int all_capable(const char **first)
{
    // Clears the caller's name pointer, so no stale mod name remains beside the answer 1.
    if (first) *first = nullptr;
    return 1;
}
static int no_request(uint32_t *)
{
    // The slot is left unwritten, so a caller may read it only after a nonzero answer.
    return 0;
}
static void no_set_sector(uint32_t) {}
static void no_movie_state(int, int64_t, int64_t, int) {}

// A field left out here would be null and break the promise of mods_state; a new one also needs
// its line in the two functions below.
static const ModStateOps NO_MODS = {
    .guest_arena_check_immutable = no_check,
    .guest_arena_used = no_u32,
    .guest_arena_base = no_base,
    .guest_arena_restore_bytes = no_restore,
    .arena_ledger_size = no_u32,
    .arena_ledger_write = no_write,
    .arena_ledger_load = no_ledger_load,
    .arena_ledger_apply = no_apply,
    .mods_generation = no_u32,
    .mods_runahead_capable = all_capable,
    .mods_rewind_capable = all_capable,
    .mod_savestate_take_request = no_request,
    .wadmod_get_read_sector = no_u32,
    .wadmod_set_read_sector = no_set_sector,
    .mods_set_movie_state = no_movie_state,
};
static ModStateOps s_ops = NO_MODS; // filled by mods_state_set_ops

void mods_state_set_ops(const ModStateOps *ops)
{
    // Starting from the defaults drops entries of an earlier registration: a second table that
    // sets only mods_generation leaves the other entries idle.
    s_ops = NO_MODS;
    if (!ops) return;
    ops_take(&s_ops.guest_arena_check_immutable, ops->guest_arena_check_immutable);
    ops_take(&s_ops.guest_arena_used, ops->guest_arena_used);
    ops_take(&s_ops.guest_arena_base, ops->guest_arena_base);
    ops_take(&s_ops.guest_arena_restore_bytes, ops->guest_arena_restore_bytes);
    ops_take(&s_ops.arena_ledger_size, ops->arena_ledger_size);
    ops_take(&s_ops.arena_ledger_write, ops->arena_ledger_write);
    ops_take(&s_ops.arena_ledger_load, ops->arena_ledger_load);
    ops_take(&s_ops.arena_ledger_apply, ops->arena_ledger_apply);
    ops_take(&s_ops.mods_generation, ops->mods_generation);
    ops_take(&s_ops.mods_runahead_capable, ops->mods_runahead_capable);
    ops_take(&s_ops.mods_rewind_capable, ops->mods_rewind_capable);
    ops_take(&s_ops.mod_savestate_take_request, ops->mod_savestate_take_request);
    ops_take(&s_ops.wadmod_get_read_sector, ops->wadmod_get_read_sector);
    ops_take(&s_ops.wadmod_set_read_sector, ops->wadmod_set_read_sector);
    ops_take(&s_ops.mods_set_movie_state, ops->mods_set_movie_state);
}

void mods_state_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, guest_arena_check_immutable);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, guest_arena_used);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, guest_arena_base);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, guest_arena_restore_bytes);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, arena_ledger_size);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, arena_ledger_write);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, arena_ledger_load);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, arena_ledger_apply);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, mods_generation);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, mods_runahead_capable);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, mods_rewind_capable);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, mod_savestate_take_request);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, wadmod_get_read_sector);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, wadmod_set_read_sector);
    OPS_IDLE_NOTE(out, s_ops, NO_MODS, mods_set_movie_state);
}

const ModStateOps *mods_state(void)
{
    // The address stays the same across registrations, so a pointer fetched earlier sees the new
    // entries.
    return &s_ops;
}
