// The hero call records against fake interpolation snapshots (the kit's guest RAM, no guest
// code): the capture's record for a tick without a draw, pairing by one-to-one and by distance,
// the dedupe, the reset, the led copies of run-ahead, the capacity, the lag alpha and the
// record debugging lines.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_hero.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

class HeroRecords : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        interp_capture_reset_for_tests();
        canon_registry_reset_for_tests();
        player_records_reset_for_test();
        canon_path_ops() = CanonPathOps{};
        canon_path_ops().player_recdbg_frame = player_recdbg_frame;
        const GameProfile &p = game_profile();
        interp_region_add("g_Kelto", p.hero, 40, 0);
        interp_region_add("g_KeltoShadow", p.hero_shadow, p.hero_shadow_size, 0);
        interp_region_add("g_KeltoFlame", p.hero_flame, p.hero_flame_size, 0);
        uint32_t n = 0;
        const InterpRegion *rows = interp_regions(&n);
        interp_set_regions(rows, n);
        ASSERT_EQ(interp_capture_init(), 0);
        interp_capture_enable(true);
        tindrel_frame = 10;
        time_ = 1000000;
        at(0, 0, 0);
    }
    void TearDown() override
    {
        host_set_speculating(0);
        host_set_tick_capture_ns(0);
        interp_set_fixed_now(0);
        unsetenv("TINDREL_PLAYER_RECDBG");
        env_switches_reread();
        interp_capture_reset_for_tests();
        canon_registry_reset_for_tests();
        player_records_reset_for_test();
        canon_path_ops() = CanonPathOps{};
    }
    static void at(int32_t x, int32_t y, int32_t z)
    {
        const int32_t pos[3] = {x, y, z};
        gf_hero(pos);
    }
    int32_t draw(int32_t x, int32_t y = 0)
    {
        at(x, y, 0);
        return player_native_record_model(gf_cpu(), 0x80180000u, 0x80180040u);
    }
    // The canonical tick end with a capture of the current hero (a new capture time unless same_time).
    void tick(bool same_time = false)
    {
        if (!same_time) time_ += 33000000;
        interp_capture_tick(tindrel_frame, time_);
        canon_tick_end();
        tindrel_frame++;
    }
    int32_t begin(double *alpha = nullptr, int interpolating = 1)
    {
        double a = 0.5;
        return player_native_records_begin(interpolating, 0, 0.5, alpha ? alpha : &a);
    }
    int64_t time_ = 0;
};

TEST_F(HeroRecords, ATickWithoutADrawStillLeavesARecordToPairWith)
{
    at(100, 0, 0);
    tick();
    ASSERT_EQ(begin(), 1);
    EXPECT_EQ(player_native_model_record(0)->drawn, 0) << "made from the capture";
    EXPECT_EQ(player_native_model_lerps(0), 0) << "nothing before it";
    player_native_records_end();
    EXPECT_EQ(draw(150), 0);
    tick();
    ASSERT_EQ(begin(), 1);
    EXPECT_EQ(player_native_model_record(0)->drawn, 1);
    EXPECT_EQ(player_native_model_record(0)->pair, 0);
    EXPECT_EQ(player_native_model_lerps(0), 1);
    ASSERT_NE(player_native_model_pair(0), nullptr);
    EXPECT_EQ(player_native_model_pair(0)->drawn, 0);
    EXPECT_EQ(player_native_model_record(1), nullptr);
}

TEST_F(HeroRecords, PairingOneToOneAndByDistance)
{
    draw(0);
    tick();
    draw(5000); // one against one: paired however far
    tick();
    ASSERT_EQ(begin(), 1);
    EXPECT_EQ(player_native_model_record(0)->pair, 0);
    player_native_records_end();

    // Three calls, then three whose order changed: pass 1 keeps index 0 (within 400), pass 2 pairs
    // the nearest for the others; one moved farther than 400 stays unpaired.
    draw(0);
    draw(1000);
    draw(5000);
    tick();
    draw(10);
    draw(5300);   // nearest is 5000 (300 away)
    draw(20000);  // nothing within 400
    draw(1390);   // 1000 is 390 away
    tick();
    ASSERT_EQ(begin(), 4);
    EXPECT_EQ(player_native_model_record(0)->pair, 0);
    EXPECT_EQ(player_native_model_record(1)->pair, 2);
    EXPECT_EQ(player_native_model_record(2)->pair, -1);
    EXPECT_EQ(player_native_model_lerps(2), 0);
    EXPECT_EQ(player_native_model_record(3)->pair, 1);
    EXPECT_NE(player_native_model_pair2(1), nullptr) << "5300's pair (5000) had its own pair";
    EXPECT_EQ(player_native_model_pair2(0), nullptr) << "0's pair had none";
}

TEST_F(HeroRecords, DedupeResetAndTheCapacity)
{
    draw(0);
    tick();
    const int64_t t = player_native_record_time();
    draw(0);
    tick(true); // the same records and capture time: nothing moves
    EXPECT_EQ(player_native_record_time(), t);
    ASSERT_EQ(begin(), 1);
    EXPECT_EQ(player_native_model_lerps(0), 0) << "no pair slot yet";
    player_native_records_end();

    interp_capture_reset();
    draw(0);
    tick();
    ASSERT_EQ(begin(), 1);
    EXPECT_EQ(player_native_model_lerps(0), 0) << "after a reset: one rotation";
    player_native_records_end();
    draw(10);
    tick();
    ASSERT_EQ(begin(), 1);
    EXPECT_EQ(player_native_model_lerps(0), 1) << "two rotations";
    player_native_records_end();

    setenv("TINDREL_PLAYER_RECDBG", "1", 1);
    env_switches_reread();
    player_records_reset_for_test();
    for (int i = 0; i < 16; i++) EXPECT_EQ(draw(i * 10), i);
    EXPECT_EQ(draw(999), -1) << "the 17th call";
    const std::string err = test_capture_stderr([&] { tick(); });
    EXPECT_NE(err.find("calls m=17 s=0 f=0 spec=0 led=0@0 cap=1 "), std::string::npos) << err;
    EXPECT_NE(err.find(" store=16 pos=m(0,0,0)c0;m(10,0,0)c0"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line per tick";
    const std::string sum = test_capture_stderr([] {
        player_recdbg_summary();
        player_recdbg_summary();
    });
    EXPECT_EQ(sum.find("[recdbg-summary] epochs=1 "), 0u) << sum;
    EXPECT_NE(sum.find("cap_refused=1 "), std::string::npos) << sum;
    EXPECT_EQ(std::count(sum.begin(), sum.end(), '\n'), 1) << "once";
}

TEST_F(HeroRecords, SpeculativeCallsGoToTheirOwnSetAndLeadOnlyWhenTheyMatch)
{
    draw(0);
    tick();
    // The canonical call, then run-ahead's call of a later frame at another position.
    draw(100);
    const uint32_t frame = tindrel_frame;
    host_set_speculating(1);
    tindrel_frame = frame + 1;
    EXPECT_EQ(draw(130), 0);
    EXPECT_EQ(player_native_model_drawn(0), 1);
    EXPECT_EQ(player_native_model_drawn(1), 0) << "the speculative set holds one";
    host_set_speculating(0);
    tindrel_frame = frame;
    at(100, 0, 0); // the committed state again
    interp_capture_tick(frame + 1, time_ += 33000000);
    canon_tick_end();
    tindrel_frame = frame + 1;
    ASSERT_EQ(begin(), 1);
    int32_t led[3];
    memcpy(led, player_native_model_record(0)->led + game_profile().hero_position, 12);
    EXPECT_EQ(led[0], 130) << "the led copy";
    player_native_records_end();

    // Two canonical calls against one speculative: no led copy.
    draw(200);
    draw(400);
    host_set_speculating(1);
    tindrel_frame++;
    draw(230);
    host_set_speculating(0);
    at(400, 0, 0);
    interp_capture_tick(tindrel_frame, time_ += 33000000);
    canon_tick_end();
    ASSERT_EQ(begin(), 2);
    memcpy(led, player_native_model_record(0)->led + game_profile().hero_position, 12);
    EXPECT_EQ(led[0], 200);
}

TEST_F(HeroRecords, TheLagAlphaClampsAndAnEmptySpanIsOne)
{
    draw(0);
    tick();
    draw(10);
    tick();
    // The records change without a new capture: the frame loop's capture time stamps them.
    host_set_tick_capture_ns(time_ + 66000000);
    draw(20);
    tick(true);
    interp_set_fixed_now(time_); // well before the present's time
    double alpha = 0;
    ASSERT_EQ(begin(&alpha), 1);
    EXPECT_DOUBLE_EQ(alpha, -0.35);
    player_native_records_end();
    host_set_tick_capture_ns(player_native_record_time());
    draw(30);
    tick(true); // the same stamp again: an empty span
    ASSERT_EQ(begin(&alpha), 1);
    EXPECT_DOUBLE_EQ(alpha, 1.0);
    player_native_records_end();
    ASSERT_EQ(begin(&alpha, 0), 1);
    EXPECT_DOUBLE_EQ(alpha, 0.5) << "without interpolation the caller's alpha stands";
}

} // namespace
