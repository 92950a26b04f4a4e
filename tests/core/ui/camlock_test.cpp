// The camera lock fed input records and mouse totals: the scripted pose and its warnings, the
// pitch bound and the mouse rebase, the elapsed clamp, the sensitivity rebase, the rounding of
// mouse offsets, the flight direction and what a toggle drops.
#include "core/host/base/env_switches.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Drives the lock without guest memory or the frame hook: a test engages it, sets a pose, feeds
// freecam keys or mouse counts, calls camlock_update with the elapsed ticks and reads the pose
// back. The order matters, because turning the lock on drops any pose, an update without a pose
// moves nothing, and mouse counts are measured from a base taken by an earlier update. Camlock and
// freecam keep their state between calls, so clear() runs around each test and between the cases
// of a loop. Angles run 4096 to the turn, so 1024 is a quarter turn.
struct Pose {
    double x, y, z, yaw, pitch;
};
Pose pose(void)
{
    Pose p;
    camlock_get_pose(&p.x, &p.y, &p.z, &p.yaw, &p.pitch);
    return p;
}

class CamlockTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // The reread has to follow the unsetenv calls, or a pose scripted by the previous case could
    // engage the lock again.
    static void clear(void)
    {
        unsetenv("TINDREL_CAMLOCK_POSE");
        unsetenv("TINDREL_CAMLOCK");
        env_switches_reread();
        camlock_reset_for_tests();
        freecam_reset_for_tests();
    }
    // The input is a level and not an impulse: it stays in force for every later camlock_update
    // until it is replaced.
    static void input(float forward, float strafe, float up, float yaw, float pitch)
    {
        const FreecamInput in = {forward, strafe, up, yaw, pitch};
        freecam_set_input(&in);
    }
    // Engaged with a latched pose and a mouse base taken (as the first present after a toggle).
    static void engaged_at(double x, double y, double z, double yaw, double pitch)
    {
        test_capture_stderr([] { camlock_toggle(); });
        // The pose comes after the toggle, because turning on would drop one set earlier.
        camlock_set_pose(x, y, z, yaw, pitch);
        // No keys are held yet, so this update leaves the pose alone and only fixes the base for
        // later mouse counts.
        camlock_update(1);
    }
};

TEST_F(CamlockTest, ScriptedPoseFromTheEnvironment)
{
    // Numbers are picked out of whatever surrounds them, signs included: "a-5b+7,9" gives -5, 7
    // and 9. Yaw and pitch default to 0, a sixth number is ignored, and fewer than three leave the
    // lock off.
    struct Case {
        const char *text;
        int active;
        const char *line;
        double x, y, z;
    } cases[] = {
        {"100,200", 0, "TINDREL_CAMLOCK_POSE needs at least x,y,z (got 2 numbers)", 0, 0, 0},
        {"100,200,300", 1, "scripted pose (100, 200, 300) yaw=0 pitch=0", 100, 200, 300},
        {"a-5b+7,9", 1, "scripted pose (-5, 7, 9) yaw=0 pitch=0", -5, 7, 9},
        {"1 2 3 4 5 6", 1, "scripted pose (1, 2, 3) yaw=4 pitch=5", 1, 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        clear();
        setenv("TINDREL_CAMLOCK_POSE", c.text, 1);
        env_switches_reread();
        const uint32_t before = camlock_generation();
        // The first camlock_active call after a reset is what reads the variable and logs, so it
        // has to run inside the capture. The generation is read before it to see the bump.
        const std::string log = test_capture_stderr([&] { EXPECT_EQ(camlock_active(), c.active); });
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(camlock_has_pose(), c.active);
        // A scripted pose counts as moved at once, unlike one given to camlock_set_pose.
        EXPECT_EQ(camlock_pose_moved(), c.active);
        EXPECT_EQ(camlock_generation(), before + (uint32_t)c.active);
        if (c.active) {
            EXPECT_EQ(pose().x, c.x);
            EXPECT_EQ(pose().y, c.y);
            EXPECT_EQ(pose().z, c.z);
        }
    }
}

TEST_F(CamlockTest, EnvironmentFlagEngagesWithoutAPose)
{
    for (const char *v : {"1", "yes", "0", "0x", ""}) {
        SCOPED_TRACE(v);
        clear();
        setenv("TINDREL_CAMLOCK", v, 1);
        env_switches_reread();
        // Only the first character decides: "0x" is off like "0", and an empty value is off too.
        EXPECT_EQ(camlock_active(), *v && *v != '0');
        EXPECT_EQ(camlock_has_pose(), 0);
    }
}

TEST_F(CamlockTest, TurningOnDropsTheHeldPoseAndBumpsTheGeneration)
{
    std::string log = test_capture_stderr([] { EXPECT_EQ(camlock_toggle(), 1); });
    EXPECT_NE(
        log.find("ON — view locked; WASD move, arrows look, Space/LShift up/down, [ ] speed. Sim "
                 "continues underneath (render-only)."),
        std::string::npos);
    camlock_set_pose(1, 2, 3, 4, 5);
    input(1, 0, 0, 0, 0);
    camlock_update(1);
    // The pose must be marked moved here, or the zero expected after the next toggle would prove
    // nothing.
    ASSERT_EQ(camlock_pose_moved(), 1);
    log = test_capture_stderr([] { EXPECT_EQ(camlock_toggle(), 0); });
    EXPECT_NE(log.find("OFF — camera returned to the game"), std::string::npos);
    const uint32_t g = camlock_generation();
    test_capture_stderr([] { camlock_toggle(); });
    // The count was taken after switching off, so the one step comes from switching on.
    EXPECT_EQ(camlock_generation(), g + 1);
    EXPECT_EQ(camlock_has_pose(), 0);
    EXPECT_EQ(camlock_pose_moved(), 0);
    // Without a pose nothing moves.
    camlock_update(1);
    // The forward input from above is still set; the missing pose alone keeps the view still.
    EXPECT_EQ(camlock_pose_moved(), 0);
}

TEST_F(CamlockTest, SetPoseHoldsWithoutMarkingMoved)
{
    test_capture_stderr([] { camlock_toggle(); });
    camlock_set_pose(10, 20, 30, 40, 50);
    EXPECT_EQ(camlock_has_pose(), 1);
    EXPECT_EQ(camlock_pose_moved(), 0);
    input(0, 0, 0, 0, 0);
    camlock_update(1);
    EXPECT_EQ(camlock_pose_moved(), 0);
    double yaw = 0;
    // Outputs the caller does not want may be null.
    camlock_get_pose(nullptr, nullptr, nullptr, &yaw, nullptr);
    EXPECT_EQ(yaw, 40);
}

TEST_F(CamlockTest, PitchStopsAtTheBoundAndTheMouseTurnsBackAtOnce)
{
    engaged_at(0, 0, 0, 0, 0);
    input(0, 0, 0, 0, -1); // looking down raises pitch
    for (int i = 0; i < 100; i++)
        camlock_update(1);
    // 992 is about 87 degrees, a little short of straight down at 1024. A hundred updates are more
    // than enough to reach it.
    EXPECT_EQ(pose().pitch, 992);
    input(0, 0, 0, 0, 1);
    for (int i = 0; i < 100; i++)
        camlock_update(1);
    EXPECT_EQ(pose().pitch, -992);

    // Mouse far past the bound, then back: the turn acts on the first motion back.
    input(0, 0, 0, 0, 0);
    freecam_add_mouse(0, 10000);
    camlock_update(1);
    EXPECT_EQ(pose().pitch, -992);
    freecam_add_mouse(0, -10);
    camlock_update(1);
    // At half a unit per count, 10000 counts ask for -5000, far past -992. The base is moved when
    // the bound is hit, so -10 counts give +5 at once; otherwise the whole overshoot would have to
    // be undone first.
    EXPECT_EQ(pose().pitch, -987);
}

TEST_F(CamlockTest, ElapsedIsClampedToFourTicks)
{
    engaged_at(0, 0, 0, 0, 0);
    input(1, 0, 0, 0, 0);
    camlock_update(7);
    const double far = pose().x;
    // Seven ticks move as far as four. Index 2 is the speed step in force after a reset.
    EXPECT_DOUBLE_EQ(far, CAMERA_MOVE_SPEEDS[2] * 4);
    camlock_update(-3);
    // A negative elapsed time counts as zero and does not fly backwards.
    EXPECT_DOUBLE_EQ(pose().x, far);
}

TEST_F(CamlockTest, SensitivityChangeRebasesWithoutAJump)
{
    engaged_at(0, 0, 0, 0, 0);
    input(0, 0, 0, 0, 0);
    freecam_add_mouse(100, 0);
    camlock_update(1);
    EXPECT_EQ(pose().yaw, -50);
    freecam_set_mouse_sensitivity(3.0f);
    camlock_update(1);
    // The 100 counts already used must keep their old scale. Rescaling the running total would
    // give -150 and swing the view by 100 units.
    EXPECT_EQ(pose().yaw, -50);
    freecam_add_mouse(10, 0);
    camlock_update(1);
    // Only the 10 new counts use the new scale of 1.5 units each: -50 - 15 = -65.
    EXPECT_EQ(pose().yaw, -65);
}

TEST_F(CamlockTest, MouseOffsetsRoundHalvesAwayFromZero)
{
    // Totals of +-1 at scale 1 want +-0.5: +-1 unit; a further +-1 (total 2) wants 1 (no change).
    struct Case {
        int64_t first, second;
        double yaw_after_first, yaw_after_second;
    } cases[] = {{1, 1, -1, -1}, {-1, -1, 1, 1}, {3, 0, -2, -2}, {-3, 1, 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        clear();
        engaged_at(0, 0, 0, 0, 0);
        freecam_add_mouse(c.first, 0);
        camlock_update(1);
        EXPECT_EQ(pose().yaw, c.yaw_after_first);
        // Rounding applies to the total since the base, not to each motion. Two single counts make
        // 2, which wants exactly -1, while rounding them apart would give -2. Likewise -3 then 1
        // makes -2, so the yaw goes from 2 back to 1.
        freecam_add_mouse(c.second, 0);
        camlock_update(1);
        EXPECT_EQ(pose().yaw, c.yaw_after_second);
    }
}

TEST_F(CamlockTest, ForwardFollowsTheYaw)
{
    for (int step : {0, 4}) {
        clear();
        engaged_at(0, 0, 0, 1024, 0);
        input(1, 0, 0, 0, 0);
        // The speed starts at step 2, so step - 2 is -2 or +2 and points towards the wanted step;
        // the loop repeats until it is reached.
        while (freecam_speed_step() != step)
            test_capture_stderr([&] { freecam_step_speed(step - 2); });
        camlock_update(2);
        // The cosine of a quarter turn is not exactly 0 in floating point, hence the tolerance.
        EXPECT_NEAR(pose().x, 0, 1e-9);
        EXPECT_DOUBLE_EQ(pose().y, CAMERA_MOVE_SPEEDS[step] * 2);
        EXPECT_NEAR(pose().z, 0, 1e-9);
    }
    // Strafe right at yaw 0 goes along -y; up rises along +z.
    clear();
    engaged_at(0, 0, 0, 0, 0);
    input(0, 1, 1, 0, 0);
    camlock_update(1);
    EXPECT_NEAR(pose().x, 0, 1e-9);
    // Strafe and up each get the full speed; a diagonal is not scaled down to unit length.
    EXPECT_DOUBLE_EQ(pose().y, -CAMERA_MOVE_SPEEDS[2]);
    EXPECT_DOUBLE_EQ(pose().z, CAMERA_MOVE_SPEEDS[2]);
}

} // namespace
