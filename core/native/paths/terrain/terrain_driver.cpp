// core/native/paths/terrain/terrain_driver.cpp: the terrain path's hooks and in-between leg.
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/path_walk.h"
#include "core/native/paths/render_paths.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_feed.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cstdlib>
#include <cstring>

// Wraps the game's own terrain draw: the hook runs that function, measures what it wrote from the
// primitive allocation pointer before and after, and walks that interval into a capture before the
// native terrain is built and fed. State sits in one static DriverState with no locking, so the
// calls must stay on the simulation thread. The capture hook fires inside the wrapped draw and
// copies the visibility bytes that the build can then use. The in-between leg repeats build and
// feed later with the argument the last draw left behind.
enum : uint32_t {
    CAPTURE_MAX_TAG = 24,
    CAPTURE_MAX_PACKETS = 65536,
};

struct Span {
    const char *name;
    int id_p1; // interned id plus one; 0 until the profiler records
};

struct DriverState {
    // busy and capture_busy stop each hook from handling the call it makes itself. capture_armed
    // limits the visibility copy to one per arming.
    bool busy, capture_busy, capture_armed;
    uint32_t hook_arg;
    bool lod_read;
    int64_t lod_value; // -1 off
    TerrainCapturePrim prims[TERRAIN_CAPTURE_PRIMS];
    uint32_t prim_count;
    uint32_t code_hist[256];
    uint32_t packets;
    uint8_t vis[TERRAIN_CAPTURED_VIS];
    int32_t vis_len;
    // The in-between leg's switches and the frame they were read in.
    bool inter_read;
    // Compared with tindrel_frame, so several in-between presents of one frame share a single read
    // of the switches.
    uint32_t inter_frame;
    bool vanim, tanim;
    Span srend, capture, build, feed;
};
static DriverState s_drv = {.hook_arg = 0xFFFFFFFFu,
                            .lod_value = -1,
                            .vis_len = -1,
                            .srend = {"terrain.srend", 0},
                            .capture = {"terrain.capture", 0},
                            .build = {"terrain.build", 0},
                            .feed = {"terrain.feed", 0}};

static FeatureHook s_hooks[3];
static const FeatureModule MODULE = {"terrain_native", terrain_native_init, s_hooks};

const FeatureModule *terrain_native_module(void)
{
    return &MODULE;
}

void terrain_native_init(const HostOptions *)
{
    const GameProfile &gp = game_profile();
    // The addresses come from the game profile, so the rows can only be filled at run time. MODULE
    // already points at s_hooks, which is why the array is written in place.
    s_hooks[0] = {gp.terrain_hook, terrain_native_hook, 0};
    s_hooks[1] = {gp.terrain_capture_hook, terrain_native_capture_hook, 0};
    s_hooks[2] = {0, nullptr, 0};
}

// Times fn under the span while the profiler records.
template <typename Fn> static void timed(Span &span, Fn fn)
{
    if (!td_prof_enabled()) {
        fn();
        return;
    }
    // Interning waits until the profiler is on and then happens once. The stored value is the id
    // plus one, so id 0 becomes 1 and can be told from "not yet interned". An id of -1 would give
    // 0, which skips the accumulation below and tries again next time.
    if (!span.id_p1) span.id_p1 = td_prof_name_id(span.name) + 1;
    const uint64_t t0 = td_prof_now_us();
    fn();
    if (span.id_p1 > 0) td_prof_accum(span.id_p1 - 1, td_prof_now_us() - t0);
}

// TINDREL_ENV_LODDIST, read once: a C integer of any base; unset or empty is off.
static int64_t lod_override(void)
{
    if (!s_drv.lod_read) {
        s_drv.lod_read = true;
        const char *text = env_switch_text(ENV_ENV_LODDIST);
        s_drv.lod_value = -1;
        // Base 0 lets the prefix choose: "0x4000" gives 16384, "010" gives 8 and "10" gives 10. A
        // negative number acts as off, because the hook applies only values of 0 and up.
        if (text && *text) s_drv.lod_value = (int32_t)strtol(text, nullptr, 0);
    }
    return s_drv.lod_value;
}

static void set_captured_len(int32_t len)
{
    s_drv.vis_len = len;
    // Length and bytes are handed on together, so the receiver's view changes whenever the
    // driver's does. The bytes must be written before this call.
    terrain_native_set_captured_vis(s_drv.vis, len);
}

int terrain_native_capture_prim(void *, const DecodedPrim *p)
{
    if (s_drv.prim_count >= TERRAIN_CAPTURE_PRIMS) return 0;
    TerrainCapturePrim &r = s_drv.prims[s_drv.prim_count];
    memset(&r, 0, sizeof r);
    r.code = p->code;
    r.tag_len = p->tag_len;
    r.vertex_count = p->vertex_count;
    for (int k = 0; k < 4; k++) {
        // All four corners are copied for triangles too; quad and vertex_count tell a reader how
        // many of them count.
        r.x[k] = p->x[k];
        r.y[k] = p->y[k];
        r.rgb[k] = p->colour[k];
        r.u[k] = p->u[k];
        r.v[k] = p->v[k];
    }
    r.clut = p->clut;
    r.tpage = p->tpage;
    r.textured = p->textured;
    r.gouraud = p->gouraud;
    r.quad = p->quad;
    s_drv.prim_count++;
    return 1;
}

static void build_and_feed(CPUState *cpu)
{
    timed(s_drv.build, [&] { terrain_native_build(cpu, (int32_t)s_drv.hook_arg); });
    // The scene's frame is begun once per canonical draw, between build and feed. The in-between
    // leg calls the same build and feed without this step.
    native_scene_begin_frame((int32_t)tindrel_frame);
    timed(s_drv.feed, [&] { terrain_native_conform_feed(cpu); });
}

int terrain_native_hook(CPUState *cpu, uint32_t)
{
    const GameProfile &gp = game_profile();
    const bool verify = env_switch_on(ENV_TERRAIN_VERIFY) != 0;
    const bool native = native_owns_display() != 0;
    if (!verify && !native && !render_path_isolating()) return 0;
    // The dispatch below calls the very address this hook sits on. Returning 0 for the nested call
    // lets the game's function run instead of entering the wrapper again.
    if (s_drv.busy) return 0;
    s_drv.busy = true;
    // Register 4 is a0, the first argument in the MIPS calling convention. It is saved now because
    // the game's function is free to overwrite it.
    s_drv.hook_arg = cpu->gpr[4];

    const int64_t lod = lod_override();
    uint32_t saved_lod = 0;
    bool lod_on = false;
    if (lod >= 0) {
        if (!gp.terrain_lod_distance) {
            // A profile without the address cannot take the override, so the cached value is
            // turned off and later calls skip this branch.
            s_drv.lod_value = -1;
        } else {
            // The game's own value is kept and written back right after the draw, so the override
            // is seen by this one call and not by the rest of the game.
            saved_lod = cpu->read32(cpu, gp.terrain_lod_distance);
            cpu->write32(cpu, gp.terrain_lod_distance, (uint32_t)lod);
            lod_on = true;
        }
    }

    // The allocation pointer is read on both sides of the draw; the primitives of this call lie
    // from begin up to, but not including, end.
    const uint32_t begin = cpu->read32(cpu, gp.prim_alloc);
    s_drv.capture_armed = gp.terrain_capture_hook != 0;
    // The old visibility is dropped before the draw. If the capture hook does not fire, the build
    // finds length -1 rather than the bytes of an earlier frame.
    set_captured_len(-1);
    timed(s_drv.srend, [&] { psx_recomp_module()->dispatch_fn(cpu, gp.terrain_hook); });
    s_drv.capture_armed = false;
    if (lod_on) cpu->write32(cpu, gp.terrain_lod_distance, saved_lod);
    const uint32_t end = cpu->read32(cpu, gp.prim_alloc);
    render_path_add_interval(RP_TERRAIN, begin, end);

    if (verify || native) {
        bool feed = false;
        // A call without primitives leaves no capture of an earlier call to be reported.
        memset(s_drv.code_hist, 0, sizeof s_drv.code_hist);
        s_drv.packets = 0;
        s_drv.prim_count = 0;
        if (begin < end) {
            PrimWalkOptions opt = {};
            opt.max_tag_len = CAPTURE_MAX_TAG;
            opt.max_packets = CAPTURE_MAX_PACKETS;
            opt.polygons_only = 1;
            opt.code_hist = s_drv.code_hist;
            opt.packets = &s_drv.packets;
            opt.count_all = 1;
            timed(s_drv.capture,
                  [&] { path_prim_walk(cpu, begin, end, &opt, terrain_native_capture_prim, nullptr); });
            // With verification alone the packets are walked and captured but nothing is built;
            // the native build also needs the native display and an enabled terrain path.
            feed = native && render_path_enabled(RP_TERRAIN);
        } else if (native && g_nolod_extended.load(std::memory_order_relaxed) &&
                   render_path_enabled(RP_TERRAIN)) {
            // The game wrote no primitives here, but with the extended distance the native terrain
            // is still wanted, so the path is marked drawn and built anyway.
            render_path_mark_drawn(RP_TERRAIN);
            feed = true;
        }
        if (feed) build_and_feed(cpu);
        // Verification comes after build and feed, so that it can look at this draw's results.
        if (verify) terrain_checks().terrain_native_verify_step(cpu, (int32_t)s_drv.hook_arg);
    }
    s_drv.busy = false;
    return 1;
}

int terrain_native_capture_hook(CPUState *cpu, uint32_t addr)
{
    // Only a call with first argument 0 is captured. Others return 0 and go on through the normal
    // dispatch.
    if (!s_drv.capture_armed || s_drv.capture_busy || cpu->gpr[4] != 0) return 0;
    s_drv.capture_busy = true;
    // The game's function runs first, so the table copied below holds its results and not the
    // state before it.
    psx_recomp_module()->dispatch_fn(cpu, addr);
    s_drv.capture_busy = false;
    const GameProfile &gp = game_profile();
    uint32_t n = gp.terrain_sector_count ? cpu->read32(cpu, gp.terrain_sector_count) : 0;
    // The count comes from game memory, so it is cut to the size of vis: 1500 would copy 1024
    // bytes. A count of 0 is published as length 0, which differs from -1, no capture.
    if (n > TERRAIN_CAPTURED_VIS) n = TERRAIN_CAPTURED_VIS;
    for (uint32_t i = 0; i < n; i++)
        s_drv.vis[i] = gp.terrain_vis_table ? cpu->read8(cpu, gp.terrain_vis_table + i) : 0;
    set_captured_len((int32_t)n);
    s_drv.capture_armed = false;
    return 1;
}

void terrain_native_vis_capture_reset(void)
{
    set_captured_len(-1);
    s_drv.capture_armed = game_profile().terrain_capture_hook != 0;
}

int32_t terrain_native_captured_visibility(const uint8_t **out)
{
    // The pointer is given even when the length is -1, so callers have to look at the length
    // before they read.
    if (out) *out = s_drv.vis;
    return s_drv.vis_len;
}

// A flag of the in-between leg: on unless it begins with '0'; unset is on.
static bool leg_flag(EnvSwitch s)
{
    const char *text = env_switch_text_fresh(s);
    return !text || text[0] != '0';
}

void terrain_native_inter(CPUState *cpu, float alpha, int interpolate)
{
    if (!native_owns_display() || !render_path_enabled(RP_TERRAIN) ||
        !render_path_drawn_canon(RP_TERRAIN))
        return;
    if (!s_drv.inter_read || s_drv.inter_frame != tindrel_frame) {
        s_drv.inter_read = true;
        s_drv.inter_frame = tindrel_frame;
        s_drv.vanim = leg_flag(ENV_TERRAIN_VANIM);
        s_drv.tanim = leg_flag(ENV_TERRAIN_TANIM);
    }
    // These words steer the build that follows. They are cleared again after the feed, because the
    // next canonical build runs through the same function and must not take itself for an
    // in-between one. The alpha is left as it was.
    terrain_inter_tanim = s_drv.tanim;
    terrain_inter_alpha = alpha;
    terrain_inter_active = true;
    terrain_inter_vanim = s_drv.vanim && interpolate != 0;
    terrain_native_build(cpu, (int32_t)s_drv.hook_arg);
    terrain_native_conform_feed(cpu);
    terrain_inter_active = false;
    terrain_inter_vanim = false;
    terrain_inter_tanim = false;
}

const TerrainCapturePrim *terrain_native_captured(uint32_t *count)
{
    if (count) *count = s_drv.prim_count;
    return s_drv.prims;
}

const uint32_t *terrain_native_code_histogram(void)
{
    return s_drv.code_hist;
}

uint32_t terrain_native_packets_walked(void)
{
    return s_drv.packets;
}

uint32_t terrain_native_hook_arg(void)
{
    return s_drv.hook_arg;
}

void terrain_native_driver_reset_for_tests(void)
{
    s_drv.busy = s_drv.capture_busy = s_drv.capture_armed = false;
    s_drv.hook_arg = 0xFFFFFFFFu;
    // Forgetting that the switch was read lets a test change the environment and have the next
    // hook call parse it again.
    s_drv.lod_read = false;
    s_drv.lod_value = -1;
    s_drv.prim_count = 0;
    s_drv.packets = 0;
    memset(s_drv.code_hist, 0, sizeof s_drv.code_hist);
    s_drv.inter_read = false;
    set_captured_len(-1);
}
