// core/native/paths/moby/moby_helpers.cpp: camera-space positions, interpolation alpha, stale pairs,
// the mirror hold, the idle angles and the level-of-detail memory.
#include "core/native/paths/moby/moby_helpers.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/native_census.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Decides, for the moby path, how an object stands at a present that falls between two game ticks.
// moby_native_set_alpha fixes the present time first; the mirror hold and the idle angles then
// measure that time against the snapshot pair that paired_record accepts, while
// moby_native_interp_alpha reads the clock itself. The idle angles ask the mirror hold, which in
// turn asks the mirror delta, so all three reject the same pairs. Switch values are read once and
// cached, and a small table filled from the front carries each object's level of detail from one
// step to the next.
struct HelperSwitches {
    bool read;
    bool stale_rule, miss_log;
    int32_t hold_threshold;
    uint32_t trace;
};
static HelperSwitches s_sw;

struct LodPair {
    uint32_t object;
    int32_t zsf4;
};
// Only the first s_lod_count entries count. An object has at most one entry, because remembering
// it again updates the entry in place.
static LodPair s_lod[MOBY_LOD_MEMORY];
static int32_t s_lod_count;

// Zero means that no in-between present is being drawn; the mirror hold then answers 0 at once.
static int64_t s_present_ns;
// A cache of one answer: it holds for the same object at the same present time, so repeated
// questions about one object decode its animation keys once.
static uint32_t s_hold_object;
static int64_t s_hold_time;
static int s_hold_answer, s_hold_valid;
static int64_t s_miss_window_us;
static int32_t s_miss_lines;

static const HelperSwitches &switches(void)
{
    if (!s_sw.read) {
        s_sw.read = true;
        s_sw.stale_rule = env_switch_on(ENV_MOBY_SNAP_STALE) != 0;
        s_sw.miss_log = env_switch_on(ENV_REG_INTERP_MISS) != 0;
        const char *t = env_switch_text(ENV_MOBY_MIRROR_HOLD);
        // Base 0 accepts decimal, 0x hexadecimal and octal text. Unset or empty text gives 64, and
        // a value of zero or less turns the hold off.
        s_sw.hold_threshold = t && *t ? (int32_t)strtol(t, nullptr, 0) : 64;
        const char *m = env_switch_text(ENV_MOBY_TRACE);
        s_sw.trace = m && *m ? (uint32_t)strtoul(m, nullptr, 0) : 0;
    }
    return s_sw;
}

uint32_t moby_native_trace_object(void)
{
    return switches().trace;
}

uint32_t moby_native_object_key(uint32_t object)
{
    const MobyGameOps &o = moby_game_ops();
    return o.object_key ? o.object_key(object) : object;
}

// Copies the bytes because the offset need not be aligned. It checks no bounds, so the caller must
// first compare the offset with the record size.
static uint16_t u16_at(const uint8_t *b, uint32_t off)
{
    uint16_t v;
    memcpy(&v, b + off, 2);
    return v;
}

void moby_native_interp_miss_log(CPUState *cpu, uint32_t object, double out[3])
{
    const GameProfile &gp = game_profile();
    const NativeCamera *cam = moby_native_camera();
    int32_t ip[3];
    double p[3];
    for (int i = 0; i < 3; i++) {
        ip[i] = (int32_t)cpu->read32(cpu, object + gp.object_position + 4u * i);
        p[i] = ip[i];
    }
    const bool lerped = canon_lookup_position(moby_native_object_key(object), p) != 0;
    if (!lerped && cam->interpolated && switches().miss_log) {
        const int64_t now = native_now_us();
        // The first line opens a window of one second, and 12 lines fit in it. A thirteenth miss
        // inside that second prints nothing; a miss after it opens a new window and starts the
        // count again.
        if (s_miss_lines == 0 || now - s_miss_window_us > 999999) {
            s_miss_window_us = now;
            s_miss_lines = 0;
        }
        if (s_miss_lines < 12) {
            s_miss_lines++;
            fprintf(stderr, "[reg-interp-MISS vbl=%u] moby=%08x cls=%03x pos=(%d,%d,%d)\n",
                    tindrel_frame, object, cpu->read16(cpu, object + gp.object_class) & 0xFFFFu,
                    ip[0], ip[1], ip[2]);
        }
    }
    const double *c = cam->eff_pos;
    // Reorders the axes: view x comes from negated world y, view y from negated world z and view
    // depth from world x, all at a quarter of world scale. A point 400 units ahead of the camera
    // on world x gives d[2] = 100, and a matrix row of (0, 0, 4096) keeps it 100 after the
    // division by 4096.
    const double d[3] = {(c[1] - p[1]) * 0.25, (c[2] - p[2]) * 0.25, (p[0] - c[0]) * 0.25};
    for (int i = 0; i < 3; i++) {
        const int32_t *m = cam->matrix + 3 * i;
        out[i] = (m[0] * d[0] + m[1] * d[1] + m[2] * d[2]) / 4096.0;
    }
}

int moby_native_pair_stale(int64_t previous_ns, int64_t current_ns)
{
    if (!switches().stale_rule) return 0;
    const double gap = fabs((double)current_ns - (double)previous_ns);
    // One and a half periods lets a normal gap pass with some jitter and rejects a pair with a
    // tick missing between its halves, whose gap is about two periods. The absolute value makes
    // the order of the times irrelevant.
    return gap > 1.5 * (double)canon_tick_period_ns();
}

// The tracked record with a valid pair, an earlier previous time and the same class in both.
static InterpRecord *paired_record(uint32_t object)
{
    InterpRecord *r = interp_obj_find(moby_native_object_key(object));
    if (!r || !r->pair_valid || !r->previous || !r->current) return nullptr;
    // The strict order also guarantees a span above zero to the callers that divide by it.
    if (r->previous_time_ns == 0 || r->previous_time_ns >= r->current_time_ns) return nullptr;
    const uint32_t off = game_profile().object_class;
    // Guards the two class reads below, which do not check the offset themselves.
    if (off + 2 > interp_obj_record_size()) return nullptr;
    if (u16_at(r->previous, off) != u16_at(r->current, off)) return nullptr;
    return r;
}

InterpRecord *moby_native_interp_alpha(uint32_t object, double *alpha)
{
    InterpRecord *r = paired_record(object);
    if (!r || moby_native_pair_stale(r->previous_time_ns, r->current_time_ns)) return nullptr;
    const double span = (double)(r->current_time_ns - r->previous_time_ns);
    // Divides by the shorter of the tick period and the pair's own span, so a late pair still
    // finishes its move within one period. With a 40 ms span and a 33 ms period, 16.5 ms after the
    // current snapshot gives 0.5.
    const double period = fmin((double)canon_tick_period_ns(), span);
    double a = ((double)interp_now_ns() - (double)r->current_time_ns) / period;
    *alpha = a < 0 ? 0 : a > 1 ? 1 : a;
    return r;
}

void moby_native_remember_lod(uint32_t object, int32_t zsf4)
{
    for (int32_t i = 0; i < s_lod_count; i++)
        if (s_lod[i].object == object) {
            s_lod[i].zsf4 = zsf4;
            return;
        }
    if (s_lod_count < MOBY_LOD_MEMORY) s_lod[s_lod_count++] = {object, zsf4};
}

int32_t moby_native_lod_of(uint32_t object)
{
    for (int32_t i = 0; i < s_lod_count; i++)
        if (s_lod[i].object == object) return s_lod[i].zsf4;
    return 1024;
}

void moby_native_lod_reset(void)
{
    // The old entries stay in memory but lie beyond the count, so no search reaches them.
    s_lod_count = 0;
}

// Takes the short way round the byte circle: from 250 to 4 the difference wraps to +10 instead of
// -246. A half turn comes out as -128.
static int32_t wrap_step(uint8_t a, uint8_t b)
{
    return (int32_t)(int8_t)(uint8_t)(b - a);
}

int moby_native_mirror_delta(CPUState *cpu, uint32_t object, int32_t *largest, int *pose_changed)
{
    const GameProfile &gp = game_profile();
    InterpRecord *r = paired_record(object);
    if (!r) return 0;
    const uint32_t size = interp_obj_record_size();
    // Covers the five animation bytes and three angle bytes read from both snapshots below.
    if (gp.object_anim_bytes + 5 > size || gp.object_angles + 3 > size) return 0;
    // The class and both key sets come from the snapshots, not from the live object, which may
    // have moved on since.
    const uint32_t cls = u16_at(r->current, gp.object_class);
    const uint32_t model = cpu->read32(cpu, gp.class_table + 4u * cls);
    if (!(model & 0x80000000u)) return 0;
    MobyAnimKeys pk, ck;
    if (!moby_native_anim_keys(cpu, model, r->previous + gp.object_anim_bytes, &pk)) return 0;
    if (!moby_native_anim_keys(cpu, model, r->current + gp.object_anim_bytes, &ck)) return 0;
    int32_t big = 0;
    for (uint32_t i = 0; i < 3; i++) {
        const int32_t s = abs(wrap_step(r->previous[gp.object_angles + i], r->current[gp.object_angles + i]));
        if (s > big) big = s;
    }
    bool same = pk.header_a == ck.header_a && pk.keyframe_a == ck.keyframe_a;
    // The second pose matters only while both snapshots are blending, so a difference in it is
    // ignored otherwise.
    if (same && pk.blend && ck.blend)
        same = pk.header_b == ck.header_b && pk.keyframe_b == ck.keyframe_b;
    *largest = big;
    *pose_changed = !same;
    return 1;
}

int moby_native_mirror_hold(CPUState *cpu, uint32_t object)
{
    const int32_t threshold = switches().hold_threshold;
    if (threshold <= 0 || s_present_ns == 0) return 0;
    if (s_hold_valid && s_hold_object == object && s_hold_time == s_present_ns) return s_hold_answer;
    int32_t step = 0;
    int changed = 0;
    const int computed = moby_native_mirror_delta(cpu, object, &step, &changed);
    // Both signs are needed: a large turn in an unchanged pose is a real rotation and may be
    // blended, and a new pose with a small turn may be too. A step of 128 with a new keyframe is
    // held at the default threshold. A delta that could not be computed gives 0, which is cached
    // as well.
    s_hold_answer = computed && step >= threshold && changed;
    s_hold_object = object;
    s_hold_time = s_present_ns;
    s_hold_valid = 1;
    return s_hold_answer;
}

int moby_native_idle_angles(CPUState *cpu, uint32_t object, int32_t out[6])
{
    const uint32_t off = game_profile().object_angles;
    InterpRecord *r = paired_record(object);
    if (!r || off + 3 > interp_obj_record_size()) return 0;
    const double span = (double)(r->current_time_ns - r->previous_time_ns);
    // The fraction runs over the pair's whole span, so a present a quarter of the span after the
    // current snapshot gives 0.25. A held object stays at 0, its previous angles, until the
    // fraction reaches 1 and it jumps to the current ones.
    double x = ((double)s_present_ns - (double)r->current_time_ns) / span;
    if (x < 0) x = 0;
    else if (x > 1) x = 1;
    else if (x < 1 && moby_native_mirror_hold(cpu, object)) x = 0;
    for (int k = 0; k < 3; k++) {
        const uint32_t i = off + 2u - (uint32_t)k;
        // The result may leave the byte range: from 250 to 4 with x = 1 it is 260, which is the
        // same direction as 4.
        const double a = r->previous[i] + x * wrap_step(r->previous[i], r->current[i]);
        path_guest_sincos_rounded(cpu, a, &out[2 * k], &out[2 * k + 1]);
    }
    return 1;
}

void moby_native_set_alpha(float on)
{
    // The argument is a flag and not a fraction. Taking the clock once gives the objects of a pass
    // one common time.
    s_present_ns = on != 0 ? interp_now_ns() : 0;
}

int64_t moby_native_present_ns(void)
{
    return s_present_ns;
}

void moby_native_helpers_reset_for_test(void)
{
    s_sw = {};
    s_lod_count = 0;
    s_present_ns = 0;
    s_hold_valid = 0;
    s_miss_lines = 0;
    s_miss_window_us = 0;
}
