// core/native/paths/moby/moby_tables.h: the moby pass's tables: the build records (one object to
// build each, at most 1024), the projected vertex items they own (at most 32,768), the
// registered, special and previous-reveal object lists, and the moby camera the pass works with.
// The draw-list capture and the reveal fill them; the record walk reads them. Simulation thread.
#pragma once
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/path_camera.h"
#include <cstdint>

enum : int32_t {
    MOBY_BUILD_RECORDS = 1024,
    MOBY_PROJ_VERTICES = 32768,
    MOBY_OBJECT_LIST = 1024,
};

struct MobyBuildRecord {
    uint32_t list_record;  // the guest draw-list record, 0 for a revealed object
    int32_t first_vertex;  // into the vertex table
    int32_t vertex_count;
    uint32_t header_a, header_b;
    uint32_t face_list;    // near or far face list of header A, 0 without one
    uint32_t flags;
    uint32_t colour_top;
    uint32_t colour;
    uint32_t object;
    int32_t zsf4;          // LOD margin: > 0 inside the near-model distance
    float bearing;         // atan2(z, x) of the camera-space position
    uint32_t keyframe_a;
    uint32_t prev_keyframe, prev_header; // animation-switch crossfade partner
    float crossfade;
    uint8_t spec_solo;
    uint32_t reserved;
    uint8_t tint;
    int32_t matrix[9];     // model-view, 4.12
};

// A list of guest object addresses.
struct MobyObjectList {
    uint32_t object[MOBY_OBJECT_LIST];
    int32_t count;
};

// The tables and their counts.
MobyBuildRecord *moby_native_records(void);
MobyProjVertex *moby_native_vertices(void);
int32_t moby_native_record_count(void);
int32_t moby_native_vertex_count(void);
void moby_native_set_counts(int32_t records, int32_t vertices);

MobyObjectList &moby_native_registered(void);
MobyObjectList &moby_native_special(void);
MobyObjectList &moby_native_previous_reveal(void);
// Appends when there is room; 0 when full.
int moby_native_list_add(MobyObjectList &list, uint32_t object);
int moby_native_list_has(const MobyObjectList &list, uint32_t object);

// The tint level of a colour word: its byte 2 when at most 96, else from bits 12..17.
uint8_t moby_native_tint_level(uint32_t colour);

// The moby camera of the current pass, and the console's own projection of it (FOV factor 1).
void moby_native_set_camera(const NativeCamera *cam);
const NativeCamera *moby_native_camera(void);
const NativeCamera *moby_native_console_camera(void);

// Empties the tables, the lists and the camera.
void moby_native_tables_reset(void);
