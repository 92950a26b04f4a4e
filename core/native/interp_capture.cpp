// core/native/interp_capture.cpp: the region registry, the three-snapshot ring with its hold
// and repeat rules, the time stamps, the run-ahead re-commit and the pair queries.
#include "core/native/interp_capture.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/log.h"
#include "core/host/base/pacer.h"
#include "core/native/game_objects.h"
#include "core/native/game_profile.h"
#include "core/native/interp_cuts.h"
#include "core/native/interp_objects.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/memory.h"
#include <cstdio>
#include <cstring>

// Copies chosen ranges of guest memory once a tick and keeps the last three distinct states, so
// that rendering can blend between them. Regions are registered first, interp_capture_init then
// fixes their offsets in a snapshot, and capture must also be enabled before interp_capture_tick
// does anything. Each tick is gathered in a staging buffer and compared with the newest snapshot,
// then either held back or committed to the ring. The queries read that ring through the shared
// latest index, and a discontinuity empties it so nothing blends across a jump.
static const char TAG[] = "interp";
enum : uint32_t {
    SNAPSHOTS = 3,
    FIRST_EXPECTED_STEP = 2,
    // Caps the learned step, so one long pause cannot make later unchanged ticks be held for more
    // than four ticks.
    MAX_EXPECTED_STEP = 4,
    ROLL_DBG_OFFSET = 40, // the camera's x position in this game's first region
    OBJECT_SLOTS = 4096,
    CAMERA_LENGTH = 272,
};

// Simulation thread only. Zero is the state at load: nothing registered, uninitialised.
struct Capture {
    InterpRegion rows[INTERP_MAX_REGIONS]; // the registry
    uint32_t row_count;
    // Borrowed, not copied. interp_register_regions points it at rows above, but count is taken at
    // that moment, so a row added later stays out of capture until the table is handed over again.
    const InterpRegion *table; // what interp_set_regions handed over
    uint32_t count;
    uint32_t laid; // rows the snapshots were laid out for at init
    bool init_ran, initialised, enabled;
    uint32_t latest;
    // The newest tick offered, held ones included, so it can run ahead of the latest snapshot's
    // tick. interp_capture_stalled measures that gap.
    uint32_t last_tick;
    // repeat tells whether the newest snapshot was committed although its bytes had not changed.
    bool captured_once, repeat;
    uint32_t expected_step;
    uint64_t captures, held;
    uint32_t resets;
    bool fixed_step;
    int64_t step_ns;
    uint64_t step_counter;
    int64_t pinned_ns;
    InterpSnapshot snaps[SNAPSHOTS];
    // A tick is assembled here first, so a held tick leaves the ring untouched.
    uint8_t staging[INTERP_MAX_SNAPSHOT_BYTES];
};
static Capture s_c;
static bool s_subscribed; // the state-restore subscription is made once per process

// ---- Registry ----

int32_t interp_region_add(const char *name, uint32_t address, uint32_t length, uint32_t flags)
{
    // Returns -1 for a missing name, a zero address or length, or a full registry. Duplicate names
    // are accepted, and interp_region_find then returns the first.
    if (!name || !address || !length || s_c.row_count >= INTERP_MAX_REGIONS) return -1;
    s_c.rows[s_c.row_count] = {name, address, length, flags};
    return (int32_t)s_c.row_count++;
}

int32_t interp_region_add_table(const InterpRegion rows[], uint32_t count)
{
    if (!rows) return -1;
    int32_t first = -1;
    // Rows that interp_region_add refuses are skipped, and rows beyond the registry's capacity are
    // dropped. The result is the index of the first row accepted, or -1 when none was.
    for (uint32_t i = 0; i < count && s_c.row_count < INTERP_MAX_REGIONS; i++) {
        const int32_t at = interp_region_add(rows[i].name, rows[i].address, rows[i].length,
                                             rows[i].flags);
        if (first < 0) first = at;
    }
    return first;
}

int32_t interp_region_find(const char *name)
{
    if (!name) return -1;
    for (uint32_t i = 0; i < s_c.row_count; i++)
        if (strcmp(s_c.rows[i].name, name) == 0) return (int32_t)i;
    return -1;
}

const InterpRegion *interp_regions(uint32_t *count)
{
    if (count) *count = s_c.row_count;
    return s_c.rows;
}

void interp_set_regions(const InterpRegion *table, uint32_t count)
{
    s_c.table = table;
    s_c.count = table ? count : 0;
}

void interp_register_regions(const InterpRegion rows[], uint32_t count, uint32_t camera_length,
                             InterpTickFn game_tick)
{
    const GameProfile &p = game_profile();
    // The camera goes in ahead of the game's rows. In an empty registry it therefore starts at
    // snapshot offset 0, which ROLL_DBG_OFFSET relies on.
    if (p.camera && camera_length && s_c.row_count < INTERP_MAX_REGIONS)
        interp_region_add("g_Camera", p.camera, camera_length, INTERP_REGION_RECOMMIT);
    interp_region_add_table(rows, count);
    interp_set_regions(s_c.rows, s_c.row_count);
    interp_obj_set_game_tick(game_tick);
    interp_obj_configure(interp_region_census_arm(interp_obj_tick_default), p.object_size, OBJECT_SLOTS);
}

// ---- Capture ----

int interp_capture_init(void)
{
    // Only the first call does the work; later calls return 0 at once.
    if (s_c.init_ran) return 0;
    s_c.init_ran = true;
    if (!s_subscribed) s_subscribed = discontinuity_subscribe(interp_on_discontinuity) == 0;
    if (!s_c.table || !s_c.count) {
        tindrel_logf(TD_LOG_INFO, TAG, "no game regions registered; capture disabled");
        s_c.initialised = true;
        return 0;
    }
    if (s_c.count > INTERP_MAX_REGIONS) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "region table has %u entries (max %u); bump TINDREL_INTERP_MAX_REGIONS",
                     s_c.count, (unsigned)INTERP_MAX_REGIONS);
        return 1;
    }
    uint32_t offsets[INTERP_MAX_REGIONS] = {};
    uint64_t total = 0; // in 64 bits: lengths near 2^32 wrap a 32-bit sum
    for (uint32_t i = 0; i < s_c.count; i++) {
        // Rows are packed end to end. With the camera's 272 bytes followed by this game's 676,
        // 208, 40 and 4, the offsets are 0, 272, 948, 1156 and 1196, and the total is 1200. Past
        // the cap the offset no longer matters, since the check below refuses the layout.
        offsets[i] = total <= INTERP_MAX_SNAPSHOT_BYTES ? (uint32_t)total : 0;
        total += s_c.table[i].length;
    }
    if (total > INTERP_MAX_SNAPSHOT_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "region total %llu bytes exceeds snapshot cap %u; "
                     "bump TINDREL_INTERP_MAX_SNAPSHOT_BYTES",
                     (unsigned long long)total, (unsigned)INTERP_MAX_SNAPSHOT_BYTES);
        return 1;
    }
    // All three snapshots get the same length and offsets, which is why row_bytes can consult
    // snaps[0] for any of them and for the staging buffer.
    for (InterpSnapshot &s : s_c.snaps) {
        memset(&s, 0, sizeof s);
        s.length = (uint32_t)total;
        memcpy(s.region_offsets, offsets, sizeof offsets);
    }
    s_c.laid = s_c.count;
    s_c.latest = 0;
    s_c.expected_step = FIRST_EXPECTED_STEP;
    s_c.initialised = true;
    tindrel_logf(TD_LOG_INFO, TAG, "initialised: %u regions, %u bytes/snapshot", s_c.count,
                 (unsigned)total);
    return 0;
}

void interp_capture_shutdown(void)
{
    s_c.initialised = false;
    s_c.enabled = false;
}

void interp_capture_enable(bool on) { s_c.enabled = on; }
bool interp_capture_enabled(void) { return s_c.enabled; }

void interp_capture_reset(void)
{
    // Clearing valid is enough; the old bytes stay but are not compared or handed out. The next
    // tick is committed without a comparison.
    for (InterpSnapshot &s : s_c.snaps) s.valid = 0;
    s_c.latest = 0;
    s_c.captured_once = false;
    s_c.expected_step = FIRST_EXPECTED_STEP;
    s_c.repeat = false;
    s_c.resets++;
}

void interp_on_discontinuity(void)
{
    interp_capture_reset();
    interp_obj_reset();
}

uint32_t interp_reset_count(void) { return s_c.resets; }

// Rows of the table the snapshots hold: the table may be handed over again after init, and
// only what init laid out fits.
static uint32_t rows_held(void) { return s_c.count < s_c.laid ? s_c.count : s_c.laid; }

// Where row i's bytes go in a snapshot, or null when they no longer fit there.
static uint8_t *row_bytes(uint8_t *base, uint32_t i)
{
    const uint32_t at = s_c.snaps[0].region_offsets[i];
    // The sum is taken in 64 bits so that a very large length cannot wrap round and appear to fit.
    return (uint64_t)at + s_c.table[i].length <= s_c.snaps[0].length ? base + at : nullptr;
}

// The host bytes of [addr, addr + length) when the whole range maps as one block, else null.
static const uint8_t *guest_range(uint32_t addr, uint32_t length)
{
    const uint8_t *first = (const uint8_t *)psx_guest_ptr(addr);
    if (!first || !length) return first;
    const uint64_t last_addr = (uint64_t)addr + length - 1;
    if (last_addr > 0xFFFFFFFFull) return nullptr;
    const uint8_t *last = (const uint8_t *)psx_guest_ptr((uint32_t)last_addr);
    // The range counts as one block when its last byte lies exactly length - 1 host bytes after
    // its first. The check above already refused ranges that run past the 32-bit address space.
    return last == first + (length - 1) ? first : nullptr;
}

static InterpSnapshot &latest_snap(void) { return s_c.snaps[s_c.latest]; }
// Adding 2 modulo 3 steps back one slot without going negative: with latest at 0, the previous
// snapshot is in slot 2.
static InterpSnapshot &previous_snap(void) { return s_c.snaps[(s_c.latest + 2) % SNAPSHOTS]; }

static int32_t word_at(const uint8_t *bytes, uint32_t length, uint32_t offset)
{
    int32_t v = 0;
    if (offset + 4 <= length) memcpy(&v, bytes + offset, 4);
    return v;
}

void interp_capture_tick(uint32_t tick, int64_t time_ns)
{
    if (!s_c.initialised || !s_c.enabled || !s_c.table || !s_c.count) return;
    s_c.last_tick = tick;
    s_c.captured_once = true;
    const uint32_t total = s_c.snaps[0].length;
    for (uint32_t i = 0; i < rows_held(); i++) {
        const InterpRegion &r = s_c.table[i];
        uint8_t *dst = row_bytes(s_c.staging, i);
        if (!dst) continue;
        const uint8_t *src = guest_range(r.address, r.length);
        if (src) memcpy(dst, src, r.length);
        else memset(dst, 0, r.length);
    }
    s_c.captures++;

    InterpSnapshot &last = latest_snap();
    bool repeat = false;
    if (last.valid) {
        const bool equal = total && memcmp(s_c.staging, last.bytes, total) == 0;
        if (!equal) {
            // The step is learned only from one change to the next; after a repeat, last.tick
            // marks the repeat and not the last change. Changes at ticks 10 and 13 give 3, and a
            // gap of 7 gives 4.
            if (!s_c.repeat && last.tick < tick) {
                const uint32_t step = tick - last.tick;
                s_c.expected_step = step < MAX_EXPECTED_STEP ? step : MAX_EXPECTED_STEP;
            }
        } else {
            const uint32_t need =
                s_c.expected_step > FIRST_EXPECTED_STEP ? s_c.expected_step : FIRST_EXPECTED_STEP;
            // Unchanged bytes are held until the expected step has passed, since the game may
            // simply not have updated yet. With a step of 2 and a snapshot at tick 10, tick 11 is
            // held and tick 12 is committed as a repeat, which makes the pair equal and brings
            // motion to rest. The first test also keeps the unsigned subtraction from wrapping.
            if (last.tick >= tick || tick - last.tick < need) {
                s_c.held++;
                return;
            }
            repeat = true;
        }
    }

    if (env_switch_on(ENV_CAP_ROLL_DBG)) {
        const int32_t before = last.valid ? word_at(last.bytes, total, ROLL_DBG_OFFSET) : 0;
        const int32_t after = word_at(s_c.staging, total, ROLL_DBG_OFFSET);
        fprintf(stderr, "[cap-roll f=%u tick=%u] r0X %d -> %d%s\n", tick, tick, before, after,
                before == after ? "  (CAM-DEGENERATE)" : "");
    }

    int64_t stamp = time_ns;
    // A fixed step ignores the caller's time, so stamps depend on the commits and not on the
    // clock. With a step of 1000 ns and no repeats, the first snapshots get 0, 1000 and 2000.
    if (s_c.fixed_step && s_c.step_ns > 0) {
        if (repeat) stamp = last.time_ns + s_c.step_ns;
        else stamp = (int64_t)s_c.step_counter++ * s_c.step_ns;
    }
    // Moves on to the oldest slot and overwrites it, so a snapshot pointer obtained from a query
    // must not be kept across later commits.
    s_c.latest = (s_c.latest + 1) % SNAPSHOTS;
    InterpSnapshot &s = latest_snap();
    s.tick = tick;
    s.time_ns = stamp;
    memcpy(s.bytes, s_c.staging, total);
    s.valid = 1;
    s_c.repeat = repeat;
}

void interp_set_fixed_step(bool on, int64_t step_ns)
{
    // The counter restarts only when the mode goes from off to on; changing step_ns while it is on
    // continues the count.
    if (on && !s_c.fixed_step) s_c.step_counter = 0;
    s_c.fixed_step = on;
    s_c.step_ns = step_ns;
}

bool interp_fixed_step_enabled(void) { return s_c.fixed_step; }
int64_t interp_fixed_step_ns(void) { return s_c.step_ns; }

void interp_set_fixed_now(int64_t ns) { s_c.pinned_ns = ns; }
int64_t interp_now_ns(void) { return s_c.pinned_ns ? s_c.pinned_ns : pacer_now_ns(); }

bool interp_ra_commit_wanted(void)
{
    if (!s_c.initialised || !s_c.enabled || !s_c.table || !s_c.count) return false;
    if (!env_switch_on(ENV_RA_CAM_COMMIT)) return false;
    for (uint32_t i = 0; i < s_c.count; i++)
        if (s_c.table[i].flags) return true;
    return false;
}

void interp_ra_commit(void)
{
    // Refreshes the newest snapshot in place, leaving its tick, time and ring position alone.
    // Unlike a tick capture, an unmapped region keeps its earlier bytes here.
    InterpSnapshot &s = latest_snap();
    if (!s.valid || !s_c.table) return;
    for (uint32_t i = 0; i < rows_held(); i++) {
        const InterpRegion &r = s_c.table[i];
        if (!(r.flags & INTERP_REGION_RECOMMIT)) continue;
        uint8_t *dst = row_bytes(s.bytes, i);
        const uint8_t *src = guest_range(r.address, r.length);
        if (dst && src) memcpy(dst, src, r.length);
    }
}

// ---- Queries ----

const InterpSnapshot *interp_latest_snapshot(void)
{
    if (!s_c.initialised) return nullptr;
    const InterpSnapshot &s = latest_snap();
    return s.valid ? &s : nullptr;
}

int64_t interp_latest_capture_time(void)
{
    const InterpSnapshot *s = interp_latest_snapshot();
    return s ? s->time_ns : 0;
}

bool interp_have_pair(void)
{
    if (!s_c.initialised || !s_c.enabled) return false;
    const InterpSnapshot &l = latest_snap(), &p = previous_snap();
    return l.valid && p.valid && l.length == p.length;
}

bool interp_pair_alpha(int64_t now_ns, int64_t period_ns, double *alpha,
                       const InterpSnapshot **previous, const InterpSnapshot **latest)
{
    if (!interp_have_pair() || period_ns <= 0) return false;
    const InterpSnapshot &p = previous_snap();
    // Time counts from the previous snapshot's stamp, and an earlier now gives 0. With that stamp
    // at 1000 and a period of 500, now 1250 gives 0.5, and anything from 1500 on gives 1.
    const int64_t since = now_ns > p.time_ns ? now_ns - p.time_ns : 0;
    double a = (double)since / (double)period_ns;
    if (a > 1) a = 1;
    if (alpha) *alpha = a;
    if (previous) *previous = &p;
    if (latest) *latest = &latest_snap();
    return true;
}

bool interp_triple_alpha(int64_t now_ns, int64_t period_ns, double *alpha,
                         const InterpSnapshot **oldest, const InterpSnapshot **previous,
                         const InterpSnapshot **latest)
{
    // Cleared before the pair check, so the caller sees null both on failure and when only two
    // snapshots exist. The previous and latest outputs are not written on failure.
    if (oldest) *oldest = nullptr;
    if (!interp_pair_alpha(now_ns, period_ns, alpha, previous, latest)) return false;
    const InterpSnapshot &o = s_c.snaps[(s_c.latest + 1) % SNAPSHOTS];
    if (oldest && o.valid) *oldest = &o;
    return true;
}

bool interp_capture_stalled(void)
{
    if (!s_c.initialised || !s_c.enabled || !s_c.captured_once) return false;
    const InterpSnapshot &l = latest_snap(), &p = previous_snap();
    if (!l.valid || l.tick >= s_c.last_tick) return false;
    const uint32_t lag = s_c.last_tick - l.tick;
    if (!p.valid) return lag > 1;
    const uint32_t step = l.tick > p.tick ? l.tick - p.tick : 1;
    // Stalled means the newest snapshot lags by more than the gap between the last two. With
    // snapshots at ticks 8 and 10, tick 12 is still normal and tick 13 is a stall.
    return lag > step;
}

uint64_t interp_capture_count(void) { return s_c.captures; }
uint64_t interp_held_count(void) { return s_c.held; }

void interp_capture_reset_for_tests(void)
{
    memset(&s_c, 0, sizeof s_c);
    // Kept outside Capture, so the memset does not reach it; clearing it makes the next init
    // subscribe again.
    s_subscribed = false;
}

// ---- This game's regions ----

// The game's symbol names; flag 1 re-commits the game state after run-ahead.
static const InterpRegion KELTO_REGIONS[] = {
    {"g_Kelto", kelto_hero_address, 676, 0},
    {"g_KeltoFlame", kelto_hero_flame_address, 208, 0},
    {"g_KeltoShadow", kelto_hero_shadow_address, 40, 0},
    {"g_GameState", kelto_game_state_address, 4, INTERP_REGION_RECOMMIT},
};

void kelto_register_interp_regions(void)
{
    // Has to run before interp_capture_init, which otherwise finds no table and leaves capture
    // without regions. The camera row is added from the profile's address, so it is not listed in
    // KELTO_REGIONS.
    interp_register_regions(KELTO_REGIONS, sizeof KELTO_REGIONS / sizeof KELTO_REGIONS[0],
                            CAMERA_LENGTH, kelto_capture_tick_objects);
}
