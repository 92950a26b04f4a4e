// core/native/paths/sky/path_transition.h: the level-exit transition. When the hero leaves a level
// the game's freeze routine fades the picture and its edge fill draws the sky. Both hooks let the
// routines run through their module trampolines; the edge fill then draws natively the sky (from
// the sky path's builder) and behind it a 3 x 3 grid of quads reaching far past any screen,
// coloured with the mean sky colours of the sky's four corners, so a wide window shows those
// colours beyond the sky. During the freeze's cross-fade the fill takes a darkened background
// colour, and after it the scene's freeze overlay is set. Simulation thread only (hooks on the
// game fiber, the in-between leg on the host fiber).
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;

enum : uint32_t {
    TRANSITION_FILL_ADDR = kelto_transition_fill_address,
    TRANSITION_FREEZE_ADDR = kelto_transition_freeze_address,
    // Return addresses up to here are the freeze routine's calls.
    TRANSITION_FREEZE_END = kelto_transition_freeze_end,
    TRANSITION_PHASE_WORD = kelto_transition_phase_address,
    TRANSITION_FADE_WORD = kelto_fade_level_address,
};
enum : int { TRANSITION_MAX_SKY = 8192 };

// The feature row "transition_native": the two hooks.
const FeatureModule *transition_native_module(void);
void transition_native_init(const HostOptions *opts);
int transition_native_fill_hook(CPUState *cpu, uint32_t addr);
int transition_native_freeze_hook(CPUState *cpu, uint32_t addr);
// Rebuilds the sky copy and the fill (extent and corner colours).
void transition_native_build(CPUState *cpu);
// Appends the fill grid and the sky copy to the current scene.
void transition_native_feed(void);
// With TINDREL_TRANSITION_PROBE on, one line per frame and hook; last_frame is the hook's slot.
void transition_native_probe(const char *routine, const char *label, CPUState *cpu,
                             int64_t *last_frame);
// The in-between leg, first of the world paths' legs.
void transition_native_replay(CPUState *cpu);

// The fill state (tests): ready, extent {min x, min y, max x, max y}, the corner colours
// top-left, top-right, bottom-left, bottom-right, the freeze colour, the sky copy's count.
struct TransitionFill {
    int ready;
    float extent[4];
    uint32_t corners[4];
    uint32_t freeze_colour;
    int sky_count;
};
void transition_native_state(TransitionFill *out);
// Tests: forgets the fill, the freeze colour, busy flags and the once-per-process lines.
void transition_native_reset_for_test(void);
