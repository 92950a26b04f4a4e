// core/host/settings/config_internal.h: what the configuration's schema, its resolver, its report
// and its [saved] writer share.
#pragma once
#include "core/host/settings/config.h"
#include <cstdint>

enum {
    CFG_PATH_MAX = 2048,
    CFG_NAME_MAX = 96,
    CFG_VALUE_MAX = 512,
    CFG_IN_EFFECT_MAX = 32,
    CFG_ORIGIN_MAX = 96,
    CFG_SHADOWED_MAX = 192,
    CFG_PINNED_BY_MAX = 98,
};

// One value a layer offered, with the weight it carries.
struct ConfigEntry {
    int32_t key; // schema row, or -1 for a raw [args] flag or [env] variable
    int32_t priority;
    uint8_t kind;
    uint8_t off;        // an [args] flag set to false: wins, shadows, emits nothing
    uint8_t is_switch;  // an [args] flag set to true: emitted alone
    uint8_t with_value;
    char name[CFG_NAME_MAX];
    char value[CFG_VALUE_MAX];
    char origin[CFG_ORIGIN_MAX];
};

// The winner of one schema key and what it beat.
struct ConfigKeyResult {
    int32_t key;
    char value[CFG_VALUE_MAX];
    char origin[CFG_ORIGIN_MAX];
    char pinned_by[CFG_PINNED_BY_MAX];
    int32_t pinned;
    int32_t shadowed_count;
    char shadowed[CFG_SHADOWED_MAX];
    char in_effect[CFG_IN_EFFECT_MAX]; // what the option holds when it clamped the value; "" else
};

// The last resolution as the report reads it; every pointer stays valid until config_reset.
struct ConfigResolutionView {
    int no_config;
    int file_count;
    const char *paths[2]; // "" for a file not looked for
    int read[2];
    const char *game_id, *serial, *sha; // "" when unknown
    const ConfigEntry *entries;
    int entry_count;
    const ConfigKeyResult *results;
    int result_count;
};
void config_resolution_view(ConfigResolutionView *view);
// 1 when a stronger entry of the same key (or the same raw flag or variable) beats e.
int config_entry_shadowed(const ConfigEntry *e);

// The schema key most like key (ignoring "-" against "_"), or null.
const char *config_suggest_key(const char *key);
// The exclusive group of a raw flag (only the strongest of a group is spliced), or -1.
int config_flag_group(const char *flag);

// Empties the [saved] store without saving.
void config_saved_reset(void);
// Loads one value of the save target's own [saved] table into the store (at most 64 kept).
void config_saved_load(const char *key, const char *value);
// Keeps a row of that table this build cannot use (another version's key, or a value of
// another type) as its TOML text, written back unchanged until the menus set the key.
void config_saved_keep(const char *key, const char *toml_text);
