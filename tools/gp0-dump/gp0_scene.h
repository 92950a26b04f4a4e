// tools/gp0-dump/gp0_scene.h: turns a chain of GP0 drawing packets (a gp0 text file's chain, or
// the host chain of RefX_OTTag records the DrawOTag replacement built) into native scene
// triangles, in place of the render paths, for tests and tools. Never linked by the program.
#pragma once
#include "core/native/native_scene.h"
#include "refcore/refx_gpu.h"
#include <cstddef>
#include <cstdint>

// The drawing environment the chain starts from; its own environment words change it as the
// walk goes.
struct Gp0SceneEnv {
    int area_x, area_y; // draw-area origin
    int has_screen;     // the screen's origin is screen_x, screen_y in VRAM, not the area's
    int screen_x, screen_y;
    int ofs_x, ofs_y;   // drawing offset
    uint32_t tpage;     // draw mode word (E1 bits 0-10)
    uint32_t flip;      // rectangle texture flip: bit 0 across, bit 1 down (E1 bits 12-13)
    int has_end;        // an end corner is set: drawing is cut to the area
    int end_x, end_y;   // its last column and row (drawn)
};
// The last drawing environment RefCore was given (RefX_CurrentDrawEnv).
void gp0_scene_env_from_drawenv(const DRAWENV *env, Gp0SceneEnv *out);

struct Gp0SceneStats {
    int packets;   // drawing packets that became triangles
    int triangles;
    int lines;     // line packets (each segment one pixel wide)
    int skipped;   // packets too short for their command, or of no drawing kind
    int records;   // chain records walked
};

// Walks the chain from first to RefX_OTTerminator() (at most max_records records) and writes up
// to cap triangles to out, each packet one depth step nearer than the one before. Returns the
// number of triangles written (those beyond cap are counted in stats->triangles only).
int gp0_scene_build(const RefX_OTTag *first, size_t max_records, const Gp0SceneEnv *env,
                    SceneTri *out, int cap, Gp0SceneStats *stats);
