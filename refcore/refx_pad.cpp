// refcore/refx_pad.cpp: the least stand-in of RefCore's pads until the pad library exists:
// the gamepad subsystem starts, and the pads report nothing.
#include "refcore/refx.h"
#include "refcore/refx_internal.h"
#include <SDL.h>

static int s_pad_started;

int RefX_Pad_InitSystem(void)
{
    if (s_pad_started) return 1;
    if (SDL_InitSubSystem(SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER) != 0) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to initialise SDL gamepad subsystem!\n",
                       "RefX_Pad_InitSystem");
        return 0;
    }
    s_pad_started = 1;
    return 1;
}

// Polling never starts without the pad library, so an update does nothing.
int RefX_Pad_Update(void) { return 0; }
void RefX_Pad_DeviceAdded(int joystick_id) {}
void RefX_Pad_DeviceRemoved(int joystick_id) {}

void RefX_Pad_Shutdown(void)
{
    if (!s_pad_started) return;
    SDL_QuitSubSystem(SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER);
    s_pad_started = 0;
}
