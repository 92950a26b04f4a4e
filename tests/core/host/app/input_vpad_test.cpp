// The diagnostic virtual gamepads: how many attach, the button pattern they hold frame by
// frame as SDL's gamepad API reads it, the sticks, and the rumble recorder.
#include "core/host/app/input_vpad.h"
#include "core/host/base/env_switches.h"
#include <SDL.h>
#include <gtest/gtest.h>
#include <cstdlib>

namespace {

// Drives the virtual gamepads through SDL's own controller API, so what is checked is what a
// reader of SDL would see. Each test starts SDL without a window, sets the pad count through the
// environment with attach(), and reads the opened handles in pads_. The environment must be reread
// after each change, and the handles must be closed before the pads are detached and SDL quits.
class Vpads : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    void TearDown() override
    {
        for (SDL_GameController *&g : pads_)
            if (g) SDL_GameControllerClose(g);
        input_vpad_detach();
        unsetenv("TINDREL_INPUT_VGAMEPAD");
        env_switches_reread();
        SDL_Quit();
    }
    int attach(const char *n)
    {
        setenv("TINDREL_INPUT_VGAMEPAD", n, 1);
        env_switches_reread();
        const int count = input_vpad_attach();
        // Entries past the device count stay null, which TearDown skips when it closes the
        // handles.
        for (int i = 0; i < SDL_NumJoysticks() && i < 4; i++) pads_[i] = SDL_GameControllerOpen(i);
        return count;
    }
    SDL_GameController *pads_[4] = {};
};

TEST_F(Vpads, CountFollowsTheVariable)
{
    EXPECT_EQ(attach("0"), 0);
    EXPECT_EQ(SDL_NumJoysticks(), 0);
    input_vpad_detach();
    EXPECT_EQ(attach("9"), INPUT_VPAD_MAX) << "larger values mean 4";
    EXPECT_EQ(SDL_NumJoysticks(), INPUT_VPAD_MAX);
    EXPECT_TRUE(SDL_IsGameController(0));
}

TEST_F(Vpads, PatternHoldsOneButtonEightFramesAtATime)
{
    ASSERT_EQ(attach("2"), 2);
    const SDL_GameControllerButton order[7] = {
        SDL_CONTROLLER_BUTTON_A,       SDL_CONTROLLER_BUTTON_B,         SDL_CONTROLLER_BUTTON_X,
        SDL_CONTROLLER_BUTTON_Y,       SDL_CONTROLLER_BUTTON_DPAD_UP,   SDL_CONTROLLER_BUTTON_DPAD_DOWN,
        SDL_CONTROLLER_BUTTON_START,
    };
    // The pattern has eight phases of eight frames for seven buttons: at frame 56 the phase is 7
    // and nothing is held, and at frame 64 it wraps to A. Running to 72 covers that wrap.
    for (uint32_t frame = 0; frame < 72; frame += 4) {
        input_vpad_drive(frame);
        for (int k = 0; k < 2; k++) {
            const uint32_t pos = ((frame + 3 * k) >> 3) & 7;
            for (int b = 0; b < 7; b++)
                EXPECT_EQ(SDL_GameControllerGetButton(pads_[k], order[b]), b == (int)pos ? 1 : 0)
                    << "pad " << k << " frame " << frame << " button " << b;
        }
    }
    input_vpad_drive(10);
    EXPECT_EQ(SDL_GameControllerGetAxis(pads_[0], SDL_CONTROLLER_AXIS_LEFTX), -24000);
    EXPECT_EQ(SDL_GameControllerGetAxis(pads_[0], SDL_CONTROLLER_AXIS_LEFTY), 24000);
    EXPECT_EQ(SDL_GameControllerGetAxis(pads_[1], SDL_CONTROLLER_AXIS_LEFTX), -22200);
}

TEST_F(Vpads, RumbleRecorderCountsAfterItsSelfProbe)
{
    ASSERT_EQ(attach("1"), 1);
    EXPECT_EQ(input_vpad_rumble_calls(0), 0u) << "the probe is not counted";
    SDL_GameControllerRumble(pads_[0], 0x1111, 0x2222, 100);
    // A stop request counts as a call but not as a nonzero one, and it leaves 0 as the last value.
    SDL_GameControllerRumble(pads_[0], 0, 0, 0);
    EXPECT_EQ(input_vpad_rumble_calls(0), 2u);
    EXPECT_EQ(input_vpad_rumble_nonzero(0), 1u);
    EXPECT_EQ(input_vpad_rumble_last(0), 0u);
    EXPECT_EQ(input_vpad_rumble_calls(1), 0u) << "no such pad";
}

} // namespace
