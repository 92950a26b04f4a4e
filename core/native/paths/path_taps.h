// core/native/paths/path_taps.h: the render paths' stand-in hooks ("taps") until each path's own
// hook lands in its feature row. A tap runs the game's draw under the hook runner with its path's
// descriptor and records the interval, drawing nothing natively; the freeze tap only calls its
// function through the module trampoline, and the portal taps do that and mark the portal path
// drawn. Addresses come from the game profile where it has them (a zero field: no hook).
// Game fiber; the rows are filled at boot.
#pragma once
#include "core/runtime/feature_modules.h"
#include <cstddef>

// The feature rows the taps fill, by the runtime's row names, with their inits (null for rows
// whose addresses are constant) and hook lists; the lists of every row are filled on this call
// and the profile rows' inits fill theirs again from the profile in force. Boot, before
// feature_modules_init.
const FeatureModule *path_tap_modules(size_t *count);
