// core/host/app/pad_bindings.h: port 1's key actions as RefCore's own keyboard and gamepad
// maps. Boot thread, after RefCore started and before the frame loop.
#pragma once

// Writes g_RefX_KeyMap and g_RefX_ButtonMap from the actions of port 1 (one keyboard and one
// gamepad source per button; the four stick keys take keys only, the four axes gamepad axes
// only); what RefCore cannot hold is warned about under "keys".
void host_apply_pad_bindings(void);
