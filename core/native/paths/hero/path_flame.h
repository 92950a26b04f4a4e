// core/native/paths/hero/path_flame.h: the hero-flame path, the feature module "flame_native". The
// hook runs the game's flame routine under the hook runner, records the call for the hero path
// and rebuilds the flame from the game's flame record and strand geometry: up to eight strands,
// each an additive textured strip of quads with a small opaque four-triangle cap at its anchor.
// In-between presents replay every recorded flame call with the record lerped between the paired
// ticks (a growing strand advances by a fraction of a vertex). Simulation thread only.
#pragma once
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct HostOptions;

enum : int32_t {
    FLAME_MAX_QUADS = 1024,
    FLAME_MAX_CAPS = 1024,
    FLAME_CAPTURE_MAX = 4096,
    FLAME_VERIFY_LIMIT = 200, // verified frames
    FLAME_RECORD_MAX = 208,
};
enum : uint32_t { FLAME_SCENE_TAG = 0x40000000u };

struct FlameQuad {
    float sx[4], sy[4], z[4];
    int32_t u[4], v[4];
    uint32_t colour[4]; // 24-bit
    int32_t tpage_x, tpage_y, clut_x, clut_y, bpp;
};
static_assert(sizeof(FlameQuad) == 29 * 4, "a flame quad is 29 words");

struct FlameCapTri {
    float sx[3], sy[3], z[3];
    uint32_t colour[3];
};
static_assert(sizeof(FlameCapTri) == 12 * 4, "a flame cap triangle is 12 words");

// A projected point: screen x, y, view depth.
struct FlamePoint {
    double sx, sy, z;
};

void flame_native_init(const HostOptions *options);
const FeatureModule *flame_native_module(void);
int flame_native_hook(CPUState *cpu, uint32_t addr);
void flame_native_build(CPUState *cpu);
// Builds, feeds and prints the census line when the census covers this frame.
void flame_native_feed(CPUState *cpu, int32_t slot, const char *label);
void flame_native_replay(CPUState *cpu, int32_t slot);
// The in-between leg; flame: the present's staging of the flame record, or null.
void flame_native_inter(CPUState *cpu, int paired, int snapped, float alpha, uint8_t *flame);
// Lerps the flame record into dst: 1, or 0 (dst untouched) when the two are over 5000 units
// apart. *fraction (when still 0) takes the fractional part of the first growing count.
int flame_record_lerp(uint8_t *dst, const uint8_t *from, const uint8_t *to, double alpha,
                      double *fraction);
void flame_emit_cap_tri(const FlamePoint &p0, const FlamePoint &p1, const FlamePoint &p2,
                        uint32_t c0, uint32_t c1, uint32_t c2);
struct DecodedPrim;
int flame_capture_add(void *user, const DecodedPrim *prim);
void flame_set_fraction(double x);

int flame_verify_enabled(void);

int32_t flame_native_quad_count(void);
const FlameQuad *flame_native_quads(void);
int32_t flame_native_cap_count(void);
const FlameCapTri *flame_native_caps(void);
int32_t flame_native_strand_count(void);
double flame_native_fraction(void);

// Tests: forgets the lists, the capture, the flags, the counters and the cached switches.
void flame_native_reset_for_test(void);
