// core/native/native_draw_diag.h: the scene draw's diagnostic switches, each read once: the
// category tint (the only one that changes what is drawn), the blend-list and family lines, the
// scene-box probe, the player and HUD vertex lines and the key-list comparison. Output to
// stderr. Display-owner thread, called by native_draw_scene.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct SceneTri;

// First in a draw: the lines that read the scene as selected; returns the scene to draw (under
// TINDREL_SCENECAT_TINT a copy with one category in one colour and untextured, else tris).
// replay: the scene is a ring slot's.
const SceneTri *native_draw_diag_scene(const SceneTri *tris, int32_t n, int replay);
// After the vertices are written: the blend list as it is drawn (scene indices), the vertices
// and the HUD slot's first vertex and count.
void native_draw_diag_built(const SceneTri *tris, int32_t n, const int32_t *blend_list,
                            int32_t blend_count, const rhi_vertex *verts, int32_t hud_first,
                            int32_t hud_count);
// The three key lists rebuilt from the scene drawn, compared with the last key passes' (under
// the mapping the draw uses).
void native_draw_diag_keyident(const SceneTri *tris, int32_t n, int capture);
// Back to a fresh process (tests): the switches are read again.
void native_draw_diag_reset_for_tests(void);
