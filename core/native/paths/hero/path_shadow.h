// core/native/paths/hero/path_shadow.h: the object-shadow path, the feature module "shadow_native",
// and the pieces every shadow path shares. The hook lets the game's shadow routine run under the
// hook runner (its pre-call copies the shadow list), then rebuilds each listed object's ground
// shadow natively in the game's quarter-unit camera space: a four-triangle diamond of the game's
// shadow texture, tilted by the object's ground word and faded by depth, fed as shadow-category
// triangles. Shared with the hero shadows: the capture of the game's packets, the scene-depth
// mapping, the shadow-decal block handed to the renderer, the switches and two small helpers.
// Simulation thread only (hook on the game fiber, in-between leg on the host fiber); no locking.
#pragma once
#include "core/native/paths/path_walk.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct HostOptions;
struct NativeCamera;

enum : int32_t {
    SHADOW_MAX_LIST = 1024,
    SHADOW_MAX_TRIS = 1024,
    SHADOW_CAPTURE_MAX = 4096,
    SHADOW_LINE_LIMIT = 60, // verification lines of each shadow path
};
enum : uint32_t {
    SHADOW_MOBY_TAG = 0x70000000u,
    SHADOW_KELTO_TAG = 0x70000001u, // | slot << 16
};

struct ShadowListEntry {
    uint32_t object;
    uint32_t size; // low half radius, high half corner 1's height offset (after the shift)
};

struct MobyShadowTri {
    float sx[3], sy[3], z[3]; // z: view depth in quarter units
    int32_t u[3], v[3];
    uint32_t colour; // 0x00BBGGRR
    int32_t tpage_x, tpage_y, clut_x, clut_y, bpp, blend;
};
static_assert(sizeof(MobyShadowTri) == 22 * 4, "a moby shadow triangle is 22 words");

// Field order as the renderer takes the block.
struct ShadowDecalParams {
    float inverse[3][3]; // the camera matrix's inverse, 4.12
    float camera_height;
    float ofx, ofy;
    float h; // projection distance
    float hero_ground;
    float wall_height, steep_ny, plat_eps, plat_slack;
    int32_t valid;
};
static_assert(sizeof(ShadowDecalParams) == 19 * 4, "the decal block is 19 words");

// ---- The module ----

// The hook at the profile's shadow routine (none when the field is 0).
void shadow_native_init(const HostOptions *options);
const FeatureModule *shadow_native_module(void);
int shadow_native_hook(CPUState *cpu, uint32_t addr);
// The runner's pre-call: copies the shadow list.
void shadow_native_capture(CPUState *cpu, uint32_t native_on, uint32_t verify_on);
void shadow_native_build(CPUState *cpu);
void shadow_native_feed(void);
// The in-between leg (the canonical frame hook's).
void shadow_native_inter(CPUState *cpu);

int32_t shadow_native_tri_count(void);
const MobyShadowTri *shadow_native_tris(void);
// The pre-call's copy: its start address (0: none) and entries.
uint32_t shadow_native_list(const ShadowListEntry **entries, int32_t *count);

// ---- Shared by the shadow paths ----

// Publishes the block to the renderer (and copies it to out when given).
void shadow_publish_decal_params(CPUState *cpu, const NativeCamera *cam, const int32_t matrix[9],
                                 double ofx, double ofy, double h, ShadowDecalParams *out);
// d = vz x scale x bias: 1/4097 below 1, else d / (d + 4096).
float shadow_scene_depth(double vz, double scale, double bias);

void shadow_capture_prims(CPUState *cpu, uint32_t begin, uint32_t end);
int shadow_capture_add(void *user, const DecodedPrim *prim);
int32_t shadow_capture_count(void);
const DecodedPrim *shadow_capture_prim(int32_t j);
// The GP0 code histogram of the last capture (256 counters).
const uint32_t *shadow_capture_codes(void);
void shadow_capture_dump(const char *label);

// out[r] = (a m[r][0] + b m[r][1] + c m[r][2]) >> 12, clamped to 16 bits.
void shadow_rotate_columns(const int32_t m[9], int32_t a, int32_t b, int32_t c, int32_t out[3]);
// The clamped projection of m x local x 2^-12 + t; out = screen x, screen y, view depth.
void shadow_project_point(const int32_t m[9], const double t[3], double ofx, double ofy,
                          const NativeCamera *cam, double x, double y, double z, float out[3]);

// Turns m2 (a copy of the camera matrix) by the ground word's tilt B and tilt A indexes.
void shadow_tilt_matrix(CPUState *cpu, uint32_t ground, int32_t m2[9]);
// The game's s16 table entry at addr, read as the half of its aligned word.
int32_t shadow_sine_at(CPUState *cpu, uint32_t addr);

int shadow_native_verify_enabled(void);
uint32_t shadow_verify_frame(void);
double shadow_bias_moby(void);

// Tests: forgets the lists, the capture, the flags and the cached switches.
void shadow_native_reset_for_test(void);
