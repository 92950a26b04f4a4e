// core/native/native_mod_services.cpp: the idle table of the mod system's services and its
// registration.
#include "core/native/native_mod_services.h"
#include "core/host/base/ops_idle.h"

// Keeps one table of function pointers through which callers reach the mod system, filled so that
// an entry can be called without a null test. The stubs give neutral answers and IDLE gathers them
// into a constant table. The live table, s_ops, starts as a copy of IDLE; registration resets it
// to IDLE and lays the supplied non-null pointers over it, and the getter hands out its address.
// The idle listing passes both tables, entry by entry, to OPS_IDLE_NOTE. Nothing here takes a
// lock, so registration must not overlap with calls through the table.
static void no_step(void) {}
// The draw record is left unwritten, so a caller must test for -1 before reading it.
static int no_material(uint32_t, MaterialDraw *)
{
    return -1;
}
static int32_t no_instances(void)
{
    // One and not zero: instance 0, which means none, is itself counted, so a loop over the real
    // instances from 1 up to the count runs no steps.
    return 1;
}
static const uint8_t *no_params(int32_t, int32_t *size)
{
    // The size pointer may be null. Where given it is set to 0, so a caller that goes by the size
    // alone copies no bytes from the null pointer.
    if (size) *size = 0;
    return nullptr;
}
// Unlike no_params, this leaves its outputs untouched: width and height mean nothing unless the
// returned pointer is non-null.
static const uint8_t *no_mod_texture(uint32_t, int32_t *, int32_t *)
{
    return nullptr;
}
static uint32_t no_generation(int32_t)
{
    return 0;
}
static int no_packs(void)
{
    return 0;
}
static void no_dir(const char *) {}
static void no_load(int, int, int, int, const uint16_t *, int) {}
static void no_move(int, int, int, int, int, int) {}
static void no_clear(int, int, int, int) {}
// Zero means no entry replaces the draw, and the key is not filled in.
static int no_resolve(int, int, int, int, int, int, int, int, int, TexKey *)
{
    return 0;
}
static int no_image(const TexKey *, TexPackImage *)
{
    return 0;
}
static void no_census(const TexKey *, int, uint32_t) {}
static void no_dump(const TexKey *, int, int, int, int, int, int, int, int, int) {}
// Gain and offset stay as the caller had them, so they hold a usable fit only after a nonzero
// answer.
static int no_grade(const TexKey *, const TexPackImage *, int, int, int, int, int, int, int,
                    float *, float *)
{
    return 0;
}
static int no_fog_fit(float *, float *)
{
    return 0;
}
static int no_fog_range(float *, float *)
{
    return 0;
}

// The values are dropped, not stored: no_fog_range still answers 0 after a call to this.
static void no_set_fog_range(float, float) {}

static uint32_t no_texpack_generation(void)
{
    return 0;
}
static void no_annotate(int, int, int, int, const char *) {}
static int no_replacement(const TexKey *)
{
    return 0;
}

// With no return value to signal absence, the outputs themselves must carry it, so each one given
// is written. Frame is -1 because 0 could be a real frame number.
static void no_present_info(int32_t *frame, float *alpha, int32_t *tick)
{
    if (frame) *frame = -1;
    if (alpha) *alpha = 0.0f;
    if (tick) *tick = 0;
}

static int32_t no_passes(uint32_t, PostfxPass *, int32_t)
{
    return 0;
}
// A zero count leaves the array unwritten, and a caller that drains in batches until it gets 0
// stops at the first call.
static int32_t no_retired(rhi_pipeline **, int32_t)
{
    return 0;
}

// Starts at 1 where the other generation stubs give 0, so a cache that records 0 for "never built"
// sees a difference on its first comparison.
static uint32_t no_materials_generation(void)
{
    return 1;
}
static int no_callbacks(void)
{
    return 0;
}
static void no_level(int32_t) {}
static int32_t no_terrain_material(uint32_t, int32_t, int32_t)
{
    return 0;
}
static int32_t no_terrain_list(int32_t *, int32_t)
{
    return 0;
}
// Failure is -1 here, since 0 is this entry's success value; the neighbouring terrain stubs use 0
// for none.
static int32_t no_terrain_pass(int32_t, int32_t, MaterialTerrainPass *)
{
    return -1;
}
static int32_t no_instance(int32_t)
{
    return 0;
}
static int32_t no_untextured_instance(void)
{
    return 0;
}
static int32_t no_moby_instance(int32_t, int32_t)
{
    return 0;
}
// The buffer is not written, so its contents are whatever the caller had there.
static int32_t no_snapshot(void *)
{
    return 0;
}
static void no_snapshot_use(const void *) {}
// native_mod_pipeline accepts this null and prints "?" as the shader's name in its log lines.
static const char *no_shader_name(const uint32_t *)
{
    return nullptr;
}

// Each member of NativeModServices needs a line here, in the order of its declaration. One left
// out is set to null without an error, and that null would reach s_ops through the copy and crash
// the first caller.
static const NativeModServices IDLE = {
    .material_instances_begin_frame = no_step,
    .material_resolve_draw = no_material,
    .material_instance_count = no_instances,
    .material_instance_params = no_params,
    .mod_texture_for_draw = no_mod_texture,
    .hd_image_generation = no_generation,
    .texpack_active = no_packs,
    .texpack_set_dir = no_dir,
    .texpack_shutdown = no_step,
    .texpack_init = no_step,
    .texpack_on_load_locked = no_load,
    .texpack_on_move_locked = no_move,
    .texpack_on_clear_locked = no_clear,
    .texpack_resolve_draw = no_resolve,
    .texpack_lookup_image = no_image,
    .texpack_census_note = no_census,
    .texpack_dump_draw = no_dump,
    .texpack_grade_fit = no_grade,
    .texpack_get_fog_fit = no_fog_fit,
    .texpack_get_fog_range = no_fog_range,
    .texpack_set_fog_range = no_set_fog_range,
    .texpack_generation = no_texpack_generation,
    .texpack_annotate = no_annotate,
    .texpack_has_replacement = no_replacement,
    .mod_present_info = no_present_info,
    .postfx_collect_passes = no_passes,
    .mod_gfx_lock_frame = no_step,
    .mod_gfx_unlock_frame = no_step,
    .mod_gfx_take_retired = no_retired,
    .postfx_retire_all = no_step,
    .materials_retire_all = no_step,
    .materials_generation = no_materials_generation,
    .materials_have_callbacks = no_callbacks,
    .material_set_level_class = no_level,
    .material_select_terrain = no_terrain_material,
    .material_list_terrain = no_terrain_list,
    .material_terrain_pass = no_terrain_pass,
    .material_terrain_instance = no_instance,
    .material_terrain_untextured_instance = no_untextured_instance,
    .material_moby_instance = no_moby_instance,
    .material_snapshot_capture = no_snapshot,
    .material_use_snapshot = no_snapshot_use,
    .mod_shader_name = no_shader_name,
};
// A copy and not a pointer to IDLE, so single entries can be replaced while the idle answers stay
// intact for the next reset.
static NativeModServices s_ops = IDLE; // written at boot, before the simulation starts

// Both arguments must deduce the same F, so pairing entries of different signatures does not
// compile. Two entries of one signature, such as postfx_retire_all and materials_retire_all, can
// still be swapped unnoticed.
template <typename F> static void take(F *dst, F src)
{
    if (src) *dst = src;
}

// The pointers are copied, so the caller's table need not outlive the call. It must not be s_ops
// itself, as the reset would erase it before it is read.
void native_mod_services_set_ops(const NativeModServices *ops)
{
    // The reset makes a second registration replace the first instead of merging with it: if table
    // A sets texpack_active and table B leaves it null, registering A and then B ends with
    // no_packs.
    s_ops = IDLE;
    if (!ops) return;
    // One line per member: a member missing from this list stays idle even when the caller
    // supplies it, with no compile error.
    take(&s_ops.material_instances_begin_frame, ops->material_instances_begin_frame);
    take(&s_ops.material_resolve_draw, ops->material_resolve_draw);
    take(&s_ops.material_instance_count, ops->material_instance_count);
    take(&s_ops.material_instance_params, ops->material_instance_params);
    take(&s_ops.mod_texture_for_draw, ops->mod_texture_for_draw);
    take(&s_ops.hd_image_generation, ops->hd_image_generation);
    take(&s_ops.texpack_active, ops->texpack_active);
    take(&s_ops.texpack_set_dir, ops->texpack_set_dir);
    take(&s_ops.texpack_shutdown, ops->texpack_shutdown);
    take(&s_ops.texpack_init, ops->texpack_init);
    take(&s_ops.texpack_on_load_locked, ops->texpack_on_load_locked);
    take(&s_ops.texpack_on_move_locked, ops->texpack_on_move_locked);
    take(&s_ops.texpack_on_clear_locked, ops->texpack_on_clear_locked);
    take(&s_ops.texpack_resolve_draw, ops->texpack_resolve_draw);
    take(&s_ops.texpack_lookup_image, ops->texpack_lookup_image);
    take(&s_ops.texpack_census_note, ops->texpack_census_note);
    take(&s_ops.texpack_dump_draw, ops->texpack_dump_draw);
    take(&s_ops.texpack_grade_fit, ops->texpack_grade_fit);
    take(&s_ops.texpack_get_fog_fit, ops->texpack_get_fog_fit);
    take(&s_ops.texpack_get_fog_range, ops->texpack_get_fog_range);
    take(&s_ops.texpack_set_fog_range, ops->texpack_set_fog_range);
    take(&s_ops.texpack_generation, ops->texpack_generation);
    take(&s_ops.texpack_annotate, ops->texpack_annotate);
    take(&s_ops.texpack_has_replacement, ops->texpack_has_replacement);
    take(&s_ops.mod_present_info, ops->mod_present_info);
    take(&s_ops.postfx_collect_passes, ops->postfx_collect_passes);
    take(&s_ops.mod_gfx_lock_frame, ops->mod_gfx_lock_frame);
    take(&s_ops.mod_gfx_unlock_frame, ops->mod_gfx_unlock_frame);
    take(&s_ops.mod_gfx_take_retired, ops->mod_gfx_take_retired);
    take(&s_ops.postfx_retire_all, ops->postfx_retire_all);
    take(&s_ops.materials_retire_all, ops->materials_retire_all);
    take(&s_ops.materials_generation, ops->materials_generation);
    take(&s_ops.materials_have_callbacks, ops->materials_have_callbacks);
    take(&s_ops.material_set_level_class, ops->material_set_level_class);
    take(&s_ops.material_select_terrain, ops->material_select_terrain);
    take(&s_ops.material_list_terrain, ops->material_list_terrain);
    take(&s_ops.material_terrain_pass, ops->material_terrain_pass);
    take(&s_ops.material_terrain_instance, ops->material_terrain_instance);
    take(&s_ops.material_terrain_untextured_instance, ops->material_terrain_untextured_instance);
    take(&s_ops.material_moby_instance, ops->material_moby_instance);
    take(&s_ops.material_snapshot_capture, ops->material_snapshot_capture);
    take(&s_ops.material_use_snapshot, ops->material_use_snapshot);
    take(&s_ops.mod_shader_name, ops->mod_shader_name);
}

// A third list to keep in step with the struct, beside IDLE and the take calls; a member left out
// here is not passed on for the listing.
void native_mod_services_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_instances_begin_frame);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_resolve_draw);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_instance_count);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_instance_params);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_texture_for_draw);
    OPS_IDLE_NOTE(out, s_ops, IDLE, hd_image_generation);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_active);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_set_dir);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_shutdown);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_init);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_on_load_locked);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_on_move_locked);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_on_clear_locked);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_resolve_draw);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_lookup_image);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_census_note);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_dump_draw);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_grade_fit);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_get_fog_fit);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_get_fog_range);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_set_fog_range);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_generation);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_annotate);
    OPS_IDLE_NOTE(out, s_ops, IDLE, texpack_has_replacement);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_present_info);
    OPS_IDLE_NOTE(out, s_ops, IDLE, postfx_collect_passes);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_gfx_lock_frame);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_gfx_unlock_frame);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_gfx_take_retired);
    OPS_IDLE_NOTE(out, s_ops, IDLE, postfx_retire_all);
    OPS_IDLE_NOTE(out, s_ops, IDLE, materials_retire_all);
    OPS_IDLE_NOTE(out, s_ops, IDLE, materials_generation);
    OPS_IDLE_NOTE(out, s_ops, IDLE, materials_have_callbacks);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_set_level_class);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_select_terrain);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_list_terrain);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_terrain_pass);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_terrain_instance);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_terrain_untextured_instance);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_moby_instance);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_snapshot_capture);
    OPS_IDLE_NOTE(out, s_ops, IDLE, material_use_snapshot);
    OPS_IDLE_NOTE(out, s_ops, IDLE, mod_shader_name);
}

const NativeModServices *native_mod_services(void)
{
    // The address stays the same for the whole run, so a kept table pointer sees later
    // registrations, while a function pointer copied out of it does not.
    return &s_ops;
}
