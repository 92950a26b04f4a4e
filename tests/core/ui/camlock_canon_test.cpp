// The camera lock through the real canonical frame hook on the fixture kit's camera block: the
// latch fitted to the game camera, the held view while the game camera turns, flight, release,
// the engage frame, and guest RAM left as it would be without the lock.
#include "core/host/base/env_switches.h"
#include "core/host/base/pacer.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_hook.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/interp_capture.h"
#include "core/native/native_ui_services.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each test writes a camera block into guest RAM, lets one tick pass and runs canon_frame_hook. It
// then compares two views: the block as the terrain op saw it inside the hook, kept in s_seen, and
// the block as it stands once the hook has returned. SetUp installs that op and points the native
// UI services at the real camlock functions, so a toggle takes effect on the next present. Guest
// memory, s_seen and the module state are shared by the tests, so the fixture resets the modules
// around each one.
const uint32_t CAM = 0x80076DD0u;
constexpr uint32_t RAM_BYTES = 2u << 20;

// The camera block the legs see: matrix A, matrix B, position.
struct View {
    // Two 18-byte matrices put pos at offset 36 with no padding, which is what lets operator== use
    // memcmp. A field that brought padding in would break that comparison.
    int16_t a[9], b[9];
    int32_t pos[3];
    bool operator==(const View &o) const { return memcmp(this, &o, sizeof *this) == 0; }
};
// Overwritten each time the hook runs the terrain op and not cleared by SetUp, so a test has to
// present before reading it.
View s_seen;
uint8_t *guest(uint32_t a)
{
    return (uint8_t *)psx_guest_ptr(a);
}
// The guest layout leaves 2 bytes after each matrix (offsets 0, 20 and 40), so the block is copied
// in three pieces and not as one View.
View camera_now(void)
{
    View v;
    memcpy(v.a, guest(CAM), 18);
    memcpy(v.b, guest(CAM + 20), 18);
    memcpy(v.pos, guest(CAM + 40), 12);
    return v;
}

const NativeUiServices CAMLOCK_UI = {
    .camlock_active = camlock_active,
    .camlock_toggle = camlock_toggle,
    .camlock_has_pose = camlock_has_pose,
    .camlock_pose_moved = camlock_pose_moved,
    .camlock_set_pose = camlock_set_pose,
    .camlock_get_pose = camlock_get_pose,
    .camlock_update = camlock_update,
};

class CamlockCanon : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        interp_capture_reset_for_tests();
        canon_registry_reset_for_tests();
        canon_hook_reset_for_tests();
        camlock_reset_for_tests();
        freecam_reset_for_tests();
        // Every change to the environment is followed by env_switches_reread, so that a value from
        // an earlier test does not linger.
        unsetenv("TINDREL_CAMLOCK_FRAME");
        env_switches_reread();
        native_ui_services_set_ops(&CAMLOCK_UI);
        CanonPathOps o = {};
        o.terrain_native_inter = [](CPUState *, float, int) { s_seen = camera_now(); };
        canon_path_ops() = o;
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        // Virtual time starts at 0 and moves only in present, so the elapsed ticks do not depend
        // on the speed of the machine.
        pacer_set_virtual(0);
        tindrel_frame = 100;
    }
    void TearDown() override
    {
        canon_path_ops() = CanonPathOps{};
        native_ui_services_set_ops(nullptr);
        canon_hook_reset_for_tests();
        camlock_reset_for_tests();
        freecam_reset_for_tests();
        unsetenv("TINDREL_CAMLOCK_FRAME");
        env_switches_reread();
    }
    // Matrix A takes the scaled form and matrix B the plain one. Building both from known angles
    // is what lets the latch recover them with fit_err=0.
    static void game_camera(double yaw, double pitch, int32_t x, int32_t y, int32_t z)
    {
        int16_t plain[9], scaled[9];
        canon_camera_from_yaw_pitch(yaw, pitch, plain, scaled);
        memcpy(guest(CAM), scaled, 18);
        memcpy(guest(CAM + 20), plain, 18);
        const int32_t pos[3] = {x, y, z};
        memcpy(guest(CAM + 40), pos, 12);
    }
    // One present a tick after the previous one: what it printed.
    static std::string present(void)
    {
        pacer_sleep_until(pacer_now_ns() + CANON_DEFAULT_TICK_PERIOD_NS);
        return test_capture_stderr([] { canon_frame_hook(gf_cpu()); });
    }
};

TEST_F(CamlockCanon, LatchesHoldsFliesAndReleases)
{
    game_camera(1000, 200, 100, 200, 300);
    const View game = camera_now();
    test_capture_stderr([] { camlock_toggle(); });
    std::string log = present();
    EXPECT_NE(log.find("[camlock] latched pos=(100, 200, 300) yaw=1000 pitch=200 fit_err=0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("non-euler"), std::string::npos);
    // Until the pose moves, the legs must see the latched matrices bit for bit.
    EXPECT_TRUE(s_seen == game);

    // The game camera turns and moves; the view stays.
    game_camera(1500, -100, 5000, 6000, 7000);
    const View turned = camera_now();
    present();
    EXPECT_TRUE(s_seen == game);
    // The held view is in the block only while the legs run; afterwards the game's own camera must
    // be back.
    EXPECT_TRUE(camera_now() == turned);

    // Forward for one tick at yaw 1000, pitch 200.
    const FreecamInput in = {1, 0, 0, 0, 0};
    freecam_set_input(&in);
    log = present();
    // Yaw 1000 is just short of the quarter turn at 1024, so x gets only a small share of the
    // step, yet enough to round away from 100.
    EXPECT_NE(s_seen.pos[0], 100);
    EXPECT_NE(log.find("[camlock] pos=("), std::string::npos);
    double x, y, z, yaw, pitch;
    camlock_get_pose(&x, &y, &z, &yaw, &pitch);
    // The pose is kept in doubles and rounded to the nearest integer for the guest.
    EXPECT_EQ(s_seen.pos[0], (int32_t)std::lround(x));
    EXPECT_EQ(s_seen.pos[2], (int32_t)std::lround(z));
    int16_t plain[9], scaled[9];
    canon_camera_from_yaw_pitch(1000, 200, plain, scaled);
    EXPECT_EQ(memcmp(s_seen.b, plain, 18), 0);
    EXPECT_EQ(memcmp(s_seen.a, scaled, 18), 0);

    // Off: the game camera again.
    freecam_set_input(nullptr);
    test_capture_stderr([] { camlock_toggle(); });
    present();
    EXPECT_TRUE(s_seen == turned);
}

TEST_F(CamlockCanon, NonEulerCameraIsFlagged)
{
    // The first two rows have a dot product of 2000 * 4096 instead of 0, so no yaw and pitch can
    // reproduce this matrix.
    const int16_t skew[9] = {4096, 2000, 0, 0, 4096, 2000, 1000, 0, 4096};
    memcpy(guest(CAM + 20), skew, 18);
    test_capture_stderr([] { camlock_toggle(); });
    const std::string log = present();
    EXPECT_NE(
        log.find(" (non-euler camera matrix; fly input will snap to the nearest roll-free view)"),
        std::string::npos)
        << log;
}

TEST_F(CamlockCanon, EngagesAtTheFrameOnce)
{
    setenv("TINDREL_CAMLOCK_FRAME", "102", 1);
    env_switches_reread();
    game_camera(0, 0, 1, 2, 3);
    present();
    EXPECT_EQ(camlock_active(), 0);
    tindrel_frame = 102;
    const std::string log = present();
    EXPECT_EQ(camlock_active(), 1);
    EXPECT_NE(log.find("[camlock] latched pos=(1, 2, 3) yaw=0 pitch=0"), std::string::npos) << log;
    // Switching off by hand and presenting at 103 shows that the frame number engages the lock
    // once. A plain "frame >= 102" test would turn it on again.
    test_capture_stderr([] { camlock_toggle(); });
    tindrel_frame = 103;
    present();
    EXPECT_EQ(camlock_active(), 0);
}

TEST_F(CamlockCanon, GuestRamEndsAsWithoutTheLock)
{
    // Each run from the same image, the second with the lock flown.
    std::vector<uint8_t> start(guest(0x80000000u), guest(0x80000000u) + RAM_BYTES);
    std::vector<std::vector<uint8_t>> ends;
    for (int locked = 0; locked < 2; locked++) {
        memcpy(guest(0x80000000u), start.data(), RAM_BYTES);
        canon_hook_reset_for_tests();
        camlock_reset_for_tests();
        game_camera(300, 100, 10, 20, 30);
        if (locked) test_capture_stderr([] { camlock_toggle(); });
        const FreecamInput in = {1, 1, 1, 1, 1};
        // The input is set in both runs, so the lock is the only difference between them.
        freecam_set_input(&in);
        for (int i = 0; i < 4; i++)
            present();
        freecam_set_input(nullptr);
        ends.emplace_back(guest(0x80000000u), guest(0x80000000u) + RAM_BYTES);
    }
    // The whole 2 MiB is compared, so a single byte left behind anywhere fails the test.
    EXPECT_TRUE(ends[0] == ends[1]);
}

} // namespace
