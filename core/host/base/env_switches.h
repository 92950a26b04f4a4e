// core/host/base/env_switches.h: the program's environment switches in one table (name,
// meaning, how the text is read). Each switch is read from the environment once, at its first
// use; the options and the configuration, which export switches, drop the cache after they do.
// Any thread reads; env_switches_reread only while no other thread reads switches.
#pragma once
#include <cstdint>

enum EnvSwitch : int {
    ENV_ALPHA_CENSUS,
    ENV_ANCHOR_VBL_LOG,
    ENV_AUDIO_DUMP,
    ENV_BACKDROP_DEFER,
    ENV_BACKGROUND,
    ENV_BIOS_CENSUS,
    ENV_BLENDORDER,
    ENV_BWDRAWORDER,
    ENV_BWFAMCENSUS,
    ENV_CAMLOCK,
    ENV_CARD_DIR,
    ENV_CC,
    ENV_CDROM_LOG,
    ENV_CONFIG,
    ENV_CONTROLLER_DB,
    ENV_DEPTH_AFFINE,
    ENV_DEPTH_PREPASS_DEBUG,
    ENV_DISC_CACHE,
    ENV_EAGER,
    ENV_EAGER_AFFORD,
    ENV_EAGER_DBG,
    ENV_EAGER_LAG_US,
    ENV_EAGER_LATTICE,
    ENV_EAGER_LEVEL,
    ENV_EAGER_POLICY,
    ENV_EAGER_SHOT,
    ENV_FONT_CACHE,
    ENV_FORCE_PACING,
    ENV_FPS_IN_RECORD,
    ENV_FREECAM,
    ENV_FREECAM_POSE,
    ENV_FREEZE_DBG,
    ENV_GPU_AUDIT_SELFTEST,
    ENV_GPU_TIMERS,
    ENV_GPU_TIMERS_VERBOSE,
    ENV_GTE_PCHIST,
    ENV_GTE_TRACE,
    ENV_GTE_TRACE_HI,
    ENV_GTE_TRACE_LO,
    ENV_GTE_TRACE_OPS,
    ENV_HANDOFF_AT,
    ENV_HANG_RAM,
    ENV_HANG_THRESHOLD,
    ENV_HANG_TRACE,
    ENV_HD_CREATE_CAP,
    ENV_HUD6_DBG,
    ENV_HUD6_NOSORT,
    ENV_HUD6_ZPIPE,
    ENV_IDENT_AUDIT,
    ENV_IDENT_AUDIT_DUMP,
    ENV_INPUT_LEGACY,
    ENV_INPUT_LOCK,
    ENV_INPUT_PARITY,
    ENV_INPUT_PULSE,
    ENV_INPUT_PULSE_BIT,
    ENV_INPUT_PULSE_GAP_US,
    ENV_INPUT_PULSE_HOLD_US,
    ENV_INPUT_SYNTH,
    ENV_INPUT_VGAMEPAD,
    ENV_LOAD_CENSUS,
    ENV_LOAD_DELAY,
    ENV_LOG,
    ENV_LOG_FILE,
    ENV_MATERIAL_STATS,
    ENV_MOBY_OCCLUSION,
    ENV_MOBY_RANK_DBG,
    ENV_MOBY_SHADOW_DECAL,
    ENV_MOBY_TRUESCOPE,
    ENV_MODS,
    ENV_MODS_CFG_APPLY,
    ENV_MODS_DIR,
    ENV_MODS_TOGGLE,
    ENV_MODULE_MARCH,
    ENV_MOD_CC,
    ENV_MOD_HOT_RELOAD,
    ENV_MOD_TABLE_CENSUS,
    ENV_MOD_TIMERS,
    ENV_MOUSE,
    ENV_MOUSE_INJECT,
    ENV_MOUSE_INJECT_RAW,
    ENV_MOUSE_PROBE,
    ENV_NATIVE_SCENE_DELAY,
    ENV_NOOP_SREND,
    ENV_NOTEX,
    ENV_OFX_CENSUS,
    ENV_OT_DUMP_FRAMES,
    ENV_OT_DUMP_PATH,
    ENV_OT_GARBAGE_TRACE,
    ENV_OT_TRUNCATE,
    ENV_PACER_SLACK_US,
    ENV_PACE_FLIP_LOG,
    ENV_PACE_INJECT_CANON_US,
    ENV_PACE_INJECT_PRESENT_US,
    ENV_PACE_INJECT_US,
    ENV_PACE_LATE_BUDGET_US,
    ENV_PACE_SHED_K,
    ENV_PAD_READ_PC,
    ENV_PLAYER_POSE,
    ENV_PLY_VBDBG,
    ENV_PORTAL_MASK_BIAS,
    ENV_PREPASS_RECON_DEBUG,
    ENV_PRESENT_MODE,
    ENV_PRESENT_TRACE,
    ENV_PRESENT_TARGET_CLOCK,
    ENV_PRESENT_TIMING,
    ENV_PSXRECOMP,
    ENV_PSXTRACE_CAPTURE,
    ENV_PSXTRACE_DUMP,
    ENV_PSXTRACE_HEAL_WINDOW,
    ENV_PSXTRACE_POKE,
    ENV_PSXTRACE_RAM_DUMP,
    ENV_PSXTRACE_VBL_POLICY,
    ENV_PSYQ_CDSYNC_LIMIT,
    ENV_PSYQ_STUB_CONTINUE,
    ENV_PT_DUMP,
    ENV_PT_DUMP_COUNT,
    ENV_PT_DUMP_FROZEN,
    ENV_PT_DUMP_PATH,
    ENV_RA_PREDICT_CHECK,
    ENV_PT_DBG,
    ENV_PT_GUARD_US,
    ENV_PT_STAGED,
    ENV_REFX_LOG,
    ENV_RENDER_PROBE,
    ENV_RHI_BALLOON,
    ENV_RHI_FAIL_MEMTYPE,
    ENV_RING_GEN_DBG,
    ENV_RTPS_BOXLOG,
    ENV_RUMBLE_LEGACY,
    ENV_RUMBLE_LOG,
    ENV_SCENECAT_TINT,
    ENV_SCENEDUMP,
    ENV_SCENE_BOXDBG,
    ENV_SCENE_CAPDBG,
    ENV_SCENE_DROP_BLEND,
    ENV_SCENE_POS_SIG,
    ENV_SCENE_SIG,
    ENV_SCHED_BOOT_OWN,
    ENV_SCHED_LOG,
    ENV_SCHED_LOG_REC,
    ENV_SEAM_GUARD_FATAL,
    ENV_SFXPACK_DIR,
    ENV_SFX_END_LOG,
    ENV_SHADER_DIR,
    ENV_SHADOW_BAND,
    ENV_SHADOW_DECAL_MODE,
    ENV_SHADOW_HW_BIAS,
    ENV_SPLASH_SHOT,
    ENV_SPU_WRITE_DUMP,
    ENV_SYNTH_PADS,
    ENV_TAG_SPLIT,
    ENV_TAG_TINT,
    ENV_TERRAIN_CACHE,
    ENV_TERRAIN_CACHE_FORCE,
    ENV_TERRAIN_HDFOLD,
    ENV_TERRAIN_KEY_DBG,
    ENV_TERRAIN_KEY_DUMP,
    ENV_TERRAIN_KEY_IDENT,
    ENV_TERRAIN_KEY_PX,
    ENV_TERRAIN_VISIBILITY,
    ENV_TEXPACK_CATCENSUS,
    ENV_TEXPACK_CENSUS,
    ENV_TEXPACK_DIR,
    ENV_TEXPACK_DUMP_DIR,
    ENV_TEXPACK_FOG_CONT,
    ENV_TEXPACK_FOG_FIT,
    ENV_TEXPACK_RESOLVE_LOG,
    ENV_TEXPACK_STATS,
    ENV_TEXSEL_DBG2,
    ENV_THREAD_SPLIT,
    ENV_TRUE_W,
    ENV_THUNK_STATE_SELFTEST,
    ENV_VIBRATION,
    ENV_VRAM_CENSUS,
    ENV_VRAM_DUMP,
    ENV_VRAM_DUMP_FRAME,
    ENV_VRAM_PEEK,
    ENV_VRAM_VERIFY,
    ENV_VSTREAM_FATAL,
    ENV_WINDOW_STATE,
    ENV_WORKPOOL_SELFTEST,
    ENV_WRITE_TRACE_FRAMES,
    ENV_WRITE_TRACE_PATH,
    ENV_SWITCH_COUNT
};

// How env_switch_on reads a switch's text.
enum EnvReader : uint8_t {
    ENV_READ_TEXT,      // on when set and not empty; the text itself is the value
    ENV_READ_FLAG,      // on unless unset, empty or exactly "0"
    ENV_READ_FLAG_LEAD, // on unless unset, empty or starting with '0'
    ENV_READ_DEFAULT_ON // on unless it starts with '0' (unset and empty are on)
};

struct EnvSwitchRow {
    EnvSwitch id;          // the row's index in the table
    const char *name;      // the variable's name
    EnvReader reader;
    const char *meaning;   // one line for people
};

// The table, ENV_SWITCH_COUNT rows in EnvSwitch order.
const EnvSwitchRow *env_switch_table(void);

// The switch's text as the environment held it at the first read; nullptr when unset. The
// text stays valid until env_switches_reread.
const char *env_switch_text(EnvSwitch s);
// The switch read by its row's reader: 1 on, 0 off.
int env_switch_on(EnvSwitch s);
// The switch read by its row's reader from the environment as it is now, not cached: for the
// few switches that are re-read while the program runs.
int env_switch_on_fresh(EnvSwitch s);
// The switch's text as the environment holds it now, not cached (nullptr when unset): for the
// few switches whose value is re-read while the program runs. Valid until the environment
// changes.
const char *env_switch_text_fresh(EnvSwitch s);
// env_switch_text of the row named name; nullptr when unset or when no row has that name.
const char *env_switch_named(const char *name);

// Drops every cached text: the next read of each switch looks at the environment again. Called
// after the program sets a switch itself, and by tests that change the environment.
void env_switches_reread(void);
