// core/host/base/env_switches.cpp: the environment switch table and its read-once cache.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Reads the program's environment switches through one table that gives each its variable name,
// its on/off rule and, for numbers, a base and a range. The cached readers copy a text at first
// use and check a number once, then answer without the lock until env_switches_reread drops
// everything. The fresh readers ask the environment at every call and remember only which bad text
// they last warned about. Both paths share read_text and check_text, and both log a number they
// refuse or clamp. A number that is unset or unusable becomes the caller's own default.
static const char TAG[] = "env";

// A switch without a numeric check. The id is used as spelled, so ROW(GLOW, ...) yields ENV_GLOW
// and "TINDREL_GLOW", and an id that itself starts with ENV_, such as ENV_C2 below, yields
// ENV_ENV_C2 and "TINDREL_ENV_C2". The text kind makes number_row refuse the row, so a number
// reader returns its unset value whatever the variable holds.
#define ROW(id, reader, meaning)                                                                   \
    {ENV_##id, "TINDREL_" #id, reader, meaning, ENV_KIND_TEXT, 0, ENV_REFUSE, 0.0, 0.0}
// A whole number in base (10, 16 or 0), lo..hi, refused or clamped outside.
#define INT(id, reader, base, lo, hi, outside, meaning)                                            \
    {ENV_##id, "TINDREL_" #id, reader, meaning, ENV_KIND_INT, base, outside, (double)(lo),         \
     (double)(hi)}
// A number read with strtod, which takes no base, so that field stays 0. The bounds are inclusive:
// INTERP_PHASE_MS, from 0.0 to 16.0, accepts "16" and clamps "16.5" to 16.
#define REAL(id, reader, lo, hi, outside, meaning)                                                 \
    {ENV_##id, "TINDREL_" #id, reader, meaning, ENV_KIND_FLOAT, 0, outside, lo, hi}
// The widest ranges the switches' readers keep.
#define I32_MIN (-2147483647 - 1)
// Rows hold their bounds as doubles and the integer check casts them back to int64_t; every 32-bit
// value survives that round trip exactly.
#define I32_MAX 2147483647
// Too large for a 32-bit int, hence the LL. With 0 as the lower bound it admits every unsigned
// 32-bit word, and "-1" falls below the range instead of wrapping to 4294967295.
#define U32_MAX 4294967295LL
// A wider bound, such as the largest int64_t, would be rounded when the row stores it, and the
// check would compare against a different number.
#define I53 9007199254740992LL // the widest whole numbers a double holds exactly
// The largest finite float, so a number accepted under this bound does not turn infinite when it
// is narrowed to float.
#define FLT_BIG 3.4028234663852886e38
// The largest finite double. A range from -DBL_BIG to DBL_BIG takes any finite number; only an
// infinity, typed or reached by overflow as with "1e999", falls outside it.
#define DBL_BIG 1.7976931348623157e308
// Indexed directly by the EnvSwitch value, as TABLE[s], so each row has to stand at the position
// its id has in the enum. A new switch needs an enum entry and a row at the matching place. The
// rows are constant; what changes at run time lives in s_env under the same index.
static const EnvSwitchRow TABLE[] = {
    ROW(ACTOR_FRONT, ENV_READ_DEFAULT_ON, "0: objects drawn in front of the hero sort as plain actors"),
    ROW(ALPHA_CENSUS, ENV_READ_FLAG_LEAD, "scene close: blend counts and the alpha overlap census"),
    ROW(ALPHA_MAP_DBG, ENV_READ_FLAG_LEAD, "2D carry: the overlay alpha line of each present and the swap line"),
    ROW(ANCHOR_VBL_LOG, ENV_READ_TEXT, "file: one line per anchor hit with its VBL"),
    INT(APPLY_PROBE, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "2D carry: frame N: the carried list within 4 frames of N, its triangles on N"),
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
    INT(CAMLOCK_FRAME, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "frame hook: the guest frame at which the camera lock engages once"),
    ROW(CAMLOCK_POSE, ENV_READ_TEXT, "camera lock start pose \"x,y,z[,yaw[,pitch]]\""),
    ROW(CANON_CAPDBG, ENV_READ_FLAG_LEAD, "capture registry: a line per captured row every 200 frames"),
    INT(CAPTRACE_CLS, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "object capture: a line per captured pool object of class N (0xFFFF: all)"),
    ROW(CAP_ROLL_DBG, ENV_READ_FLAG_LEAD, "tick capture: the camera word of each stored snapshot"),
    ROW(CARD_DIR, ENV_READ_TEXT, "folder of the memory card images (--card-dir unset)"),
    ROW(CARRY_CENSUS, ENV_READ_FLAG_LEAD, "2D carry: the pairing census line of each present"),
    ROW(CARRY_EPOCH_PROBE, ENV_READ_FLAG_LEAD, "2D carry: the epoch line of each canonical roll"),
    ROW(CB_DEBUG, ENV_READ_TEXT, "set: a line before and after each guest callback"),
    ROW(CC, ENV_READ_TEXT, "C compiler for the game module when none is bundled"),
    ROW(CDROM_LOG, ENV_READ_TEXT, "log every CD controller command"),
    ROW(CONFIG, ENV_READ_TEXT, "configuration file (\"none\": none; --config unset)"),
    ROW(CONTROLLER_DB, ENV_READ_TEXT, "gamepad mapping database (--controller-db unset)"),
    ROW(CUSTOM_WARP, ENV_READ_TEXT, "custom levels: <n>:<name> warps into the level at the n-th level entry"),
    ROW(CUT_CENSUS, ENV_READ_FLAG_LEAD, "camera cuts: the hold-or-snap and locate lines"),
    ROW(CYC_VERIFY, ENV_READ_FLAG_LEAD, "sky: pair the native triangles with the game's and report"),
    INT(CYC_VERIFY_FRAME, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "sky verification: the first frame reported (2000 unset)"),
    ROW(DEPTHDBG, ENV_READ_TEXT, "objects: the [mb-pull] depth line over frames f0,f1"),
    ROW(DEPTH_AFFINE, ENV_READ_TEXT, "0: the legacy stored-depth mapping of the native renderer"),
    ROW(DEPTH_PREPASS_DEBUG, ENV_READ_FLAG_LEAD,
        "depth pre-pass: its gate and vertex count when they change (re-read)"),
    ROW(DEVUI_INJECT_MOUSE, ENV_READ_TEXT, "developer overlay: \"x,y\" pins its pointer there"),
    ROW(DEVUI_OPEN, ENV_READ_FLAG, "the developer overlay opens at boot (unless --devui-open says)"),
    INT(DISC_CACHE, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "0: no RAM cache of the disc image (the option's default)"),
    ROW(EAGER, ENV_READ_DEFAULT_ON, "0: no present thread (in the pace log's environment)"),
    INT(EAGER_AFFORD, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "eager scenes the budget affords (a positive number fixes it)"),
    ROW(EAGER_DBG, ENV_READ_FLAG, "the eager planner's debug lines on standard error"),
    INT(EAGER_LAG_US, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "eager lag in microseconds (above 0: fixed, else adaptive)"),
    ROW(EAGER_LATTICE, ENV_READ_FLAG_LEAD, "the present thread's vsync lattice (pace log env)"),
    INT(EAGER_LEVEL, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "eager level (non-zero: automatic level off; positive: the level)"),
    ROW(EAGER_POLICY, ENV_READ_TEXT, "\"greedy\": the greedy eager policy, else the divisor policy"),
    ROW(EAGER_SHOT, ENV_READ_FLAG, "screenshots on frames leave eager presents on"),
    ROW(FBSNAP, ENV_READ_DEFAULT_ON, "0: no framebuffer snapshots of the game's off-screen pictures"),
    ROW(FBSNAP_CENSUS, ENV_READ_FLAG_LEAD, "framebuffer snapshots: draw areas, windows and captures"),
    ROW(FILLPICK, ENV_READ_FLAG_LEAD, "the fill-tag picker on from the first game tick"),
    ROW(FILLPICK_GRID, ENV_READ_TEXT, "CxR: a grid of fill-picker probes and its census (re-read)"),
    ROW(FILLPICK_OUT, ENV_READ_TEXT, "file: the fill-tag picker's session (default fill-tags.session)"),
    ROW(FILLPICK_PREVIEW, ENV_READ_FLAG_LEAD, "the fill-tag picker's preview on from the first game tick"),
    ROW(FILLPICK_XY, ENV_READ_TEXT, "a,b: the fill picker's crosshair probe moved off the centre (re-read)"),
    ROW(FLAME_CENSUS, ENV_READ_TEXT, "flame: N or N-M, the census line for those game frames"),
    ROW(FLAME_DEBUG, ENV_READ_FLAG_LEAD, "flame: per-strand lines during the first 3 builds"),
    ROW(FLAME_VERIFY, ENV_READ_FLAG_LEAD, "flame: compare the native strips and caps with the game's packets"),
    INT(FLAME_VERIFY_FRAME, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "flame verification: the first game frame (any base)"),
    ROW(FONT_CACHE, ENV_READ_TEXT, "where the glyph cache of the game's font is kept"),
    ROW(FORCE_PACING, ENV_READ_FLAG, "pace a headless run on the clock like a windowed one"),
    ROW(FOV_CENSUS, ENV_READ_FLAG_LEAD, "count saturated projections; one line at exit"),
    ROW(FPS_IN_RECORD, ENV_READ_FLAG_LEAD,
        "burn the FPS overlay into recordings (--record-fps-overlay unset)"),
    ROW(FREECAM, ENV_READ_FLAG, "the free camera engaged from the start"),
    ROW(FREECAM_DRIFT, ENV_READ_TEXT, "free camera drift \"dx,dy,dz\" in world units per tick"),
    ROW(FREECAM_PATH, ENV_READ_TEXT, "free camera flight path (set by --freecam-path)"),
    ROW(FREECAM_POSE, ENV_READ_TEXT, "free camera start pose (set by --freecam-pose)"),
    INT(FREECAM_SPIN, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_CLAMP, "free camera spin in yaw units per tick"),
    ROW(FREEZE_DBG, ENV_READ_FLAG, "compose: the freeze verdict of every frame and its inputs"),
    ROW(FREEZE_LEG_PROBE, ENV_READ_FLAG_LEAD, "the freeze snapshot's, the screenshot's and the 2D carry's scene lines"),
    ROW(GEM_FLYOUT_KEY, ENV_READ_DEFAULT_ON, "0: gem flyouts keep their address as object key"),
    INT(GLINT, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "the dormant glint path: 0 or less feeds nothing, 1 stars only, 2 or more (unset: 2) stars and crosses"),
    ROW(GLINT_CENSUS, ENV_READ_TEXT, "frames N or N-M: the dormant glint path's census, star and cross lines"),
    ROW(GLINT_REBASE_DBG, ENV_READ_FLAG_LEAD, "the dormant glint path's in-between counters at exit"),
    ROW(GLITCH_MARK_AT, ENV_READ_TEXT, "glitch mark trigger: [P|W]N presents or walks, NM milliseconds"),
    INT(GLITCH_MARK_N, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "glitch marks: ring depth (600 unset; 0 or less: off; 16..65536)"),
    ROW(GLOW, ENV_READ_DEFAULT_ON, "0: the dormant glow path feeds nothing"),
    ROW(GLOW_ANIM_DBG, ENV_READ_FLAG_LEAD, "glows: the interpolation and slot-change lines"),
    ROW(GLOW_CENSUS, ENV_READ_TEXT, "frames N or N-M: the dormant glow path's census lines"),
    ROW(GLOW_REBASE_DBG, ENV_READ_FLAG_LEAD, "the dormant glow path's in-between counters at exit"),
    ROW(GPU_AUDIT_SELFTEST, ENV_READ_FLAG, "the first render counts as guest code (audit self-test)"),
    ROW(GPU_TIMERS, ENV_READ_FLAG_LEAD, "GPU timer zones of the render passes"),
    ROW(GPU_TIMERS_VERBOSE, ENV_READ_FLAG, "GPU pass timings of nested zones too"),
    INT(GTE_PCHIST, ENV_READ_FLAG, 0, 0, U32_MAX, ENV_REFUSE, "GTE diagnostics: histogram of the calling PCs"),
    ROW(GTE_TRACE, ENV_READ_FLAG, "GTE diagnostics: trace file of GTE operations"),
    INT(GTE_TRACE_HI, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "GTE trace: last frame (default 1111)"),
    INT(GTE_TRACE_LO, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "GTE trace: first frame (default 1100)"),
    ROW(GTE_TRACE_OPS, ENV_READ_TEXT, "GTE trace: hex operation codes to keep, comma separated"),
    INT(HANDOFF_AT, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "frame at which a session handoff comes due (0x.. hex, 0.. octal)"),
    ROW(HANG_RAM, ENV_READ_TEXT, "hang detector: file for the RAM dump"),
    INT(HANG_THRESHOLD, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE,
        "hang detector: dispatch entries in one VBL that are a hang (0: off)"),
    ROW(HANG_TRACE, ENV_READ_TEXT, "hang detector: file for the trace"),
    INT(HD_CREATE_CAP, ENV_READ_TEXT, 10, 1, 1 << 20, ENV_REFUSE, "HD images the upload pass creates per frame (default 12)"),
    ROW(HOLD_PROBE, ENV_READ_FLAG_LEAD, "objects: each held moby replayed between ticks"),
    INT(HUD6_DBG, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "scene draw: frame N: the HUD slot's triangles of frames N and N+1"),
    ROW(HUD6_NOSORT, ENV_READ_FLAG, "scene draw: untextured HUD triangles in scene order, not back to front"),
    ROW(HUD6_ZPIPE, ENV_READ_FLAG, "scene draw: untextured HUD triangles depth-tested after a depth clear"),
    INT(IDENT_AUDIT, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "identity audit: first frame to audit (negative: off)"),
    INT(IDENT_AUDIT_DUMP, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "identity audit: pixel count from which both pictures are dumped"),
    ROW(INPUT_LEGACY, ENV_READ_FLAG_LEAD, "the old input path (refused with --input-lock)"),
    ROW(INPUT_LOCK, ENV_READ_TEXT, "0|1: --input-lock when the option is unset"),
    ROW(INPUT_PARITY, ENV_READ_FLAG, "compare the game's pad buffer with the latched pad each VBL"),
    INT(INPUT_PULSE, ENV_READ_FLAG, 0, I32_MIN, U32_MAX, ENV_REFUSE, "count of timed pulses that clear one bit of port 1"),
    INT(INPUT_PULSE_BIT, ENV_READ_TEXT, 0, I32_MIN, U32_MAX, ENV_REFUSE, "timed pulses: the button bit (default 0x0100)"),
    INT(INPUT_PULSE_GAP_US, ENV_READ_TEXT, 0, I32_MIN, U32_MAX, ENV_REFUSE, "timed pulses: gap between starts (default 117000)"),
    INT(INPUT_PULSE_HOLD_US, ENV_READ_TEXT, 0, I32_MIN, U32_MAX, ENV_REFUSE, "timed pulses: hold time (default 20000)"),
    ROW(INPUT_SYNTH, ENV_READ_FLAG, "port 1 follows a fixed pattern instead of the devices"),
    INT(INPUT_VGAMEPAD, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "count of diagnostic virtual gamepads to attach (1..4)"),
    REAL(INTERMEDIATE_ALPHA, ENV_READ_TEXT, 0.0, DBL_BIG, ENV_CLAMP, "intermediate screenshots: the alpha past the latest tick (default 0.5; above 1: the object horizon)"),
    ROW(INTERP_LINEAR, ENV_READ_FLAG_LEAD, "frame hook: linear interpolation only, no Hermite curves"),
    ROW(INTERP_OBJDBG, ENV_READ_FLAG_LEAD, "object tracker: its counts every 120 frames"),
    ROW(INTERP_OBJS_KEYLOG, ENV_READ_FLAG_LEAD, "object tracker: a line per new key"),
    ROW(INTERP_PERIOD_UNCAP, ENV_READ_FLAG_LEAD,
        "interpolate a snapshot pair over its whole gap, not at most one tick"),
    REAL(INTERP_PHASE_MS, ENV_READ_TEXT, 0.0, 16.0, ENV_CLAMP, "tick capture time this many ms earlier (0..16)"),
    ROW(INTERP_REGION_CENSUS, ENV_READ_FLAG_LEAD, "tick capture: how often each region changes, reported at exit"),
    ROW(KELTO_SCRATCH_MAT, ENV_READ_FLAG_LEAD, "hero parts: the game's own scratch matrices instead of the camera's"),
    ROW(KELTO_UNTEX, ENV_READ_FLAG, "hero path: draw the hero untextured"),
    ROW(KELTO_VERIFY, ENV_READ_FLAG_LEAD, "hero verification: the game's hero draw against the native model"),
    INT(KELTO_VERIFY_FRAME, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "hero verification: the first frame verified (0)"),
    ROW(LAG_TRACE, ENV_READ_FLAG_LEAD, "frame hook: the camera and hero lag lines"),
    ROW(LEVELWARP_TEST, ENV_READ_TEXT, "level warp harness \"FRAME:LEVEL\": one warp then"),
    ROW(LOAD_CENSUS, ENV_READ_FLAG_LEAD, "loading census: background clears and freeze captures"),
    INT(LOAD_DELAY, ENV_READ_TEXT, 10, 0, I32_MAX, ENV_REFUSE, "CD load delay in VBLs (the option's default)"),
    ROW(LOG, ENV_READ_TEXT, "log levels, \"tag=level,...\" before --log-level"),
    ROW(LOG_FILE, ENV_READ_TEXT, "log file (\"off\" or \"0\": none; --log-file unset)"),
    ROW(LOG_TERMINAL, ENV_READ_TEXT, "trace|debug|info|warn|error: the lowest level the terminal shows while a log file holds every line (default warn)"),
    ROW(MATERIAL_STATS, ENV_READ_FLAG, "materials: a line whenever the per-instance slots of a present grow"),
    ROW(MENU_DEMO, ENV_READ_FLAG, "the settings menu opens at boot"),
    ROW(MOBY_ANIMSW_CENSUS, ENV_READ_FLAG_LEAD, "objects: animation switches and pose jumps of the drawn list (stage line every 400 frames)"),
    ROW(MOBY_ANIMSW_DBG, ENV_READ_FLAG_LEAD, "objects: the clip-switch totals of the in-between pass when they change"),
    ROW(MOBY_BUILDDBG, ENV_READ_FLAG_LEAD, "objects: the build check of the draw records against the staged objects (12 runs from frame 1850)"),
    ROW(MOBY_CENSUS, ENV_READ_TEXT, "objects: the inert-feeder line (any value, even empty)"),
    ROW(MOBY_CLASSDBG, ENV_READ_FLAG_LEAD, "objects: a line per built object with its class (128 a frame; set at all: serial walk)"),
    ROW(MOBY_CLERP_DBG, ENV_READ_FLAG_LEAD, "objects: the first crossfaded corner of every crossfaded object (set at all: serial walk)"),
    INT(MOBY_COLMISS_DBG, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "object verification: the most colour-miss lines of a run (16)"),
    INT(MOBY_FACEDUMP, ENV_READ_TEXT, 16, 0, U32_MAX, ENV_REFUSE, "objects: every face of the object at this hexadecimal address"),
    INT(MOBY_FADEDBG, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "objects: colour-fade lines from frame N for four frames (set at all: serial walk)"),
    INT(MOBY_FANOUT_MIN, ENV_READ_TEXT, 0, 0, 0x7FFFFFFE, ENV_REFUSE, "objects: the fewest faces a pass needs to build on the worker pool (400)"),
    ROW(MOBY_GPF_DBG, ENV_READ_FLAG_LEAD, "objects: each interpolated scale byte of the in-between pass"),
    INT(MOBY_HOLD_PX, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "objects: the largest cached size in pixels of a moby held between ticks (10; 0 or less: no hold)"),
    ROW(MOBY_IDLE, ENV_READ_FLAG_LEAD, "objects: idle collectables far from the hero wobble on their own"),
    ROW(MOBY_INTERP_MISS, ENV_READ_FLAG_LEAD, "objects: mobys the in-between pass finds untracked or unpaired (16 lines a second)"),
    INT(MOBY_MIRROR_HOLD, ENV_READ_TEXT, 0, I32_MIN, U32_MAX, ENV_REFUSE, "objects: angle step that holds a flipped pose unblended (64; 0 or less: never)"),
    ROW(MOBY_OCCLUSION, ENV_READ_DEFAULT_ON, "0: no object occlusion (re-read once per guest frame)"),
    ROW(MOBY_OCCL_DBG, ENV_READ_FLAG_LEAD, "objects: the occlusion census of the in-between pass, once a second"),
    REAL(MOBY_OCCL_SLACK, ENV_READ_TEXT, -FLT_BIG, FLT_BIG, ENV_REFUSE, "occlusion: view-depth slack before a cell hides an object (1500)"),
    ROW(MOBY_OCCL_VERIFY, ENV_READ_FLAG_LEAD, "objects: admit occluded revealed objects and compare them with the cached rectangle"),
    ROW(MOBY_OTBIAS, ENV_READ_DEFAULT_ON, "0: no ordering-table depth bias or sort keys for objects and the hero"),
    INT(MOBY_POSTRACE_CLS, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "object interpolation: a line per moved level object of class N (0xFFFF: all)"),
    ROW(MOBY_PRIMBOX, ENV_READ_TEXT, "object verification: the captured primitives with a vertex in x0,y0,x1,y1"),
    ROW(MOBY_RANK, ENV_READ_FLAG_LEAD, "objects: rank each triangle by the game's draw order of the primitive it reproduces"),
    ROW(MOBY_RANK_DBG, ENV_READ_FLAG, "key passes: the rank pass line of every frame with rank data"),
    ROW(MOBY_REVEALDBG, ENV_READ_FLAG_LEAD, "objects: the reveal census of the level objects once, after frame 1849"),
    ROW(MOBY_SHADOW_DECAL, ENV_READ_DEFAULT_ON, "0: textured shadows take the depth-biased subtractive draw"),
    ROW(MOBY_SNAP_STALE, ENV_READ_DEFAULT_ON, "0: object snapshot pairs over 1.5 tick periods apart still interpolate"),
    ROW(MOBY_SPECIAL_CENSUS, ENV_READ_FLAG_LEAD, "objects: the special-face census (a line every 200 frames)"),
    ROW(MOBY_TIER_DBG, ENV_READ_FLAG_LEAD, "objects: the tier census counters and the reveal, walk and pull timers"),
    INT(MOBY_TRACE, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "objects: guest address of one object whose every decision is traced"),
    ROW(MOBY_TRIDBG, ENV_READ_TEXT, "objects: [mtri] lines in a box over frames (x0,y0,x1,y1,f0,f1)"),
    ROW(MOBY_TRUESCOPE, ENV_READ_DEFAULT_ON, "0: the compound painter key contest (re-read per check)"),
    ROW(MOBY_VERIFY, ENV_READ_FLAG_LEAD, "objects: verification (1: the default window; N or N-M: frames)"),
    INT(MOBY_VERIFY_FRAME, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "object verification: the default window's first frame (2000)"),
    ROW(MOBY_VERIFY_NEGCTL, ENV_READ_FLAG_LEAD, "objects: invert the far/near vertex count choice"),
    ROW(MOBY_WALKBOX, ENV_READ_TEXT, "object verification: the built triangles with a vertex in x0,y0,x1,y1"),
    ROW(MOBY_WALK_SERIAL, ENV_READ_FLAG_LEAD, "objects: build every pass on the simulation thread alone"),
    ROW(MODS, ENV_READ_TEXT, "the mods to load, by id (--mods unset)"),
    ROW(MODS_CFG_APPLY, ENV_READ_TEXT, "mods' config writes at ticks: \"tick:id:key=int,...\""),
    ROW(MODS_DIR, ENV_READ_TEXT, "folder of the mods (--mods-dir unset)"),
    ROW(MODS_TOGGLE, ENV_READ_TEXT, "mods switched on or off at ticks: \"tick:id:0|1,...\""),
    ROW(MODULE_MARCH, ENV_READ_TEXT, "-march of the game module build (\"none\"/\"off\": none)"),
    ROW(MOD_CC, ENV_READ_TEXT, "C compiler for source mods, before the bundled one"),
    ROW(MOD_HOT_RELOAD, ENV_READ_FLAG, "reload a mod whose sources, config.toml or shaders change"),
    INT(MOD_PIPELINE_SECONDS, ENV_READ_TEXT, 10, 1, 3600, ENV_REFUSE,
        "seconds a mod shader's pipeline build, and then its first frame on the GPU, may take before it is refused (default 10)"),
    INT(MOD_PIPELINE_TEST_DELAY_MS, ENV_READ_TEXT, 10, 0, 3600000, ENV_REFUSE,
        "test: every mod pipeline build waits this many ms before the driver's build"),
    ROW(MOD_TABLE_CENSUS, ENV_READ_FLAG,
        "at exit, the mod tables' census: \"1\" to stderr, else to that file"),
    ROW(MOD_TIMERS, ENV_READ_FLAG, "every mod's time per tick in each 512-tick window"),
    ROW(MOUSE, ENV_READ_TEXT, "0|1: --mouse when the option is unset"),
    ROW(MOUSE_INJECT, ENV_READ_TEXT, "file: a script of mouse and key events replayed from boot"),
    ROW(MOUSE_INJECT_RAW, ENV_READ_FLAG_LEAD, "the script's events look like a real device's"),
    ROW(MOUSE_PROBE, ENV_READ_FLAG_LEAD, "the mouse layer's probe lines"),
    INT(NATIVE_SCENE_DELAY, ENV_READ_TEXT, 10, 0, 3, ENV_CLAMP, "draw the scene this many closes back (0..3)"),
    INT(NOOP_SREND, ENV_READ_TEXT, 0, I32_MIN, U32_MAX, ENV_REFUSE, "mask of the game's renderers to suppress (diagnostics)"),
    ROW(NOTEX, ENV_READ_FLAG, "the untextured lighting view"),
    ROW(OCCL_CAMDBG, ENV_READ_FLAG_LEAD, "occlusion: the grid, queue and camera-gate lines"),
    REAL(OCCL_CAM_MOVE, ENV_READ_TEXT, -FLT_BIG, FLT_BIG, ENV_REFUSE, "occlusion: camera distance past which the grid is not trusted (24)"),
    REAL(OCCL_CAM_TURN, ENV_READ_TEXT, -FLT_BIG, FLT_BIG, ENV_REFUSE, "occlusion: camera turn in degrees past which the grid is not trusted"),
    ROW(OFX_CENSUS, ENV_READ_FLAG, "GTE diagnostics: census of the offset registers"),
    INT(OSD_DEMO, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "n: that many sample notifications at boot (at most 8)"),
    ROW(OT_DUMP_FRAMES, ENV_READ_TEXT, "ordering-table dump: frames \"first-last\""),
    ROW(OT_DUMP_PATH, ENV_READ_TEXT, "ordering-table dump: file (default in the logs folder)"),
    ROW(OT_GARBAGE_TRACE, ENV_READ_FLAG_LEAD, "log ordering-table records that look like garbage"),
    ROW(OT_RING_PROBE, ENV_READ_FLAG, "UI sprites: the ordering-table walk of every release, slot by slot"),
    INT(OT_TRUNCATE, ENV_READ_TEXT, 10, 0, I53, ENV_REFUSE, "ordering tables: keep only the first N records"),
    INT(PACER_SLACK_US, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "pacer: microseconds of a sleep spent spinning"),
    ROW(PACE_FLIP_LOG, ENV_READ_FLAG_LEAD, "pace flip log (asks for display timing)"),
    ROW(PACE_INJECT_CANON_US, ENV_READ_TEXT, "injection: us stalled per canonical present"),
    ROW(PACE_INJECT_PRESENT_US, ENV_READ_TEXT, "injection: us stalled per in-between present"),
    ROW(PACE_INJECT_US, ENV_READ_TEXT, "\"N[,M]\": N us stalled every M-th paced VBL (M 30)"),
    INT(PACE_LATE_BUDGET_US, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "in-between presents may end this late (us, at most 2,000)"),
    REAL(PACE_SHED_K, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "shed in-between presents needing K deviations over the mean cost"),
    INT(PAD_READ_PC, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "guest address of the pad-read probe (default: the game's)"),
    ROW(PARTICLES, ENV_READ_DEFAULT_ON, "0: the dormant particle path feeds nothing"),
    ROW(PARTICLE_CENSUS, ENV_READ_TEXT, "frames N or N-M: the dormant particle path's census lines"),
    ROW(PARTICLE_DEBUG, ENV_READ_TEXT, "particle verification: the selector counts and paired corners"),
    INT(PARTICLE_MATDBG, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "frame N: the particle material lines in frames N to N+2"),
    ROW(PARTICLE_PATH_CENSUS, ENV_READ_FLAG_LEAD, "particles: the per-call census and its exit line"),
    ROW(PARTICLE_VERIFY, ENV_READ_FLAG_LEAD, "particles: run the draws under the tap, call lines, dumps, comparisons"),
    INT(PARTICLE_VERIFY_FRAME, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "particle verification: the first frame dumped and compared"),
    ROW(PART_EXTENT_CENSUS, ENV_READ_FLAG_LEAD, "the dormant particle path: per-class screen extent, depth and scale lines"),
    ROW(PART_INTERP_DBG, ENV_READ_FLAG_LEAD, "particle interpolation: the statistics line once a second"),
    ROW(PART_PHASE_DBG, ENV_READ_FLAG_LEAD, "particles: the first interpolated sprite's line per build"),
    INT(PART_REBASE_DBG, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "the dormant particle path: in-between counters at exit; above 1 also the view and per-item lines"),
    ROW(PHASE_TIMERS, ENV_READ_FLAG_LEAD, "the native frame's phase timer lines (p50/p99/max us)"),
    ROW(PLAYER_POSE, ENV_READ_TEXT, "player pose \"x y z\" (set by --player-pose)"),
    ROW(PLAYER_POSTRACE, ENV_READ_FLAG, "hero path: one screen-extent line per hero build"),
    ROW(PLAYER_RECDBG, ENV_READ_FLAG, "hero records: the per-tick record lines and the exit summary"),
    ROW(PLAYER_VERIFY, ENV_READ_FLAG, "hero path: compare the native hero mesh with the game's primitives"),
    ROW(PLAYER_VERIFY_BITSHIFT, ENV_READ_FLAG, "hero verification: model x one bit over (negative control)"),
    ROW(PLAYER_VERIFY_MIRROR, ENV_READ_FLAG, "hero verification: only the calls drawn mirrored"),
    ROW(PLAYER_VERIFY_NOPLANE, ENV_READ_FLAG, "hero path: the game's plane refused (negative control)"),
    ROW(PLY_VBDBG, ENV_READ_FLAG, "scene draw: the first 40 player triangles below screen row 205"),
    ROW(POLYBUF_GUARD, ENV_READ_TEXT, "primitive-buffer guard: on, v verbose, 0 or n off (re-read)"),
    ROW(NOLOD_DOME_DBG, ENV_READ_FLAG_LEAD, "extended detail: the [nolod-dome lines of close portals' domes"),
    ROW(NOLOD_PORTAL_DOME, ENV_READ_DEFAULT_ON, "extended detail: close portals show their destination's dome"),
    ROW(PORTAL_APERTURE, ENV_READ_DEFAULT_ON, "portal aperture masks (0 turns them off)"),
    REAL(PORTAL_APERTURE_MARGIN, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "portal aperture rim width in world units (40)"),
    REAL(PORTAL_BAND_BACK, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "depth behind a portal outline for its nudge band (24)"),
    ROW(PORTAL_BAND_DBG, ENV_READ_FLAG_LEAD, "portal flat band in red, flat rim in blue"),
    INT(PORTAL_COVER_CHECK, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "scene draw: frame N: each conformed portal's pixels, what covers them ([pcover lines)"),
    ROW(PORTAL_DOME_DBG, ENV_READ_FLAG_LEAD, "portal domes: the [portal-domedbg line (40 a process)"),
    INT(PORTAL_DOME_DBG_FROM, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "first frame of the [portal-domedbg lines (0)"),
    ROW(PORTAL_DUMP, ENV_READ_FLAG_LEAD, "portal dumps: RenderPortals and every portal draw call"),
    INT(PORTAL_FRAME, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "first frame of the portal dumps (1750)"),
    ROW(PORTAL_MASK_BIAS, ENV_READ_TEXT, "portal mask depth bias: constant,slope,clamp"),
    ROW(PORTAL_MAT_DBG, ENV_READ_FLAG_LEAD, "portal draws: the [pmat line, the GTE rotation beside the preview matrix"),
    ROW(PORTAL_NUDGE, ENV_READ_TEXT, "portal outline nudges: level:du,dv,su,sv;..."),
    REAL(PORTAL_PLANE_MARGIN, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "portal plane margin (128; negative gives 0)"),
    ROW(PORTAL_PLANES_DBG, ENV_READ_FLAG_LEAD, "portal planes handed to the terrain: [pplanes lines"),
    ROW(PORTAL_REEXTRACT_DBG, ENV_READ_FLAG_LEAD, "portal replay: the [portal-reextract lines every 20 frames"),
    ROW(PORTAL_REPR, ENV_READ_TEXT, "portal previews: d... always domes, anything else always flat"),
    REAL(PORTAL_RIM_ANGLE, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "portal rim: largest angle to the plane in degrees (30)"),
    REAL(PORTAL_RIM_EPS, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "portal rim: largest vertex distance from the plane (384)"),
    REAL(PORTAL_RIM_NEAR, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "portal rim: nearest vertex distance from the plane (128)"),
    ROW(PORTAL_RIM_NUDGED, ENV_READ_FLAG_LEAD, "portal planes for the terrain use the nudged outline"),
    REAL(PORTAL_RIM_REACH, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "portal rim: reach outside the outline (128)"),
    ROW(PORTAL_SKY_DEPTH, ENV_READ_TEXT, "portal preview depth: r from the matched depth, o at most the OT band"),
    REAL(PORTAL_SKY_EPS, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "depth added to the matched portal depth in mode r (24)"),
    INT(PORTAL_SKY_OTPUSH, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "portal OT push (8192); 0 turns it off"),
    ROW(PREPASS_RECON_DEBUG, ENV_READ_TEXT, "depth pre-pass: x,y[,frame]: world triangles at a screen point in camera space"),
    ROW(PRESENT_MODE, ENV_READ_TEXT,
        "presentation mode (\"immediate\", \"mailbox\", ...; --vsync unset)"),
    ROW(PRESENT_TRACE, ENV_READ_FLAG_LEAD, "one \"[present]\" line per composed native frame"),
    ROW(PRESENT_TARGET_CLOCK, ENV_READ_FLAG, "steady the interpolation time of inline presents"),
    ROW(PRESENT_TIMING, ENV_READ_TEXT, "display timing (\"0...\": off, whatever asks)"),
    ROW(PSXRECOMP, ENV_READ_TEXT, "the recompiler to run when none is bundled"),
    ROW(PSXTRACE_CAPTURE, ENV_READ_TEXT, "file: record this run as a reference trace (needs an anchor)"),
    ROW(PSXTRACE_DUMP, ENV_READ_TEXT, "reference trace: log every differing region's two hashes"),
    INT(PSXTRACE_HEAL_WINDOW, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "reference trace: frames a CD-load transient may last (600)"),
    ROW(PSXTRACE_POKE, ENV_READ_TEXT, "reference trace: ADDR:VALUE:FRAME sets a RAM byte at that record"),
    ROW(PSXTRACE_RAM_DUMP, ENV_READ_TEXT, "reference trace: FRAME:PATH writes guest RAM at that record"),
    ROW(PSXTRACE_VBL_POLICY, ENV_READ_TEXT, "reference trace: exact or log VBL-delta checks"),
    INT(PSYQ_CDSYNC_LIMIT, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "CdSync calls in one frame after which the run ends"),
    ROW(PSYQ_STUB_CONTINUE, ENV_READ_FLAG_LEAD, "a missing SDK function logs once and continues"),
    INT(PT_DUMP, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "present dump: first guest frame"),
    INT(PT_DUMP_COUNT, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "present dump: number of dumps (default 1)"),
    ROW(PT_DUMP_FROZEN, ENV_READ_FLAG_LEAD, "present dump: also the freeze snapshot"),
    ROW(PT_DUMP_PATH, ENV_READ_TEXT, "present dump: folder, or a format with the stamp"),
    INT(PT_DUMP_MAXN, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "present dump: only scenes of at most this many triangles"),
    ROW(PT_SYNC, ENV_READ_FLAG_LEAD, "the present thread waits for the GPU after each ring render"),
    ROW(RA_CAM_COMMIT, ENV_READ_FLAG_LEAD,
        "1: after run-ahead the latest tick capture takes the committed camera back (no rebase)"),
    INT(RA_PREDICT_CHECK, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "run-ahead prediction check: 1 hashes, 2 also RAM diffs"),
    ROW(PT_DBG, ENV_READ_FLAG_LEAD, "the present thread's debug lines on standard error"),
    INT(PT_GUARD_US, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "the present thread's submit guard in microseconds (default 900)"),
    ROW(PT_STAGED, ENV_READ_DEFAULT_ON, "0: the present thread renders and presents in one step"),
    ROW(RA_REBASE, ENV_READ_DEFAULT_ON, "frame hook: after run-ahead interpolate from the last shown camera and hero (\"0\": off)"),
    ROW(REEXTRACT_DBG, ENV_READ_FLAG_LEAD, "frame hook: the alpha statistics line every 120 frames"),
    ROW(REEXTRACT_FEEDDBG, ENV_READ_FLAG_LEAD, "objects: the in-between re-extraction and occlusion leg lines"),
    ROW(REFX_LOG, ENV_READ_FLAG, "the reference renderer's own log (read by refcore itself)"),
    ROW(REG_INTERP_MISS, ENV_READ_FLAG_LEAD, "objects: a line for an object without a position while the camera interpolates"),
    ROW(RENDER_PATH_FEED_ASSERT, ENV_READ_FLAG_LEAD,
        "render paths: abort after the first DEFECT line of the feed audit"),
    ROW(RENDER_PATH_IVDUMP, ENV_READ_TEXT,
        "guest frame number: print every render-path interval recorded in it"),
    ROW(RENDER_PROBE, ENV_READ_FLAG, "the reference renderer's render probe"),
    ROW(REPLAY_DBG, ENV_READ_FLAG_LEAD, "portal replay: a [replay line per replayed capture"),
    INT(REVEAL_DBG, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "objects: frame N: a reveal line per object near the left edge in frames N and N + 1"),
    ROW(RHI_BALLOON, ENV_READ_TEXT, "device memory held: <heap>:<MiB>|<heap>:fill[-<MiB>]"),
    ROW(RHI_FAIL_MEMTYPE, ENV_READ_TEXT, "memory types vertex buffers refuse: \"0,3\""),
    ROW(RING_GEN_DBG, ENV_READ_FLAG_LEAD, "ring-generation counts at device teardown"),
    ROW(RP_CENSUS, ENV_READ_TEXT,
        "\"F\" or \"F-G\": one render-path census line per guest frame in the range"),
    ROW(RTPS_BOXLOG, ENV_READ_FLAG, "GTE diagnostics: log RTPS results inside a screen box"),
    ROW(RUMBLE_LEGACY, ENV_READ_FLAG, "PadSetAct rumbles once itself (no actuator hook)"),
    ROW(RUMBLE_LOG, ENV_READ_FLAG, "log actuator registrations, bytes and mod slot pairs"),
    ROW(SCENECAT_TINT, ENV_READ_TEXT, "scene draw: category[,rrggbb hex]: that category untextured in one colour"),
    INT(SCENEDUMP, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "frame: every scene triangle of the first drawn frame at or after it"),
    ROW(SCENE_BOXDBG, ENV_READ_TEXT, "scene-box probe: x0,y0,x1,y1,first,last"),
    ROW(SCENE_CAPDBG, ENV_READ_FLAG_LEAD, "scene close: each new peak of wanted triangles"),
    INT(SCENE_DROP_BLEND, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "scene close: drop the triangles of this blend mode"),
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
    ROW(SHADED_FACEDBG, ENV_READ_TEXT, "shaded objects: \"CLASS[,F]\": a line per face of that class in frames F and F+1"),
    INT(SHADED_HUDDBG, ENV_READ_TEXT, 0, -I53, I53, ENV_REFUSE, "shaded objects: the HUD routing line of every object from frame N for four frames"),
    ROW(SHADED_INTERP_MISS, ENV_READ_FLAG_LEAD, "shaded objects: a line for a 3D object without an interpolated position"),
    ROW(SHADED_NOHL, ENV_READ_TEXT, "shaded objects: no highlight on the per-vertex lit colours (empty counts as set)"),
    ROW(SHADED_OTBIAS, ENV_READ_DEFAULT_ON, "0: shaded objects keep their plain depths (no camera-distance bias)"),
    INT(SHADED_POSTRACE, ENV_READ_TEXT, 0, -I53, I53, ENV_REFUSE, "shaded objects: the position line of every object from frame N for six frames"),
    ROW(SHADER_DIR, ENV_READ_TEXT, "SPIR-V folder used before the embedded modules"),
    REAL(SHADOW_BAND, ENV_READ_TEXT, -FLT_BIG, FLT_BIG, ENV_REFUSE, "shadow decals: the depth band of decal mode 0 (default 256)"),
    REAL(SHADOW_BIAS_KELTO, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "hero shadow: scale of the view depth before depth mapping (1.0)"),
    REAL(SHADOW_BIAS_MOBY, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "object shadows: scale of the view depth before depth mapping (1.0)"),
    ROW(SHADOW_DECAL_DEBUG, ENV_READ_TEXT, "hero shadow: decal reconstruction lines every 64th capture (re-read)"),
    REAL(SHADOW_DECAL_MODE, ENV_READ_TEXT, -FLT_BIG, FLT_BIG, ENV_REFUSE, "shadow decals: the decal mode, re-read at every draw"),
    ROW(SHADOW_HW_BIAS, ENV_READ_TEXT, "shadow decal depth bias: a,b,c"),
    ROW(SHADOW_INTERP, ENV_READ_DEFAULT_ON, "0: object shadows take no interpolation offsets"),
    REAL(SHADOW_PLAT_EPS, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "shadow decals: plateau epsilon (150, re-read)"),
    REAL(SHADOW_PLAT_SLACK, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "shadow decals: plateau slack (48, re-read)"),
    ROW(SHADOW_PLAYER, ENV_READ_DEFAULT_ON, "0: no native hero shadow"),
    REAL(SHADOW_STEEP_NY, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "shadow decals: steep normal limit (0.5, re-read)"),
    ROW(SHADOW_VERIFY, ENV_READ_FLAG_LEAD, "shadows: compare the native triangles with the game's packets"),
    ROW(SHADOW_VERIFY_DETAIL, ENV_READ_TEXT, "shadow verification: per-vertex listing of 8 triangles once (re-read)"),
    INT(SHADOW_VERIFY_FRAME, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "shadow verification: the first game frame (any base)"),
    REAL(SHADOW_WALL_HEIGHT, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "shadow decals: wall height (400, re-read)"),
    ROW(SPARKLE_INTERP_DBG, ENV_READ_FLAG_LEAD, "sparkles: slot 0's interpolation line"),
    ROW(SPLASH_SHOT, ENV_READ_TEXT, "path prefix: save each splash screen as a BMP"),
    ROW(SPU_WRITE_DUMP, ENV_READ_TEXT, "folder: dump every SPU transfer"),
    INT(STALL_SECONDS, ENV_READ_TEXT, 10, 0, 86400, ENV_REFUSE,
        "seconds the game may run without reaching a VBL before the run is stopped (default 10, "
        "0: off)"),
    ROW(STREAK_DBG, ENV_READ_FLAG_LEAD, "effects: streaks, glow edges and sparkle lines over 300 px"),
    ROW(SUBTICK_VIEW, ENV_READ_DEFAULT_ON,
        "0: in-between presents write guest RAM directly (no sub-tick view)"),
    ROW(SUBTICK_WRITE_TRACE, ENV_READ_FLAG_LEAD,
        "sub-tick view: warn on the first 16 word writes to guest RAM of each present"),
    ROW(SYNTH_PADS, ENV_READ_TEXT, "synthetic pads 2-4: 1 staged and checked, v checked only"),
    ROW(TAG_SPLIT, ENV_READ_FLAG_LEAD, "path tags split the scene draws"),
    ROW(TAG_TINT, ENV_READ_FLAG_LEAD, "path tags tint the scene colours"),
    ROW(TC_DBG, ENV_READ_FLAG_LEAD, "terrain cache: the release, state and begin lines"),
    INT(TC_INITIAL_CAP, ENV_READ_TEXT, 10, 0, 0x7fffffff, ENV_REFUSE, "terrain cache: vertices of every arena buffer at a level (the table's)"),
    ROW(TERRAIN_ALLVIS, ENV_READ_FLAG_LEAD, "terrain build: every sector of the table is visible"),
    ROW(TERRAIN_ARTFIX, ENV_READ_DEFAULT_ON, "0: no art-fix colours on terrain faces"),
    INT(TERRAIN_BINCHECK, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "frame: the terrain build compares its HP verdicts with the game's"),
    ROW(TERRAIN_BINDBG, ENV_READ_FLAG_LEAD, "terrain emission: a line per sector for the first 200"),
    INT(TERRAIN_CACHE, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "0: no terrain cache (the option's default)"),
    ROW(TERRAIN_CACHE_DBG, ENV_READ_FLAG_LEAD, "terrain build: sector-cache hits and misses every 120 builds"),
    ROW(TERRAIN_CACHE_FORCE, ENV_READ_FLAG_LEAD, "the terrain cache even on a CPU device"),
    ROW(TERRAIN_CALDBG, ENV_READ_FLAG_LEAD, "terrain build: the near-cell calibration census"),
    ROW(TERRAIN_CAMDBG, ENV_READ_FLAG_LEAD, "terrain build: the camera line of every build"),
    ROW(TERRAIN_CLUTFOG, ENV_READ_DEFAULT_ON, "0: no CLUT fog rows on textured terrain faces"),
    INT(TERRAIN_CULL, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "terrain back-face cull bits: 1 HP, 2 LP and fill (3)"),
    ROW(TERRAIN_CULLDBG, ENV_READ_TEXT, "F,x0,y0,x1,y1: the back faces of two frames inside a box"),
    INT(TERRAIN_DUP_DRAW, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "terrain cache: each arena draw issued this many times (1-8)"),
    INT(TERRAIN_FACEMAP, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "frame: a line per LP face of the terrain"),
    INT(TERRAIN_FANOUT_MIN, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "face total from which the terrain walk runs on the work pool (400)"),
    INT(TERRAIN_FARDBG, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "frame: the terrain's far-debug lines"),
    ROW(TERRAIN_FARDBG_LEAN, ENV_READ_FLAG_LEAD, "far debug: no primitive and triangle lines"),
    INT(TERRAIN_FARDBG_N, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "far debug: the number of builds (1)"),
    INT(TERRAIN_FILL_FOGSLACK, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "terrain fill pass: fog slack of a face's vertices (0)"),
    REAL(TERRAIN_FILL_THINPX, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "terrain fill pass: largest screen height of a partly fogged face (16)"),
    ROW(TERRAIN_FOGDBG, ENV_READ_FLAG_LEAD, "terrain fog: sample lines"),
    ROW(TERRAIN_FOGDPCS, ENV_READ_DEFAULT_ON, "0: the terrain fog scale does not follow the fog-scale setting"),
    REAL(TERRAIN_FOGSCALE, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "terrain fog scale (overrides the setting)"),
    ROW(TERRAIN_GAPFILL, ENV_READ_DEFAULT_ON, "0: no LP gap faces beside HP terrain"),
    ROW(TERRAIN_GAPFILL_EXCL, ENV_READ_TEXT, "terrain gap-fill exclusions (set: no terrain cache)"),
    ROW(TERRAIN_GPU_CENSUS, ENV_READ_FLAG_LEAD, "terrain build: the GPU claim census line of every build"),
    ROW(TERRAIN_GPU_DBG, ENV_READ_FLAG_LEAD, "terrain build: GPU claims and cache every 120 builds, cache statistics at exit"),
    INT(TERRAIN_GPU_TINT, ENV_READ_TEXT, 10, I32_MIN, I32_MAX, ENV_REFUSE, "terrain cache debug view: the mode (0-7) of the cached faces"),
    ROW(TERRAIN_HDFOLD, ENV_READ_TEXT, "the terrain's high-detail fold (1 while unset)"),
    INT(TERRAIN_HIDETAIL, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "non-zero: HP far texture blocks from the tile's near record"),
    ROW(TERRAIN_HOLEFILL, ENV_READ_DEFAULT_ON, "0: no terrain fill pass"),
    ROW(TERRAIN_HP_DROP, ENV_READ_DEFAULT_ON, "0: HP faces drop only when every vertex lies in the fog"),
    REAL(TERRAIN_HQSCALE, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "scale of the depths of the high-detail face test (4)"),
    ROW(TERRAIN_KEY_DBG, ENV_READ_FLAG_LEAD, "key passes: a line per pass"),
    ROW(TERRAIN_KEY_DUMP, ENV_READ_TEXT, "file: the class-0 key triangles of every key pass"),
    ROW(TERRAIN_KEY_IDENT, ENV_READ_FLAG, "scene draw: the key lists rebuilt from the drawn scene and compared"),
    ROW(TERRAIN_KEY_PX, ENV_READ_TEXT, "x,y: the class-0 key triangles covering a screen point"),
    ROW(TERRAIN_LOD_FAITHFUL, ENV_READ_DEFAULT_ON, "0: the terrain draws HP at every distance"),
    ROW(TERRAIN_LOD_HANDOFF, ENV_READ_DEFAULT_ON, "0: no terrain LOD handoff rules"),
    ROW(TERRAIN_LPKEEP, ENV_READ_FLAG_LEAD, "terrain: keep LP faces the handoff would drop"),
    INT(TERRAIN_LPKEEPDBG, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "frame: the kept LP faces of four frames"),
    ROW(TERRAIN_LP_ADMIT, ENV_READ_DEFAULT_ON, "0: no LP admission test"),
    ROW(TERRAIN_LP_FARCULL, ENV_READ_DEFAULT_ON, "0: no LP far cull"),
    ROW(TERRAIN_NEARCEN, ENV_READ_FLAG_LEAD, "terrain build: the near-grid census line of every build"),
    ROW(TERRAIN_NEARDBG, ENV_READ_FLAG_LEAD, "terrain: the near straddling-quad census"),
    ROW(TERRAIN_NEARHQ, ENV_READ_DEFAULT_ON, "0: no near high-detail terrain grids"),
    ROW(TERRAIN_NEARQ, ENV_READ_FLAG_LEAD, "terrain: near high-detail grids only for the game's deferred quads"),
    ROW(TERRAIN_NEARVAR, ENV_READ_DEFAULT_ON, "0: sectors straddling the near plane stay on the CPU walk"),
    REAL(TERRAIN_NEARZ, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "smallest view depth snapped in near high-detail grids (1.0)"),
    ROW(TERRAIN_OCCL, ENV_READ_DEFAULT_ON, "0: no terrain sector occlusion test"),
    ROW(TERRAIN_OCCL_DBG, ENV_READ_FLAG_LEAD, "terrain build: occluded sectors every 120 builds"),
    ROW(TERRAIN_PIXBOX, ENV_READ_TEXT, "x0,y0,x1,y1: the sector dump's primitives and triangles in a screen box"),
    ROW(TERRAIN_POINT, ENV_READ_TEXT, "x,y;x,y: the verification report's point probes"),
    ROW(TERRAIN_SECTORDUMP, ENV_READ_TEXT, "terrain: the sector dump"),
    INT(TERRAIN_TEXTBL, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "2: HP terrain faces take the HQ table; non-zero: no CLUT fog"),
    ROW(TERRAIN_TIMERS, ENV_READ_TEXT, "terrain build: the timer lines"),
    ROW(TERRAIN_UVALL, ENV_READ_TEXT, "verification: every matched textured triangle printed"),
    ROW(TERRAIN_UVBOX, ENV_READ_TEXT, "x0,y0,x1,y1: the screen box of the texture comparison"),
    ROW(TERRAIN_UVDBG, ENV_READ_FLAG_LEAD, "verification: the texture comparison"),
    ROW(TERRAIN_VANIMDBG, ENV_READ_FLAG_LEAD, "vertex animation: the first moved vertex and a scan line per build"),
    ROW(TERRAIN_VERIFY, ENV_READ_FLAG_LEAD, "terrain: the verification report"),
    INT(TERRAIN_VERIFY_FRAME, ENV_READ_TEXT, 0, -I53, I53, ENV_REFUSE, "first guest frame of the verification report (0)"),
    ROW(TERRAIN_VHASH_CENSUS, ENV_READ_FLAG_LEAD, "sector cache: count vertex-hash changes"),
    ROW(TERRAIN_VISDBG, ENV_READ_FLAG_LEAD, "terrain build: the visibility census once, after guest frame 1799"),
    ROW(TERRAIN_VISIBILITY, ENV_READ_TEXT, "\"game\": the game's own terrain visibility"),
    ROW(TEXPACK_CATCENSUS, ENV_READ_TEXT, "texture packs: drawn keys counted by draw category"),
    ROW(TEXPACK_CENSUS, ENV_READ_TEXT, "texture packs: a line per VRAM load, move and clear"),
    ROW(TEXPACK_DIR, ENV_READ_TEXT, "folder of the texture pack (--texpack-dir unset)"),
    ROW(TEXPACK_DUMP_DIR, ENV_READ_TEXT, "folder: a PNG of every texture-pack hit as drawn"),
    ROW(TEXPACK_DUMP_REGISTRY, ENV_READ_TEXT, "any value: the texture packs' live upload identities at renderer shutdown"),
    ROW(TEXPACK_FOG_CONT, ENV_READ_DEFAULT_ON, "0: no distance fog on texture-pack images"),
    ROW(TEXPACK_FOG_FIT, ENV_READ_DEFAULT_ON,
        "0: no grade fit of the stock texels to texture-pack images"),
    ROW(TEXPACK_LP_FIT, ENV_READ_DEFAULT_ON, "0: no LP colour fit while texture packs are active"),
    ROW(TEXPACK_PREFETCH, ENV_READ_TEXT, "0: no prefetch; texture-pack images decode on first draw"),
    ROW(TEXPACK_RESOLVE_LOG, ENV_READ_TEXT, "the first 256 texture-pack resolves, hit or miss"),
    ROW(TEXPACK_STATS, ENV_READ_TEXT, "textured draws: HD, pending and VRAM-page counts every 5000 lookups"),
    INT(TEXSEL_DBG2, ENV_READ_TEXT, 0, I32_MIN, U32_MAX, ENV_REFUSE, "textured draws: texture id N: the first 24 terrain runs after frame 2000"),
    INT(TEXT_GLYPH_CENSUS, ENV_READ_FLAG_LEAD, 10, I32_MIN, I32_MAX, ENV_REFUSE,
        "host text: a line when a consumer's vertex count changes; 2 also the mesh hashes"),
    ROW(TEXT_SPRT_CENSUS, ENV_READ_FLAG, "text sprites: chains, glyphs and bytes every 100 frames"),
    ROW(THREAD_SPLIT, ENV_READ_DEFAULT_ON, "0: a windowed run keeps the game on the main thread"),
    INT(TRUE_W, ENV_READ_TEXT, 0, I32_MIN, I32_MAX, ENV_REFUSE, "mask of the classes keeping perspective w : 1 player, 2 actor, 4 rest"),
    ROW(THUNK_STATE_SELFTEST, ENV_READ_FLAG, "at the first ResetGraph, test ThunkState and exit"),
    ROW(TRACERS, ENV_READ_DEFAULT_ON, "0: the dormant ribbon and mesh tracer paths feed nothing"),
    ROW(TRACER_CENSUS, ENV_READ_TEXT, "frames N or N-M: the dormant tracer paths' census lines"),
    ROW(TRANSITION_DUMP, ENV_READ_FLAG_LEAD, "level transition: the edge fill's raw and triangle dumps, once each"),
    ROW(TRANSITION_PROBE, ENV_READ_FLAG_LEAD, "level transition: one line per hook and frame"),
    INT(UISPRITE_BBOX, ENV_READ_TEXT, 10, 0, I53, ENV_REFUSE, "UI sprites: frame N's bounding boxes per kind"),
    ROW(UISPRITE_CENSUS, ENV_READ_FLAG, "UI sprites: totals every 100 frames, blends, unclaimed codes, UV edges"),
    ROW(UISPRITE_TRACE, ENV_READ_FLAG, "UI sprites: ranks, releases and refusals after each release; stale prims"),
    ROW(VIBRATION, ENV_READ_TEXT, "vibration level (--vibration unset)"),
    ROW(VRAM_CENSUS, ENV_READ_FLAG, "VRAM mirror: traffic census"),
    ROW(VRAM_DUMP, ENV_READ_TEXT, "file: the whole VRAM once, raw 1024x512 u16"),
    INT(VRAM_DUMP_FRAME, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "frame of the VRAM dump (else the first screenshot target)"),
    ROW(VRAM_PEEK, ENV_READ_TEXT, "VRAM mirror: x,y,w,rows[,frame] pixels of both images once"),
    ROW(VRAM_VERIFY, ENV_READ_FLAG, "VRAM mirror: compare the hook journal and the changed rectangles"),
    ROW(VSTREAM_FATAL, ENV_READ_FLAG_LEAD, "a bad video stream address ends the run"),
    ROW(WADMOD_TRACE, ENV_READ_TEXT, "WAD overlay: log every setloc, read and served range"),
    ROW(WINDOW_STATE, ENV_READ_FLAG_LEAD, "log the window state lines"),
    ROW(WORKPOOL_SELFTEST, ENV_READ_FLAG_LEAD, "the extraction worker pool tests itself at start"),
    ROW(WRITE_CENSUS, ENV_READ_TEXT, "guest write census: ranges lo..hi[,lo..hi] in hexadecimal"),
    ROW(WRITE_CENSUS_OUT, ENV_READ_TEXT, "guest write census: the CSV file (default write-census.csv)"),
    ROW(WRITE_TRACE_FRAMES, ENV_READ_TEXT, "guest write trace: ticks \"A-B\" or \"N\""),
    ROW(WRITE_TRACE_PATH, ENV_READ_TEXT, "guest write trace: CSV file (default /tmp/write-trace.csv)"),
    INT(XY3_PROBE, ENV_READ_TEXT, 10, 0, I53, ENV_REFUSE, "UI sprites: frame N: the fed prims' first-vertex y around frames N-3..N+3"),
    ROW(ZAP, ENV_READ_DEFAULT_ON, "0: the dormant zap path feeds nothing"),
    ROW(ZAP_CENSUS, ENV_READ_TEXT, "frames N or N-M: the dormant zap path's census and triangle lines"),
    ROW(ZAP_TRACE, ENV_READ_FLAG_LEAD, "the dormant zap path: the owner's head and tail after each feed"),
    REAL(ENV_AZSIGN, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "objects: the sign of the bearing in environment-map u (1.0)"),
    REAL(ENV_C2, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "objects: the offset of environment-map u (14.5)"),
    INT(ENV_LODDIST, ENV_READ_TEXT, 0, I32_MIN, U32_MAX, ENV_REFUSE, "terrain: the LOD distance word written around the game's terrain draw (C integer)"),
    ROW(TERRAIN_VANIM, ENV_READ_DEFAULT_ON, "0: no terrain vertex blending on in-between presents (read each frame)"),
    ROW(TERRAIN_TANIM, ENV_READ_DEFAULT_ON, "0: no terrain texture animation on in-between presents (read each frame)"),
    ROW(TERRAIN_NOTEX, ENV_READ_FLAG_LEAD, "terrain feed: untextured terrain (read each frame)"),
    ROW(TERRAIN_TIERCOLOR, ENV_READ_FLAG_LEAD, "terrain feed: colours by pass, untextured (read each frame)"),
    INT(TERRAIN_TIERONLY, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "terrain feed: 1 only LP-pass, 2 only HP-pass triangles (read each frame)"),
    ROW(TERRAIN_OT_BIAS, ENV_READ_DEFAULT_ON, "0: terrain triangles carry no sort key (read each frame)"),
    ROW(TERRAIN_FLAT, ENV_READ_FLAG_LEAD, "terrain feed: untextured, one flat colour (read each frame)"),
    ROW(TERRAIN_PORTAL_CONFORM, ENV_READ_DEFAULT_ON, "0: the terrain takes no portal planes"),
    ROW(TERRAIN_PORTAL_CONFORM_DBG, ENV_READ_TEXT, "a,b: the terrain's portal planes of the first 24 calls"),
    INT(PORTAL_RIM_BROAD, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "rim cull: 1 sector broadphase, 2 check it, else classify all (1)"),
    ROW(PORTAL_RIM_CULL, ENV_READ_DEFAULT_ON, "0: terrain on a portal's rim is drawn"),
    ROW(PORTAL_RIM_SHOW, ENV_READ_FLAG_LEAD, "terrain: classified rim triangles coloured by verdict"),
    ROW(PORTAL_TRANSP_COVER, ENV_READ_DEFAULT_ON, "0: semi-transparent terrain behind a portal opening is drawn"),
    ROW(PORTAL_GUARD, ENV_READ_FLAG_LEAD, "terrain: near-queue triangles again as portal guard"),
    ROW(PORTAL_GUARD_DBG, ENV_READ_FLAG_LEAD, "terrain: the portal-guard line of 40 calls after frame 2979"),
    REAL(TERRAIN_FILL_DILATE, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "terrain feed: pixels fill-pass vertices move away from the centroid (0)"),
    REAL(TERRAIN_FILL_UP, ENV_READ_TEXT, -DBL_BIG, DBL_BIG, ENV_REFUSE, "terrain feed: pixels dilated fill vertices move up (0.7)"),
    ROW(TERRAIN_FILL_QUANT, ENV_READ_DEFAULT_ON, "0: dilated fill vertices are not floored to whole pixels"),
    ROW(TERRAIN_NEARBAND_CONTEST, ENV_READ_DEFAULT_ON, "0: opaque near-band terrain carries key 0"),
    INT(PORTAL_FIT_DBG, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "frame: the portal fit dump once"),
    INT(PORTAL_RIM_DBG, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "frame: the portal rim dump once"),
    ROW(TERRAIN_PXPROBE, ENV_READ_TEXT, "x,y,F0,F1: the terrain triangles covering a screen point"),
    ROW(TERRAIN_TRIDUMP, ENV_READ_TEXT, "frame[,file]: the terrain triangle list once (/tmp/terrain-tridump.txt)"),
    INT(TEXSEL_DBG, ENV_READ_TEXT, 10, -I53, I53, ENV_REFUSE, "texture id: the terrain's material slot and triangle counts of it"),
    ROW(TERRAIN_TANIMDBG, ENV_READ_FLAG_LEAD, "terrain: a line per texture scroll descriptor and build"),
    ROW(TEXPACK_RECORDS, ENV_READ_TEXT, "file: the terrain's tile records as JSON"),
    ROW(TEXPACK_RECORDS_DIR, ENV_READ_TEXT, "folder: PNG previews of the terrain's tile records"),
    INT(TEXPACK_ANIMPROBE, ENV_READ_TEXT, 0, 0, U32_MAX, ENV_REFUSE, "tile: its LQ and HQ record words every build"),
    ROW(TERRAIN_ANIMDBG, ENV_READ_FLAG_LEAD, "terrain: the tiles and sectors the game changed, every build"),
    ROW(TERRAIN_FIELDCENSUS, ENV_READ_FLAG_LEAD, "sector cache: the face dump of each new table and count"),
    ROW(ENVVERT_LOG, ENV_READ_TEXT, "file: the environment-vertex log of the compiled game's probe"),
    INT(ENVVERT_LOG_SKIP, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "environment-vertex log: the first frame logged (0)"),
    INT(ENVVERT_LOG_FRAMES, ENV_READ_TEXT, 10, 0, U32_MAX, ENV_REFUSE, "environment-vertex log: the number of frames logged (80)"),
    ROW(GEM_TRACE, ENV_READ_TEXT, "objects: the camera and the gem classes' visibility tests at frames 2999 and 3000"),
};
#undef ROW
#undef INT
#undef REAL
#undef I32_MIN
#undef I32_MAX
#undef U32_MAX
#undef I53
#undef FLT_BIG
#undef DBL_BIG
// Stops the build when a switch is added without its row or a row without its switch. It compares
// counts, not order: two rows in swapped places pass here, and each switch would then read the
// other's variable.
static_assert(sizeof TABLE / sizeof TABLE[0] == ENV_SWITCH_COUNT, "one row per switch");

// An integer row fills i and a float row fills f; the other stays 0. Whether the caller gets the
// number at all is decided by usable() from check and the row's outside rule.
struct EnvNumber {  // one text checked against its row
    // Kept beside the number because a clamped value and one typed exactly at the bound are the
    // same number, yet only the first is warned about.
    EnvCheck check;
    // The parsed value, or the nearer bound when the text lay outside the range. With UNSET or
    // GARBAGE it is 0 and carries no meaning.
    int64_t i;
    double f;
};
// A switch goes from unread to loaded and, if it is read as a number, to checked. Both flags
// follow one pattern: the data is written under the lock, then the flag is stored with release,
// and a reader that sees the flag with acquire uses the data without the lock.
struct EnvCache {                         // any thread; texts and numbers are written under lock
    // A flag apart from the text is needed because nullptr is itself an answer: an unset variable
    // counts as loaded and is not looked up again.
    std::atomic<int> loaded[ENV_SWITCH_COUNT];  // 1 once text[i] holds the environment's value
    // Owned by the cache and freed by env_switches_reread; callers of env_switch_text only borrow
    // it.
    char *text[ENV_SWITCH_COUNT];               // malloc'd copy; nullptr while unset
    // Set by the cached number readers alone. A switch read as text or as on/off keeps 0 here even
    // when it is loaded.
    std::atomic<int> checked[ENV_SWITCH_COUNT]; // 1 once number[i] holds text[i]'s check
    // Written once for each loaded text, then read without the lock on the fast path of
    // cached_number.
    EnvNumber number[ENV_SWITCH_COUNT];
    // Used by the fresh readers alone, so that a switch read again on every frame does not log the
    // same warning on every frame.
    std::atomic<uint64_t> fresh_warned[ENV_SWITCH_COUNT]; // hash of the last text warned fresh
    // One lock for all switches. It is not recursive, so code that holds it must not call
    // env_switch_text, which may take it too.
    std::mutex lock;
};
// Static storage starts out zeroed, with every flag 0 and every text nullptr, so the first cached
// read of each switch goes to the environment.
static EnvCache s_env;

// The array has no end marker; a caller that walks it has to stop after ENV_SWITCH_COUNT rows.
const EnvSwitchRow *env_switch_table(void) { return TABLE; }

// Loads at first use with a double check: the test outside the lock makes later calls cheap, and
// the test inside keeps two threads that both saw 0 from copying twice and losing one copy. The
// returned pointer stays valid until env_switches_reread.
const char *env_switch_text(EnvSwitch s)
{
    // The cast turns a negative value into a large unsigned one, so a single comparison rejects
    // both ends before s is used as an index.
    if ((unsigned)s >= ENV_SWITCH_COUNT) return nullptr;
    // Acquire pairs with the release store below: a thread that sees 1 here also sees the finished
    // pointer and the characters behind it.
    if (!s_env.loaded[s].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(s_env.lock);
        // Relaxed is enough here, because the lock already orders this read after the writes of
        // whichever thread held it before.
        if (!s_env.loaded[s].load(std::memory_order_relaxed)) {
            const char *v = getenv(TABLE[s].name);
            // Copied because the block getenv returns may change or move when the environment is
            // modified later. If strdup fails the text is nullptr, and the switch reads as unset.
            s_env.text[s] = v ? strdup(v) : nullptr;
            // Stored last. Set ahead of the text, it would let another thread pass the first test
            // and return nullptr for a variable that is set.
            s_env.loaded[s].store(1, std::memory_order_release);
        }
    }
    // Read without the lock, which works because the text does not change again while loaded stays
    // 1.
    return s_env.text[s];
}

// The on/off rule of each reader, shared by the cached and the fresh path. Unset or empty is off
// for every reader but DEFAULT_ON. "0" is on for TEXT and off for the other three. "00" is on for
// TEXT and FLAG, but off for the two readers that look at the first character alone.
static int read_text(EnvReader reader, const char *v)
{
    switch (reader) {
    // Any text that is not empty counts, "0" included, so a caller that gives "0" a meaning has to
    // look at the text itself.
    case ENV_READ_TEXT: return v && *v;
    // Compares the whole text, so only exactly "0" turns it off; "0 " with a trailing blank is on.
    case ENV_READ_FLAG: return v && *v && strcmp(v, "0") != 0;
    // Looks at the first character alone, so "0", "0,5" and "01" are all off, while " 0" with a
    // leading blank is on.
    case ENV_READ_FLAG_LEAD: return v && *v && *v != '0';
    // On unless told otherwise: unset, empty and even "no" give 1, and only a leading 0 gives 0.
    case ENV_READ_DEFAULT_ON: return !(v && *v == '0');
    }
    // Reached only with a reader value outside the four cases; such a switch reads as off.
    return 0;
}

// Answers from the cached text and the row's reader alone; the row's kind and range play no part.
// A number row with ENV_READ_TEXT is therefore on for any text, even one that env_switch_int
// refuses as out of range.
int env_switch_on(EnvSwitch s)
{
    const char *v = env_switch_text(s);
    // env_switch_text answers nullptr for an s outside the table, but the row lookup below needs a
    // guard of its own.
    if ((unsigned)s >= ENV_SWITCH_COUNT) return 0;
    return read_text(TABLE[s].reader, v);
}

// Asks the environment at every call and touches neither the cache nor the lock. After the
// variable changes it gives the new answer while env_switch_on keeps the one from its first read.
int env_switch_on_fresh(EnvSwitch s)
{
    if ((unsigned)s >= ENV_SWITCH_COUNT) return 0;
    return read_text(TABLE[s].reader, getenv(TABLE[s].name));
}

// Returns getenv's own pointer, not a copy. It is good only until the environment is next
// modified, so use it at once and do not store it.
const char *env_switch_text_fresh(EnvSwitch s)
{
    if ((unsigned)s >= ENV_SWITCH_COUNT) return nullptr;
    return getenv(TABLE[s].name);
}

// Finds a switch by its full variable name, prefix included and case-sensitive, then answers from
// the cache like env_switch_text.
const char *env_switch_named(const char *name)
{
    if (!name) return nullptr;
    // Compares up to several hundred names per call, so code that runs often does better to hold
    // the EnvSwitch value.
    for (int i = 0; i < ENV_SWITCH_COUNT; i++)
        if (strcmp(TABLE[i].name, name) == 0) return env_switch_text((EnvSwitch)i);
    // A name without a row and a known switch that is unset both give nullptr; the caller cannot
    // tell them apart.
    return nullptr;
}

// Puts every switch back to unread, so the next cached read of each goes to the environment and a
// bad number is warned about again. All texts are freed, so pointers obtained earlier from
// env_switch_text dangle. Call it only while no other thread reads switches and nobody has kept a
// text.
void env_switches_reread(void)
{
    // Keeps out a thread that is loading or checking a switch at this moment, so flags and text
    // are reset together.
    std::lock_guard<std::mutex> hold(s_env.lock);
    for (int i = 0; i < ENV_SWITCH_COUNT; i++) {
        // Relaxed will do, because a thread that finds 0 takes the lock before it loads and sees
        // these writes through it.
        s_env.loaded[i].store(0, std::memory_order_relaxed);
        s_env.checked[i].store(0, std::memory_order_relaxed);
        // Without this, a fresh reader would stay silent about a bad text it had already warned
        // about before the reread.
        s_env.fresh_warned[i].store(0, std::memory_order_relaxed);
        // free does nothing with nullptr, so switches that are unread or unset need no test.
        free(s_env.text[i]);
        // A pointer left here would be freed a second time by another reread that comes before the
        // switch is loaded again.
        s_env.text[i] = nullptr;
    }
}

// ---- numbers ----

bool env_switch_bool(EnvSwitch s) { return env_switch_on(s) != 0; }

// True for null, for an empty text and for white space alone. The number checks treat all three as
// unset, so a variable set to nothing gives the default without a warning. The cast to unsigned
// char is needed because isspace is undefined for negative values other than EOF.
static bool blank(const char *t)
{
    if (!t) return true;
    while (isspace((unsigned char)*t)) t++;
    return *t == 0;
}

// The same scan without the null test, used on what follows a parsed number: the rest of "12 "
// passes, that of "12px" or "12 34" does not.
static bool only_blanks(const char *t)
{
    while (isspace((unsigned char)*t)) t++;
    return *t == 0;
}

// Parses text as the row's whole number and compares it with the row's inclusive range. out is
// written for OK, BELOW and ABOVE only, so the caller's value survives UNSET and GARBAGE. Nothing
// is logged or cached, and the row's rule for numbers outside the range is left to the caller:
// BELOW and ABOVE hand over the bound even where the row refuses.
EnvCheck env_switch_check_int(EnvSwitch s, const char *text, int64_t *out)
{
    // The range test stands first so that a bad s never indexes the table. A float or text row
    // answers GARBAGE for every text, an empty one included.
    if ((unsigned)s >= ENV_SWITCH_COUNT || TABLE[s].kind != ENV_KIND_INT) return ENV_CHECK_GARBAGE;
    // Has to come before strtoll, which must not be given null and would find no digits in an
    // empty text, turning an unset switch into a garbage one.
    if (blank(text)) return ENV_CHECK_UNSET;
    const EnvSwitchRow &row = TABLE[s];
    // Exact, since every integer bound in the table lies within plus or minus I53.
    const int64_t lo = (int64_t)row.lo, hi = (int64_t)row.hi;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would be taken for an overflow here.
    errno = 0;
    // The base decides what a prefix means. Base 10 reads "010" as 10 and stops at the x of
    // "0x10"; base 0 reads the same texts as 8 and 16; base 16 reads "10" as 16, with or without
    // 0x in front.
    const long long v = strtoll(text, &end, row.base);
    // end equal to text means that no digits were found, as in "on". Anything but blanks after the
    // number is refused too, so "1.5" and "10k" are not quietly taken as 1 and 10.
    if (end == text || !only_blanks(end)) return ENV_CHECK_GARBAGE;
    // A number too small for long long comes back as the lowest value with ERANGE, so the sign
    // tells which end it fell off. LOAD_DELAY, which starts at 0, gives BELOW and 0 for "-3".
    if ((errno == ERANGE && v < 0) || v < lo) {
        *out = lo;
        return ENV_CHECK_BELOW;
    }
    // ERANGE here can only mean too large, since the negative case has returned above.
    // NATIVE_SCENE_DELAY, from 0 to 3, gives ABOVE and 3 for "7".
    if (errno == ERANGE || v > hi) {
        *out = hi;
        return ENV_CHECK_ABOVE;
    }
    *out = v;
    return ENV_CHECK_OK;
}

// The counterpart for float rows, with the same results and the same rule for out. strtod takes
// exponents, hexadecimal floats, "inf" and "nan" besides plain decimals, so the last two need
// handling below.
EnvCheck env_switch_check_float(EnvSwitch s, const char *text, double *out)
{
    if ((unsigned)s >= ENV_SWITCH_COUNT || TABLE[s].kind != ENV_KIND_FLOAT)
        return ENV_CHECK_GARBAGE;
    if (blank(text)) return ENV_CHECK_UNSET;
    const EnvSwitchRow &row = TABLE[s];
    char *end = nullptr;
    // errno is not consulted. An overflow returns an infinity, which the range tests catch because
    // all float bounds in the table are finite; an underflow returns a number at or next to zero,
    // which is taken if the range allows it.
    const double v = strtod(text, &end);
    // NaN has to be refused explicitly: it compares false with both bounds and would otherwise
    // come out as OK.
    if (end == text || !only_blanks(end) || std::isnan(v)) return ENV_CHECK_GARBAGE;
    // INTERP_PHASE_MS, from 0 to 16, gives BELOW and 0 for "-2". Negative infinity ends up here
    // too.
    if (v < row.lo) {
        *out = row.lo;
        return ENV_CHECK_BELOW;
    }
    // INTERMEDIATE_ALPHA gives ABOVE for "inf", with the largest finite double as its number,
    // which its clamp rule then hands to the reader.
    if (v > row.hi) {
        *out = row.hi;
        return ENV_CHECK_ABOVE;
    }
    *out = v;
    return ENV_CHECK_OK;
}

// Reads whole numbers separated by commas or white space and returns how many it stored: "10, -20
// 30" gives 3, and a null or blank text gives 0. A bad item, or one more than max, gives -1 for
// the whole text; out may by then hold the numbers that came before it.
int env_text_int_tuple(const char *text, int32_t *out, int max)
{
    int n = 0;
    const char *p = text ? text : "";
    // Each turn skips separators and then takes one number. A run of separators counts as one, so
    // "1,,2" holds two numbers and no empty item between them.
    for (;;) {
        while (*p == ',' || isspace((unsigned char)*p)) p++;
        // Tested before the count, so a full list with a trailing comma, such as "1,2," with max
        // 2, still returns 2.
        if (!*p) return n;
        // The count test keeps out[n] within max. The rest demands a digit, or a sign with a digit
        // right after it, so "x", "-" and "- 5" fail. It also means that strtoll takes at least
        // one character, so the loop moves on each time.
        if (n >= max || !(isdigit((unsigned char)*p) ||
                          ((*p == '-' || *p == '+') && isdigit((unsigned char)p[1]))))
            return -1;
        char *end = nullptr;
        errno = 0;
        // Parsed in 64 bits so that a value beyond 32 bits is seen and not cut off. Base 10 is
        // fixed, so "010" is 10 and "0x10" fails at the x.
        const long long v = strtoll(p, &end, 10);
        // There is no clamping here: "3000000000" is above INT32_MAX and fails the whole list.
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
        // The number has to end at a separator or at the end of the text, so "1;2", "4x" and "1.5"
        // fail here instead of being split or cut.
        if (*end && *end != ',' && !isspace((unsigned char)*end)) return -1;
        out[n++] = (int32_t)v;
        // end stands on a separator or on the terminator, which the next turn skips or stops at.
        p = end;
    }
}

// Writes the row's range for use in messages, such as "0..3" for NATIVE_SCENE_DELAY, and returns
// buf so that the call can stand as an argument itself. A range that does not fit is cut by
// snprintf and still terminated.
const char *env_switch_range_text(EnvSwitch s, char *buf, int size)
{
    // With no room even for the terminator, nothing is written and buf comes back as it was.
    if (size <= 0) return buf;
    // Settles the cases that write nothing more: a text row and an s outside the table both give
    // an empty string.
    buf[0] = 0;
    if ((unsigned)s >= ENV_SWITCH_COUNT) return buf;
    const EnvSwitchRow &row = TABLE[s];
    // A base 16 row shows its range the way its values are typed: MOBY_FACEDUMP gives
    // 0x0..0xFFFFFFFF. The bounds pass through int64_t first, because casting a negative double
    // straight to an unsigned type is undefined. Base 0 rows print in decimal, although they
    // accept hexadecimal.
    if (row.kind == ENV_KIND_INT && row.base == 16)
        snprintf(buf, size, "0x%" PRIX64 "..0x%" PRIX64, (uint64_t)(int64_t)row.lo,
                 (uint64_t)(int64_t)row.hi);
    else if (row.kind == ENV_KIND_INT)
        snprintf(buf, size, "%" PRId64 "..%" PRId64, (int64_t)row.lo, (int64_t)row.hi);
    else if (row.kind == ENV_KIND_FLOAT)
        snprintf(buf, size, "%g..%g", row.lo, row.hi);
    return buf;
}

// Runs the check that fits the row's kind and bundles the result with its number. It neither logs
// nor locks, so cached_number can call it while holding the lock.
static EnvNumber check_text(EnvSwitch s, const char *text)
{
    // This is the whole answer for a text row. The zeros also remain when a check reports UNSET or
    // GARBAGE and writes no number.
    EnvNumber n = {ENV_CHECK_UNSET, 0, 0.0};
    if (TABLE[s].kind == ENV_KIND_INT) n.check = env_switch_check_int(s, text, &n.i);
    else if (TABLE[s].kind == ENV_KIND_FLOAT) n.check = env_switch_check_float(s, text, &n.f);
    return n;
}

// Logs one line about a number that was not taken as typed. It is called only with results that
// refused() accepts, so text is not null and check is GARBAGE, BELOW or ABOVE. The %.64s cuts a
// long text so that it cannot flood the log line.
static void warn(EnvSwitch s, const char *text, const EnvNumber &n)
{
    const EnvSwitchRow &row = TABLE[s];
    // The longest range the table yields is -9007199254740992..9007199254740992, 35 characters, so
    // nothing is cut.
    char range[64];
    env_switch_range_text(s, range, sizeof range);
    // Garbage is ignored whatever the row's outside rule is, since there is no number to clamp.
    // "abc" for LOAD_DELAY is reported as not a whole number in 0..2147483647.
    if (n.check == ENV_CHECK_GARBAGE) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s=\"%.64s\" is not %s in %s; ignored", row.name, text,
                     row.kind == ENV_KIND_INT ? "a whole number" : "a number", range);
        return;
    }
    // The row refuses numbers outside its range: the bound stored in n goes unused, and the reader
    // returns its unset value. "-3" for LOAD_DELAY therefore does not act as 0 but as if the
    // variable were unset.
    if (row.outside == ENV_REFUSE) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s=\"%.64s\" is outside %s; ignored", row.name, text,
                     range);
        return;
    }
    // What remains is a clamped number. n already holds the bound the check put there, so the
    // value logged is the one the reader returns: "7" for NATIVE_SCENE_DELAY is reported as
    // clamped to 3.
    char to[40];
    if (row.kind == ENV_KIND_INT) snprintf(to, sizeof to, "%" PRId64, n.i);
    else snprintf(to, sizeof to, "%g", n.f);
    tindrel_logf(TD_LOG_WARN, TAG, "%s=\"%.64s\" is outside %s; clamped to %s", row.name, text,
                 range, to);
}

// What a checked number gives the caller.
static bool usable(EnvSwitch s, const EnvNumber &n)
{
    // OK passes under either rule, while BELOW and ABOVE pass only in a clamping row, where n
    // holds the bound. UNSET and GARBAGE never pass, so their placeholder 0 does not reach a
    // caller as if it had been typed.
    if (n.check == ENV_CHECK_OK) return true;
    return (n.check == ENV_CHECK_BELOW || n.check == ENV_CHECK_ABOVE) &&
           TABLE[s].outside == ENV_CLAMP;
}

// True whenever a text was given but not taken as typed. That includes a clamped number, which
// usable() lets through, so this decides about the warning and not about the value.
static bool refused(const EnvNumber &n)
{
    return n.check != ENV_CHECK_OK && n.check != ENV_CHECK_UNSET;
}

// The cached text's check, made once; its warning is written by the reader that made it, after
// the lock is released (the log reads switches of its own).
static EnvNumber cached_number(EnvSwitch s)
{
    // The fast path after the first check. Acquire pairs with the release store below, so all of
    // number[s] is visible once the flag is.
    if (s_env.checked[s].load(std::memory_order_acquire)) return s_env.number[s];
    // Fetched before the lock is taken, because env_switch_text locks the same mutex when the
    // switch is not loaded yet, and that would deadlock.
    const char *text = env_switch_text(s);
    EnvNumber n;
    // Tells the thread that ran the check from those that waited for it, so one bad text gives one
    // warning until the next reread.
    bool made = false;
    {
        std::lock_guard<std::mutex> hold(s_env.lock);
        // Tested again because another thread may have finished the check while this one waited
        // for the lock.
        if (!s_env.checked[s].load(std::memory_order_relaxed)) {
            s_env.number[s] = check_text(s, text);
            // Stored after the number, so a thread on the fast path cannot pick up a half-written
            // one.
            s_env.checked[s].store(1, std::memory_order_release);
            made = true;
        }
        // Copied while the lock is still held, for the thread that made the check and for one that
        // found it done alike.
        n = s_env.number[s];
    }
    if (made && refused(n)) warn(s, text, n);
    return n;
}

// Reduces a text to 64 bits so that fresh_warned can remember it in one atomic, with no copy to
// own or free. Each byte is mixed in by xor and then multiplied, with the product wrapping modulo
// 2 to the 64, so both the bytes and their order count. The text must not be null.
static uint64_t text_hash(const char *t)
{
    uint64_t h = 1469598103934665603ull;
    // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
    // flip all the upper bits of h.
    for (; *t; t++) h = (h ^ (unsigned char)*t) * 1099511628211ull;
    return h | 1; // never 0, the hash of nothing warned
}

// Checks the environment's current text at each call and does not keep the number. Only the
// warning has a memory, the hash of the last bad text, so a lasting mistake does not fill the log.
static EnvNumber fresh_number(EnvSwitch s)
{
    const char *text = env_switch_text_fresh(s);
    const EnvNumber n = check_text(s, text);
    // A null text checks as UNSET and is not refused, so text_hash and warn get a real string
    // here.
    if (refused(n)) {
        const uint64_t h = text_hash(text);
        // exchange stores the new hash and returns the old one in a single step, so of several
        // threads that meet the same new text only one warns. "abc" on every call is logged once,
        // and "abc", "xyz", "abc" three times. A good number in between leaves the hash alone, so
        // "abc", "5", "abc" is logged once. Relaxed order will do, because no other data depends
        // on the hash.
        if (s_env.fresh_warned[s].exchange(h, std::memory_order_relaxed) != h) warn(s, text, n);
    }
    return n;
}

// The gate of the four number readers. Asking for an integer from a float or text row, or the
// reverse, gives the caller's unset value with no warning, so a wrong pairing shows only as a
// switch that has no effect.
static bool number_row(EnvSwitch s, EnvKind kind)
{
    return (unsigned)s < ENV_SWITCH_COUNT && TABLE[s].kind == kind;
}

// The cached whole number, or unset_value when the text is unset, garbage or refused. unset_value
// is not compared with the row's range, so a caller may pass one outside it to recognise a switch
// that was not given. For NATIVE_SCENE_DELAY, "2" gives 2, "7" gives 3 and "two" gives
// unset_value.
int64_t env_switch_int(EnvSwitch s, int64_t unset_value)
{
    if (!number_row(s, ENV_KIND_INT)) return unset_value;
    // The parse and a possible warning happen at the first call; later calls cost one atomic load
    // and a copy until a reread.
    const EnvNumber n = cached_number(s);
    return usable(s, n) ? n.i : unset_value;
}

// Works as env_switch_int does, for float rows. A number that comes from the environment is always
// finite here, since NaN is refused and the table's bounds are finite; only unset_value can be
// anything else.
double env_switch_float(EnvSwitch s, double unset_value)
{
    if (!number_row(s, ENV_KIND_FLOAT)) return unset_value;
    const EnvNumber n = cached_number(s);
    return usable(s, n) ? n.f : unset_value;
}

// Follows changes to the environment between calls, at the price of a getenv and a parse each
// time. It shares neither flag nor number with env_switch_int, so after a change the two can give
// different answers for the same switch.
int64_t env_switch_int_fresh(EnvSwitch s, int64_t unset_value)
{
    if (!number_row(s, ENV_KIND_INT)) return unset_value;
    const EnvNumber n = fresh_number(s);
    return usable(s, n) ? n.i : unset_value;
}

// The float form of the fresh read. When a text turns bad while the program runs, the answer falls
// back to unset_value at once, not to the last good number.
double env_switch_float_fresh(EnvSwitch s, double unset_value)
{
    if (!number_row(s, ENV_KIND_FLOAT)) return unset_value;
    const EnvNumber n = fresh_number(s);
    return usable(s, n) ? n.f : unset_value;
}
