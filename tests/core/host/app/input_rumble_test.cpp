// tests/core/host/app/input_rumble_test.cpp: the rumble curve, the actuator registration and
// tick, and the pump's sends to a virtual gamepad with a rumble recorder.
#include "core/host/app/input_rumble.h"
#include "refcore/refx_pad.h"
#include <SDL.h>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Checks the path from the game's two actuator bytes to a pad's motors. rumble_strength turns a
// byte, a motor number and a level into a 16-bit strength; the actuator tick reads the registered
// bytes and packs both strengths into one 32-bit command; input_rumble_update then drives the pad
// from that command or silences it. The rumble state outlives a single test, so the tests that use
// it reset it and set a level first. The fixture's recorder stores what SDL delivers in the
// command's own packing, so the two compare directly.
TEST(RumbleStrength, TheCurveAtTheLevels)
{
    // Out-of-range bytes are clamped (-3 acts as 0, 300 as 255), and so is level 11, to 10. Level
    // -1, the never-set value, gives full strength. Level 5 halves the result and truncates: 65535
    // * 5 / 10 = 32767.
    const struct {
        int byte, motor, level;
        uint32_t want;
    } cases[] = {
        {255, 0, 10, 65535}, {0, 0, 10, 0},     {1, 0, 10, 1314},   {128, 0, 10, 14343},
        {200, 0, 10, 36450}, {255, 0, 5, 32767}, {200, 0, 0, 0},    {255, 0, -1, 65535},
        {200, 0, -1, 36450}, {255, 0, 11, 65535}, {-3, 0, 10, 0},   {300, 0, 10, 65535},
        // The small motor is on or off by bit 0.
        {2, 1, 10, 0},       {1, 1, 10, 65535},  {255, 1, 10, 65535}, {1, 1, 0, 0},
        {1, 1, 5, 32767},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << c.byte << " motor " << c.motor << " level "
                                        << c.level);
        EXPECT_EQ(rumble_strength(c.byte, c.motor, c.level), c.want);
    }
}

TEST(RumbleActuator, RegistrationsAndTheTick)
{
    input_rumble_reset();
    input_rumble_set_level(10);
    uint8_t act[2] = {1, 200};
    input_rumble_register_actuator(0, act, 2);
    input_rumble_actuator_tick();
    // The halves run against the byte order: act[1] = 200 gives 36450 in the low 16 bits, act[0] =
    // 1 gives 65535 in the high 16.
    EXPECT_EQ(input_rumble_command(), 36450u | 65535u << 16) << "low: large motor, high: small";
    act[0] = 0;
    act[1] = 0;
    input_rumble_actuator_tick();
    EXPECT_EQ(input_rumble_command(), 0u) << "the game's bytes are read at each tick";

    // A length of 1 drives the small motor only.
    uint8_t one[2] = {1, 200};
    input_rumble_register_actuator(0, one, 1);
    input_rumble_actuator_tick();
    EXPECT_EQ(input_rumble_command(), 65535u << 16);

    // Run-ahead's led ticks change nothing.
    input_rumble_register_actuator(0, act, 2);
    // act holds zeros by now, so a tick that was not suppressed would turn the command to 0.
    input_rumble_set_speculating(1);
    input_rumble_actuator_tick();
    EXPECT_EQ(input_rumble_command(), 65535u << 16);
    input_rumble_set_speculating(0);

    input_rumble_register_actuator(2, one, 2);   // ignored: not counted
    input_rumble_register_actuator(0, nullptr, 2);
    input_rumble_actuator_tick();
    EXPECT_EQ(input_rumble_command(), 0u) << "a cleared registration gives 0, 0";
    RumbleCensus c;
    input_rumble_census(&c);
    EXPECT_EQ(c.registrations, 4u);
    // Of the four counted, only the first two pointed at non-zero bytes; the third found act
    // already zeroed and the fourth was null.
    EXPECT_EQ(c.nonzero_registrations, 2u);
    EXPECT_EQ(input_rumble_level(), 10);
    input_rumble_reset();
    EXPECT_EQ(input_rumble_level(), -1) << "never set reads -1";
    input_rumble_set_level(42);
    EXPECT_EQ(input_rumble_level(), 10);
}

std::atomic<uint32_t> s_calls, s_last;
int record(void *, Uint16 low, Uint16 high)
{
    s_calls.fetch_add(1);
    s_last.store((uint32_t)high << 16 | low);
    return 0;
}

class RumblePump : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0);
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.name = "rumble test pad";
        d.Rumble = record;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        // The instance id is kept because a device index can shift as joysticks come and go;
        // TearDown looks the index up again from it.
        id_ = SDL_JoystickGetDeviceInstanceID(index);
        // RefCore's port 0 takes the pad attached before its pads start.
        ASSERT_EQ(RefX_Pad_InitSystem(), 1);
        ASSERT_NE(RefX_Pad_GetGamepad(0), nullptr);
        input_rumble_reset();
        input_rumble_set_level(10);
        s_calls = 0;
        s_last = 0;
    }
    void TearDown() override
    {
        input_rumble_reset();
        RefX_Pad_Shutdown();
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == id_) SDL_JoystickDetachVirtual(i);
        SDL_Quit();
    }
    // The bytes live in the fixture because the tick reads them through the registered pointer.
    // This only sets the command; the pad hears nothing until input_rumble_update.
    void command(uint8_t small, uint8_t large)
    {
        act_[0] = small;
        act_[1] = large;
        input_rumble_register_actuator(0, act_, 2);
        input_rumble_actuator_tick();
    }
    int32_t id_ = -1;
    uint8_t act_[2] = {};
};

// No window of the program has keyboard focus here: a real pad is silenced; a virtual pad
// follows the game unless the loop is paused.
TEST_F(RumblePump, OnlyPauseSilencesAVirtualPad)
{
    command(1, 200);
    input_rumble_set_headless(1);
    input_rumble_update();
    RumbleCensus c;
    input_rumble_census(&c);
    EXPECT_EQ(c.commands, 0u) << "an unregistered pad is silenced headless and unfocused";
    EXPECT_EQ(s_last.load(), 0u);

    input_rumble_register_virtual(id_);
    input_rumble_update();
    input_rumble_census(&c);
    EXPECT_EQ(c.commands, 1u);
    EXPECT_EQ(c.last_low, 36450u);
    EXPECT_EQ(c.last_high, 65535u);
    EXPECT_EQ(s_last.load(), 36450u | 65535u << 16) << "the recorder got the curve's pair";

    input_rumble_set_paused(1);
    input_rumble_update();
    EXPECT_EQ(s_last.load(), 0u) << "paused: the motors stop";
    input_rumble_census(&c);
    // The stop reached the recorder and cleared last_low, yet it does not count as a command.
    EXPECT_EQ(c.commands, 1u);
    EXPECT_EQ(c.last_low, 0u);
    input_rumble_set_paused(0);
    // No new tick is needed: the command survived the pause and is sent again.
    input_rumble_update();
    EXPECT_EQ(s_last.load(), 36450u | 65535u << 16);
}

} // namespace
