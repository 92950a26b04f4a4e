// core/mods/mod_materials.h: the mods' materials: which of the renderer's draws a material
// restyles (a selector over the draw tag's channel, object class or identifier, terrain texture,
// level and face properties), with which shaders and parameters; the per-frame instance slots
// of per-object and per-texture parameters; and the snapshots published scenes carry. Mod-side
// services on the simulation thread under the mod graphics lock; the renderer's and the paths'
// lookups take no lock of their own (the renderer holds its frame hold).
#pragma once
#include <cstddef>
#include <cstdint>

struct ModRecord;
struct MaterialSelector;
struct MaterialParamsQuery;
typedef int32_t (*ModMaterialParamsFn)(const MaterialParamsQuery *query, void *out, uint32_t capacity);

enum {
    MOD_MATERIALS_MAX = 255,
    MOD_MATERIAL_PARAMS_MAX = 256,
    MOD_MATERIAL_INSTANCES = 128, // slot 0 means none
    MOD_MATERIAL_SLOTS = 7,       // blend 0..4, hole-fill, decal
    MOD_MATERIAL_TERRAIN_PASSES = 18,
    MOD_MATERIAL_NO_OBJECT_PARAMS = 4095,
    MOD_MATERIAL_NO_TERRAIN_PARAMS = 511,
};

// What the renderer receives for a draw.
struct ModMaterialDraw {
    const uint32_t *vert_spirv;
    uint32_t vert_words;
    const uint32_t *frag_spirv;
    uint32_t frag_words;
    uintptr_t *slots[MOD_MATERIAL_SLOTS];
    const char *owner;
    int32_t instance;
};
// A terrain pass of a material: its terrain-profile fragment module, the pass's pipeline slot,
// the owner and the instance.
struct ModMaterialTerrainPass {
    const uint32_t *frag_spirv;
    uint32_t frag_words;
    uintptr_t *slot;
    const char *owner;
    int32_t instance;
};

struct MaterialInstance {
    int32_t material;
    int32_t size;
    uint8_t params[MOD_MATERIAL_PARAMS_MAX];
};
// What a published scene carries so that rendering it later sees its own frame's materials.
struct MaterialSnapshot {
    int32_t instance_count;
    MaterialInstance instances[MOD_MATERIAL_INSTANCES];
    int32_t static_slot[MOD_MATERIALS_MAX];
    int32_t terrain_count;
    int32_t terrain[MOD_MATERIALS_MAX];
};

// Mod side (host services 27-31 and the manifest rows). Handle or -1; 0 or -1.
int32_t mod_material_register(ModRecord *mod, const MaterialSelector *sel, int32_t vert, int32_t frag,
                              ModMaterialParamsFn callback);
int32_t material_set_enabled(ModRecord *mod, int32_t handle, int32_t enabled);
int32_t material_set_params(ModRecord *mod, int32_t handle, const void *data, uint32_t size);
int32_t material_set_selector(ModRecord *mod, int32_t handle, const MaterialSelector *sel);
// 0 when the selector is valid; -1 with the reason logged under "mods".
int material_selector_check(const ModRecord *mod, const MaterialSelector *sel);
// The deferred selector changes applied (each tick).
void material_apply_pending(void);
// The mod stopped: its materials' pipelines retired, the materials dead.
void materials_remove_mod(const char *mod_id);
// The record's [[material]] rows registered (before its entry runs).
void mod_materials_build_rows(ModRecord *mod);
// Called with 1 while any live material exists, 0 when none does (the renderer's tag split).
void mod_materials_set_split_hook(void (*hook)(int on));

// Renderer and paths.
uint32_t materials_generation(void);
int materials_have_callbacks(void);
void material_set_level_class(int32_t klass);
int32_t material_select_terrain(uint32_t texture, int32_t env_anim, int32_t low_poly);
int32_t material_list_terrain(int32_t *out, int32_t capacity);
int32_t material_terrain_pass(int32_t index1, int32_t pass, ModMaterialTerrainPass *out);
int32_t material_terrain_instance(int32_t texture);
int32_t material_terrain_untextured_instance(void);
int32_t material_moby_instance(int32_t klass, int32_t value);
void material_instances_begin_frame(void);
int32_t material_resolve_draw(uint32_t tag, ModMaterialDraw *out);
int32_t material_instance_count(void);
const uint8_t *material_instance_params(int32_t slot, int32_t *size);
int32_t material_snapshot_capture(MaterialSnapshot *out);
void material_use_snapshot(const MaterialSnapshot *snapshot);
void materials_retire_all(void);

// Forgets every material and counter (tests).
void materials_reset(void);
