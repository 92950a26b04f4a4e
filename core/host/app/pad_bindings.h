// core/host/app/pad_bindings.h: port 1's key actions as RefCore's own keyboard and gamepad
// maps. Boot thread, after RefCore started and before the frame loop.
#pragma once

// Writes g_RefX_KeyMap and g_RefX_ButtonMap from the actions of port 1: each button's first
// key and first gamepad source (the input layer presses the buttons from the other sources),
// the four stick keys' first keys, the four axes' first gamepad axes. What reaches the game
// from nowhere (extra axes, keys on an axis; on the legacy input path every source past the
// maps) is warned about under "keys".
void host_apply_pad_bindings(void);
