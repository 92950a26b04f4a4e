// core/host/base/env_switches.cpp: the environment switch table and its read-once cache.
#include "core/host/base/env_switches.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define ROW(id, reader, meaning) {ENV_##id, "TINDREL_" #id, reader, meaning}
static const EnvSwitchRow TABLE[] = {
    ROW(ALPHA_CENSUS, ENV_READ_FLAG_LEAD, "scene close: blend counts and the alpha overlap census"),
    ROW(ALPHA_MAP_DBG, ENV_READ_FLAG_LEAD, "2D carry: the overlay alpha line of each present and the swap line"),
    ROW(ANCHOR_VBL_LOG, ENV_READ_TEXT, "file: one line per anchor hit with its VBL"),
    ROW(APPLY_PROBE, ENV_READ_TEXT, "2D carry: frame N: the carried list within 4 frames of N, its triangles on N"),
    ROW(AUDIO_DUMP, ENV_READ_TEXT, "file: the captured audio as s16 stereo 44,100 Hz"),
    ROW(BACKDROP_DEFER, ENV_READ_DEFAULT_ON, "0: the scene draw clears its background before the world, not after"),
    ROW(BACKGROUND, ENV_READ_TEXT, "0|1: --background when the option is unset"),
    ROW(BIOS_CENSUS, ENV_READ_TEXT, "1: log each BIOS call once; 2: log every BIOS call"),
    ROW(BLENDORDER, ENV_READ_TEXT, "scene draw: frames \"A-B\" or \"A\": the blend list's runs"),
    ROW(BRACKET_CHECK, ENV_READ_FLAG_LEAD, "frame hook: hash the gameplay regions around each present and report changes"),
    ROW(BWDRAWORDER, ENV_READ_TEXT, "scene draw: frames \"A-B\" or \"A\": the blend list's runs by family key"),
    ROW(BWFAMCENSUS, ENV_READ_FLAG_LEAD, "scene draw: census of the blended families"),
    ROW(CAMCUT_DBG, ENV_READ_FLAG_LEAD, "frame hook: the camera-cut line (at most 4 a second)"),
    ROW(CAMLOCK, ENV_READ_FLAG, "the camera lock engaged from the start"),
    ROW(CANON_CAPDBG, ENV_READ_FLAG_LEAD, "capture registry: a line per captured row every 200 frames"),
    ROW(CAPTRACE_CLS, ENV_READ_TEXT, "object capture: a line per captured pool object of class N (0xFFFF: all)"),
    ROW(CAP_ROLL_DBG, ENV_READ_FLAG_LEAD, "tick capture: the camera word of each stored snapshot"),
    ROW(CARD_DIR, ENV_READ_TEXT, "folder of the memory card images (--card-dir unset)"),
    ROW(CARRY_CENSUS, ENV_READ_FLAG_LEAD, "2D carry: the pairing census line of each present"),
    ROW(CARRY_EPOCH_PROBE, ENV_READ_FLAG_LEAD, "2D carry: the epoch line of each canonical roll"),
    ROW(CC, ENV_READ_TEXT, "C compiler for the game module when none is bundled"),
    ROW(CDROM_LOG, ENV_READ_TEXT, "log every CD controller command"),
    ROW(CONFIG, ENV_READ_TEXT, "configuration file (\"none\": none; --config unset)"),
    ROW(CONTROLLER_DB, ENV_READ_TEXT, "gamepad mapping database (--controller-db unset)"),
    ROW(CUSTOM_WARP, ENV_READ_TEXT, "custom levels: <n>:<name> warps into the level at the n-th level entry"),
    ROW(CUT_CENSUS, ENV_READ_FLAG_LEAD, "camera cuts: the hold-or-snap and locate lines"),
    ROW(CYC_VERIFY, ENV_READ_FLAG_LEAD, "sky: pair the native triangles with the game's and report"),
    ROW(CYC_VERIFY_FRAME, ENV_READ_TEXT, "sky verification: the first frame reported (2000 unset)"),
    ROW(DEPTH_AFFINE, ENV_READ_TEXT, "0: the legacy stored-depth mapping of the native renderer"),
    ROW(DEPTH_PREPASS_DEBUG, ENV_READ_FLAG_LEAD,
        "depth pre-pass: its gate and vertex count when they change (re-read)"),
    ROW(DISC_CACHE, ENV_READ_TEXT, "0: no RAM cache of the disc image (the option's default)"),
    ROW(EAGER, ENV_READ_DEFAULT_ON, "0: no present thread (in the pace log's environment)"),
    ROW(EAGER_AFFORD, ENV_READ_TEXT, "eager scenes the budget affords (a positive number fixes it)"),
    ROW(EAGER_DBG, ENV_READ_FLAG, "the eager planner's debug lines on standard error"),
    ROW(EAGER_LAG_US, ENV_READ_TEXT, "eager lag in microseconds (above 0: fixed, else adaptive)"),
    ROW(EAGER_LATTICE, ENV_READ_FLAG_LEAD, "the present thread's vsync lattice (pace log env)"),
    ROW(EAGER_LEVEL, ENV_READ_TEXT, "eager level (non-zero: automatic level off; positive: the level)"),
    ROW(EAGER_POLICY, ENV_READ_TEXT, "\"greedy\": the greedy eager policy, else the divisor policy"),
    ROW(EAGER_SHOT, ENV_READ_FLAG, "screenshots on frames leave eager presents on"),
    ROW(FBSNAP, ENV_READ_DEFAULT_ON, "0: no framebuffer snapshots of the game's off-screen pictures"),
    ROW(FBSNAP_CENSUS, ENV_READ_FLAG_LEAD, "framebuffer snapshots: draw areas, windows and captures"),
    ROW(FILLPICK_GRID, ENV_READ_TEXT, "CxR: a grid of fill-picker probes and its census (re-read)"),
    ROW(FILLPICK_XY, ENV_READ_TEXT, "a,b: the fill picker's crosshair probe moved off the centre (re-read)"),
    ROW(FONT_CACHE, ENV_READ_TEXT, "where the glyph cache of the game's font is kept"),
    ROW(FORCE_PACING, ENV_READ_FLAG, "pace a headless run on the clock like a windowed one"),
    ROW(FOV_CENSUS, ENV_READ_FLAG_LEAD, "count saturated projections; one line at exit"),
    ROW(FPS_IN_RECORD, ENV_READ_FLAG_LEAD,
        "burn the FPS overlay into recordings (--record-fps-overlay unset)"),
    ROW(FREECAM, ENV_READ_FLAG, "the free camera engaged from the start"),
    ROW(FREECAM_POSE, ENV_READ_TEXT, "free camera start pose (set by --freecam-pose)"),
    ROW(FREEZE_DBG, ENV_READ_FLAG, "compose: the freeze verdict of every frame and its inputs"),
    ROW(FREEZE_LEG_PROBE, ENV_READ_FLAG_LEAD, "the freeze snapshot's, the screenshot's and the 2D carry's scene lines"),
    ROW(GPU_AUDIT_SELFTEST, ENV_READ_FLAG, "the first render counts as guest code (audit self-test)"),
    ROW(GPU_TIMERS, ENV_READ_FLAG_LEAD, "GPU timer zones of the render passes"),
    ROW(GPU_TIMERS_VERBOSE, ENV_READ_FLAG, "GPU pass timings of nested zones too"),
    ROW(GTE_PCHIST, ENV_READ_FLAG, "GTE diagnostics: histogram of the calling PCs"),
    ROW(GTE_TRACE, ENV_READ_FLAG, "GTE diagnostics: trace file of GTE operations"),
    ROW(GTE_TRACE_HI, ENV_READ_TEXT, "GTE trace: last frame (default 1111)"),
    ROW(GTE_TRACE_LO, ENV_READ_TEXT, "GTE trace: first frame (default 1100)"),
    ROW(GTE_TRACE_OPS, ENV_READ_TEXT, "GTE trace: hex operation codes to keep, comma separated"),
    ROW(HANDOFF_AT, ENV_READ_TEXT, "frame at which a session handoff comes due (0x.. hex, 0.. octal)"),
    ROW(HANG_RAM, ENV_READ_TEXT, "hang detector: file for the RAM dump"),
    ROW(HANG_THRESHOLD, ENV_READ_TEXT,
        "hang detector: dispatch entries in one VBL that are a hang (0: off)"),
    ROW(HANG_TRACE, ENV_READ_TEXT, "hang detector: file for the trace"),
    ROW(HD_CREATE_CAP, ENV_READ_TEXT, "HD images the upload pass creates per frame (default 12)"),
    ROW(HUD6_DBG, ENV_READ_TEXT, "scene draw: frame N: the HUD slot's triangles of frames N and N+1"),
    ROW(HUD6_NOSORT, ENV_READ_FLAG, "scene draw: untextured HUD triangles in scene order, not back to front"),
    ROW(HUD6_ZPIPE, ENV_READ_FLAG, "scene draw: untextured HUD triangles depth-tested after a depth clear"),
    ROW(IDENT_AUDIT, ENV_READ_TEXT, "identity audit: first frame to audit (negative: off)"),
    ROW(IDENT_AUDIT_DUMP, ENV_READ_TEXT, "identity audit: pixel count from which both pictures are dumped"),
    ROW(INPUT_LEGACY, ENV_READ_FLAG_LEAD, "the old input path (refused with --input-lock)"),
    ROW(INPUT_LOCK, ENV_READ_TEXT, "0|1: --input-lock when the option is unset"),
    ROW(INPUT_PARITY, ENV_READ_FLAG, "compare the game's pad buffer with the latched pad each VBL"),
    ROW(INPUT_PULSE, ENV_READ_FLAG, "count of timed pulses that clear one bit of port 1"),
    ROW(INPUT_PULSE_BIT, ENV_READ_TEXT, "timed pulses: the button bit (default 0x0100)"),
    ROW(INPUT_PULSE_GAP_US, ENV_READ_TEXT, "timed pulses: gap between starts (default 117000)"),
    ROW(INPUT_PULSE_HOLD_US, ENV_READ_TEXT, "timed pulses: hold time (default 20000)"),
    ROW(INPUT_SYNTH, ENV_READ_FLAG, "port 1 follows a fixed pattern instead of the devices"),
    ROW(INPUT_VGAMEPAD, ENV_READ_TEXT, "count of diagnostic virtual gamepads to attach (1..4)"),
    ROW(INTERMEDIATE_ALPHA, ENV_READ_TEXT, "intermediate screenshots: the alpha past the latest tick (default 0.5; above 1: the object horizon)"),
    ROW(INTERP_LINEAR, ENV_READ_FLAG_LEAD, "frame hook: linear interpolation only, no Hermite curves"),
    ROW(INTERP_OBJDBG, ENV_READ_FLAG_LEAD, "object tracker: its counts every 120 frames"),
    ROW(INTERP_OBJS_KEYLOG, ENV_READ_FLAG_LEAD, "object tracker: a line per new key"),
    ROW(INTERP_PERIOD_UNCAP, ENV_READ_FLAG_LEAD,
        "interpolate a snapshot pair over its whole gap, not at most one tick"),
    ROW(INTERP_PHASE_MS, ENV_READ_TEXT, "tick capture time this many ms earlier (0..16)"),
    ROW(INTERP_REGION_CENSUS, ENV_READ_FLAG_LEAD, "tick capture: how often each region changes, reported at exit"),
    ROW(LAG_TRACE, ENV_READ_FLAG_LEAD, "frame hook: the camera and hero lag lines"),
    ROW(LEVELWARP_TEST, ENV_READ_TEXT, "level warp harness \"FRAME:LEVEL\": one warp then"),
    ROW(LOAD_CENSUS, ENV_READ_FLAG_LEAD, "loading census: background clears and freeze captures"),
    ROW(LOAD_DELAY, ENV_READ_TEXT, "CD load delay in VBLs (the option's default)"),
    ROW(LOG, ENV_READ_TEXT, "log levels, \"tag=level,...\" before --log-level"),
    ROW(LOG_FILE, ENV_READ_TEXT, "log file (\"off\" or \"0\": none; --log-file unset)"),
    ROW(MATERIAL_STATS, ENV_READ_FLAG, "materials: a line whenever the per-instance slots of a present grow"),
    ROW(MENU_DEMO, ENV_READ_FLAG, "the settings menu opens at boot"),
    ROW(MOBY_OCCLUSION, ENV_READ_DEFAULT_ON, "0: no object occlusion (re-read once per guest frame)"),
    ROW(MOBY_OCCL_SLACK, ENV_READ_TEXT, "occlusion: view-depth slack before a cell hides an object (1500)"),
    ROW(MOBY_RANK_DBG, ENV_READ_FLAG, "key passes: the rank pass line of every frame with rank data"),
    ROW(MOBY_SHADOW_DECAL, ENV_READ_DEFAULT_ON, "0: textured shadows take the depth-biased subtractive draw"),
    ROW(MOBY_TRUESCOPE, ENV_READ_DEFAULT_ON, "0: the compound painter key contest (re-read per check)"),
    ROW(MODS, ENV_READ_TEXT, "the mods to load, by id (--mods unset)"),
    ROW(MODS_CFG_APPLY, ENV_READ_TEXT, "mods' config writes at ticks: \"tick:id:key=int,...\""),
    ROW(MODS_DIR, ENV_READ_TEXT, "folder of the mods (--mods-dir unset)"),
    ROW(MODS_TOGGLE, ENV_READ_TEXT, "mods switched on or off at ticks: \"tick:id:0|1,...\""),
    ROW(MODULE_MARCH, ENV_READ_TEXT, "-march of the game module build (\"none\"/\"off\": none)"),
    ROW(MOD_CC, ENV_READ_TEXT, "C compiler for source mods, before the bundled one"),
    ROW(MOD_HOT_RELOAD, ENV_READ_FLAG, "reload a mod whose sources, config.toml or shaders change"),
    ROW(MOD_TABLE_CENSUS, ENV_READ_FLAG,
        "at exit, the mod tables' census: \"1\" to stderr, else to that file"),
    ROW(MOD_TIMERS, ENV_READ_FLAG, "every mod's time per tick in each 512-tick window"),
    ROW(MOUSE, ENV_READ_TEXT, "0|1: --mouse when the option is unset"),
    ROW(MOUSE_INJECT, ENV_READ_TEXT, "file: a script of mouse and key events replayed from boot"),
    ROW(MOUSE_INJECT_RAW, ENV_READ_FLAG_LEAD, "the script's events look like a real device's"),
    ROW(MOUSE_PROBE, ENV_READ_FLAG_LEAD, "the mouse layer's probe lines"),
    ROW(NATIVE_SCENE_DELAY, ENV_READ_TEXT, "draw the scene this many closes back (0..3)"),
    ROW(NOOP_SREND, ENV_READ_TEXT, "mask of the game's renderers to suppress (diagnostics)"),
    ROW(NOTEX, ENV_READ_FLAG, "the untextured lighting view"),
    ROW(OCCL_CAMDBG, ENV_READ_FLAG_LEAD, "occlusion: the grid, queue and camera-gate lines"),
    ROW(OCCL_CAM_MOVE, ENV_READ_TEXT, "occlusion: camera distance past which the grid is not trusted (24)"),
    ROW(OCCL_CAM_TURN, ENV_READ_TEXT, "occlusion: camera turn in degrees past which the grid is not trusted"),
    ROW(OFX_CENSUS, ENV_READ_FLAG, "GTE diagnostics: census of the offset registers"),
    ROW(OSD_DEMO, ENV_READ_TEXT, "n: that many sample notifications at boot (at most 8)"),
    ROW(OT_DUMP_FRAMES, ENV_READ_TEXT, "ordering-table dump: frames \"first-last\""),
    ROW(OT_DUMP_PATH, ENV_READ_TEXT, "ordering-table dump: file (default in the logs folder)"),
    ROW(OT_GARBAGE_TRACE, ENV_READ_FLAG_LEAD, "log ordering-table records that look like garbage"),
    ROW(OT_RING_PROBE, ENV_READ_FLAG, "UI sprites: the ordering-table walk of every release, slot by slot"),
    ROW(OT_TRUNCATE, ENV_READ_TEXT, "ordering tables: keep only the first N records"),
    ROW(PACER_SLACK_US, ENV_READ_TEXT, "pacer: microseconds of a sleep spent spinning"),
    ROW(PACE_FLIP_LOG, ENV_READ_FLAG_LEAD, "pace flip log (asks for display timing)"),
    ROW(PACE_INJECT_CANON_US, ENV_READ_TEXT, "injection: us stalled per canonical present"),
    ROW(PACE_INJECT_PRESENT_US, ENV_READ_TEXT, "injection: us stalled per in-between present"),
    ROW(PACE_INJECT_US, ENV_READ_TEXT, "\"N[,M]\": N us stalled every M-th paced VBL (M 30)"),
    ROW(PACE_LATE_BUDGET_US, ENV_READ_TEXT, "in-between presents may end this late (us, at most 2,000)"),
    ROW(PACE_SHED_K, ENV_READ_TEXT, "shed in-between presents needing K deviations over the mean cost"),
    ROW(PAD_READ_PC, ENV_READ_TEXT, "guest address of the pad-read probe (default: the game's)"),
    ROW(PHASE_TIMERS, ENV_READ_FLAG_LEAD, "the native frame's phase timer lines (p50/p99/max us)"),
    ROW(PLAYER_POSE, ENV_READ_TEXT, "player pose \"x y z\" (set by --player-pose)"),
    ROW(PLY_VBDBG, ENV_READ_FLAG, "scene draw: the first 40 player triangles below screen row 205"),
    ROW(NOLOD_DOME_DBG, ENV_READ_FLAG_LEAD, "extended detail: the [nolod-dome lines of close portals' domes"),
    ROW(NOLOD_PORTAL_DOME, ENV_READ_DEFAULT_ON, "extended detail: close portals show their destination's dome"),
    ROW(PORTAL_APERTURE, ENV_READ_DEFAULT_ON, "portal aperture masks (0 turns them off)"),
    ROW(PORTAL_APERTURE_MARGIN, ENV_READ_TEXT, "portal aperture rim width in world units (40)"),
    ROW(PORTAL_BAND_BACK, ENV_READ_TEXT, "depth behind a portal outline for its nudge band (24)"),
    ROW(PORTAL_BAND_DBG, ENV_READ_FLAG_LEAD, "portal flat band in red, flat rim in blue"),
    ROW(PORTAL_DOME_DBG, ENV_READ_FLAG_LEAD, "portal domes: the [portal-domedbg line (40 a process)"),
    ROW(PORTAL_DOME_DBG_FROM, ENV_READ_TEXT, "first frame of the [portal-domedbg lines (0)"),
    ROW(PORTAL_DUMP, ENV_READ_FLAG_LEAD, "portal dumps: RenderPortals and every portal draw call"),
    ROW(PORTAL_FRAME, ENV_READ_TEXT, "first frame of the portal dumps (1750)"),
    ROW(PORTAL_MASK_BIAS, ENV_READ_TEXT, "portal mask depth bias: constant,slope,clamp"),
    ROW(PORTAL_MAT_DBG, ENV_READ_FLAG_LEAD, "portal draws: the [pmat line, the GTE rotation beside the preview matrix"),
    ROW(PORTAL_NUDGE, ENV_READ_TEXT, "portal outline nudges: level:du,dv,su,sv;..."),
    ROW(PORTAL_PLANE_MARGIN, ENV_READ_TEXT, "portal plane margin (128; negative gives 0)"),
    ROW(PORTAL_PLANES_DBG, ENV_READ_FLAG_LEAD, "portal planes handed to the terrain: [pplanes lines"),
    ROW(PORTAL_REEXTRACT_DBG, ENV_READ_FLAG_LEAD, "portal replay: the [portal-reextract lines every 20 frames"),
    ROW(PORTAL_REPR, ENV_READ_TEXT, "portal previews: d... always domes, anything else always flat"),
    ROW(PORTAL_RIM_ANGLE, ENV_READ_TEXT, "portal rim: largest angle to the plane in degrees (30)"),
    ROW(PORTAL_RIM_EPS, ENV_READ_TEXT, "portal rim: largest vertex distance from the plane (384)"),
    ROW(PORTAL_RIM_NEAR, ENV_READ_TEXT, "portal rim: nearest vertex distance from the plane (128)"),
    ROW(PORTAL_RIM_NUDGED, ENV_READ_FLAG_LEAD, "portal planes for the terrain use the nudged outline"),
    ROW(PORTAL_RIM_REACH, ENV_READ_TEXT, "portal rim: reach outside the outline (128)"),
    ROW(PORTAL_SKY_DEPTH, ENV_READ_TEXT, "portal preview depth: r from the matched depth, o at most the OT band"),
    ROW(PORTAL_SKY_EPS, ENV_READ_TEXT, "depth added to the matched portal depth in mode r (24)"),
    ROW(PORTAL_SKY_OTPUSH, ENV_READ_TEXT, "portal OT push (8192); 0 turns it off"),
    ROW(PREPASS_RECON_DEBUG, ENV_READ_TEXT, "depth pre-pass: x,y[,frame]: world triangles at a screen point in camera space"),
    ROW(PRESENT_MODE, ENV_READ_TEXT,
        "presentation mode (\"immediate\", \"mailbox\", ...; --vsync unset)"),
    ROW(PRESENT_TRACE, ENV_READ_FLAG_LEAD, "one \"[present]\" line per composed native frame"),
    ROW(PRESENT_TARGET_CLOCK, ENV_READ_FLAG, "steady the interpolation time of inline presents"),
    ROW(PRESENT_TIMING, ENV_READ_TEXT, "display timing (\"0...\": off, whatever asks)"),
    ROW(PSXRECOMP, ENV_READ_TEXT, "the recompiler to run when none is bundled"),
    ROW(PSXTRACE_CAPTURE, ENV_READ_TEXT, "file: record this run as a reference trace (needs an anchor)"),
    ROW(PSXTRACE_DUMP, ENV_READ_TEXT, "reference trace: log every differing region's two hashes"),
    ROW(PSXTRACE_HEAL_WINDOW, ENV_READ_TEXT, "reference trace: frames a CD-load transient may last (600)"),
    ROW(PSXTRACE_POKE, ENV_READ_TEXT, "reference trace: ADDR:VALUE:FRAME sets a RAM byte at that record"),
    ROW(PSXTRACE_RAM_DUMP, ENV_READ_TEXT, "reference trace: FRAME:PATH writes guest RAM at that record"),
    ROW(PSXTRACE_VBL_POLICY, ENV_READ_TEXT, "reference trace: exact or log VBL-delta checks"),
    ROW(PSYQ_CDSYNC_LIMIT, ENV_READ_TEXT, "CdSync calls in one frame after which the run ends"),
    ROW(PSYQ_STUB_CONTINUE, ENV_READ_FLAG_LEAD, "a missing SDK function logs once and continues"),
    ROW(PT_DUMP, ENV_READ_TEXT, "present dump: first guest frame"),
    ROW(PT_DUMP_COUNT, ENV_READ_TEXT, "present dump: number of dumps (default 1)"),
    ROW(PT_DUMP_FROZEN, ENV_READ_FLAG_LEAD, "present dump: also the freeze snapshot"),
    ROW(PT_DUMP_PATH, ENV_READ_TEXT, "present dump: folder, or a format with the stamp"),
    ROW(PT_DUMP_MAXN, ENV_READ_TEXT, "present dump: only scenes of at most this many triangles"),
    ROW(PT_SYNC, ENV_READ_FLAG_LEAD, "the present thread waits for the GPU after each ring render"),
    ROW(RA_CAM_COMMIT, ENV_READ_DEFAULT_ON, "0: the latest tick capture keeps the led camera after run-ahead"),
    ROW(RA_PREDICT_CHECK, ENV_READ_TEXT, "run-ahead prediction check: 1 hashes, 2 also RAM diffs"),
    ROW(PT_DBG, ENV_READ_FLAG_LEAD, "the present thread's debug lines on standard error"),
    ROW(PT_GUARD_US, ENV_READ_TEXT, "the present thread's submit guard in microseconds (default 900)"),
    ROW(PT_STAGED, ENV_READ_DEFAULT_ON, "0: the present thread renders and presents in one step"),
    ROW(RA_REBASE, ENV_READ_DEFAULT_ON, "frame hook: after run-ahead interpolate from the last shown camera and hero (\"0\": off)"),
    ROW(REEXTRACT_DBG, ENV_READ_FLAG_LEAD, "frame hook: the alpha statistics line every 120 frames"),
    ROW(REFX_LOG, ENV_READ_FLAG, "the reference renderer's own log (read by refcore itself)"),
    ROW(RENDER_PATH_FEED_ASSERT, ENV_READ_FLAG_LEAD,
        "render paths: abort after the first DEFECT line of the feed audit"),
    ROW(RENDER_PATH_IVDUMP, ENV_READ_TEXT,
        "guest frame number: print every render-path interval recorded in it"),
    ROW(RENDER_PROBE, ENV_READ_FLAG, "the reference renderer's render probe"),
    ROW(REPLAY_DBG, ENV_READ_FLAG_LEAD, "portal replay: a [replay line per replayed capture"),
    ROW(RHI_BALLOON, ENV_READ_TEXT, "device memory held: <heap>:<MiB>|<heap>:fill[-<MiB>]"),
    ROW(RHI_FAIL_MEMTYPE, ENV_READ_TEXT, "memory types vertex buffers refuse: \"0,3\""),
    ROW(RING_GEN_DBG, ENV_READ_FLAG_LEAD, "ring-generation counts at device teardown"),
    ROW(RP_CENSUS, ENV_READ_TEXT,
        "\"F\" or \"F-G\": one render-path census line per guest frame in the range"),
    ROW(RTPS_BOXLOG, ENV_READ_FLAG, "GTE diagnostics: log RTPS results inside a screen box"),
    ROW(RUMBLE_LEGACY, ENV_READ_FLAG, "PadSetAct rumbles once itself (no actuator hook)"),
    ROW(RUMBLE_LOG, ENV_READ_FLAG, "log actuator registrations, bytes and mod slot pairs"),
    ROW(SCENECAT_TINT, ENV_READ_TEXT, "scene draw: category[,rrggbb hex]: that category untextured in one colour"),
    ROW(SCENEDUMP, ENV_READ_TEXT, "frame: every scene triangle of the first drawn frame at or after it"),
    ROW(SCENE_BOXDBG, ENV_READ_TEXT, "scene-box probe: x0,y0,x1,y1,first,last"),
    ROW(SCENE_CAPDBG, ENV_READ_FLAG_LEAD, "scene close: each new peak of wanted triangles"),
    ROW(SCENE_DROP_BLEND, ENV_READ_TEXT, "scene close: drop the triangles of this blend mode"),
    ROW(SCENE_POS_SIG, ENV_READ_FLAG_LEAD, "scene signature: per-category position hashes"),
    ROW(SCENE_SIG, ENV_READ_FLAG_LEAD, "scene signature: state hashes and category counts"),
    ROW(SCHED_BOOT_OWN, ENV_READ_TEXT, "reference schedule: the boot runs on this run's own VBL count"),
    ROW(SCHED_LOG, ENV_READ_TEXT, "reference schedule: file of its answers"),
    ROW(SCHED_LOG_REC, ENV_READ_TEXT, "reference schedule log: LO:HI anchor hits logged in full"),
    ROW(SEAM_GUARD_FATAL, ENV_READ_FLAG_LEAD, "abort on a frame call off the display thread"),
    ROW(SEQ_SORT, ENV_READ_DEFAULT_ON, "0: carried 2D and the canonical scene keep their order, not sorted by sequence"),
    ROW(SFXPACK_DIR, ENV_READ_TEXT, "folder of the sound-effect pack (--sfxpack-dir unset)"),
    ROW(SFXPACK_LOG, ENV_READ_FLAG_LEAD, "sound-effect packs: log each sample key without a file"),
    ROW(SFXPACK_VERIFY, ENV_READ_FLAG_LEAD, "sound-effect packs: check keyed files against the stock sample"),
    ROW(SFX_END_LOG, ENV_READ_FLAG_LEAD, "log each sound effect's end"),
    ROW(SHADER_DIR, ENV_READ_TEXT, "SPIR-V folder used before the embedded modules"),
    ROW(SHADOW_BAND, ENV_READ_TEXT, "shadow decals: the depth band of decal mode 0 (default 256)"),
    ROW(SHADOW_DECAL_MODE, ENV_READ_TEXT, "shadow decals: the decal mode, re-read at every draw"),
    ROW(SHADOW_HW_BIAS, ENV_READ_TEXT, "shadow decal depth bias: a,b,c"),
    ROW(SPLASH_SHOT, ENV_READ_TEXT, "path prefix: save each splash screen as a BMP"),
    ROW(SPU_WRITE_DUMP, ENV_READ_TEXT, "folder: dump every SPU transfer"),
    ROW(SUBTICK_VIEW, ENV_READ_DEFAULT_ON,
        "0: in-between presents write guest RAM directly (no sub-tick view)"),
    ROW(SUBTICK_WRITE_TRACE, ENV_READ_FLAG_LEAD,
        "sub-tick view: warn on the first 16 word writes to guest RAM of each present"),
    ROW(SYNTH_PADS, ENV_READ_TEXT, "synthetic pads 2-4: 1 staged and checked, v checked only"),
    ROW(TAG_SPLIT, ENV_READ_FLAG_LEAD, "path tags split the scene draws"),
    ROW(TAG_TINT, ENV_READ_FLAG_LEAD, "path tags tint the scene colours"),
    ROW(TERRAIN_ALLVIS, ENV_READ_FLAG_LEAD, "terrain build: every sector of the table is visible"),
    ROW(TERRAIN_ARTFIX, ENV_READ_DEFAULT_ON, "0: no art-fix colours on terrain faces"),
    ROW(TERRAIN_BINCHECK, ENV_READ_TEXT, "frame: the terrain build compares its HP verdicts with the game's"),
    ROW(TERRAIN_BINDBG, ENV_READ_FLAG_LEAD, "terrain emission: a line per sector for the first 200"),
    ROW(TERRAIN_CACHE, ENV_READ_TEXT, "0: no terrain cache (the option's default)"),
    ROW(TERRAIN_CACHE_FORCE, ENV_READ_FLAG_LEAD, "the terrain cache even on a CPU device"),
    ROW(TERRAIN_CALDBG, ENV_READ_FLAG_LEAD, "terrain build: the near-cell calibration census"),
    ROW(TERRAIN_CLUTFOG, ENV_READ_DEFAULT_ON, "0: no CLUT fog rows on textured terrain faces"),
    ROW(TERRAIN_CULL, ENV_READ_TEXT, "terrain back-face cull bits: 1 HP, 2 LP and fill (3)"),
    ROW(TERRAIN_CULLDBG, ENV_READ_TEXT, "F,x0,y0,x1,y1: the back faces of two frames inside a box"),
    ROW(TERRAIN_FACEMAP, ENV_READ_TEXT, "frame: a line per LP face of the terrain"),
    ROW(TERRAIN_FANOUT_MIN, ENV_READ_TEXT, "face total from which the terrain walk runs on the work pool (400)"),
    ROW(TERRAIN_FARDBG, ENV_READ_TEXT, "frame: the terrain's far-debug lines"),
    ROW(TERRAIN_FILL_FOGSLACK, ENV_READ_TEXT, "terrain fill pass: fog slack of a face's vertices (0)"),
    ROW(TERRAIN_FILL_THINPX, ENV_READ_TEXT, "terrain fill pass: largest screen height of a partly fogged face (16)"),
    ROW(TERRAIN_FOGDBG, ENV_READ_FLAG_LEAD, "terrain fog: sample lines"),
    ROW(TERRAIN_FOGDPCS, ENV_READ_DEFAULT_ON, "0: the terrain fog scale does not follow the fog-scale setting"),
    ROW(TERRAIN_FOGSCALE, ENV_READ_TEXT, "terrain fog scale (overrides the setting)"),
    ROW(TERRAIN_GAPFILL, ENV_READ_DEFAULT_ON, "0: no LP gap faces beside HP terrain"),
    ROW(TERRAIN_HDFOLD, ENV_READ_TEXT, "the terrain's high-detail fold (1 while unset)"),
    ROW(TERRAIN_HIDETAIL, ENV_READ_TEXT, "non-zero: HP far texture blocks from the tile's near record"),
    ROW(TERRAIN_HOLEFILL, ENV_READ_DEFAULT_ON, "0: no terrain fill pass"),
    ROW(TERRAIN_HP_DROP, ENV_READ_DEFAULT_ON, "0: HP faces drop only when every vertex lies in the fog"),
    ROW(TERRAIN_HQSCALE, ENV_READ_TEXT, "scale of the depths of the high-detail face test (4)"),
    ROW(TERRAIN_KEY_DBG, ENV_READ_FLAG_LEAD, "key passes: a line per pass"),
    ROW(TERRAIN_KEY_DUMP, ENV_READ_TEXT, "file: the class-0 key triangles of every key pass"),
    ROW(TERRAIN_KEY_IDENT, ENV_READ_FLAG, "scene draw: the key lists rebuilt from the drawn scene and compared"),
    ROW(TERRAIN_KEY_PX, ENV_READ_TEXT, "x,y: the class-0 key triangles covering a screen point"),
    ROW(TERRAIN_LOD_FAITHFUL, ENV_READ_DEFAULT_ON, "0: the terrain draws HP at every distance"),
    ROW(TERRAIN_LOD_HANDOFF, ENV_READ_DEFAULT_ON, "0: no terrain LOD handoff rules"),
    ROW(TERRAIN_LPKEEP, ENV_READ_FLAG_LEAD, "terrain: keep LP faces the handoff would drop"),
    ROW(TERRAIN_LPKEEPDBG, ENV_READ_TEXT, "frame: the kept LP faces of four frames"),
    ROW(TERRAIN_LP_ADMIT, ENV_READ_DEFAULT_ON, "0: no LP admission test"),
    ROW(TERRAIN_LP_FARCULL, ENV_READ_DEFAULT_ON, "0: no LP far cull"),
    ROW(TERRAIN_NEARDBG, ENV_READ_FLAG_LEAD, "terrain: the near straddling-quad census"),
    ROW(TERRAIN_NEARHQ, ENV_READ_DEFAULT_ON, "0: no near high-detail terrain grids"),
    ROW(TERRAIN_NEARQ, ENV_READ_FLAG_LEAD, "terrain: near high-detail grids only for the game's deferred quads"),
    ROW(TERRAIN_NEARZ, ENV_READ_TEXT, "smallest view depth snapped in near high-detail grids (1.0)"),
    ROW(TERRAIN_OCCL, ENV_READ_DEFAULT_ON, "0: no terrain sector occlusion test"),
    ROW(TERRAIN_SECTORDUMP, ENV_READ_TEXT, "terrain: the sector dump"),
    ROW(TERRAIN_TEXTBL, ENV_READ_TEXT, "2: HP terrain faces take the HQ table; non-zero: no CLUT fog"),
    ROW(TERRAIN_TIMERS, ENV_READ_TEXT, "terrain build: the timer lines"),
    ROW(TERRAIN_VANIMDBG, ENV_READ_FLAG_LEAD, "vertex animation: the first moved vertex and a scan line per build"),
    ROW(TERRAIN_VERIFY, ENV_READ_FLAG_LEAD, "terrain: the verification report"),
    ROW(TERRAIN_VHASH_CENSUS, ENV_READ_FLAG_LEAD, "sector cache: count vertex-hash changes"),
    ROW(TERRAIN_VISIBILITY, ENV_READ_TEXT, "\"game\": the game's own terrain visibility"),
    ROW(TEXPACK_CATCENSUS, ENV_READ_TEXT, "texture packs: drawn keys counted by draw category"),
    ROW(TEXPACK_CENSUS, ENV_READ_TEXT, "texture packs: a line per VRAM load, move and clear"),
    ROW(TEXPACK_DIR, ENV_READ_TEXT, "folder of the texture pack (--texpack-dir unset)"),
    ROW(TEXPACK_DUMP_DIR, ENV_READ_TEXT, "folder: a PNG of every texture-pack hit as drawn"),
    ROW(TEXPACK_FOG_CONT, ENV_READ_DEFAULT_ON, "0: no distance fog on texture-pack images"),
    ROW(TEXPACK_FOG_FIT, ENV_READ_DEFAULT_ON,
        "0: no grade fit of the stock texels to texture-pack images"),
    ROW(TEXPACK_LP_FIT, ENV_READ_DEFAULT_ON, "0: no LP colour fit while texture packs are active"),
    ROW(TEXPACK_RESOLVE_LOG, ENV_READ_TEXT, "the first 256 texture-pack resolves, hit or miss"),
    ROW(TEXPACK_STATS, ENV_READ_TEXT, "textured draws: HD, pending and VRAM-page counts every 5000 lookups"),
    ROW(TEXSEL_DBG2, ENV_READ_TEXT, "textured draws: texture id N: the first 24 terrain runs after frame 2000"),
    ROW(TEXT_GLYPH_CENSUS, ENV_READ_FLAG_LEAD,
        "host text: a line when a consumer's vertex count changes; 2 also the mesh hashes"),
    ROW(TEXT_SPRT_CENSUS, ENV_READ_FLAG, "text sprites: chains, glyphs and bytes every 100 frames"),
    ROW(THREAD_SPLIT, ENV_READ_DEFAULT_ON, "0: a windowed run keeps the game on the main thread"),
    ROW(TRUE_W, ENV_READ_TEXT, "mask of the classes keeping perspective w : 1 player, 2 actor, 4 rest"),
    ROW(THUNK_STATE_SELFTEST, ENV_READ_FLAG, "at the first ResetGraph, test ThunkState and exit"),
    ROW(TRANSITION_DUMP, ENV_READ_FLAG_LEAD, "level transition: the edge fill's raw and triangle dumps, once each"),
    ROW(TRANSITION_PROBE, ENV_READ_FLAG_LEAD, "level transition: one line per hook and frame"),
    ROW(UISPRITE_BBOX, ENV_READ_TEXT, "UI sprites: frame N's bounding boxes per kind"),
    ROW(UISPRITE_CENSUS, ENV_READ_FLAG, "UI sprites: totals every 100 frames, blends, unclaimed codes, UV edges"),
    ROW(UISPRITE_TRACE, ENV_READ_FLAG, "UI sprites: ranks, releases and refusals after each release; stale prims"),
    ROW(VIBRATION, ENV_READ_TEXT, "vibration level (--vibration unset)"),
    ROW(VRAM_CENSUS, ENV_READ_FLAG, "VRAM mirror: traffic census"),
    ROW(VRAM_DUMP, ENV_READ_TEXT, "file: the whole VRAM once, raw 1024x512 u16"),
    ROW(VRAM_DUMP_FRAME, ENV_READ_TEXT, "frame of the VRAM dump (else the first screenshot target)"),
    ROW(VRAM_PEEK, ENV_READ_TEXT, "VRAM mirror: x,y,w,rows[,frame] pixels of both images once"),
    ROW(VRAM_VERIFY, ENV_READ_FLAG, "VRAM mirror: compare the hook journal and the changed rectangles"),
    ROW(VSTREAM_FATAL, ENV_READ_FLAG_LEAD, "a bad video stream address ends the run"),
    ROW(WADMOD_TRACE, ENV_READ_TEXT, "WAD overlay: log every setloc, read and served range"),
    ROW(WINDOW_STATE, ENV_READ_FLAG_LEAD, "log the window state lines"),
    ROW(WORKPOOL_SELFTEST, ENV_READ_FLAG_LEAD, "the extraction worker pool tests itself at start"),
    ROW(WRITE_TRACE_FRAMES, ENV_READ_TEXT, "guest write trace: ticks \"A-B\" or \"N\""),
    ROW(WRITE_TRACE_PATH, ENV_READ_TEXT, "guest write trace: CSV file (default /tmp/write-trace.csv)"),
    ROW(XY3_PROBE, ENV_READ_TEXT, "UI sprites: frame N: the fed prims' first-vertex y around frames N-3..N+3"),
};
#undef ROW
static_assert(sizeof TABLE / sizeof TABLE[0] == ENV_SWITCH_COUNT, "one row per switch");

struct EnvCache {                         // any thread; texts are written under lock
    std::atomic<int> loaded[ENV_SWITCH_COUNT];  // 1 once text[i] holds the environment's value
    char *text[ENV_SWITCH_COUNT];               // malloc'd copy; nullptr while unset
    std::mutex lock;
};
static EnvCache s_env;

const EnvSwitchRow *env_switch_table(void) { return TABLE; }

const char *env_switch_text(EnvSwitch s)
{
    if ((unsigned)s >= ENV_SWITCH_COUNT) return nullptr;
    if (!s_env.loaded[s].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(s_env.lock);
        if (!s_env.loaded[s].load(std::memory_order_relaxed)) {
            const char *v = getenv(TABLE[s].name);
            s_env.text[s] = v ? strdup(v) : nullptr;
            s_env.loaded[s].store(1, std::memory_order_release);
        }
    }
    return s_env.text[s];
}

static int read_text(EnvReader reader, const char *v)
{
    switch (reader) {
    case ENV_READ_TEXT: return v && *v;
    case ENV_READ_FLAG: return v && *v && strcmp(v, "0") != 0;
    case ENV_READ_FLAG_LEAD: return v && *v && *v != '0';
    case ENV_READ_DEFAULT_ON: return !(v && *v == '0');
    }
    return 0;
}

int env_switch_on(EnvSwitch s)
{
    const char *v = env_switch_text(s);
    if ((unsigned)s >= ENV_SWITCH_COUNT) return 0;
    return read_text(TABLE[s].reader, v);
}

int env_switch_on_fresh(EnvSwitch s)
{
    if ((unsigned)s >= ENV_SWITCH_COUNT) return 0;
    return read_text(TABLE[s].reader, getenv(TABLE[s].name));
}

const char *env_switch_text_fresh(EnvSwitch s)
{
    if ((unsigned)s >= ENV_SWITCH_COUNT) return nullptr;
    return getenv(TABLE[s].name);
}

const char *env_switch_named(const char *name)
{
    if (!name) return nullptr;
    for (int i = 0; i < ENV_SWITCH_COUNT; i++)
        if (strcmp(TABLE[i].name, name) == 0) return env_switch_text((EnvSwitch)i);
    return nullptr;
}

void env_switches_reread(void)
{
    std::lock_guard<std::mutex> hold(s_env.lock);
    for (int i = 0; i < ENV_SWITCH_COUNT; i++) {
        s_env.loaded[i].store(0, std::memory_order_relaxed);
        free(s_env.text[i]);
        s_env.text[i] = nullptr;
    }
}
