// core/host/app/input_vpad.cpp: the diagnostic virtual gamepads.
#include "core/host/app/input_vpad.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include <SDL.h>
#include <atomic>
#include <cstdlib>

// Presents up to four made-up gamepads to SDL and plays them from a counter, so the input and
// rumble paths run without hardware. input_vpad_attach creates the devices, fills s_vpad from
// index 0 without gaps and has self_probe test each rumble callback; input_vpad_drive then sets
// buttons and axes from the frame number, and input_vpad_detach empties s_vpad again. Rumble
// travels the other way, from SDL into record_rumble, whose counters in s_rumble the read
// functions return. A pad has the same index in both arrays.
static const char TAG[] = "input";
enum {
    VPAD_AXES = 6,
    VPAD_BUTTONS = SDL_CONTROLLER_BUTTON_MAX, // SDL2 has no more gamepad buttons
    PROBE_STRENGTH = 0x4000,
    PROBE_MS = 50,
};

struct VpadRumble {                     // written by SDL's rumble callback, read by anyone
    std::atomic<uint32_t> calls, nonzero, last;
    std::atomic<int> probe_seen;
    std::atomic<int> live;              // the self-probe's verdict
};
struct Vpads {                          // simulation thread
    int count;
    SDL_Joystick *joy[INPUT_VPAD_MAX];
    SDL_GameController *pad[INPUT_VPAD_MAX];
    int32_t instance[INPUT_VPAD_MAX];
};
static Vpads s_vpad;
static VpadRumble s_rumble[INPUT_VPAD_MAX];

static const SDL_GameControllerButton PATTERN[7] = {
    SDL_CONTROLLER_BUTTON_A,       SDL_CONTROLLER_BUTTON_B,         SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,       SDL_CONTROLLER_BUTTON_DPAD_UP,   SDL_CONTROLLER_BUTTON_DPAD_DOWN,
    SDL_CONTROLLER_BUTTON_START,
};

static int record_rumble(void *userdata, Uint16 low, Uint16 high)
{
    // SDL hands back the pad index that input_vpad_attach stored in userdata, so no lookup is
    // needed.
    VpadRumble *r = &s_rumble[(intptr_t)userdata];
    r->calls.fetch_add(1);
    if (low || high) r->nonzero.fetch_add(1);
    // The high motor fills the upper half: low 0x1234 with high 0xABCD is stored as 0xABCD1234.
    r->last.store((uint32_t)high << 16 | low);
    if (low == PROBE_STRENGTH && high == PROBE_STRENGTH) r->probe_seen.store(1);
    return 0;
}

static int requested_count(void)
{
    // Read as 64 bits and clamped before the cast, so a huge value becomes INPUT_VPAD_MAX instead
    // of being cut to some other int.
    const int64_t n = env_switch_int(ENV_INPUT_VGAMEPAD, 0);
    if (n <= 0) return 0;
    return n > INPUT_VPAD_MAX ? INPUT_VPAD_MAX : (int)n;
}

int input_vpad_requested(void) { return requested_count() > 0; }

// Sends one recognisable pair through SDL and checks that record_rumble saw it. A pad without a
// controller handle sends nothing and so ends up not live.
static void self_probe(int k)
{
    SDL_GameController *gp = s_vpad.pad[k];
    VpadRumble *r = &s_rumble[k];
    r->probe_seen.store(0);
    if (gp) {
        SDL_GameControllerRumble(gp, PROBE_STRENGTH, PROBE_STRENGTH, PROBE_MS);
        SDL_GameControllerRumble(gp, 0, 0, 0);
    }
    const int live = r->probe_seen.load();
    r->live.store(live);
    // Cleared after the probe, so its own calls are not counted as the game's.
    r->calls.store(0);
    r->nonzero.store(0);
    r->last.store(0);
    if (live)
        tindrel_logf(TD_LOG_INFO, TAG, "virtual pad %d rumble recorder live (self-probe ok)", k);
    else
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "virtual pad %d rumble recorder is NOT live — the probe pair never reached "
                     "the callback, so a zero motor count from this run proves nothing",
                     k);
}

int input_vpad_attach(void)
{
    const int want = requested_count();
    // A second call while pads are attached changes nothing and returns the present count, even if
    // the variable now asks for another number.
    if (!want || s_vpad.count || !SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return s_vpad.count;
    // SDL drops gamepad input while no window of the program has keyboard focus; the pattern
    // must reach the game of a hidden or unfocused window.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    for (int k = 0; k < want; k++) {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = VPAD_AXES;
        d.nbuttons = VPAD_BUTTONS;
        d.name = "tindrel virtual pad";
        // k must equal the row i taken below, since the callback indexes s_rumble with it. It
        // does: the count starts at 0 here and the loop stops at the first failure.
        d.userdata = (void *)(intptr_t)k;
        d.Rumble = record_rumble;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        if (index < 0) {
            tindrel_logf(TD_LOG_WARN, TAG, "virtual gamepad %d attach failed: %s", k,
                         SDL_GetError());
            break;
        }
        // Two handles on one device: the virtual buttons and axes are set through the joystick,
        // while rumble goes through the controller, which is null when SDL has no gamepad mapping
        // for it.
        SDL_Joystick *joy = SDL_JoystickOpen(index);
        SDL_GameController *gp = SDL_IsGameController(index) ? SDL_GameControllerOpen(index)
                                                             : nullptr;
        if (!joy) {
            tindrel_logf(TD_LOG_WARN, TAG, "virtual gamepad %d open failed: %s", k,
                         SDL_GetError());
            SDL_JoystickDetachVirtual(index);
            break;
        }
        const int i = s_vpad.count++;
        s_vpad.joy[i] = joy;
        s_vpad.pad[i] = gp;
        // Device indexes shift as devices come and go; the instance id does not, so
        // input_vpad_detach finds the device by it.
        s_vpad.instance[i] = SDL_JoystickInstanceID(joy);
        if (i == 0) {
            if (gp)
                tindrel_logf(TD_LOG_INFO, TAG, "VIRTUAL gamepad attached (id=%u) — diagnostic only",
                             (unsigned)s_vpad.instance[0]);
            else
                tindrel_logf(TD_LOG_WARN, TAG,
                             "virtual pad (id=%u) attached but SDL does not expose it as a "
                             "gamepad here — it will not reach decode",
                             (unsigned)s_vpad.instance[0]);
        }
        // Runs once the handles are stored, because self_probe takes the controller from s_vpad.
        self_probe(i);
    }
    return s_vpad.count;
}

void input_vpad_drive(uint32_t frame)
{
    if (!s_vpad.count) return;
    for (int k = 0; k < s_vpad.count; k++) {
        // Pads run 3 frames apart. Frame 20 on pad 1 gives l = 23: held = 23 >> 3 = 2, the X
        // button, and axis = (23 - 50) * 600 = -16200.
        const uint32_t l = frame + 3u * (uint32_t)k;
        const uint32_t held = (l >> 3) & 7u;
        for (uint32_t b = 0; b < 7; b++)
            SDL_JoystickSetVirtualButton(s_vpad.joy[k], PATTERN[b], b == held ? 1 : 0);
        // Runs from -30000 to 29400, so both the value and its negation fit in Sint16.
        const int axis = ((int)(l % 100u) - 50) * 600;
        SDL_JoystickSetVirtualAxis(s_vpad.joy[k], 0, (Sint16)axis);
        SDL_JoystickSetVirtualAxis(s_vpad.joy[k], 1, (Sint16)-axis);
    }
    // The values reach gamepad reads only through an update.
    SDL_GameControllerUpdate();
}

static int valid(int pad) { return pad >= 0 && pad < s_vpad.count; }
uint32_t input_vpad_rumble_calls(int pad) { return valid(pad) ? s_rumble[pad].calls.load() : 0; }
uint32_t input_vpad_rumble_nonzero(int pad)
{
    return valid(pad) ? s_rumble[pad].nonzero.load() : 0;
}
uint32_t input_vpad_rumble_last(int pad) { return valid(pad) ? s_rumble[pad].last.load() : 0; }
int input_vpad_rumble_live(int pad) { return valid(pad) ? s_rumble[pad].live.load() : 0; }
int32_t input_vpad_id(int pad) { return valid(pad) ? s_vpad.instance[pad] : -1; }

void input_vpad_detach(void)
{
    for (int k = s_vpad.count - 1; k >= 0; k--) {
        // SDL counts opens, and the controller holds its own reference to the joystick, so both
        // handles are closed before the device is detached.
        if (s_vpad.pad[k]) SDL_GameControllerClose(s_vpad.pad[k]);
        SDL_JoystickClose(s_vpad.joy[k]);
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == s_vpad.instance[k])
                SDL_JoystickDetachVirtual(i);
    }
    // With count back at 0 the read functions answer 0 or -1 and input_vpad_attach can start
    // afresh.
    s_vpad = Vpads{};
}
