// core/native/paths/terrain/terrain_pose.h: the free camera's named poses over the current level's
// terrain: "sweep N" (a corner of the level looking along its edge to the next corner) and
// "topdown" (straight down, high enough for the whole level to fit the console's frustum). Both
// walk every vertex of the sector table in guest memory and change nothing there.
// Simulation thread (the free camera's named-pose operation).
#pragma once
#include <cstdint>

struct CPUState;

// A free-camera pose: world units (terrain units x 16); yaw and pitch in 4096ths of a turn,
// yaw as a 16-bit signed value, pitch 0 level and 992 the steepest downward look.
struct FreecamPose {
    int32_t x, y, z;
    int32_t yaw, pitch;
};

// Terrain bounds (terrain units): minima start at 1e18, maxima at -1e18.
struct TerrainPoseBounds {
    double min_x, max_x, min_y, max_y, max_z;
};
// What the top-down pose fits: the centre, the projection distance and the height reached.
struct TerrainPoseFit {
    double centre_x, centre_y, distance, height;
};

// From the point 30% of the level's extent from its centre toward corner n & 3 (0 toward the
// minima, then 1 max x, 2 both maxima, 3 max y), level, looking at the next corner's point, 64
// units above the highest vertex: 1 with *out written, 0 (out untouched) when there is no terrain.
int terrain_native_sweep_pose(CPUState *cpu, int32_t n, FreecamPose *out);
// Over the level's centre looking straight down: 1 with *out written, 0 (out untouched) when
// there is no terrain. A height above 30,000 terrain units is clamped, with a line on stderr.
int terrain_native_topdown_pose(CPUState *cpu, FreecamPose *out);
// The vertex walk of count packed vertex words at guest_addr around the origin: updates the
// bounds and the fit's height (either may be null).
void terrain_native_vertex_bounds(CPUState *cpu, uint32_t guest_addr, uint32_t count, int zshift,
                                  uint32_t origin_x, uint32_t origin_y, uint32_t origin_z,
                                  TerrainPoseBounds *bounds, TerrainPoseFit *fit);
