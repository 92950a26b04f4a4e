// core/native/paths/moby/moby_build.h: the moby face builder: the record walk's per-record slots
// (face set, crossfade partner, weight, output range), the builder that turns build records
// into emitted triangles with their corner colours (near or far table, faded toward the far
// table or the fog, crossfaded, tinted, metal and environment-mapped special faces), and its
// statistics. Runs on the simulation thread or on the pool's workers: each worker writes only
// its own sink, statistics and records' output ranges.
#pragma once
#include "core/native/paths/moby/moby_faceset.h"
#include "core/native/paths/moby/moby_feed.h"
#include <cstdint>

struct CPUState;

enum : uint32_t {
    MOBY_ANIM_COLOUR_COUNT = 2, // animation header: u16 colour count
    MOBY_ANIM_NEAR_COLOURS = 24,
    MOBY_ANIM_FAR_COLOURS = 32,
};

// One build record's walk state, written by the pre-walk (set, partner, weight) and by the
// builder (worker, first, count).
struct MobyWalkSlot {
    const MobyFaceSet *set;
    const MobyFaceSet *partner;
    float weight; // 1 = all the current animation
    int32_t worker, first, count;
};

struct MobyBuildStats {
    uint32_t face_sets, faces;      // face sets built from, and their faces
    uint32_t plain, quad, textured; // faces by kind
    uint32_t rejected;              // an index at or past the vertex count
    uint32_t quads_both;            // quads drawn in both halves
    uint32_t no_set;                // records without a face set
    uint32_t special2;              // special faces of kind 2
};

// The special-face handler's texture block.
struct MobySpecialTex {
    int16_t tpage_x, tpage_y, clut_x, clut_y;
    uint8_t bpp, abr, replace, coords;
    uint8_t u[4], v[4];
};

// The bound special-face handler (absent for this game): cpu, colour word, model-view matrix,
// object, draw-list record, face, corner colours (in and out), camera-space corners, textured
// (in and out), texture block; 0 leaves the face alone, else its face mode.
typedef int32_t (*MobySpecialFaceFn)(CPUState *cpu, uint32_t colour, const int32_t matrix[9],
                                     uint32_t object, uint32_t list_record,
                                     const ModelFaceItem *face, uint32_t colours[4],
                                     const float corners[4][3], int32_t *textured,
                                     MobySpecialTex *tex);

MobyWalkSlot *moby_native_walk_slots(void); // MOBY_BUILD_RECORDS of them

// Builds records first..last-1 into the calling thread's sink.
void moby_native_build_faces(CPUState *cpu, int special_pass, int32_t first, int32_t last);
// The worker-pool body: user is the CPU context; the worker's sink and statistics are bound
// with moby_native_build_bind_worker beforehand.
void moby_native_build_worker(int item, int worker, void *ctx);

// The sink and statistics of a worker index (0: the main sink and the main statistics).
void moby_native_build_bind_worker(int worker, MobyTriSink *sink, MobyBuildStats *stats);
MobyBuildStats *moby_native_build_stats(void); // the main statistics
void moby_native_build_set_special_pass(int special_pass);
// The face-mode counts of a bound special-face handler (values 1..7).
const uint32_t *moby_native_special_mode_counts(void);
void moby_native_build_set_special_face(MobySpecialFaceFn fn); // tests; null: the binding's
void moby_native_build_reset_for_test(void);
