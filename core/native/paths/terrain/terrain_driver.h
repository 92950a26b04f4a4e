// core/native/paths/terrain/terrain_driver.h: the terrain path's driver ("terrain_native"): the hook on
// the game's terrain draw function runs that function itself through the module's dispatch (with
// the TINDREL_ENV_LODDIST override around it), records the primitives it wrote as the terrain's
// interval, captures them as polygons for verification, and then builds and feeds the native
// terrain; the dormant capture hook copies the game's sector visibility; the in-between leg
// builds and feeds again at a present's alpha with the terrain's in-between words set.
// Simulation thread only: the hooks on the game fiber, the leg on the host fiber.
#pragma once
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct DecodedPrim;

enum : uint32_t {
    TERRAIN_CAPTURE_PRIMS = 8192,
    TERRAIN_CAPTURED_VIS = 1024,
};

// One captured game polygon (the leading fields of a decoded packet).
struct TerrainCapturePrim {
    uint8_t code, tag_len;
    int32_t vertex_count;
    float x[4], y[4];
    uint32_t rgb[4];
    uint32_t u[4], v[4];
    uint32_t clut, tpage;
    int32_t textured, gouraud, quad;
};

// The feature row: hook 0 the terrain draw, hook 1 the capture hook (0 ends the list when the
// profile has none), written by terrain_native_init. Boot.
const FeatureModule *terrain_native_module(void);
void terrain_native_init(const HostOptions *opts);

// The terrain draw's hook: 1 when it ran the game's function itself, 0 when the call goes on
// through the normal dispatch (nobody wants the terrain, or a nested call).
int terrain_native_hook(CPUState *cpu, uint32_t addr);
// The capture hook (dormant here): 1 when it ran the guest function and copied the visibility.
int terrain_native_capture_hook(CPUState *cpu, uint32_t addr);
// The packet walk's callback: 1 stored, 0 once 8,192 records are held.
int terrain_native_capture_prim(void *user, const DecodedPrim *prim);
// Drops the captured visibility and arms the capture when the profile has a capture hook (named
// apart from the verification vertices' terrain_native_capture_reset).
void terrain_native_vis_capture_reset(void);
// The captured visibility table through out (when not null) and its length (-1: none).
int32_t terrain_native_captured_visibility(const uint8_t **out);
// The in-between leg: builds and feeds at alpha while the terrain was drawn in the last
// canonical frame; the vertex animation blends only when interpolate is set.
void terrain_native_inter(CPUState *cpu, float alpha, int interpolate);

// What the last hook call captured: the records, the code histogram (256) and the packet count.
const TerrainCapturePrim *terrain_native_captured(uint32_t *count);
const uint32_t *terrain_native_code_histogram(void);
uint32_t terrain_native_packets_walked(void);
// The game's occlusion group of the last terrain draw (0xFFFFFFFF before the first).
uint32_t terrain_native_hook_arg(void);

// Tests: the busy flag, the cached switches and the captures forgotten.
void terrain_native_driver_reset_for_tests(void);
