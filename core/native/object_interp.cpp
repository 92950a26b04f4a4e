// core/native/object_interp.cpp: the level-object, special-object, particle and effect legs of
// the objects step, the hold-or-live decision of unpaired objects and the restore.
#include "core/native/object_interp.h"
#include "core/host/base/game_addresses.h"
#include "core/native/record_fields.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_objects.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_cuts.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Moves tracked records to an in-between instant by blending two snapshots, one group after
// another, and later undoes whatever landed in guest RAM. For each record the pass finds its
// snapshot pair, rejects pairs that must not be blended, saves the live bytes and writes the
// result to a staged copy or, failing that, to the live record. The saved arrays and their counts
// carry that knowledge to the restore and then to the bracket check, so the three must run in that
// order, before another pass resets the counts. The effect record is written straight into guest
// RAM.
enum : uint32_t {
    OBJECT_POOL = kelto_object_pool_address,
    OBJECT_POSITION = 12,
    OBJECT_CLASS = 54,
    OBJECT_STATE = 72,
    SPECIALS = kelto_hud_lo_address,
    SPECIAL_COUNT = 12,
    PARTICLE_LIST = kelto_particle_list_address,
    PARTICLE_BYTES = 32,
    PARTICLE_WALK = 320,
    EFFECT = kelto_star_effect_address,
    EFFECT_BYTES = 44,
    CAMERA = kelto_camera_proj_address,
};

// Limits are squared so that distances compare without a root. The tests use a strict
// greater-than, so a step of exactly 5000 units is still blended.
constexpr double FAR_SQUARED = 25000000.0;     // 5000 units
constexpr double SPECIAL_SQUARED = 262144.0;   // 512 units
// Also squared: 300 units is the longest particle step that is blended, and a particle counts as
// moving above 2 units.
constexpr double PARTICLE_FAR_SQUARED = 90000.0;
constexpr double PARTICLE_MOVING_SQUARED = 4.0;
// The test returns while the elapsed time is at most this, so a line needs a full 1000000000 ns.
constexpr int64_t STATS_EVERY_NS = 999999999;

// All the bytes are kept even when staged is set; the restore then skips the entry, but the
// bracket check still compares it.
struct SavedObject {
    uint32_t address;
    uint8_t staged;
    uint8_t bytes[KELTO_OBJECT_BYTES];
};
// The two words are record bytes 4 to 11. The coordinates end at byte 9, so word2 also carries two
// bytes that must survive unchanged.
struct SavedParticle {
    uint32_t address, word1, word2;
    uint8_t staged;
};
// Indexes into s_stats. Their order is also the layout that object_interp_particle_stats hands
// out, so the two change together.
enum { P_LERP, P_MOVING, P_NOPREV, P_CLASSCHG, P_CLASSCHG_MOVING, P_LIFESTALL, P_LIFESTALL_MOVING, P_FAR };

static SavedObject s_objects[OBJECT_INTERP_SAVED_MAX];
static uint32_t s_object_count;
static SavedParticle s_particles[OBJECT_INTERP_PARTICLES_MAX];
static uint32_t s_particle_count;
static uint8_t s_effect[EFFECT_BYTES];
static bool s_effect_written;
static uint32_t s_stats[8];
static int64_t s_stats_time;
static bool s_stats_started;

// Maps a guest range to host memory, or gives null unless its first and last bytes lie exactly
// length - 1 apart in host memory. The end is computed in 64 bits so it cannot wrap: 0xFFFFFFF0
// with 88 bytes ends at 0x100000047 and is refused.
static uint8_t *span(uint32_t addr, uint32_t length)
{
    uint8_t *first = (uint8_t *)psx_guest_ptr(addr);
    if (!first || length <= 1) return first;
    const uint64_t last = (uint64_t)addr + length - 1;
    if (last > 0xFFFFFFFFull) return nullptr;
    return (uint8_t *)psx_guest_ptr((uint32_t)last) == first + (length - 1) ? first : nullptr;
}

static void put32(uint8_t *p, uint32_t offset, int32_t v) { memcpy(p + offset, &v, 4); }

// The cast truncates toward zero, so adding half with the value's own sign rounds halves outward:
// 2.5 gives 3 and -2.5 gives -3.
static int32_t round_away(double v)
{
    return (int32_t)(v < 0 ? v - 0.5 : v + 0.5);
}

static double clamp(double v, double low, double high)
{
    return v < low ? low : v > high ? high : v;
}

static void position(const uint8_t *record, uint32_t offset, int32_t out[3])
{
    for (uint32_t i = 0; i < 3; i++) out[i] = s32_at(record, offset + 4 * i);
}

// Each coordinate becomes a double before the subtraction, since the difference of two 32-bit
// values can overflow an int32_t.
static double squared(const int32_t a[3], const int32_t b[3])
{
    double d2 = 0;
    for (uint32_t i = 0; i < 3; i++) {
        const double d = (double)b[i] - (double)a[i];
        d2 += d * d;
    }
    return d2;
}

// The strict comparison keeps a zero or negative interval from reaching the division in alpha_of.
static bool times_qualify(const InterpRecord *r)
{
    return r->previous_time_ns != 0 && r->current_time_ns > r->previous_time_ns;
}

// Time is counted from the current snapshot, not the previous one, so alpha 0 shows the previous
// state at the moment the current one was taken. With a period of 33 ms, a present 11 ms after the
// current snapshot gets 1/3.
static double alpha_of(const InterpRecord *r, int64_t now)
{
    return (double)(now - r->current_time_ns) / canon_period_ns(r->previous_time_ns, r->current_time_ns);
}

// The live record saved and staged: the copy to write, else the live bytes; null when full.
static uint8_t *save_object(uint32_t address, uint8_t *live)
{
    if (s_object_count >= OBJECT_INTERP_SAVED_MAX) return nullptr;
    SavedObject &s = s_objects[s_object_count++];
    s.address = address;
    // The copy must come before any write, because the caller may be given the live record itself
    // to change.
    memcpy(s.bytes, live, KELTO_OBJECT_BYTES);
    uint8_t *staged = (uint8_t *)subtick_view_stage(address, KELTO_OBJECT_BYTES);
    s.staged = staged != nullptr;
    return staged ? staged : live;
}

const char *canon_stage_object(uint32_t address, const uint8_t *live, const InterpRecord *rec, int64_t now_ns,
                               int32_t kind)
{
    // Positions stay zero when the snapshot is missing or too short, or when there are no live
    // bytes; the census then receives those zeros.
    int32_t p[3] = {}, l[3] = {};
    if (rec && rec->previous && rec->length >= OBJECT_POSITION + 12) position(rec->previous, OBJECT_POSITION, p);
    if (live) position(live, OBJECT_POSITION, l);
    const char *verdict = nullptr;
    if (!interp_pair_fresh(rec))
        verdict = "stale";
    else if (alpha_of(rec, now_ns) >= 1.0)
        verdict = "alpha1";
    else {
        uint8_t *staged = (uint8_t *)subtick_view_stage(address, KELTO_OBJECT_BYTES);
        if (!staged)
            verdict = "unstaged";
        else {
            // The whole snapshot is copied, not just the position, so the object's other fields
            // match the place it is held at. A snapshot shorter than the record leaves the rest of
            // the staged copy as it was.
            memcpy(staged, rec->previous, rec->length < (uint32_t)KELTO_OBJECT_BYTES ? rec->length : (uint32_t)KELTO_OBJECT_BYTES);
            // Both ends are the previous position, so the stored motion stands still whatever
            // fraction is applied to it.
            canon_store_lerp_position(address, p, p, 0.0);
            cut_census_count((uint32_t)kind, address, 1, "hold", p, p);
            return "hold";
        }
    }
    cut_census_count((uint32_t)kind, address, 0, verdict, p, l);
    return verdict;
}

// The fallback of -1 traces nothing, 0xFFFF traces every class, and another non-negative value
// traces just the class equal to it.
static bool postrace_wanted(uint16_t cls)
{
    const int64_t want = env_switch_int(ENV_MOBY_POSTRACE_CLS, -1);
    if (want < 0) return false;
    return want == 0xFFFF || want == (int64_t)cls;
}

static void postrace_line(uint32_t address, bool hermite, double a, const int32_t out[3])
{
    double cam[3] = {0, 0, 0};
    const int found = canon_lookup_position(CAMERA, cam);
    fprintf(stderr,
            "[moby-lerp f=%u] m=%08x herm=%d a=%.3f out=(%d,%d,%d) cam=%d(%.1f,%.1f,%.1f) rel=(%.1f,%.1f,%.1f)\n",
            tindrel_frame, address, hermite ? 1 : 0, a, out[0], out[1], out[2], found, cam[0], cam[1], cam[2],
            out[0] - cam[0], out[1] - cam[1], out[2] - cam[2]);
}

// One level object or drawn moby with its tracked record.
static void level_object(uint32_t address, uint8_t *live, const InterpRecord *rec, int64_t t)
{
    // The length must reach the state byte at 72, which also covers the position and class read
    // below.
    if (!rec || !rec->pair_valid || rec->length < OBJECT_STATE + 1) return;
    // A different class means the slot no longer holds the same kind of object, so a blend would
    // slide one object into another's place.
    if (u16_at(rec->previous, OBJECT_CLASS) != u16_at(rec->current, OBJECT_CLASS)) {
        canon_stage_object(address, live, rec, t, CUT_KIND_CLASS);
        return;
    }
    if (!times_qualify(rec)) return;
    // Unlike the other groups, level objects may run backward past the previous snapshot, by at
    // most 35% of the step: from 100 to 200 with alpha -0.35 gives 65. The upper limit stops them
    // at the current snapshot.
    const double a = clamp(alpha_of(rec, t), -0.35, 1.0);
    int32_t p[3], c[3], o[3] = {}, out[3];
    position(rec->previous, OBJECT_POSITION, p);
    position(rec->current, OBJECT_POSITION, c);
    if (squared(p, c) > FAR_SQUARED) {
        canon_stage_object(address, live, rec, t, CUT_KIND_TELEPORT);
        return;
    }
    uint8_t *target = save_object(address, live);
    if (!target) return;
    bool hermite = false;
    // The curve needs a third snapshot and a step from older to previous that is itself no jump.
    // Backward alphas and lead objects stay linear.
    if (rec->older_valid && !env_switch_on(ENV_INTERP_LINEAR) && a >= 0) {
        position(rec->older, OBJECT_POSITION, o);
        hermite = squared(o, p) <= FAR_SQUARED && !canon_object_is_lead(address);
    }
    if (hermite) {
        canon_hermite_s32(out, o, p, c, 0, a);
        // The same end points and alpha are stored as were used for the written position, so a
        // lookup by address can follow this object's motion.
        canon_store_hermite_position(address, o, p, c, a);
    } else {
        for (uint32_t i = 0; i < 3; i++) out[i] = round_away(p[i] + ((double)c[i] - p[i]) * a);
        canon_store_lerp_position(address, p, c, a);
    }
    for (uint32_t i = 0; i < 3; i++) put32(target, OBJECT_POSITION + 4 * i, out[i]);
    if (postrace_wanted(u16_at(live, OBJECT_CLASS))) postrace_line(address, hermite, a, out);
}

// Walks the pool first and then the drawn list, with one shared budget of looked-at records. The
// pool walk leaves [first, end) as the range already handled, which the second walk uses to avoid
// treating a pool object twice.
static void level_objects(int64_t t)
{
    uint32_t looked = 0, first = 0, end = 0;
    const uint32_t *pool_word = (const uint32_t *)span(OBJECT_POOL, 4);
    if (pool_word) memcpy(&first, pool_word, 4);
    end = first;
    if (first & 0x80000000u)
        for (; looked < OBJECT_INTERP_LOOKED_MAX && s_object_count < OBJECT_INTERP_SAVED_MAX; looked++) {
            uint8_t *live = span(end, KELTO_OBJECT_BYTES);
            // State 0xFF ends the pool. Other states with the top bit set are skipped below, but
            // the walk goes on past them.
            if (!live || live[OBJECT_STATE] == 0xFF) break;
            if ((int8_t)live[OBJECT_STATE] >= 0) level_object(end, live, interp_obj_find(end), t);
            end += KELTO_OBJECT_BYTES;
        }
    const uint32_t *drawn = nullptr;
    const int32_t n = canon_drawn_list(&drawn);
    for (int32_t i = 0; i < n && looked < OBJECT_INTERP_LOOKED_MAX && s_object_count < OBJECT_INTERP_SAVED_MAX;
         i++) {
        const uint32_t a = drawn[i];
        if ((first & 0x80000000u) && a >= first && a < end) continue;
        looked++;
        uint8_t *live = span(a, KELTO_OBJECT_BYTES);
        // Drawn objects are looked up by kelto_object_key, while pool objects are looked up by
        // their plain address.
        if (live && (int8_t)live[OBJECT_STATE] >= 0) level_object(a, live, interp_obj_find(kelto_object_key(a)), t);
    }
}

static void special_objects(int64_t t)
{
    for (uint32_t k = 0; k < SPECIAL_COUNT && s_object_count < OBJECT_INTERP_SAVED_MAX; k++) {
        const uint32_t address = SPECIALS + KELTO_OBJECT_BYTES * k;
        uint8_t *live = span(address, KELTO_OBJECT_BYTES);
        const InterpRecord *rec = live ? interp_obj_find(address) : nullptr;
        if (!rec || !rec->pair_valid || !times_qualify(rec) || rec->length < OBJECT_POSITION + 12) continue;
        // The loop condition has already ensured a free slot, so this cannot be null.
        uint8_t *target = save_object(address, live);
        const double a = clamp(alpha_of(rec, t), 0.0, 1.0);
        int32_t p[3], c[3];
        position(rec->previous, OBJECT_POSITION, p);
        position(rec->current, OBJECT_POSITION, c);
        if (squared(p, c) > SPECIAL_SQUARED) continue;
        for (uint32_t i = 0; i < 3; i++)
            put32(target, OBJECT_POSITION + 4 * i, round_away(p[i] + ((double)c[i] - p[i]) * a));
    }
}

static void particle_position(const uint8_t *r, int32_t out[3])
{
    out[0] = s16_at(r, 4);
    out[1] = s16_at(r, 6);
    out[2] = s16_at(r, 8);
}

// Walks up to 320 slots until byte 1 reads 0xFF, skipping slots with its top bit set. A particle
// that fails a pairing test keeps its live position, and most of those refusals are counted by
// reason.
static void particles(int64_t t)
{
    uint32_t first = 0;
    const uint8_t *w = span(PARTICLE_LIST, 4);
    if (w) memcpy(&first, w, 4);
    if (first & 0x80000000u)
        for (uint32_t i = 0; i < PARTICLE_WALK && s_particle_count < OBJECT_INTERP_PARTICLES_MAX; i++) {
            const uint32_t address = first + PARTICLE_BYTES * i;
            uint8_t *live = span(address, PARTICLE_BYTES);
            if (!live || live[1] == 0xFF) break;
            if (live[1] & 0x80) continue;
            const InterpRecord *rec = interp_obj_find(address);
            if (!rec || !rec->pair_valid || rec->length < 12) {
                s_stats[P_NOPREV]++;
                continue;
            }
            if (!times_qualify(rec)) continue;
            const double a = clamp(alpha_of(rec, t), 0.0, 1.0);
            int32_t p[3], c[3];
            particle_position(rec->previous, p);
            particle_position(rec->current, c);
            const double d2 = squared(p, c);
            const bool moving = d2 > PARTICLE_MOVING_SQUARED;
            // The compared halfword includes byte 1, the state byte tested above, so a change of
            // state also counts as a class change.
            if (u16_at(rec->previous, 0) != u16_at(rec->current, 0)) {
                s_stats[P_CLASSCHG]++;
                if (moving) s_stats[P_CLASSCHG_MOVING]++;
                continue;
            }
            // Byte 2 may stay equal or rise between snapshots. A drop, such as 5 to 3, leaves the
            // particle live.
            if (rec->current[2] < rec->previous[2]) {
                s_stats[P_LIFESTALL]++;
                if (moving) s_stats[P_LIFESTALL_MOVING]++;
                continue;
            }
            // Counted before the distance test, so lerp includes the far ones: lerp=10 with far=2
            // means 8 particles were written.
            s_stats[P_LERP]++;
            if (moving) s_stats[P_MOVING]++;
            if (d2 > PARTICLE_FAR_SQUARED) {
                s_stats[P_FAR]++;
                continue;
            }
            SavedParticle &s = s_particles[s_particle_count++];
            s.address = address;
            memcpy(&s.word1, live + 4, 4);
            memcpy(&s.word2, live + 8, 4);
            uint8_t *staged = (uint8_t *)subtick_view_stage(address, PARTICLE_BYTES);
            s.staged = staged != nullptr;
            uint8_t *target = staged ? staged : live;
            int32_t q[3];
            for (uint32_t k = 0; k < 3; k++) q[k] = round_away(p[k] + ((double)c[k] - p[k]) * a);
            // Masking x keeps its sign bits out of y: x = -1 and y = 2 pack to 0x0002FFFF. The
            // second word takes its upper half from the live bytes.
            const uint32_t w1 = ((uint32_t)q[0] & 0xFFFFu) | (uint32_t)q[1] << 16;
            const uint32_t w2 = (s.word2 & 0xFFFF0000u) | ((uint32_t)q[2] & 0xFFFFu);
            memcpy(target + 4, &w1, 4);
            memcpy(target + 8, &w2, 4);
        }
    // Counting goes on with the switch off; only the printing and clearing depend on it. The first
    // call with it on merely starts the timer, so the first line includes earlier counts.
    if (!env_switch_on(ENV_PART_INTERP_DBG)) return;
    if (!s_stats_started) {
        s_stats_started = true;
        s_stats_time = t;
        return;
    }
    if (t - s_stats_time <= STATS_EVERY_NS) return;
    fprintf(stderr,
            "[part-interp f=%u] lerp=%ld (moving=%ld) noprev=%ld classchg=%ld (mov=%ld) lifestall=%ld (mov=%ld) "
            "far=%ld\n",
            tindrel_frame, (long)s_stats[P_LERP], (long)s_stats[P_MOVING], (long)s_stats[P_NOPREV],
            (long)s_stats[P_CLASSCHG], (long)s_stats[P_CLASSCHG_MOVING], (long)s_stats[P_LIFESTALL],
            (long)s_stats[P_LIFESTALL_MOVING], (long)s_stats[P_FAR]);
    memset(s_stats, 0, sizeof s_stats);
    s_stats_time = t;
}

// Columns 0 and 2 of a 3 x 3 matrix back to length 4096 (column 1 stays as lerped).
static void unit_columns(double m[9])
{
    for (uint32_t c = 0; c <= 2; c += 2) {
        const double len = std::sqrt(m[c] * m[c] + m[3 + c] * m[3 + c] + m[6 + c] * m[6 + c]);
        // A column this short has no usable direction, and dividing by its length could blow it
        // up. Otherwise blending has shortened it: halfway between columns 90 degrees apart the
        // length is about 2896, and the factor 1.414 brings back 4096.
        if (len <= 1.0) continue;
        for (uint32_t r = 0; r < 3; r++) m[3 * r + c] *= 4096.0 / len;
    }
}

static void effect_record(void)
{
    uint8_t *live = span(EFFECT, EFFECT_BYTES);
    const InterpRecord *rec = live ? interp_obj_find(EFFECT) : nullptr;
    // The record test comes first because rec is also null when live is, which keeps the read of
    // the live bytes from touching a null pointer.
    if (!rec || s32_at(live, 0) == 0 || !rec->pair_valid || !times_qualify(rec) || rec->length < EFFECT_BYTES) return;
    const uint8_t *pr = rec->previous, *cr = rec->current;
    if (s32_at(pr, 0) == 0 || s32_at(cr, 0) == 0) return;
    int32_t p[3], c[3];
    position(pr, 4, p);
    position(cr, 4, c);
    if (squared(p, c) > FAR_SQUARED) return;
    // Compares the first matrix column of both snapshots. A result of zero or less means a turn of
    // 90 degrees or more, where blending can shrink the column to nothing: opposite columns cancel
    // at alpha 0.5.
    double dot = 0;
    for (uint32_t r = 0; r < 3; r++) dot += (double)s16_at(pr, 16 + 6 * r) * (double)s16_at(cr, 16 + 6 * r);
    if (dot <= 0) return;
    const double a = clamp(alpha_of(rec, interp_now_ns()), 0.0, 1.0);
    // The copy and the flag precede the first write, since the restore relies on both to undo it.
    memcpy(s_effect, live, EFFECT_BYTES);
    s_effect_written = true;
    for (uint32_t i = 0; i < 3; i++) put32(live, 4 + 4 * i, p[i] + round_away(((double)c[i] - p[i]) * a));
    double m[9];
    for (uint32_t i = 0; i < 9; i++) {
        const double x = s16_at(pr, 16 + 2 * i), y = s16_at(cr, 16 + 2 * i);
        m[i] = x + (y - x) * a;
    }
    // Lengths are corrected while the values are still doubles, so rounding to 16 bits happens
    // once.
    unit_columns(m);
    for (uint32_t i = 0; i < 9; i++) {
        const int16_t v = (int16_t)round_away(m[i]);
        memcpy(live + 16 + 2 * i, &v, 2);
    }
    put32(live, 36, s32_at(pr, 36) + round_away(((double)s32_at(cr, 36) - s32_at(pr, 36)) * a));
    // With alpha between 0 and 1 the result stays between the two bytes: 200 to 100 at 0.25 gives
    // 175.
    live[43] = (uint8_t)(pr[43] + round_away(((double)cr[43] - pr[43]) * a));
}

// Clearing the counts discards the saved bytes without writing them back, so the previous present
// must have been restored by now.
void object_interp_pass(void)
{
    s_object_count = 0;
    s_particle_count = 0;
    s_effect_written = false;
    const int64_t t = interp_now_ns();
    level_objects(t);
    special_objects(t);
    particles(interp_now_ns());
    effect_record();
}

// The counts are left alone, so the bracket check can still read the entries. Staged entries are
// skipped because their live bytes were never the write target.
void object_interp_restore(void)
{
    for (uint32_t i = 0; i < s_object_count; i++) {
        uint8_t *live = s_objects[i].staged ? nullptr : span(s_objects[i].address, KELTO_OBJECT_BYTES);
        if (live) memcpy(live, s_objects[i].bytes, KELTO_OBJECT_BYTES);
    }
    for (uint32_t i = 0; i < s_particle_count; i++) {
        uint8_t *live = s_particles[i].staged ? nullptr : span(s_particles[i].address, PARTICLE_BYTES);
        if (!live) continue;
        memcpy(live + 4, &s_particles[i].word1, 4);
        memcpy(live + 8, &s_particles[i].word2, 4);
    }
    uint8_t *effect = s_effect_written ? span(EFFECT, EFFECT_BYTES) : nullptr;
    if (effect) memcpy(effect, s_effect, EFFECT_BYTES);
}

uint32_t object_interp_saved_count(void)
{
    return s_object_count;
}

// Staged entries are compared too, which also reveals live bytes that changed although the pass
// wrote elsewhere.
void object_interp_bracket_check(void)
{
    for (uint32_t i = 0; i < s_object_count; i++) {
        const uint8_t *live = span(s_objects[i].address, KELTO_OBJECT_BYTES);
        if (live && memcmp(live, s_objects[i].bytes, KELTO_OBJECT_BYTES) != 0)
            fprintf(stderr, "[bracket-check f=%u] RESTORE MISMATCH moby@%08x\n", tindrel_frame, s_objects[i].address);
    }
    for (uint32_t i = 0; i < s_particle_count; i++) {
        const uint8_t *live = span(s_particles[i].address, PARTICLE_BYTES);
        if (live && (memcmp(live + 4, &s_particles[i].word1, 4) != 0 || memcmp(live + 8, &s_particles[i].word2, 4) != 0))
            fprintf(stderr, "[bracket-check f=%u] RESTORE MISMATCH particle@%08x\n", tindrel_frame,
                    s_particles[i].address);
    }
}

// The counts run since the last printed debug line or test reset, not since the last pass.
void object_interp_particle_stats(uint32_t out[8])
{
    memcpy(out, s_stats, sizeof s_stats);
}

void object_interp_reset_for_tests(void)
{
    s_object_count = 0;
    s_particle_count = 0;
    s_effect_written = false;
    memset(s_stats, 0, sizeof s_stats);
    s_stats_time = 0;
    s_stats_started = false;
}
