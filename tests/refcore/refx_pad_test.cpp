// RefCore's pads over SDL's virtual gamepads and a poked keyboard state: the injected state,
// the gamepad and keyboard mappings, hot-plug onto the two ports, rumble and LIBPAD's answers.
#include "refcore/refx.h"
#include "refcore/refx_pad.h"
#include <SDL.h>
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// Global because plug() sets no user data on the virtual pad, so the callback has nowhere else to
// write. SetUp clears it, and the rumble test clears it again for each case.
struct RumbleLog {
    int calls;
    Uint16 low, high;
};
RumbleLog g_rumble;

// SDL calls this in place of a motor whenever a pad made by plug() is told to rumble. Returning 0
// reports success to SDL.
int record_rumble(void *, Uint16 low, Uint16 high)
{
    g_rumble.calls++;
    g_rumble.low = low;
    g_rumble.high = high;
    return 0;
}

// Holds the act pointer itself and does not copy the bytes, so a test can check that the hook got
// the caller's own array. The pointer must not be read after that array is gone.
struct HookLog {
    int calls, port, len;
    const uint8_t *act;
};
HookLog g_hook;

// Replaces the whole record at once; the old call count is read for the sum before the assignment
// overwrites it.
void record_hook(int port, const uint8_t *act, int len) { g_hook = {g_hook.calls + 1, port, len, act}; }

// Joins bytes 2 (low) and 3 (high) of a pad buffer. A clear bit means pressed, so 0xFFFF is an
// idle pad; bytes F7 BF give 0xBFF7, with bits 3 and 14 held.
uint16_t buttons_of(const uint8_t *buf) { return (uint16_t)(buf[2] | buf[3] << 8); }

// Runs RefCore's pads without a window: plug() and unplug() play the part of SDL's device events,
// press(), tilt() and set_key() set the input, and RefX_Pad_Update() then carries it into the
// registered buffers. A test that expects buffer contents after an update must call PadInitDirect
// and PadStartCom first.
class Pads : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        RefX_Pad_FillDefaultMaps();
        ASSERT_EQ(RefX_Pad_InitSystem(), 1);
        // A filler that is neither an idle nor an absent state, so a byte the pads leave alone can
        // be told from one they write.
        memset(buf0_, 0x55, sizeof buf0_);
        memset(buf1_, 0x55, sizeof buf1_);
        g_rumble = {};
        g_hook = {};
    }
    void TearDown() override
    {
        PadStopCom();
        // The registered buffers are members of this fixture and die with it, so their pointers
        // must not stay behind for the next test.
        PadInitDirect(nullptr, nullptr);
        g_RefX_PadOverride = 0;
        g_RefX_PadOverrideButtons = 0xFFFF;
        g_RefX_PadOverrideAnalog = 0x80808080u;
        RefX_PadSetActHook = nullptr;
        // No key-up event will release keys poked into SDL's array. These three are the ones a
        // test leaves down; the test of the default keys releases its own.
        set_key(SDL_SCANCODE_UP, 0);
        set_key(SDL_SCANCODE_W, 0);
        set_key(SDL_SCANCODE_D, 0);
        while (RefX_GetKeyboardPortMode() != 1) RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
        // Runs from the last pad to the first because unplug() erases the entry, which would shift
        // the ones after it. The handles must be closed before SDL_Quit.
        for (int i = (int)pads_.size() - 1; i >= 0; i--) unplug(i);
        RefX_Pad_Shutdown();
        SDL_Quit();
    }

    // A virtual gamepad with SDL's standard layout, announced to the pads as a hot-plug would.
    // Returns its instance id.
    int plug(void)
    {
        SDL_VirtualJoystickDesc d;
        // Clears the fields not set below, so SDL sees null for the callbacks this pad does not
        // offer.
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.name = "refx pad test";
        d.Rumble = record_rumble;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(index, 0) << SDL_GetError();
        EXPECT_TRUE(SDL_IsGameController(index)) << "SDL exposes the virtual pad as a gamepad";
        // The virtual button and axis setters take an open joystick, so the fixture keeps a handle
        // of its own beside the one RefCore opens.
        SDL_Joystick *j = SDL_JoystickOpen(index);
        // A device index can change when pads come and go; the instance id stays with this device,
        // so it is what unplug() and the tests compare.
        const int id = SDL_JoystickInstanceID(j);
        pads_.push_back({id, j});
        RefX_Pad_DeviceAdded(index);
        return id;
    }
    // Takes a position in pads_, which is the order of plugging and not the port. Later entries
    // move down by one: after unplug(0) the second pad is at position 0.
    void unplug(int which)
    {
        // Copied first, because the entry is erased before the id is used for the last time.
        const int id = pads_[which].id;
        SDL_JoystickClose(pads_[which].joy);
        // Detaching needs the current device index, so it is looked up again from the instance id.
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
        pads_.erase(pads_.begin() + which);
        // Removal is announced by instance id and arrival by device index, as in SDL's own device
        // events.
        RefX_Pad_DeviceRemoved(id);
    }
    void press(int which, SDL_GameControllerButton b, int down)
    {
        SDL_JoystickSetVirtualButton(pads_[which].joy, b, (Uint8)down);
        // A virtual value shows up in the gamepad's state only after an update, so without this
        // call the next read would still see the old one.
        SDL_GameControllerUpdate();
    }
    void tilt(int which, SDL_GameControllerAxis a, Sint16 v)
    {
        // Takes the raw joystick value. Sticks use it as it is, while SDL rescales triggers to
        // 0..32767.
        SDL_JoystickSetVirtualAxis(pads_[which].joy, a, v);
        SDL_GameControllerUpdate();
    }
    // SDL's keyboard state array belongs to SDL; without a window nothing else writes it.
    static void set_key(SDL_Scancode sc, int down)
    {
        ((Uint8 *)SDL_GetKeyboardState(nullptr))[sc] = (Uint8)down;
    }

    struct Pad {
        int id;
        SDL_Joystick *joy;
    };
    std::vector<Pad> pads_;
    // Layout the tests rely on: byte 0 status (0 present, 0xFF absent), byte 1 id, bytes 2 and 3
    // buttons, then right X, right Y, left X and left Y, with 0x80 as centre.
    uint8_t buf0_[8], buf1_[8];
};

TEST_F(Pads, RegisteredBuffersStartIdleAndPortOneAbsent)
{
    // Must be set before registration, since PadInitDirect looks at the id already in the buffer
    // to choose between digital and analog.
    buf0_[1] = 0x41;
    PadInitDirect(buf0_, buf1_);
    EXPECT_EQ(buf0_[1], 0x41) << "a digital id stays";
    EXPECT_EQ(buttons_of(buf0_), 0xFFFF);
    for (int i = 4; i < 8; i++) EXPECT_EQ(buf0_[i], 0x80);
    const uint8_t absent[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buf1_, absent, 8), 0);
    // Wipes the 0x41 kept by the first call, so the second registration meets an id that is not
    // the digital one.
    memset(buf0_, 0, 8);
    PadInitDirect(buf0_, buf1_);
    EXPECT_EQ(buf0_[1], 0x73) << "any other id becomes analog";
}

TEST_F(Pads, OverrideFillsConnectedPortsWithoutAGamepad)
{
    PadInitDirect(buf0_, buf1_);
    g_RefX_PadOverride = 1;
    g_RefX_PadOverrideButtons = 0xBFF7; // Start and Cross held
    // The lowest byte goes to buffer byte 4, so 0x44332211 arrives as 11 22 33 44, starting with
    // right X.
    g_RefX_PadOverrideAnalog = 0x44332211u;
    EXPECT_EQ(RefX_Pad_Update(), 0) << "nothing before polling starts";
    PadStartCom();
    EXPECT_EQ(RefX_Pad_Update(), 1);
    const uint8_t want[8] = {0, 0x73, 0xF7, 0xBF, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(memcmp(buf0_, want, 8), 0);
    EXPECT_EQ(buf1_[0], 0xFF) << "port 1 has no gamepad and no keyboard";
    EXPECT_EQ(RefX_Pad_GetButtons(), 0xBFF7);
    uint8_t sticks[4];
    RefX_Pad_GetAnalog(sticks);
    EXPECT_EQ(sticks[0], 0x11);
    EXPECT_EQ(sticks[3], 0x44);
    EXPECT_EQ(RefX_Pad_IsActive(), 1);

    // Once the keyboard drives port 1 it is connected and takes the injected state too.
    RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
    ASSERT_EQ(RefX_GetKeyboardPortMode(), 2);
    RefX_Pad_Update();
    EXPECT_EQ(memcmp(buf1_, want, 8), 0);
}

TEST_F(Pads, NoBufferReadsAsNoPad)
{
    // -1 lies outside the 16-bit range of button states, so a missing buffer cannot be mistaken
    // for an idle pad's 0xFFFF.
    EXPECT_EQ(RefX_Pad_GetButtons(), -1);
    uint8_t sticks[4] = {};
    RefX_Pad_GetAnalog(sticks);
    for (uint8_t s : sticks) EXPECT_EQ(s, 0x80);
    EXPECT_EQ(RefX_Pad_IsActive(), 0);
    uint16_t b = 0;
    uint32_t s = 0;
    // A null gamepad still fills both outputs, with nothing pressed and all sticks centred.
    RefX_Pad_ReadGamepad(nullptr, &b, &s);
    EXPECT_EQ(b, 0xFFFF);
    EXPECT_EQ(s, 0x80808080u);
}

TEST_F(Pads, GamepadButtonsAndSticksDecode)
{
    plug();
    PadInitDirect(buf0_, buf1_);
    PadStartCom();
    press(0, SDL_CONTROLLER_BUTTON_A, 1);         // Cross
    press(0, SDL_CONTROLLER_BUTTON_DPAD_UP, 1);   // Up
    press(0, SDL_CONTROLLER_BUTTON_START, 1);     // Start
    tilt(0, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    tilt(0, SDL_CONTROLLER_AXIS_RIGHTY, -32768);
    tilt(0, SDL_CONTROLLER_AXIS_LEFTY, 400);      // inside the dead zone
    RefX_Pad_Update();
    EXPECT_EQ(buf0_[0], 0x55) << "the status byte is not the gamepad's to write";
    // Cross, Up and Start clear bits 14, 4 and 3, which leaves 0xBFE7.
    EXPECT_EQ(buttons_of(buf0_), (uint16_t)~(1u << 14 | 1u << 4 | 1u << 3));
    EXPECT_EQ(buf0_[4], 0x80) << "right X";
    EXPECT_EQ(buf0_[5], 0x00) << "right Y";
    EXPECT_EQ(buf0_[6], 0xFF) << "left X";
    EXPECT_EQ(buf0_[7], 0x80) << "left Y";
    uint16_t b = 0;
    uint32_t s = 0;
    RefX_Pad_ReadGamepad(RefX_Pad_GetGamepad(0), &b, &s);
    EXPECT_EQ(b, buttons_of(buf0_));
    // The same four stick bytes packed with right X lowest: 80, 00, FF, 80 from low to high.
    EXPECT_EQ(s, 0x80FF0080u);
}

TEST_F(Pads, TriggerCountsAsL2OnlyPastHalfTravel)
{
    plug();
    SDL_GameController *gp = RefX_Pad_GetGamepad(0);
    ASSERT_NE(gp, nullptr);
    // SDL maps a trigger's raw range -32768..32767 onto 0..32767, so raw 0 is half travel.
    struct Case {
        Sint16 raw;
        bool pressed;
    };
    // Raw 256 becomes about 16511, just above the 0x4000 (16384) threshold, while raw 0 becomes
    // about 16383 and stays below it.
    for (Case c : {Case{-32768, false}, Case{0, false}, Case{256, true}, Case{32767, true}}) {
        tilt(0, SDL_CONTROLLER_AXIS_TRIGGERLEFT, c.raw);
        if (c.raw == 0) {
            // Checks the premise of the half-travel case, so a different scaling in SDL fails here
            // and not as a wrong L2 result.
            ASSERT_LE(SDL_GameControllerGetAxis(gp, SDL_CONTROLLER_AXIS_TRIGGERLEFT), 0x4000);
        }
        uint16_t b = 0;
        RefX_Pad_ReadGamepad(gp, &b, nullptr);
        EXPECT_EQ((b >> 8 & 1) == 0, c.pressed) << "raw trigger " << c.raw;
        // Setting bit 8 again must give the idle value, which shows that no other button was
        // touched.
        EXPECT_EQ(b | 1u << 8, 0xFFFF) << "nothing but L2";
    }
}

// Input codes: a plain number is an SDL button, 0x4000 plus a number is an axis, and a further
// 0x8000 negates that axis. So 0xC000 is left X negated; -(-32768) would be 32768, one above the
// 16-bit range, hence 32767.
TEST_F(Pads, InputValuesOfButtonsAndAxes)
{
    plug();
    SDL_GameController *gp = RefX_Pad_GetGamepad(0);
    press(0, SDL_CONTROLLER_BUTTON_B, 1);
    tilt(0, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    tilt(0, SDL_CONTROLLER_AXIS_LEFTY, -500);
    EXPECT_EQ(RefX_Pad_GetInputValue(gp, SDL_CONTROLLER_BUTTON_B), 0x7FFF);
    EXPECT_EQ(RefX_Pad_GetInputValue(gp, SDL_CONTROLLER_BUTTON_X), 0);
    EXPECT_EQ(RefX_Pad_GetInputValue(gp, 0x4000), -32768);
    EXPECT_EQ(RefX_Pad_GetInputValue(gp, 0xC000), 32767) << "negated, kept in range";
    EXPECT_EQ(RefX_Pad_GetInputValue(gp, 0x4001), 0) << "a magnitude of 500 is the dead zone";
    // -1 has both flag bits set, so it has to be recognised before the code is taken apart as an
    // axis.
    EXPECT_EQ(RefX_Pad_GetInputValue(gp, -1), 0) << "unbound";
    EXPECT_EQ(RefX_Pad_GetInputValue(nullptr, 0), 0);
}

TEST_F(Pads, KeyboardDrivesItsPortsButtonsAndLeftStick)
{
    PadInitDirect(buf0_, buf1_);
    PadStartCom();
    set_key(SDL_SCANCODE_UP, 1); // d-pad Up
    set_key(SDL_SCANCODE_W, 1);  // left stick up
    set_key(SDL_SCANCODE_D, 1);  // left stick right
    // Marks the status byte again after registration, so the 0 expected below must come from the
    // update.
    buf0_[0] = 0x55;
    RefX_Pad_Update();
    EXPECT_EQ(buf0_[0], 0);
    // Only the arrow key clears a button bit; W and D move the stick bytes and leave the buttons
    // alone.
    EXPECT_EQ(buttons_of(buf0_), (uint16_t)~(1u << 4));
    EXPECT_EQ(buf0_[6], 0xFF);
    EXPECT_EQ(buf0_[7], 0x00);
    EXPECT_EQ(buf0_[4], 0x80) << "the right stick stays centred";
    EXPECT_EQ(buf1_[0], 0xFF);

    uint16_t b = 0;
    uint32_t s = 0;
    RefX_Pad_ReadPort0(&b, &s);
    EXPECT_EQ(b, buttons_of(buf0_));
    EXPECT_EQ(s, 0x00FF8080u);

    // Both ports (mode 3): port 1 reads the same keys; port 0 only (mode 1) leaves it absent.
    RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
    // Each F4 moves the mode on by one here: 1 to 2, then 2 to 3.
    RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
    ASSERT_EQ(RefX_GetKeyboardPortMode(), 3);
    RefX_Pad_Update();
    EXPECT_EQ(buf1_[0], 0);
    // Compares buttons and sticks only, leaving out the status and id bytes.
    EXPECT_EQ(memcmp(buf0_ + 2, buf1_ + 2, 6), 0);
}

// Each key of the default keyboard map is its own input: the right Shift and Ctrl press R1
// and R2 alone, also when their key events went through RefCore's event handler, which
// reports right modifiers as left ones to its debug keys only.
TEST_F(Pads, EachDefaultKeyPressesItsButtonAlone)
{
    const struct {
        SDL_Scancode key;
        // The single bit the key must clear: X has 0x8000, so the expected word is 0x7FFF.
        uint16_t bit;
    } cases[] = {
        {SDL_SCANCODE_X, 0x8000},      {SDL_SCANCODE_V, 0x2000},     {SDL_SCANCODE_Z, 0x1000},
        {SDL_SCANCODE_C, 0x4000},      {SDL_SCANCODE_LSHIFT, 0x0400}, {SDL_SCANCODE_LCTRL, 0x0100},
        {SDL_SCANCODE_LEFTBRACKET, 0x0002}, {SDL_SCANCODE_RSHIFT, 0x0800},
        {SDL_SCANCODE_RCTRL, 0x0200},  {SDL_SCANCODE_RIGHTBRACKET, 0x0004},
        {SDL_SCANCODE_RETURN, 0x0008}, {SDL_SCANCODE_SPACE, 0x0001}, {SDL_SCANCODE_LEFT, 0x0080},
        {SDL_SCANCODE_RIGHT, 0x0020},  {SDL_SCANCODE_UP, 0x0010},    {SDL_SCANCODE_DOWN, 0x0040},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(SDL_GetScancodeName(c.key));
        SDL_Event ev = {};
        ev.type = SDL_KEYDOWN;
        ev.key.keysym.scancode = c.key;
        // An event built by hand does not pass through SDL's keyboard code, so set_key() has to
        // change the polled state as well.
        RefX_HandleEvent(&ev);
        set_key(c.key, 1);
        EXPECT_EQ(RefX_Pad_ReadKeyboard(), (uint16_t)~c.bit);
        ev.type = SDL_KEYUP;
        RefX_HandleEvent(&ev);
        set_key(c.key, 0);
        EXPECT_EQ(RefX_Pad_ReadKeyboard(), 0xFFFF);
    }
}

TEST_F(Pads, HotPlugFillsPortZeroThenPortOne)
{
    EXPECT_EQ(PadGetState(0x00), 6) << "port 0 is stable without any gamepad";
    // The port number sits in the high four bits of the argument, so 0x10 is port 1. State 0 means
    // absent and 6 stable.
    EXPECT_EQ(PadGetState(0x10), 0);
    const int first = plug();
    const int second = plug();
    SDL_GameController *gp0 = RefX_Pad_GetGamepad(0), *gp1 = RefX_Pad_GetGamepad(1);
    ASSERT_NE(gp0, nullptr);
    ASSERT_NE(gp1, nullptr);
    EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gp0)), first);
    EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gp1)), second);
    EXPECT_EQ(PadGetState(0x10), 6);
    EXPECT_EQ(RefX_Pad_GetGamepad(2), nullptr);

    // A repeated announcement (SDL's own event after the start-up scan) opens nothing new.
    for (int i = 0; i < SDL_NumJoysticks(); i++) RefX_Pad_DeviceAdded(i);
    EXPECT_EQ(RefX_Pad_GetGamepad(0), gp0);
    EXPECT_EQ(RefX_Pad_GetGamepad(1), gp1);

    unplug(0);
    EXPECT_EQ(RefX_Pad_GetGamepad(0), nullptr) << "port 0 waits for another gamepad";
    EXPECT_EQ(RefX_Pad_GetGamepad(1), gp1);
    // The new pad is last in pads_, at position 1, yet lands on port 0: the first free port is
    // filled and the gamepad on port 1 does not move.
    const int third = plug();
    ASSERT_NE(RefX_Pad_GetGamepad(0), nullptr);
    EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(RefX_Pad_GetGamepad(0))),
              third);
}

TEST_F(Pads, PortOneWithAGamepadIsRegisteredConnected)
{
    plug();
    plug();
    // Registered after both pads are in, so port 1 starts with an idle analog buffer and not the
    // absent pattern.
    PadInitDirect(buf0_, buf1_);
    EXPECT_EQ(buf1_[1], 0x73);
    EXPECT_EQ(buttons_of(buf1_), 0xFFFF);
    PadStartCom();
    press(1, SDL_CONTROLLER_BUTTON_Y, 1); // Triangle on the second pad only
    RefX_Pad_Update();
    EXPECT_EQ(buttons_of(buf1_), (uint16_t)~(1u << 12));
    EXPECT_EQ(buttons_of(buf0_), 0xFFFF);
}

// Byte 0 drives the high motor and byte 1 the low one, each as byte * 255: 200 gives 51000. Small
// non-zero results are raised to 4096, as for 1 (255) and 16 (4080), while 0 stays off; 17 gives
// 4335 and needs no raising.
TEST_F(Pads, RumbleStrengthsFromActuatorBytes)
{
    plug();
    struct Case {
        std::vector<uint8_t> act;
        int calls;
        Uint16 high, low;
    };
    const Case cases[] = {
        {{1, 200}, 1, 4096, 51000},
        {{16, 17}, 1, 4096, 4335},
        {{0, 255}, 1, 0, 65025},
        {{200}, 1, 51000, 0},   // no second byte: the low motor is off
        {{}, 0, 0, 0},          // length 0: nothing
    };
    for (const Case &c : cases) {
        g_rumble = {};
        PadSetAct(0x00, c.act.data(), (int)c.act.size());
        SDL_GameControllerUpdate();
        EXPECT_EQ(g_rumble.calls, c.calls) << "act size " << c.act.size();
        // With no call there are no strengths to compare.
        if (!c.calls) continue;
        EXPECT_EQ(g_rumble.high, c.high);
        EXPECT_EQ(g_rumble.low, c.low);
    }
}

TEST_F(Pads, ActuatorHookTakesOverRumble)
{
    plug();
    RefX_PadSetActHook = record_hook;
    const uint8_t act[2] = {1, 200};
    PadSetAct(0x10, act, 2);
    EXPECT_EQ(g_hook.calls, 1);
    // The hook gets the plain port number, 1, and not the 0x10 passed to PadSetAct.
    EXPECT_EQ(g_hook.port, 1);
    EXPECT_EQ(g_hook.act, act);
    EXPECT_EQ(g_hook.len, 2);
    EXPECT_EQ(g_rumble.calls, 0);
}

// Each row puts the same a and b to both functions. For PadInfoMode with a = 4, b is an index: 0
// and 1 answer 4 and 7, and 2 answers 0. For PadInfoAct, a is the actuator: 0 and 1 have answers,
// 2 gives 0, and -1 with b = 1 gives 2. Port 1 has neither gamepad nor keyboard, so its rows are
// 0.
TEST_F(Pads, InfoAnswersOfConnectedAndAbsentPorts)
{
    struct Case {
        int port, a, b, mode, act;
    };
    // mode = PadInfoMode(port, a, b); act = PadInfoAct(port, a, b)
    const Case cases[] = {
        {0x00, 1, 0, 7, 0},  {0x00, 2, 0, 7, 0},  {0x00, 3, 0, 1, 0},
        {0x00, 4, 0, 4, 0},  {0x00, 4, 1, 7, 0},  {0x00, 4, 2, 0, 0},
        {0x00, 5, 0, 0, 0},  {0x00, 0, 1, 0, 1},  {0x00, 0, 2, 0, 2},
        {0x00, 0, 3, 0, 0},  {0x00, 0, 4, 0, 10}, {0x00, 1, 2, 7, 1},
        {0x00, 1, 3, 7, 1},  {0x00, 1, 4, 7, 20}, {0x00, -1, 1, 0, 2},
        {0x00, 2, 1, 7, 0},  {0x10, 1, 0, 0, 0},  {0x10, -1, 1, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PadInfoMode(c.port, c.a, c.b), c.mode) << c.port << " " << c.a << " " << c.b;
        EXPECT_EQ(PadInfoAct(c.port, c.a, c.b), c.act) << c.port << " " << c.a << " " << c.b;
    }
    EXPECT_EQ(PadSetActAlign(0, nullptr), 1);
}

// Needs no fixture: the default maps and the name lookups work without SDL_Init.
TEST(PadMaps, DefaultsAndNames)
{
    RefX_Pad_FillDefaultMaps();
    // Entry 0 of both maps is not a slot, so slot n is found at n + 1.
    EXPECT_EQ(g_RefX_KeyMap[1 + REFX_SLOT_START], SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_RefX_KeyMap[1 + REFX_SLOT_ANALOG3], SDL_SCANCODE_D);
    // L2 is bound to an axis: 0x4000 plus 4, SDL's left trigger.
    EXPECT_EQ(g_RefX_ButtonMap[1 + REFX_SLOT_L2], 0x4004);
    EXPECT_EQ(g_RefX_ButtonMap[1 + REFX_SLOT_ANALOG3], 0x4003);
    struct Case {
        const char *name;
        int key, pad;
    };
    // -7 is the fallback passed in and matches no real code, not even -1 for unbound, so getting
    // it back means the name was not recognised. A leading minus works for axes, giving 0xC003 for
    // "-righty", but not for buttons such as "-start".
    const Case cases[] = {
        {"Return", SDL_SCANCODE_RETURN, -7},
        {"left shift", SDL_SCANCODE_LSHIFT, -7},
        {"NONE", 0, -1},
        {"start", -7, SDL_CONTROLLER_BUTTON_START},
        {"leftx", -7, 0x4000},
        {"-righty", -7, 0xC003},
        {"-start", -7, -7},
        {"no such name", -7, -7},
        {"", -7, -7},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RefX_Pad_ScancodeFromName(c.name, -7), c.key) << c.name;
        EXPECT_EQ(RefX_Pad_GamepadCodeFromName(c.name, -7), c.pad) << c.name;
    }
}

} // namespace
