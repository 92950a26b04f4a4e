// core/host/settings/keymap_names.cpp: the key map's names from SDL's own tables: scancode
// names, gamepad button names with the PSX and positional aliases, axis names with l2 and r2.
// Pure lookups: no SDL subsystem needs to be up.
#include "core/host/settings/keymap.h"
#include <SDL.h>

struct ButtonAlias {
    const char *name;
    int button;
};
// The PSX and positional names of SDL's gamepad buttons.
static const ButtonAlias BUTTON_ALIASES[] = {
    {"south", SDL_CONTROLLER_BUTTON_A},      {"cross", SDL_CONTROLLER_BUTTON_A},
    {"east", SDL_CONTROLLER_BUTTON_B},       {"circle", SDL_CONTROLLER_BUTTON_B},
    {"west", SDL_CONTROLLER_BUTTON_X},       {"square", SDL_CONTROLLER_BUTTON_X},
    {"north", SDL_CONTROLLER_BUTTON_Y},      {"triangle", SDL_CONTROLLER_BUTTON_Y},
    {"l1", SDL_CONTROLLER_BUTTON_LEFTSHOULDER}, {"r1", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
    {"l3", SDL_CONTROLLER_BUTTON_LEFTSTICK}, {"r3", SDL_CONTROLLER_BUTTON_RIGHTSTICK},
    {"select", SDL_CONTROLLER_BUTTON_BACK},
};
static const char *const POSITION_NAMES[] = {"south", "east", "west", "north"};

static int code_from_name(int type, const char *name)
{
    if (!name || !*name) return -1;
    switch (type) {
    case KEYMAP_SRC_KEY: {
        const SDL_Scancode sc = SDL_GetScancodeFromName(name);
        return sc == SDL_SCANCODE_UNKNOWN ? -1 : (int)sc;
    }
    case KEYMAP_SRC_BUTTON:
        for (const ButtonAlias &a : BUTTON_ALIASES)
            if (SDL_strcasecmp(a.name, name) == 0) return a.button;
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++) {
            const char *n = SDL_GameControllerGetStringForButton((SDL_GameControllerButton)b);
            if (n && SDL_strcasecmp(n, name) == 0) return b;
        }
        return -1;
    case KEYMAP_SRC_AXIS:
        if (SDL_strcasecmp(name, "l2") == 0) return SDL_CONTROLLER_AXIS_TRIGGERLEFT;
        if (SDL_strcasecmp(name, "r2") == 0) return SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; a++) {
            const char *n = SDL_GameControllerGetStringForAxis((SDL_GameControllerAxis)a);
            if (n && SDL_strcasecmp(n, name) == 0) return a;
        }
        return -1;
    default: return -1;
    }
}

static const char *name_from_code(int type, int code)
{
    switch (type) {
    case KEYMAP_SRC_KEY: {
        if (code <= 0 || code >= SDL_NUM_SCANCODES) return nullptr;
        const char *n = SDL_GetScancodeName((SDL_Scancode)code);
        return n && *n ? n : nullptr;
    }
    case KEYMAP_SRC_BUTTON:
        if (code >= 0 && code < 4) return POSITION_NAMES[code];
        if (code < 0 || code >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
        return SDL_GameControllerGetStringForButton((SDL_GameControllerButton)code);
    case KEYMAP_SRC_AXIS:
        if (code < 0 || code >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
        return SDL_GameControllerGetStringForAxis((SDL_GameControllerAxis)code);
    default: return nullptr;
    }
}

// The name of the key the current layout puts on the scancode. Without video SDL has no
// layout, so the scancode's own name stands for it.
static const char *layout_key_name(int sc)
{
    if (sc <= 0 || sc >= SDL_NUM_SCANCODES) return nullptr;
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return name_from_code(KEYMAP_SRC_KEY, sc);
    const SDL_Keycode k = SDL_GetKeyFromScancode((SDL_Scancode)sc);
    const char *n = k == SDLK_UNKNOWN ? nullptr : SDL_GetKeyName(k);
    return n && *n ? n : nullptr;
}

const KeymapNameProviders *keymap_sdl_names(void)
{
    static const KeymapNameProviders NAMES = {code_from_name, name_from_code, layout_key_name};
    return &NAMES;
}
