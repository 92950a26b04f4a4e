// core/native/paths/path_taps.h: the render paths' stand-in hooks ("taps") until each path's own
// hook lands in its feature row. A tap runs the game's draw under the hook runner with its path's
// descriptor and records the interval, drawing nothing natively; the portal taps call their
// function through the module trampoline and mark the portal path drawn. Addresses come from the game profile where it has them (a zero field: no hook).
// Game fiber; the rows are filled at boot.
#pragma once
#include "core/runtime/feature_modules.h"
#include <cstddef>

// The render paths' feature rows, by the runtime's row names: those the taps fill, then the
// rows of the paths built so far (the sky and the level transition), with their inits (null for
// tap rows whose addresses are constant) and hook lists; the lists of every row are filled on
// this call and the profile rows' inits fill theirs again from the profile in force. Boot,
// before feature_modules_init.
const FeatureModule *path_tap_modules(size_t *count);
