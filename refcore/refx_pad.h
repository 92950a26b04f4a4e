// refcore/refx_pad.h: RefCore's LIBPAD: two controller ports whose 8-byte pad buffers (the
// game's, registered by PadInitDirect) are filled once per VBL from SDL gamepads, the keyboard,
// or the pad state the program injects. The LIBPAD calls and RefX_Pad_Update run on the
// simulation thread; hot-plug runs on the thread that handles SDL events. The port records are
// plain data.
//
// Pad buffer: byte 0 status (0 connected, 0xFF no pad), byte 1 id (0x41 digital, 0x73 analog),
// bytes 2-3 buttons (little-endian, active low), bytes 4-7 right X, right Y, left X, left Y
// (0x80 centre). Button bits: 0 Select, 1 L3, 2 R3, 3 Start, 4 Up, 5 Right, 6 Down, 7 Left,
// 8 L2, 9 R2, 10 L1, 11 R1, 12 Triangle, 13 Circle, 14 Cross, 15 Square.
#pragma once
#include <cstdint>

struct _SDL_GameController;

enum {
    REFX_PAD_MAP_WORDS = 21,      // a leading word RefCore does not read, then 20 slots
    REFX_PAD_SLOTS = 20,
    REFX_PAD_AXIS = 0x4000,       // a gamepad slot value: 0x4000 + axis index
    REFX_PAD_AXIS_NEGATED = 0x8000, // with REFX_PAD_AXIS: the axis read negated
};

// Slots of the mapping tables (slot k at word 1 + k).
enum RefX_PadSlot {
    REFX_SLOT_SQUARE, REFX_SLOT_CIRCLE, REFX_SLOT_TRIANGLE, REFX_SLOT_CROSS,
    REFX_SLOT_L1, REFX_SLOT_L2, REFX_SLOT_L3, REFX_SLOT_R1, REFX_SLOT_R2, REFX_SLOT_R3,
    REFX_SLOT_START, REFX_SLOT_SELECT, REFX_SLOT_LEFT, REFX_SLOT_RIGHT, REFX_SLOT_UP,
    REFX_SLOT_DOWN,
    // Gamepad: left X, left Y, right X, right Y. Keyboard: left stick up, down, left, right.
    REFX_SLOT_ANALOG0, REFX_SLOT_ANALOG1, REFX_SLOT_ANALOG2, REFX_SLOT_ANALOG3,
};

// The keyboard map (SDL scancodes, 0 unbound) and the gamepad map (a button index, or an axis
// code; -1 unbound). RefX_Initialise fills the defaults; the program's input layer rewrites
// them slot by slot at boot.
extern int32_t g_RefX_KeyMap[REFX_PAD_MAP_WORDS];
extern int32_t g_RefX_ButtonMap[REFX_PAD_MAP_WORDS];
void RefX_Pad_FillDefaultMaps(void);

// The injected pad state: while g_RefX_PadOverride is set, the pad update writes status 0,
// id 0x73, these buttons and these four stick bytes (as stored in bytes 4-7) into both
// registered buffers. Written by the program between VBLs.
extern int g_RefX_PadOverride;
extern uint16_t g_RefX_PadOverrideButtons;   // 0xFFFF at start
extern uint32_t g_RefX_PadOverrideAnalog;    // 0x80808080 at start
// When set, PadSetAct hands the game's actuator bytes to the program (port 0 or 1) instead of
// rumbling the gamepad itself.
extern void (*RefX_PadSetActHook)(int port, const uint8_t *act, int len);

// LIBPAD. Port numbers follow the SDK: bit 4 selects the port (0x00 port 0, 0x10 port 1).
void PadInitDirect(uint8_t *buf0, uint8_t *buf1);
void PadStartCom(void);
void PadStopCom(void);
int PadGetState(int port);                   // 6 (stable) for a connected port, else 0
int PadInfoMode(int port, int term, int offs);
int PadInfoAct(int port, int actuator, int term);
int PadSetActAlign(int port, const uint8_t *table); // 1, no effect
void PadSetAct(int port, const uint8_t *act, int len);

// Below, ports are 0 or 1.
// Starts SDL's haptic and gamepad subsystems and binds the gamepads present: 1, or 0 (logged)
// when the subsystems cannot start (pads then run on the keyboard and the override).
int RefX_Pad_InitSystem(void);
void RefX_Pad_Shutdown(void);
void RefX_Pad_RegisterBuffer(int port, uint8_t *buf);
// Fills the registered buffers for this VBL; 1 when polling is on, else 0 (nothing done).
int RefX_Pad_Update(void);
// The port's gamepad merged with the keyboard's button word kb (when the keyboard drives it).
void RefX_Pad_ReadPort(int port, uint16_t kb, uint8_t *buf);
uint16_t RefX_Pad_ReadKeyboard(void);        // 0xFFFF with no key held or no keyboard state
void RefX_Pad_ConvertGamepad(_SDL_GameController *gp, uint8_t *buf); // bytes 2-7
// A button: 0x7FFF pressed, else 0. An axis: its value with a dead zone of 500, negated for
// REFX_PAD_AXIS_NEGATED. -1 or a null gamepad: 0.
int RefX_Pad_GetInputValue(_SDL_GameController *gp, int slot_value);
// A null gamepad gives 0xFFFF and 0x80808080.
void RefX_Pad_ReadGamepad(_SDL_GameController *gp, uint16_t *buttons, uint32_t *sticks);
// What RefX_Pad_Update would put into port 0 without the override.
void RefX_Pad_ReadPort0(uint16_t *buttons, uint32_t *sticks);
_SDL_GameController *RefX_Pad_GetGamepad(int port); // null for other ports
int RefX_Pad_IsConnected(int port);          // port 0 always; port 1 with its gamepad
int RefX_Pad_IsActive(void);                 // polling and port 0 has a buffer
int RefX_Pad_GetButtons(void);               // port 0's word; -1 without a buffer
void RefX_Pad_GetAnalog(uint8_t out[4]);     // port 0's sticks; 0x80 each without a buffer
// High-frequency motor from act[0], low-frequency from act[1]; 200 ms on the port's gamepad.
void RefX_Pad_Rumble(int port, const uint8_t *act, int len);
// Hot-plug. SDL2 names an added gamepad by its device index and a removed one by its instance
// id; both are what its controller events carry.
void RefX_Pad_DeviceAdded(int device_index);
void RefX_Pad_DeviceRemoved(int instance_id);
void RefX_Pad_ListDevices(void);

// Mapping names for configuration readers: a scancode name (case-insensitive, "NONE" = 0), a
// gamepad button name (its index) or axis name (0x4000 + index; a leading "-" negates;
// "NONE" = -1). Unknown names give fallback.
int RefX_Pad_ScancodeFromName(const char *name, int fallback);
int RefX_Pad_GamepadCodeFromName(const char *name, int fallback);
