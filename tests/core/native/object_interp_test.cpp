// The objects step of a present on the kit's guest image, with tracked snapshots at pinned
// times: each family's alpha and limits, the hold-or-live verdicts of unpaired objects, the
// particle rules, the effect record's matrix, the lead objects, the 1,024-object cap, and guest
// RAM restored exactly with the view on and off.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_objects.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_cuts.h"
#include "core/native/interp_objects.h"
#include "core/native/object_interp.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_objects.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const uint32_t POOL = 0x80120000u;
// Lies 0x10000 bytes after POOL, room for 744 object records of 88 bytes. The test with 1,025
// objects runs past this address and so sets up no particle list; a test that needs both must stay
// below that number.
const uint32_t PARTICLES = 0x80130000u;
const uint32_t SPECIAL = 0x80077FECu;
const uint32_t EFFECT = 0x80076248u;
const int64_t PERIOD = 1000000;       // the tests' tick period
// Ticks follow each other one period apart. With snapshots at T1 and T2, a present at T2 shows the
// T1 state and one at T2 + PERIOD shows the T2 state.
const int64_t T1 = 10 * PERIOD, T2 = 11 * PERIOD, T3 = 12 * PERIOD;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

struct Obj {
    // An object record as raw guest bytes: x is a 32-bit value at byte 12 and the class a 16-bit
    // value at byte 54. The rest stays zero unless a test fills it.
    uint8_t b[88];
};
Obj object_at(uint16_t cls, int32_t x)
{
    Obj o = {};
    memcpy(o.b + 12, &x, 4);
    memcpy(o.b + 54, &cls, 2);
    return o;
}
// Reads through the view, so it gives the staged position while a view is open and the value in
// guest RAM when none is.
int32_t x_of(uint32_t addr)
{
    int32_t v;
    subtick_view_read(addr + 12, &v, 4);
    return v;
}

// Sets up guest memory, the snapshot tracker and a pinned clock. A test writes the live objects,
// feeds their snapshots through ticks, pins the time with now_at_alpha, runs object_interp_pass
// and reads back what a draw would see. The live object normally equals the newest snapshot, so an
// untouched object shows its current position.
class ObjectInterp : public ::testing::Test {
protected:
    // Some tests call this again between cases without a TearDown, so whatever a case can change
    // has to be reset here as well.
    void SetUp() override
    {
        gf_reset();
        interp_obj_reset_for_tests();
        interp_cuts_reset_for_tests();
        object_interp_reset_for_tests();
        game_objects_reset_for_tests();
        subtick_view_reset_for_tests();
        canon_path_ops() = CanonPathOps{};
        canon_set_tick_period_ns(PERIOD);
        interp_obj_configure(interp_obj_tick_default, 0, 0);
        ASSERT_TRUE(interp_obj_alloc());
        canon_positions_clear();
        canon_set_interp_on(1);
        gf_object_pool(POOL);
    }
    void TearDown() override
    {
        // Several tests end with their view still open, so it is closed here before the rest is
        // reset.
        subtick_view_end(gf_cpu());
        canon_set_interp_on(0);
        interp_set_fixed_now(0);
        host_set_tick_capture_ns(0);
        // The period is shared state: left at the tests' one millisecond, it would give later
        // tests in the same program wrong alphas.
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        interp_obj_reset_for_tests();
        canon_path_ops() = CanonPathOps{};
        unsetenv("TINDREL_INTERP_LINEAR");
        unsetenv("TINDREL_PART_INTERP_DBG");
        env_switches_reread();
    }
    // Tracker ticks: for each time, the records of every key.
    static void ticks(const std::vector<int64_t> &times,
                      const std::vector<std::pair<uint32_t, std::vector<std::vector<uint8_t>>>> &objects)
    {
        // Tick k captures record k of each object, so each object needs at least as many records
        // as there are times. The capture time is set before the tick begins, so that the tick's
        // snapshots are stamped with it.
        for (size_t k = 0; k < times.size(); k++) {
            host_set_tick_capture_ns(times[k]);
            interp_obj_begin_tick();
            for (const auto &o : objects)
                interp_obj_capture(o.first, o.second[k].data(), (uint32_t)o.second[k].size());
            interp_obj_end_tick();
        }
    }
    static std::vector<uint8_t> bytes(const Obj &o) { return std::vector<uint8_t>(o.b, o.b + 88); }
    // Pairs a tracker key with its records, one per tick and oldest first. For pool objects the
    // key is the guest address.
    typedef std::vector<std::pair<uint32_t, std::vector<std::vector<uint8_t>>>> Tracked;
    // A pool of n objects of class 1 moving from x0 to x1, ended by the pool's end marker; their
    // two snapshots, for ticks.
    static Tracked pool(uint32_t n, int32_t x0, int32_t x1)
    {
        Tracked objects;
        // The live object is written at x1, the position of its newest snapshot. The end marker
        // takes one more record after the last object, so n objects need room for n + 1.
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t a = POOL + 88 * i;
            const int32_t pos[3] = {x1, 0, 0};
            gf_object(a, 1, 0, pos);
            objects.push_back({a, {bytes(object_at(1, x0)), bytes(object_at(1, x1))}});
        }
        gf_object(POOL + 88 * n, 0, -1);
        return objects;
    }
    static void moving_pool(uint32_t n, int32_t x0, int32_t x1) { ticks({T1, T2}, pool(n, x0, x1)); }
    // Alpha counts periods after T2, the newest tick: 0.25 gives T2 + 250,000 ns, a quarter of the
    // way from the T1 snapshot to the T2 one. Values below 0 and above 1 are allowed, to test the
    // limits.
    static void now_at_alpha(double a) { interp_set_fixed_now(T2 + (int64_t)std::llround(a * PERIOD)); }
};

TEST_F(ObjectInterp, AlphaPerFamily)
{
    Tracked tracked = pool(1, 0, 1000);
    const int32_t spos[3] = {400, 0, 0}; // within the special objects' 512 units
    gf_object(SPECIAL, 1, 0, spos);
    gf_particle_list(PARTICLES);
    gf_particle(PARTICLES, 1, 0, 5, 100, 0, 0);
    // This record closes the list and is not counted as a particle; the statistics tests rely on
    // that when they expect one count per pass.
    gf_particle(PARTICLES + 32, 0, 0xFF, 0, 0, 0, 0);
    std::vector<uint8_t> p0(32, 0), p1(32, 0);
    // Byte 2 is the life byte, the same in both records because a falling one stops the
    // interpolation. Byte 4 is the low byte of the 16-bit x.
    p0[2] = p1[2] = 5;
    p1[4] = 100;
    tracked.push_back({SPECIAL, {bytes(object_at(1, 0)), bytes(object_at(1, 400))}});
    tracked.push_back({PARTICLES, {p0, p1}});
    ticks({T1, T2}, tracked);
    struct Case {
        double alpha;
        int32_t level, special, particle;
    } cases[] = {{-0.5, -350, 0, 0}, {0.25, 250, 100, 25}, {1.5, 1000, 400, 100}};
    // Pool objects may run back before the older snapshot, but only to alpha -0.35: -0.5 gives
    // -350 of 1000. Special objects and particles stop at 0, and all three families stop at 1. At
    // 0.25 they show 250 of 1000, 100 of 400 and 25 of 100.
    for (const Case &c : cases) {
        canon_positions_clear();
        subtick_view_begin(gf_cpu());
        now_at_alpha(c.alpha);
        object_interp_pass();
        EXPECT_EQ(x_of(POOL), c.level) << c.alpha;
        EXPECT_EQ(x_of(SPECIAL), c.special) << c.alpha;
        int16_t px;
        subtick_view_read(PARTICLES + 4, &px, 2);
        EXPECT_EQ(px, c.particle) << c.alpha;
        object_interp_restore();
        subtick_view_end(gf_cpu());
    }
    double out[3];
    // The table was cleared before each case, so this is the entry of the last one, at alpha
    // limited to 1. It outlives the restore of the object itself.
    ASSERT_EQ(canon_lookup_position(POOL, out), 1);
    EXPECT_DOUBLE_EQ(out[0], 1000.0);
    EXPECT_EQ(canon_lookup_position(SPECIAL, out), 0); // no position-table entry
}

TEST_F(ObjectInterp, FarMovesGoToTheHoldDecision)
{
    struct Case {
        int32_t to;
        int32_t shown;
        uint32_t holds;
    } cases[] = {{5000, 2500, 0}, {5001, 0, 1}};
    for (const Case &c : cases) {
        SetUp();
        moving_pool(1, 0, c.to);
        subtick_view_begin(gf_cpu());
        now_at_alpha(0.5);
        object_interp_pass();
        EXPECT_EQ(x_of(POOL), c.shown) << c.to;
        EXPECT_EQ(cut_census_holds(CUT_KIND_TELEPORT), c.holds) << c.to;
        // A held object is not among the saved ones; the count covers those the pass interpolated.
        EXPECT_EQ(object_interp_saved_count(), c.holds ? 0u : 1u);
        subtick_view_end(gf_cpu());
    }
}

TEST_F(ObjectInterp, StageObjectVerdicts)
{
    const Obj live = object_at(1, 700);
    struct Case {
        int64_t previous, current, now;
        bool view;
        const char *verdict;
        int32_t shown;
    } cases[] = {
        {T1, T3 + PERIOD, T3 + PERIOD, true, "stale", 700},    // a gap of 2.5 periods
        {T1, T2, T2 + PERIOD, true, "alpha1", 700},
        {T1, T2, T2 + PERIOD / 2, false, "unstaged", 700},
        {T1, T2, T2 + PERIOD / 2, true, "hold", 100},
    };
    uint32_t holds = 0, snaps = 0;
    for (const Case &c : cases) {
        interp_obj_reset();
        gf_object(POOL, 1, 0);
        gf_write32(POOL + 12, 700);
        // The class goes from 1 to 2 between the snapshots, so the pair cannot be interpolated and
        // the call must choose between the older x, 100, and the live one, 700.
        ticks({c.previous, c.current}, {{POOL, {bytes(object_at(1, 100)), bytes(object_at(2, 700))}}});
        if (c.view) subtick_view_begin(gf_cpu());
        const std::string err = test_capture_stderr([&] {
            setenv("TINDREL_CUT_CENSUS", "1", 1);
            env_switches_reread();
            // Only the last row can hold. At alpha 1 the newest snapshot is already due, without a
            // view there is nowhere to put the older record, and snapshots too far apart are
            // stale; in those three the live 700 stays.
            EXPECT_STREQ(canon_stage_object(POOL, live.b, interp_obj_find(POOL), c.now, CUT_KIND_CLASS), c.verdict);
            unsetenv("TINDREL_CUT_CENSUS");
            env_switches_reread();
        });
        EXPECT_TRUE(has(err, std::string("why=") + c.verdict)) << err;
        EXPECT_EQ(x_of(POOL), c.shown) << c.verdict;
        (strcmp(c.verdict, "hold") == 0 ? holds : snaps)++;
        // The census totals run on through the loop: each verdict other than a hold counts as a
        // snap, which makes one hold and three snaps at the end.
        EXPECT_EQ(cut_census_holds(CUT_KIND_CLASS), holds);
        EXPECT_EQ(cut_census_snaps(CUT_KIND_CLASS), snaps);
        subtick_view_end(gf_cpu());
    }
}

TEST_F(ObjectInterp, ClassChangeIsHeldNotInterpolated)
{
    gf_object(POOL, 2, 0);
    gf_write32(POOL + 12, 900);
    gf_object(POOL + 88, 0, -1);
    // A move of 800 units is well within the teleport limit, so it is the class change alone that
    // stops the interpolation here.
    ticks({T1, T2}, {{POOL, {bytes(object_at(1, 100)), bytes(object_at(2, 900))}}});
    subtick_view_begin(gf_cpu());
    now_at_alpha(0.5);
    object_interp_pass();
    EXPECT_EQ(x_of(POOL), 100);
    EXPECT_EQ(cut_census_holds(CUT_KIND_CLASS), 1u);
    EXPECT_EQ(object_interp_saved_count(), 0u);
}

TEST_F(ObjectInterp, ParticleRules)
{
    gf_particle_list(PARTICLES);
    struct Case {
        uint8_t kind1, life0, life1;
        int16_t x1;
        int16_t shown;
        // A particle that fails a rule shows its live position, where an object would be held at
        // its older one. The far case is the first whole step past the limit: 301 squared is
        // 90,601, while 300 squared is exactly 90,000.
        int stat; // the counter raised (index in the statistics)
    } cases[] = {
        {1, 5, 5, 100, 50, 0},   // lerp
        {1, 5, 4, 100, 100, 5},  // lifestall: the life byte fell
        {2, 5, 5, 100, 100, 3},  // classchg: the kind differs
        {1, 5, 5, 301, 301, 7},  // far (d2 > 90,000)
    };
    for (const Case &c : cases) {
        // Counters and snapshots both start afresh, so the expected count of 1 belongs to this
        // case and the older snapshot is the one given below.
        object_interp_reset_for_tests();
        interp_obj_reset();
        gf_particle(PARTICLES, c.kind1, 0, c.life1, c.x1, 0, 0);
        gf_particle(PARTICLES + 32, 0, 0xFF, 0, 0, 0, 0);
        std::vector<uint8_t> p0(32, 0), p1(32, 0);
        p0[0] = 1;
        p0[2] = c.life0;
        p1[0] = c.kind1;
        p1[2] = c.life1;
        memcpy(&p1[4], &c.x1, 2);
        ticks({T1, T2}, {{PARTICLES, {p0, p1}}});
        subtick_view_begin(gf_cpu());
        now_at_alpha(0.5);
        object_interp_pass();
        int16_t px;
        subtick_view_read(PARTICLES + 4, &px, 2);
        EXPECT_EQ(px, c.shown) << c.stat;
        uint32_t stats[8];
        object_interp_particle_stats(stats);
        EXPECT_EQ(stats[c.stat], 1u) << c.stat;
        subtick_view_end(gf_cpu());
    }
    // An untracked particle counts as noprev.
    object_interp_reset_for_tests();
    // The particle of the last case is still live in guest memory; with its snapshots gone, the
    // pass finds no earlier state to start from.
    interp_obj_reset();
    object_interp_pass();
    uint32_t stats[8];
    object_interp_particle_stats(stats);
    EXPECT_EQ(stats[2], 1u);
}

TEST_F(ObjectInterp, ParticleStatisticsLineOncePerSecond)
{
    setenv("TINDREL_PART_INTERP_DBG", "1", 1);
    env_switches_reread();
    gf_particle_list(PARTICLES);
    gf_particle(PARTICLES, 1, 0, 0, 0, 0, 0);
    gf_particle(PARTICLES + 32, 0, 0xFF, 0, 0, 0, 0);
    std::string err = test_capture_stderr([&] {
        interp_set_fixed_now(1000);
        object_interp_pass(); // starts the timer
        // One nanosecond short of a second after the first pass, so no line may come yet.
        interp_set_fixed_now(1000 + 999999999);
        object_interp_pass();
    });
    EXPECT_FALSE(has(err, "[part-interp")) << err;
    err = test_capture_stderr([&] {
        interp_set_fixed_now(1000 + 1000000000);
        object_interp_pass();
    });
    // One untracked particle over three passes gives 3, so the counter adds up across the second
    // and takes in the pass that prints the line.
    EXPECT_TRUE(has(err, "noprev=3 ")) << err;
}

TEST_F(ObjectInterp, FirstThousandTwentyFourMove)
{
    // One object more than the pass can save. Index 1023 is the last to move, and index 1024 keeps
    // its live x of 1000.
    moving_pool(1025, 0, 1000);
    subtick_view_begin(gf_cpu());
    now_at_alpha(0.5);
    object_interp_pass();
    EXPECT_EQ(object_interp_saved_count(), 1024u);
    EXPECT_EQ(x_of(POOL), 500);
    EXPECT_EQ(x_of(POOL + 88 * 1023), 500);
    EXPECT_EQ(x_of(POOL + 88 * 1024), 1000);
}

TEST_F(ObjectInterp, LeadObjectsStayLinear)
{
    // Makes the first object of the pool a lead object and leaves the second an ordinary one, with
    // the same snapshots for both.
    gf_lead_count(0x80112000u, 1);
    std::vector<std::pair<uint32_t, std::vector<std::vector<uint8_t>>>> objects;
    for (uint32_t i = 0; i < 2; i++) {
        const int32_t pos[3] = {3000, 0, 0};
        gf_object(POOL + 88 * i, 1, 0, pos);
        // The steps of 1000 and then 2000 units make curve and straight line differ. With two
        // snapshots they would agree, as the pool object at alpha 0.25 shows in AlphaPerFamily.
        // The straight line gives 1000 + 0.25 * 2000 = 1500.
        objects.push_back({POOL + 88 * i, {bytes(object_at(1, 0)), bytes(object_at(1, 1000)), bytes(object_at(1, 3000))}});
    }
    gf_object(POOL + 176, 0, -1);
    ticks({T1 - PERIOD, T1, T2}, objects);
    subtick_view_begin(gf_cpu());
    now_at_alpha(0.25);
    object_interp_pass();
    EXPECT_EQ(x_of(POOL), 1500);     // lead: linear
    EXPECT_NE(x_of(POOL + 88), 1500); // the next one takes the curve
    EXPECT_GE(x_of(POOL + 88), 1000);
    EXPECT_LE(x_of(POOL + 88), 3000);
}

// Yaw rotation about the vertical axis, with column 1 scaled by up.
std::vector<uint8_t> effect(int32_t x, double yaw, int16_t up, int32_t w36, uint8_t b43)
{
    // The record has a 32-bit on value at byte 0, x at byte 4, nine 16-bit matrix values row by
    // row from byte 16, a 32-bit value at byte 36 and a single byte at 43. In the matrix 4096
    // stands for 1.0.
    std::vector<uint8_t> r(44, 0);
    const int32_t on = 1;
    memcpy(&r[0], &on, 4);
    memcpy(&r[4], &x, 4);
    const double c = std::cos(yaw) * 4096, s = std::sin(yaw) * 4096;
    const int16_t m[9] = {(int16_t)std::lround(c), 0, (int16_t)std::lround(s), 0, up, 0,
                          (int16_t)std::lround(-s), 0, (int16_t)std::lround(c)};
    memcpy(&r[16], m, 18);
    memcpy(&r[36], &w36, 4);
    r[43] = b43;
    return r;
}

TEST_F(ObjectInterp, EffectRecordColumnsAndRestore)
{
    const std::vector<uint8_t> e0 = effect(0, 0.0, 4096, 10, 20), e1 = effect(1000, M_PI / 3, 2048, 20, 30);
    psx_load(EFFECT, e1.data(), 44);
    ticks({T1, T2}, {{EFFECT, {e0, e1}}});
    now_at_alpha(0.5);
    object_interp_pass();
    // Points straight into guest RAM, since the effect record is written there and not into a
    // view. The same pointer serves the comparisons after the restore and after the second load.
    const uint8_t *live = (const uint8_t *)psx_guest_ptr(EFFECT);
    int32_t x, w36;
    int16_t m[9];
    memcpy(&x, live + 4, 4);
    memcpy(m, live + 16, 18);
    memcpy(&w36, live + 36, 4);
    EXPECT_EQ(x, 500);
    EXPECT_EQ(w36, 15);
    EXPECT_EQ(live[43], 25);
    for (int col : {0, 2}) {
        // Halfway between columns 60 degrees apart, a plain mean would be about 3547 long (4096 *
        // 0.866). A length of 4096 shows that columns 0 and 2 are scaled back to full length.
        const double len = std::sqrt((double)m[col] * m[col] + (double)m[3 + col] * m[3 + col] +
                                     (double)m[6 + col] * m[6 + col]);
        EXPECT_NEAR(len, 4096.0, 1.5) << col;
    }
    // Column 1 carries the scale, so it keeps its mean, (4096 + 2048) / 2 = 3072; bringing it back
    // to 4096 would lose the effect's change in height.
    EXPECT_EQ(m[4], 3072); // column 1 as lerped
    object_interp_restore();
    EXPECT_EQ(memcmp(live, e1.data(), 44), 0);

    // Turned half a turn or more: the first columns disagree and nothing is written.
    const std::vector<uint8_t> e2 = effect(1000, M_PI * 0.75, 4096, 20, 30);
    psx_load(EFFECT, e2.data(), 44);
    interp_obj_reset();
    ticks({T1, T2}, {{EFFECT, {e0, e2}}});
    object_interp_pass();
    EXPECT_EQ(memcmp(live, e2.data(), 44), 0);
}

TEST_F(ObjectInterp, GuestRamComesBackWithAndWithoutTheView)
{
    for (bool view : {true, false}) {
        SetUp();
        Tracked tracked = pool(3, 0, 1000);
        const int32_t spos[3] = {400, 0, 0};
        gf_object(SPECIAL, 1, 0, spos);
        gf_particle_list(PARTICLES);
        gf_particle(PARTICLES, 1, 0, 5, 100, 0, 0);
        gf_particle(PARTICLES + 32, 0, 0xFF, 0, 0, 0, 0);
        const std::vector<uint8_t> e0 = effect(0, 0.0, 4096, 10, 20), e1 = effect(1000, 0.2, 4096, 20, 30);
        psx_load(EFFECT, e1.data(), 44);
        std::vector<uint8_t> p0(32, 0), p1(32, 0);
        p0[2] = p1[2] = 5;
        p1[4] = 100;
        tracked.push_back({SPECIAL, {bytes(object_at(1, 0)), bytes(object_at(1, 400))}});
        tracked.push_back({PARTICLES, {p0, p1}});
        tracked.push_back({EFFECT, {e0, e1}});
        ticks({T1, T2}, tracked);
        // Copies the whole 2 MB of guest RAM, so a stray write anywhere shows up after the
        // restore, not just one in the records the test knows.
        const std::vector<uint8_t> before(psx_ram_base(), psx_ram_base() + 0x200000);
        if (view) subtick_view_begin(gf_cpu());
        now_at_alpha(0.5);
        object_interp_pass();
        EXPECT_EQ(x_of(POOL + 176), 500) << view;
        EXPECT_EQ(x_of(SPECIAL), 200) << view;
        // Three pool objects and the special one. The particle and the effect record are moved too
        // but are not part of this count.
        EXPECT_EQ(object_interp_saved_count(), 4u);
        const bool ram_moved = memcmp(before.data(), psx_ram_base(), 0x200000) != 0;
        EXPECT_TRUE(ram_moved) << view; // the effect record is always written directly
        if (!view) {
            // Without a view the pass writes objects and particles into guest RAM, so a check made
            // before the restore has to report them. This proves the check can fail, which gives
            // the silent one below its meaning.
            const std::string err = test_capture_stderr([] { object_interp_bracket_check(); });
            EXPECT_TRUE(has(err, "RESTORE MISMATCH moby@80120000")) << err;
            EXPECT_TRUE(has(err, "RESTORE MISMATCH particle@80130000")) << err;
        }
        object_interp_restore();
        if (view) subtick_view_end(gf_cpu());
        EXPECT_EQ(memcmp(before.data(), psx_ram_base(), 0x200000), 0) << view;
        const std::string err = test_capture_stderr([] { object_interp_bracket_check(); });
        EXPECT_FALSE(has(err, "MISMATCH")) << err;
    }
}

TEST_F(ObjectInterp, DrawnMobysOutsideThePoolByKey)
{
    // Static, so the lambda can use the array without capturing it and the list stays valid
    // whenever the pass asks for it.
    static const uint32_t drawn[2] = {POOL, 0x80140000u}; // the first lies in the pool
    canon_path_ops().moby_native_drawn_list = [](const uint32_t **list) {
        *list = drawn;
        return 2;
    };
    Tracked tracked = pool(1, 0, 1000);
    const int32_t pos[3] = {1000, 0, 0};
    gf_object(drawn[1], 1, 0, pos);
    // An object outside the pool is tracked under the key made from its address, where pool
    // objects use the address itself. With the plain address the pass might find no snapshots for
    // it.
    tracked.push_back({kelto_object_key(drawn[1]), {bytes(object_at(1, 0)), bytes(object_at(1, 1000))}});
    ticks({T1, T2}, tracked);
    subtick_view_begin(gf_cpu());
    now_at_alpha(0.5);
    object_interp_pass();
    // The pool object is also in the drawn list but is saved once. A second save would record the
    // position already moved, and the restore could then put that back.
    EXPECT_EQ(object_interp_saved_count(), 2u); // the pool object once
    EXPECT_EQ(x_of(drawn[1]), 500);
}

TEST_F(ObjectInterp, PositionTraceLineForTheNamedClass)
{
    moving_pool(1, 0, 1000);
    struct Case {
        const char *value;
        bool line;
    } cases[] = {{"0x1", true}, {"0xFFFF", true}, {"2", false}};
    // The object has class 1. The value may be hexadecimal or decimal; 0xFFFF prints the line for
    // this class too, and 2 does not.
    for (const Case &c : cases) {
        setenv("TINDREL_MOBY_POSTRACE_CLS", c.value, 1);
        env_switches_reread();
        subtick_view_begin(gf_cpu());
        now_at_alpha(0.5);
        const std::string err = test_capture_stderr([] { object_interp_pass(); });
        // Alpha 0.5 puts the object at 500, and with the camera at the origin its relative
        // position is the same.
        EXPECT_EQ(has(err, "m=80120000 herm=0 a=0.500 out=(500,0,0) cam=0(0.0,0.0,0.0) rel=(500.0,0.0,0.0)"), c.line)
            << c.value << ": " << err;
        subtick_view_end(gf_cpu());
    }
    unsetenv("TINDREL_MOBY_POSTRACE_CLS");
}

} // namespace
