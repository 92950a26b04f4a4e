// core/native/native_draw_diag.h: the scene draw's diagnostic switches, each read once: the
// category tint (the only one that changes what is drawn), the blend-list and family lines, the
// scene-box probe, the portal cover check, the player and HUD vertex lines and the key-list
// comparison. Output to
// stderr. Display-owner thread, called by native_draw_scene.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct SceneTri;
struct NativeAuxPortal;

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
// TINDREL_PORTAL_COVER_CHECK's lines: for each portal the terrain conformed to (the scene's
// auxiliary records), the pixel centres inside its outline and what covers them: the portal
// openings' content, opaque geometry in front of the plane less margin, or neither; VIOL those
// no triangle covers (a hole), TVIOL those where terrain behind the plane shows instead of the
// opening, each with its first pixel ((-1, -1) for none). Triangles of the scene as drawn.
void native_draw_diag_portal_cover(const SceneTri *tris, int32_t n, const NativeAuxPortal *portals,
                                   int count, float margin, uint32_t frame);
// Back to a fresh process (tests): the switches are read again.
void native_draw_diag_reset_for_tests(void);
