// core/native/paths/effects/path_dormant.h: the dormant effect paths, which keep the primitives the
// game's routine wrote, predict from a per-game object table where each primitive group belongs
// and feed the captured primitives with the predicted depth. Their hooks come from game profile
// fields that are 0 for this game, and they are not in the program's module list: they wait for a
// game profile that enables them. Their in-between legs have no caller. The shared capture,
// census, feed and tracked-pair helpers come first, then the five members. Simulation thread only.
#pragma once
#include "core/host/base/env_switches.h"
#include "core/native/paths/path_walk.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct InterpRecord;

enum : int {
    DORMANT_GLOW_MAX_ITEMS = 512,
    DORMANT_GLOW_MAX_PREDICTIONS = 512,
    DORMANT_GLINT_MAX_ITEMS = 256,
    DORMANT_GLINT_MAX_PREDICTIONS = 256,
    DORMANT_ZAP_MAX_ITEMS = 512, // per call and per frame
    DORMANT_ZAP_MAX_PREDICTIONS = 512,
    DORMANT_TRACER_MAX_CALL = 512,
    DORMANT_TRACER_MAX_FRAME = 2048,
    DORMANT_TRACER_MAX_PREDICTIONS = 512,
    DORMANT_PARTICLE_MAX_ITEMS = 2048,
    DORMANT_PARTICLE_MAX_CLASSES = 16,
};
enum : uint32_t {
    DORMANT_GLOW_TAG = 0x50000232u,
    DORMANT_GLINT_STAR_TAG = 0x5000033Au,
    DORMANT_GLINT_CROSS_TAG = 0x50000440u,
    DORMANT_BEAM_TAG = 0x80000000u,          // zap and tracers
    DORMANT_PARTICLE_POLY_TAG = 0x50000000u, // | code
    DORMANT_PARTICLE_LINE_TAG = 0x50000100u, // | code
};

// One captured packet and what the pairing gave it.
struct DormantItem {
    DecodedPrim prim;
    int32_t paired;
    float depth;      // the vertex depth value; 0 unpaired
    float tick_depth; // the depth value the pairing gave, where the in-between legs start
    int32_t blend;
    uint32_t owner; // the predicted object's address
    int32_t owner_pos[3];
    uint32_t owner_state;
    double screen[2]; // the predicted screen point
    double offset[2]; // the in-between leg's screen offset
    // The in-between transform about the predicted screen point, applied before the offset.
    int32_t transformed;
    double turn_cos, turn_sin, scale;
    // Particles: the class, the captured camera depth and, for class 1, the second point.
    int32_t klass;
    double cam_depth;
    int32_t pos2[3];
    double screen2[2], offset2[2];
};
struct DormantPrediction {
    uint32_t owner;
    int32_t pos[3];
    uint32_t state;
    double screen[2];
    float depth;
    double z;
    int32_t near_flag;
};

// ---- Shared by the members ----

// A census range "N" or "N-M", each a leading decimal number; unset or empty is off.
bool dormant_census_due(EnvSwitch sw, uint32_t frame);
// Walks [begin, end) with the member's limits, appending at most cap - *count items (each
// zeroed, its blend the page's rate when textured and semi-transparent); the number appended.
int dormant_capture(CPUState *cpu, uint32_t begin, uint32_t end, uint32_t max_tag_len,
                    int32_t max_raw_words, DormantItem *items, int *count, int cap,
                    uint32_t *code_hist, uint32_t *len_hist);
// A line packet (code & 0xE8 = 0x40) from its raw words: two vertices, the second colour a
// gouraud line's own (a flat line's repeats the first). The capture decodes its lines so.
void dormant_line_decode(DecodedPrim *p);
// "[<head> f=N <name>] polybuf [B,E) S bytes prims=P codes:" (name may be null) and " CC:n"
// per code of the items.
void dormant_census_head(const char *head, const char *name, uint32_t begin, uint32_t end,
                         const DormantItem *items, int count);
// Feeds a polygon item (3 vertices one triangle, 4 two) under the current tag; the triangles.
uint32_t dormant_feed_poly(const DormantItem &it);
// Feeds a line item as the one-pixel band; far_colour: a gouraud line's second colour at the
// far end. Two triangles.
uint32_t dormant_feed_line(const DormantItem &it, int32_t blend, int far_colour);
// The owner's tracked pair when it holds: valid, an earlier previous snapshot at most 1.5
// canonical periods back, both at least need bytes long; else null.
const InterpRecord *dormant_owner_pair(uint32_t owner, uint32_t need);
// (b - a) of 256 steps a turn, wrapped into [-128, 128].
double dormant_angle_step(double a, double b);
// The blend mode of a draw-mode packet's semi-transparency rate (bits 5-6 of its command word).
int32_t dormant_mode_blend(const DecodedPrim &mode);
// The item takes the prediction's depth value, owner, state, positions and screen point.
void dormant_take_prediction(DormantItem *it, const DormantPrediction &p);
// Z in [near, far), 4 |X| - 3 Z - margin_x < 0 and 3 |Y| - Z - margin_y < 0.
bool dormant_in_view(double X, double Y, double Z, uint32_t near, uint32_t far, uint32_t margin_x,
                     uint32_t margin_y);
// Arms fn at exit once, when the switch is on.
void dormant_arm_report(EnvSwitch sw, int *armed, void (*fn)(void));

// ---- glow_native ----

// The feature row "glow_native": its init copies GameProfile.glow_hook into its hook list.
const FeatureModule *glow_native_module(void);
void glow_native_init(const HostOptions *opts);
int glow_native_hook(CPUState *cpu, uint32_t addr);
// Feeds the items as glow triangles (vertex count 3) tagged 0x50000232.
void glow_native_feed(void);
// The in-between leg (no caller in this program): with move set, each paired item's owner moves
// by its tracked pair's motion toward the present at alpha ("lerped"), or stays ("snapped") when
// the pair does not hold or the owner moved more than 4096 units; then the items are fed again.
void glow_native_rebase(CPUState *cpu, int move, float alpha);
// The counters of the leg: lerped, snapped.
void glow_native_rebase_counts(uint32_t out[2]);
// "[glow-rebase] ..." to stderr (armed at exit by TINDREL_GLOW_REBASE_DBG).
void glow_native_rebase_report(void);
// The camera-relative predictions from the profile's object table; the count.
int glow_native_predict(CPUState *cpu, DormantPrediction *out, int max);
// The items of the last call.
const DormantItem *glow_native_items(int *count);

// ---- glint_native ----

// The feature row "glint_native" from GameProfile.glint_hook (render path 11).
const FeatureModule *glint_native_module(void);
void glint_native_init(const HostOptions *opts);
int glint_native_hook(CPUState *cpu, uint32_t addr);
// Star quads tagged 0x5000033A; cross lines tagged 0x50000440 with TINDREL_GLINT 2 or more.
void glint_native_feed(void);
// Predictions on the halved camera vector, near flag below GameProfile.glint_near_split.
int glint_native_predict(CPUState *cpu, DormantPrediction *out, int max);
void glint_native_rebase(CPUState *cpu, int move, float alpha);
// lerped, snapped, rotated.
void glint_native_rebase_counts(uint32_t out[3]);
void glint_native_rebase_report(void);
const DormantItem *glint_native_items(int *count);

// ---- zap_native ----

// The feature row "zap_native" from GameProfile.zap_hook (render path 7).
const FeatureModule *zap_native_module(void);
void zap_native_init(const HostOptions *opts);
int zap_native_hook(CPUState *cpu, uint32_t addr);
// One beam item, tagged 0x80000000: moved by the in-between head and tail offsets when set.
uint32_t zap_native_build(const DormantItem *it);
void zap_native_inter(CPUState *cpu, int move, float alpha);
// The frame's items.
const DormantItem *zap_native_items(int *count);
// The owner of the last call's prediction (0: none) and its projected head and tail.
uint32_t zap_native_owner(double head[2], double tail[2]);

// ---- tracers_native ----

// The feature row "tracers_native": the ribbon and mesh hooks from their profile fields.
const FeatureModule *tracers_native_module(void);
void tracers_native_init(const HostOptions *opts);
int tracers_native_ribbon_hook(CPUState *cpu, uint32_t addr);
int tracers_native_mesh_hook(CPUState *cpu, uint32_t addr);
// The mesh descriptor's pre-call: keeps a0.
void tracers_native_mesh_args(CPUState *cpu, uint32_t native_on, uint32_t verify_on);
// Feeds count items tagged 0x80000000; the triangles.
uint32_t tracers_native_feed(const DormantItem *items, int count);
void tracers_native_inter(CPUState *cpu, int move, float alpha);
const DormantItem *tracers_native_items(int *count);
// The ribbon predictions of the last ribbon call, and its live and boxed objects.
int tracers_native_ribbon_predictions(float *depths, int max, int *live, int *boxed);

// ---- particles_native ----

// The feature row "particles_native" from GameProfile.particles_hook (render path 6).
const FeatureModule *particles_native_module(void);
void particles_native_init(const HostOptions *opts);
int particles_native_hook(CPUState *cpu, uint32_t addr);
void particles_native_feed(void);
void particles_native_rebase(CPUState *cpu, int move, float alpha);
// Per class: lerp, snap, rot, reuse.
void particles_native_rebase_counts(int klass, uint32_t out[4]);
void particles_native_rebase_report(void);
const DormantItem *particles_native_items(int *count);

// Tests: forget every member's items, hook list, counters and cached state (all five, or one).
void dormant_paths_reset_for_test(void);
void glow_native_reset_for_test(void);
void glint_native_reset_for_test(void);
void zap_native_reset_for_test(void);
void tracers_native_reset_for_test(void);
void particles_native_reset_for_test(void);
