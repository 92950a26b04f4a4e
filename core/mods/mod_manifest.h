// core/mods/mod_manifest.h: a mod's record as the manifest ("mod.toml") fills it, the rows of its
// sub-tables, the manifest reader and the game check. Boot thread.
#pragma once
#include "core/host/base/containers.h"
#include <cstddef>
#include <cstdint>

enum {
    MOD_API_VERSION = 12,  // the service table this program offers
    MOD_ID_BYTES = 64,     // ids hold at most 63 characters
    MOD_PATH_BYTES = 1024, // paths of the mods folder and below
    MOD_PARAMS_MAX = 64,   // floats of a [[material]] row
    MOD_STATUS_LINES = 24,
};

struct ModId {
    char id[MOD_ID_BYTES];
};

struct ModBindingRow {
    char name[24];
    char key[24];     // the default binding text
    char purpose[64]; // empty when absent
};

struct ModConfigItem {
    char text[24];
};

// One [[config]] row: how the developer overlay shows a key of config.toml.
struct ModConfigRow {
    char key[96];
    char type; // 'b' bool, 'i' int, 'd' float, 's' string
    char label[64];
    char group[32];
    char help[128];
    double min, max;  // 0 when absent
    ModVec items;     // ModConfigItem, string rows only
    int64_t def_int;  // bool and int rows
    double def_num;   // float rows
    char def_str[64]; // string rows
};

// One [[level]] row; counts are -1 when absent or out of range.
struct ManifestLevelRow {
    char name[64];
    char files[64]; // the file stem
    char donor[24];
    uint32_t replace;
    char music[64];
    char title[40];
    int32_t dragons, gems, eggs;
};

enum {
    MATERIAL_FLAG_ENV_ANIM = 1u << 0,
    MATERIAL_FLAG_TIER_HP = 1u << 1,
    MATERIAL_FLAG_TIER_LP = 1u << 2,
    MATERIAL_FLAG_UNTEXTURED = 1u << 3,
    MATERIAL_FLAG_TEXTURED = 1u << 4,
};

// One [[material]] row; the integers are -1 when absent.
struct ManifestMaterialRow {
    char frag[128];
    char vert[128];
    int32_t channel, ident, klass, texture, level;
    uint32_t flags; // MATERIAL_FLAG_*
    float params[MOD_PARAMS_MAX];
    uint32_t param_count;
    uint32_t enabled; // 1 unless the row says enabled = false
};

struct ModMouseBaseline {
    int64_t motion_x, motion_y, wheel;
    uint32_t seeded;
};

// One mod. Created zeroed, filled by mod_parse_manifest, then owned by the registry, which
// never moves it: the mod's handle is a pointer to its record.
struct ModRecord {
    uint32_t index; // position in the registry
    char id[MOD_ID_BYTES];
    char version[32];
    char name[64]; // display name: the manifest's name, else the id
    char folder[MOD_PATH_BYTES];
    char data_folder[MOD_PATH_BYTES + 8];
    char log_tag[72]; // "mod:<id>"
    ModVec deps;      // ModId
    uint32_t raw_tier_warned;
    char state_posture;    // 'n' none, 'r' rebuildable, 0 undeclared
    char runahead_posture; // 'p' pure, 'h' host-fx, 0 undeclared
    int32_t sim_mutative;  // 1, 0, or -1 undeclared
    ModVec bindings;       // ModBindingRow
    ModMouseBaseline mouse_tick, mouse_present;
    uint32_t pad_absent_warned, pad_read_in_present_warned, rumble_slots, rumble_slot0_warned;
    ModVec config_rows; // ModConfigRow
    ModVec materials;   // ManifestMaterialRow
    uint32_t config_dirty;
    ModVec levels; // ManifestLevelRow
    char build_key[65]; // empty for mods without sources
    char object_path[MOD_PATH_BYTES];
    char config_key[65];
    char shaders_key[65];
    uint32_t has_sources;
    uint32_t enabled; // written atomically once the run starts
    uint32_t enabled_at_boot;
    uint32_t started;
    uint32_t has_assets;
    uint32_t assets_registered; // its asset root was added (once per run)
    void *ui_section;
    uint32_t own_window;
    char status[MOD_STATUS_LINES][120];
    uint32_t status_count, status_truncated, status_tick;
    void *toggle_hook;
    uint64_t imgui_calls;
    uint32_t imgui_errors; // the last section's refused and left-open ImGui calls
    uint32_t imgui_engaged_logged;
    // The marker a crash inside the mod's UI section writes ("<object identity>\nui-section\n"),
    // made when the object was opened; empty when the object could not be read.
    char crash_marker[MOD_PATH_BYTES + 80];
    char crash_marker_text[80];
    void *module; // null for declarative mods
};

// 1 when id may name a mod: letters, digits and "_.-", not beginning with "." (ids build
// paths and log tags). The empty id is refused.
int mod_id_is_safe(const char *id);

// Reads "<folder>/mod.toml" into rec (zeroed by the caller or by mod_record_clear). 0, or -1
// when the mod must not load: an unreadable file (no message), or a refusal logged under
// "mods" (among them an id of 64 or more characters and an id other than the folder's last
// name, which for an unpacked zip is the zip's name without ".zip"). On -1 the record may hold sub-tables; mod_record_clear frees them.
int mod_parse_manifest(const char *folder, ModRecord *rec);
// The same over a manifest already in memory; path names it in messages.
int mod_parse_manifest_text(const char *text, size_t size, const char *path, const char *folder,
                            ModRecord *rec);
// Frees the record's sub-tables (each config row's items too) and zeroes it.
void mod_record_clear(ModRecord *rec);

// 1 when the manifest of "<mods_dir>/<id>" (as mod_locate finds it) lets the mod run with
// game_id; 0 with "%s targets %s — skipped (this is %s)". A manifest that cannot be read or
// has no [mod] table counts as targeting (the parse reports it).
int mod_targets_this_game(const char *mods_dir, const char *id, const char *game_id);
// The same over a manifest's text, for the folder named id.
int mod_manifest_targets(const char *text, size_t size, const char *id, const char *game_id);
