// core/native/game_lookups.cpp: the fill-face, art-fix and level-name lookups and the terrain
// operation table. The portal slots belong to the portal part and stay empty until it comes;
// the plane-margin slot is the terrain part's, set at boot.
#include "core/native/game_lookups.h"
#include "core/host/base/ops_idle.h"
#include "core/native/native_ui_services.h"
#include <cstdio>

// The one fill-face row this program ships of the game's; the retail game's data supplies
// the rest.
static const FillFaceRow FILL_FACES[] = {
    {61, 239, 7},
};
// Searched from the front, so the rows need no order; of two rows for one face the first would
// win.
static const ArtFixRow ART_FIXES[] = {
    {11, 205, 4, 0x00FF7F60u},
    {11, 205, 5, 0x00FF7F60u},
    {11, 205, 6, 0x00FF7F60u},
    {11, 205, 7, 0x00FF7F60u},
};

struct LookupTables { // replaced only by the test hooks, before any reader
    // Borrowed, like the art-fix rows below: a test's array must outlive its use here.
    const FillFaceRow *fill;
    size_t fill_count;
    const ArtFixRow *artfix;
    size_t artfix_count;
};
static LookupTables s_tables = {FILL_FACES, sizeof FILL_FACES / sizeof *FILL_FACES, ART_FIXES,
                                sizeof ART_FIXES / sizeof *ART_FIXES};

// The shipped row (61, 239, 7) gives 0x03D0EF07. A sector of 4096 or more would reach the level
// bits in the same way as a large face reaches the sector's.
static uint32_t fill_key(uint32_t level, uint32_t sector, uint32_t face)
{
    return level << 20 | sector << 8 | face;
}

// A binary search over keys built from the rows on the fly, so the rows must be in ascending order
// of fill_key, not merely grouped by level.
int kelto_fill_face_listed(uint32_t level, uint32_t sector, uint32_t face)
{
    const uint32_t key = fill_key(level, sector, face);
    // An empty table, which a test may install, lists no face.
    if (s_tables.fill_count == 0) return 0;
    // Inclusive bounds in signed arithmetic: hi reaches -1 below the first row.
    int64_t lo = 0, hi = (int64_t)s_tables.fill_count - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        const FillFaceRow &r = s_tables.fill[mid];
        const uint32_t k = fill_key(r.level, r.sector, r.face);
        if (k == key) return 1;
        if (k < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

// Compares the three parts separately instead of through fill_key, so large indices cannot run
// into one another here. The caller may pass a null colour to ask only whether the face is listed.
int kelto_artfix_colour(int32_t level, int32_t sector, int32_t face, uint32_t *colour)
{
    for (size_t i = 0; i < s_tables.artfix_count; i++) {
        const ArtFixRow &r = s_tables.artfix[i];
        if ((int32_t)r.level == level && (int32_t)r.sector == sector && (int32_t)r.face == face) {
            if (colour) *colour = r.colour;
            return 1;
        }
    }
    return 0;
}

void kelto_level_display_name(uint32_t level, char *buffer, size_t size)
{
    if (!buffer || size == 0) return;
    // Written first, so the buffer holds a terminated name on every path below; a slug found later
    // overwrites it.
    snprintf(buffer, size, "level%d", (int)level);
    size_t count = 0;
    const NativeLevelRow *rows = native_ui_services()->levelwarp_level_table(&count);
    // The table may be null, and a row without a slug does not end the search.
    for (size_t i = 0; rows && i < count; i++) {
        if ((uint32_t)rows[i].level_id == level && rows[i].slug) {
            snprintf(buffer, size, "%s", rows[i].slug);
            return;
        }
    }
}

// Null rows restore the shipped table whatever the count; rows that are not null with a count of 0
// install an empty one.
void kelto_fill_face_set_table_for_test(const FillFaceRow *rows, size_t count)
{
    s_tables.fill = rows ? rows : FILL_FACES;
    s_tables.fill_count = rows ? count : sizeof FILL_FACES / sizeof *FILL_FACES;
}

void kelto_artfix_set_table_for_test(const ArtFixRow *rows, size_t count)
{
    s_tables.artfix = rows ? rows : ART_FIXES;
    s_tables.artfix_count = rows ? count : sizeof ART_FIXES / sizeof *ART_FIXES;
}

// Not const, because the program fills the first three slots at boot.
static TerrainGameOps s_terrain_ops = {
    .portal_native_recent = nullptr,
    .portal_native_planes = nullptr,
    .terrain_native_plane_margin = nullptr,
    .kelto_fill_face_listed = kelto_fill_face_listed,
    .kelto_level_display_name = kelto_level_display_name,
    .kelto_artfix_colour = kelto_artfix_colour,
};

// Returns the address of the live table, so a pointer taken early also sees slots set later.
const TerrainGameOps *terrain_game_ops(void)
{
    return &s_terrain_ops;
}

void terrain_game_ops_set_plane_margin(float (*margin)(void))
{
    s_terrain_ops.terrain_native_plane_margin = margin;
}

// Replaces both slots together; a null passed for either one empties that slot.
void terrain_game_ops_set_portal(bool (*recent)(void),
                                 int (*planes)(CPUState *cpu, const NativeCamera *cam,
                                               PortalPlane *out, int max))
{
    s_terrain_ops.portal_native_recent = recent;
    s_terrain_ops.portal_native_planes = planes;
}

// Each slot is named by hand, so a slot added to TerrainGameOps needs a line here to be
// considered.
void terrain_game_ops_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_terrain_ops, (TerrainGameOps{}), portal_native_recent);
    OPS_IDLE_NOTE(out, s_terrain_ops, (TerrainGameOps{}), portal_native_planes);
    OPS_IDLE_NOTE(out, s_terrain_ops, (TerrainGameOps{}), terrain_native_plane_margin);
    OPS_IDLE_NOTE(out, s_terrain_ops, (TerrainGameOps{}), kelto_fill_face_listed);
    OPS_IDLE_NOTE(out, s_terrain_ops, (TerrainGameOps{}), kelto_level_display_name);
    OPS_IDLE_NOTE(out, s_terrain_ops, (TerrainGameOps{}), kelto_artfix_colour);
}
