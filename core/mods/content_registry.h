// core/mods/content_registry.h: the content registry. It keeps the mods' custom levels (the
// [[level]] rows), host-registered level slots and level-ready hooks, and applies them from an
// override on the game's level-entry function: custom data in place of donor levels or back to
// stock, slot-mode levels time-sharing the free level id, warps, target totals, portal skies and
// the hooks. It knows no game: everything in guest memory goes through the LevelApi record and
// the GameOps table the game adapter registers. No lock: simulation thread, except that the
// developer overlay's accessors only read rows, set the pending warp or a row's mode.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct OpsIdleList;

// Where the game enters a level, which level is ready and which object classes are loaded.
struct LevelApi {
    uint32_t hook_addr;                                       // the level-entry function
    int32_t (*current_level)(CPUState *cpu);                  // the ready level id, 0 when none
    int32_t (*list_classes)(CPUState *cpu, uint16_t *out, int32_t capacity); // count, or -1
    // 1 when the game has compiled code for an overlay whose first word is magic, 0 when it
    // has none, -1 when that cannot be told (null: cannot be told).
    int32_t (*overlay_known)(uint32_t magic);
};

// The nine game operations, in table order (results as the game adapter documents them).
struct GameOps {
    int32_t (*enter_free_slot)(CPUState *cpu, int32_t donor);                  // 0: slot id or 0
    int32_t (*repoint_free_slot)(CPUState *cpu, int32_t donor);                // 1: 0 or -1
    int32_t (*set_level_data_size)(CPUState *cpu, int32_t level, uint32_t size); // 2: 0 or -1
    int32_t (*level_by_name)(const char *text);                                // 3: id or -1
    int32_t (*warp_to_level)(CPUState *cpu, int32_t level);                    // 4: 0 or -1
    int32_t (*read_level_data)(int32_t level, void *buffer, uint32_t capacity); // 5: size or -1
    int32_t (*set_level_title)(CPUState *cpu, int32_t level, const char *title); // 6: 0 or -1
    int32_t (*set_level_totals)(CPUState *cpu, int32_t level, int32_t dragons, int32_t gems,
                                int32_t eggs);                                 // 7: bytes or -1
    int32_t (*set_portal_sky)(CPUState *cpu, int32_t donor, const char *mod_dir, const char *stem,
                              int32_t active);                                 // 8: 0 or -1
};

// The wanted target totals of a custom level; -1 keeps the game's stock value.
struct LevelTotals {
    int32_t dragons, gems, eggs;
};

// The developer overlay's view of one row.
struct CustomLevelView {
    const char *name, *owner;
    int32_t donor, replace, occupant, level_id, playable;
};

typedef void (*LevelHookFn)(CPUState *cpu, int32_t level);

// The game's records; they must outlive the run. Boot thread, before mods load.
void content_set_level_api(const LevelApi *api);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void content_level_api_idle_entries(OpsIdleList *out);
void content_set_game_ops(const GameOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void content_game_idle_entries(OpsIdleList *out);

// One [[level]] row of a started mod. A row of the same owner and name already registered is
// refreshed in place (a hot reload hands its rows again). 0, or -1 (logged under tag).
int custom_levels_register(const char *owner, const char *name, const char *stem, const char *mod_dir,
                           const char *donor_text, int replace, const char *music, const char *title,
                           LevelTotals totals, const char *tag);
// Installs the level-entry override once. 0, or -1 without a LevelApi (logged under tag).
int content_registry_attach(const char *tag);
// The override itself.
void content_registry_level_hook(CPUState *cpu);
// Once a game tick: a game that has not entered a level ENTRY_WAIT_TICKS (600) ticks after the
// override went in has no level-entry function, and the registry says so once on the log when it
// holds custom levels.
void content_registry_tick(void);

// "<mod_dir>/levels/<stem>.<wad|ovl>", else the file of that folder whose name matches with
// A-Z folded. 0 with the path, or -1 with the default path left in out.
int custom_level_file_path(const char *mod_dir, const char *stem, int ovl, char *out, size_t capacity);
// The custom level whose files serve a level id: 1 with its folder and stem, else 0.
int custom_level_files_for(int32_t level, const char **mod_dir, const char **stem);
// The song of the custom level on a level id (its length through seconds), or null.
const char *custom_level_music(int level, double *seconds);
// 1 while the mod is inside a level of its own (its disable waits), else 0.
int mod_inside_own_level(const char *mod_id);

// The developer overlay's accessors; k counts in name order (A-Z folded).
int custom_level_count(void);
int custom_level_info(int k, CustomLevelView *out); // 1 or 0
// 0, -1 for no such row, or -2 when the game has no level-entry function (said once on the log;
// the caller tells the user, custom_level_no_entry_text).
int custom_level_select_warp(int k);
const char *custom_level_no_entry_text(void);
void custom_level_set_replace(int k, int replace);

// The loaded-class list: refreshed every tick, copied out (capacity entries at most; the whole
// count when out is null or capacity is not positive).
void content_refresh_class_list(CPUState *cpu);
int32_t content_class_list(int16_t *out, int32_t capacity);
// The stock data part of a level through the game operation: size, or -1.
int32_t content_read_level_data(int32_t level, void *buffer, uint32_t capacity);

// Host-side level slots and level-ready hooks.
int level_slot_register(const char *owner, const char *name, int32_t donor, const char *tag); // 0 or -1
int32_t level_slot_id(const char *owner, const char *name); // live id or -1
int32_t level_slot_enter(CPUState *cpu, int32_t level);     // the warp's result, or -1
int on_level(const char *owner, LevelHookFn fn, const char *tag); // 0 or -1
// A stopped mod: its slots and hooks go, the others keep their order.
void content_remove_mod(const char *owner);
// A toggled mod: its slots and hooks follow; enabling lets its hooks fire again.
void content_set_mod_disabled(const char *owner, int enabled);
// Target-total bytes written so far.
unsigned long content_totals_bytes_written(void);

// Hands the [[level]] rows of a started mod to the registry.
struct ModRecord;
void content_register_mod_levels(const ModRecord *rec);

// Forgets every row, slot, hook, record and counter (tests).
void content_registry_reset(void);
