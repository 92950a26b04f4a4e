// core/native/paths/terrain/terrain_fill.h: the terrain's fill rules and the fill-tag picker's side of
// the terrain. The rules set each LP face's fill, preview and floor flags (the picker's recorded
// verdict before the game's table of fill faces, none in game state 15); the picker's probes
// (the crosshair, TINDREL_FILLPICK_XY, a TINDREL_FILLPICK_GRID of at most 4,095 more) find the
// nearest LP and HP faces under them, the crosshair's face goes to the picker with a
// "[fillpick]" line when it changes, and the grid's faces are counted once per run
// ("[fillgrid-hdr]", "[fillgrid]").
// Simulation thread: the probe test runs from the face emission, which the build keeps serial
// while the picker is on.
#pragma once
#include <cstdint>

struct CPUState;
struct TerrainHostSector;

enum : uint32_t {
    TERRAIN_FILLPICK_PROBES = 4096, // probe 0 is the crosshair
    TERRAIN_FILLGRID_FACES = 512,   // distinct faces the grid census keeps
};

struct TerrainFillProbe {
    double x, y;     // screen position
    int32_t lp[4];   // the LP face's ids (sector, face, two more); lp[0] -1: none
    double lp_depth; // its interpolated view depth
    int32_t hp[2];   // the HP face (sector, face); hp[0] -1: none
    double hp_depth;
};

struct TerrainProbeTable {
    TerrainFillProbe probes[TERRAIN_FILLPICK_PROBES];
    uint32_t count;
    double min_x, max_x, min_y, max_y; // 1e30 and -1e30 when empty
    int32_t columns, rows;             // of the grid; 0 when none
};

// Sets the fill, preview and floor flags of the sector's LP faces and its gap count (the faces
// marked fill); sector_table and sector_count are the build's (the count is cut to 1024).
void terrain_native_fill_flags(CPUState *cpu, TerrainHostSector *sector, uint32_t sector_table,
                               uint32_t sector_count);

// Resets the probe table for this build around the frame projection's screen centre, reading
// both switches afresh.
void terrain_native_fillpick_setup(void);
// The probe test of one projected triangle (lp 1 for an LP face, whose four ids it keeps; an HP
// face keeps id0 and id1): screen x, y and view depth of each corner.
void terrain_native_fillpick_probe(int lp, int32_t id0, int32_t id1, int32_t id2, int32_t id3,
                                   float ax, float ay, double az, float bx, float by, double bz,
                                   float cx, float cy, double cz);
// Hands the crosshair's face to the picker, runs the grid census and prints the "[fillpick]"
// line when the pick changed.
void terrain_native_fillpick_report(CPUState *cpu);
// The grid census: the first call with a grid prints, later ones print nothing.
void terrain_native_fillgrid_report(uint32_t level, const char *label);

// The probe table as the last setup and probe tests left it.
const TerrainProbeTable *terrain_native_fillpick_probes(void);
// Tests: an empty probe table, no pick printed yet, the grid census not run.
void terrain_native_fillpick_reset_for_tests(void);
