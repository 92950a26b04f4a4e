// core/native/paths/hero/path_shadow_player.h: the profile-driven player shadow, "shadow_player_native",
// a variant of the hero shadow for games whose player shadow state the game profile describes.
// It is in no feature row and nothing calls its in-between leg: with this game's profile (hook
// and state 0) it never fires. Simulation thread only.
#pragma once
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct HostOptions;
struct HeroShadowTri;

enum : int32_t { PLAYER_SHADOW_MAX_TRIS = 16 };

// The hook from the profile's player-shadow hook (none when it is 0).
void shadow_player_native_init(const HostOptions *options);
const FeatureModule *shadow_player_native_module(void);
int shadow_player_native_hook(CPUState *cpu, uint32_t addr);
void shadow_player_native_build(CPUState *cpu);
void shadow_player_native_feed(int32_t slot);
void shadow_player_native_inter(CPUState *cpu, int32_t slot);
// The eight keyframe bytes of animation anim, keyframe key of the model table.
void shadow_player_keyframe_bytes(CPUState *cpu, uint32_t table, uint32_t anim, uint32_t key,
                                  uint8_t out[8]);

int32_t shadow_player_native_tri_count(void);
const HeroShadowTri *shadow_player_native_tris(void);

// Tests: forgets the list and the flags.
void shadow_player_native_reset_for_test(void);
