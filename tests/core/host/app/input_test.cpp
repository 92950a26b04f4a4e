// The input layer over SDL's virtual joysticks under the dummy video driver: player slots and
// hot-unplug, ports 2 to 4 through [keys.pad2], the input lock, the mapping databases, the
// pad sample's sequence counter under a racing reader, the latch into RefCore's override, and
// the event filter's quit keys.
#include "core/host/app/input.h"
#include "core/host/app/input_internal.h"
#include "core/host/app/pad_bindings.h"
#include "core/host/app/session.h"
#include "core/host/base/env_switches.h"
#include "core/host/settings/keymap.h"
#include "refcore/refx.h"
#include "refcore/refx_pad.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct VirtualPad {
    int32_t id = -1;
    SDL_Joystick *joy = nullptr;
};

// A virtual gamepad, or (gamepad 0) a plain joystick that only a mapping line makes a
// gamepad: SDL2 keeps its own mapping for virtual gamepads whatever a database says.
VirtualPad attach_pad(int gamepad = 1)
{
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = gamepad ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    d.vendor_id = gamepad ? 0 : 0x1234;
    d.product_id = gamepad ? 0 : 0x5678;
    d.naxes = 6;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.name = "input test pad";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    VirtualPad p;
    if (index < 0) return p;
    p.joy = SDL_JoystickOpen(index);
    p.id = SDL_JoystickInstanceID(p.joy);
    return p;
}

int device_index(int32_t id)
{
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
    return -1;
}

void detach_pad(VirtualPad &p)
{
    if (!p.joy) return;
    const int index = device_index(p.id);
    SDL_JoystickClose(p.joy);
    if (index >= 0) SDL_JoystickDetachVirtual(index);
    p = VirtualPad{};
}

// SDL updates its keyboard state only from its own video back end; the tests hold keys by
// writing the state array SDL hands out.
void hold_key(int sc, int down) { const_cast<Uint8 *>(SDL_GetKeyboardState(nullptr))[sc] = (Uint8)down; }

class Input : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0)
            << SDL_GetError();
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        input_reset();
        keymap_load_defaults();
        input_install_name_providers();
        RefX_Pad_FillDefaultMaps();
    }
    void TearDown() override
    {
        for (VirtualPad &p : pads_) detach_pad(p);
        input_reset();
        RefX_Pad_Shutdown();
        for (int sc = 0; sc < SDL_NUM_SCANCODES; sc++) hold_key(sc, 0);
        keymap_set_readers(nullptr);
        SDL_Quit();
    }
    // Pads attached before RefCore's pads start are RefCore's (port 0 first).
    VirtualPad &pad(int k)
    {
        if (!pads_[k].joy) pads_[k] = attach_pad();
        return pads_[k];
    }
    void sample(InputSample *s)
    {
        SDL_JoystickUpdate();
        input_gamepads_update();
        input_update(0);
        ASSERT_NE(input_sample_read(s), 0u);
    }
    // The test's handle of the pad that holds player slot 1 (SDL lists virtual pads newest
    // first, so which one that is is SDL's choice).
    SDL_Joystick *slot_one_joystick(void)
    {
        for (VirtualPad &p : pads_)
            if (p.joy && p.id == input_player_joystick_id(1)) return p.joy;
        return nullptr;
    }
    VirtualPad pads_[3];
};

TEST_F(Input, TwoPadsFillSlotsZeroAndOneAndAnUnpluggedPadOfOursIsClosed)
{
    ASSERT_GE(pad(0).id, 0) << SDL_GetError();
    ASSERT_EQ(RefX_Pad_InitSystem(), 1);
    SDL_GameController *refcore0 = RefX_Pad_GetGamepad(0);
    ASSERT_NE(refcore0, nullptr);
    ASSERT_GE(pad(1).id, 0);
    SDL_GameController *slots[INPUT_PORTS];
    input_gamepad_open(slots);
    EXPECT_EQ(slots[0], refcore0) << "slot 0 is RefCore's port-0 pad";
    ASSERT_NE(slots[1], nullptr);
    EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(slots[1])), pad(1).id);
    EXPECT_EQ(slots[2], nullptr);
    input_gamepads_update();
    input_update(0);
    EXPECT_EQ(input_player_joystick_id(1), pad(1).id);

    const int32_t gone = pad(1).id;
    detach_pad(pads_[1]);
    input_gamepad_open(slots);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(SDL_GameControllerFromInstanceID(gone), nullptr) << "this layer's handle was closed";
    EXPECT_EQ(slots[0], refcore0);
}

TEST_F(Input, PortTwoFollowsItsPadAndPad2Bindings)
{
    ASSERT_EQ(RefX_Pad_InitSystem(), 1);
    InputSample s;
    // No pad in slot 1: port 2 is not valid whatever is bound.
    const char *k = "K";
    ASSERT_EQ(keymap_apply_config("pad2", "cross", &k, 1, 1000, "global", "test"), 0);
    hold_key(SDL_SCANCODE_K, 1);
    sample(&s);
    EXPECT_EQ(s.port[0].valid, 1);
    EXPECT_EQ(s.port[1].valid, 0);
    EXPECT_EQ(s.port[2].valid, 0);

    // pad(0) is ours here (RefCore started before it): slot 0 is the first open pad, so a
    // second pad takes slot 1.
    ASSERT_GE(pad(0).id, 0);
    ASSERT_GE(pad(1).id, 0);
    sample(&s);
    SDL_Joystick *second = slot_one_joystick();
    ASSERT_NE(second, nullptr);
    SDL_JoystickSetVirtualButton(second, SDL_CONTROLLER_BUTTON_B, 1);
    sample(&s);
    ASSERT_EQ(s.port[1].valid, 1);
    EXPECT_EQ(s.port[1].buttons & 0x4000, 0) << "cross held through K";
    EXPECT_EQ(s.port[1].buttons & 0x2000, 0) << "circle from the pad's east";
    EXPECT_EQ(s.port[1].buttons | 0x6000, 0xFFFF) << "nothing else pressed";
    hold_key(SDL_SCANCODE_K, 0);
    sample(&s);
    EXPECT_NE(s.port[1].buttons & 0x4000, 0) << "a bound action that is not held releases";

    const char *leftx = "pad:leftx";
    ASSERT_EQ(keymap_apply_config("pad2", "left_x", &leftx, 1, 1000, "global", "test"), 0);
    const struct {
        int16_t axis;
        uint8_t byte;
    } axes[] = {{32767, 0xFF}, {-32768, 0x00}, {5000, 0x80}};
    for (const auto &c : axes) {
        SCOPED_TRACE(c.axis);
        SDL_JoystickSetVirtualAxis(second, SDL_CONTROLLER_AXIS_LEFTX, c.axis);
        sample(&s);
        EXPECT_EQ(s.port[1].sticks[2], c.byte);
    }
}

TEST_F(Input, TheLockReleasesDevicesButNotVirtualPadsOrTheWindow)
{
    ASSERT_EQ(RefX_Pad_InitSystem(), 1);
    ASSERT_GE(pad(0).id, 0);
    ASSERT_GE(pad(1).id, 0);
    const char *k = "K";
    ASSERT_EQ(keymap_apply_config("pad2", "cross", &k, 1, 1000, "global", "test"), 0);
    const std::string log = test_capture_stderr([] { input_set_lock(1); });
    EXPECT_NE(log.find("input lock on: keyboard, mouse and gamepad devices are ignored"),
              std::string::npos);
    hold_key(SDL_SCANCODE_K, 1);
    InputSample s;
    sample(&s);
    SDL_Joystick *second = slot_one_joystick();
    ASSERT_NE(second, nullptr);
    SDL_JoystickSetVirtualButton(second, SDL_CONTROLLER_BUTTON_B, 1);
    sample(&s);
    InputSnapshot snap;
    input_snapshot_copy(&snap);
    EXPECT_EQ(snap.keys[SDL_SCANCODE_K], 0) << "keys read released";
    ASSERT_EQ(s.port[1].valid, 1) << "a virtual pad still drives its port";
    EXPECT_NE(s.port[1].buttons & 0x4000, 0);
    EXPECT_EQ(s.port[1].buttons & 0x2000, 0);

    SDL_Event key = {};
    key.type = SDL_KEYDOWN;
    key.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    SDL_Event close = {};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_Event vbutton = {};
    vbutton.type = SDL_CONTROLLERBUTTONDOWN;
    vbutton.cbutton.which = SDL_JoystickInstanceID(second);
    EXPECT_EQ(input_lock_filter(&key), 1);
    EXPECT_EQ(input_lock_filter(&close), 0);
    EXPECT_EQ(input_lock_filter(&vbutton), 0);
    EXPECT_EQ(input_lock_dropped(), 1u);
    host_session_reset();
    EXPECT_EQ(host_event_filter(&key), 0);
    EXPECT_EQ(host_quit_requested(), 0) << "a dropped Escape does not quit";
    EXPECT_EQ(host_event_filter(&close), 0);
    EXPECT_EQ(host_quit_requested(), 1) << "closing the window still quits";
    host_session_reset();
}

TEST_F(Input, QuitKeysInTheEventFilter)
{
    const struct {
        const char *quit;
        int scancode, passes, quits;
    } cases[] = {
        {"Escape", SDL_SCANCODE_ESCAPE, 0, 1},
        {"none", SDL_SCANCODE_ESCAPE, 0, 0},
        {"Q", SDL_SCANCODE_Q, 0, 1},
        {"Q", SDL_SCANCODE_ESCAPE, 0, 0},
        {"Escape", SDL_SCANCODE_W, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.quit) + " " + SDL_GetScancodeName((SDL_Scancode)c.scancode));
        keymap_load_defaults();
        ASSERT_EQ(keymap_apply_config("host", "quit", &c.quit, 1, 1000, "global", "test"), 0);
        host_session_reset();
        SDL_Event key = {};
        key.type = SDL_KEYDOWN;
        key.key.keysym.scancode = (SDL_Scancode)c.scancode;
        EXPECT_EQ(host_event_filter(&key), c.passes);
        EXPECT_EQ(host_quit_requested(), c.quits);
    }
    host_session_reset();
}

SDL_Event key_event(int type, int sc, int repeat = 0)
{
    SDL_Event e = {};
    e.type = (Uint32)type;
    e.key.keysym.scancode = (SDL_Scancode)sc;
    e.key.repeat = (Uint8)repeat;
    return e;
}

// Presses are counted from the filter's key-down events (repeats and events the lock drops are
// not), reach the key map with the next snapshot and are taken once.
TEST_F(Input, KeyPressesAreCountedPublishedAndTaken)
{
    const struct {
        const char *what;
        std::vector<SDL_Event> events;
        int locked, presses;
    } cases[] = {
        {"a tap", {key_event(SDL_KEYDOWN, SDL_SCANCODE_F7), key_event(SDL_KEYUP, SDL_SCANCODE_F7)}, 0, 1},
        {"two taps",
         {key_event(SDL_KEYDOWN, SDL_SCANCODE_F7), key_event(SDL_KEYUP, SDL_SCANCODE_F7),
          key_event(SDL_KEYDOWN, SDL_SCANCODE_F7), key_event(SDL_KEYUP, SDL_SCANCODE_F7)},
         0, 2},
        {"a held key's repeats",
         {key_event(SDL_KEYDOWN, SDL_SCANCODE_F7), key_event(SDL_KEYDOWN, SDL_SCANCODE_F7, 1),
          key_event(SDL_KEYDOWN, SDL_SCANCODE_F7, 1)},
         0, 1},
        {"another key", {key_event(SDL_KEYDOWN, SDL_SCANCODE_F8)}, 0, 0},
        {"under the input lock", {key_event(SDL_KEYDOWN, SDL_SCANCODE_F7)}, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        input_reset();
        if (c.locked) test_capture_stderr([] { input_set_lock(1); });
        host_session_reset();
        for (const SDL_Event &e : c.events) host_event_filter(&e);
        EXPECT_EQ(input_key_presses_take(SDL_SCANCODE_F7), 0) << "not before the snapshot";
        input_gamepads_update();
        EXPECT_EQ(input_key_presses_take(SDL_SCANCODE_F7), c.presses);
        EXPECT_EQ(input_key_presses_take(SDL_SCANCODE_F7), 0) << "taken once";
    }
    input_set_lock(0);
    host_session_reset();
    EXPECT_EQ(input_key_presses_take(0), 0);
    EXPECT_EQ(input_key_presses_take(INPUT_SNAPSHOT_KEYS), 0);
}

// The key map over the input layer's readers follows every published change and nothing else:
// a pump that changes nothing keeps a held key held without a second press, and a key SDL lets
// go of (as it does on a focus loss) or the input lock releases it at the next update.
TEST_F(Input, TheKeyMapFollowsEachPublishedChange)
{
    const int pause = [] {
        for (int i = 0; i < KEYMAP_ACTION_COUNT; i++)
            if (strcmp(keymap_actions()[i].name, "pause") == 0) return i;
        return -1;
    }();
    ASSERT_GE(pause, 0);
    const struct {
        const char *what;
        int down, locked;                // F7 at SDL, the input lock
        int held, pressed;
    } steps[] = {
        {"F7 pressed", 1, 0, 1, 1},      {"the focus lost", 0, 0, 0, 0},
        {"F7 pressed again", 1, 0, 1, 1}, {"the input lock", 1, 1, 0, 0},
        {"the lock lifted", 1, 0, 1, 1},  {"F7 let go", 0, 0, 0, 0},
    };
    host_session_reset();
    int was_down = 0;
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        test_capture_stderr([&] { input_set_lock(st.locked); });
        if (st.down && !was_down) {
            const SDL_Event down = key_event(SDL_KEYDOWN, SDL_SCANCODE_F7);
            host_event_filter(&down);
        }
        was_down = st.down;
        hold_key(SDL_SCANCODE_F7, st.down);
        for (int pump = 0; pump < 3; pump++) {
            SCOPED_TRACE(pump);
            input_gamepads_update();
            keymap_update_frame();
            EXPECT_EQ(keymap_action_held(pause), st.held);
            EXPECT_EQ(keymap_action_pressed(pause), pump == 0 ? st.pressed : 0);
        }
    }
    test_capture_stderr([] { input_set_lock(0); });
    host_session_reset();
}

// The pumping thread taps F7 while the simulation thread updates the key map: some taps are
// held across a snapshot, some go down and up within one; pause fires once per tap.
TEST_F(Input, EveryTapFiresPauseOnceWhileTheSimulationRuns)
{
    enum { TAPS = 300 };
    const int pause = [] {
        for (int i = 0; i < KEYMAP_ACTION_COUNT; i++)
            if (strcmp(keymap_actions()[i].name, "pause") == 0) return i;
        return -1;
    }();
    ASSERT_GE(pause, 0);
    host_session_reset();
    input_gamepads_update();
    std::atomic<int> updates{0}, stop{0};
    int fired = 0;
    std::thread sim([&] {
        while (!stop.load(std::memory_order_acquire)) {
            keymap_update_frame();
            fired += keymap_action_pressed(pause);
            updates.fetch_add(1, std::memory_order_release);
            std::this_thread::yield();
        }
    });
    const SDL_Event down = key_event(SDL_KEYDOWN, SDL_SCANCODE_F7);
    const SDL_Event up = key_event(SDL_KEYUP, SDL_SCANCODE_F7);
    auto wait_updates = [&](int n) {
        const int from = updates.load(std::memory_order_acquire);
        while (updates.load(std::memory_order_acquire) < from + n) std::this_thread::yield();
    };
    for (int t = 0; t < TAPS; t++) {
        host_event_filter(&down);
        if (t % 3 == 0) {
            hold_key(SDL_SCANCODE_F7, 1);
            input_gamepads_update();
            if (t % 2) wait_updates(1);
            hold_key(SDL_SCANCODE_F7, 0);
        }
        host_event_filter(&up);
        input_gamepads_update();
        wait_updates(2);
    }
    wait_updates(4);
    stop.store(1, std::memory_order_release);
    sim.join();
    EXPECT_EQ(fired, TAPS);
    host_session_reset();
}

TEST_F(Input, MappingDatabaseDecidesTheDecodeAndNamesItsSource)
{
    pads_[0] = attach_pad(0);
    ASSERT_GE(pad(0).id, 0);
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad(0).joy), guid, sizeof guid);
    const std::string dir = test_make_dir("mapdb");
    // A line for another platform only: SDL skips it and it is not the source.
    const std::string other = dir + "/other.txt";
    test_write_file(other, std::string(guid) + ",other platform,a:b1,b:b0,platform:Windows,\n");
    std::string log = test_capture_stderr([&] { input_load_mapping_dbs(other.c_str()); });
    EXPECT_NE(log.find("pad " + std::string(guid) + " \"input test pad\" has NO mapping — add a line "
                       "for this GUID to the user database"),
              std::string::npos)
        << log;

    // Joystick buttons 0 and 1 swapped: south and east trade places.
    const std::string swapped = dir + "/swapped.txt";
    test_write_file(swapped, "# a test database\n" + std::string(guid) +
                                 ",swapped test pad,a:b1,b:b0,x:b2,y:b3,back:b4,start:b6,"
                                 "leftx:a0,lefty:a1,platform:" +
                                 SDL_GetPlatform() + ",\n");
    log = test_capture_stderr([&] { input_load_mapping_dbs(swapped.c_str()); });
    EXPECT_NE(log.find("mappings: --controller-db database " + swapped + " (+1)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("pad " + std::string(guid) + " \"input test pad\" mapped from --controller-db"),
              std::string::npos)
        << log;
    SDL_GameController *gp = SDL_GameControllerOpen(device_index(pad(0).id));
    ASSERT_NE(gp, nullptr);
    SDL_JoystickSetVirtualButton(pad(0).joy, 0, 1);
    SDL_JoystickUpdate();
    EXPECT_EQ(SDL_GameControllerGetButton(gp, SDL_CONTROLLER_BUTTON_B), 1) << "SDL reads the file's line";
    uint16_t buttons = 0;
    uint32_t sticks = 0;
    RefX_Pad_ReadGamepad(gp, &buttons, &sticks);
    EXPECT_EQ(buttons, 0xFFFF & ~0x2000) << "joystick button 0 is circle now";
    SDL_GameControllerClose(gp);
}

// Port 1's built-in actions are RefCore's own maps; a rebinding lands in its slot, and what
// RefCore cannot hold is said.
TEST_F(Input, PadBindingsWriteRefCoresMaps)
{
    int32_t keys[REFX_PAD_MAP_WORDS], buttons[REFX_PAD_MAP_WORDS];
    memcpy(keys, g_RefX_KeyMap, sizeof keys);
    memcpy(buttons, g_RefX_ButtonMap, sizeof buttons);
    std::string log = test_capture_stderr([] { host_apply_pad_bindings(); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(memcmp(keys, g_RefX_KeyMap, sizeof keys), 0) << "the defaults equal RefCore's own";
    EXPECT_EQ(memcmp(buttons, g_RefX_ButtonMap, sizeof buttons), 0);

    const struct {
        const char *action, *text;
        int slot, key, pad;
        const char *warning;
    } cases[] = {
        {"cross", "K,pad:east", REFX_SLOT_CROSS, SDL_SCANCODE_K, SDL_CONTROLLER_BUTTON_B, nullptr},
        {"l2", "pad:-righty", REFX_SLOT_L2, 0,
         REFX_PAD_AXIS | REFX_PAD_AXIS_NEGATED | SDL_CONTROLLER_AXIS_RIGHTY, nullptr},
        {"start", "none", REFX_SLOT_START, 0, -1, nullptr},
        // The maps take the first key and gamepad source; the input layer presses from the rest.
        {"circle", "V,B,pad:east", REFX_SLOT_CIRCLE, SDL_SCANCODE_V, SDL_CONTROLLER_BUTTON_B, nullptr},
        {"square", "X,Y,pad:west,pad:north", REFX_SLOT_SQUARE, SDL_SCANCODE_X,
         SDL_CONTROLLER_BUTTON_X, nullptr},
        {"stick_up", "W,pad:dpup", REFX_SLOT_ANALOG0, SDL_SCANCODE_W,
         (int)SDL_CONTROLLER_AXIS_LEFTX | (int)REFX_PAD_AXIS, nullptr},
        {"right_x", "pad:-rightx,pad:south", REFX_SLOT_ANALOG2, SDL_SCANCODE_A,
         REFX_PAD_AXIS | REFX_PAD_AXIS_NEGATED | SDL_CONTROLLER_AXIS_RIGHTX,
         "pad.right_x needs a gamepad axis (e.g. \"pad:leftx\"); ignoring"},
        {"left_y", "pad:lefty,pad:righty", REFX_SLOT_ANALOG1, SDL_SCANCODE_S,
         REFX_PAD_AXIS | (int)SDL_CONTROLLER_AXIS_LEFTY,
         "pad.left_y: one gamepad axis drives a stick; the extra axis is ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        keymap_load_defaults();
        RefX_Pad_FillDefaultMaps();
        ASSERT_EQ(keymap_apply_config("pad", c.action, &c.text, 1, 1000, "global", "test"), 0);
        log = test_capture_stderr([] { host_apply_pad_bindings(); });
        EXPECT_EQ(g_RefX_KeyMap[1 + c.slot], c.key);
        EXPECT_EQ(g_RefX_ButtonMap[1 + c.slot], c.pad);
        if (c.warning) EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        else EXPECT_EQ(log, "");
    }

    // On the legacy input path RefCore decodes alone, so what its maps cannot hold is said.
    const struct {
        const char *action, *text, *warning;
    } legacy[] = {
        {"circle", "V,B,pad:east",
         "pad.circle: RefCore holds one keyboard and one gamepad binding per button; the extra "
         "source is ignored"},
        {"square", "X,Y,pad:west,pad:north", "the extra sources are ignored"},
        {"stick_up", "W,pad:dpup",
         "pad.stick_up takes a keyboard key only (bind the stick itself with pad.left_x / pad.left_y)"},
    };
    setenv("TINDREL_INPUT_LEGACY", "1", 1);
    env_switches_reread();
    input_reset();
    for (const auto &c : legacy) {
        SCOPED_TRACE(c.action);
        keymap_load_defaults();
        ASSERT_EQ(keymap_apply_config("pad", c.action, &c.text, 1, 1000, "global", "test"), 0);
        log = test_capture_stderr([] { host_apply_pad_bindings(); });
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    unsetenv("TINDREL_INPUT_LEGACY");
    env_switches_reread();
    input_reset();
}

// Port 1 as the game sees it: RefCore's maps hold one key and one gamepad input per button,
// and the input layer presses the button from every other source of the action. Each key is
// its own input: the right Shift and Ctrl press R1 and R2 alone.
TEST_F(Input, PortOneTakesEverySourceOfItsActions)
{
    ASSERT_GE(pad(0).id, 0) << SDL_GetError();
    ASSERT_EQ(RefX_Pad_InitSystem(), 1);
    ASSERT_NE(RefX_Pad_GetGamepad(0), nullptr);
    SDL_Joystick *joy = pads_[0].joy;
    struct Binding {
        const char *action;
        std::vector<const char *> texts;
    };
    const struct {
        const char *what;
        std::vector<Binding> config;
        std::vector<int> keys;
        std::vector<SDL_GameControllerButton> buttons;
        uint16_t want;          // the port's buttons; sticks as below
        uint8_t left_x, left_y;
    } cases[] = {
        {"nothing held", {}, {}, {}, 0xFFFF, 0x80, 0x80},
        {"left shift: L1", {}, {SDL_SCANCODE_LSHIFT}, {}, 0xFBFF, 0x80, 0x80},
        {"right shift: R1", {}, {SDL_SCANCODE_RSHIFT}, {}, 0xF7FF, 0x80, 0x80},
        {"left ctrl: L2", {}, {SDL_SCANCODE_LCTRL}, {}, 0xFEFF, 0x80, 0x80},
        {"right ctrl: R2", {}, {SDL_SCANCODE_RCTRL}, {}, 0xFDFF, 0x80, 0x80},
        {"the array's first key", {{"cross", {"C", "K"}}}, {SDL_SCANCODE_C}, {}, 0xBFFF, 0x80, 0x80},
        {"the array's second key", {{"cross", {"C", "K"}}}, {SDL_SCANCODE_K}, {}, 0xBFFF, 0x80, 0x80},
        {"a key binding keeps the gamepad's south", {{"cross", {"K"}}}, {},
         {SDL_CONTROLLER_BUTTON_A}, 0xBFFF, 0x80, 0x80},
        {"the old key no longer presses", {{"cross", {"K"}}}, {SDL_SCANCODE_C}, {}, 0xFFFF, 0x80, 0x80},
        {"none first drops the gamepad", {{"cross", {"none, K"}}}, {},
         {SDL_CONTROLLER_BUTTON_A}, 0xFFFF, 0x80, 0x80},
        {"a second gamepad button", {{"cross", {"C", "pad:south", "pad:misc1"}}}, {},
         {SDL_CONTROLLER_BUTTON_MISC1}, 0xBFFF, 0x80, 0x80},
        {"a second stick key", {{"stick_up", {"W", "I"}}}, {SDL_SCANCODE_I}, {}, 0xFFFF, 0x80, 0x00},
        {"a gamepad button on a stick key", {{"stick_right", {"D", "pad:misc1"}}}, {},
         {SDL_CONTROLLER_BUTTON_MISC1}, 0xFFFF, 0xFF, 0x80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        keymap_load_defaults();
        for (const Binding &b : c.config)
            ASSERT_EQ(keymap_apply_config("pad", b.action, b.texts.data(), (int)b.texts.size(), 1000,
                                          "global", "test"),
                      0);
        RefX_Pad_FillDefaultMaps();
        host_apply_pad_bindings();
        for (int sc : c.keys) hold_key(sc, 1);
        for (SDL_GameControllerButton b : c.buttons) SDL_JoystickSetVirtualButton(joy, b, 1);
        InputSample s;
        sample(&s);
        EXPECT_EQ(s.port[0].valid, 1);
        EXPECT_EQ(s.port[0].buttons, c.want);
        EXPECT_EQ(s.port[0].sticks[2], c.left_x);
        EXPECT_EQ(s.port[0].sticks[3], c.left_y);
        for (int sc : c.keys) hold_key(sc, 0);
        for (SDL_GameControllerButton b : c.buttons) SDL_JoystickSetVirtualButton(joy, b, 0);
    }

    // With RefCore's F4 giving the keyboard to its port 1 only, no key presses port 1.
    keymap_load_defaults();
    const char *const both[] = {"C", "K"};
    ASSERT_EQ(keymap_apply_config("pad", "cross", both, 2, 1000, "global", "test"), 0);
    host_apply_pad_bindings();
    RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
    hold_key(SDL_SCANCODE_K, 1);
    InputSample s;
    sample(&s);
    EXPECT_EQ(s.port[0].buttons, 0xFFFF);
    hold_key(SDL_SCANCODE_K, 0);
    RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
    RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
}

// Each publication's 40 bytes all hold its number: a read that mixed two would show two.
TEST(InputSample, ASequencedReadNeverMixesTwoPublications)
{
    input_reset();
    std::atomic<int> stop{0};
    std::thread publisher([&] {
        InputSample s;
        for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); n++) {
            memset(&s, (int)(n & 0xFF), sizeof s);
            input_sample_publish(&s);
            if (n % 4 == 0) std::this_thread::yield();
        }
    });
    while (input_sample_read(nullptr) < 4) std::this_thread::yield();
    uint32_t last = 0, mixed = 0, failed = 0, odd = 0;
    for (int i = 0; i < 1000000; i++) {
        InputSample s;
        const uint32_t seq = input_sample_read(&s);
        if (!seq) {
            failed++;
            continue;
        }
        odd += seq & 1u;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&s);
        for (size_t k = 1; k < sizeof s; k++)
            if (b[k] != b[0]) {
                if (!mixed) {
                    std::string hex;
                    for (size_t j = 0; j < sizeof s; j++) hex += std::to_string(b[j]) + " ";
                    ADD_FAILURE() << "seq " << seq << ": " << hex;
                }
                mixed++;
                break;
            }
        EXPECT_GE(seq, last);
        last = seq;
    }
    stop.store(1);
    publisher.join();
    EXPECT_EQ(mixed, 0u);
    EXPECT_EQ(odd, 0u);
    EXPECT_EQ(failed, input_sample_read_failures());
    EXPECT_EQ(input_sample_read(nullptr) % 2, 0u) << "even after every publication";
}

TEST(InputLatch, ClearReleasesAndAFailedReadKeepsThePreviousLatch)
{
    input_reset();
    EXPECT_EQ(input_latched_buttons(), -1);
    InputSample s = {};
    s.port[0] = PsxPadRecord{0xBFFF, {1, 2, 3, 4}, 1, 0};
    s.port[2] = PsxPadRecord{0xFFFE, {0x80, 0x80, 0x80, 0x80}, 1, 0};
    s.time_ns = 1234;
    input_sample_publish(&s);
    input_sample_latch(0, 10);
    EXPECT_EQ(input_latch_decision_take(), 1);
    EXPECT_EQ(input_latch_decision_take(), 0);
    EXPECT_EQ(input_latched_buttons(), 0xBFFF);
    EXPECT_EQ(input_latched_seq(), 2u) << "the first publication makes the counter 2";
    EXPECT_EQ(input_latched_time(), 1234);
    EXPECT_EQ(g_RefX_PadOverride, 1);
    EXPECT_EQ(g_RefX_PadOverrideButtons, 0xBFFF);
    EXPECT_EQ(g_RefX_PadOverrideAnalog, 0x04030201u);
    PsxPadRecord r;
    EXPECT_EQ(input_latched_port(2, &r), 1);
    EXPECT_EQ(r.buttons, 0xFFFE);
    EXPECT_EQ(input_latched_port(1, &r), 0);
    EXPECT_EQ(input_latched_port(4, &r), 0);

    // A sample whose port 1 is not valid leaves the latch as it was.
    s.port[0].valid = 0;
    input_sample_publish(&s);
    input_sample_latch(0, 11);
    EXPECT_EQ(input_latched_buttons(), 0xBFFF);

    // The host owns the input: the game gets a released, centred pad.
    input_sample_latch(1, 12);
    EXPECT_EQ(input_latched_buttons(), -1);
    EXPECT_EQ(input_latched_port(2, &r), 0);
    EXPECT_EQ(g_RefX_PadOverride, 1);
    EXPECT_EQ(g_RefX_PadOverrideButtons, 0xFFFF);
    EXPECT_EQ(g_RefX_PadOverrideAnalog, 0x80808080u);
    g_RefX_PadOverride = 0;
}

// Neutral input holds for one pass and forgets the live sample (a forced pad keeps it), and the
// pass after it latches the sample again.
TEST(InputLatch, NeutralInputForgetsTheSampleForOnePass)
{
    input_reset();
    InputSample s = {};
    s.port[0] = PsxPadRecord{0xBFFF, {1, 2, 3, 4}, 1, 0};
    s.port[2] = PsxPadRecord{0xFFFE, {0x80, 0x80, 0x80, 0x80}, 1, 0};
    input_sample_publish(&s);
    PsxPadRecord r;

    input_pad0_latch_neutral();
    input_sample_latch(0, 1);
    EXPECT_EQ(input_latched_buttons(), -1) << "the live sample is forgotten";
    EXPECT_EQ(input_latched_port(2, &r), 0);
    EXPECT_EQ(g_RefX_PadOverrideButtons, 0xFFFF);
    EXPECT_EQ(g_RefX_PadOverrideAnalog, 0x80808080u);
    ASSERT_EQ(input_pad0_latch(&r), 1);
    EXPECT_EQ(r.buttons, 0xFFFF);

    input_sample_latch(0, 2);
    EXPECT_EQ(input_latched_buttons(), 0xBFFF) << "neutral input lasts one pass";
    EXPECT_EQ(input_latched_port(2, &r), 1);
    EXPECT_EQ(g_RefX_PadOverrideButtons, 0xBFFF);
    ASSERT_EQ(input_pad0_latch(&r), 1);
    EXPECT_EQ(r.buttons, 0xBFFF);

    const uint8_t sticks[4] = {9, 9, 9, 9};
    input_pad0_latch_set(0xFFF0, sticks);
    input_sample_latch(0, 3);
    EXPECT_EQ(input_latched_buttons(), 0xBFFF) << "a forced pad keeps the live sample";
    EXPECT_EQ(g_RefX_PadOverrideButtons, 0xFFF0);
    EXPECT_EQ(g_RefX_PadOverrideAnalog, 0x09090909u);
    g_RefX_PadOverride = 0;
}

// The pumping thread samples, attaches and detaches pads while a simulation thread latches and
// fills the game's pad buffers: the simulation side touches no gamepad handle.
TEST_F(Input, UnpluggingWhileTheSimulationUpdatesThePads)
{
    ASSERT_EQ(RefX_Pad_InitSystem(), 1);
    uint8_t buf0[8] = {}, buf1[8] = {};
    PadInitDirect(buf0, buf1);
    PadStartCom();
    input_sample_publish_neutral();
    input_sample_latch(0, 0);
    std::atomic<int> stop{0};
    std::thread sim([&] {
        for (uint32_t f = 1; !stop.load(std::memory_order_relaxed); f++) {
            input_sample_latch(0, f);
            RefX_Pad_Update();
            (void)PadGetState(0x10); // the game asking whether port 2 holds a pad
            std::this_thread::yield();
        }
    });
    // Odd rounds go through RefCore's own hot-plug as its event handler would (its port 1 is
    // the second pad), even rounds only through this layer's slots.
    VirtualPad first = attach_pad();
    RefX_Pad_DeviceAdded(device_index(first.id));
    for (int round = 0; round < 200; round++) {
        VirtualPad p = attach_pad();
        if (round & 1) RefX_Pad_DeviceAdded(device_index(p.id));
        for (int i = 0; i < 3; i++) {
            SDL_JoystickUpdate();
            input_gamepads_update();
            input_update(0);
        }
        if (round & 1) RefX_Pad_DeviceRemoved(p.id);
        detach_pad(p);
        SDL_JoystickUpdate();
        input_gamepads_update();
        input_update(0);
    }
    stop.store(1);
    sim.join();
    RefX_Pad_DeviceRemoved(first.id);
    detach_pad(first);
    PadStopCom();
    PadInitDirect(nullptr, nullptr);
    g_RefX_PadOverride = 0;
    EXPECT_EQ(buf0[0], 0) << "port 0 stays connected through the override";
}

} // namespace
