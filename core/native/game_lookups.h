// core/native/game_lookups.h: the game adapter's lookups that need this game's data but no
// geometry, and the terrain path's operation table that carries them: the faces the game fills
// with a flat colour, the faces whose colour is corrected, and a level's display slug. The
// shipped tables hold the rows this program knows of the game's; tests install their own.
// Read-only after start-up: any thread (the table hooks are for tests, before any reader).
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;
struct CPUState;
struct NativeCamera;
struct PortalPlane;

// The terrain path's per-game operations, in slot order. Null slots are absent features.
struct TerrainGameOps {
    bool (*portal_native_recent)(void);
    int (*portal_native_planes)(CPUState *cpu, const NativeCamera *cam, PortalPlane *out, int max);
    float (*terrain_native_plane_margin)(void);
    int (*kelto_fill_face_listed)(uint32_t level, uint32_t sector, uint32_t face);
    void (*kelto_level_display_name)(uint32_t level, char *buffer, size_t size);
    int (*kelto_artfix_colour)(int32_t level, int32_t sector, int32_t face, uint32_t *colour);
};
// This game's table.
const TerrainGameOps *terrain_game_ops(void);
// The terrain part's plane margin for the table's slot (null: none), set by the program at boot.
void terrain_game_ops_set_plane_margin(float (*margin)(void));
// The portal part's two operations for slots 0 and 1 (null: none), set by the program at boot.
void terrain_game_ops_set_portal(bool (*recent)(void),
                                 int (*planes)(CPUState *cpu, const NativeCamera *cam,
                                               PortalPlane *out, int max));
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void terrain_game_ops_idle_entries(OpsIdleList *out);

// One face the game fills with a flat colour.
struct FillFaceRow {
    uint16_t level, sector, face;
};
// One face whose colour the game's art gets wrong, with the colour it should have.
struct ArtFixRow {
    uint32_t level, sector, face, colour;
};

// 1 when the face is one the game fills. The key is (level << 20) | (sector << 8) | face with
// the parts OR-ed, not masked: a face index of 256 or more lands in the sector bits.
int kelto_fill_face_listed(uint32_t level, uint32_t sector, uint32_t face);
// 1 and the row's colour when the face is listed; 0 with *colour untouched otherwise.
int kelto_artfix_colour(int32_t level, int32_t sector, int32_t face, uint32_t *colour);
// The level's slug from the level table, else "level<id>"; snprintf's truncation to size.
void kelto_level_display_name(uint32_t level, char *buffer, size_t size);

// Tests: the fill-face rows (sorted ascending by key, no duplicates) and the art-fix rows in
// force; null puts the shipped ones back.
void kelto_fill_face_set_table_for_test(const FillFaceRow *rows, size_t count);
void kelto_artfix_set_table_for_test(const ArtFixRow *rows, size_t count);
