// core/host/app/ops_registry.cpp: the program's list of the tables it registers at boot. A table
// the program forgets to register keeps its idle entries, which the listing after boot shows.
#include "core/host/app/ops_registry.h"
#include "core/disc/disc_tasks.h"
#include "core/host/app/display.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/app/overlay.h"
#include "core/host/base/identaudit.h"
#include "core/host/base/pace.h"
#include "core/host/settings/keymap.h"
#include "core/host/settings/knob.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mods.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_lookups.h"
#include "core/native/native_host_services.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_tercache.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/packs/pack_host.h"
#include "core/runtime/cd.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/native_services.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/savestate.h"
#include "core/runtime/vbl.h"
#include "core/ui/freecam.h"
#include "core/ui/levelwarp.h"
#include "core/ui/ui_host.h"

// Named by their record types, as the code spells them.
static const OpsTable TABLES[] = {
    {"PaceRendererOps", pace_renderer_idle_entries},
    {"IdentAuditOps", identaudit_idle_entries},
    {"VblHostOps", psx_vbl_idle_entries},
    {"VblReferenceOps", psx_vbl_reference_idle_entries},
    {"PsxtraceScheduleOps", psxtrace_schedule_idle_entries},
    {"CdScheduleOps", cd_schedule_idle_entries},
    {"CdGameHooks", cd_game_hooks_idle_entries},
    {"CdOverlayOps", cd_overlay_idle_entries},
    {"SpuOps", sdk_spu_idle_entries},
    {"PadOps", sdk_pad_idle_entries},
    {"SavestateGameOps", savestate_game_idle_entries},
    {"ModServices", mods_services_idle_entries},
    {"ModStateOps", mods_state_idle_entries},
    {"NativeServices", native_services_idle_entries},
    {"DiscTaskOps", disc_tasks_idle_entries},
    {"PackHostOps", packs_host_idle_entries},
    {"ModHostOps", mods_host_idle_entries},
    {"ModPackOps", mods_pack_idle_entries},
    {"ModKeymapOps", mods_keymap_idle_entries},
    {"GameOps", content_game_idle_entries},
    {"LevelApi", content_level_api_idle_entries},
    {"NativeHostServices", native_host_services_idle_entries},
    {"NativeUiServices", native_ui_services_idle_entries},
    {"NativeModServices", native_mod_services_idle_entries},
    {"TercacheOps", native_tercache_idle_entries},
    {"CanonPathOps", canon_path_ops_idle_entries},
    {"TerrainGameOps", terrain_game_ops_idle_entries},
    {"PathModuleCalls", path_module_calls_idle_entries},
    {"PathFrameEndOps", path_frame_end_idle_entries},
    {"UiHostOps", ui_host_idle_entries},
    {"LevelWarpOps", levelwarp_idle_entries},
    {"FreecamTerrainPoses", freecam_terrain_poses_idle_entries},
    {"KeymapReaders", keymap_readers_idle_entries},
    {"KeymapNameProviders", keymap_name_providers_idle_entries},
    {"KnobServices", knob_services_idle_entries},
    {"DisplayOps", display_idle_entries},
    {"InterpCaptureOps", interp_ops_idle_entries},
    {"NativeDisplayOps", native_display_idle_entries},
    {"OverlayOps", overlay_idle_entries},
};

// Each row pairs a record type's name with the function that notes that table's idle entries. A
// table without a row here is absent from the boot listing altogether, even when nothing was
// registered for it, so a new table with an idle fallback needs its own row, placed after the
// layers it builds on. The count is stored unconditionally, so the caller must pass a real
// address.
const OpsTable *ops_registry_tables(size_t *count)
{
    *count = sizeof TABLES / sizeof *TABLES;
    return TABLES;
}

// The result depends on when this runs, because the rows lead to functions that look at the
// present state. The OverlayOps row, for example, ends in overlay_idle_entries, which reads the
// table installed at that moment; run before overlay_set_ops, it would compare the idle table with
// itself.
void ops_registry_log_idle(void)
{
    // Hands over the same array and length that ops_registry_tables reports, so the log and a
    // caller walking the tables cover the same rows.
    ops_idle_log(TABLES, sizeof TABLES / sizeof *TABLES);
}
