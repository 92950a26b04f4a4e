// refcore/refx_pad.cpp: RefCore's pads: the two ports over SDL gamepads and the keyboard, the
// injected pad state, hot-plug, rumble and the LIBPAD calls on top.
#include "refcore/refx_pad.h"
#include "refcore/refx.h"
#include "refcore/refx_internal.h"
#include <SDL.h>
#include <atomic>
#include <cstring>

// Turns SDL gamepads, the keyboard or an injected state into the 8-byte pad buffers a game
// registers, and answers the LIBPAD queries about them. Hot-plug binds gamepads to the two ports
// in the shared s_pad record and publishes their presence through s_attached. Each RefX_Pad_Update
// then chooses, per registered buffer, between the absent mark, the injected state and
// RefX_Pad_ReadPort, which merges gamepad and keyboard. RefX_Pad_InitSystem clears s_pad, so
// buffers must be registered and polling started after it. Rumble goes the other way, from
// PadSetAct to the program's hook or to the port's gamepad.
enum : uint16_t { BUTTONS_IDLE = 0xFFFF };
enum : uint32_t { STICKS_CENTRED = 0x80808080u };
enum {
    DEAD_ZONE = 500,
    PRESSED = 0x7FFF,
    PRESS_THRESHOLD = 0x4000,  // so a trigger counts past half travel
    RUMBLE_MS = 200,
    PAD_ID_DIGITAL = 0x41,
    PAD_ID_ANALOG = 0x73,
};

int32_t g_RefX_KeyMap[REFX_PAD_MAP_WORDS];
int32_t g_RefX_ButtonMap[REFX_PAD_MAP_WORDS];
int g_RefX_PadOverride;
uint16_t g_RefX_PadOverrideButtons = BUTTONS_IDLE;
uint32_t g_RefX_PadOverrideAnalog = STICKS_CENTRED;
void (*RefX_PadSetActHook)(int port, const uint8_t *act, int len);

// A value-initialised record has bound 0, which is a possible instance id, so a free port must be
// set to -1 explicitly.
struct PadPort {
    int32_t bound;              // instance id the port is bound to; -1 = the first plugged in
    SDL_GameController *gamepad;
    uint8_t *buffer;            // the game's, or null
};
struct PadSystem {              // simulation thread, and the SDL event thread for hot-plug
    PadPort port[2];
    int polling;
    int started;
    const Uint8 *keys;          // SDL's keyboard state
    SDL_threadID event_thread;  // the thread that started the pads pumps SDL's events
};
static PadSystem s_pad;
// Whether a port's gamepad is bound and plugged in: set and cleared by hot-plug, read by the
// LIBPAD calls and the pad update, which may run on another thread than hot-plug and so never
// touch a gamepad handle that hot-plug may close.
static std::atomic<int> s_attached[2];

// PSX button bit of each button slot.
static const uint8_t SLOT_BIT[16] = {15, 13, 12, 14, 10, 8, 1, 11, 9, 2, 3, 0, 7, 5, 4, 6};

// Axis codes start at 0x4000, above the button indices, so one map word can hold either kind: the
// left trigger, SDL axis 4, becomes 0x4004.
static constexpr int32_t axis_code(SDL_GameControllerAxis a) { return REFX_PAD_AXIS + (int)a; }

// Entries follow the order of RefX_PadSlot; moving one here without the enum and SLOT_BIT would
// bind it to another console button.
static const int32_t DEFAULT_BUTTON_MAP[REFX_PAD_SLOTS] = {
    SDL_CONTROLLER_BUTTON_X,          SDL_CONTROLLER_BUTTON_B,
    SDL_CONTROLLER_BUTTON_Y,          SDL_CONTROLLER_BUTTON_A,
    SDL_CONTROLLER_BUTTON_LEFTSHOULDER, axis_code(SDL_CONTROLLER_AXIS_TRIGGERLEFT),
    SDL_CONTROLLER_BUTTON_LEFTSTICK,  SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    axis_code(SDL_CONTROLLER_AXIS_TRIGGERRIGHT), SDL_CONTROLLER_BUTTON_RIGHTSTICK,
    SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_BACK,
    SDL_CONTROLLER_BUTTON_DPAD_LEFT,  SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
    SDL_CONTROLLER_BUTTON_DPAD_UP,    SDL_CONTROLLER_BUTTON_DPAD_DOWN,
    axis_code(SDL_CONTROLLER_AXIS_LEFTX),  axis_code(SDL_CONTROLLER_AXIS_LEFTY),
    axis_code(SDL_CONTROLLER_AXIS_RIGHTX), axis_code(SDL_CONTROLLER_AXIS_RIGHTY),
};
// Same slot order as the button map, except that the last four are stick directions (up, down,
// left, right) instead of axes, because a key has no range.
static const int32_t DEFAULT_KEY_MAP[REFX_PAD_SLOTS] = {
    SDL_SCANCODE_X,      SDL_SCANCODE_V,      SDL_SCANCODE_Z,      SDL_SCANCODE_C,
    SDL_SCANCODE_LSHIFT, SDL_SCANCODE_LCTRL,  SDL_SCANCODE_LEFTBRACKET,
    SDL_SCANCODE_RSHIFT, SDL_SCANCODE_RCTRL,  SDL_SCANCODE_RIGHTBRACKET,
    SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE,  SDL_SCANCODE_LEFT,   SDL_SCANCODE_RIGHT,
    SDL_SCANCODE_UP,     SDL_SCANCODE_DOWN,   SDL_SCANCODE_W,      SDL_SCANCODE_S,
    SDL_SCANCODE_A,      SDL_SCANCODE_D,
};

void RefX_Pad_FillDefaultMaps(void)
{
    g_RefX_KeyMap[0] = g_RefX_ButtonMap[0] = 0;
    memcpy(g_RefX_KeyMap + 1, DEFAULT_KEY_MAP, sizeof DEFAULT_KEY_MAP);
    memcpy(g_RefX_ButtonMap + 1, DEFAULT_BUTTON_MAP, sizeof DEFAULT_BUTTON_MAP);
}

static int slot_value(const int32_t *map, int slot) { return map[1 + slot]; }
// SDK port 0x10 gives 1 and 0x00 gives 0; the low four bits are dropped.
static int port_of(int sdk_port) { return (sdk_port >> 4) & 1; }
// The mode is a bit mask, one bit per port: 1 gives the keyboard to port 0, 2 to port 1, 3 to
// both.
static int keyboard_drives(int port) { return RefX_GetKeyboardPortMode() >> port & 1; }

// Low byte first whatever the host's byte order: 0xBFFF, Cross alone held, is stored as FF BF.
static void put_buttons(uint8_t *buf, uint16_t b)
{
    buf[2] = (uint8_t)b;
    buf[3] = (uint8_t)(b >> 8);
}
static uint16_t get_buttons(const uint8_t *buf) { return (uint16_t)(buf[2] | buf[3] << 8); }
// The word is copied in host byte order, so only a put and get pair on the same machine, or a
// value with four equal bytes, is independent of that order.
static void put_sticks(uint8_t *buf, uint32_t s) { memcpy(buf + 4, &s, 4); }
static uint32_t get_sticks(const uint8_t *buf)
{
    uint32_t s;
    memcpy(&s, buf + 4, 4);
    return s;
}

// The zeroed button bytes would read as everything held, since buttons are active low, so a reader
// must test the status byte first.
static void mark_absent(uint8_t *buf)
{
    buf[0] = 0xFF;
    memset(buf + 1, 0, 7);
}

static int port_has_gamepad(int port) { return s_pad.port[port].gamepad != nullptr; }

// ---- devices ----

void RefX_Pad_ListDevices(void)
{
    RefX_Log("[Ref-X] SDL gamepad list:\n");
    int pads = 0;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i)) continue;
        const char *name = SDL_GameControllerNameForIndex(i);
        RefX_Log_Info("[Ref-X]   %u '%s'\n", (unsigned)SDL_JoystickGetDeviceInstanceID(i),
                      name ? name : "");
        pads++;
    }
    if (!pads) RefX_Log_Warning("[Ref-X] No SDL gamepads found!\n");
    RefX_Log("[Ref-X] SDL haptic list:\n");
    const int haptics = SDL_NumHaptics();
    for (int i = 0; i < haptics; i++) {
        const char *name = SDL_HapticName(i);
        RefX_Log_Info("[Ref-X]   %u '%s'\n", (unsigned)i, name ? name : "");
    }
    if (haptics <= 0) RefX_Log_Warning("[Ref-X] No SDL haptics found!\n");
}

// Port 0 takes the gamepad when it is free or already bound to this id, otherwise port 1 under the
// same test; with both bound to others the gamepad is ignored. A device reported twice finds its
// port already open and changes nothing.
void RefX_Pad_DeviceAdded(int device_index)
{
    if (!s_pad.started) return;
    SDL_QuitSubSystem(SDL_INIT_HAPTIC);
    SDL_InitSubSystem(SDL_INIT_HAPTIC);
    RefX_Pad_ListDevices();
    if (!SDL_IsGameController(device_index)) return;
    const int32_t id = SDL_JoystickGetDeviceInstanceID(device_index);
    if (id < 0) return;
    int port = 0;
    if (s_pad.port[0].bound != -1 && s_pad.port[0].bound != id) {
        if (s_pad.port[1].bound != -1 && s_pad.port[1].bound != id) return;
        port = 1;
    }
    PadPort &p = s_pad.port[port];
    if (p.gamepad) return;
    p.gamepad = SDL_GameControllerOpen(device_index);
    // The id is recorded only after a successful open, so a failed one leaves a free port free for
    // the next device.
    if (p.gamepad && p.bound == -1) p.bound = id;
    s_attached[port].store(p.gamepad ? 1 : 0);
}

void RefX_Pad_DeviceRemoved(int instance_id)
{
    if (!s_pad.started) return;
    RefX_Pad_ListDevices();
    for (PadPort &p : s_pad.port) {
        if (p.bound != instance_id) continue;
        // The flag drops before the handle is closed, so threads that go by s_attached see the
        // port empty first.
        s_attached[&p - s_pad.port].store(0);
        if (p.gamepad) SDL_GameControllerClose(p.gamepad);
        p.gamepad = nullptr;
        // The other port keeps its gamepad: when port 0's is unplugged, port 1 does not move down,
        // and the next gamepad added takes port 0.
        p.bound = -1;
        return;
    }
}

// Calling it again while started returns 1 and keeps the bindings. On failure the keyboard pointer
// and event thread are already stored, so keyboard reading still works.
int RefX_Pad_InitSystem(void)
{
    if (s_pad.started) return 1;
    s_pad = PadSystem{};
    s_pad.keys = SDL_GetKeyboardState(nullptr);
    s_pad.event_thread = SDL_ThreadID();
    if (SDL_InitSubSystem(SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER) != 0) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to initialise SDL gamepad subsystem!\n",
                       "RefX_Pad_InitSystem");
        return 0;
    }
    // Must be set, and both ports marked free, before the loop: RefX_Pad_DeviceAdded returns at
    // once while not started, and a bound of 0 would look like a port taken by id 0.
    s_pad.started = 1;
    s_pad.port[0].bound = s_pad.port[1].bound = -1;
    for (int i = 0; i < SDL_NumJoysticks(); i++) RefX_Pad_DeviceAdded(i);
    return 1;
}

// Gamepads are closed before their subsystem is quit. The final reset also forgets the registered
// buffers and stops polling.
void RefX_Pad_Shutdown(void)
{
    if (!s_pad.started) return;
    for (auto &a : s_attached) a.store(0);
    for (PadPort &p : s_pad.port)
        if (p.gamepad) SDL_GameControllerClose(p.gamepad);
    SDL_QuitSubSystem(SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER);
    s_pad = PadSystem{};
}

// ---- reading ----

int RefX_Pad_GetInputValue(SDL_GameController *gp, int v)
{
    // The sign test comes first because -1, the unbound code, has the axis bits set and would
    // otherwise be read as an axis.
    if (!gp || v < 0) return 0;
    if (!(v & REFX_PAD_AXIS))
        return SDL_GameControllerGetButton(gp, (SDL_GameControllerButton)v) ? PRESSED : 0;
    int value = SDL_GameControllerGetAxis(gp, (SDL_GameControllerAxis)(v & 0xFF));
    if (value >= -DEAD_ZONE && value <= DEAD_ZONE) return 0;
    // Negating -32768 gives 32768, one past the axis range, so it is held to 32767.
    if (v & REFX_PAD_AXIS_NEGATED) value = value == -32768 ? 32767 : -value;
    return value;
}

// Maps -32768 to 0, 0 to 128 and 32767 to 255; the division truncates toward zero, so 32767 / 256
// is 127 and the sum stays within a byte.
static uint8_t stick_byte(int value) { return (uint8_t)(value / 256 + 128); }

// Buttons and axes share one threshold: a pressed button reads 0x7FFF and passes, a trigger must
// exceed 0x4000, and an axis pushed negative counts only through a negated code. A null gamepad
// reads 0 everywhere, giving idle buttons and centred sticks.
void RefX_Pad_ConvertGamepad(SDL_GameController *gp, uint8_t *buf)
{
    if (!buf) return;
    uint16_t b = BUTTONS_IDLE;
    for (int slot = 0; slot < 16; slot++)
        if (RefX_Pad_GetInputValue(gp, slot_value(g_RefX_ButtonMap, slot)) > PRESS_THRESHOLD)
            b &= (uint16_t)~(1u << SLOT_BIT[slot]);
    put_buttons(buf, b);
    // The buffer holds the right stick before the left, while the map has the left first, hence
    // slots 2, 3, 0, 1.
    buf[4] = stick_byte(RefX_Pad_GetInputValue(gp, slot_value(g_RefX_ButtonMap, REFX_SLOT_ANALOG2)));
    buf[5] = stick_byte(RefX_Pad_GetInputValue(gp, slot_value(g_RefX_ButtonMap, REFX_SLOT_ANALOG3)));
    buf[6] = stick_byte(RefX_Pad_GetInputValue(gp, slot_value(g_RefX_ButtonMap, REFX_SLOT_ANALOG0)));
    buf[7] = stick_byte(RefX_Pad_GetInputValue(gp, slot_value(g_RefX_ButtonMap, REFX_SLOT_ANALOG1)));
}

static int key_down(int slot)
{
    const int sc = slot_value(g_RefX_KeyMap, slot);
    // The range test keeps a bad map entry from indexing outside SDL's key array, and excludes 0,
    // the unbound code.
    return s_pad.keys && sc > 0 && sc < SDL_NUM_SCANCODES && s_pad.keys[sc];
}

uint16_t RefX_Pad_ReadKeyboard(void)
{
    // Only the thread that owns SDL's events may pump them; elsewhere the state that thread
    // last pumped is read.
    if (SDL_ThreadID() == s_pad.event_thread) SDL_PumpEvents();
    // Fetched here when the pad system was never started or has been shut down, so the keyboard
    // works without it.
    if (!s_pad.keys) s_pad.keys = SDL_GetKeyboardState(nullptr);
    if (!s_pad.keys) return BUTTONS_IDLE;
    uint16_t b = BUTTONS_IDLE;
    for (int slot = 0; slot < 16; slot++)
        if (key_down(slot)) b &= (uint16_t)~(1u << SLOT_BIT[slot]);
    return b;
}

// Starts from the gamepad, or from an idle pad without one, and lays the keyboard over it if the
// port's mode bit allows. The id byte is left as it was.
void RefX_Pad_ReadPort(int port, uint16_t kb, uint8_t *buf)
{
    if (!buf || port < 0 || port > 1) return;
    if (port_has_gamepad(port)) {
        RefX_Pad_ConvertGamepad(s_pad.port[port].gamepad, buf);
    } else {
        put_buttons(buf, BUTTONS_IDLE);
        put_sticks(buf, STICKS_CENTRED);
    }
    if (!keyboard_drives(port)) return;
    const int up = key_down(REFX_SLOT_ANALOG0), down = key_down(REFX_SLOT_ANALOG1);
    const int left = key_down(REFX_SLOT_ANALOG2), right = key_down(REFX_SLOT_ANALOG3);
    // With no direction key held the gamepad's stick stays. One held key replaces both left axes:
    // up alone also centres X.
    if (up || down || left || right) {
        // When opposite keys are held, right beats left and down beats up.
        buf[6] = right ? 0xFF : left ? 0x00 : 0x80;
        buf[7] = up ? (down ? 0xFF : 0x00) : down ? 0xFF : 0x80;
        buf[0] = 0;
    }
    if (kb != BUTTONS_IDLE) {
        // Buttons are active low, so AND joins the presses of both sources: 0xBFFF (Cross) and
        // 0xFFF7 (Start) give 0xBFF7, both held.
        put_buttons(buf, get_buttons(buf) & kb);
        buf[0] = 0;
    }
}

// Port 1 has no pad without its own gamepad unless the keyboard drives it.
static int port_absent(int port)
{
    return port == 1 && !s_attached[1].load() && !keyboard_drives(1);
}

int RefX_Pad_Update(void)
{
    if (!s_pad.polling) return 0;
    // Under the override the keyboard is not read, so this call pumps no SDL events either.
    const uint16_t kb = g_RefX_PadOverride ? g_RefX_PadOverrideButtons : RefX_Pad_ReadKeyboard();
    for (int port = 0; port < 2; port++) {
        uint8_t *buf = s_pad.port[port].buffer;
        if (!buf) continue;
        // Tested before the override, so injected state reaches port 1 only when it has a gamepad
        // or the keyboard drives it.
        if (port_absent(port)) {
            mark_absent(buf);
        } else if (g_RefX_PadOverride) {
            buf[0] = 0;
            buf[1] = PAD_ID_ANALOG;
            put_buttons(buf, g_RefX_PadOverrideButtons);
            put_sticks(buf, g_RefX_PadOverrideAnalog);
        } else {
            RefX_Pad_ReadPort(port, kb, buf);
        }
    }
    return 1;
}

// Makes the buffer readable before the first update: an absent mark, or idle buttons and centred
// sticks. A null buffer unregisters the port, which the update then skips.
void RefX_Pad_RegisterBuffer(int port, uint8_t *buf)
{
    if (port < 0 || port > 1) return;
    PadPort &p = s_pad.port[port];
    p.buffer = buf;
    if (!p.gamepad) p.bound = -1;
    if (!buf) return;
    if (port_absent(port)) {
        mark_absent(buf);
        return;
    }
    // A digital or analog id already in the buffer is kept; any other value becomes analog.
    if (buf[1] != PAD_ID_DIGITAL && buf[1] != PAD_ID_ANALOG) buf[1] = PAD_ID_ANALOG;
    put_buttons(buf, BUTTONS_IDLE);
    put_sticks(buf, STICKS_CENTRED);
}

void RefX_Pad_ReadGamepad(SDL_GameController *gp, uint16_t *buttons, uint32_t *sticks)
{
    uint8_t buf[8] = {};
    if (gp) {
        RefX_Pad_ConvertGamepad(gp, buf);
    } else {
        put_buttons(buf, BUTTONS_IDLE);
        put_sticks(buf, STICKS_CENTRED);
    }
    if (buttons) *buttons = get_buttons(buf);
    if (sticks) *sticks = get_sticks(buf);
}

// Reads into a scratch buffer, so the registered one is untouched and the injected state plays no
// part.
void RefX_Pad_ReadPort0(uint16_t *buttons, uint32_t *sticks)
{
    uint8_t buf[8] = {};
    RefX_Pad_ReadPort(0, RefX_Pad_ReadKeyboard(), buf);
    if (buttons) *buttons = get_buttons(buf);
    if (sticks) *sticks = get_sticks(buf);
}

SDL_GameController *RefX_Pad_GetGamepad(int port)
{
    return port == 0 || port == 1 ? s_pad.port[port].gamepad : nullptr;
}

int RefX_Pad_IsConnected(int port)
{
    // Port 0 counts as connected with nothing plugged in, in step with port_absent, which never
    // reports it missing.
    if (port == 0) return 1;
    return port == 1 && s_attached[1].load();
}

int RefX_Pad_IsActive(void) { return s_pad.polling && s_pad.port[0].buffer; }

int RefX_Pad_GetButtons(void)
{
    // -1 cannot be mistaken for a button word, which lies between 0 and 0xFFFF.
    return s_pad.port[0].buffer ? get_buttons(s_pad.port[0].buffer) : -1;
}

void RefX_Pad_GetAnalog(uint8_t out[4])
{
    if (!out) return;
    if (s_pad.port[0].buffer) memcpy(out, s_pad.port[0].buffer + 4, 4);
    else memset(out, 0x80, 4);
}

// Strengths 1 to 16 are raised to 4096 and larger ones scale by 255, so the result never falls as
// b grows: 16 gives 4096, 17 gives 4335, 255 gives 65025. 0 stays off.
static uint16_t motor_strength(uint8_t b) { return b >= 1 && b <= 16 ? 4096 : (uint16_t)(b * 255); }

void RefX_Pad_Rumble(int port, const uint8_t *act, int len)
{
    if (!act || len <= 0 || port < 0 || port > 1) return;
    SDL_GameController *gp = s_pad.port[port].gamepad;
    if (!gp) return;
    const uint16_t high = motor_strength(act[0]);
    // A one-byte actuator array is accepted and leaves the low-frequency motor off.
    const uint16_t low = len >= 2 ? motor_strength(act[1]) : 0;
    SDL_GameControllerRumble(gp, low, high, RUMBLE_MS);
}

// ---- LIBPAD ----

void PadInitDirect(uint8_t *buf0, uint8_t *buf1)
{
    RefX_Pad_RegisterBuffer(0, buf0);
    RefX_Pad_RegisterBuffer(1, buf1);
}

void PadStartCom(void) { s_pad.polling = 1; }
void PadStopCom(void) { s_pad.polling = 0; }
int PadGetState(int port) { return RefX_Pad_IsConnected(port_of(port)) ? 6 : 0; }

// Answers come from a fixed table once the port is connected. Term 4 lists two modes by index: 0
// gives 4, 1 gives 7, any other index 0.
int PadInfoMode(int port, int term, int offs)
{
    if (!RefX_Pad_IsConnected(port_of(port))) return 0;
    switch (term) {
    case 1:
    case 2: return 7;
    case 3: return 1;
    case 4: return offs == 0 ? 4 : offs == 1 ? 7 : 0;
    default: return 0;
    }
}

int PadInfoAct(int port, int actuator, int term)
{
    if (!RefX_Pad_IsConnected(port_of(port))) return 0;
    // A negative actuator asks for the count; 0 and 1 are the two valid indices.
    if (actuator < 0) return 2;
    if (actuator > 1) return 0;
    switch (term) {
    case 1: return 1;
    case 2: return actuator == 0 ? 2 : 1;
    case 3: return actuator;
    case 4: return actuator == 0 ? 10 : 20;
    default: return 0;
    }
}

int PadSetActAlign(int port, const uint8_t *table) { return 1; }

void PadSetAct(int port, const uint8_t *act, int len)
{
    // The hook gets act and len unchecked, so it must handle a null pointer or zero length itself;
    // RefX_Pad_Rumble does its own checks.
    if (RefX_PadSetActHook) RefX_PadSetActHook(port_of(port), act, len);
    else RefX_Pad_Rumble(port_of(port), act, len);
}

// ---- mapping names ----

int RefX_Pad_ScancodeFromName(const char *name, int fallback)
{
    if (!name || !*name) return fallback;
    if (SDL_strcasecmp(name, "NONE") == 0) return 0;
    // Starts at 1 because 0 means unbound. Scancodes without a name are skipped.
    for (int sc = 1; sc < SDL_NUM_SCANCODES; sc++) {
        const char *n = SDL_GetScancodeName((SDL_Scancode)sc);
        if (n && *n && SDL_strcasecmp(n, name) == 0) return sc;
    }
    return fallback;
}

int RefX_Pad_GamepadCodeFromName(const char *name, int fallback)
{
    if (!name || !*name) return fallback;
    if (SDL_strcasecmp(name, "NONE") == 0) return -1;
    // The flag doubles as the offset past the minus sign. Buttons have no negative side, so a
    // negated name is matched against axes only: "-leftx" gives 0xC000, "righty" gives 0x4003.
    const int negated = name[0] == '-';
    const char *n = name + negated;
    if (!negated) {
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++) {
            const char *bn = SDL_GameControllerGetStringForButton((SDL_GameControllerButton)b);
            if (bn && SDL_strcasecmp(bn, n) == 0) return b;
        }
    }
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; a++) {
        const char *an = SDL_GameControllerGetStringForAxis((SDL_GameControllerAxis)a);
        if (an && SDL_strcasecmp(an, n) == 0)
            return REFX_PAD_AXIS | (negated ? REFX_PAD_AXIS_NEGATED : 0) | a;
    }
    return fallback;
}
