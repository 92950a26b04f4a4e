// core/native/paths/path_dormant.h: the dormant effect paths, which keep the primitives the
// game's routine wrote, predict from a per-game object table where each primitive group belongs
// and feed the captured primitives with the predicted depth. Their hooks come from game profile
// fields that are 0 for this game, and they are not in the program's module list: they wait for a
// game profile that enables them. Simulation thread only.
#pragma once
#include "core/native/paths/path_walk.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;

enum : int { DORMANT_GLOW_MAX_ITEMS = 512, DORMANT_GLOW_MAX_PREDICTIONS = 512 };
enum : uint32_t { DORMANT_GLOW_TAG = 0x50000232u };

// One captured packet and what the pairing gave it.
struct DormantItem {
    DecodedPrim prim;
    int32_t paired;
    float depth;   // the vertex depth value; 0 unpaired
    int32_t blend;
    uint32_t owner; // the predicted object's address
    int32_t owner_pos[3];
    double screen[2]; // the predicted screen point
    double offset[2]; // the in-between leg's screen offset
};
struct DormantPrediction {
    uint32_t owner;
    int32_t pos[3];
    double screen[2];
    float depth;
};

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
// The camera-relative predictions from the profile's object table; the count.
int glow_native_predict(CPUState *cpu, DormantPrediction *out, int max);
// The items of the last call.
const DormantItem *glow_native_items(int *count);
// Tests: forgets the items, the hook list and the cached switches.
void dormant_paths_reset_for_test(void);
