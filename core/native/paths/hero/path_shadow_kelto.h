// core/native/paths/hero/path_shadow_kelto.h: the hero-shadow path, the feature module
// "shadow_kelto_native". Its hook runs the game's hero-shadow routine through the module
// trampoline under the hook runner, records the call for the hero path, and rebuilds the shadow
// as a fan of sixteen Gouraud triangles (0x608080 at the centre, 0 at the rim, subtractive)
// from the game's shadow record, the hero's heading and the radii of its current keyframes.
// In-between presents redraw it once per recorded hero shadow call. Simulation thread only.
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;

enum : int32_t { HERO_SHADOW_MAX_TRIS = 64, HERO_SHADOW_RIM = 16 };
enum : uint32_t {
    HERO_SHADOW_HOOK = kelto_hero_shadow_hook_address,
    HERO_SHADOW_MODEL_POINTER = kelto_class_table_address, // entry 0 of the game's model table
    HERO_SHADOW_RING = kelto_hero_shadow_ring_address,     // sixteen direction words
};

struct HeroShadowTri {
    float sx[3], sy[3], z[3];
    uint32_t colour[3]; // 0x00BBGGRR
};
static_assert(sizeof(HeroShadowTri) == 12 * 4, "a hero shadow triangle is 12 words");

// The row: one hook at the hero-shadow routine, no init.
const FeatureModule *shadow_kelto_native_module(void);
int shadow_kelto_native_hook(CPUState *cpu, uint32_t addr);
// Runs the game's hero-shadow routine through the module trampoline.
void shadow_kelto_native_srend(CPUState *cpu, uint32_t addr);
// Builds the triangle list and publishes the decal block.
void shadow_kelto_native_capture(CPUState *cpu);
void shadow_kelto_native_feed(int32_t slot);
// Feeds a shadow fan under the hero-shadow tag of model record slot (the player shadow's too).
void hero_shadow_feed_fan(const HeroShadowTri *tris, int32_t count, int32_t slot);
void shadow_kelto_native_inter(CPUState *cpu, int32_t slot);

int32_t shadow_kelto_native_tri_count(void);
const HeroShadowTri *shadow_kelto_native_tris(void);
// The sixteen rim radii and height offsets of the last capture that reached them.
void shadow_kelto_native_rim(int32_t radius[HERO_SHADOW_RIM], int32_t height[HERO_SHADOW_RIM]);

int shadow_player_enabled(void);
double shadow_bias_kelto(void);

// Tests: forgets the list, the flags, the counters and the cached switches.
void shadow_kelto_native_reset_for_test(void);
