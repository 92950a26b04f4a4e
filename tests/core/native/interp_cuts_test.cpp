// The camera-cut test, the hold-or-snap verdict, an object's pair test and the region census
// on the fixture kit's guest image.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_cuts.h"
#include "core/native/interp_objects.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Feeds hand-made cameras, object records and guest words to the interpolation code and compares
// return values, counters and stderr lines. Tables, counters and switches outlive a single call,
// so the fixture puts them back to a known start around a test. Time comes from the tests, which
// publish tick capture stamps or fix the current time, so the ages and gaps being judged are
// exact. Tests that look for cut-census lines turn that switch on first.
bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// A camera block as the binding reads it: matrix at 0, position at 40.
struct Camera {
    uint8_t b[64];
};
Camera camera(const int16_t m[9], int32_t x, int32_t y, int32_t z)
{
    Camera c = {};
    memcpy(c.b, m, 18);
    const int32_t p[3] = {x, y, z};
    memcpy(c.b + 40, p, 12);
    return c;
}
// 4096 stands for 1.0. The sum of element products is 3 x 4096 x 4096 = 3 x 2^24 for identity
// against itself and (-1 + 1 - 1) x 2^24 against TURNED, which are the dots expected below.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const int16_t TURNED[9] = {-4096, 0, 0, 0, 4096, 0, 0, 0, -4096}; // 180 degrees about y

class InterpCuts : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        interp_capture_reset_for_tests();
        interp_obj_reset_for_tests();
        interp_cuts_reset_for_tests();
        host_set_tick_capture_ns(0);
        game_profile_set_for_test(nullptr);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        unsetenv("TINDREL_CUT_CENSUS");
        env_switches_reread();
        tindrel_frame = 7;
    }
    void TearDown() override
    {
        interp_set_fixed_now(0);
        interp_obj_reset_for_tests();
        interp_capture_reset_for_tests();
        interp_cuts_reset_for_tests();
        host_set_tick_capture_ns(0);
        // The verdict test installs the address of a local profile, which is gone by now, so the
        // default must come back.
        game_profile_set_for_test(nullptr);
        unsetenv("TINDREL_CUT_CENSUS");
        env_switches_reread();
    }
    static void census_on()
    {
        setenv("TINDREL_CUT_CENSUS", "1", 1);
        env_switches_reread();
    }
};

TEST_F(InterpCuts, CutReasons)
{
    // The limit applies to the distance, not to an axis: (3000, 4000, 1) has the squared length
    // 25,000,001 against 25,000,000 and cuts. In the last case the state words differ too, yet the
    // reason is "pos", so the move takes precedence over the edge.
    struct Case {
        const char *what;
        Camera a, b;
        uint32_t sa, sb;
        bool states;
        const char *reason;
        double dot;
    } cases[] = {
        {"5000 units", camera(IDENTITY, 0, 0, 0), camera(IDENTITY, 5000, 0, 0), 0, 0, false, nullptr, 3.0 * (1 << 24)},
        {"5001 units", camera(IDENTITY, 0, 0, 0), camera(IDENTITY, 5001, 0, 0), 0, 0, false, "pos", 3.0 * (1 << 24)},
        {"3-4-5 diagonal", camera(IDENTITY, 0, 0, 0), camera(IDENTITY, 3000, 4000, 1), 0, 0, false, "pos", 3.0 * (1 << 24)},
        {"180-degree turn", camera(IDENTITY, 9, 9, 9), camera(TURNED, 9, 9, 9), 0, 0, false, "rot", -1.0 * (1 << 24)},
        {"state edge", camera(IDENTITY, 1, 2, 3), camera(IDENTITY, 1, 2, 3), 4, 5, true, "gs-edge", 3.0 * (1 << 24)},
        {"same state", camera(IDENTITY, 1, 2, 3), camera(IDENTITY, 1, 2, 3), 4, 4, true, nullptr, 3.0 * (1 << 24)},
        {"move beats the edge", camera(IDENTITY, 0, 0, 0), camera(IDENTITY, 0, 0, -9000), 1, 2, true, "pos", 3.0 * (1 << 24)},
    };
    for (const Case &c : cases) {
        InterpCutResult r = {};
        const char *why = interp_camera_cut(c.a.b, c.b.b, 40, 0, c.states ? &c.sa : nullptr,
                                            c.states ? &c.sb : nullptr, &r);
        EXPECT_STREQ(why ? why : "(none)", c.reason ? c.reason : "(none)") << c.what;
        EXPECT_EQ(r.matrix_dot, c.dot) << c.what;
        // The flag does not depend on the reason: the last case reports "pos" and still has it at
        // 1.
        EXPECT_EQ(r.state_changed, c.states && c.sa != c.sb ? 1u : 0u) << c.what;
    }
    // Without the camera bytes only the state words count.
    const uint32_t a = 1, b = 2;
    EXPECT_STREQ(interp_camera_cut(nullptr, nullptr, 40, 0, &a, &b, nullptr), "gs-edge");
    EXPECT_EQ(interp_camera_cut(nullptr, nullptr, 40, 0, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(InterpCuts, VerdictHoldsOnlyWhileTheCutIsYoung)
{
    GameProfile p = game_profile();
    p.object_size = 0; // no pool: only the (idle) drawn list is asked
    game_profile_set_for_test(&p);
    census_on();
    // With now fixed, a cut's age is 1,000,000 minus the second argument, and the cut holds only
    // while that age is below the span in the first argument.
    interp_set_fixed_now(1000000);
    // Age 0 is not below a span of 0, so even a cut made this instant snaps.
    std::string err = test_capture_stderr([] { EXPECT_FALSE(cut_verdict(0.0, 1000000, 1)); });
    EXPECT_TRUE(has(err, "[cut-census vbl=7] kind=camcut obj=00000001 verdict=snap why=stale")) << err;
    EXPECT_TRUE(cut_verdict(33e6, 1000000 - 10, 0));
    EXPECT_FALSE(cut_verdict(33e6, 1000000 - 33000000, 0)); // a whole span old
    // All three verdicts count under kind 0: the middle one held, the other two snapped.
    EXPECT_EQ(cut_census_holds(0), 1u);
    EXPECT_EQ(cut_census_snaps(0), 2u);
    // Kind 3 is out of range, so it prints nothing and its count reads 0.
    err = test_capture_stderr([] { cut_census_count(3, 0, 1, "x", nullptr, nullptr); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(cut_census_holds(3), 0u);
    const int32_t a[3] = {0, 0, 0}, b[3] = {3, 4, 0};
    // D is sqrt(9 + 16) = 5. The totals list the kinds in order, so this snap appears in third
    // place, after the two camera snaps.
    err = test_capture_stderr([&] { cut_census_count(2, 0x80120000u, 0, "far", a, b); });
    EXPECT_TRUE(has(err, "kind=teleport obj=80120000 verdict=snap why=far prev=(0,0,0) shown=(3,4,0) "
                         "D=5.000 holds=1/0/0 snaps=2/0/1"))
        << err;
}

TEST_F(InterpCuts, ObjectPairTest)
{
    interp_obj_configure(nullptr, 88, 64);
    ASSERT_TRUE(interp_obj_alloc());
    const uint32_t cls_at = game_profile().object_class;
    // The tick helper writes a stamp into byte 0 after the class, so a class at offset 0 would be
    // overwritten.
    ASSERT_NE(cls_at, 0u);
    const int64_t period = canon_tick_period_ns();
    auto tick = [](int64_t at, uint32_t key, uint16_t cls, uint32_t cls_at) {
        uint8_t rec[88] = {};
        memcpy(rec + cls_at, &cls, 2);
        // Equal bytes would not shift the snapshot buffers, and no pair would form.
        rec[0] = (uint8_t)(at >> 20); // a distinct snapshot every tick
        host_set_tick_capture_ns(at);
        interp_obj_begin_tick();
        interp_obj_capture(key, rec, 88);
        interp_obj_end_tick();
    };
    census_on();
    uint8_t none[88] = {};
    std::string err = test_capture_stderr([&] { EXPECT_FALSE(cut_census_pair_ok(0x80120000u, none)); });
    EXPECT_TRUE(has(err, "scene=noprev rec=80120000 key=80120000 cls=000 obj=0")) << err;

    // Fresh pair: one period apart.
    tick(period, 0x80120000u, 5, cls_at);
    tick(2 * period, 0x80120000u, 5, cls_at);
    EXPECT_TRUE(cut_census_pair_ok(0x80120000u, none));
    // Stale pair: two periods apart.
    tick(4 * period, 0x80120000u, 5, cls_at);
    err = test_capture_stderr([&] { EXPECT_FALSE(cut_census_pair_ok(0x80120000u, none)); });
    EXPECT_TRUE(has(err, "scene=stalepair rec=80120000")) << err;
    EXPECT_FALSE(interp_pair_fresh(interp_obj_find(0x80120000u)));
    // A class change passes though the pair is as old.
    tick(6 * period, 0x80120000u, 6, cls_at);
    // The snapshots at 4 and 6 periods hold classes 5 and 6, and that difference outweighs the
    // pair's age.
    EXPECT_TRUE(cut_census_pair_ok(0x80120000u, none));
    EXPECT_FALSE(interp_pair_fresh(nullptr));
}

TEST_F(InterpCuts, RegionCensusCountsChangesAfterTheFirstTick)
{
    ASSERT_EQ(interp_region_add("g_Camera", 0x80076DD0u, 52, 1), 0);
    ASSERT_EQ(interp_region_add("g_Hero", 0x80078000u, 16, 0), 1);
    ASSERT_EQ(interp_region_add("g_Unmapped", 0x1F000000u, 16, 0), 2);
    // The first tick has nothing to compare with and takes the baseline. The write makes the
    // second tick count a change and the third finds equal bytes, hence 3 ticks and 1 change.
    interp_region_census_tick();
    gf_write32(0x80076DD0u, 1);
    interp_region_census_tick();
    interp_region_census_tick();
    uint64_t t = 0, c = 0;
    interp_region_census_counts(0, &t, &c);
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(c, 1u);
    interp_region_census_counts(1, &t, &c);
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(c, 0u);
    interp_region_census_counts(2, &t, &c);
    EXPECT_EQ(t, 0u);

    char buf[INTERP_REGION_CENSUS_REPORT_BYTES];
    interp_region_census_format(buf, sizeof buf);
    EXPECT_EQ(std::string(buf),
              "[interp-region-census] region         addr          len rac      ticks    changed\n"
              "[interp-region-census] g_Camera       0x80076DD0     52   1          3          1\n"
              "[interp-region-census] g_Hero         0x80078000     16   0          3          0\n"
              "[interp-region-census] g_Unmapped     0x1F000000     16   0          0          0\n");
    // A short buffer keeps whole lines only.
    char small[200];
    // A line takes 82 bytes with its newline. Two lines and the terminator need 165 of the 200
    // bytes, while a third would need 247 and is dropped whole.
    interp_region_census_format(small, sizeof small);
    EXPECT_EQ(std::string(small),
              "[interp-region-census] region         addr          len rac      ticks    changed\n"
              "[interp-region-census] g_Camera       0x80076DD0     52   1          3          1\n");
    const std::string err = test_capture_stderr([] { interp_region_census_report(); });
    EXPECT_EQ(err, std::string(buf));
}

} // namespace
