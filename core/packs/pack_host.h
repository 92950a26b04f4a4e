// core/packs/pack_host.h: what the packs use of the mod system and the frame loop, as the table
// the program registers once at boot (core/packs includes neither). Idle: no asset root, no mod
// enabled, never speculating, generation 0, no VRAM mirror. Simulation thread, except where an
// entry says so.
#pragma once
#include <cstdint>

struct OpsIdleList;

struct PackHostOps {
    // The mods' asset roots in registration order: the count, and a root's folder (its owner id
    // through owner, may be null).
    int (*mod_asset_root_count)(void);
    const char *(*mod_asset_root_get)(int index, const char **owner);
    int (*mod_enabled)(const char *id);
    // 1 while run-ahead runs a speculative frame.
    int (*runahead_speculating)(void);
    // Moves whenever a mod is toggled or reloaded.
    uint32_t (*mods_generation)(void);
    // The native renderer's VRAM mirror (1024 x 512 16-bit pixels, rows of 1024), or null. Read
    // by the texture packs' draw lookups on the render paths' threads.
    const uint16_t *(*vram_mirror)(void);
};
// Copies the table; null entries (or a null table) take the idle answers.
void packs_set_host_ops(const PackHostOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void packs_host_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const PackHostOps *pack_host(void);

// Why a pack folder the user named is no folder ("no such folder", "a file, not a folder", "a
// FIFO, not a folder", ...), or null when it is one. Reads the file type only: a FIFO is never
// opened. Any thread.
const char *pack_folder_refusal(const char *path);
