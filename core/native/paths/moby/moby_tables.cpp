// core/native/paths/moby/moby_tables.cpp: the moby pass's record and vertex tables, its object lists
// and its camera.
#include "core/native/paths/moby/moby_tables.h"
#include <cstring>

// Holds one pass's working set in static storage and hands out direct pointers and references to
// it, so callers read and write the tables in place. Nothing here locks. The counts alone say how
// much of each table is live.
static MobyBuildRecord s_records[MOBY_BUILD_RECORDS];
static MobyProjVertex s_vertices[MOBY_PROJ_VERTICES];
static int32_t s_record_count, s_vertex_count;
static MobyObjectList s_registered, s_special, s_previous;
static NativeCamera s_camera, s_console;

MobyBuildRecord *moby_native_records(void) { return s_records; }
MobyProjVertex *moby_native_vertices(void) { return s_vertices; }
int32_t moby_native_record_count(void) { return s_record_count; }
int32_t moby_native_vertex_count(void) { return s_vertex_count; }

void moby_native_set_counts(int32_t records, int32_t vertices)
{
    // Out-of-range counts are pulled into the table bounds, so loops up to the stored count stay
    // inside the arrays.
    s_record_count = records < 0 ? 0 : records > MOBY_BUILD_RECORDS ? MOBY_BUILD_RECORDS : records;
    s_vertex_count = vertices < 0 ? 0 : vertices > MOBY_PROJ_VERTICES ? MOBY_PROJ_VERTICES : vertices;
}

MobyObjectList &moby_native_registered(void) { return s_registered; }
MobyObjectList &moby_native_special(void) { return s_special; }
MobyObjectList &moby_native_previous_reveal(void) { return s_previous; }

int moby_native_list_add(MobyObjectList &list, uint32_t object)
{
    if (list.count >= MOBY_OBJECT_LIST) return 0;
    list.object[list.count++] = object;
    return 1;
}

int moby_native_list_has(const MobyObjectList &list, uint32_t object)
{
    for (int32_t i = 0; i < list.count; i++)
        if (list.object[i] == object) return 1;
    return 0;
}

uint8_t moby_native_tint_level(uint32_t colour)
{
    const uint32_t b = (colour >> 16) & 0xFFu;
    if (b <= 96) return (uint8_t)b;
    // Worked case: 0x81C000 has byte 2 = 129, bits 12..17 = 28, so t = 4 and the level is 16. This
    // branch yields 0..80.
    int32_t t = (int32_t)((colour >> 12) & 0x3Fu) - 24;
    t = t < 0 ? 0 : t > 20 ? 20 : t;
    return (uint8_t)(4 * t);
}

void moby_native_set_camera(const NativeCamera *cam)
{
    s_camera = *cam;
    // The console camera is derived here, so both cameras change together.
    path_camera_copy(&s_camera, &s_console);
}

const NativeCamera *moby_native_camera(void) { return &s_camera; }
const NativeCamera *moby_native_console_camera(void) { return &s_console; }

void moby_native_tables_reset(void)
{
    memset(s_records, 0, sizeof s_records);
    s_record_count = s_vertex_count = 0;
    // Only the counts are cleared; old list entries and vertices stay in memory but are no longer
    // counted.
    s_registered.count = s_special.count = s_previous.count = 0;
    s_camera = {};
    s_console = {};
}
