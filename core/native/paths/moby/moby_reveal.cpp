// core/native/paths/moby/moby_reveal.cpp: the object view, the radius cache and the admission walk.
#include "core/native/paths/moby/moby_reveal.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_census.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// One measured model radius. The header address and the words at offsets 0 and 16 together form
// the key; radius is -1 when the measurement found no extent.
struct RadiusEntry {
    uint32_t header, word0, word16;
    float radius;
};
// Direct-mapped by header address bits, so two headers that share a slot replace each other. The
// index is masked with the size minus one, which needs a power of two.
static RadiusEntry s_radius[MOBY_RADIUS_CACHE];
static MobyRevealCounters s_count;
// Scratch lists of one walk. They stay apart from the previous-reveal list because the walk still
// queries that list; an entry of 0 marks an object that must not be carried over.
static uint32_t s_admitted[MOBY_OBJECT_LIST], s_occluded[MOBY_OBJECT_LIST];
static int32_t s_admitted_n, s_occluded_n;
static int s_feed_printed;
static int s_rdbg_read;
static int s_rdbg_on;
static uint32_t s_rdbg_frame;

// Tests only the top bit, so the uncached mirror at 0xA0000000 passes as well as 0x80000000.
static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

static uint8_t u8(CPUState *cpu, uint32_t a)
{
    return (uint8_t)cpu->read8(cpu, a);
}

static int32_t sat32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

// Rotates the object's offset from the effective camera position into camera space, in quarter
// world units. The matrix has 12 fraction bits: with a row of {0, 0, 4096}, an object 400 further
// along x gives 400 >> 2 = 100. The 64-bit sums are clamped to 32 bits instead of wrapping.
void moby_native_object_camera_pos(CPUState *cpu, uint32_t object, const NativeCamera *cam, int32_t pos[3])
{
    const GameProfile &gp = game_profile();
    int64_t c[3], p[3];
    for (uint32_t i = 0; i < 3; i++) {
        c[i] = (int64_t)cam->eff_pos[i];
        p[i] = (int32_t)cpu->read32(cpu, object + gp.object_position + 4 * i);
    }
    // The matrix columns take the axes in the order y, z, x, with y and z as camera minus object
    // and x as object minus camera. Changing the order or a sign here breaks the rotation.
    const int64_t a = (c[1] - p[1]) >> 2, b = (c[2] - p[2]) >> 2, d = (p[0] - c[0]) >> 2;
    for (int r = 0; r < 3; r++) {
        const int32_t *m = cam->matrix + 3 * r;
        pos[r] = sat32((m[0] * a + m[1] * b + m[2] * d) >> 12);
    }
}

// Gathers what a build needs from the guest object: animation headers and keyframes, flags,
// colour, matrix and position. Returns 0, with view still unwritten, when the model pointer, the
// plain-model check or the animation keys fail, so callers must test the result before reading
// view.
int moby_native_object_view(CPUState *cpu, uint32_t object, MobyObjectView *view)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    const uint32_t cls = cpu->read16(cpu, object + gp.object_class) & 0xFFFFu;
    const uint32_t model = cpu->read32(cpu, gp.class_table + 4u * cls);
    if (!kseg0(model)) return 0;
    if (o.model_is_plain && !o.model_is_plain(cpu, model)) return 0;
    uint8_t anim[5];
    for (uint32_t i = 0; i < 5; i++) anim[i] = u8(cpu, object + gp.object_anim_bytes + i);
    MobyAnimKeys k;
    if (!moby_native_anim_keys(cpu, model, anim, &k)) return 0;
    *view = {};
    view->header_a = k.header_a;
    view->header_b = k.header_b;
    view->keyframe_a = k.keyframe_a;
    view->keyframe_b = k.keyframe_b;
    const uint32_t angles = cpu->read32(cpu, object + gp.object_angles);
    // The blend byte goes to bits 8..15 and the top byte of the angles word to bits 16..23: blend
    // 0x40 with angles 0x12000000 gives 0x00124000.
    view->flags = (k.blend & 0xFFu) << 8 | (angles >> 24) << 16;
    view->colour = o.obj_colour ? cpu->read32(cpu, object + o.obj_colour) : 0;
    view->colour_top = view->colour >> 24;

    const NativeCamera *cam = moby_native_camera();
    moby_native_idle(cpu, cam->matrix, object, view->matrix);
    moby_native_object_camera_pos(cpu, object, cam, view->pos);
    moby_native_interp_miss_log(cpu, object, view->pos_d);
    return 1;
}

// The largest vertex length over the first frames of the header's animation; -1 without one.
static float exact_radius(CPUState *cpu, uint32_t header)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    RadiusEntry &e = s_radius[(header >> 4) & (MOBY_RADIUS_CACHE - 1)];
    const uint32_t w0 = cpu->read32(cpu, header), w16 = cpu->read32(cpu, header + 16);
    // Comparing the two words as well as the address catches a different model loaded at the same
    // place, which must be measured again. A cached -1 counts as a hit too.
    if (e.header == header && e.word0 == w0 && e.word16 == w16) {
        s_count.radius_hits++;
        return e.radius;
    }
    s_count.radius_misses++;
    // The read16 hook is called without a test here, so the caller has to check it first. The
    // frame cap bounds the cost of a miss.
    int32_t frames = o.read16(cpu, header) & 0xFFFF;
    if (frames > (int32_t)MOBY_RADIUS_FRAMES) frames = MOBY_RADIUS_FRAMES;
    const uint32_t shift = u8(cpu, header + gp.model_byte_a) + 1u;
    const uint32_t vertices = u8(cpu, header + gp.model_byte_c);
    double largest = 0;
    if (o.model_open && o.next_delta)
        for (int32_t f = 0; f < frames; f++) {
            const uint32_t at = header + gp.model_frame_base + gp.model_frame_step * (uint32_t)f;
            // Depending on the game, the slot holds a pointer to the frame or is itself the start
            // of the frame.
            const uint32_t frame = gp.anim_frame_indirect ? cpu->read32(cpu, at) : at;
            if (!gp.anim_frame_indirect && !kseg0(at)) continue;
            ModelStreamReader r = {};
            o.model_open(cpu, &r, header, frame, shift);
            for (uint32_t v = 0; v < vertices; v++) {
                // The reader is carried from vertex to vertex, with the first call of each frame
                // flagged, so vertices must be read in order from 0.
                o.next_delta(cpu, &r, v == 0);
                const double x = r.c0, y = r.c1, z = r.c2;
                // Squared lengths are compared so that one square root at the end is enough: (3,
                // 4, 0) gives 25, then 5.
                largest = fmax(largest, x * x + y * y + z * z);
            }
        }
    e = {header, w0, w16, largest > 0 ? (float)sqrt(largest) : -1.0f};
    return e.radius;
}

// True in the frame named by the switch and the one after it: "100" selects 100 and 101. The text
// is parsed once, in decimal, hex or octal; unset or empty turns it off.
static bool rdbg_frame(void)
{
    if (!s_rdbg_read) {
        s_rdbg_read = 1;
        const char *t = env_switch_text(ENV_REVEAL_DBG);
        s_rdbg_on = t && *t;
        s_rdbg_frame = s_rdbg_on ? (uint32_t)strtoul(t, nullptr, 0) : 0;
    }
    return s_rdbg_on && (tindrel_frame == s_rdbg_frame || tindrel_frame == s_rdbg_frame + 1);
}

// Entries beyond the list's capacity are dropped, so those objects do not count as revealed in the
// next pass.
static void scratch_add(uint32_t *list, int32_t *n, uint32_t entry)
{
    if (*n < (int32_t)MOBY_OBJECT_LIST) list[(*n)++] = entry;
}

// Walks the guest object pool and appends to the native build list the objects that the wider view
// or longer range brings in. Each object passes cheap skips, range tests, window tests and the
// occlusion cache before its vertices are pulled. The result counts occluded objects as well as
// built ones.
int moby_native_admit(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    const NativeCamera *cam = moby_native_camera();
    const bool extended = g_nolod_extended.load() != 0;
    // With neither extended range nor a stretched view there is nothing to add. This return and
    // the next leave the previous-reveal list as it was.
    if (!extended && !cam->stretched) return 0;
    if (o.actor_scene && o.actor_scene(cpu)) return 0;
    const double left = cam->left_bound, right = cam->right_bound, ofx = cam->ofx;
    const double h = cam->h, eff_h = cam->eff_h;
    const bool tier = moby_native_tier_dbg() != 0;
    MobyTierCensus &census = moby_native_tier_census();
    MobyObjectList &previous = moby_native_previous_reveal();
    const MobyObjectList &registered = moby_native_registered(), &special = moby_native_special();

    // The profile value is either the pool's address itself or the address of a pointer to it.
    uint32_t m = gp.object_pool_option ? gp.object_pool : cpu->read32(cpu, gp.object_pool);
    if (!kseg0(m)) {
        previous.count = 0;
        return 0;
    }
    const uint32_t trace = moby_native_trace_object();
    const uint32_t frame = tindrel_frame;
    MobyProjVertex *vertices = moby_native_vertices();
    s_admitted_n = s_occluded_n = 0;
    int32_t admitted = 0, occluded = 0;

    for (uint32_t n = 0; n < MOBY_POOL_WALK_MAX && kseg0(m); n++, m += gp.object_size) {
        const uint8_t state = u8(cpu, m + gp.object_state);
        // Must come before the dead test: an end marker with its top bit set would otherwise be
        // skipped as dead and the walk would run past the pool.
        if (state == gp.object_end_marker) break;
        const bool traced = trace == m;
        if (state & 0x80u) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=dead stt=%02X\n", frame, m, state);
            continue;
        }
        const int32_t cls = (int32_t)(cpu->read16(cpu, m + gp.object_class) & 0xFFFFu);
        if (o.exempt && o.exempt(cpu, m, cls)) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=run-once (retires on its first update)\n", frame, m);
            continue;
        }
        // Registered objects are already handled in this pass; building them here would duplicate
        // them.
        if (moby_native_list_has(registered, m)) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=REG-dedup (queued/culled/replayed this pass)\n", frame, m);
            continue;
        }
        MobyObjectView v;
        const int64_t t_view = tier ? native_now_us() : 0;
        const int view_ok = moby_native_object_view(cpu, m, &v);
        if (tier) census.rvfld_us += native_now_us() - t_view;
        const uint8_t range = u8(cpu, m + o.obj_range);
        if (rdbg_frame()) {
            // 9999 stands for a position that cannot be projected. The log is limited to objects
            // near the left screen edge and to those whose view failed.
            const double rdx = view_ok && v.pos[2] >= 1 ? v.pos[0] * eff_h / v.pos[2] + ofx : 9999;
            if (!view_ok || (v.pos[2] >= 1 && rdx > -120 && rdx < 40))
                fprintf(stderr, "[rdbg vbl=%u] m=%08X cls=%04X stt=%02X rad=%02X rz=%d sx=%.0f bok=%d\n", frame, m,
                        cls, state, range, view_ok ? v.pos[2] : -1, view_ok ? rdx : 9999.0, view_ok);
        }
        if (!view_ok) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=no-anim-model\n", frame, m);
            continue;
        }
        const int64_t x = v.pos[0], rz = v.pos[2];
        // A coarse reach from a model byte: 10 gives 160. At depth -200 the object is wholly
        // behind the camera and skipped; at -100 it goes on to the range tests.
        const int64_t rr = (int64_t)u8(cpu, v.header_a + gp.model_byte_e) * 16;
        if (rz + rr <= 0) {
            if (traced)
                fprintf(stderr, "[moby-trace vbl=%u] %08X skip=behind-cam rz=%.0f rr=%.0f\n", frame, m, (double)rz, (double)rr);
            continue;
        }

        const uint8_t flag = u8(cpu, m + gp.object_byte_b);
        const bool wide = flag & 1u, was_revealed = moby_native_list_has(previous, m);
        // The unextended range, in the same quarter units as the depth: a range byte of 32 gives
        // 8192, or 8704 with the wide flag.
        const int64_t t4c = 256 * (int64_t)range + (wide ? 512 : 0);
        // The range used for admission. Extended mode lifts the limit unless the low seven bits
        // are 0, so 0x80 still gives 32768. Otherwise an object revealed in the last pass gets 512
        // extra, which stops it flickering at the edge; this does not add to the wide bonus.
        const int64_t t4e = extended && (range & 0x7Fu) ? INT32_MAX
                                                         : 256 * (int64_t)range + (wide || was_revealed ? 512 : 0);
        int64_t dd[3];
        for (uint32_t i = 0; i < 3; i++)
            dd[i] = ((int64_t)(int32_t)cpu->read32(cpu, m + gp.object_position + 4 * i) -
                     (int64_t)(int32_t)cpu->read32(cpu, gp.camera_position + 4 * i)) >> 2;
        // A strict box test on all three axes plus depth. Its result decides below which objects
        // are ceded instead of built here.
        bool admit_canon = rz < t4c;
        for (int i = 0; i < 3; i++) admit_canon = admit_canon && dd[i] > -t4c && dd[i] < t4c;
        if (traced)
            fprintf(stderr,
                    "[moby-trace vbl=%u] %08X b51=%02X rad=%02X d=(%d,%d,%d) t4c=%d t4e=%d rz=%.0f admit_canon=%d prev=%d\n",
                    frame, m, flag, range, (int)dd[0], (int)dd[1], (int)dd[2], (int)t4c, (int)t4e, (double)rz,
                    admit_canon ? 1 : 0, was_revealed ? 1 : 0);
        // Special objects are skipped only inside the unextended range; beyond it they can still
        // be revealed here.
        if (admit_canon && moby_native_list_has(special, m)) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=SPEC-dedup (in range)\n", frame, m);
            continue;
        }
        // With the limit lifted, the axis tests cannot fail, since a quartered 32-bit difference
        // is at most 2^30 in size.
        bool out = rz >= t4e;
        for (int i = 0; i < 3; i++) out = out || dd[i] >= t4e || dd[i] <= -t4e;
        if (out) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=out-of-range\n", frame, m);
            continue;
        }
        // The projections below divide by the depth, so an object whose reach crosses the camera
        // plane but whose centre does not is dropped here.
        if (rz <= 0) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=camera-plane\n", frame, m);
            continue;
        }

        // Starts from 25/32 of the coarse reach, so 160 gives 125. The measured radius, scaled by
        // 2^s and quartered to match the depth units, replaces it only when larger: 100 with s = 3
        // gives 200.
        double radius = (double)rr * 25.0 / 32.0;
        if (o.read16 && kseg0(v.header_a)) {
            const float exact = exact_radius(cpu, v.header_a);
            const uint32_t s = u8(cpu, v.header_a + gp.model_shift_byte);
            if (exact > 0) radius = fmax(radius, ldexp(1.0, s < 30 ? (int)s : 30) * exact / 4.0);
        }
        // When the sphere comes within one unit of the camera plane, its screen size has no usable
        // value. Such an object skips the window test and is stored as entry 0, so it gets no
        // bonus in the next pass. Otherwise radius 125 at depth 1125 with eff_h 320 gives 40
        // pixels.
        const bool infinite = (double)rz - radius <= 1;
        const double screen_radius = infinite ? INFINITY : radius * eff_h / ((double)rz - radius);
        const uint32_t entry = infinite ? 0 : m;

        // The centre is projected twice: with h for the unstretched picture and with eff_h for the
        // actual view. In range and within 0..512 of the former, the object is ceded; the latter
        // is used for the widened window test.
        const double sx43 = (double)x * h / (double)rz + ofx, sx = (double)x * eff_h / (double)rz + ofx;
        if (sx43 >= 0 && sx43 <= 512 && admit_canon) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=ceded-to-canon sx=%.0f\n", frame, m, sx);
            continue;
        }
        if (!infinite && (sx < left - screen_radius || sx > right + screen_radius)) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=off-window sx=%.0f\n", frame, m, sx);
            continue;
        }

        s_count.considered++;
        bool verify_mark = false;
        // A cached occlusion normally ends the work here, yet the object still counts and keeps
        // its range bonus. One picked for verification is built anyway, and verify_mark keeps it
        // out of the occlusion recording below.
        if (moby_native_occl_cached(cpu, m)) {
            if (moby_native_occl_verify_load(m)) {
                verify_mark = true;
            } else {
                s_count.occluded++;
                occluded++;
                scratch_add(s_occluded, &s_occluded_n, entry);
                if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=occluded\n", frame, m);
                continue;
            }
        }
        const int32_t rec_n = moby_native_record_count(), vert_n = moby_native_vertex_count();
        // A full record or vertex buffer ends the walk, not just this object; the list update
        // after the loop still runs.
        if (rec_n > (int32_t)MOBY_BUILD_RECORDS - 1 || vert_n > (int32_t)MOBY_PROJ_VERTICES - 1) break;

        const uint8_t lod = o.obj_lod ? u8(cpu, m + o.obj_lod) : 0;
        const int64_t d256 = (int64_t)(lod & o.lod_mask) * 256;
        int32_t zsf4;
        // Extended mode uses a stored distance above 1023 as it is, ignoring depth, and clamps to
        // 16 bits; otherwise the value wraps. Distance 2048 at depth 3000 gives 2048 extended, but
        // -952 otherwise. Distance 0 at depth 40000 gives -32768 extended, but 25536 otherwise.
        if (extended) {
            const int64_t z = d256 > 1023 ? d256 : d256 - rz;
            zsf4 = (int32_t)(z < -32768 ? -32768 : z > 32767 ? 32767 : z);
        } else {
            zsf4 = (int32_t)(int16_t)(uint16_t)(d256 - rz);
        }
        const bool hud = guest_hud_static_object_contains(m) || guest_hud_object_contains(m);
        MobyPullInput in = {};
        in.header_a = v.header_a;
        in.header_b = v.header_b;
        in.keyframe_a = v.keyframe_a;
        in.keyframe_b = v.keyframe_b;
        in.w0 = v.flags;
        in.crossfade = 1.0;
        in.scale_override = -1.0;
        for (int i = 0; i < 3; i++) in.pos[i] = v.pos[i];
        in.pos_d = v.pos_d;
        for (int i = 0; i < 9; i++) in.matrix[i] = v.matrix[i];
        in.zsf4 = zsf4;
        // HUD objects are projected with the console camera, so the stretched view does not move
        // them.
        in.camera = hud ? moby_native_console_camera() : cam;
        const int64_t t_pull = tier ? native_now_us() : 0;
        // Writes past the committed vertices, limited to the space left. On 0 the counts stay
        // unchanged and the next object reuses the same space.
        const int32_t got = moby_native_prim_pull(cpu, &in, vertices + vert_n, MOBY_PROJ_VERTICES - vert_n);
        if (tier) census.rvdec_us += native_now_us() - t_pull;
        if (got == 0) {
            if (traced) fprintf(stderr, "[moby-trace vbl=%u] %08X skip=decode-0 zsf4=%d\n", frame, m, zsf4);
            continue;
        }

        if (!verify_mark) moby_native_occl_record(cpu, m, vertices + vert_n, got, v.pos_d, v.header_a);
        MobyBuildRecord &b = moby_native_record_start(
            cpu, rec_n, vert_n, got, {0, v.header_a, v.header_b, v.flags, v.colour, m, zsf4, zsf4 > 0 || extended});
        // The angle in the x-depth plane: straight ahead is pi/2, and x equal to depth is pi/4.
        b.bearing = (float)atan2((double)rz, (double)x);
        b.keyframe_a = v.keyframe_a;
        b.spec_solo = o.solo_mask && (lod & o.solo_mask) ? 1 : 0;
        b.tint = moby_native_tint_level(v.colour);
        for (int i = 0; i < 9; i++) b.matrix[i] = v.matrix[i];
        moby_native_remember_lod(m, zsf4);
        scratch_add(s_admitted, &s_admitted_n, entry);
        // Commits the record and its vertices. The next object reads these counts to find its own
        // place, so this must follow each build.
        moby_native_set_counts(rec_n + 1, vert_n + got);
        admitted++;
        fov_census_count(fov_census.reveal_admitted);
        if (b.spec_solo) fov_census_count(fov_census.reveal_spec_solo);
        if (traced) {
            fprintf(stderr, "[moby-trace vbl=%u] %08X REVEALED got=%d zsf4=%d\n", frame, m, got, zsf4);
            fprintf(stderr, "[moby-trace vbl=%u] %08X spec_solo=%d\n", frame, m, b.spec_solo);
        }
    }

    // Rebuilt only now, because the walk needed the last pass's contents. Occluded objects are
    // kept too, so they do not lose the range bonus while hidden.
    previous.count = 0;
    for (int32_t i = 0; i < s_admitted_n; i++)
        if (s_admitted[i]) moby_native_list_add(previous, s_admitted[i]);
    for (int32_t i = 0; i < s_occluded_n; i++)
        if (s_occluded[i]) moby_native_list_add(previous, s_occluded[i]);

    if (admitted > 0 && !s_feed_printed) {
        s_feed_printed = 1;
        fprintf(stderr,
                "[moby-reveal-feed] frame=%u F=%.3f s=%.3f host-built %d revealed regular mobys (off-4:3, live) "
                "appended to the native scene\n",
                frame, (double)cam->stretch, cam->fov_factor, admitted);
    }
    return admitted + occluded;
}

// Runs the walk only for games with the reveal hook, and times it only while tier debugging is on.
// The total includes the view and pull times that the walk adds separately.
int moby_native_admit_timed(CPUState *cpu)
{
    if (!moby_game_ops().reveal) return 0;
    if (!moby_native_tier_dbg()) return moby_native_admit(cpu);
    const int64_t t0 = native_now_us();
    const int n = moby_native_admit(cpu);
    moby_native_tier_census().rv_us += native_now_us() - t0;
    return n;
}

MobyRevealCounters moby_native_reveal_counters(void) { return s_count; }

// Clearing s_rdbg_read makes the next check read the debug switch again, so a test can change it.
void moby_native_reveal_reset_for_test(void)
{
    for (RadiusEntry &e : s_radius) e = {};
    s_count = {};
    s_feed_printed = 0;
    s_rdbg_read = 0;
}
