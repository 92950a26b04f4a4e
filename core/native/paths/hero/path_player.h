// core/native/paths/hero/path_player.h: the hero model path, the feature module "player_native". Its
// hook replaces the game's hero draw: the game still draws its own primitives, and when the
// native renderer owns the display the path rebuilds the hero from the game's model-part table
// (animated part vertices, the model's faces) and appends category-3 scene triangles. The frame
// hook redraws each call between ticks through the setters and player_native_inter/draw, which
// blend the previous and the current table. Simulation thread; not re-entrant.
#pragma once
#include "core/native/paths/game_models.h"
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct HostOptions;

enum : int32_t {
    PLAYER_MAX_VERTS = 2048,
    PLAYER_MAX_FACES = 8192,
    PLAYER_MAX_TRIS = 8192,
    PLAYER_MAX_PARTS = 4,
};

struct PlayerVertex {
    float sx, sy, depth;
    uint32_t flags; // the projection's saturation flag
    int32_t part;
    double plane; // signed distance to the active plane, else 0
};
struct PlayerTriCorner {
    float x, y, depth;
    int32_t u, v;
    uint32_t colour; // 0xBBGGRR
    int32_t vertex;
};
struct PlayerTri {
    PlayerTriCorner c[3];
    int32_t textured, tpage_x, tpage_y, clut_x, clut_y, depth, blend;
};
struct PlayerCounts {
    int32_t parts, verts, faces, tris;
    int32_t above, below, dropped, split;
    int32_t part_verts[PLAYER_MAX_PARTS];
};

// Builds the hook list: one hook at the profile's hero draw when that and the guest-draw slot are
// set, else none. Also fills the path's entries of the frame hook's operation table.
void player_native_init(const HostOptions *options);
const FeatureModule *player_native_module(void);
int player_native_hook(CPUState *cpu, uint32_t addr);

int32_t player_native_model_transform(CPUState *cpu);
int32_t player_native_face_walk(CPUState *cpu);
void player_native_project(CPUState *cpu, int transform);
void player_native_build(CPUState *cpu);
void player_native_inter(CPUState *cpu);
void player_native_draw(CPUState *cpu, int mirror);

void player_native_set_alpha(double alpha, int interpolate);
// Tables of the profile's table size, copied by the in-between build; either may be null.
void player_native_set_lerp_pair(const uint8_t *previous, const uint8_t *current);
void player_native_set_record_index(int32_t slot);
void player_native_set_epoch(uint32_t epoch);
void player_native_set_anchors(const uint8_t *flags, const double (*anchors)[3]);
int player_native_anchor(int32_t part, double out[3]);
void player_native_set_mirror(int mirror);
int player_native_mirror(void);

// Any out may be null; nothing for an index outside the table.
void player_native_vertex(int32_t i, float *sx, float *sy, float *depth, uint32_t *flags, int32_t *part);
const HeroPartMatrix *player_native_part_transform(int32_t part);
void player_native_tri_corners(int32_t tri, int32_t vertex[3], uint32_t colour[3], int32_t u[3], int32_t v[3]);
uint32_t player_native_part_word(CPUState *cpu, uint32_t table, int32_t part, uint32_t offset);
const PlayerCounts &player_native_counts(void);
const PlayerVertex *player_native_vertices(void);
const PlayerTri *player_native_tris(void);
const PlayerPlane &player_native_plane(void);

// Tests: the operation table the path uses instead of the game's (null: the game's again).
void player_native_set_ops_for_test(const PlayerGameOps *ops);
// Tests: forgets the state, the cached switches and the tracker.
void player_native_reset_for_test(void);
