// core/host/app/boot.cpp: the boot sequence and the test-mode boot.
#include "core/host/app/boot.h"
#include "core/host/app/tools_host.h"
#include "core/host/app/crash.h"
#include "core/disc/disc.h"
#include "core/disc/disc_cache.h"
#include "core/disc/recomp_extract.h"
#include "core/disc/recomp_module.h"
#include "core/host/settings/cli.h"
#include "core/host/app/display.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/game_host.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/knob_host.h"
#include "core/host/app/level_ops.h"
#include "core/host/app/input.h"
#include "core/host/app/input_vpad.h"
#include "core/host/app/pad_bindings.h"
#include "core/host/app/present_thread.h"
#include "core/host/app/session.h"
#include "core/host/base/env_switches.h"
#include "core/host/app/mod_guard.h"
#include "core/host/app/menu_host.h"
#include "core/host/app/mods_host.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_host.h"
#include "core/host/app/psxtrace_run.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/host/settings/knob.h"
#include "core/host/app/refcore_host.h"
#include "core/runtime/audio_dump.h"
#include "core/runtime/cd.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/feature_modules.h"
#include "core/runtime/gte.h"
#include "core/runtime/handoff.h"
#include "core/runtime/memcard.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "core/packs/musicwav.h"
#include "core/packs/sfxpack.h"
#include "core/mods/mods.h"
#include "core/mods/wadmod.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/fbsnap.h"
#include "core/native/native_host_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_toggles.h"
#include "core/native/game_lookups.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/native/paths/portal/path_portal.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/native/paths/terrain/terrain_gpu_draw.h"
#include "core/native/paths/sky/path_transition.h"
#include "core/native/paths/path_taps.h"
#include "core/native/paths/effects/path_tracer.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/native/paths/text/text_moby.h"
#include "core/native/paths/moby/moby_inter.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_rank.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/text/ui_sprite.h"
#include "core/native/paths/render_paths.h"
#include "core/native/paths/terrain/terrain_pose.h"
#include "core/native/paths/terrain/terrain_tunables.h"
#include "core/native/paths/verify/path_checks.h"
#include "core/runtime/native_services.h"
#include "core/runtime/refcore_sound_pads.h"
#include "core/runtime/savestate.h"
#include "core/ui/cheats.h"
#include "core/ui/credits_skip.h"
#include "core/ui/fillpick.h"
#include "core/ui/glitch_mark.h"
#include "core/ui/polybuf_guard.h"
#include "core/ui/demo_woah.h"
#include "core/ui/devui.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include "core/ui/levelwarp.h"
#include "core/ui/menu.h"
#include "core/ui/ui_host.h"
#include "core/ui/toast.h"
#include "refcore/refx.h"
#include "refcore/refx_cd.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Turns the parsed launch options into a machine ready to run. The hook tables are filled first,
// then the PSX executable is loaded and booted into the shared CPU context, and settings, mods,
// display, disc, checks and memory cards follow in host_boot. host_test_boot takes a much shorter
// route: it calls one recompiled function and judges the run by the v0 that comes back. Both go
// through load_and_boot, so the tables are in place before any guest code or data is touched. The
// two boot functions return process exit codes, 0 for success; the static tables are handed out by
// address and therefore have static lifetime.
static const char TAG[] = "boot";

// Both outputs are cleared first, so with neither source given the result is a null buffer and -1.
// An explicit executable wins over the disc when both are set; host_boot still opens the disc
// later for CD reads. On success the caller owns the buffer and releases it with free.
int host_load_exe(const HostOptions *o, uint8_t **out, size_t *out_size)
{
    *out = nullptr;
    *out_size = 0;
    if (o->exe_path) {
        tindrel_logf(TD_LOG_INFO, TAG, "loading EXE from --exe-path: %s", o->exe_path);
        *out = host_read_whole_file(o->exe_path, out_size);
    } else if (o->disc) {
        tindrel_logf(TD_LOG_INFO, TAG, "loading EXE from --disc: %s (%s)", o->disc,
                     kelto_disc_serial());
        *out = disc_load_file(o->disc, kelto_disc_serial(), out_size);
    }
    return *out ? 0 : -1;
}

// The file is a four-byte magic followed by CSV1_BYTES - 4 bytes that replace the start of
// CPUState, so the order and size of the struct's leading fields are part of the file format. Both
// checks come before the copy: a failed seed leaves the context as it was. Bytes past CSV1_BYTES
// are ignored.
int host_seed_cpu(CPUState *cpu, const char *path)
{
    static const char T[] = "seed-cpu";
    FILE *f = fopen(path, "rb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, T, "fopen %s failed: %s", path, strerror(errno));
        return -1;
    }
    uint8_t buf[CSV1_BYTES];
    const size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (n < CSV1_BYTES) {
        tindrel_logf(TD_LOG_ERROR, T, "%s: short read %zu of %u", path, n, (unsigned)CSV1_BYTES);
        return -1;
    }
    // Built byte by byte with the lowest byte first, so the result does not depend on the host's
    // byte order: bytes 01 02 03 04 give 0x04030201.
    const uint32_t magic = (uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 |
                           (uint32_t)buf[3] << 24;
    if (magic != CSV1_MAGIC) {
        tindrel_logf(TD_LOG_ERROR, T, "%s: bad magic 0x%08X (expected 0x%08X 'CSv1')", path, magic,
                     CSV1_MAGIC);
        return -1;
    }
    // The file's words are little-endian like the context on this host.
    memcpy(cpu, buf + 4, CSV1_BYTES - 4);
    // The copy has just replaced the coprocessor 2 register arrays as plain words. The GTE import
    // has to come after it, or it would be given the registers from before the seed.
    gte_words_import(cpu->cop2_data, cpu->cop2_ctrl);
    return 0;
}

// Replaces the whole of guest RAM, including the executable that the boot placed there, so it has
// to run after load_and_boot; the other way round, the boot would write over the seeded image. A
// file longer than RAM is accepted and its tail ignored.
static int seed_ram(const char *path)
{
    static const char T[] = "seed-ram";
    FILE *f = fopen(path, "rb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, T, "fopen %s failed: %s", path, strerror(errno));
        return -1;
    }
    // Read into a buffer first, so a short file leaves guest RAM as it was.
    uint8_t *buf = (uint8_t *)malloc(PSX_RAM_BYTES);
    if (!buf) {
        fclose(f);
        tindrel_logf(TD_LOG_ERROR, T, "out of memory reading %s", path);
        return -1;
    }
    const size_t n = fread(buf, 1, PSX_RAM_BYTES, f);
    fclose(f);
    if (n < PSX_RAM_BYTES) {
        tindrel_logf(TD_LOG_ERROR, T, "short read from %s: %zu of %zu bytes", path, n,
                     (size_t)PSX_RAM_BYTES);
        free(buf);
        return -1;
    }
    memcpy(psx_ram_base(), buf, PSX_RAM_BYTES);
    free(buf);
    tindrel_logf(TD_LOG_INFO, T, "g_ram primed from %s (%zu bytes)", path, n);
    return 0;
}

// The pad-read probe at TINDREL_PAD_READ_PC (any base), else at the game's pad-read function.
static void arm_pad_read_probe(void)
{
    uint32_t addr = kelto_pad_read_address;
    // The game's own address is passed as the fallback for an unset variable. If the outcome is 0
    // there is no place to probe, and the pacing that relies on the probe is not enabled either.
    addr = (uint32_t)env_switch_int(ENV_PAD_READ_PC, addr);
    if (!addr) return;
    psx_pad_read_probe_set(addr);
    pace_enable_pad_probe();
    tindrel_logf(TD_LOG_DEBUG, "pacing", "pad-read probe armed at 0x%08X", addr);
}

// The audio capture: --record (unless --no-record-audio) or TINDREL_AUDIO_DUMP, which also
// arms the dump; the recording owns the capture ring when both are given.
static void arm_audio_capture(const HostOptions *o)
{
    // The dump test below looks at --record alone, not at whether the recording takes sound. With
    // --record, --no-record-audio and a dump file named, capture stays 0 and the dump is still
    // ignored; with the dump alone, capture becomes 1. An empty variable counts as unset.
    int capture = o->record && !o->no_record_audio;
    const char *dump = env_switch_text(ENV_AUDIO_DUMP);
    if (dump && *dump) {
        if (o->record) {
            tindrel_logf(TD_LOG_WARN, "audio", "TINDREL_AUDIO_DUMP ignored: --record owns the capture ring");
        } else {
            capture = 1;
            audio_dump_arm(1);
        }
    }
    g_RefX_AudioCapture = capture;
}

// Resolves the name given by the user to an image file, then serves it from the disc cache or
// straight from that file. Returns 0, or exit code 3 when no readable image was found. The names
// tried are collected so that the message can list them.
int host_open_disc(const HostOptions *o)
{
    char path[4096], tried[4096];
    if (disc_resolve_image_path(o->disc, path, sizeof path, tried, sizeof tried) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "--disc %s names no readable disc image (tried: %s). Pass the .cue, or the "
                     ".bin itself.",
                     o->disc, tried[0] ? tried : "(nothing)");
        return 3;
    }
    // A cache that fails to open is not an error: control falls through and the CD emulation gets
    // the same resolved path.
    if (o->disc_cache && disc_cache_open(path)) return 0;
    // Without the cache the CD emulation reads the image file itself.
    tindrel_logf(TD_LOG_INFO, TAG, "RefX_CDFS_Init: %s", path);
    RefX_CDFS_Init(path, 0, disc_image_sector_bytes(path));
    return 0;
}

// The runtime's upward tables: RefCore's sound and pads (filled in refcore_sound_pads), the
// game's CD hooks, the game module's overlay switch, the native renderer's render notes and the
// reference schedule's (psxtrace_run). The mod system's are registered with the mods
// (mods_host).
static const CdOverlayOps MODULE_OVERLAYS = {recomp_call_set_active_overlay_by_magic};
// RefCore's own VBlank, which paces the game where no frame loop holds a host fiber.
static const VblReferenceOps REFCORE_VBL = {.RefX_IsRunning = RefX_IsRunning, .VSync = VSync};

// The native renderer's part of the render notes, the render-path registry's filter, the moby
// ranking's DrawOTag hooks and the UI-sprite observers.
static const NativeServices NATIVE_NOTES = {
    .render_path_isolating_for_ot = render_path_isolating_for_ot,
    .render_path_filter_prim = render_path_filter_prim,
    .native_note_display_env = native_note_display_env,
    .native_note_draw_env = native_note_draw_env,
    .fbsnap_note_draw_env = fbsnap_note_draw_env,
    .native_scene_set_drawenv_clear = native_scene_set_drawenv_clear,
    .moby_native_rank_begin = moby_native_rank_begin,
    .moby_native_rank_record = moby_native_rank_record,
    .moby_native_rank_end = moby_native_rank_end,
    .ui_sprite_native_drawotag_check = ui_sprite_native_drawotag_check,
    .ui_sprite_native_drawotag_feed = ui_sprite_native_drawotag_feed,
};
// The game's section of a savestate.
static const SavestateGameOps GAME_STATE = {
    .kelto_game_extra_size = kelto_game_extra_bytes,
    .kelto_save_game_extra = kelto_save_game_extra,
    .kelto_load_game_extra = kelto_load_game_extra,
    .kelto_after_state_load = kelto_after_state_load,
};

// The level table in the renderer's row type, copied once at boot (the table is constant).
static std::vector<NativeLevelRow> s_level_rows;
// The pointer leads into s_level_rows, so it holds only until install_runtime_tables refills that
// vector. Before the first fill the count is 0 and the pointer must not be read.
static const NativeLevelRow *native_level_table(size_t *out_count)
{
    *out_count = s_level_rows.size();
    return s_level_rows.data();
}
// Adapts devui_init to the signature the renderer's table expects. The options argument is dropped
// because host_boot has already passed the host options through devui_set_host_options.
static void devui_bring_up(rhi_device *dev, SDL_Window *window, const NativeOptions *)
{
    devui_init(dev, window);
}
// What the renderer calls in the UI layer. Most entries are the UI functions themselves; the level
// table and the developer UI's start go through the adapters above, and the menu and toast layout
// goes through menu_host.
static const NativeUiServices NATIVE_UI = {
    .levelwarp_level_table = native_level_table,
    .menu_is_open = menu_is_open,
    .menu_layout = menu_host_layout,
    .toast_enabled = toast_enabled,
    .toast_any_live = toast_any_live,
    .toast_anchor = toast_anchor,
    .toast_animate = toast_animate,
    .toast_menu_inset = menu_host_toast_inset,
    .toast_layout_begin = menu_host_layout_begin,
    .toast_layout_place = menu_host_layout_place,
    .toast_post = toast_post,
    .devui_init = devui_bring_up,
    .devui_shutdown = devui_shutdown,
    .devui_draw = devui_draw,
    .devui_wants_frame = devui_wants_frame,
    .fillpick_generation = fillpick_generation,
    .fillpick_enabled = fillpick_enabled,
    .fillpick_preview_active = fillpick_preview_active,
    .fillpick_verdict_of = fillpick_verdict_of,
    .fillpick_set_target = fillpick_set_target,
    .fillpick_get_target = tools_host_fillpick_target,
    .glitch_mark_latest_walk = glitch_mark_latest_walk,
    .glitch_mark_record_present = glitch_mark_record_present,
    .glitch_mark_record_walk = glitch_mark_record_walk,
    .toast_snapshot = menu_host_toast_snapshot,
    .menu_title = menu_title,
    .menu_row_label = menu_row_label,
    .menu_row_value = menu_row_value,
    .menu_row_is_exit = menu_row_is_exit,
    .menu_cursor_row = menu_cursor_row,
    .menu_blink_counter = menu_blink_counter,
    .menu_blink_tick = menu_blink_tick,
    .menu_set_value_text_height = menu_set_value_text_height,
    .menu_set_close_rect = menu_set_close_rect,
    .menu_close_hovered = menu_close_hovered,
    .camlock_active = camlock_active,
    .camlock_toggle = camlock_toggle,
    .camlock_has_pose = camlock_has_pose,
    .camlock_pose_moved = camlock_pose_moved,
    .camlock_set_pose = camlock_set_pose,
    .camlock_get_pose = camlock_get_pose,
    .camlock_update = camlock_update,
};
static int recording_active(void)
{
    return host_recording_active() ? 1 : 0;
}
static const NativeHostServices NATIVE_HOST = {
    .host_recording_active = recording_active,
    .present_thread_enabled = present_thread_enabled,
};

// The game module's required functions by address, for the render paths' direct calls.
static int call_required(CPUState *cpu, uint32_t addr)
{
    // The macro list expands to one case per required function. An entry written as 80012340
    // becomes case 0x80012340u and calls recomp_call_func_80012340, so entries must be bare hex
    // digits without a prefix, and a repeated one would not compile. Returns 1 after the call; 0
    // means the address is not in the list and nothing ran.
    switch (addr) {
#define REQUIRED_CASE(a)                                                                           \
    case 0x##a##u:                                                                                 \
        recomp_call_func_##a(cpu);                                                                 \
        return 1;
        RECOMP_REQUIRED_GUEST_FUNCS(REQUIRED_CASE)
#undef REQUIRED_CASE
    default:
        return 0;
    }
}
static const PathModuleCalls MODULE_CALLS = {call_required};

// The "render_paths" setting's text through the settings table.
static void render_paths_text(const KnobRow *, char *buf, size_t size)
{
    render_path_setting_get(buf, size);
}
static int render_paths_set_text(KnobRow *, const char *text) { return render_path_setting_set(text); }

// Applies the command-line choice to the registry and then connects the registry to the settings
// table. A null options pointer is accepted and means no choice was given.
static void render_paths_row_init(const HostOptions *o)
{
    render_path_init(o ? o->render_paths : nullptr);
    // Binding works only on a row that exists. If the table already has one, this is enough;
    // otherwise the row is described and added below, and the same binding is made again, this
    // time with a row to attach to.
    if (knob_bind_text("render_paths", render_paths_text, render_paths_set_text) == 0) return;
    KnobRow row = {};
    row.key = "render_paths";
    row.label = "Render paths";
    row.section = "Display";
    row.flag = "--render-paths";
    row.help = "The render paths drawn alone, by name and comma-separated (cyclorama, kelto, moby, "
               "terrain, shadow, ...); empty or (all) draws every path. Applies at the next frame.";
    row.kind = KNOB_STRING;
    knob_add_row(&row);
    knob_bind_text("render_paths", render_paths_text, render_paths_set_text);
}
// A hook list holding nothing but its end marker, for features that have only an init function.
// The other lists here end with the same zero row, which has to stay last when hooks are added.
static const FeatureHook NO_HOOKS[1] = {{0, nullptr, 0}};

static const FeatureHook CREDITS_SKIP_HOOKS[] = {
    {CREDITS_SKIP_HOOK_ADDRESS, credits_skip_hook, 0},
    {0, nullptr, 0},
};
static const FeatureHook DEMO_WOAH_HOOKS[] = {
    {DEMO_WOAH_LOADEXEC_HOOK, demo_woah_loadexec_hook, 0},
    {DEMO_WOAH_BLIP_HOOK, demo_woah_blip_hook, 0},
    {DEMO_WOAH_RESTORE_HOOK, demo_woah_restore_hook, 0},
    {0, nullptr, 0},
};
static const UiHostOps UI_HOST = {
    .kelto_skip_to_level = kelto_skip_to_level,
    .host_request_quit = host_request_quit,
    .input_snapshot_mouse = menu_host_mouse,
    .input_mouse_clicks = input_mouse_clicks,
    .input_mouse_wheel = input_mouse_wheel,
    .input_mouse_ui_owner = input_mouse_ui_owner,
    .input_mouse_probe_logf = input_mouse_probe_logf,
    .input_mouse_usable = input_mouse_usable,
    .input_mouse_inject_active = input_mouse_inject_active,
};

// The feature rows whose features exist: the render-path registry, the paths' stand-in hooks,
// the cheats, the level warp, the credits skip, the demo's cheat sound, the text moby keys, the
// UI sprites and the primitive-buffer guard; the paths' seams and check tables.
static void install_feature_rows(void)
{
    // Each fill pairs a feature's name with its init function, its hooks or both; a null init
    // means hooks only. Nothing is initialised at this point: host_boot calls feature_modules_init
    // with the options later, so a row filled after that call would miss its init.
    feature_module_fill("render_paths", render_paths_row_init, NO_HOOKS);
    feature_module_fill("cheats", cheats_init, NO_HOOKS);
    feature_module_fill("credits-skip", nullptr, CREDITS_SKIP_HOOKS);
    feature_module_fill("levelwarp", levelwarp_init, NO_HOOKS);
    feature_module_fill("tumbro-demo-woah", demo_woah_init, DEMO_WOAH_HOOKS);
    feature_module_fill("text_moby_id", nullptr, text_moby_id_hooks());
    feature_module_fill("ui_sprite_native", ui_sprite_native_init, ui_sprite_native_hooks());
    feature_module_fill("polybuf_guard", nullptr, polybuf_guard_hooks());
    ui_host_set_ops(&UI_HOST);
    menu_host_register();
    size_t count = 0;
    const FeatureModule *rows = path_tap_modules(&count);
    // The render paths supply their own rows, so a new path hook is added in that table and needs
    // no line here.
    for (size_t i = 0; i < count; i++) feature_module_fill(rows[i].name, rows[i].init, rows[i].hooks);
    path_module_calls_set_ops(&MODULE_CALLS);
    static const PathFrameEndOps FRAME_END = {
        .canon_tick_end = canon_tick_end,
        .cyclorama_native_clear_from_drawenv = cyclorama_native_clear_from_drawenv,
        .ui_sprite_native_backdrop_check = ui_sprite_native_backdrop_check};
    path_frame_end_set_ops(&FRAME_END);
    path_checks_install();
    // canon_path_ops returns one shared table by reference, and these lines set its fields one at
    // a time. Setting a field again simply replaces the earlier function.
    canon_path_ops().transition_native_replay = transition_native_replay;
    canon_path_ops().cyclorama_native_inter = cyclorama_native_inter;
    canon_path_ops().terrain_native_inter = terrain_native_inter;
    canon_path_ops().text_moby_key = text_moby_key;
    terrain_game_ops_set_plane_margin(terrain_native_plane_margin);
    canon_path_ops().portal_native_replay = portal_native_replay;
    canon_path_ops().tracer_native_inter = tracer_native_inter;
    canon_path_ops().particle_native_inter = particle_native_inter;
    canon_path_ops().moby_native_set_cam_turn = moby_native_set_cam_turn;
    canon_path_ops().moby_native_drawn_list = moby_native_drawn_list;
    canon_path_ops().moby_native_set_alpha = moby_native_set_alpha;
    canon_path_ops().moby_native_inter = moby_native_inter;
    terrain_game_ops_set_portal(portal_native_recent, portal_native_planes);
    native_tercache_set_ops(tercache_ops());
}

// Connects the runtime, which knows the upper layers only through tables of function pointers, to
// the host, the renderer and RefCore. load_and_boot calls it before the executable is booted.
static void install_runtime_tables(void)
{
    size_t levels = 0;
    const LevelTableRow *rows = levelwarp_level_table(&levels);
    // Emptied first so that a second boot in the same process does not append the levels again:
    // three levels stay three rows, not six. The fill also precedes the registration of NATIVE_UI,
    // whose level table reads this vector.
    s_level_rows.clear();
    for (size_t i = 0; i < levels; i++)
        s_level_rows.push_back({rows[i].slug, rows[i].title, rows[i].level_id});
    native_ui_services_set_ops(&NATIVE_UI);
    native_host_services_set_ops(&NATIVE_HOST);
    native_services_set_ops(&NATIVE_NOTES);
    savestate_set_game_ops(&GAME_STATE);
    sdk_spu_set_ops(refcore_spu_ops());
    sdk_pad_set_ops(refcore_pad_ops());
    cd_game_hooks_set(game_cd_hooks());
    cd_overlay_set_ops(&MODULE_OVERLAYS);
    psx_vbl_set_reference_ops(&REFCORE_VBL);
    host_psxtrace_install_tables();
    install_feature_rows();
}

// Loads and boots the executable into a reset context: 0, or the exit code.
static int load_and_boot(const HostOptions *o, CPUState *cpu)
{
    install_runtime_tables();
    // The reset precedes the boot because the boot sets registers, among them the pc that both
    // callers read afterwards; resetting later would wipe them.
    psx_cpu_reset(cpu);
    uint8_t *image = nullptr;
    size_t size = 0;
    if (host_load_exe(o, &image, &size) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "could not load PSX EXE (need --exe-path or --disc)");
        return 3;
    }
    // The image is freed right after the boot, whether it worked or not, so nothing may keep a
    // pointer into it. Any non-zero boot result becomes exit code 1, which keeps it apart from the
    // 3 of a file that could not be loaded.
    const int rc = tindrel_psx_boot(cpu, image, size);
    free(image);
    return rc ? 1 : 0;
}

// Returns 0 with everything armed and the guest not yet started from here, or the exit code of the
// first step that failed. Steps already taken are not undone on an early return. The order matters
// in many places: a new step belongs after whatever registers the tables or sets the state it
// reads.
int host_boot(const HostOptions *o)
{
    CPUState *cpu = psx_cpu_context();
    host_knob_register();
    devui_set_host_options(o);
    host_set_sfx_level(o->sfx);
    host_set_music_level(o->music);
    host_set_vibration(o->vibration);
    input_mouse_set_enabled(o->mouse != 0); // unset means on
    // Here the default is the opposite of the mouse's: zero and negative values both leave the
    // input unlocked.
    input_set_lock(o->input_lock > 0);
    input_rumble_set_headless(o->headless);
    input_rumble_install();

    if (int rc = load_and_boot(o, cpu)) return rc;
    host_set_mute(o->mute); // the sound table is registered now
    // Saved before the CPU seed, which overwrites pc. The boot entry below is this address even in
    // a seeded run: with an executable at 0x80010000 and a seed whose pc is 0x80040000, the entry
    // stays 0x80010000 unless --run-recomp names another.
    const uint32_t exe_entry = cpu->pc;
    if (o->seed_cpu) {
        if (host_seed_cpu(cpu, o->seed_cpu) != 0) return 3;
        tindrel_logf(TD_LOG_INFO, TAG, "primed from %s: pc=0x%08X gp=0x%08X sp=0x%08X ra=0x%08X",
                     o->seed_cpu, cpu->pc, cpu->gpr[28], cpu->gpr[29], cpu->gpr[31]);
    }
    // An unreadable seed ends the boot with 3 instead of carrying on with the state the executable
    // left, which would look like a seeded run but not be one.
    if (o->seed_ram && seed_ram(o->seed_ram) != 0) return 3;
    crash_set_cpu(cpu);

    // Runs the init functions stored by install_feature_rows. That function was called inside
    // load_and_boot, so the rows are filled by now.
    feature_modules_init(o);
    // The window row shows the base size while no --window size is given.
    knob_set_default_window(640, 448);
    // The mod tables, the disc path, the level interface and the game operations are all
    // registered before mods_load_all, so that a mod can already reach them while it loads. A new
    // service for mods has to be registered above that call too.
    const ModsRequest mods = host_mods_request(o);
    host_mods_install_tables();
    wadmod_set_disc(o->disc);
    kelto_register_level_api();
    kelto_register_game_ops();
    mod_guard_start(o);
    mods_load_all(&mods);
    musicwav_load_manifests();
    // The folder is set before the init that follows, which would otherwise start without it.
    sfxpack_set_dir(o->sfxpack_dir);
    sfxpack_init();
    // Only the exact value 1 turns either flag on; an unset or different option gives 0.
    const NolodRequest lod = {(uint8_t)(o->lod == 1), (uint8_t)(o->renderer == 1), o->fog_scale};
    if (nolod_configure(&lod) != 0) return 3;
    arm_audio_capture(o);
    // Without another display installed, the native renderer's window is the display (RefCore's
    // own window when the native renderer cannot come up).
    if (!display_installed()) display_set_ops(&host_native_display);
    if (int rc = display_ops()->start(o)) return rc;
    // The interpolation capture is the CPU's work: it runs whether or not Vulkan came up.
    if (!interp_ops_installed()) interp_ops_set(interp_ops_native());
    native_set_perf_stats(o->perf_stats);
    native_set_perf_position(o->perf_position);
    native_set_version_osd(o->version_osd);
    native_set_fps_in_record(o->record_fps_overlay);
    toast_set_enabled(o->osd);
    toast_set_anchor(o->osd_position);
    toast_set_default_duration(o->osd_timeout_ms);
    freecam_set_mouse_sensitivity(o->mouse_sensitivity); // unset (negative) keeps 1.0
    freecam_set_mouse_probe(input_mouse_probe_logf);
    static const FreecamTerrainPoses TERRAIN_POSES = {terrain_native_topdown_pose, terrain_native_sweep_pose};
    freecam_set_terrain_poses(&TERRAIN_POSES);
    psx_override_hook_set_declared(kelto_override_hook, kelto_override_claims);
    host_install_signals();
    // A disc is optional here: a run started from --exe-path alone goes on without one. When both
    // are given, the code came from the file and the CD data comes from the disc.
    if (o->disc) {
        if (int rc = host_open_disc(o)) return rc;
    }

    uint32_t entry = exe_entry;
    if (o->run_recomp) {
        entry = o->run_recomp;
        if (entry != exe_entry)
            tindrel_logf(TD_LOG_WARN, TAG,
                         "--run-recomp 0x%08X bypasses the EXE entry 0x%08X: stack, heap words "
                         "and gp differ from hardware",
                         entry, exe_entry);
    }
    // The second argument says whether to override gp, the third is the value. A CPU seed brings
    // its own gp and therefore wins: with --test-recomp-gp alone the flag is 1, with a seed as
    // well it is 0 although the value is still passed.
    host_set_boot_entry(entry, o->test_recomp_gp && !o->seed_cpu, o->test_recomp_gp);

    arm_pad_read_probe();
    if (o->halt_at_pc) {
        // An unset count of 0 becomes 1, so the halt is armed for the first hit; a count of 3 is
        // passed on as it is.
        const uint32_t hits = o->halt_hit ? o->halt_hit : 1;
        psx_halt_at_pc_set(o->halt_at_pc, hits, o->ram_dump_output, o->halt_cpu_dump_output);
        tindrel_logf(TD_LOG_INFO, "halt-at-pc", "armed: PC=0x%08X hit=%u dump=%s%s%s",
                     o->halt_at_pc, hits, o->ram_dump_output ? o->ram_dump_output : "./ram.bin",
                     o->halt_cpu_dump_output ? " cpu=" : "",
                     o->halt_cpu_dump_output ? o->halt_cpu_dump_output : "");
    }
    // A run asked to be checked against a reference must not run unchecked.
    if (int rc = host_psxtrace_boot(o)) return rc;

    // Memory cards: folder, explicit images, which ports hold a card, provisioning, adoption,
    // then the mod-set tag check of the inserted cards.
    memcard_set_dir(o->card_dir);
    memcard_set_paths(o->card1, o->card2);
    memcard_set_inserted(0, o->card_present[0]);
    memcard_set_inserted(1, o->card_present[1]);
    memcard_set_provision_unformatted(o->card_unformatted);
    memcard_set_adopt(o->adopt_saves);
    // A replayed movie must not change the player's saves, nor a run the virtual gamepad plays
    // unless it names its cards.
    const int cards_named = (o->card_dir && *o->card_dir) || (o->card1 && *o->card1) ||
                            (o->card2 && *o->card2);
    // The movie is tested first, so naming cards does not exempt a replay: --bk2 with --card1
    // still gets scratch cards, while the virtual gamepad with --card1 uses the named card. Empty
    // strings count as not named. The last branch passes null explicitly, which clears a reason
    // set by an earlier boot.
    if (o->bk2 && *o->bk2) memcard_set_scratch("replay");
    else if (input_vpad_requested() && !cards_named) memcard_set_scratch("virtual gamepad's run");
    else memcard_set_scratch(nullptr);
    memcard_check_tags_at_boot();

    handoff_arm(o->resume_handoff);

    // Set before the two requests below, so a headless run already has this at 0 when they are
    // made.
    kelto_skip_set_allowed(!o->headless);
    // When both skips are given, the level is requested first and the cutscene branch below
    // follows it.
    if (o->skip_to_level) kelto_skip_to_level(o->skip_to_level);
    if (o->skip_to_cutscene) {
        // A disc without the credits overlay would hold the skip's presents back to its timeout.
        if (o->disc && extract_wad_has_credits(o->disc) == 0) {
            fprintf(stderr, "[skip-to-cutscene] this disc has no credits (its WAD's credits entry is "
                            "empty) — playing level %d without them\n",
                    o->skip_to_level > 0 ? o->skip_to_level : 10);
            if (o->skip_to_level <= 0) kelto_skip_to_level(10);
        } else {
            kelto_skip_to_cutscene(o->skip_to_cutscene);
        }
    }

    tindrel_logf(TD_LOG_INFO, TAG, "fast-boot: skipping host yields until first DrawOTag");
    // A headless run normally goes unpaced and needs no clock; the environment switch starts it
    // there as well.
    if (env_switch_on(ENV_FORCE_PACING) || !o->headless) pacer_clock_init();
    // The mouse layer's window is the one that shows the game: the native window when it is
    // up (RefCore's stays hidden, or does not exist in null-GPU mode), else RefCore's.
    input_mouse_init(native_window() ? native_window() : host_refcore_window());
    return 0;
}

// An invalid write the compiler cannot prove invalid (a provable one may become a trap
// instruction instead of a fault).
static void write_invalid_address(void)
{
    // Address 16 is aligned for a 32-bit store and lies in the first page, which common systems
    // leave unmapped, so the store faults for that reason and not for alignment.
    volatile uintptr_t bad = 16;
    *(volatile uint32_t *)bad = 0;
}

// Runs one recompiled function without features, mods, cards or the native display. Exit codes: 0
// when v0 is accepted, 1 when the boot, the window or the dispatch fails, 2 for a wrong v0, and 3
// when the executable or the disc cannot be loaded.
int host_test_boot(const HostOptions *o)
{
    CPUState *cpu = psx_cpu_context();
    if (int rc = load_and_boot(o, cpu)) return rc;
    crash_set_cpu(cpu);
    tindrel_logf(TD_LOG_INFO, TAG, "RefX_Initialise: opening %dx%d window", 640, 448);
    if (host_refcore_open(o, 640, 448, o->headless)) return 1;
    host_apply_pad_bindings();
    if (o->disc) {
        if (int rc = host_open_disc(o)) return rc;
    } else {
        tindrel_logf(TD_LOG_WARN, TAG, "no --disc; CdRead will return no data");
    }
    if (o->test_segv) {
        tindrel_logf(TD_LOG_INFO, TAG, "deliberately raising SIGSEGV to verify crash handler");
        // Flushed now because the next call is expected to end the process, and buffered lines
        // could be lost with it.
        tindrel_log_flush();
        write_invalid_address();
    }
    if (o->test_recomp_gp) {
        tindrel_logf(TD_LOG_INFO, TAG, "overriding cpu.gp 0x%08X -> 0x%08X (skipping PSYQ _96_init)",
                     cpu->gpr[28], o->test_recomp_gp);
        // Register 28 is gp, the base for small global data in MIPS code. Startup code normally
        // sets it; calling a function directly skips that code, so the caller can supply the
        // value.
        cpu->gpr[28] = o->test_recomp_gp;
    }
    // Without a function address the call goes to pc, which the boot set to the executable's
    // entry.
    const uint32_t addr = o->test_recomp_call ? o->test_recomp_call : cpu->pc;
    tindrel_logf(TD_LOG_INFO, TAG, "dispatching recompiled function at 0x%08X", addr);
    // The dispatch runs the function until it returns, so v0, v1 and memory can be read straight
    // afterwards. A zero result means the module has no function at that address.
    if (!psx_recomp_module()->dispatch_fn(cpu, addr)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "no recompiled function at 0x%08X", addr);
        return 1;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "function returned: v0=0x%08X v1=0x%08X", cpu->gpr[2],
                 cpu->gpr[3]);
    // The mask drops the MIPS segment bits, so cached and uncached addresses read the same word:
    // 0x80075000 and 0xA0075000 both become 0x00075000. The log shows the address as given. A
    // probe of 0 means none.
    if (o->probe)
        tindrel_logf(TD_LOG_INFO, TAG, "probe[0x%08X] = 0x%08X", o->probe,
                     psx_read32(cpu, o->probe & 0x1FFFFFFFu));
    // An expected value of 0 stands for no check, so any v0 passes then. Otherwise it must match
    // exactly: expecting 5 and getting 4 logs both and returns 2.
    if (!o->test_recomp_expect_v0 || o->test_recomp_expect_v0 == cpu->gpr[2]) {
        // The result goes to standard output, apart from the log, in a fixed key=value form that a
        // script can read; the flush gets it out before the process ends.
        printf("tindrel-exit: reason=recomp-smoke-test v0=0x%08X code=0\n", cpu->gpr[2]);
        fflush(stdout);
        return 0;
    }
    tindrel_logf(TD_LOG_ERROR, TAG, "v0 mismatch: got=0x%08X expected=0x%08X", cpu->gpr[2],
                 o->test_recomp_expect_v0);
    return 2;
}
