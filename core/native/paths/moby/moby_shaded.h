// core/native/paths/moby/moby_shaded.h: the shaded moby pass: the game's list of untextured, self-lit
// objects (collectables, HUD counters) captured and projected, routed to a HUD or world kind,
// lit and emitted into the main moby sink. Simulation thread; never while the record walk's
// workers run.
#pragma once
#include "core/native/paths/moby/moby_pull.h"
#include <cstdint>

struct CPUState;

enum : int32_t {
    SHADED_LIST_MAX = 256,
    SHADED_RECORDS = 256,
    SHADED_VERTICES = 8192,
    SHADED_HUD3D_SPREAD = 95, // a HUD object spread deeper than this is drawn as 3D
};

struct ShadedMobyRecord {
    int32_t first_vertex, vertex_count; // the count actually stored in the vertex table
    uint32_t faces;
    int32_t face_count;
    int32_t klass;
    uint32_t model, material, object;
    int32_t matrix[9];
    int32_t near_ot;
    int32_t vz_spread;
    float pvz_spread;
    uint32_t colour_table;
    int32_t colour_table_size;
};

struct ShadedCensus {
    uint32_t out_of_range;
    uint32_t unlit, flat_lit, normal_lit;
};

// Captures, routes and emits the shaded list; the number of triangles emitted. The main sink's
// earlier contents are replaced. Cameras: moby_native_camera (the shaded camera) and
// moby_native_console_camera.
int moby_native_route(CPUState *cpu);

const ShadedMobyRecord *moby_native_shaded_records(int32_t *count);
const MobyProjVertex *moby_native_shaded_vertices(void);
// Per emitted triangle: 0 table or vertex colours, 1 flat-lit, 2 normal-lit.
const uint8_t *moby_native_shaded_kinds(void);
// The route label of the last pass's record i ("HUD3D(static)", "HUD3D", "HUDflat", "ACTOR").
const char *moby_native_shaded_route(int32_t i);
ShadedCensus &moby_native_shaded_census(void);
// The computed colour of a routed record's vertex (records without a colour table); 0 for a
// record index out of range.
uint32_t moby_native_shaded_vertex_colour(CPUState *cpu, int32_t record, int32_t vertex);
void moby_native_shaded_reset_for_test(void);
