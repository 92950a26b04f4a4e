// core/native/paths/moby/moby_drawlist.cpp: the draw-list capture, its tier counters and the
// animation-switch census.
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_checks.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>

// Walks the game's draw list and turns each entry into a build record plus a run of projected
// vertices in the shared buffers of the moby helpers. The walk is moby_native_animsw_census, which
// captures whether or not the debug switches are on; they only add the tier counts and the
// animation comparison. Tier counts describe the latest walk, while the animation counters add up
// until the test reset. When the profile names no list address, moby_native_set_list_base must
// supply one first.
static MobyTierCensus s_tier;
static MobyAnimSwCensus s_sw_count;
static uint32_t s_list_base;
// -1 means the switch has not been read yet; the first use stores 0 or 1, so later changes to the
// environment go unseen until the test reset.
static int s_tier_on = -1, s_animsw_on = -1;
static uint32_t s_stage_frame;
// Lets the first stage line print at once; with the frame alone, which starts at 0, it would wait
// for frame 400.
static int s_stage_printed;

int moby_native_tier_dbg(void)
{
    if (s_tier_on < 0) s_tier_on = env_switch_on(ENV_MOBY_TIER_DBG) != 0;
    return s_tier_on;
}

// Tests bit 31 only, so a null or low address fails. It guards the guest reads made through
// object, header and model pointers.
static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

// Stamps the vertices first to first + count - 1 with the record's index, then clears and fills
// the record. The caller must keep index and range inside the buffers. A count of 0 stamps nothing
// but still opens a record. Matrix, bearing, keyframe and tint stay cleared for the caller to set
// afterwards.
MobyBuildRecord &moby_native_record_start(CPUState *cpu, int32_t index, int32_t first, int32_t count,
                                          const MobyRecordStart &s)
{
    MobyProjVertex *vertices = moby_native_vertices();
    for (int32_t i = 0; i < count; i++) vertices[first + i].record = index;
    MobyBuildRecord &b = moby_native_records()[index];
    b = {};
    b.list_record = s.list_record;
    b.first_vertex = first;
    b.vertex_count = count;
    b.header_a = s.header_a;
    b.header_b = s.header_b;
    if (kseg0(s.header_a))
        b.face_list = cpu->read32(cpu, s.header_a + (s.near_faces ? MOBY_ANIM_NEAR_FACES : MOBY_ANIM_FAR_FACES));
    b.flags = s.flags;
    b.colour_top = s.colour >> 24;
    b.colour = s.colour;
    b.object = s.object;
    b.zsf4 = s.zsf4;
    return b;
}

// Works as a funnel: each early return leaves the later counters alone, so the stage line shows
// where objects drop out. It compares the previous and current copies of one object's bytes, as
// kept by the interpolation records.
static void animsw_census(CPUState *cpu, uint32_t object)
{
    const GameProfile &gp = game_profile();
    s_sw_count.recs++;
    const uint32_t frame = tindrel_frame;
    // Unsigned subtraction keeps the 400-frame spacing right when the frame counter wraps.
    if (!s_stage_printed || frame - s_stage_frame >= 400) {
        s_stage_printed = 1;
        s_stage_frame = frame;
        fprintf(stderr,
                "[moby-animsw-census vbl=%u] stage recs=%ld obj=%ld prev=%ld sameclass=%ld pose=%ld "
                "switches=%ld mirror=%ld mirror_nokf=%ld\n",
                frame, s_sw_count.recs, s_sw_count.obj, s_sw_count.prev, s_sw_count.sameclass,
                s_sw_count.pose, s_sw_count.switches, s_sw_count.mirror, s_sw_count.mirror_nokf);
    }
    const InterpRecord *r = interp_obj_find(moby_native_object_key(object));
    if (!r) return;
    s_sw_count.obj++;
    if (!r->pair_valid || !r->previous || !r->current) return;
    s_sw_count.prev++;
    const uint32_t size = interp_obj_record_size();
    // The class takes two bytes and the animation state five, so both must fit in the copied
    // record before it is indexed.
    if (gp.object_class + 2 > size || gp.object_anim_bytes + 5 > size) return;
    const uint32_t cls = r->current[gp.object_class] | (uint32_t)r->current[gp.object_class + 1] << 8;
    const uint32_t pcls = r->previous[gp.object_class] | (uint32_t)r->previous[gp.object_class + 1] << 8;
    // Both poses are resolved through one model below, which only makes sense when the class did
    // not change.
    if (cls != pcls) return;
    s_sw_count.sameclass++;
    const uint32_t model = cpu->read32(cpu, gp.class_table + 4u * cls);
    MobyAnimKeys pk, ck;
    if (!kseg0(model) || !moby_native_anim_keys(cpu, model, r->previous + gp.object_anim_bytes, &pk) ||
        !moby_native_anim_keys(cpu, model, r->current + gp.object_anim_bytes, &ck))
        return;
    s_sw_count.pose++;
    int32_t step = 0;
    int changed = 0;
    if (moby_native_mirror_delta(cpu, object, &step, &changed) && step > 63) {
        if (changed) s_sw_count.mirror++;
        else s_sw_count.mirror_nokf++;
        fprintf(stderr, "[moby-animsw-census vbl=%u] m=%08x cls=%03x mirror step=%d kf=%d hdr=%08x->%08x fa=%08x->%08x\n",
                frame, object, cls, step, changed, pk.header_a, ck.header_a, pk.keyframe_a, ck.keyframe_a);
    }
    if (pk.header_a != ck.header_a) {
        s_sw_count.switches++;
        int32_t n0 = 0, n1 = 0;
        // The result indexes the three names, so it must stay within 0 to 2.
        const int kind = moby_native_anim_switch_kind(cpu, object, pk.header_a, ck.header_a, &n0, &n1);
        static const char *const KINDS[3] = {"cross", "cutpath", "countsw"};
        fprintf(stderr, "[moby-animsw-census vbl=%u] m=%08x cls=%03x kind=%s anim=%u->%u hdr=%08x->%08x n=%d->%d\n",
                frame, object, cls, KINDS[kind], r->previous[gp.object_anim_bytes],
                r->current[gp.object_anim_bytes], pk.header_a, ck.header_a, n0, n1);
    }
}

// Sorts by zsf4: 1024 is near, 1023 down to 1 is farfade, and 0 or less depends on the game's fog
// word. With that word positive, -2049 counts as fog while -2048 to 0 count nowhere; otherwise
// they are all far. Records without vertices are also counted by skip reason, the low flag byte
// taking precedence over a negative zsf4.
static void count_tier(CPUState *cpu, const MobyBuildRecord &b)
{
    const int32_t z = b.zsf4;
    if (z > 1023) s_tier.near++;
    else if (z >= 1) s_tier.farfade++;
    else if ((int32_t)cpu->read32(cpu, moby_game_ops().fog_enable) > 0) {
        if (z < -2048) s_tier.fog++;
    } else s_tier.far++;
    if (b.vertex_count == 0) {
        if (b.flags & 0xFFu) s_tier.gpfskip++;
        else if (z < 0) s_tier.lpskip++;
    }
}

// The traced class's projected centre on the canonical leg, in the in-between pass's line.
static void trace_screen(CPUState *cpu, uint32_t object, const int32_t *w, const MobyProjVertex *v, int32_t got)
{
    const GameProfile &gp = game_profile();
    const uint32_t cls = cpu->read16(cpu, object + gp.object_class) & 0xFFFFu;
    if (!moby_checks().moby_native_diag_traced(cls)) return;
    // The trace state points at this local array, so it is valid only during the call below.
    uint8_t anim[5];
    for (uint32_t i = 0; i < 5; i++) anim[i] = (uint8_t)cpu->read8(cpu, object + gp.object_anim_bytes + i);
    MobyTraceState t = {};
    t.moby = object;
    t.cls = cls;
    t.anim = anim;
    t.keyframe_a = (uint32_t)w[2];
    t.keyframe_b = (uint32_t)w[3];
    t.rotation = cpu->read32(cpu, object + gp.object_angles);
    moby_checks().moby_native_diag_world_screen(cpu, t, v, got);
}

int moby_native_animsw_census(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    if (s_animsw_on < 0) s_animsw_on = env_switch_on(ENV_MOBY_ANIMSW_CENSUS) != 0;
    const bool tier = moby_native_tier_dbg() != 0;
    const bool extended = g_nolod_extended.load() != 0;
    // Cleared before the early return, so a declined walk reports no records instead of the last
    // walk's.
    moby_native_set_counts(0, 0);
    s_tier = {};
    const uint32_t base = gp.draw_list ? gp.draw_list : s_list_base;
    if (!o.record_read || !base) return 0;
    MobyProjVertex *vertices = moby_native_vertices();
    const char *pass = moby_native_pass_name();
    int32_t count = 0, vcount = 0;
    while (count < MOBY_BUILD_RECORDS) {
        const uint32_t addr = base + gp.draw_stride * (uint32_t)count;
        MobyDrawInfo info = {};
        // A refused read ends the list; the record limit above bounds the walk if none is refused.
        if (!o.record_read(cpu, addr, &info)) break;
        const int32_t *w = info.words;
        const uint32_t flags = (uint32_t)w[4], object = (uint32_t)w[5], colour = (uint32_t)w[6];
        const uint32_t band = (flags >> gp.anim_frame_shift) & gp.anim_frame_mask;
        if (band > s_tier.blend_max) s_tier.blend_max = band;

        int32_t zsf4 = w[19];
        const bool lod_known = o.obj_lod && kseg0(object);
        // The masked byte is scaled by 256, so 4 gives 1024, the first value that replaces the
        // list's zsf4 in extended mode.
        const int32_t d = lod_known ? (int32_t)((cpu->read8(cpu, object + o.obj_lod) & o.lod_mask) << 8) : 0;
        if (extended && lod_known && d > 1023) zsf4 = d;
        if (s_animsw_on && kseg0(object)) animsw_census(cpu, object);

        const bool hud = guest_hud_static_object_contains(object) || guest_hud_object_contains(object);
        const NativeCamera *cam = hud ? moby_native_console_camera() : moby_native_camera();
        double pos_d[3];
        // Without this, the pull gets a null pos_d and has only the integer position from words 7
        // to 9.
        const bool have_d = kseg0(object) && !gp.moby_int_pose;
        if (have_d) moby_native_interp_miss_log(cpu, object, pos_d);

        MobyPullInput in = {};
        in.header_a = (uint32_t)w[0];
        in.header_b = (uint32_t)w[1];
        in.keyframe_a = (uint32_t)w[2];
        in.keyframe_b = (uint32_t)w[3];
        in.w0 = flags;
        in.crossfade = 1.0;
        in.scale_override = -1.0;
        for (int i = 0; i < 3; i++) in.pos[i] = w[7 + i];
        in.pos_d = have_d ? pos_d : nullptr;
        for (int i = 0; i < 9; i++) in.matrix[i] = w[10 + i];
        in.zsf4 = zsf4;
        in.camera = cam;
        // Each pull writes straight after the previous record's vertices and is told the room
        // left, which keeps the runs contiguous.
        const int32_t got = moby_native_prim_pull(cpu, &in, vertices + vcount, MOBY_PROJ_VERTICES - vcount);
        if (got > 0 && kseg0(object)) trace_screen(cpu, object, w, vertices + vcount, got);
        // A record is opened even when the pull gave no vertices, so record i always matches list
        // entry i and count_tier can see the skips.
        MobyBuildRecord &b = moby_native_record_start(
            cpu, count, vcount, got,
            {addr, in.header_a, in.header_b, flags, colour, object, zsf4, zsf4 > 0 || extended});
        b.bearing = (float)atan2((double)w[9], (double)w[7]);
        b.keyframe_a = in.keyframe_a;
        for (int i = 0; i < 9; i++) b.matrix[i] = in.matrix[i];
        if (o.obj_colour && kseg0(object)) b.tint = moby_native_tint_level(cpu->read32(cpu, object + o.obj_colour));
        if (kseg0(object)) moby_native_remember_lod(object, zsf4);

        // The second test keeps an unset trace object of 0 from matching entries without an
        // object.
        if (moby_native_trace_object() == object && object)
            fprintf(stderr, "[moby-trace vbl=%u] %08X IN-QUEUE rec=%08X zsf4=%d got=%d mat=%s\n", tindrel_frame,
                    object, addr, zsf4, got, pass && *pass ? pass : "?");
        if (tier) {
            count_tier(cpu, b);
            if (lod_known && !gp.moby_int_pose) {
                // Recomputes the depth and compares it with the list's own word 19, not the
                // replaced zsf4. With d 1024 and w[9] 3000 it expects -1976; the cast wraps the
                // difference to 16 bits.
                const int32_t again = extended && d >= 1024 ? d : (int32_t)(int16_t)(d - w[9]);
                if (again == w[19]) s_tier.mirror_ok++;
                else s_tier.mirror_bad++;
            }
        }
        count++;
        vcount += got;
        moby_native_set_counts(count, vcount);
        // Stops once the vertex buffer is full, since a further pull would have no room.
        if (vcount > MOBY_PROJ_VERTICES - 1) break;
    }
    moby_native_set_counts(count, vcount);
    return count;
}

void moby_native_set_list_base(uint32_t base) { s_list_base = base; }

// Hands out the live counters, so callers can add to them, but the next walk zeroes them.
MobyTierCensus &moby_native_tier_census(void) { return s_tier; }

MobyAnimSwCensus moby_native_animsw_counters(void) { return s_sw_count; }

void moby_native_drawlist_reset_for_test(void)
{
    s_tier = {};
    s_sw_count = {};
    s_list_base = 0;
    s_tier_on = s_animsw_on = -1;
    s_stage_printed = 0;
    s_stage_frame = 0;
}
