// core/native/paths/moby/moby_faceset.h: the moby path's cache of walked face lists ("face sets"):
// 512 static entries in two-way sets, 32 animated entries keyed by keyframe (lists the game
// patches per keyframe, rebuilt with the patches applied and restored), and a per-frame overflow
// of 64; and the face builder's colour and environment-map helpers: depth-cued colours, the lit
// colour of shaded faces, the environment matrix and the environment-map texture coordinates.
// Face sets: simulation thread. The colour and environment helpers also run on the build
// workers; they read the shading state env_setup writes before the fan-out.
#pragma once
#include "core/native/paths/game_models.h"
#include "core/native/paths/path_camera.h"
#include <cstdint>

enum : int32_t {
    MOBY_FACESET_STATIC = 512,
    MOBY_FACESET_ANIMATED = 32,
    MOBY_FACESET_OVERFLOW = 64,
    MOBY_FACESET_FACES = 8192,
};

// The game's environment block (MobyGameOps.spec_env): the light vector's three words, then
// the environment MATRIX.
enum : uint32_t { MOBY_ENV_LIGHT = 0x0C, MOBY_ENV_MATRIX = 0x18 };

struct MobyFaceSet {
    uint32_t list;
    uint32_t identity[4]; // the list's first four words (the first its size word)
    int32_t face_count;
    FaceWalkResult walk_end;
    int32_t last_used; // face-set frame stamp
    ModelFaceItem *faces; // face_count items, owned by the entry
};

struct MobyFaceSetStats {
    uint32_t static_hits, static_misses, overflow_used, overflow_exhausted;
    uint32_t animated_hits, animated_misses;
};

struct MobyShading {
    int32_t env_matrix[9];
    uint32_t heading;
    float light[3];
    float light_length; // at least 1
    TexPageInfo env_tex;
};

// The cached set of the list, walked on a miss; null for an invalid list, a failed walk or no
// free entry.
const MobyFaceSet *moby_native_face_set_static(CPUState *cpu, uint32_t list);
// The set to draw: the patched list's for an animated keyframe (detail > 0, header and keyframe
// in KSEG0, and a patch list from the table's frame entry), else the static set.
const MobyFaceSet *moby_native_face_set(CPUState *cpu, uint32_t record_word, uint32_t list,
                                        uint32_t header, uint32_t keyframe, int32_t detail);
// Walks the list into a fresh array; 1, or 0 (entry unchanged) on a walk error or no memory.
int moby_native_face_set_fill(CPUState *cpu, uint32_t list, const uint32_t identity[4],
                              MobyFaceSet *entry);
// Advances the frame stamp and empties the overflow: before each build.
void moby_native_face_set_frame(void);
MobyFaceSetStats moby_native_face_set_stats(void);

// The colour word of a host table at offset, depth-cued toward far (R, G, B x 16) or toward the
// far table's word, by factor (4.12). Each table comes with the bytes its view holds: an offset
// whose word lies past them is read through the CPU context at table_guest + offset.
uint32_t moby_native_cue_colour(CPUState *cpu, const uint8_t *table, uint32_t table_bytes,
                                uint32_t table_guest, const uint8_t *far_table,
                                uint32_t far_bytes, uint32_t far_guest, const int32_t *far,
                                int32_t factor, uint32_t offset);
// The same with both tables in guest memory (far_table 0: none).
uint32_t moby_native_cue_colour_guest(CPUState *cpu, uint32_t table, uint32_t far_table,
                                      const int32_t *far, int32_t factor, uint32_t offset);
// The light colour row of the moby route (three signed 16-bit words).
void moby_native_set_light_colour(const int32_t c[3]);
uint32_t moby_native_lit_colour(const int32_t light[9], int32_t nx, int32_t ny, int32_t nz,
                                uint32_t colour, int glow);
void moby_native_env_setup(CPUState *cpu);
const MobyShading &moby_native_shading(void);
void moby_native_env_rotate(double x, double y, double z, float out[3]);
// bearing: the current object's, from the face builder.
void moby_native_env_uv(double x, double y, double z, double bearing, int32_t *u, int32_t *v);

// Frees every entry and zeroes the counters and stamps.
void moby_native_face_set_reset(void);
