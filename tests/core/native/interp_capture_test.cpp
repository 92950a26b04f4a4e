// The tick snapshots on a real guest RAM image (the fixture kit's): the registry and its limits,
// the hold and repeat rules, time stamps, the pair queries, the stall test, the run-ahead
// re-commit and the camera row of the registration.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/runtime/discontinuity.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const uint32_t A = 0x80100000u, B = 0x80100100u;
const int64_t MS = 1000000;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

class InterpCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        discontinuity_reset();
        interp_capture_reset_for_tests();
        interp_obj_reset_for_tests();
        game_profile_set_for_test(nullptr);
    }
    void TearDown() override
    {
        interp_capture_reset_for_tests();
        interp_obj_reset_for_tests();
        game_profile_set_for_test(nullptr);
        discontinuity_reset();
    }
    // Two regions, A (8 bytes, flagged) and B (4 bytes), initialised and enabled.
    void two_regions(void)
    {
        static const InterpRegion rows[] = {{"a", A, 8, INTERP_REGION_RECOMMIT}, {"b", B, 4, 0}};
        interp_set_regions(rows, 2);
        ASSERT_EQ(interp_capture_init(), 0);
        interp_capture_enable(true);
    }
    static int32_t snap_word(const InterpSnapshot *s, uint32_t offset)
    {
        int32_t v;
        memcpy(&v, s->bytes + offset, 4);
        return v;
    }
};

TEST_F(InterpCapture, RegistryAddsFindsAndStopsAtEightRows)
{
    EXPECT_EQ(interp_region_add(nullptr, A, 4, 0), -1);
    EXPECT_EQ(interp_region_add("zero address", 0, 4, 0), -1);
    EXPECT_EQ(interp_region_add("zero length", A, 0, 0), -1);
    EXPECT_EQ(interp_region_add("first", A, 4, 0), 0);
    const InterpRegion rows[] = {{"skipped", 0, 4, 0}, {"second", B, 4, 0}, {"third", B, 8, 1}};
    EXPECT_EQ(interp_region_add_table(rows, 3), 1);
    EXPECT_EQ(interp_region_add_table(nullptr, 3), -1);
    EXPECT_EQ(interp_region_add_table(rows, 0), -1);
    EXPECT_EQ(interp_region_find("third"), 2);
    EXPECT_EQ(interp_region_find("thir"), -1);
    EXPECT_EQ(interp_region_find(nullptr), -1);
    for (int i = 3; i < 8; i++) EXPECT_EQ(interp_region_add("more", A, 4, 0), i);
    EXPECT_EQ(interp_region_add("ninth", A, 4, 0), -1);
    EXPECT_EQ(interp_region_add_table(rows + 1, 1), -1);
    uint32_t n = 0;
    interp_regions(&n);
    EXPECT_EQ(n, 8u);
}

// Either limit leaves the capture uninitialised: every capture call returns at once.
TEST_F(InterpCapture, LimitsLeaveTheCaptureUninitialised)
{
    static InterpRegion nine[9];
    for (auto &r : nine) r = {"r", A, 4, 0};
    static const InterpRegion big[] = {{"a", A, 32768, 0}, {"b", B, 1, 0}};
    static const InterpRegion full[] = {{"a", A, 32767, 0}, {"b", B, 1, 0}};
    const struct {
        const char *what;
        const InterpRegion *rows;
        uint32_t count;
        int result;
        const char *line;
    } cases[] = {
        {"9 rows", nine, 9, 1, "region table has 9 entries (max 8); bump TINDREL_INTERP_MAX_REGIONS"},
        {"32,769 bytes", big, 2, 1,
         "region total 32769 bytes exceeds snapshot cap 32768; bump TINDREL_INTERP_MAX_SNAPSHOT_BYTES"},
        {"32,768 bytes", full, 2, 0, "initialised: 2 regions, 32768 bytes/snapshot"},
        {"no table", nullptr, 0, 0, "no game regions registered; capture disabled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        interp_capture_reset_for_tests();
        interp_set_regions(c.rows, c.count);
        int result = -1;
        const std::string out = test_capture_stderr([&] { result = interp_capture_init(); });
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(has(out, c.line)) << out;
        EXPECT_EQ(interp_capture_init(), 0) << "later calls return at once";
        interp_capture_enable(true);
        interp_capture_tick(10, 1 * MS);
        interp_capture_tick(12, 2 * MS);
        EXPECT_EQ(interp_capture_count(), c.result == 0 && c.rows ? 2u : 0u);
        EXPECT_EQ(interp_latest_snapshot() != nullptr, c.result == 0 && c.rows != nullptr);
    }
}

// Identical bytes: held one tick after the last (the expected step is 2), stored as a repeat
// after a gap of the step; a repeat then leaves the expected step alone.
TEST_F(InterpCapture, HoldAndRepeatRules)
{
    two_regions();
    gf_write32(A, 1);
    interp_capture_tick(10, 10 * MS);
    interp_capture_tick(11, 11 * MS);
    EXPECT_EQ(interp_held_count(), 1u);
    EXPECT_EQ(interp_latest_snapshot()->tick, 10u);
    EXPECT_FALSE(interp_have_pair());
    // Not above the latest tick: held while equal.
    interp_capture_tick(10, 12 * MS);
    interp_capture_tick(9, 12 * MS);
    EXPECT_EQ(interp_held_count(), 3u);
    // A gap of the expected step (2): a repeat.
    interp_capture_tick(12, 12 * MS);
    EXPECT_EQ(interp_latest_snapshot()->tick, 12u);
    EXPECT_TRUE(interp_have_pair());
    EXPECT_EQ(interp_held_count(), 3u);
    // Different after the repeat, 3 ticks on: the step stays 2, so equal bytes 2 ticks later
    // are a repeat again rather than held.
    gf_write32(A, 2);
    interp_capture_tick(15, 15 * MS);
    interp_capture_tick(17, 17 * MS);
    EXPECT_EQ(interp_latest_snapshot()->tick, 17u);
    EXPECT_EQ(interp_held_count(), 3u);
    // Different after a non-repeat 4 ticks on: the step becomes 4 and a gap of 2 is held.
    gf_write32(A, 3);
    interp_capture_tick(21, 21 * MS);
    gf_write32(A, 4);
    interp_capture_tick(25, 25 * MS);
    interp_capture_tick(27, 27 * MS);
    EXPECT_EQ(interp_held_count(), 4u);
    EXPECT_EQ(interp_latest_snapshot()->tick, 25u);
    EXPECT_EQ(interp_capture_count(), 10u);
    EXPECT_EQ(interp_latest_capture_time(), 25 * MS);
    // A reset forgets the snapshots and counts itself; the discontinuity subscriber resets too.
    interp_capture_reset();
    EXPECT_EQ(interp_latest_snapshot(), nullptr);
    EXPECT_EQ(interp_reset_count(), 1u);
    discontinuity_notify();
    EXPECT_EQ(interp_reset_count(), 2u);
}

TEST_F(InterpCapture, RegionsAreCopiedAtTheirOffsetsAndUnmappedOnesAreZero)
{
    static const InterpRegion rows[] = {
        {"a", A, 8, 0}, {"unmapped", 0x00A00000u, 8, 0}, {"past RAM", 0x801FFFFCu, 8, 0}, {"b", B, 4, 0}};
    interp_set_regions(rows, 4);
    ASSERT_EQ(interp_capture_init(), 0);
    interp_capture_enable(true);
    gf_write32(A, 0x11111111);
    gf_write32(A + 4, 0x22222222);
    gf_write32(B, 0x33333333);
    gf_write32(0x801FFFFCu, 0x44444444);
    interp_capture_tick(2, 1);
    const InterpSnapshot *s = interp_latest_snapshot();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 28u);
    EXPECT_EQ(s->region_offsets[3], 24u);
    EXPECT_EQ(snap_word(s, 0), 0x11111111);
    EXPECT_EQ(snap_word(s, 4), 0x22222222);
    for (uint32_t at = 8; at < 24; at += 4) EXPECT_EQ(snap_word(s, at), 0) << at;
    EXPECT_EQ(snap_word(s, 24), 0x33333333);
}

TEST_F(InterpCapture, AlphaRunsFromThePreviousSnapshotOverOnePeriod)
{
    two_regions();
    double alpha = -1;
    EXPECT_FALSE(interp_pair_alpha(0, 100, &alpha, nullptr, nullptr));
    gf_write32(A, 1);
    interp_capture_tick(2, 1000);
    gf_write32(A, 2);
    interp_capture_tick(4, 1100);
    const InterpSnapshot *prev = nullptr, *latest = nullptr;
    const struct {
        int64_t now;
        double alpha;
    } cases[] = {{0, 0}, {999, 0}, {1000, 0}, {1025, 0.25}, {1100, 1}, {5000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.now);
        ASSERT_TRUE(interp_pair_alpha(c.now, 100, &alpha, &prev, &latest));
        EXPECT_DOUBLE_EQ(alpha, c.alpha);
        EXPECT_EQ(prev->tick, 2u);
        EXPECT_EQ(latest->tick, 4u);
    }
    EXPECT_FALSE(interp_pair_alpha(1050, 0, &alpha, nullptr, nullptr));
    EXPECT_TRUE(interp_pair_alpha(1050, 100, nullptr, nullptr, nullptr));
    interp_capture_enable(false);
    EXPECT_FALSE(interp_have_pair());
    EXPECT_FALSE(interp_pair_alpha(1050, 100, &alpha, nullptr, nullptr));
    EXPECT_NE(interp_latest_snapshot(), nullptr) << "the latest is given while disabled";
}

TEST_F(InterpCapture, TripleGivesTheOldestOnlyWhenValid)
{
    two_regions();
    const InterpSnapshot *old = nullptr, *prev = nullptr, *latest = nullptr;
    double alpha = 0;
    for (int32_t i = 1; i <= 3; i++) {
        gf_write32(A, (uint32_t)i);
        interp_capture_tick(2 * (uint32_t)i, 100 * i);
        old = (const InterpSnapshot *)1;
        const bool pair = interp_triple_alpha(250, 100, &alpha, &old, &prev, &latest);
        EXPECT_EQ(pair, i >= 2) << i;
        EXPECT_EQ(old != nullptr, i == 3) << i;
    }
    EXPECT_EQ(old->tick, 2u);
    EXPECT_EQ(prev->tick, 4u);
    EXPECT_EQ(latest->tick, 6u);
}

TEST_F(InterpCapture, FixedStepsStampZeroStepAndTwoSteps)
{
    two_regions();
    interp_set_fixed_step(true, 33 * MS);
    EXPECT_TRUE(interp_fixed_step_enabled());
    EXPECT_EQ(interp_fixed_step_ns(), 33 * MS);
    const int64_t want[] = {0, 33 * MS, 66 * MS};
    for (int i = 0; i < 3; i++) {
        gf_write32(A, 100 + (uint32_t)i);
        interp_capture_tick(10 + 2 * (uint32_t)i, 999 * MS);
        EXPECT_EQ(interp_latest_capture_time(), want[i]) << i;
    }
    // A repeat is one step after the latest; the counter does not move for it.
    interp_capture_tick(16, 999 * MS);
    EXPECT_EQ(interp_latest_capture_time(), 99 * MS);
    gf_write32(A, 7);
    interp_capture_tick(18, 999 * MS);
    EXPECT_EQ(interp_latest_capture_time(), 99 * MS);
    // Off: the caller's time again.
    interp_set_fixed_step(false, 33 * MS);
    gf_write32(A, 8);
    interp_capture_tick(20, 5 * MS);
    EXPECT_EQ(interp_latest_capture_time(), 5 * MS);
}

TEST_F(InterpCapture, PinnedClock)
{
    interp_set_fixed_now(1234);
    EXPECT_EQ(interp_now_ns(), 1234);
    interp_set_fixed_now(0);
    EXPECT_NE(interp_now_ns(), 1234);
}

// Held ticks let the latest snapshot lag behind the capture calls. Without a previous
// snapshot the capture is stalled beyond a lag of 1; with one, beyond the step between the two.
TEST_F(InterpCapture, StallTest)
{
    two_regions();
    EXPECT_FALSE(interp_capture_stalled());
    gf_write32(A, 1);
    interp_capture_tick(10, 1);
    interp_capture_tick(11, 2); // held, lag 1 without a previous snapshot
    EXPECT_EQ(interp_held_count(), 1u);
    EXPECT_FALSE(interp_capture_stalled());
    interp_capture_tick(9, 3); // held below the latest: not behind
    EXPECT_FALSE(interp_capture_stalled());

    // Step 4 between two snapshots (the expected step becomes 4): lag 3 is not a stall.
    gf_write32(A, 2);
    interp_capture_tick(14, 4);
    interp_capture_tick(17, 5);
    EXPECT_EQ(interp_latest_snapshot()->tick, 14u);
    EXPECT_FALSE(interp_capture_stalled());
    // A repeat at 18, then a change at 19 after it keeps the expected step 4 while the last
    // step is 1: lag 1 is none, lag 2 is a stall.
    interp_capture_tick(18, 6);
    gf_write32(A, 3);
    interp_capture_tick(19, 7);
    EXPECT_EQ(interp_latest_snapshot()->tick, 19u);
    interp_capture_tick(20, 8);
    EXPECT_FALSE(interp_capture_stalled());
    interp_capture_tick(21, 9);
    EXPECT_EQ(interp_latest_snapshot()->tick, 19u);
    EXPECT_TRUE(interp_capture_stalled());
    interp_capture_enable(false);
    EXPECT_FALSE(interp_capture_stalled());
}

// The re-commit is wanted only under TINDREL_RA_CAM_COMMIT (unset, the capture keeps the led
// camera); it copies only the flagged rows.
TEST_F(InterpCapture, RunAheadCommitCopiesOnlyFlaggedRegions)
{
    setenv("TINDREL_RA_CAM_COMMIT", "1", 1);
    env_switches_reread();
    two_regions();
    EXPECT_TRUE(interp_ra_commit_wanted());
    gf_write32(A, 1);
    gf_write32(B, 10);
    interp_capture_tick(2, 1);
    gf_write32(A, 2);
    gf_write32(B, 20);
    interp_ra_commit();
    const InterpSnapshot *s = interp_latest_snapshot();
    EXPECT_EQ(snap_word(s, 0), 2) << "flagged: re-copied";
    EXPECT_EQ(snap_word(s, 8), 10) << "not flagged: kept";

    const struct {
        const char *value;
        bool wanted;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0x", false}, {"1", true}, {"no", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) setenv("TINDREL_RA_CAM_COMMIT", c.value, 1);
        else unsetenv("TINDREL_RA_CAM_COMMIT");
        env_switches_reread();
        EXPECT_EQ(interp_ra_commit_wanted(), c.wanted);
    }
    setenv("TINDREL_RA_CAM_COMMIT", "1", 1);
    env_switches_reread();
    interp_capture_enable(false);
    EXPECT_FALSE(interp_ra_commit_wanted());

    interp_capture_reset_for_tests();
    static const InterpRegion unflagged[] = {{"b", B, 4, 0}};
    interp_set_regions(unflagged, 1);
    interp_capture_init();
    interp_capture_enable(true);
    EXPECT_FALSE(interp_ra_commit_wanted());
    unsetenv("TINDREL_RA_CAM_COMMIT");
    env_switches_reread();
}

TEST_F(InterpCapture, CameraRowOnlyWithACameraAndALength)
{
    const InterpRegion game[] = {{"g_Kelto", 0x80078A58u, 676, 0}};
    GameProfile no_camera = game_profile();
    no_camera.camera = 0;
    const struct {
        const char *what;
        const GameProfile *profile;
        uint32_t length;
        int32_t camera_row;
    } cases[] = {
        {"camera and length", nullptr, 272, 0},
        {"length 0", nullptr, 0, -1},
        {"no camera", &no_camera, 272, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        interp_capture_reset_for_tests();
        game_profile_set_for_test(c.profile);
        interp_register_regions(game, 1, c.length, nullptr);
        EXPECT_EQ(interp_region_find("g_Camera"), c.camera_row);
        EXPECT_EQ(interp_region_find("g_Kelto"), c.camera_row + 1);
        if (c.camera_row == 0) {
            uint32_t n = 0;
            const InterpRegion *r = interp_regions(&n);
            EXPECT_EQ(r[0].address, game_profile().camera);
            EXPECT_EQ(r[0].length, 272u);
            EXPECT_EQ(r[0].flags, INTERP_REGION_RECOMMIT);
        }
        EXPECT_EQ(interp_obj_record_size(), game_profile().object_size);
        EXPECT_EQ(interp_obj_capacity(), 4096u);
    }
    game_profile_set_for_test(nullptr);
}

TEST_F(InterpCapture, ThisGamesRegionsMakeTwelveHundredBytes)
{
    kelto_register_interp_regions();
    const char *names[] = {"g_Camera", "g_Kelto", "g_KeltoFlame", "g_KeltoShadow", "g_GameState"};
    for (int i = 0; i < 5; i++) EXPECT_EQ(interp_region_find(names[i]), i) << names[i];
    uint32_t n = 0;
    const InterpRegion *r = interp_regions(&n);
    EXPECT_EQ(r[4].flags, INTERP_REGION_RECOMMIT);
    EXPECT_EQ(r[1].flags, 0u);
    const std::string out = test_capture_stderr([] { EXPECT_EQ(interp_capture_init(), 0); });
    EXPECT_TRUE(has(out, "initialised: 5 regions, 1200 bytes/snapshot")) << out;
}

TEST_F(InterpCapture, RollDebugLine)
{
    setenv("TINDREL_CAP_ROLL_DBG", "1", 1);
    env_switches_reread();
    static const InterpRegion rows[] = {{"cam", A, 64, 0}};
    interp_set_regions(rows, 1);
    interp_capture_init();
    interp_capture_enable(true);
    gf_write32(A + 40, (uint32_t)-5);
    std::string out = test_capture_stderr([] { interp_capture_tick(3, 1); });
    EXPECT_TRUE(has(out, "[cap-roll f=3 tick=3] r0X 0 -> -5\n")) << out;
    gf_write32(A, 1);
    out = test_capture_stderr([] { interp_capture_tick(5, 2); });
    EXPECT_TRUE(has(out, "[cap-roll f=5 tick=5] r0X -5 -> -5  (CAM-DEGENERATE)\n")) << out;
    unsetenv("TINDREL_CAP_ROLL_DBG");
    env_switches_reread();
}

} // namespace
