// core/native/paths/moby/moby_inter.cpp: the in-between moby present, the re-extraction of one pass
// with its occlusion cull, hold store and pose blend, and the shadows' interpolation offsets.
#include "core/native/paths/moby/moby_inter.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_objects.h"
#include "core/native/native_census.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pass.h"
#include "core/native/paths/moby/moby_checks.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Draws the moby layer again for a present between canonical frames, from the captured draw lists
// and with interpolated poses. moby_native_inter runs the regular, special, simulation and shaded
// passes in that order, each under its camera. For a list pass, moby_native_interp gathers the
// records, skips hidden objects, stages and blends the others, pulls their vertices and walks the
// result into the main sink for the feed. Small objects are kept as finished triangles and only
// shifted on later presents of the same epoch. The present time must have been stored beforehand,
// and list bytes laid over memory are taken back after use.
enum : int32_t { LIST_MAX = 1024, SCALE_LIMIT = 2016031 };
// Nearer than this, an object is neither stored nor replayed: the shift divides by the depth, and
// a near object changes too much to be moved as a flat image.
static const double HOLD_DEPTH_MIN = 64.0;

// A built triangle with its side data, as the main sink keeps it.
struct HoldTri {
    MobyFeedTri tri;
    uint32_t key, moby;
    uint16_t klass;
    uint8_t route, front, limited;
    int8_t depth_offset;
    uint8_t special;
};

// One stored object to replay in this pass: its index in s_hold, its shift in pixels and its new
// depth divided by the stored one.
struct HeldDraw {
    int32_t entry;
    double dx, dy, ratio;
};

static int32_t s_hold_px = -1;
static int s_census = -1;
// Each entry owns a run of s_store, from first for count triangles. Both arrays only grow within
// an epoch and are emptied together, so the runs stay valid.
static MobyHoldEntry s_hold[MOBY_HOLD_ENTRIES];
static int32_t s_hold_count;
static HoldTri s_store[MOBY_HOLD_TRIS];
static int32_t s_store_count;
static uint32_t s_epoch;
static bool s_epoch_known;
static HeldDraw s_held[MOBY_HELD_DRAWS];
static int32_t s_held_count;
// Parallel to s_kept_seg: the record's address, its object, and the index of the earlier call
// whose list must be laid before the record is read, or -1 for the list as it stands.
static uint32_t s_kept_rec[LIST_MAX], s_kept_moby[LIST_MAX];
static MobyObjectList s_culled, s_held_list;
static MobyInterCounters s_count;
static long s_culled_at_present;
static uint8_t s_save[MOBY_SPEC_CAPTURE_MAX];
static int8_t s_kept_seg[LIST_MAX];
// The earlier call whose list is laid now, -1 for none; s_list_save then holds the bytes beneath
// it.
static int32_t s_laid = -1;
static uint8_t s_list_save[MOBY_REG_LIST_BYTES];

static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

static uint16_t u16_at(const uint8_t *b, uint32_t off)
{
    uint16_t v;
    memcpy(&v, b + off, 2);
    return v;
}

static uint32_t u32_at(const uint8_t *b, uint32_t off)
{
    uint32_t v;
    memcpy(&v, b + off, 4);
    return v;
}

static double clamp01(double v)
{
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

int32_t moby_native_hold_px(void)
{
    if (s_hold_px < 0) {
        const char *t = env_switch_text(ENV_MOBY_HOLD_PX);
        // The size limit in pixels, read as decimal. Unset or empty text gives 10, and a negative
        // number becomes 0, which turns holding off.
        const long v = t && *t ? strtol(t, nullptr, 10) : 10;
        s_hold_px = v < 0 ? 0 : (int32_t)v;
    }
    return s_hold_px;
}

static bool load_census(void)
{
    if (s_census < 0) s_census = env_switch_on(ENV_LOAD_CENSUS) != 0;
    return s_census != 0;
}

// The tracked record with a pair whose previous time is non-zero and earlier, and its leg
// fraction (T - tc) / (tc - tp), unclamped.
static InterpRecord *tracked_pair(uint32_t moby, double *g)
{
    InterpRecord *r = interp_obj_find(moby_native_object_key(moby));
    if (!r || !r->pair_valid || !r->previous || !r->current) return nullptr;
    if (r->previous_time_ns == 0 || r->previous_time_ns >= r->current_time_ns) return nullptr;
    // Unlike moby_native_interp_alpha, this divides by the whole span and does not clamp, so
    // pose_blend can see that a leg has ended; a present before the current snapshot gives a
    // negative fraction. Classes are not compared here.
    const double span = (double)(r->current_time_ns - r->previous_time_ns);
    *g = ((double)moby_native_present_ns() - (double)r->current_time_ns) / span;
    return r;
}

// Lays the list of the regular draw's earlier call seg over the list through the view, taking
// back the one laid before; -1 only takes it back.
static void lay_list(int32_t seg)
{
    // Asking for the list already laid costs nothing, so a run of records from one call shares a
    // single overlay.
    if (seg == s_laid) return;
    const MobyRegCalls &calls = moby_native_reg_calls();
    // The old list must come off before the new one's place is saved. Should the two overlap, the
    // save would otherwise keep laid bytes and put them back later as the original.
    if (s_laid >= 0) subtick_view_write(calls.addr[s_laid], s_list_save, calls.length[s_laid]);
    s_laid = seg;
    if (seg < 0) return;
    subtick_view_read(calls.addr[seg], s_list_save, calls.length[seg]);
    subtick_view_write(calls.addr[seg], calls.bytes[seg], calls.length[seg]);
}

static const MobyHoldEntry *hold_find(uint32_t moby, uint32_t special)
{
    // The pass is part of the key, so an object drawn in both the regular and the special pass has
    // two separate holds.
    for (int32_t i = 0; i < s_hold_count; i++)
        if (s_hold[i].moby == moby && s_hold[i].special == special) return &s_hold[i];
    return nullptr;
}

// The staged state of one moby.
struct Staged {
    uint32_t header_a, header_b, keyframe_a, keyframe_b;
    uint32_t flags, colour;
    int32_t pos[3];
    double pos_d[3];
    bool have_d;
    int32_t matrix[9];
};

static bool stage_from_object(CPUState *cpu, uint32_t m, bool interpolating, Staged *s)
{
    const GameProfile &gp = game_profile();
    MobyObjectView v;
    // A failure here is no error: the caller then stages the object from its draw record.
    if (!moby_native_object_view(cpu, m, &v)) return false;
    s->header_a = v.header_a;
    s->header_b = v.header_b;
    s->keyframe_a = v.keyframe_a;
    s->keyframe_b = v.keyframe_b;
    s->flags = v.flags;
    s->colour = v.colour;
    memcpy(s->pos, v.pos, sizeof s->pos);
    memcpy(s->pos_d, v.pos_d, sizeof s->pos_d);
    s->have_d = true;
    memcpy(s->matrix, v.matrix, sizeof s->matrix);
    if (!interpolating) return true;
    const InterpRecord *r = interp_obj_find(moby_native_object_key(m));
    const uint32_t size = interp_obj_record_size();
    // When a check from here on fails, the live values staged above stand. Four angle bytes are
    // required because the whole word is read below.
    if (!r || !r->current || gp.object_class + 2 > size || gp.object_anim_bytes + 5 > size ||
        gp.object_angles + 4 > size)
        return true;
    const uint32_t cls = cpu->read16(cpu, m + gp.object_class) & 0xFFFFu;
    // The snapshot's keys are meaningful only for the model of its own class, so a changed class
    // keeps the live pose.
    if (u16_at(r->current, gp.object_class) != cls) return true;
    const uint32_t model = cpu->read32(cpu, gp.class_table + 4u * cls);
    MobyAnimKeys k;
    if (!kseg0(model) || !moby_native_anim_keys(cpu, model, r->current + gp.object_anim_bytes, &k)) return true;
    // Takes the pose from the tracked current snapshot, so that both ends of the blend come from
    // the same tracker.
    s->header_a = k.header_a;
    s->header_b = k.header_b;
    s->keyframe_a = k.keyframe_a;
    s->keyframe_b = k.keyframe_b;
    // Puts the blend byte into bits 8 to 15 and the fourth angle byte into bits 16 to 23. Blend
    // 0x05 with the word 0x12345678 gives 0x00120500. The low byte stays zero until
    // moby_native_interp fills it from the record.
    s->flags = ((k.blend & 0xFFu) << 8 & 0xFFFFu) | (u32_at(r->current, gp.object_angles) >> 24) << 16;
    return true;
}

static void stage_from_record(CPUState *cpu, uint32_t m, const MobyDrawInfo &info, Staged *s)
{
    // The words hold the two headers, the two keyframes, the flags, the object, the colour, three
    // position values and from word 10 the nine matrix entries.
    const int32_t *w = info.words;
    s->header_a = (uint32_t)w[0];
    s->header_b = (uint32_t)w[1];
    s->keyframe_a = (uint32_t)w[2];
    s->keyframe_b = (uint32_t)w[3];
    s->flags = (uint32_t)w[4];
    s->colour = (uint32_t)w[6];
    for (int i = 0; i < 3; i++) s->pos[i] = w[7 + i];
    for (int i = 0; i < 9; i++) s->matrix[i] = w[10 + i];
    // The interpolated position needs a real object address and a profile without integer poses;
    // otherwise the record's integer position is used.
    s->have_d = kseg0(m) && !game_profile().moby_int_pose;
    if (s->have_d) moby_native_interp_miss_log(cpu, m, s->pos_d);
}

// Gives each row of the staged matrix the length of the record's row, so a scale present in the
// record is not lost. A staged row of length 4096 against a recorded 8192 has ratio 2, and an
// entry of 2048 becomes 4096.
static void scale_rotation(const MobyDrawInfo &info, Staged *s)
{
    for (int row = 0; row < 3; row++) {
        double staged = 0, record = 0;
        for (int k = 0; k < 3; k++) {
            const double a = s->matrix[3 * row + k], b = info.words[10 + 3 * row + k];
            staged += a * a;
            record += b * b;
        }
        staged = sqrt(staged);
        // An empty or nearly empty row has no direction to stretch, and a zero length would divide
        // by zero.
        if (staged <= 1) continue;
        const double ratio = sqrt(record) / staged;
        // A difference within one percent is taken as rounding, and the row stays as it is.
        if (ratio >= 0.99 && ratio <= 1.01) continue;
        for (int k = 0; k < 3; k++)
            s->matrix[3 * row + k] = (int32_t)lround(s->matrix[3 * row + k] * ratio);
    }
}

// The pose blend of a tracked pair: mode 0 none, 1 blend with the previous pose, 2 the previous
// pose until the leg ends.
struct Blend {
    int mode;
    double weight;
    MobyPose source;
    uint32_t entry; // the class table entry of mode 2
};

static Blend pose_blend(CPUState *cpu, uint32_t m, Staged *s)
{
    const GameProfile &gp = game_profile();
    Blend b = {};
    double g = 0;
    const InterpRecord *r = tracked_pair(m, &g);
    const uint32_t size = interp_obj_record_size();
    if (!r || gp.object_class + 2 > size || gp.object_anim_bytes + 5 > size) return b;
    // Keys from two classes belong to different models and cannot be blended.
    if (u16_at(r->previous, gp.object_class) != u16_at(r->current, gp.object_class)) return b;
    const uint32_t cls = cpu->read16(cpu, m + gp.object_class) & 0xFFFFu;
    const uint32_t model = cpu->read32(cpu, gp.class_table + 4u * cls);
    MobyAnimKeys prev;
    if (!kseg0(model) || !moby_native_anim_keys(cpu, model, r->previous + gp.object_anim_bytes, &prev)) return b;
    bool facing = true;
    if (prev.header_a != s->header_a) {
        int32_t n0 = 0, n1 = 0;
        // A changed header means another animation. Kind 1 shows the new pose at once, kind 2
        // keeps the previous one until the leg ends, and other kinds blend like an unchanged
        // header, subject to the mirror hold.
        const int kind = moby_native_anim_switch_kind(cpu, m, prev.header_a, s->header_a, &n0, &n1);
        if (kind == 1) {
            s_count.snapped++;
            return b;
        }
        if (kind == 2) {
            s_count.snapped++;
            b.mode = 2;
            facing = false;
        } else {
            s_count.crossfaded++;
        }
    }
    if (facing) {
        if (moby_native_mirror_hold(cpu, m)) {
            s_count.held_switch++;
            b.mode = 2;
        } else {
            b.mode = 1;
            // The fraction is clamped because the present may lie before the current snapshot or
            // beyond the end of the leg.
            b.weight = clamp01(g);
            b.source = {prev.header_a, prev.header_b, prev.keyframe_a, prev.keyframe_b, prev.blend & 0xFFu};
            return b;
        }
    }
    const double gg = g < 0 ? 0 : g;
    // In mode 2 the previous pose replaces the staged one until the leg ends: at 0.4 the old pose
    // is still drawn, and at 1 the new one appears in one step. Only the pose is held back;
    // position and matrix stay as staged.
    if (gg < 1) {
        s->header_a = prev.header_a;
        s->header_b = prev.header_b;
        s->keyframe_a = prev.keyframe_a;
        s->keyframe_b = prev.keyframe_b;
        // Exchanges only the blend byte, so the scale byte and the upper bits survive.
        s->flags = (s->flags & ~0xFF00u) | (prev.blend & 0xFFu) << 8;
        b.entry = model;
        b.weight = gg;
    } else {
        b.weight = 1;
    }
    return b;
}

// Values up to 96 in bits 16 to 23 pass unchanged. Larger ones are replaced by six bits from bit
// 12, less 24, limited to 0 to 20 and multiplied by 4. For 0x00A28000 the byte is 162, the six
// bits are 40, and the result is 4 * 16 = 64.
static uint8_t detail_byte(uint32_t word)
{
    const uint32_t b = (word >> 16) & 0xFFu;
    if (b <= 96) return (uint8_t)b;
    int32_t d = (int32_t)((word >> 12) & 0x3Fu) - 24;
    d = d < 0 ? 0 : d > 20 ? 20 : d;
    return (uint8_t)(4 * d);
}

// Stores the finished triangles of small world objects for later presents. It depends on the
// records, the occlusion boxes and the sink that the current pass has just filled.
static void capture_holds(CPUState *cpu, uint32_t special)
{
    const int32_t px = moby_native_hold_px();
    const NativeCamera *cam = moby_native_camera();
    const MobyTriSink &sink = *moby_native_main_sink();
    const MobyBuildRecord *recs = moby_native_records();
    for (int32_t i = 0; i < moby_native_record_count() && s_hold_count < MOBY_HOLD_ENTRIES; i++) {
        const uint32_t m = recs[i].object;
        if (!m || guest_hud_static_object_contains(m) || guest_hud_object_contains(m)) continue;
        const MobyOcclEntry &e = moby_native_occl_entry(m);
        // The entry must belong to this very object. The comparisons are negated so that a box
        // with a NaN edge is refused as well.
        if (e.object != m || !(e.max_x - e.min_x < (float)px) || !(e.max_y - e.min_y < (float)px)) continue;
        // The first image of an epoch is kept; replays are always measured against that one.
        if (hold_find(m, special)) continue;
        double v[3];
        moby_native_interp_miss_log(cpu, m, v);
        if (v[2] < HOLD_DEPTH_MIN) continue;
        MobyHoldEntry &h = s_hold[s_hold_count++];
        h = {};
        h.moby = m;
        h.epoch = s_epoch;
        h.first = (uint32_t)s_store_count;
        h.special = special;
        // The screen position at capture is the reference from which a later present computes its
        // shift. It uses the same formula as the replay, so an object that has not moved gets a
        // shift of zero.
        h.screen_x = v[0] * cam->eff_h / v[2] + cam->ofx;
        h.screen_y = v[1] * cam->eff_h / v[2] + cam->ofy;
        h.depth = v[2];
        // Kept so that a replay can refuse the image once the projection scale has changed, since
        // a shift cannot correct its size.
        h.scale = cam->eff_h;
        bool first = true;
        for (int32_t t = 0; t < sink.count && s_store_count < MOBY_HOLD_TRIS; t++) {
            // The sink mixes the triangles of all objects, so the whole of it is searched. An
            // entry that finds none keeps a count of 0, and moby_native_interp does not replay
            // such an entry.
            if (sink.moby[t] != m) continue;
            s_store[s_store_count++] = {sink.tris[t], sink.key[t], sink.moby[t], sink.klass[t], sink.route[t],
                                        sink.front[t], sink.limited[t], sink.depth_offset[t], sink.special[t]};
            // The first triangle supplies the class and depth offset that the replay gives to the
            // whole object.
            if (first) {
                h.tag_word = (int16_t)sink.klass[t];
                h.tag_byte = (uint8_t)sink.depth_offset[t];
                first = false;
            }
            h.count++;
        }
    }
}

static void replay_holds(void)
{
    MobyTriSink &sink = *moby_native_main_sink();
    for (int32_t d = 0; d < s_held_count; d++) {
        const HeldDraw &hd = s_held[d];
        const MobyHoldEntry &h = s_hold[hd.entry];
        moby_checks().moby_native_diag_hold_probe(h.moby, h.depth * hd.ratio, h.depth, hd.dx, hd.dy, (int32_t)h.count);
        for (uint32_t t = 0; t < h.count && sink.count < sink.capacity; t++) {
            const HoldTri &src = s_store[h.first + t];
            const int32_t at = sink.count++;
            // Works on a copy, so the stored image stays as captured and later shifts do not add
            // up.
            MobyFeedTri tri = src.tri;
            for (MobyFeedVertex &v : tri.v) {
                v.sx = (float)(v.sx + hd.dx);
                v.sy = (float)(v.sy + hd.dy);
                // Scales depth and w by the same ratio, so an image stored at depth 80 and
                // replayed at 100 has both multiplied by 1.25. Its size on screen does not change.
                v.depth = (float)(v.depth * hd.ratio);
                v.w = (float)(v.w * hd.ratio);
            }
            sink.tris[at] = tri;
            sink.key[at] = src.key;
            sink.moby[at] = src.moby;
            sink.klass[at] = (uint16_t)h.tag_word;
            sink.route[at] = src.route;
            sink.front[at] = src.front;
            sink.limited[at] = 0;
            sink.depth_offset[at] = (int8_t)h.tag_byte;
            sink.special[at] = src.special;
        }
        s_count.hold_draws++;
    }
}

int moby_native_interp(CPUState *cpu, const char *name)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_native_ops();
    // Only the first two letters of the name select the pass; a name not starting with SP counts
    // as regular.
    const bool special = name[0] == 'S' && name[1] == 'P';
    const uint32_t mode = special ? 1u : 0u;
    const uint32_t epoch = canon_capture_epoch();
    // A new epoch brings a new canonical frame, so the stored images and their triangles are
    // dropped together.
    if (!s_epoch_known || epoch != s_epoch) {
        s_epoch_known = true;
        s_epoch = epoch;
        s_hold_count = 0;
        s_store_count = 0;
    }
    const uint32_t list = gp.draw_list ? gp.draw_list : moby_native_last_list();
    if (!list || !o.record_read) return 0;

    // The regular draw's earlier calls of the canonical frame, each laid over the list in turn,
    // then the list as the last call left it.
    const MobyRegCalls &calls = moby_native_reg_calls();
    // Only a regular pass whose captured calls belong to the current epoch has earlier lists to
    // lay. The last call is left out because its list is read from memory as it stands.
    const int32_t earlier = !special && canon_is_current_epoch(calls.epoch) && calls.count > 1 ? calls.count - 1 : 0;
    int32_t kept = 0;
    for (int32_t seg = 0; seg <= earlier; seg++) {
        const bool laid = seg < earlier;
        const uint32_t at = laid ? calls.addr[seg] : list;
        const int32_t most = laid ? (int32_t)(calls.length[seg] / gp.draw_stride) : LIST_MAX;
        if (laid) lay_list(seg);
        for (int32_t i = 0; i < most && kept < LIST_MAX; i++) {
            const uint32_t rec = at + gp.draw_stride * (uint32_t)i;
            MobyDrawInfo info = {};
            // A record that cannot be read marks the end of the list.
            if (!o.record_read(cpu, rec, &info)) break;
            const uint32_t m = (uint32_t)info.words[5];
            if (!kseg0(m)) continue;
            s_kept_rec[kept] = rec;
            s_kept_seg[kept] = (int8_t)(laid ? seg : -1);
            s_kept_moby[kept++] = m;
        }
        // Takes the earlier list back before the next one, or the list in memory, is read.
        lay_list(-1);
    }
    moby_native_set_counts(0, 0);
    moby_native_set_pass_name(name);
    s_culled.count = 0;
    s_held_list.count = 0;
    s_held_count = 0;

    const NativeCamera *cam = moby_native_camera();
    const bool interpolating = moby_native_present_ns() != 0;
    const int32_t hold_px = moby_native_hold_px();
    const bool extended = g_nolod_extended.load() != 0;
    const bool timed = moby_native_tier_dbg() != 0;
    MobyBuildRecord *records = moby_native_records();
    MobyProjVertex *vertices = moby_native_vertices();
    int32_t count = 0, vcount = 0;
    for (int32_t k = 0; k < kept; k++) {
        const uint32_t m = s_kept_moby[k], rec = s_kept_rec[k];
        // The record is read again further down, so its own list must be lying in memory by then.
        lay_list(s_kept_seg[k]);
        s_count.seen++;
        bool verifying = false;
        if (moby_native_occl_cached(cpu, m)) {
            // An object chosen for verification is drawn although it counts as hidden, and its
            // vertices then go to the check of that answer.
            verifying = moby_native_occl_verify_load(m) != 0;
            if (!verifying) {
                s_count.culled++;
                // A hidden object gets no build record, so it is noted here to reach the
                // registered list after the loop.
                if (!special) moby_native_list_add(s_culled, m);
                continue;
            }
        }
        if (hold_px > 0) {
            const MobyHoldEntry *h = hold_find(m, mode);
            // Replay needs stored triangles, a depth that can be divided by and an unchanged
            // projection scale. When a test fails, the object is simply built in full.
            if (h && h->count >= 1 && h->depth > 1.0 && h->scale == cam->eff_h && s_held_count < MOBY_HELD_DRAWS) {
                double v[3];
                moby_native_interp_miss_log(cpu, m, v);
                if (v[2] >= HOLD_DEPTH_MIN) {
                    // The shift is the new screen position less the stored one. With x 10, depth
                    // 100, scale 256 and offset 160 the object stands at 185.6; stored at 180, it
                    // moves by 5.6 pixels.
                    s_held[s_held_count++] = {(int32_t)(h - s_hold),
                                              v[0] * cam->eff_h / v[2] + cam->ofx - h->screen_x,
                                              v[1] * cam->eff_h / v[2] + cam->ofy - h->screen_y, v[2] / h->depth};
                    if (!special) moby_native_list_add(s_held_list, m);
                    // The replay takes the place of staging, pulling and walking for this object.
                    continue;
                }
            }
        }

        Staged s = {};
        MobyDrawInfo info = {};
        double scale = -1.0;
        const int64_t t_stage = timed ? native_now_us() : 0;
        // A moby whose object does not stage (a text character: its class names a glyph model,
        // no plain model) was drawn by the canonical pass from its record; so is it here.
        const bool staged = o.stage && stage_from_object(cpu, m, interpolating, &s);
        if (staged) {
            o.record_read(cpu, rec, &info);
            const uint32_t b = (uint32_t)info.words[4] & 0xFFu;
            if (b && kseg0(s.header_a)) {
                const uint32_t shift = cpu->read8(cpu, s.header_a + gp.model_shift_byte) & 0xFFu;
                // Shifts four times the record's depth by the model's own shift, keeps the low 16
                // bits as a signed number and multiplies by the scale byte. Depth 8000 with shift
                // 2 gives 8000: times 200 it passes, times 255 it is 2040000 and the object is
                // skipped. Limiting the shift to 63 keeps it defined.
                const int64_t z = (int64_t)info.words[9] * 4;
                const int16_t low = (int16_t)(uint16_t)(z >> (shift < 63 ? shift : 63));
                if ((int64_t)low * b > SCALE_LIMIT) continue;
                s.flags = (s.flags & ~0xFFu) | b;
                double g = 0;
                const InterpRecord *r = interpolating ? tracked_pair(m, &g) : nullptr;
                if (r && gp.object_byte_a < interp_obj_record_size()) {
                    const uint32_t p = r->previous[gp.object_byte_a];
                    // Moves the scale byte along the leg: from 100 to 200 at a quarter it is 125.
                    // A previous byte of zero offers nothing to start from and leaves the override
                    // at -1.
                    if (p) scale = p + clamp01(g) * ((double)b - (double)p);
                    moby_checks().moby_native_diag_gpf(m, (int32_t)p, (int32_t)b, p ? scale : -1.0);
                }
            }
            scale_rotation(info, &s);
        } else {
            o.record_read(cpu, rec, &info);
            stage_from_record(cpu, m, info, &s);
        }
        if (timed) s_count.fld_us += native_now_us() - t_stage;
        // Ends the loop when records or vertices have run out, as no later object could be stored
        // either.
        if (count >= MOBY_BUILD_RECORDS || vcount > MOBY_PROJ_VERTICES - 1) break;

        if (interpolating) {
            double g = 0;
            if (!tracked_pair(m, &g))
                moby_checks().moby_native_diag_interp_miss(cpu, m, interp_obj_find(moby_native_object_key(m)) != nullptr);
        }
        // Only an object staged from its live state is blended; one staged from its record keeps
        // the recorded pose.
        const Blend blend = interpolating && staged ? pose_blend(cpu, m, &s) : Blend{};
        const int32_t tier = moby_native_lod_of(m);
        const bool hud = guest_hud_static_object_contains(m) || guest_hud_object_contains(m);
        MobyPullInput in = {};
        in.header_a = s.header_a;
        in.header_b = s.header_b;
        in.keyframe_a = s.keyframe_a;
        in.keyframe_b = s.keyframe_b;
        in.w0 = s.flags;
        // Points into the local blend, which therefore has to outlive the pull below.
        in.secondary = blend.mode == 1 ? &blend.source : nullptr;
        in.crossfade = blend.mode == 1 ? blend.weight : 1.0;
        in.scale_override = scale;
        memcpy(in.pos, s.pos, sizeof in.pos);
        in.pos_d = s.have_d ? s.pos_d : nullptr;
        memcpy(in.matrix, s.matrix, sizeof in.matrix);
        in.zsf4 = tier;
        in.camera = hud ? moby_native_console_camera() : cam;
        const uint32_t cls = cpu->read16(cpu, m + gp.object_class) & 0xFFFFu;
        const bool traced = moby_checks().moby_native_diag_traced(cls) != 0;
        uint8_t anim[5] = {};
        MobyTraceState trace = {};
        if (traced) {
            for (uint32_t i = 0; i < 5; i++) anim[i] = (uint8_t)cpu->read8(cpu, m + gp.object_anim_bytes + i);
            trace = {m, cls, blend.mode, blend.weight, anim, s.keyframe_a, s.keyframe_b, blend.source.keyframe_a,
                     blend.source.keyframe_b, s.flags, blend.source.blend_word << 8, s.header_a,
                     blend.source.header_a, cpu->read32(cpu, m + gp.object_angles), s.have_d ? s.pos_d : nullptr};
            moby_checks().moby_native_diag_anim(trace);
        }
        const int64_t t_pull = timed ? native_now_us() : 0;
        const int32_t got = moby_native_prim_pull(cpu, &in, vertices + vcount, MOBY_PROJ_VERTICES - vcount);
        if (timed) s_count.dec_us += native_now_us() - t_pull;
        // Neither count has moved yet, so an object without vertices leaves no gap in the records.
        if (got <= 0) continue;
        if (traced) moby_checks().moby_native_diag_world_screen(cpu, trace, vertices + vcount, got);
        if (verifying)
            moby_checks().moby_native_occl_verify(m, vertices + vcount, got);
        else
            moby_native_occl_record(cpu, m, vertices + vcount, got, s.have_d ? s.pos_d : nullptr, s.header_a);
        // The record covers the got vertices from vcount on. Both counters advance only after its
        // remaining fields are set.
        MobyBuildRecord &b = moby_native_record_start(
            cpu, count, vcount, got,
            {rec, s.header_a, s.header_b, s.flags, s.colour, m, tier, tier > 0 || extended});
        // The angle of the object in the plane of view x and depth; one straight ahead has a
        // quarter turn, about 1.57.
        b.bearing = (float)atan2(s.have_d ? s.pos_d[2] : (double)s.pos[2], s.have_d ? s.pos_d[0] : (double)s.pos[0]);
        b.keyframe_a = s.keyframe_a;
        if (blend.mode == 1) {
            b.prev_keyframe = blend.source.keyframe_a;
            b.prev_header = blend.source.header_a;
        }
        b.crossfade = (float)blend.weight;
        // Carries the class table entry while a mode 2 object shows its previous pose, and 0 in
        // the other cases.
        b.reserved = blend.entry;
        b.tint = detail_byte(s.colour);
        memcpy(b.matrix, s.matrix, sizeof b.matrix);
        count++;
        vcount += got;
        moby_native_set_counts(count, vcount);
    }
    lay_list(-1);
    moby_native_set_counts(count, vcount);

    if (!special) {
        MobyObjectList &reg = moby_native_registered();
        // Rebuilds the registered list from the objects drawn, hidden and held, so that those
        // without a build record are still on it when the admit step runs.
        reg.count = 0;
        for (int32_t i = 0; i < count; i++) moby_native_list_add(reg, records[i].object);
        for (int32_t i = 0; i < s_culled.count; i++) moby_native_list_add(reg, s_culled.object[i]);
        for (int32_t i = 0; i < s_held_list.count; i++) moby_native_list_add(reg, s_held_list.object[i]);
        moby_native_admit_timed(cpu);
    }
    // The flag is raised for this walk alone, so walks made elsewhere do not run as a
    // re-extraction.
    moby_native_walk_set_reextract(1);
    moby_native_walk_timed(cpu);
    moby_native_walk_set_reextract(0);
    // Captures before replaying: in the other order the sink would already contain shifted copies
    // of stored triangles.
    if (hold_px > 0) capture_holds(cpu, mode);
    replay_holds();
    if (render_path_enabled(RP_MOBY)) moby_native_feed();
    // The result counts the records gathered from the lists, including objects later hidden, held
    // or skipped.
    return kept;
}

void moby_native_inter(CPUState *cpu)
{
    if (!native_owns_display()) return;
    if (!render_path_drawn_canon(RP_MOBY)) {
        if (load_census()) fprintf(stderr, "[census vbl=%u MOBY-RE] SKIP (not canon-drawn)\n", tindrel_frame);
        return;
    }
    const MobyGameOps &o = moby_native_ops();
    const bool reg = canon_slot0_current();
    const MobySpecCapture special = moby_native_spec_capture();
    // A special capture from an earlier epoch is ignored, since its list describes another frame.
    const bool spec_fresh = special.valid && canon_is_current_epoch(special.epoch);
    const bool shd = canon_slot2_current();

    // The captured camera must be in place before the pass cameras are set up from it.
    canon_swap_in_camera(0);
    moby_native_pass_cameras(cpu);
    int32_t records = 0;
    // Holds the sink count after each pass for the diagnostics; -1 marks a pass that did not run.
    int32_t walks[4] = {-1, -1, -1, -1};
    const MobyTriSink &sink = *moby_native_main_sink();
    if (reg) {
        records = moby_native_interp(cpu, "REG");
        walks[0] = sink.count;
    }
    native_stat_set(0, (uint32_t)records);
    if (spec_fresh) {
        // Saves the bytes under the captured special list before laying it, and puts them back
        // after the pass, so later readers find memory as it was.
        subtick_view_read(special.addr, s_save, special.length);
        subtick_view_write(special.addr, special.bytes, special.length);
        moby_native_interp(cpu, "SP");
        walks[1] = sink.count;
        subtick_view_write(special.addr, s_save, special.length);
    }
    typedef void (*SimFn)(CPUState *);
    if (o.inter_hook && moby_native_sim_capture_current()) {
        moby_native_set_pass_name("SIM");
        moby_native_pass_cameras(cpu);
        // Starts from an empty sink, so the count and the feed after the hook cover the hook's own
        // triangles.
        moby_native_main_sink()->count = 0;
        ((SimFn)o.inter_hook)(cpu);
        walks[2] = sink.count;
        if (render_path_enabled(RP_MOBY)) moby_native_feed();
    }
    canon_restore_camera();
    if (shd) {
        moby_native_set_pass_name("SHD");
        // The shaded pass has its own captured camera. The first one has been restored by now, so
        // each swap is matched by one restore.
        canon_swap_in_camera(2);
        moby_native_pass_cameras(cpu);
        moby_native_route(cpu);
        walks[3] = sink.count;
        canon_restore_camera();
        if (render_path_enabled(RP_MOBY)) moby_native_feed();
    }
    native_scene_set_hud_inline(o.hud_inline ? o.hud_inline(cpu) != 0 : 0);
    moby_native_actor_front(cpu);
    // The counter runs on across presents, so the statistic is the growth since the last one: 120
    // after 100 reports 20.
    native_stat_set(3, (uint32_t)(s_count.culled - s_culled_at_present));
    s_culled_at_present = s_count.culled;
    moby_checks().moby_native_diag_inter(reg, spec_fresh, shd, records, walks);
}

int moby_native_interp_offset(uint32_t moby, double out[3])
{
    const uint32_t off = game_profile().object_position;
    double f = 0;
    const InterpRecord *r = moby_native_interp_alpha(moby, &f);
    out[0] = out[1] = out[2] = 0;
    if (!r || off + 12 > interp_obj_record_size()) return 0;
    for (uint32_t i = 0; i < 3; i++) {
        const double p = (int32_t)u32_at(r->previous, off + 4 * i), c = (int32_t)u32_at(r->current, off + 4 * i);
        // Gives the way back from the current position, to be added to it. From 100 to 200 at
        // alpha 0.25 the offset is -75, which puts the object at 125; at alpha 1 it is zero.
        out[i] = (p - c) * (1.0 - f);
    }
    return 1;
}

int moby_native_interp_u16_offset(uint32_t moby, uint32_t offset, double *out)
{
    *out = 0;
    if (offset + 2 > interp_obj_record_size()) return 0;
    double f = 0;
    const InterpRecord *r = moby_native_interp_alpha(moby, &f);
    if (!r) return 0;
    const double p = u16_at(r->previous, offset), c = u16_at(r->current, offset);
    // A zero in either snapshot counts as no value, so the field does not slide from or towards
    // zero.
    if (p == 0 || c == 0) return 0;
    *out = (p - c) * (1.0 - f);
    return 1;
}

const MobyHoldEntry *moby_native_hold_entries(int32_t *count)
{
    *count = s_hold_count;
    // Hands out the table itself: its contents change with later passes and are dropped at a new
    // epoch.
    return s_hold;
}

MobyInterCounters moby_native_inter_counters(void)
{
    return s_count;
}

void moby_native_inter_reset_for_test(void)
{
    s_hold_px = -1;
    s_census = -1;
    s_hold_count = s_store_count = s_held_count = 0;
    s_epoch = 0;
    s_epoch_known = false;
    s_count = {};
    s_culled_at_present = 0;
    s_culled.count = s_held_list.count = 0;
}
