// core/native/paths/terrain/terrain_feed.h: the terrain feed: the frame build's triangle list turned into
// scene triangles of the current native scene (category, path tag with the tile's material
// instance, sort key, face word, debug colours, fill dilation), with the portal conform: the
// frame's portal planes handed to the scene draw as auxiliary records, and the terrain triangles
// on a portal opening's rim (and semi-transparent ones behind it) left to the portal path; and
// the one-shot dumps of the list (pconf, terraincap, pfit, rim, pxprobe, tridump, texsel).
// Simulation thread, after the build's workers have returned.
#pragma once
#include <cstdint>

struct CPUState;
struct PortalPlane;
struct TerrainTri;

// Feeds the last build's list into the current scene. A call that finds the list of the last
// call (the same build, kept for an in-between present) and every other input it reads unchanged
// hands the scene the triangles the last call produced instead of converting the list again.
void terrain_native_conform_feed(CPUState *cpu);

// The rim broadphase's verdict of the last call for a sector slot (1 may hold rim faces); 0 at
// 1024 and above or without planes.
uint8_t terrain_native_rim_candidate(uint32_t sector);

// Tests: planes in place of the terrain binding's (count < 0: the binding again), and every
// cached switch, one-shot dump and counter forgotten.
void terrain_native_feed_set_planes_for_tests(const PortalPlane *planes, int count);
// Tests: the list fed in place of the build's (null: the build's again); kept by pointer.
void terrain_native_feed_set_tris_for_tests(const TerrainTri *tris, uint32_t count);
void terrain_native_feed_reset_for_tests(void);
// Tests: the calls that fed the last call's triangles again since the reset.
uint32_t terrain_native_feed_replays_for_tests(void);
