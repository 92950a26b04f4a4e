// core/native/native_layout.h: the small decisions the frame passes share: which pipeline
// variants are baked, how the PSX picture sits in a window of any shape (the layout and its widen
// factor), the render targets and their sizes, which scene is drawn, and the diagnostics that
// write frames to disk. Display-owner thread; functions that recreate GPU objects wait the device
// idle first.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct SceneTri;

// ---- inputs the bring-up and the settings hand in ----

// The device the targets and the layout buffer live on (null: none; the layout still computes).
void native_layout_set_device(rhi_device *dev);
// The 480-byte vertex buffer of the layout's two quads, made by the bring-up; the layout owns
// it from then on (native_layout_shutdown destroys it).
void native_layout_set_buffer(rhi_buffer *buf);
// Texture mapping and notex both desired and applied (the bring-up's values).
void native_layout_init_modes(int affine, int notex);
// The reference (output) size; zeros while none is set.
void native_layout_reference_size(int32_t *w, int32_t *h);
void native_layout_set_window_size(int32_t w, int32_t h);
// The native render size, or the reference renderer's picture size for the reference present.
void native_layout_set_reference_size(int32_t w, int32_t h);
// Fixed aspect (width / height); 0 follows the window.
void native_layout_set_aspect(float aspect);
// Whether the native renderer owns the display (the layout's second quad is for RefCore's
// picture when it does not).
void native_layout_set_owns_display(int owns);
// Capture mode of screenshot and freeze captures, with its widen scale.
void native_set_capture_mode(int on, float widen_scale);
// Desired modes from the settings: texture mapping (0 perspective, 1 affine), untextured view.
void native_set_desired_texture_mapping(int affine);
void native_set_desired_notex(int notex);
// The size of the render target being drawn, for native_target_to_psx (0 = not set).
void native_set_current_target_size(int32_t w, int32_t h);

// ---- modes ----

void native_apply_texture_mapping(void);
void native_apply_notex(void);
void native_apply_moby_truescope(void);
int native_applied_texture_mapping(void);
int native_applied_notex(void);
int native_applied_moby_truescope(void);
int native_moby_occlusion_enabled(void);

// ---- layout ----

struct NativeDrawLayout {
    float centre_x, half_w, half_h, wf;
    // The game's layout of the scene drawn: display x, y, width, height, clip x, y, width, rows.
    int32_t display[8];
};
// Recomputes the draw layout when an input changed; nothing while a size is not positive.
void native_update_layout(void);
void native_draw_layout(NativeDrawLayout *out);
// The layout's 480-byte vertex buffer (two quads), null without a device.
rhi_buffer *native_layout_buffer(void);
// The first quad's and the second quad's vertices as last written.
const rhi_vertex *native_layout_quads(void);
// Copies the display layout of the scene being drawn into the draw layout.
void native_layout_select(void);
// Sets the draw layout's display words directly (tools and tests drawing a known layout).
void native_layout_set_display(const int32_t display[8]);
// PSX screen point to normalised device coordinates.
void native_psx_to_ndc(float x, float y, float *ndc_x, float *ndc_y);
// What that mapping reads: the display's width, height and clip rows, the capture flag and
// widen, the layout's centre x, half width and half height. Equal inputs map every point alike.
enum : int { NATIVE_NDC_INPUTS = 8 };
void native_psx_to_ndc_inputs(float out[NATIVE_NDC_INPUTS]);
// Pixel coordinates of the current target to PSX: psx x = px * out[0] + out[1],
// psx y = py * out[2] + out[3].
void native_target_to_psx(float out[4]);
// The 36-byte layout block of the shaders; returns the capture flag.
struct NativeLayoutParams {
    float left, width2, half_h, height2, display_w, clip_rows, top_rows, widen_scale;
    int32_t capture;
};
static_assert(sizeof(NativeLayoutParams) == 36, "the layout block is 36 bytes");
int native_layout_params(NativeLayoutParams *out);
// Six render vertices, two triangles, covering the centre +- the half extents.
void native_quad_vertices(rhi_vertex out[6], float cx, float cy, float hx, float hy, float ua,
                          float va, float ub, float vb, uint32_t colour);

// ---- targets ----

// Reads the reference renderer's presented picture (RGBA) into the reference staging buffer,
// recreating the reference texture (and taking its size as the reference size) when the size
// changed: 1, or 0 when nothing is presented or the read fails. The upload pass takes it.
int native_upload_reference_frame(void);
rhi_texture *native_reference_texture(void);
// The staged picture when one is pending (its size through w and h), clearing the flag; null
// otherwise.
const uint8_t *native_reference_take_pending(int32_t *w, int32_t *h);

// (Re)creates a supersampled overlay target of 4 x round(sx x H) by 4 x round(sy x H) (H the
// window height), capped at the device's largest image; the caller owns *target.
void native_ensure_ss_target(rhi_texture **target, int32_t *w, int32_t *h, float sx, float sy,
                             const char *name);
void native_ensure_render_target(void);
void native_ensure_prepass_target(void);
rhi_texture *native_render_target(void);
rhi_texture *native_freeze_target(void);
rhi_texture *native_prepass_target(void);
int native_freeze_valid(void);
// Blits the game picture area of the offscreen image into the freeze snapshot (low byte of flag).
void native_freeze_capture(int flag);
// Forgets the freeze capture: not valid again until the next native_freeze_capture.
// Display-owner thread.
void native_freeze_forget(void);

// ---- scene selection ----

int native_scene_delay(void);
// The scene to draw and its words (pointers other than count and back_color may be null).
const SceneTri *native_scene_select(int32_t *count, uint32_t *back_color, uint32_t *color_word,
                                    uint32_t *freeze_word, int *hud_inline, int *actor_front);
int32_t native_scene_stamp(void);
// The scene frame of the ring slot being presented, else the live scene's.
int32_t native_presented_frame(void);
// The stamp of the ring slot being presented, else native_scene_stamp.
uint32_t native_presented_stamp(void);

// ---- diagnostics ----

// Reads the offscreen image back and writes it as PNG: 0, 1 when there is no window size, no
// memory or no readback, else the PNG writer's code. The size read through w and h (or null).
int native_write_target_png(const char *path, const char *label, int32_t *w, int32_t *h);
// The present dump of TINDREL_PT_DUMP (kind 0 canon, 1 inter, other inline).
void native_pt_dump(int presented, uint32_t frame, uint32_t stamp, uint32_t freeze, int kind,
                    double target_ns, double alpha, int paired, int tris);
// Arms the scene-box probe from TINDREL_SCENE_BOXDBG.
void native_sbox_configure(void);
struct NativeSceneBox {
    float x0, y0, x1, y1;
    uint32_t first, last;
    int armed, configured;
};
const NativeSceneBox *native_sbox(void);

// ---- 2D lists ----

// One 2D overlay vertex: position in the list's units, depth, RGBA.
struct Native2dVertex {
    float x, y, z;
    uint32_t rgba;
};
static_assert(sizeof(Native2dVertex) == 16, "a 2D overlay vertex is 16 bytes");
// The default 2D pipeline (the bring-up's); null until it is made.
void native_set_default_2d_pipeline(rhi_pipeline *pipeline);
// Draws min(n, max) vertices, rounded down to whole triangles, as x' = (x + ox) sx - 1,
// y' = 1 - (y + oy) sy through pipeline (null: the default 2D pipeline, which clears depth
// first); alpha >= 0 scales each vertex alpha by alpha / 255. 1 when drawn; 0 with fewer than 3
// vertices, no buffer or no pipeline. Inside a pass of a recorded frame.
int native_draw_2d_list(const Native2dVertex *verts, int n, rhi_buffer *buffer, int max, float sx,
                        float sy, float ox, float oy, rhi_pipeline *pipeline, int alpha);

// ---- texture and material notes ----

// Whether a mod material applies to a draw tag (terrain tags without their low 16 bits); the
// answers of the last 32 distinct tags are cached.
int native_tag_has_material(uint32_t tag);
// One pending HD image for the upload pass: its cache key, its RGBA8 pixels (owned by the
// producer, valid until the next frame), its size, the console texel rectangle it replaces (0
// for none) and its owner (NATIVE_HD_OWNER_*).
struct NativeHdPending {
    uint64_t key, pixels;
    int32_t w, h, source_w, source_h;
    int32_t owner;
};
enum { NATIVE_HD_PENDING_MAX = 512 };
// Appends a record unless 512 are pending or the key is already.
void native_texsel_note_key(uint64_t key, uint64_t pixels, int32_t w, int32_t h, int32_t source_w,
                            int32_t source_h, int32_t owner);
// The pending records and their count; native_texsel_pending_clear empties the list and
// native_texsel_pending_keep moves the records from first on to its front.
const NativeHdPending *native_texsel_pending(int *count);
void native_texsel_pending_clear(void);
void native_texsel_pending_keep(int first);

// The window-state line (info) when background mode is on or TINDREL_WINDOW_STATE asks; nothing
// without a window.
void native_log_window_state(SDL_Window *window, const char *reason);

// Destroys the targets and the buffer (before the device goes) and forgets every input.
void native_layout_shutdown(void);
