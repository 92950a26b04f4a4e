// core/native/paths/moby/moby_services.cpp: the drawn list, the verification-frame test, the object
// pose, the binding-driven reveal census and the moby srend hook.
#include "core/native/paths/moby/moby_services.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_checks.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/path_walk.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>
#include <cstdio>
#include <cstring>

// Keeps the drawn list, picks verification frames, poses single objects, and runs the pool census
// and the draw hook of the moby path. The drawn list gathers over the passes of one frame and is
// read back for a short while after. The census walks the object pool and hands objects that lie
// outside their normal range to an add function, logging those taken until the caller clears the
// log. The draw hook runs the gated draw first, then feeds the path, then checks the primitives
// the draw left. State lives in file statics without locks, so calls must stay on one thread.
enum : uint32_t { MOBY_PATH = 2, OBJ_FLAGS = 81, SREND_VERIFY_MAX = 120 };

static uint32_t s_drawn[MOBY_DRAWN_MAX];
static int32_t s_drawn_count;
static uint32_t s_drawn_frame;
static bool s_drawn_any;
static MobyRevealCensus s_reveal;
static uint32_t s_added[MOBY_REVEAL_ADDED_MAX];
static int32_t s_added_count;
// Both overrides win over the game's operation table while set; null falls back to the table.
static MobyRevealRangeFn s_range_override;
static MobyRevealAddFn s_add_override;
static uint32_t s_srend_verified; // verification runs of the srend hook, at most 120

// Tests just the top bit, so it accepts a wider range than the name suggests. Its main use is to
// reject null and unset pointers before they are followed.
static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

void moby_native_drawn_collect(void)
{
    const uint32_t frame = tindrel_frame;
    // The first collect of a frame empties the list, and later passes of that frame add to it. The
    // extra flag is needed because frame 0 would otherwise look already started.
    if (!s_drawn_any || s_drawn_frame != frame) {
        s_drawn_count = 0;
        s_drawn_frame = frame;
        s_drawn_any = true;
    }
    const MobyBuildRecord *r = moby_native_records();
    for (int32_t i = 0; i < moby_native_record_count(); i++) {
        const uint32_t o = r[i].object;
        if (!o) continue;
        // A linear search keeps the list free of duplicates, since one object can own several
        // build records. Once MOBY_DRAWN_MAX entries are held, further objects are dropped
        // silently.
        bool seen = false;
        for (int32_t k = 0; k < s_drawn_count && !seen; k++)
            seen = s_drawn[k] == o;
        if (!seen && s_drawn_count < MOBY_DRAWN_MAX) s_drawn[s_drawn_count++] = o;
    }
}

int32_t moby_native_drawn_list(const uint32_t **out)
{
    if (out) *out = s_drawn;
    // The age is an unsigned difference, so it survives a wrap of the frame counter. A list
    // collected at frame 100 is served in frames 100 to 102 and counts as empty from 103. The
    // address is stored even then, so callers must go by the count.
    if (!s_drawn_any || tindrel_frame - s_drawn_frame >= 3u) return 0;
    return s_drawn_count;
}

int moby_native_verify_frame(void)
{
    const MobyVerifyWindow w = moby_native_verify_window();
    if (!w.on) return 0;
    const uint32_t f = tindrel_frame;
    if (f >= w.start && f <= w.end) return 1;
    // Past the window, the default setting still samples every 200th frame: with a window of 50 to
    // 60, frames 50 to 60 verify, then 200, 400 and so on. A window that is not the default stops
    // at its end.
    return f > w.end && w.default_window && f % 200u == 0 ? 1 : 0;
}

// ---- The dump ----

static bool dumpable(uint32_t a)
{
    // Limits pointer dumps to the 8 MB from 0x80000000, so a garbage word in a record is printed
    // but not followed.
    return a >= 0x80000000u && a < 0x80800000u;
}

void moby_native_dump(CPUState *cpu, uint32_t first, uint32_t end)
{
    const uint32_t frame = tindrel_frame;
    fprintf(stderr, "[moby-dump vbl=%u] F798 prims [%08X,%08X) %u bytes  OFX=%d OFY=%d H=%u\n", frame, first, end,
            end - first, (int32_t)cpu->cop2_ctrl[24] >> 16, (int32_t)cpu->cop2_ctrl[25] >> 16,
            cpu->cop2_ctrl[26] & 0xFFFFu);
    const uint32_t base = moby_native_list_base();
    const MobyGameOps &o = moby_game_ops();
    for (int32_t i = 0; i < 4; i++) {
        // Records are 56 bytes apart, which is the 14 words dumped below. The loop shows at most
        // four and stops early at a terminator.
        const uint32_t at = base + 56u * (uint32_t)i;
        // Zeroed first, because the game binding may have no record reader; the fields then print
        // as 0.
        MobyDrawInfo d{};
        if (o.record_read) o.record_read(cpu, at, &d);
        const uint32_t w0 = moby_native_list_word(cpu, at);
        const int32_t *w = d.words;
        fprintf(stderr, "[rec %d @%08X] w0=%08X frame=%08X faces=%08X color=%08X TR=(%d,%d,%d) moby=%08X\n", i, at, w0,
                (uint32_t)w[0], (uint32_t)w[2], (uint32_t)w[3], w[7], w[8], w[9], (uint32_t)w[5]);
        if (w0 == 0 && w[0] == 0 && w[5] == 0) {
            fprintf(stderr, "  (terminator)\n");
            break;
        }
        fprintf(stderr, "  R=[%d %d %d | %d %d %d | %d %d %d]\n", w[10], w[11], w[12], w[13], w[14], w[15], w[16],
                w[17], w[18]);
        path_guest_hexdump(cpu, "record", at, 14);
        if (dumpable((uint32_t)w[0])) path_guest_hexdump(cpu, "->frame", (uint32_t)w[0], 12);
        if (dumpable((uint32_t)w[2])) path_guest_hexdump(cpu, "->faces", (uint32_t)w[2], 12);
        if (dumpable((uint32_t)w[3])) path_guest_hexdump(cpu, "->color", (uint32_t)w[3], 8);
    }
    const MobyPrimCapture cap = moby_native_prim_capture();
    for (int32_t i = 0; i < cap.count && i < 10; i++) {
        const MobyPrimRecord &r = cap.records[i];
        fprintf(stderr, "[prim %d] code=%02X len=%u :", i, r.code, r.length);
        for (int32_t k = 0; k < r.raw_count; k++)
            fprintf(stderr, " %08X", r.raw[k]);
        fprintf(stderr, "\n");
    }
    // The histogram counts every captured primitive, while the listing above stops after ten.
    int32_t codes[256] = {};
    for (int32_t i = 0; i < cap.count; i++)
        codes[cap.records[i].code]++;
    fprintf(stderr, "[moby-dump] prim count=%d  codes:", cap.count);
    for (int c = 0; c < 256; c++)
        if (codes[c]) fprintf(stderr, " %02X=%d", c, codes[c]);
    fprintf(stderr, "\n");
}

int moby_native_object_pose(CPUState *cpu, uint32_t object, MobyObjectPose *out)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    const NativeCamera *cam = moby_native_camera();
    const uint32_t cls = cpu->read16(cpu, object + gp.object_class) & 0xFFFFu;
    const uint32_t model = cpu->read32(cpu, gp.class_table + 4u * cls);
    // The model comes from the class table, indexed by the object's 16-bit class with four bytes
    // an entry. An entry without the top bit, or one the game says is not plain, has no pose here.
    if (!cam || !kseg0(model)) return 0;
    if (o.model_is_plain && !o.model_is_plain(cpu, model)) return 0;
    uint8_t anim[5];
    for (uint32_t i = 0; i < 5; i++)
        anim[i] = (uint8_t)cpu->read8(cpu, object + gp.object_anim_bytes + i);
    MobyAnimKeys k;
    // The output is cleared only after this last check, so a return of 0 leaves the caller's
    // struct untouched.
    if (!moby_native_anim_keys(cpu, model, anim, &k)) return 0;
    *out = {};
    out->model = model;
    out->header_a = k.header_a;
    out->header_b = k.header_b;
    out->keyframe_a = k.keyframe_a;
    out->keyframe_b = k.keyframe_b;
    out->blend = k.blend & 0xFFu;
    int32_t sc[6];
    path_guest_sincos3(cpu, cpu->read32(cpu, object + gp.object_angles), sc);
    // The camera matrix is combined with the object's own angles, so the result goes straight from
    // model to view space.
    path_rotation_from_angles(cam->matrix, sc, out->matrix);
    moby_native_object_camera_pos(cpu, object, cam, out->pos);
    return 1;
}

// ---- Reveal census ----

static MobyRevealRangeFn range_slot(void)
{
    return s_range_override ? s_range_override : (MobyRevealRangeFn)moby_game_ops().reveal_range;
}

static MobyRevealAddFn add_slot(void)
{
    return s_add_override ? s_add_override : (MobyRevealAddFn)moby_game_ops().reveal_add;
}

int32_t moby_native_reveal_census(CPUState *cpu, int32_t kind)
{
    const MobyRevealRangeFn range = range_slot();
    const MobyRevealAddFn add = add_slot();
    // Without the extended-detail switch or either slot nothing is walked, and the counts of the
    // previous census stay in place.
    if (!g_nolod_extended.load() || !range || !add) return 0;
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    const NativeCamera *cam = moby_native_camera();
    MobyRevealCensus c{};
    int32_t added = 0;
    // With the option set, the profile value is the pool's address itself; otherwise it is the
    // address of a pointer to the pool.
    uint32_t m = gp.object_pool_option ? gp.object_pool : cpu->read32(cpu, gp.object_pool);
    for (uint32_t n = 0; n < MOBY_POOL_WALK_MAX && kseg0(m); n++, m += gp.object_size) {
        const uint8_t state = (uint8_t)cpu->read8(cpu, m + gp.object_state);
        if (state == gp.object_end_marker) break;
        // A set top bit in the state byte skips the slot but not the walk. The end marker is
        // tested first because it may carry that bit too.
        if (state & 0x80u) continue;
        const int32_t cls = (int32_t)(cpu->read16(cpu, m + gp.object_class) & 0xFFFFu);
        if (o.exempt && o.exempt(cpu, m, cls)) continue;
        c.live++;
        const int32_t r = range(cpu, m, cpu->read8(cpu, m + OBJ_FLAGS));
        if (r <= 0) continue;
        int64_t d[3];
        // Offsets are widened to 64 bits before the subtraction so that far apart positions cannot
        // overflow, then cut to quarter units, the unit the range is compared in.
        for (uint32_t i = 0; i < 3; i++)
            d[i] = ((int64_t)(int32_t)cpu->read32(cpu, m + gp.object_position + 4 * i) - (int64_t)cam->eff_pos[i]) >> 2;
        const int32_t *row = cam->matrix + 6;
        // The matrix's third row gives the view depth in 4.12, hence the shift. With a row of (0,
        // 0, 4096), an object 4000 units ahead on the first axis has d[0] = 1000 and depth 1000.
        const int64_t depth = (row[0] * -d[1] + row[1] * -d[2] + row[2] * d[0]) >> 12;
        // Inside the range box on all three axes and nearer than the range means the object needs
        // no reveal. At depth 1000 a range of 1200 ends here, while a range of 800 goes on as a
        // candidate.
        if (d[0] < r && d[0] > -r && d[1] < r && d[1] > -r && d[2] < r && d[2] > -r && depth < r) {
            c.canon++;
            continue;
        }
        if (depth <= 0) continue;
        // Asked only for candidates in front of the camera, after the cheaper tests.
        if (moby_native_occl_cached(cpu, m)) {
            c.occluded++;
            continue;
        }
        int32_t reason = 0;
        if (add(cpu, m, kind, &reason)) {
            added++;
            // The log runs on across censuses, so both kinds can share it until it is cleared. A
            // full log drops the entry, but the object still counts as added.
            if (s_added_count < MOBY_REVEAL_ADDED_MAX) s_added[s_added_count++] = m;
        } else if (reason >= 0 && reason < MOBY_REVEAL_CODES) {
            c.declined[reason]++;
        }
    }
    c.added = added;
    s_reveal = c;
    if (moby_native_verify_enabled())
        fprintf(stderr,
                "[moby-reveal vbl=%u] kind=%s live=%ld canon=%ld occluded=%ld added=%d declined{nomodel=%ld otherkind=%ld dup=%ld nopose=%ld full=%ld}\n",
                tindrel_frame, kind == 0 ? "anim" : "simple", c.live, c.canon, c.occluded, added,
                c.declined[1], c.declined[2], c.declined[3], c.declined[4], c.declined[6]);
    return added;
}

const MobyRevealCensus &moby_native_reveal_counts(void)
{
    return s_reveal;
}

const uint32_t *moby_native_reveal_added(int32_t *count)
{
    if (count) *count = s_added_count;
    return s_added;
}

void moby_native_reveal_added_clear(void)
{
    s_added_count = 0;
}

// ---- The srend hook ----

int moby_native_srend_hook(CPUState *cpu, uint32_t guest_addr)
{
    if (!moby_native_row_ops().srend_gate) return 0;
    uint32_t begin = 0, end = 0, native_on = 0, verify_on = 0;
    const SrendDesc *desc = moby_native_srend_desc();
    if (!path_srend_run(cpu, guest_addr, desc, &begin, &end, &native_on, &verify_on)) return 0;
    if (native_owns_display()) {
        // An empty interval after a positive gate result is still a finished draw, so the path has
        // to be marked here; no primitive will show it.
        if (moby_native_srend_gate_result() > 0 && end <= begin) render_path_mark_drawn(MOBY_PATH);
        if (render_path_enabled(MOBY_PATH)) moby_native_feed();
    }
    // The run counter is tested before the frame, and it rises only on a completed verification,
    // so skipped frames do not use up the limit.
    if (verify_on && moby_native_main_sink()->count > 0 && s_srend_verified < SREND_VERIFY_MAX &&
        moby_native_verify_frame()) {
        // Decoding must come before the box check, which works on this pass's interval.
        moby_native_prim_decode(cpu, begin, end);
        moby_checks().moby_native_verify_set_pass(moby_native_pass_name());
        moby_checks().moby_native_boxes();
        s_srend_verified++;
    }
    return path_srend_done(desc);
}

void moby_native_services_set_slots(MobyRevealRangeFn range, MobyRevealAddFn add)
{
    s_range_override = range;
    s_add_override = add;
}

void moby_native_services_reset_for_test(void)
{
    s_drawn_count = 0;
    s_drawn_frame = 0;
    s_drawn_any = false;
    s_reveal = MobyRevealCensus{};
    s_added_count = 0;
    s_range_override = nullptr;
    s_add_override = nullptr;
    s_srend_verified = 0;
}
