// core/host/app/mods_host.cpp: the mod system's request from the options record and its
// tables with the runtime and the input layer.
//
// Stand-ins until their subsystems come: the mods' notifications go nowhere (no notification
// corner yet), and nothing reports run-ahead or rewind replays to them.
#include "core/host/app/mods_host.h"
#include "core/host/app/game_host.h"
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_rumble.h"
#include "core/host/base/paths.h"
#include "core/host/base/host_flags.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mod_materials.h"
#include "core/mods/mod_postfx.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mods.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_capture.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/text/text_mesh.h"
#include "core/packs/pack_host.h"
#include "core/packs/musicwav.h"
#include "core/packs/sfxpack.h"
#include "core/packs/sfxplay.h"
#include "core/packs/texpack.h"
#include "core/packs/mod_textures.h"
#include "core/native/vram_mirror.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/sdk_symbols.h"
#include "core/mods/wadmod.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/vbl.h"
#include "core/ui/toast.h"
#include <cstddef>
#include <cstdio>
#include <cstring>

// Fills the function tables through which the mod system, the runtime, the input layer, the packs
// and the native renderer call one another. host_mods_install_tables hands them over; after that,
// calls pass through the small adapters here, which convert types, scale values or turn a missing
// answer into a return code. Where two sides declare the same record under different names, the
// pointer is reinterpreted and static_asserts hold the layouts together. The options request and
// the symbol file stand apart from the tables. The one writable buffer kept between calls is
// s_mod_text, the scratch space for mod text.
ModsRequest host_mods_request(const HostOptions *o)
{
    ModsRequest r = {};
    r.mods_dir = o->mods_dir;
    r.mods = o->mods;
    r.headless = o->headless;
    r.game_id = kelto_game_id();
    r.disc = o->disc;
    // Asked for only with the native renderer (1) and a window; a headless run or the reference
    // renderer leaves it off.
    r.render_warnings = o->renderer == 1 && !o->headless;
    return r;
}

// The latched pad of a port: a device is there when the latch holds a valid record.
static int pad_staged(uint32_t slot, ModPadStaged *out)
{
    PsxPadRecord pad = {};
    // Without a valid record the function returns 0 and leaves *out as it was, so a caller must
    // look at the result before it reads the fields.
    if (!input_latched_port((int)slot, &pad)) return 0;
    out->frame = tindrel_frame;
    out->buttons = pad.buttons;
    // The length is that of the destination, so the pad record's sticks must hold at least as many
    // bytes as ModPadStaged's.
    memcpy(out->sticks, pad.sticks, sizeof out->sticks);
    return 1;
}

// The published mouse part with the layer's running totals and its owner; -1 before the layer
// is set up.
static int mouse_snapshot(ModMouseSnapshot *out)
{
    if (!input_mouse_ready()) return -1;
    InputMouse part = {};
    input_snapshot_mouse(&part);
    // The part's fourth field is its normalising scale (0 or less: no usable pointer).
    const float scale = part.height;
    // Both axes are divided by the same height, which keeps the units square. In a 640 by 448
    // window the pointer at 320, 224 gives x 0.714 and y 0.5, and x passes 1 towards the right
    // edge. With no usable scale both become 0, while window_x and window_y below still carry the
    // raw position.
    out->x = scale > 0.0f ? part.x / scale : 0.0f;
    out->y = scale > 0.0f ? part.y / scale : 0.0f;
    out->window_x = part.x;
    out->window_y = part.y;
    // Motion and wheel come from the layer's running totals and not from the published part, so a
    // reader gets movement by subtracting the values it saw last.
    out->motion_x = input_mouse_motion(0);
    out->motion_y = input_mouse_motion(1);
    out->wheel_256 = input_mouse_wheel();
    out->buttons = part.buttons;
    out->inside = part.inside ? 1 : 0;
    out->relative = input_mouse_capture_applied() ? 1 : 0;
    out->host_owns = input_mouse_ui_owner() != 0 ? 1 : 0;
    return 0;
}

static void mouse_request_capture(uint32_t request_bit, int on) { input_mouse_request_capture((int)request_bit, on); }

static void rumble_set_mod_slot(uint32_t slot, uint8_t small_motor, uint8_t large_motor)
{
    input_rumble_set_mod_slot((int)slot, small_motor, large_motor);
}

// The mods' overlay vertex is the renderer's 2D vertex, field for field.
static_assert(sizeof(ModOverlayVertex) == sizeof(Native2dVertex) && offsetof(ModOverlayVertex, rgba) == offsetof(Native2dVertex, rgba),
              "the mods' overlay vertex is the renderer's");
// The cast hands the mod's array over without a copy. It holds only while both vertex structs keep
// the same fields in the same order, so a change to one has to be made in the other too.
static void set_mod_overlay_tris(const ModOverlayVertex *v, int count)
{
    native_set_mod_overlay_tris(reinterpret_cast<const Native2dVertex *>(v), count);
}

// A mod's notification: the mod id is its source, "id/key" its key.
static void post_mod_toast(const char *source, const char *key, int duration_ms, const char *text)
{
    // The mod's text goes in as an argument to "%s" and not as the format, so a text such as "50%
    // done" is shown as written instead of being read as a conversion. A null text becomes an
    // empty one.
    toast_post(source, key, duration_ms, "%s", text ? text : "");
}

// The alpha of the capture's snapshot pair at now over the renderer's tick period: 1 with a
// valid pair.
static int mod_interp_pair_alpha(int64_t now_ns, float *alpha)
{
    double a = 0.0;
    // Without a valid pair the result is 0 and *alpha keeps its old value. The two null arguments
    // are outputs this caller has no use for.
    if (!interp_pair_alpha(now_ns, canon_tick_period_ns(), &a, nullptr, nullptr)) return 0;
    if (alpha) *alpha = (float)a;
    return 1;
}

// The entries are named, so each adapter is tied to its field and not to its position; a field
// left out of the list would be null. The table is static because its address is handed to the mod
// system and must stay good after the install function returns.
static const ModHostOps MOD_HOST = {
    .pad_staged = pad_staged,
    .mouse_snapshot = mouse_snapshot,
    .mouse_request_capture = mouse_request_capture,
    .rumble_set_mod_slot = rumble_set_mod_slot,
    .replaying = host_speculating,
    .toast_post = post_mod_toast,
    .native_is_active = native_owns_display, // with --renderer refcore the window shows RefCore's picture
    .native_window_aspect = native_window_aspect,
    .native_set_mod_overlay_tris = set_mod_overlay_tris,
    .interp_now_ns = interp_now_ns,
    .interp_pair_alpha = mod_interp_pair_alpha,
};

static const ModPackOps MOD_PACKS = {.sfxpack_register_adpcm = sfxpack_register_adpcm,
                                     .mod_textures_load_own = mod_textures_load_own,
                                     .sfx_play_path = sfx_play_path,
                                     .texpack_set_fog_fit = texpack_set_fog_fit};

// mod_enabled, the asset roots and the generation let the packs ask about mods through pointers.
// The lambda for vram_mirror captures nothing, so it converts to a plain function pointer; it is
// there to give vram_shadow's result the const type the entry wants.
static const PackHostOps PACK_HOST = {
    .mod_asset_root_count = mod_asset_root_count,
    .mod_asset_root_get = mod_asset_root_get,
    .mod_enabled = mod_enabled,
    .runahead_speculating = host_speculating,
    .mods_generation = mods_generation,
    .vram_mirror = [] { return (const uint16_t *)vram_shadow(); },
};

// ---- the mods' graphics for the native renderer: the records are the renderer's field for field ----

static_assert(sizeof(PostFxDraw) == sizeof(PostfxPass) && offsetof(PostFxDraw, pipeline_slot) == offsetof(PostfxPass, pipeline_slot) &&
                  offsetof(PostFxDraw, owner) == offsetof(PostfxPass, name),
              "a post-effect pass is the renderer's record");
// The member names differ on the two sides (slots here, blend_slot there), so the offsets are
// compared and not the names. A field inserted before one of these members on one side stops the
// build instead of shifting what the renderer reads.
static_assert(sizeof(ModMaterialDraw) == sizeof(MaterialDraw) && offsetof(ModMaterialDraw, slots) == offsetof(MaterialDraw, blend_slot) &&
                  offsetof(ModMaterialDraw, owner) == offsetof(MaterialDraw, name) &&
                  offsetof(ModMaterialDraw, instance) == offsetof(MaterialDraw, instance),
              "a material draw is the renderer's record");
static_assert(sizeof(ModMaterialTerrainPass) == sizeof(MaterialTerrainPass) &&
                  offsetof(ModMaterialTerrainPass, owner) == offsetof(MaterialTerrainPass, name),
              "a terrain pass is the renderer's record");
// The renderer handles a snapshot as plain bytes behind a void pointer, so this size is what keeps
// material_snapshot_capture from writing past the renderer's storage.
static_assert(sizeof(MaterialSnapshot) == NATIVE_MATERIAL_SNAPSHOT_BYTES, "the renderer keeps snapshots of this size");

// The passes are written straight into the renderer's array through the cast, so capacity counts
// whole records and the result needs no conversion afterwards.
static int32_t gfx_collect_passes(uint32_t point, PostfxPass *out, int32_t capacity)
{
    return postfx_collect_passes(point, reinterpret_cast<PostFxDraw *>(out), capacity);
}
static int gfx_resolve_draw(uint32_t tag, MaterialDraw *out)
{
    return material_resolve_draw(tag, reinterpret_cast<ModMaterialDraw *>(out));
}
static int32_t gfx_terrain_pass(int32_t index1, int32_t pass, MaterialTerrainPass *out)
{
    return material_terrain_pass(index1, pass, reinterpret_cast<ModMaterialTerrainPass *>(out));
}
// Collects retired pipelines in batches of at most 64, because the mod side gives handles as
// integers and they have to be turned into pointers one by one. With 70 waiting and a capacity of
// 150 the first round takes 64, the second asks for 64 and gets 6, and the function returns 70.
static int32_t gfx_take_retired(rhi_pipeline **out, int32_t capacity)
{
    uintptr_t handles[64];
    int32_t n = 0;
    while (n < capacity) {
        // The last batch shrinks to the room left: with a capacity of 150 and plenty waiting the
        // rounds ask for 64, 64 and 22, so out is not overrun.
        const int32_t want = capacity - n < 64 ? capacity - n : 64;
        const int32_t got = mod_gfx_take_retired(handles, want);
        for (int32_t i = 0; i < got; i++) out[n + i] = reinterpret_cast<rhi_pipeline *>(handles[i]);
        n += got;
        // A short batch means that the list is empty. Without this exit, a round that gives 0
        // would leave n unchanged and the loop would not end.
        if (got < want) break;
    }
    return n;
}
static int32_t gfx_snapshot_capture(void *out) { return material_snapshot_capture(static_cast<MaterialSnapshot *>(out)); }
static void gfx_use_snapshot(const void *snapshot) { material_use_snapshot(static_cast<const MaterialSnapshot *>(snapshot)); }

// The texture packs own the pack images, the mod-texture registry the mods' own images.
static uint32_t pack_image_generation(int32_t owner)
{
    return owner == NATIVE_HD_OWNER_PACK ? texpack_image_generation()
           : owner == NATIVE_HD_OWNER_MOD_TEXTURE ? mod_texture_image_generation()
                                                  : 0;
}

static void install_native_mod_services(void)
{
    // The braces zero the record, so an entry added to NativeModServices and not assigned below is
    // a null pointer, not a random one.
    NativeModServices native = {};
    native.mod_present_info = mod_present_info;
    native.material_instances_begin_frame = material_instances_begin_frame;
    // Entries whose record or handle types differ between the two sides go through the gfx_
    // adapters. The others are assigned directly, so the compiler checks their signatures.
    native.material_resolve_draw = gfx_resolve_draw;
    native.material_instance_count = material_instance_count;
    native.material_instance_params = material_instance_params;
    native.postfx_collect_passes = gfx_collect_passes;
    native.mod_gfx_lock_frame = mod_gfx_lock_frame;
    native.mod_gfx_unlock_frame = mod_gfx_unlock_frame;
    native.mod_gfx_take_retired = gfx_take_retired;
    native.postfx_retire_all = postfx_retire_all;
    native.materials_retire_all = materials_retire_all;
    native.materials_generation = materials_generation;
    native.materials_have_callbacks = materials_have_callbacks;
    native.material_set_level_class = material_set_level_class;
    native.material_select_terrain = material_select_terrain;
    native.material_list_terrain = material_list_terrain;
    native.material_terrain_pass = gfx_terrain_pass;
    native.mod_shader_name = mod_shader_name_of;
    native.material_terrain_instance = material_terrain_instance;
    native.material_terrain_untextured_instance = material_terrain_untextured_instance;
    native.material_moby_instance = material_moby_instance;
    native.material_snapshot_capture = gfx_snapshot_capture;
    native.material_use_snapshot = gfx_use_snapshot;
    native.hd_image_generation = pack_image_generation;
    native.texpack_active = texpack_active;
    native.texpack_set_dir = texpack_set_dir;
    native.texpack_shutdown = texpack_shutdown;
    native.texpack_init = texpack_init;
    native.texpack_on_load_locked = texpack_on_load_locked;
    native.texpack_on_move_locked = texpack_on_move_locked;
    native.texpack_on_clear_locked = texpack_on_clear_locked;
    native.texpack_resolve_draw = texpack_resolve_draw;
    native.texpack_lookup_image = texpack_lookup_image;
    native.texpack_generation = texpack_generation;
    native.texpack_annotate = texpack_annotate;
    native.texpack_has_replacement = texpack_has_replacement;
    native.mod_texture_for_draw = mod_texture_for_draw;
    native.texpack_census_note = texpack_census_note;
    native.texpack_dump_draw = texpack_dump_draw;
    native.texpack_grade_fit = texpack_grade_fit;
    native.texpack_get_fog_fit = texpack_get_fog_fit;
    native.texpack_get_fog_range = texpack_get_fog_range;
    // The lambda fits texpack_set_fog_range to an entry that takes two floats and returns nothing;
    // a direct assignment would need the two signatures to match exactly.
    native.texpack_set_fog_range = [](float a, float b) { texpack_set_fog_range(a, b); };
    native_mod_services_set_ops(&native);
    // This link runs the other way: the mod materials receive a renderer function to call, while
    // the table above gives the renderer functions of the mod system.
    mod_materials_set_split_hook(native_set_tag_split);
}

// The mods' queued texts in the game's glyph font: both vertex records are x, y, z and RGBA in
// window heights, so the host text's mesh is copied over field by field; scale is the height.
static TextVertex s_mod_text[MOD_OVERLAY_VERTS];
// Builds the text's mesh in s_mod_text, copies it to out and returns the count the text service
// gave. The buffer is shared by all calls and overwritten by each, so two calls must not run at
// the same time.
static int mods_text_renderer(const char *text, float x, float y, float scale, uint32_t colour,
                              ModOverlayVertex *out, int room)
{
    // room is cut to the size of s_mod_text, since the service fills that buffer first and not
    // out. A caller with more room still gets at most MOD_OVERLAY_VERTS vertices from one call.
    if (room > MOD_OVERLAY_VERTS) room = MOD_OVERLAY_VERTS;
    const int n = text_draw_service(text, x, y, scale, colour, s_mod_text, room);
    for (int i = 0; i < n; i++)
        out[i] = {s_mod_text[i].x, s_mod_text[i].y, s_mod_text[i].z, s_mod_text[i].rgba};
    return n;
}

void host_mods_install_tables(void)
{
    // As with the native services, zeroing first leaves any entry not assigned here null.
    ModServices services = {};
    services.mods_modset_tag = mods_modset_tag;
    services.mod_override_current_owner = mod_override_current_owner;
    services.sfx_set_alias_resolver = sfx_set_alias_resolver;
    services.sfxpack_reset_cache = sfxpack_reset_cache;
    services.sfxpack_invalidate_range = sfxpack_invalidate_range;
    services.sfxpack_set_voice_pitch_query = sfxpack_set_voice_pitch_query;
    services.sfxpack_set_sound_name_query = sfxpack_set_sound_name_query;
    services.musicwav_set_volume = musicwav_set_volume;
    services.musicwav_start_track = musicwav_start_track;
    services.musicwav_start_named = musicwav_start_named;
    services.musicwav_stop = musicwav_stop;
    services.musicwav_pump_if_active = musicwav_pump_if_active;
    services.wadmod_setloc = wadmod_setloc;
    services.wadmod_overlay_read = wadmod_overlay_read;
    services.custom_level_music = custom_level_music;
    mods_services_set_ops(&services);
    // The state table covers what has to follow the machine through saves and restores: the guest
    // arena's bytes, the ledger of its allocations and the sector the WAD reader stands at. The
    // same mods_generation is also given to the packs in PACK_HOST, so both sides see one counter.
    ModStateOps state = {};
    state.guest_arena_check_immutable = guest_arena_check_immutable;
    state.guest_arena_used = guest_arena_used;
    state.guest_arena_base = guest_arena_base;
    state.guest_arena_restore_bytes = guest_arena_restore_bytes;
    state.arena_ledger_size = arena_ledger_size;
    state.arena_ledger_write = arena_ledger_write;
    state.arena_ledger_load = arena_ledger_load;
    state.arena_ledger_apply = arena_ledger_apply;
    state.mods_generation = mods_generation;
    state.mods_runahead_capable = mods_runahead_capable;
    state.mods_rewind_capable = mods_rewind_capable;
    state.mod_savestate_take_request = mod_savestate_take_request;
    state.mods_set_movie_state = mods_set_movie_state;
    state.wadmod_get_read_sector = wadmod_get_read_sector;
    state.wadmod_set_read_sector = wadmod_set_read_sector;
    mods_state_set_ops(&state);
    mods_set_host_ops(&MOD_HOST);
    mod_draw_set_text_renderer(mods_text_renderer);
    install_native_mod_services();
    mods_set_pack_ops(&MOD_PACKS);
    packs_set_host_ops(&PACK_HOST);
}

void host_mods_install_sdk_symbols(void)
{
    char dir[1024], path[1100];
    // Without the program's directory no path can be built, so the function returns and no symbols
    // are loaded.
    if (paths_exe_dir(dir, sizeof dir) != 0) return;
    // The buffer has room to spare: a directory of at most 1023 characters plus the 32 of the
    // fixed part and the terminator makes 1056 of 1100 bytes, so the path is not cut.
    snprintf(path, sizeof path, "%s/recomp/manifest/sdk_symbols.txt", dir);
    sdk_symbols_load_file(path);
}
