// core/native/native_draw.h: the scene draw. Sorts the selected scene's triangles into the
// fixed draw slots, writes all their vertices into the scene vertex buffer in one upload and
// records the seven draw groups and the HUD in the painter order the console keeps, the depth
// buffer doing the rest. Also the draws it delegates to: the textured runs from the VRAM page,
// the HUD slots, the backdrop and the material runs. Display-owner thread, inside a frame of the
// RHI with a pass open on the target.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct SceneTri;

enum : int {
    NATIVE_DRAW_UT_SLOTS = 16,
    NATIVE_DRAW_TEX_SLOTS = 12,
    // 0x20000 triangles of three vertices and 18 more vertices for the three quads.
    NATIVE_SCENE_VERTS = 393234,
    NATIVE_MATERIAL_RUNS_MAX = 96,
    NATIVE_PORTAL_RECORDS_MAX = 32,
};

// The push block of the textured scene programs: the texture page and CLUT in VRAM pixels, the
// texel depth, and one console pixel in pixels of the target drawn into (across, down), which
// places the texel the console takes at a pixel's corner at any internal resolution.
struct NativeSceneMaterial {
    int32_t tpage_x, tpage_y, clut_x, clut_y, bpp;
    float pixel_w, pixel_h;
};
static_assert(sizeof(NativeSceneMaterial) == 28, "the programs' PsxMaterial block");

// Draws the selected scene into the open pass: 1 drawn, 0 nothing to draw (the caller shows
// the console's framebuffer instead). capture 0 draws into the layout rectangle under its
// scissor; 1 (screenshot and freeze captures) fills the whole target with the capture form of
// the PSX-to-NDC mapping, widened by native_set_capture_widen. Leaves the pass open with the
// full-target scissor.
int native_draw_scene(int capture);
// The widen factor of the capture form (1 outside widescreen captures).
void native_set_capture_widen(float wf);
float native_capture_widen(void);

// Binds the pipeline and, when the pipeline samples the key-contest targets, their images at
// sets 1..4. Skips the bind when the pipeline is already bound in this draw. Null does nothing.
void native_bind_pipeline(rhi_pipeline *pipeline);
// Forgets the bound pipeline (after a pass boundary or a bind by someone else).
void native_bind_forget(void);

// Stable grouping of n triangle indices by texture state (page, CLUT, depth; with split tags
// also the tag), keys ascending; more than 1022 distinct states fall back to a comparison sort
// (not stable). Any thread.
void native_sort_by_texture(const SceneTri *tris, int32_t *indices, int n);

// The textured runs of an index list whose vertices start at first_vertex in the bound scene
// buffer: each run of one texture state (with a table of more than one entry also one blend and
// mode) drawn with table[blend + 5 x mode] (entry 0 for blend 0 and mode 0, or an empty entry)
// from its best ready source: with hd_pipeline, a texture pack's cached HD image (through
// hd_pipeline; deferred after every other run, grouped by image, for pipe_hd_cutout and
// pipe_holefill_hd), a mod texture or a framebuffer snapshot once the upload pass made its
// texture (not drawn before); else the VRAM page at set 0. A pack image not made yet is asked
// for (native_texsel_note_key) and the page drawn meanwhile. The number of runs drawn.
int native_draw_texsel(int32_t first_vertex, const int32_t *indices, int n, const SceneTri *tris,
                       rhi_pipeline *const *table, int table_len, rhi_pipeline *hd_pipeline,
                       int material_mode, int blend);
// One console pixel in pixels of the target the open pass draws into, across and down.
void native_console_pixel(float *w, float *h);
// Back to a fresh process (tests): the textured runs' switches, counts and deferred list.
void native_texsel_reset_for_tests(void);

// What the last native_draw_scene did, for tests and the benchmark: whether it drew, the
// vertices written, each slot's first vertex and count, and the quads it added.
struct NativeDrawReport {
    int drawn;
    int32_t vertices;
    int32_t ut_first[NATIVE_DRAW_UT_SLOTS], ut_count[NATIVE_DRAW_UT_SLOTS];
    int32_t tex_first[NATIVE_DRAW_TEX_SLOTS], tex_count[NATIVE_DRAW_TEX_SLOTS];
    int32_t texture_runs; // runs drawn by native_draw_texsel
    int32_t material_runs, portal_records[2];
    int background, color_quad, freeze_quad;
    int groups_drawn; // draw groups recorded (0 under a freeze quad)
    int hud_drawn;
    // The shadow slots drawn as decals clipped by this frame's pre-pass (untextured, textured).
    int shadow_decal_ut, shadow_decal_tex;
};
void native_draw_last_report(NativeDrawReport *out);
// The vertices the last draw wrote (NATIVE_SCENE_VERTS capacity): the slot of the scene buffer
// it filled, valid until the next draw or the shutdown, or the staging array.
const rhi_vertex *native_draw_vertices(void);
// Builds the slots and vertices of a scene without recording (the benchmark's CPU side): the
// number of vertices written.
int32_t native_draw_build(const SceneTri *tris, int32_t n, int capture);

// Back to a fresh process (tests): cached switches and the report.
void native_draw_reset_for_tests(void);
