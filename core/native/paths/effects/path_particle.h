// core/native/paths/effects/path_particle.h: the particle path. Four hooks replace the game's particle,
// glow, sparkle and star routines: each lets the routine run under the hook runner (so the
// game's primitives exist for the reference renderer, isolation and verification) and, when the
// native renderer owns the display, rebuilds the effect from the game's own effect records and
// feeds it as scene triangles of the particle group. The builders fill host arrays of screen
// records first and the feeders turn them into triangles; TINDREL_PARTICLE_VERIFY compares the
// arrays with the primitives the routines wrote, TINDREL_PARTICLE_PATH_CENSUS counts the calls.
// In-between presents rebuild from the tracked records' last two ticks without guest code.
// Simulation thread only (hooks on the game fiber, the in-between leg on the host fiber).
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/native/paths/path_walk.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct NativeCamera;
struct ProjectedVertex;
struct SceneTri;
struct SceneVertex;

enum : int {
    PARTICLE_MAX_RECORDS = 320,
    PARTICLE_MAX_QUADS = 2048,
    PARTICLE_MAX_STREAKS = 1024,
    PARTICLE_MAX_GLOW_TRIS = 4096,
    PARTICLE_MAX_SPARKLE_STARS = 16,
    PARTICLE_MAX_SPARKLE_LINES = 64,
    PARTICLE_MAX_STAR_TRIS = 16,
    PARTICLE_MAX_CAPTURED = 8192,
};
enum : uint32_t {
    PARTICLE_TAG_QUAD = 0x50000000u,    // | selector
    PARTICLE_TAG_STREAK = 0x50000100u,  // | kind
    PARTICLE_TAG_GLOW = 0x50000200u,
    PARTICLE_TAG_SPARKLE_STAR = 0x50000300u,
    PARTICLE_TAG_SPARKLE_LINE = 0x50000400u,
    PARTICLE_TAG_STAR = 0x50000500u,
    PARTICLE_HOOK_PARTICLES = kelto_particle_hook_address,
    PARTICLE_HOOK_GLOWS = kelto_glow_hook_address,
    PARTICLE_HOOK_SPARKLES = kelto_sparkle_hook_address,
    PARTICLE_HOOK_STAR = kelto_star_hook_address,
};

// Corners 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
struct ParticleQuad {
    float x[4], y[4];
    float cz;
    int32_t selector;
    uint32_t rgb;
    int32_t u[4], v[4];
    int32_t tpage_x, tpage_y, clut_x, clut_y, bpp, textured, blend;
};
struct ParticleStreak {
    float hx, hy, tx, ty;
    uint32_t head_rgb, tail_rgb;
    float depth;
    int32_t semi;
    int32_t kind; // 1 or 4
};
// Vertex 0 is the centre.
struct GlowTri {
    float x[3], y[3];
    uint32_t colour[3];
    float depth;
};
typedef GlowTri StarTri;
struct SparkleStar {
    float cx, rx[8], cy, ry[8];
    float depth;
    uint32_t rgb;
    int32_t colour_index; // 0-6
};
struct SparkleLine {
    float x0, y0, x1, y1;
    float depth;
    uint32_t rgb;
};
// One packet the capture kept, as the walker decoded it.
typedef DecodedPrim CapturedPrim;

// ---- The driver ----

// The feature row "particle_native": four hooks, no init.
const FeatureModule *particle_native_module(void);
int particle_native_particles(CPUState *cpu, uint32_t addr);
int particle_native_glows(CPUState *cpu, uint32_t addr);
int particle_native_sparkles(CPUState *cpu, uint32_t addr);
// The star hook.
int particle_native_frame(CPUState *cpu, uint32_t addr);
// The common body of the three kind hooks: 1 when the routine ran under the tap.
int particle_native_render(CPUState *cpu, uint32_t module_fn, const char *kind, uint32_t path,
                           int dump);
// The runner's pre-call of the kind hooks: reads the particle list base.
void particle_native_precall(CPUState *cpu, uint32_t native_on, uint32_t verify_on);
// Walks [begin, end) into the capture array.
void particle_native_capture(CPUState *cpu, uint32_t begin, uint32_t end);
// The per-call census (letter p, g, s or the star) while TINDREL_PARTICLE_PATH_CENSUS is on.
void particle_path_census(CPUState *cpu, char letter, uint32_t bytes);
// "particle path census: ..." to stderr.
void particle_census_report(void);
void particle_polybuf_dump(CPUState *cpu, const char *name, uint32_t begin, uint32_t end);
// The in-between leg.
void particle_native_inter(CPUState *cpu);
int particle_verify_enabled(void);
const CapturedPrim *particle_native_captured(int *count);

// ---- The builders ----

// The list base the last pre-call read.
uint32_t particle_list_base(void);
void particle_set_list_base(uint32_t base);
// 0 draws the current guest state; non-zero interpolates the tracked records at that time.
void particle_set_present_time(int64_t ns);
void particle_native_quads(CPUState *cpu);
void particle_native_material(CPUState *cpu, uint32_t rec, uint32_t cls, ParticleQuad *q);
void particle_native_feed_quads(CPUState *cpu);
void particle_native_glow_anim(CPUState *cpu);
void particle_native_feed_glows(void);
void particle_native_sparkle_interp(CPUState *cpu);
void particle_native_feed_sparkles(CPUState *cpu);
void particle_native_star(CPUState *cpu);
void particle_native_feed_star(void);
// Words +4, +8, +12 of the record's last two ticks and the alpha of the present time.
struct ParticlePair {
    uint32_t prev[3], cur[3];
    double alpha;
};
bool particle_interp_pair(uint32_t rec, ParticlePair *out);
bool particle_screen_reject(double sx, double sy, float left_bound, float right_bound);
bool particle_depth_saturated(double depth, double h, double eff_h);
void particle_streak_debug(const char *name, uint32_t slot, double x0, double y0, double x1,
                           double y1);
// d / (d + 4096), or 1/4097 below 1.
float particle_depth_value(double d);
// The particle projection: a quarter-unit position against the camera's effective position.
void particle_project_quarter(const NativeCamera *cam, double x, double y, double z,
                              ProjectedVertex *out);
// The one-pixel band of a line from h to t: corners at half a pixel either side, h's pair first.
void particle_band(const float h[2], const float t[2], float out[4][2]);
// Corners 0-3 as two world triangles (0, 1, 2) and (1, 3, 2) with t's state.
void particle_add_quad_tris(SceneTri *t, const SceneVertex v[4]);

// The arrays as the last build left them.
const ParticleQuad *particle_quads(int *count);
const ParticleStreak *particle_streaks(int *count);
const GlowTri *particle_glow_tris(int *count);
const SparkleStar *particle_sparkle_stars(int *count);
const SparkleLine *particle_sparkle_lines(int *count);
const StarTri *particle_star_tris(int *count);

// Tests: forgets the arrays, the capture, the census, the counters and the cached switches.
void particle_native_reset_for_test(void);
