// core/native/paths/terrain/terrain_texture.h: the terrain's texture records and colours: a record decoded
// into a texture attribute block and four corners, the face UV pattern table, table lookups and
// the attribute key; the depth fog blend with the build's fog state; the texture-pack colour
// grading (per sector and level-wide); the art-fix colour; a face's place in the HD fold atlas;
// colour averaging and the midpoint of two view vertices.
// The fog state and the level fit are set by the build on the simulation thread before the
// emission workers read them; the fog sample count is shared (atomic).
#pragma once
#include "core/native/paths/terrain/terrain_format.h"
#include <cstdint>

struct CPUState;
struct TerrainHostSector;

// Gains and offsets of a colour fit (offsets in full-scale units), its state (0 not computed,
// 1 valid, 2 computed but none) and the texture-pack generation it was computed for.
struct TerrainColourFit {
    float gain[3], offset[3];
    uint8_t state;
    uint32_t generation;
};

// The blend class (0 opaque, 1..4); block and corners filled.
int terrain_native_tex_decode(CPUState *cpu, uint32_t record, int semi, TerrainTexAttr *attr,
                              float u[4], float v[4]);
// The record's UV pattern applied to u, v: the pattern offset, 0 leaving them unchanged.
uint32_t terrain_native_face_uv(CPUState *cpu, uint32_t record, float u[4], float v[4]);
// Block of a record (semi 0) with its pattern, the smallest u and v of its corners: the offset.
uint32_t terrain_native_tex_record(CPUState *cpu, uint32_t record, TerrainTexAttr *attr,
                                   int32_t *min_u, int32_t *min_v);
// The record of a table entry (index word: tile in bits 0-6, semi in bit 31; 0xFFFFFFFF none,
// then the block stays cleared): the blend class.
int terrain_native_tex_lookup(CPUState *cpu, uint32_t table, uint32_t index, int near_record,
                              TerrainTexAttr *attr, float u[4], float v[4]);
// A block cleared: untextured, depth 16, tile -1.
void terrain_native_tex_clear(TerrainTexAttr *attr);
uint32_t terrain_native_tex_key(const TerrainTexAttr *attr);

// ---- Fog ----

// The build's fog state: scale of the depth, depth-cue mode, the sample lines switch.
void terrain_native_fog_configure(double scale, int depth_cue_mode, int sample_lines);
uint32_t terrain_native_fog_colour(uint32_t near_colour, uint32_t far_colour, double depth,
                                   int32_t fog_ref);
uint32_t terrain_native_fog_sample(uint32_t near_colour, uint32_t far_colour, double depth,
                                   int32_t fog_ref);
uint32_t terrain_native_fog_guest(CPUState *cpu, int plain, uint32_t plain_base, uint32_t near_base,
                                  uint32_t far_base, uint32_t offset, double depth,
                                  int32_t fog_ref);
uint32_t terrain_native_fog_host(const uint32_t *near_array, const uint32_t *far_array,
                                 uint32_t offset, double depth, int32_t fog_ref);

// ---- Texture-pack colour grading ----

// The build's level-wide fit (valid 0: none).
void terrain_native_set_level_fit(const float gain[3], const float offset[3], int valid);
// 1 with the level-wide fit's gains and offsets when one is set, else 0.
int terrain_native_level_fit(float gain[3], float offset[3]);
uint32_t terrain_native_colour_grade(const TerrainHostSector *entry, uint32_t colour);
void terrain_native_fog_fit(TerrainHostSector *entry);

// ---- Art fix, HD fold, colours ----

// 1 and the replacement colour of a face the game's art gets wrong (TINDREL_TERRAIN_ARTFIX).
int terrain_native_artfix(CPUState *cpu, int32_t sector, int32_t face, uint32_t *colour);
// The atlas slot of a block's triangle (and second triangle): > 0, 0 none, -1 refused.
int terrain_native_hdfold_face(const TerrainTexAttr *attr, const float u[3], const float v[3],
                               const float *u2, const float *v2);
uint32_t terrain_native_colour_average(uint32_t a, uint32_t b);
// The mean position and averaged colour; the rest zero.
void terrain_native_midpoint(TerrainClipVertex *out, const TerrainClipVertex *a,
                             const TerrainClipVertex *b);
