// core/native/native_mod_services.h: what the native renderer uses of the mod system and the
// asset packs (materials and texture packs), as the table the program registers once at boot.
// Without a table, or for a null entry, no material applies, every texture-pack query answers
// "none" and the packs' hooks do nothing. Simulation thread, except where an entry says so.
#pragma once
#include "core/host/base/texkey.h"
#include <cstdint>

struct OpsIdleList;
struct rhi_pipeline;

// What the renderer needs to draw with a material: its shaders (null, with a count of 0, where
// the material has none or it is gone), its pipeline slots (0 not built, 1 the build failed, else
// the renderer's rhi_pipeline; the renderer fills them, the mod system retires them), its name
// and the instance whose parameter block applies (0: none).
struct MaterialDraw {
    const uint32_t *vert_spirv;
    uint32_t vert_words;
    const uint32_t *frag_spirv;
    uint32_t frag_words;
    uintptr_t *blend_slot[5]; // one per blend index 0..4
    uintptr_t *stencil_slot;  // the hole-fill variant (writes stencil)
    uintptr_t *decal_slot;    // the decal variant
    const char *name;
    int32_t instance;
};

// Owners of the images the renderer caches as GPU textures, for hd_image_generation.
enum : int32_t {
    NATIVE_HD_OWNER_SNAPSHOT = 0, // framebuffer snapshots: keyed by their image id, never stale
    NATIVE_HD_OWNER_PACK = 1,     // texture-pack images
    NATIVE_HD_OWNER_MOD_TEXTURE = 2,
};

// One post-effect pass of a mod, as postfx_collect_passes hands it over: the fragment module
// (null, with a count of 0, when the pass's shader is not available), the parameter bytes, the
// pass's pipeline slot (0 not built, 1 the build failed, else the renderer's rhi_pipeline; the
// renderer fills it, the mod system retires it) and the pass's name (its GPU zone).
struct PostfxPass {
    const uint32_t *spirv;
    uint32_t spirv_words;
    const uint8_t *params;
    uint32_t param_size;
    uintptr_t *pipeline_slot;
    const char *name;
};
static_assert(sizeof(PostfxPass) == 48, "the post-effect pass record is 48 bytes");
enum : uint32_t {
    POSTFX_POINT_COMPOSITE = 0,
    POSTFX_POINT_SCENE = 1,
    POSTFX_PASSES_MAX = 15, // passes of one chain, built-ins included
};

// A material's terrain pass: its terrain-profile fragment module, the pass's pipeline slot, the
// owner's name and the instance whose parameters apply.
struct MaterialTerrainPass {
    const uint32_t *frag_spirv;
    uint32_t frag_words;
    uintptr_t *slot;
    const char *name;
    int32_t instance;
};
enum { NATIVE_MATERIAL_SNAPSHOT_BYTES = 35840 };

struct NativeModServices {
    // Materials: a new scene's per-frame instances; the material of a draw tag (filling out,
    // which may be null) or -1; the instance count of the frame (instance 0 = none) and an
    // instance's parameter bytes (null and size 0 for instance 0 or past the count).
    void (*material_instances_begin_frame)(void);
    int (*material_resolve_draw)(uint32_t tag, MaterialDraw *out);
    int32_t (*material_instance_count)(void);
    const uint8_t *(*material_instance_params)(int32_t instance, int32_t *size);
    // A mod's own texture by id: RGBA8 pixels (stable while the texture exists; also its HD
    // cache key) and its size, or null. Rendering thread.
    const uint8_t *(*mod_texture_for_draw)(uint32_t id, int32_t *width, int32_t *height);
    // The generation of an owner's images (NATIVE_HD_OWNER_*): bumped whenever the owner frees
    // or reloads images, so memory reused for another image is not mistaken for the old one.
    // Rendering thread.
    uint32_t (*hd_image_generation)(int32_t owner);
    // Texture packs: whether any replacement entry is loaded (refreshing the sources first);
    // the base folder (bring-up) and the decode thread's stop with the images' release (exit).
    int (*texpack_active)(void);
    void (*texpack_set_dir)(const char *path);
    void (*texpack_shutdown)(void);
    // Texture packs: start-up, and the VRAM changes the mirror applied (clipped rectangles; the
    // load's source pitch is src_w pixels).
    void (*texpack_init)(void);
    void (*texpack_on_load_locked)(int x, int y, int w, int h, const uint16_t *pixels, int src_w);
    void (*texpack_on_move_locked)(int sx, int sy, int w, int h, int dx, int dy);
    void (*texpack_on_clear_locked)(int x, int y, int w, int h);
    // Texture packs, per textured draw: the key of the drawn rectangle (inclusive texel bounds
    // inside the page; palette row = CLUT y) and whether an entry replaces it; the entry's image;
    // the census and dump hooks (aspect hint rows : columns); the grade fit of the stock texels
    // to the image; a mod's fallback fog fit (offsets 0..255); the terrain's fog range.
    int (*texpack_resolve_draw)(int tp_x, int tp_y, int clut_x, int clut_y, int bpp, int u_min,
                                int v_min, int u_max, int v_max, TexKey *out);
    int (*texpack_lookup_image)(const TexKey *key, TexPackImage *out);
    void (*texpack_census_note)(const TexKey *key, int category, uint32_t tag);
    void (*texpack_dump_draw)(const TexKey *key, int tp_x, int tp_y, int clut_x, int palette_row,
                              int u0, int v0, int category, int aspect_rows, int aspect_cols);
    int (*texpack_grade_fit)(const TexKey *key, const TexPackImage *image, int tp_x, int tp_y,
                             int clut_x, int clut_y, int bpp, int u0, int v0, float gain[3],
                             float offset[3]);
    int (*texpack_get_fog_fit)(float gain[3], float offset[3]);
    int (*texpack_get_fog_range)(float *near_out, float *far_out);
    void (*texpack_set_fog_range)(float near_value, float far_value);
    // Texture packs: a counter that moves on whenever the loaded packs change (idle 0).
    uint32_t (*texpack_generation)(void);
    // Texture packs: binds a name (living for the whole run) to a VRAM rectangle; whether an
    // entry replaces a key or any part of its rectangle (never decodes).
    void (*texpack_annotate)(int x, int y, int w, int h, const char *name);
    int (*texpack_has_replacement)(const TexKey *key);
    // The last present step of the mods: the guest frame, alpha and tick flag (frame -1, alpha
    // 0 and tick 0 before the first). Read when scenes are stamped and published.
    void (*mod_present_info)(int32_t *frame, float *alpha, int32_t *tick);
    // Post-effects: the live, enabled passes of a point (POSTFX_POINT_*) in their order, at most
    // capacity (a warning once per point when more exist); the count. Rendering thread, under
    // the mods' graphics lock.
    int32_t (*postfx_collect_passes)(uint32_t point, PostfxPass *out, int32_t capacity);
    // The mods' shader, post-effect and material lock, held for a whole recorded frame.
    void (*mod_gfx_lock_frame)(void);
    void (*mod_gfx_unlock_frame)(void);
    // Hands over up to capacity retired mod pipelines for the renderer to destroy; the count.
    int32_t (*mod_gfx_take_retired)(rhi_pipeline **out, int32_t capacity);
    // Renderer shutdown: every post-effect and material pipeline retired.
    void (*postfx_retire_all)(void);
    void (*materials_retire_all)(void);
    // Materials for the terrain and object paths: the generation (faces and caches are rebuilt
    // when it changes), whether any material computes per-instance parameters, the level class;
    // a terrain face's material at build time (texture id, bit 31 for untextured faces; one-based,
    // 0 none), the terrain materials' one-based list, a terrain pass (0..17) of one (0, -1), the
    // callback instance of a texture and of untextured faces (0 none, 511 no parameters), an
    // object's instance (0 none, 4095 no parameters).
    uint32_t (*materials_generation)(void);
    int (*materials_have_callbacks)(void);
    void (*material_set_level_class)(int32_t klass);
    int32_t (*material_select_terrain)(uint32_t texture, int32_t env_anim, int32_t low_poly);
    int32_t (*material_list_terrain)(int32_t *out, int32_t capacity);
    int32_t (*material_terrain_pass)(int32_t index1, int32_t pass, MaterialTerrainPass *out);
    int32_t (*material_terrain_instance)(int32_t texture);
    int32_t (*material_terrain_untextured_instance)(void);
    int32_t (*material_moby_instance)(int32_t klass, int32_t value);
    // A published scene's copy of the materials' frame (NATIVE_MATERIAL_SNAPSHOT_BYTES): captured
    // with the scene (the terrain list's count), used while it is rendered (null: the live one).
    int32_t (*material_snapshot_capture)(void *out);
    void (*material_use_snapshot)(const void *snapshot);
    // The file name inside its mod of the shader whose SPIR-V these words are (a shader's
    // default or terrain build), or null. Rendering thread, inside the frame hold.
    const char *(*mod_shader_name)(const uint32_t *words);
};
// Copies the table; null entries (or a null table) take the idle answers.
void native_mod_services_set_ops(const NativeModServices *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void native_mod_services_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const NativeModServices *native_mod_services(void);
