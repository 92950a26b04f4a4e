// core/native/native_toggles.h: the native renderer's two display policies, read by the world
// and object paths while they build: extended detail (the native paths choose the level of
// detail themselves) and the fog scale (1 the game's fog, 100 fog off). Logged under "no-lod".
// Written on the main or simulation thread, read anywhere; a change may show one frame late.
#pragma once
#include <atomic>
#include <cstdint>

// 1 while extended detail is on.
extern std::atomic<uint32_t> g_nolod_extended;
// The fog scale in force.
extern std::atomic<float> g_nolod_fog_scale;

// What the boot hands over of its options.
struct NolodRequest {
    uint8_t no_lod;         // --no-lod given
    uint8_t native_display; // the native renderer is the display (--renderer vk)
    float fog_scale;        // --fog-scale / "fog_scale"; 0 or less = not given
};
// Boot: extended off, then the request's policy (null: nothing else). 0 (the boot's contract
// keeps a result for a set-up that can fail).
int nolod_configure(const NolodRequest *req);
// The live toggle: extended on or off, and the fog scale when above 0 (else as configured).
void nolod_toggle(int extended, float fog);
int nolod_fog_on(void);                // fog scale below 100
void nolod_set_fog_scale(float scale); // clamped to 0.25..100, explicit from then on
void nolod_set_fog(int on);            // the menu's fog switch, explicit from then on
// Back to the values at load (tests).
void nolod_reset_for_tests(void);
