// core/native/native_compose.h: the compose pass of a native frame and the key passes before
// it. Compose draws the selected scene straight into the main pass (or, when the scene has
// nothing to draw, the console's framebuffer from the VRAM image; without the display, the
// reference renderer's picture), keeps good frames for the freeze overlay and stores what the
// frame showed. The key passes render the scene's opaque surfaces into four key-contest targets
// that the scene pipelines sample to keep the console's painter order where depth disagrees.
// Display-owner thread, inside a frame of the RHI unless a declaration says otherwise.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct SceneTri;
struct SceneKeptRun;

// What the last compose showed (the present kind).
enum NativePresentKind : int {
    NATIVE_SHOWS_SCENE = 0,
    NATIVE_SHOWS_VRAM_FB = 1,
    NATIVE_SHOWS_REFCORE_REF = 2,
    NATIVE_SHOWS_CLEAR = 3,
};
// "scene", "vram-fb", "refcore-ref", "clear"; "?" otherwise.
const char *native_present_kind_name(int kind);

// The compose pass, with no pass open; the frame's overlay-passes flag says whether the 2D
// layers are drawn. Returns the present kind.
int native_compose(int overlay_passes);
// The present kind compose stored this frame, reset to -1 by the read; -1 when none.
int native_compose_take_kind(void);

// The four key passes for the selected scene, each viewport width x height clipped to the key
// targets. Nothing unless the renderer is active and the key pipeline, vertex buffer and targets
// exist.
void native_key_passes(int capture, int32_t width, int32_t height);
// Allocates or grows the key targets to the window, the native render target and the extra
// target (0 x 0 for none), whichever is larger. Outside a recording frame; requested during one
// it warns once and keeps the old targets.
void native_ensure_key_targets(int32_t extra_w, int32_t extra_h);
// Key target 1..4 (null when missing or i out of range); 1 when all four exist.
rhi_texture *native_key_target(int i);
int native_key_targets_ready(void);

// One key run: first vertex (relative to its list), count, page x, y, CLUT x, y, depth (-1:
// drawn without texture).
struct NativeKeyRun {
    int32_t first, count, tpage_x, tpage_y, clut_x, clut_y, bpp;
};
enum : int { NATIVE_KEY_RUNS_MAX = 256 };
// The key list of class 0..2 (3: the moby rank list) into verts (room for 393,231 vertices):
// untextured triangles first, then the textured ones by texture state as runs (at most 256;
// after 255 texture runs the rest join one run drawn without texture). Vertices written.
int native_build_key_list(const SceneTri *tris, int32_t n, int capture, int key_class,
                          rhi_vertex *verts, int32_t *untextured_count, NativeKeyRun *runs,
                          int32_t *run_count);
// The same list of a scene holding a kept run (null: none): the run's part is taken from what
// the last call of this class made of the run when that call had the same run (serial, length,
// settings) under the same mapping to NDC, and made and kept otherwise. Writes what
// native_build_key_list writes.
int native_build_key_list_kept(const SceneTri *tris, int32_t n, int capture, int key_class,
                               const SceneKeptRun *run, rhi_vertex *verts,
                               int32_t *untextured_count, NativeKeyRun *runs, int32_t *run_count);

// The class 0..2 list of the last key passes, as written to the key vertex buffer (count 0
// when the buffer had no room), with the scene it was built from and the capture flag. 0 when
// no key pass ran yet or the class is out of range.
struct NativeKeyListRecord {
    const rhi_vertex *verts;
    int32_t count;
    const SceneTri *scene;
    int32_t n;
    int capture;
};
int native_key_last_list(int key_class, NativeKeyListRecord *out);

// Whether the scene may serve as the freeze capture.
int native_scene_is_keepable(const SceneTri *tris, int32_t n, uint32_t freeze_word);
// 1 when the scene's freeze word is set (bit 31) and it still draws objects or sky of its own
// (an unmarked actor, actorfront or sky triangle): a scene in play, which no picture captured
// before it stands for.
int native_scene_is_frozen_live(const SceneTri *tris, int32_t n, uint32_t freeze_word);

// Destroys the key targets (device idle first). Renderer shutdown, before the device goes.
void native_compose_shutdown(void);
// Back to a fresh process (tests).
void native_compose_reset_for_tests(void);
