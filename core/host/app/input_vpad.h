// core/host/app/input_vpad.h: the diagnostic virtual gamepads (TINDREL_INPUT_VGAMEPAD=N): SDL
// virtual joysticks of gamepad type that press a fixed pattern of buttons every pass, so that a
// run without a player still drives the pads, with a rumble recorder on each. Simulation thread
// (the thread that runs the frame loop), after the reference renderer started SDL's gamepads.
#pragma once
#include <cstdint>

enum { INPUT_VPAD_MAX = 4 };

// 1 when the variable asks for virtual pads (read at any time, attached or not).
int input_vpad_requested(void);
// Attaches the pads the variable asks for (1 to 4; larger values mean 4) and self-tests their
// rumble recorders; the count attached (0 when off or SDL's gamepads are not up).
int input_vpad_attach(void);
// Drives pad k with L = frame + 3k: of south, east, west, north, d-pad up, d-pad down and
// start, the one at position (L >> 3) & 7 is held (7: none); axis 0 = (L mod 100 - 50) x 600,
// axis 1 its negation.
void input_vpad_drive(uint32_t frame);
// The pad's rumble recorder: calls, calls with a non-zero pair, the last pair (high << 16 |
// low). 0 for pads not attached.
uint32_t input_vpad_rumble_calls(int pad);
uint32_t input_vpad_rumble_nonzero(int pad);
uint32_t input_vpad_rumble_last(int pad);
// 1 when the pad's recorder saw its self-probe pair; the pad's SDL joystick id (-1 if none).
int input_vpad_rumble_live(int pad);
int32_t input_vpad_id(int pad);
// Detaches the pads (tests; the program keeps them until it ends).
void input_vpad_detach(void);
