// core/host/app/game_hooks.cpp: the game's hooks on the guest: the per-frame game tick with the
// skip-to-level drive, the override hook every overridden guest call passes, and the game
// words the host reads.
#include "core/disc/recomp_module.h"
#include "core/host/app/game_host.h"
#include "core/host/app/state_regions.h"
#include "core/host/app/tools_host.h"
#include "core/host/app/write_trace.h"
#include "core/host/base/paths.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/log.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_override.h"
#include "core/native/game_profile.h"
#include "core/runtime/feature_modules.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "core/ui/cheats.h"
#include "core/ui/credits_skip.h"
#include "core/ui/demo_woah.h"
#include "core/ui/freecam.h"
#include "core/ui/levelwarp.h"
#include "core/ui/option_sync.h"
#include "core/ui/write_census.h"
#include <cstdio>
#include <cstdlib>

// Guest addresses, byte offsets inside one object and plain game values share this enum. The fixed
// uint32_t type keeps address arithmetic such as WAD_TOC + 16 * slot unsigned and 32 bits wide.
enum : uint32_t {
    GAME_STATE = kelto_game_state_address, // 0 in play, 13 title screen, 15 demo
    LEVEL = kelto_level_address,
    TITLE_A = kelto_title_a_address,
    TITLE_B = kelto_title_b_address,
    TITLE_C = kelto_title_c_address,
    TITLE_D = kelto_title_d_address,
    DEMO_SLOT = kelto_demo_slot_address,
    DEMO_LEVELS = kelto_demo_levels_address, // one word per demo slot
    WAD_TOC = kelto_wad_toc_address,         // 16 bytes per level slot
    DEMO_TIMER = kelto_demo_timer_address,
    HUD_LO = kelto_hud_lo_address,
    HUD_HI = kelto_hud_hi_address,
    HERO_DRAW = kelto_hero_draw_address,
    SHADED_DRAW = kelto_moby_shaded_hook_address,
    CAMERA_ROWS = kelto_camera_proj_address,   // 3x3 s16 4.12 rotation, row by row
    CAMERA_POS = kelto_camera_pos_address,     // three s32
    OBJECT_TABLE = kelto_shaded_list_address,  // object pointers, 0 for none
    OBJECT_TABLE_END = kelto_gem_trace_list_end_address,
    OBJ_RANGE = 80,                            // draw range byte: 256 units a step, bit 7 billboard
    OBJ_FLAGS = 81,                            // bit 0: the range reaches 512 units further
    GEM_CLASS_LO = 83,
    GEM_CLASS_HI = 87,
    GEM_TRACE_FRAME_A = 2999,
    GEM_TRACE_FRAME_B = 3000,
    STATE_PLAY = 0,
    STATE_TITLE = 13,
    STATE_DEMO = 15,
    SKIP_TIMEOUT_FRAMES = 4000,
};

// One skip request. target and induced steer skip_drive, while fast_forward and timeout_frame only
// govern how long presents are skipped, so the drive also works with fast-forward not allowed.
struct SkipState {          // simulation thread (the boot arms it before the loop starts)
    int target;             // 0 = none
    bool induced;
    bool fast_forward;
    bool allowed;
    // An absolute frame number. Arming has no frame at hand, so it leaves 0 and the next game tick
    // fills the limit in.
    uint32_t timeout_frame; // 0 = unset
};
static SkipState s_skip;

struct HookState {          // simulation thread
    bool ticked;
    // Caches the environment switch; a negative value means it has yet to be read, so a stored
    // mask must be 0 or more.
    int noop_mask;          // -1 unread
    bool in_hero_draw;      // the write trace's bracket does not nest
    bool in_gem_trace;
};
static HookState s_hooks = {false, -1, false, false};

static uint32_t rd(CPUState *cpu, uint32_t addr) { return cpu->read32(cpu, addr); }
static void wr(CPUState *cpu, uint32_t addr, uint32_t v) { cpu->write32(cpu, addr, v); }

// The cast is needed because the read callback takes a non-const CPUState; only reads are made
// through it. State 0 with level 0 does not count as being in a level.
bool kelto_in_level_idle(const CPUState *cpu)
{
    CPUState *c = const_cast<CPUState *>(cpu);
    return rd(c, GAME_STATE) == 0 && rd(c, LEVEL) != 0;
}

void kelto_loop_start(CPUState *cpu) { write_census_install(cpu); }

// Has to be set before a skip is armed: arm looks at it once, and setting it later does not start
// the fast-forward.
void kelto_skip_set_allowed(bool allowed) { s_skip.allowed = allowed; }
bool kelto_skip_fast_forward(void) { return s_skip.fast_forward; }
// Clears the permission as well, so it must be granted again before a later skip can fast-forward.
void kelto_skip_reset(void) { s_skip = SkipState{}; }

// Stores the target even when fast-forward is not allowed. The timeout goes back to 0 so that a
// new request gets a full frame budget rather than the rest of an earlier one.
static void arm(int level)
{
    s_skip.target = level;
    if (level > 0 && s_skip.allowed) {
        s_skip.timeout_frame = 0;
        s_skip.fast_forward = true;
        fprintf(stderr, "[skip-to-level] fast-forwarding presents until level %d loads\n", level);
    }
}

void kelto_skip_to_level(int level)
{
    // Sends skip_drive back to its title screen set-up, so that the new level is written into the
    // demo table.
    s_skip.induced = false;
    arm(level);
}

void kelto_skip_to_cutscene(int n)
{
    if (n != 1 && n != 2) return;
    credits_skip_arm(n == 2);
    // A level already requested stays the target; level 10 is used only when none is set.
    if (s_skip.target <= 0) arm(10);
}

// Works in two phases, one step per tick. It waits for the title screen to reach the expected
// state and plants the level as a demo, then keeps pushing the title screen until the game leaves
// it.
static void skip_drive(CPUState *cpu, uint32_t frame)
{
    const uint32_t state = rd(cpu, GAME_STATE);
    if (s_skip.induced) {
        if (state == STATE_TITLE) {
            // Repeated each tick while the title state lasts, since the game goes on running its
            // own title code between ticks.
            if (rd(cpu, TITLE_B) != 0) wr(cpu, TITLE_D, 1);
            wr(cpu, DEMO_TIMER, 0);
        }
        return;
    }
    // Not ready yet: nothing is written and the next tick tries again.
    if (state != STATE_TITLE || rd(cpu, TITLE_A) != 0 || rd(cpu, TITLE_C) != 3) return;
    const int level = s_skip.target;
    const int slot = kelto_level_index(level);
    // The sign test comes first, so a level without an index never reaches the address arithmetic.
    // Slot 2 reads the word at WAD_TOC + 32, and a zero there means the level has no data to load.
    if (slot >= 0 && rd(cpu, WAD_TOC + 16u * (uint32_t)slot) != 0) {
        const uint32_t demo_slot = rd(cpu, DEMO_SLOT);
        // Replaces the entry of the demo that is up next: with demo slot 3, the word at
        // DEMO_LEVELS + 12.
        wr(cpu, DEMO_LEVELS + 4u * demo_slot, (uint32_t)level);
        wr(cpu, TITLE_A, 3);
        wr(cpu, TITLE_B, 0);
        wr(cpu, TITLE_D, 2);
        s_skip.induced = true;
        fprintf(stderr, "[skip-to-level] induced demo-transition: level=%d (slot=%u) at frame=%u\n",
                level, demo_slot, frame);
        return;
    }
    fprintf(stderr, "[skip-to-level] level=%d has no WAD TOC data (unclaimed slot?) — refusing; "
                    "for a custom level use TINDREL_CUSTOM_WARP\n",
            level);
    // Dropping the target keeps the refusal from being repeated every tick, and presents resume at
    // once.
    s_skip.target = 0;
    s_skip.timeout_frame = 0;
    s_skip.fast_forward = false;
}

void kelto_game_tick(CPUState *cpu, uint32_t frame)
{
    // One-time work that waits for the first tick.
    if (!s_hooks.ticked) {
        s_hooks.ticked = true;
        guest_hud_object_range_set(HUD_LO, HUD_HI);
        tools_host_first_tick();
    }
    freecam_tick(cpu);
    player_pose_from_env(cpu);
    freecam_init_from_env(cpu);
    cheats_tick();
    option_sync_tick(cpu);
    option_sync_vibration(cpu);
    // Sampled before the ticks below, so the playable test further down uses the value from this
    // point of the frame.
    const bool credits_pending = credits_skip_pending();
    demo_woah_tick();
    levelwarp_tick();
    content_registry_tick();
    if (s_skip.target) skip_drive(cpu, frame);
    if (!s_skip.fast_forward) return;
    // Armed before frame 100, the limit becomes 4100, and frame 4101 is the first one past it.
    if (!s_skip.timeout_frame) s_skip.timeout_frame = frame + SKIP_TIMEOUT_FRAMES;
    // Read after skip_drive. Play state counts only while no credits skip was pending; demo state
    // counts too, because the skip enters its level as a demo.
    const uint32_t state = rd(cpu, GAME_STATE);
    const bool playable = (state == STATE_PLAY && !credits_pending) || state == STATE_DEMO;
    // Without the induced test, a play or demo state that comes before the title screen set-up
    // would end the fast-forward too early. The timeout takes the same path, so presents come back
    // even when the level never loads.
    if ((playable && s_skip.induced) || frame > s_skip.timeout_frame) {
        s_skip.fast_forward = false;
        s_skip.timeout_frame = 0;
        fprintf(stderr, "[skip-to-level] level playable — presents resume at frame=%u\n", frame);
    }
}

// TINDREL_NOOP_SREND: bits of renderer functions that return at once without running.
struct NoopRow {
    // A row is suppressed when it shares at least one bit with the mask. 0x22 answers to 0x02 or
    // 0x20, so 0x02 drops the whole group and 0x20 only that row.
    int bits;
    uint32_t addr;
};
static const NoopRow NOOP_ROWS[] = {
    {0x02, kelto_moby_draw_address},        {0x02, kelto_moby_draw_b_address},
    {0x02, kelto_moby_shaded_hook_address}, {0x22, kelto_moby_spec_hook_address},
    {0x12, kelto_moby_reveal_hook_address}, {0x01, kelto_terrain_hook_address},
    {0x04, kelto_sky_hook_address},         {0x04, kelto_sky_draw_b_address},
    {0x08, kelto_hero_draw_address},        {0x08, kelto_particle_hook_address},
    {0x08, kelto_glow_hook_address},        {0x08, kelto_flame_hook_address},
    {0x08, kelto_hero_shadow_hook_address}, {0x08, kelto_shadow_hook_address},
};

// Reads the switch on the first call and keeps the result for the run. A negative setting becomes
// 0, as it would otherwise look unread and be fetched on each call.
static int noop_mask(void)
{
    if (s_hooks.noop_mask >= 0) return s_hooks.noop_mask;
    s_hooks.noop_mask = (int)env_switch_int(ENV_NOOP_SREND, 0);
    if (s_hooks.noop_mask < 0) s_hooks.noop_mask = 0;
    if (s_hooks.noop_mask)
        fprintf(stderr, "[noop-srend] mask=%d — renderers suppressed; geometry and gameplay "
                        "state are NOT faithful\n",
                s_hooks.noop_mask);
    return s_hooks.noop_mask;
}

// Sign-extends the halfword: 0xF000 becomes -4096, which is -1.0 in 4.12.
static int32_t s16_at(CPUState *cpu, uint32_t addr) { return (int16_t)cpu->read16(cpu, addr); }

// TINDREL_GEM_TRACE: the camera, then each gem-class object of the table with its offset from
// the camera, the shaded draw's view-cube test (half size, verdict) and the view cone's products
// (lateral |R0.d|, depth R2.d, and 4 x lateral - 3 x depth - 639, which passes below 0).
static void gem_trace(CPUState *cpu)
{
    int32_t cam[3], r0[3], r2[3];
    for (uint32_t i = 0; i < 3; i++) {
        cam[i] = (int32_t)rd(cpu, CAMERA_POS + 4 * i);
        r0[i] = s16_at(cpu, CAMERA_ROWS + 2 * i);
        // A row is three halfwords, 6 bytes, so the third row starts 12 bytes in.
        r2[i] = s16_at(cpu, CAMERA_ROWS + 12 + 2 * i);
    }
    fprintf(stderr, "[gem-trace f=%u cam=(%d,%d,%d) R0=(%d,%d,%d) R2=(%d,%d,%d)]\n", tindrel_frame,
            cam[0], cam[1], cam[2], r0[0], r0[1], r0[2], r2[0], r2[1], r2[2]);
    const GameProfile &gp = game_profile();
    for (uint32_t at = OBJECT_TABLE; at < OBJECT_TABLE_END; at += 4) {
        const uint32_t obj = rd(cpu, at);
        // Checks the object's first and last byte, so a stale or partly outside pointer is skipped
        // before its fields are read.
        if (obj == 0 || !psx_guest_ptr(obj) || !psx_guest_ptr(obj + gp.object_size - 1)) continue;
        const uint32_t cls = cpu->read16(cpu, obj + gp.object_class) & 0xFFFFu;
        if (cls < GEM_CLASS_LO || cls > GEM_CLASS_HI) continue;
        int64_t p[3], dxyz[3];
        for (uint32_t i = 0; i < 3; i++) {
            p[i] = (int32_t)rd(cpu, obj + gp.object_position + 4 * i);
            dxyz[i] = p[i] - cam[i];
        }
        const uint32_t range = cpu->read8(cpu, obj + OBJ_RANGE) & 0xFFu;
        // A range byte of 8 gives 2048, or 2560 with the flag set. It is compared with differences
        // divided by 4, so 2048 spans 8192 position units each way.
        const int64_t half = 256 * (int64_t)range + ((cpu->read8(cpu, obj + OBJ_FLAGS) & 1u) ? 512 : 0);
        const int64_t cube_d[3] = {dxyz[0] >> 2, -dxyz[1] >> 2, -dxyz[2] >> 2};
        // Bit 7 passes the cube test at any distance. Otherwise a range of 0 fails, and each axis
        // must lie strictly inside the half size.
        bool in_cube = (range & 0x80u) != 0;
        if (!in_cube) {
            in_cube = range != 0;
            for (const int64_t d : cube_d) in_cube = in_cube && d > -half && d < half;
        }
        // The same quarter-unit differences in the axis order of the camera rows. The rows are
        // 4.12, hence the shift by 12: a row of (4096, 0, 0) returns the first component
        // unchanged.
        const int64_t v[3] = {-dxyz[1] >> 2, -dxyz[2] >> 2, dxyz[0] >> 2};
        const int64_t lateral = llabs((r0[0] * v[0] + r0[1] * v[1] + r0[2] * v[2]) >> 12);
        const int64_t depth = (r2[0] * v[0] + r2[1] * v[1] + r2[2] * v[2]) >> 12;
        // Lateral 300 and depth 400 give 1200 - 1200 - 639 = -639, a pass.
        fprintf(stderr, "  moby 0x%08X cls=%u dxyz=(%d,%d,%d) cube=(%lld,%d) cone=(%lld,%lld,%lld)\n",
                obj, cls, (int)dxyz[0], (int)dxyz[1], (int)dxyz[2], (long long)half, in_cube ? 1 : 0,
                (long long)lateral, (long long)depth, (long long)(4 * lateral - 3 * depth - 639));
    }
}

// Returns 1 when the call has been dealt with and the guest function must not run again, 0 to let
// it run. The first taker ends the chain, so the switches and traces below see only calls that no
// earlier hook took.
int kelto_override_hook(CPUState *cpu, uint32_t addr)
{
    // The free camera first, then the mods' chains, the module's own hook and the feature hooks.
    if (freecam_update(cpu, addr)) return 1;
    if (mod_override_chains_exist() && mod_override_dispatch(cpu, addr)) return 1;
    if (recomp_override_hook(cpu, addr)) return 1;
    if (feature_hooks_dispatch(cpu, addr)) return 1;
    if (const int mask = noop_mask())
        for (const NoopRow &r : NOOP_ROWS)
            if (r.addr == addr && (r.bits & mask)) return 1;
    // The function is run from here so that the trace can close after it, which is why the result
    // is 1. A nested call finds the flag set and skips the bracket.
    if (addr == HERO_DRAW && !s_hooks.in_hero_draw) {
        s_hooks.in_hero_draw = true;
        write_trace_begin(cpu);
        recomp_call_func_80023AC4(cpu);
        write_trace_end(cpu);
        s_hooks.in_hero_draw = false;
        return 1;
    }
    // Only observes: after printing, it falls through to 0 and the draw runs as usual.
    if (addr == SHADED_DRAW && !s_hooks.in_gem_trace && env_switch_bool(ENV_GEM_TRACE) &&
        (tindrel_frame == GEM_TRACE_FRAME_A || tindrel_frame == GEM_TRACE_FRAME_B)) {
        s_hooks.in_gem_trace = true;
        gem_trace(cpu);
        s_hooks.in_gem_trace = false;
    }
    return 0;
}

// Marks the addresses the hook may act on. An address newly handled in kelto_override_hook needs
// its mark here too.
void kelto_override_claims(PsxClaimMark mark)
{
    mark(kelto_camera_routine_address);
    mark(kelto_camera_suppressed_address);
    mod_override_claims(mark);
    recomp_override_claims(mark);
    feature_hooks_claims(mark);
    if (const int mask = noop_mask())
        for (const NoopRow &r : NOOP_ROWS)
            if (r.bits & mask) mark(r.addr);
    // Marked whatever the mask, because the write trace brackets this function in every run.
    mark(HERO_DRAW);
}

// The table's rows live for the run once registered.
static StateRegionTable s_state_table;

// Loads the region table beside the program and registers it. Each failure returns early and
// leaves the table held so far in place.
void kelto_register_state_registry(void)
{
    static const char T[] = "state-registry";
    char dir[4096], path[4200];
    if (paths_exe_dir(dir, sizeof dir) != 0) {
        tindrel_logf(TD_LOG_WARN, T, "no program folder: no gameplay-state regions");
        return;
    }
    snprintf(path, sizeof path, "%s/recomp/manifest/gameplay_state_regions.toml", dir);
    StateRegionTable t = {};
    const int rc = state_regions_load(path, &t);
    // 1 means the file is absent, which is a normal condition and logged as information; other
    // nonzero results end here without a further message.
    if (rc == 1) {
        tindrel_logf(TD_LOG_INFO, T, "%s not found: no gameplay-state regions", path);
        return;
    }
    if (rc != 0) return;
    // A refused table is still owned here, so it is freed before returning.
    if (host_register_state_registry(t.rows, t.count, t.layout_hash) != 0) {
        state_regions_free(&t);
        return;
    }
    // The old table is released only after the new one is registered. The struct copy then hands
    // the rows to s_state_table, so t must not be freed.
    state_regions_free(&s_state_table);
    s_state_table = t;
    tindrel_logf(TD_LOG_INFO, T, "%zu gameplay-state regions from %s (layout %016llx)", t.count,
                 path, (unsigned long long)t.layout_hash);
}

// Returns 0 with the three coordinates, or -1 with the outputs untouched when the profile has no
// hero address or it lies outside guest memory. The profile gives the address of the hero's data
// itself, so no pointer is followed.
int kelto_hero_position(int32_t *x, int32_t *y, int32_t *z)
{
    const GameProfile &p = game_profile();
    const uint32_t at = p.hero + p.hero_position;
    if (p.hero == 0 || !psx_guest_ptr(at)) return -1;
    CPUState *cpu = psx_cpu_context();
    *x = (int32_t)psx_read32(cpu, at);
    *y = (int32_t)psx_read32(cpu, at + 4);
    *z = (int32_t)psx_read32(cpu, at + 8);
    return 0;
}

void kelto_hash_frame_hook(uint32_t frame) {}
void kelto_frame_advanced_hook(void) {}
