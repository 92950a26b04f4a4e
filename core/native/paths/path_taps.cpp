// core/native/paths/path_taps.cpp: the render paths' feature rows in dispatch order.
#include "core/native/paths/path_taps.h"
#include "core/native/canon_path_ops.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/native/paths/hero/path_flame.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/native/paths/hero/path_player.h"
#include "core/native/paths/portal/path_portal.h"
#include "core/native/paths/hero/path_shadow.h"
#include "core/native/paths/hero/path_shadow_kelto.h"
#include "core/native/paths/effects/path_tracer.h"
#include "core/native/paths/sky/path_transition.h"
#include "core/native/paths/terrain/terrain_driver.h"

// The shadow and flame rows first (the taps' old places), then the rows of the other paths.
enum { ROW_COUNT = 3 };
// Gathers the render paths' feature rows into one static array whose order is the dispatch order.
// Each row is a by-value copy of what a module accessor returns, and the caller gets the array
// itself, so a repeated call rewrites the same rows.
static FeatureModule s_modules[ROW_COUNT + 8];

const FeatureModule *path_tap_modules(size_t *count)
{
    // Where a row has an init here, it runs before the copy, because the copy would not see a
    // field the init changed afterwards.
    flame_native_init(nullptr);
    shadow_native_init(nullptr);
    s_modules[0] = *flame_native_module();
    s_modules[1] = *shadow_native_module();
    s_modules[2] = *shadow_kelto_native_module();
    canon_path_ops().shadow_kelto_native_inter = shadow_kelto_native_inter;
    cyclorama_native_init(nullptr);
    transition_native_init(nullptr);
    s_modules[ROW_COUNT] = *cyclorama_native_module();
    s_modules[ROW_COUNT + 1] = *transition_native_module();
    s_modules[ROW_COUNT + 2] = *portal_native_module();
    terrain_native_init(nullptr);
    s_modules[ROW_COUNT + 3] = *terrain_native_module();
    moby_native_init(nullptr);
    s_modules[ROW_COUNT + 4] = *moby_native_module();
    s_modules[ROW_COUNT + 5] = *tracer_native_module();
    s_modules[ROW_COUNT + 6] = *particle_native_module();
    player_native_init(nullptr);
    s_modules[ROW_COUNT + 7] = *player_native_module();
    *count = ROW_COUNT + 8;
    // The last row written is index ROW_COUNT + 7 = 10 of 11; another row needs the array size and
    // the count raised together.
    return s_modules;
}
