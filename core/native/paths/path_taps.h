// core/native/paths/path_taps.h: the render paths' feature rows, gathered in dispatch order for
// the runtime's module list. Game fiber; the rows are filled at boot.
#pragma once
#include "core/runtime/feature_modules.h"
#include <cstddef>

// The render paths' feature rows, by the runtime's row names, with their inits (null for rows
// whose addresses are constant) and hook lists; the lists of every row are filled on this call
// and the profile rows' inits fill theirs again from the profile in force. Boot, before
// feature_modules_init.
const FeatureModule *path_tap_modules(size_t *count);
