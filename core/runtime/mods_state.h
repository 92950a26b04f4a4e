// core/runtime/mods_state.h: what savestates, snapshots, rewind and run-ahead use of the mod
// system: the guest arena and its ledger, the mod-set generation, the mods' capability
// postures and savestate requests, and the WAD overlay's read sector; as the table the mod
// system registers once at boot. Without a table (no mod system yet), or for a null entry: no
// arena (0 bytes, an empty ledger), generation 0, every mod capable, no request, read sector 0, the movie state dropped.
// Simulation thread.
#pragma once
#include <cstdint>

struct OpsIdleList;

struct ModStateOps {
    // The arena's check that nothing wrote into its immutable part (label names the caller).
    void (*guest_arena_check_immutable)(const char *label);
    // The arena's used bytes from its base, and their restore.
    uint32_t (*guest_arena_used)(void);
    const uint8_t *(*guest_arena_base)(void);
    void (*guest_arena_restore_bytes)(const uint8_t *bytes, uint32_t count);
    // The ledger section of a savestate file: its size, its bytes; a loaded section checked
    // against the live ledger (0 accepted, -1 refused with a log line), then applied.
    uint32_t (*arena_ledger_size)(void);
    int (*arena_ledger_write)(uint8_t *out, uint32_t size);
    int (*arena_ledger_load)(const uint8_t *in, uint32_t size);
    void (*arena_ledger_apply)(const uint8_t *in, uint32_t size);
    // Changes whenever the set of enabled mods changes.
    uint32_t (*mods_generation)(void);
    // 1 when every enabled code mod declares a run-ahead (state) posture, else 0 with the first
    // mod that does not (its name, or null when unknown).
    int (*mods_runahead_capable)(const char **first_incapable);
    int (*mods_rewind_capable)(const char **first_incapable);
    // A mod's pending savestate request, taken: 0 none, 1 save, 2 load, with the slot.
    int (*mod_savestate_take_request)(uint32_t *slot);
    // The WAD overlay's CD read sector, saved with the game's extra state.
    uint32_t (*wadmod_get_read_sector)(void);
    void (*wadmod_set_read_sector)(uint32_t sector);
    // The movie playback state of this frame (valid: a movie is loaded; frame: its row;
    // length: its frames; playing: the row drives the pad), handed over every due VBL.
    void (*mods_set_movie_state)(int valid, int64_t frame, int64_t length, int playing);
};
// Copies the table; null entries (or a null table) take the answers above.
void mods_state_set_ops(const ModStateOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void mods_state_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const ModStateOps *mods_state(void);
