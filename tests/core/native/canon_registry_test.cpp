// The capture registry on the fixture kit's guest image: capture by offset and its warnings,
// the epochs, the camera slots' swap-in and restore, installing the rows of both phases and
// clearing them; run-ahead's led frame captured apart from the committed frame.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

uint8_t *guest(uint32_t addr) { return (uint8_t *)psx_guest_ptr(addr); }

class CanonRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        interp_capture_reset_for_tests();
        canon_registry_reset_for_tests();
        game_profile_set_for_test(nullptr);
        tindrel_frame = 1;
    }
    void TearDown() override
    {
        canon_set_present_camera(nullptr);
        canon_registry_reset_for_tests();
        interp_capture_reset_for_tests();
    }
};

TEST_F(CanonRegistry, CaptureByOffsetUsesTheRowLengthAndWarnsOnce)
{
    const CanonCaptureRow *colour = canon_capture_row_named("colour");
    ASSERT_NE(colour, nullptr);
    guest(0x80070DF4u)[0] = 0x11;
    guest(0x80070DF4u)[0x4FF] = 0x22;
    std::string err = test_capture_stderr([] { canon_capture_offset(nullptr, 0x1100, 0x400); });
    EXPECT_TRUE(has(err, "[canon-cap] row 'colour': capture len 0x400 != row len 0x500 (row len used)")) << err;
    EXPECT_EQ(colour->capture[0], 0x11);
    EXPECT_EQ(colour->capture[0x4FF], 0x22);
    EXPECT_EQ(colour->valid, 1u);
    err = test_capture_stderr([] { canon_capture_offset(nullptr, 0x1100, 0x400); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(test_capture_stderr([] { canon_capture_offset(nullptr, 0x1600, 0xE00); }), "");
    EXPECT_EQ(canon_capture_row_named("recs")->valid, 1u);
}

TEST_F(CanonRegistry, UnmappedOffsetCapturesNothing)
{
    const std::string err = test_capture_stderr([] { canon_capture_offset(nullptr, 0x1234, 0x10); });
    EXPECT_TRUE(has(err, "[canon-cap] UNMAPPED capture offset 0x1234 (add a registry row)")) << err;
    for (const char *name : {"colour", "recs", "shaded", "sxy", "seg", "fk"})
        EXPECT_EQ(canon_capture_row_named(name)->valid, 0u) << name;
    // Nothing captured: nothing is installed.
    canon_install_captures();
    EXPECT_EQ(canon_capture_row_named("colour")->swapped, 0u);
}

TEST_F(CanonRegistry, Epochs)
{
    EXPECT_EQ(canon_capture_epoch(), 1u);
    EXPECT_TRUE(canon_is_current_epoch(0));
    EXPECT_FALSE(canon_slot0_current());
    canon_capture_recs();
    EXPECT_FALSE(canon_slot0_current()); // stamped in the running epoch
    canon_tick_end();
    EXPECT_EQ(canon_capture_epoch(), 2u);
    EXPECT_TRUE(canon_is_current_epoch(1));
    EXPECT_TRUE(canon_slot0_current());
    EXPECT_FALSE(canon_slot2_current());
    canon_tick_end();
    EXPECT_FALSE(canon_slot0_current());
}

TEST_F(CanonRegistry, CameraSlots)
{
    const uint32_t cam = game_profile().camera;
    uint8_t *live = guest(cam);
    for (uint32_t i = 0; i < CANON_CAMERA_BYTES; i++) live[i] = (uint8_t)i;
    uint8_t present[CANON_CAMERA_BYTES];
    memcpy(present, live, sizeof present);
    canon_set_present_camera(present);

    // Saved equal to the live camera at the frame end: never swapped in.
    canon_save_camera(nullptr, 0);
    canon_save_camera(nullptr, 3); // ignored
    canon_tick_end();
    EXPECT_EQ(canon_swap_in_camera(0), 0);
    EXPECT_EQ(canon_swap_in_camera(3), 0);

    // Saved, then the game moved the camera before the frame end.
    canon_save_camera(nullptr, 1);
    live[40] = 0xEE;
    present[40] = 0xEE;
    canon_tick_end();
    EXPECT_EQ(canon_swap_in_camera(1), 1);
    EXPECT_TRUE(canon_camera_swapped());
    EXPECT_EQ(present[40], 40); // the slot's bytes
    EXPECT_EQ(canon_swap_in_camera(1), 0); // one at a time
    present[40] = 0x55;
    canon_restore_camera();
    EXPECT_FALSE(canon_camera_swapped());
    EXPECT_EQ(present[40], 0xEE);
    // A slot of an older epoch is not installed.
    canon_tick_end();
    EXPECT_EQ(canon_swap_in_camera(1), 0);
    // Without a present nothing is installed.
    canon_set_present_camera(nullptr);
    EXPECT_EQ(canon_swap_in_camera(1), 0);
}

TEST_F(CanonRegistry, PhasesInstallAndClearOutsideTheView)
{
    const uint32_t colour = 0x80070DF4u, seg = 0x800715F4u;
    guest(colour)[5] = 1;
    guest(seg)[5] = 2;
    canon_capture_offset(nullptr, 0x1100, 0x500);
    canon_capture_offset(nullptr, 0x1900, 0x100);
    canon_tick_end();
    guest(colour)[5] = 9; // the game moved on
    guest(seg)[5] = 9;

    canon_install_captures(); // no present: the view stages nothing, guest RAM is written
    EXPECT_EQ(canon_capture_row_named("colour")->swapped, 1u);
    EXPECT_EQ(canon_capture_row_named("colour")->staged, nullptr);
    canon_install_phase(0);
    EXPECT_EQ(guest(colour)[5], 1);
    EXPECT_EQ(guest(seg)[5], 9);
    canon_install_phase(1);
    EXPECT_EQ(guest(seg)[5], 2);
    canon_clear_captures();
    EXPECT_EQ(guest(colour)[5], 9);
    EXPECT_EQ(guest(seg)[5], 9);
    EXPECT_EQ(canon_capture_row_named("seg")->swapped, 0u);

    // Captures of an older epoch are not installed.
    canon_tick_end();
    canon_install_captures();
    canon_install_phase(0);
    canon_install_phase(1);
    EXPECT_EQ(guest(colour)[5], 9);
    EXPECT_EQ(guest(seg)[5], 9);
    canon_clear_captures();
}

// Run-ahead's led frame captures after the committed frame in the same tick, then the machine
// goes back to the committed state: the presents install the led frame's rows and camera, the
// committed frame's copies stay as they were taken, and a later tick without a led frame
// installs its own captures again.
TEST_F(CanonRegistry, TheLedFrameIsThePictureAndTheCommittedCapturesStay)
{
    const uint32_t colour = 0x80070DF4u;
    uint8_t *live = guest(game_profile().camera);
    const CanonCaptureRow *row = canon_capture_row_named("colour");
    // The committed frame: colour byte 1, camera byte 40 at 1.
    guest(colour)[5] = 1;
    live[40] = 1;
    canon_capture_offset(nullptr, 0x1100, 0x500);
    canon_save_camera(nullptr, 0);
    // The led frame: its own colour byte and camera.
    host_set_led_picture(1);
    ASSERT_NE(host_led_picture(), 0u);
    EXPECT_TRUE(host_frame_captured());
    guest(colour)[5] = 2;
    live[40] = 2;
    canon_capture_offset(nullptr, 0x1100, 0x500);
    canon_save_camera(nullptr, 0);
    host_set_led_picture(0);
    EXPECT_EQ(host_led_picture(), 0u);
    // Back on the committed timeline.
    guest(colour)[5] = 1;
    live[40] = 1;
    EXPECT_EQ(row->capture[5], 1) << "the committed capture was overwritten";
    canon_tick_end();
    EXPECT_TRUE(canon_slot0_current());

    uint8_t present[CANON_CAMERA_BYTES];
    memcpy(present, live, sizeof present);
    canon_set_present_camera(present);
    canon_install_captures();
    canon_install_phase(0);
    EXPECT_EQ(guest(colour)[5], 2) << "the present installs the led frame's row";
    EXPECT_EQ(canon_swap_in_camera(0), 1);
    EXPECT_EQ(present[40], 2) << "the present swaps in the led frame's camera";
    canon_restore_camera();
    canon_clear_captures();
    EXPECT_EQ(guest(colour)[5], 1);
    EXPECT_EQ(present[40], 1);

    // The next tick draws no led frame: its committed captures are the picture again.
    guest(colour)[5] = 3;
    live[40] = 3;
    canon_capture_offset(nullptr, 0x1100, 0x500);
    canon_save_camera(nullptr, 0);
    live[40] = 4; // moved before the frame end
    canon_tick_end();
    canon_install_captures();
    canon_install_phase(0);
    EXPECT_EQ(guest(colour)[5], 3);
    EXPECT_EQ(canon_swap_in_camera(0), 1);
    EXPECT_EQ(present[40], 3);
    canon_restore_camera();
    canon_clear_captures();
}

} // namespace
