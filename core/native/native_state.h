// core/native/native_state.h: the native renderer's global state (the window, the device, the
// built-in pipelines, the fixed vertex buffers and the VRAM image), its bring-up at boot and its
// shutdown at exit. Bring-up and shutdown run on the main thread, bring-up before the simulation
// thread starts and shutdown after it has been joined; the passes read the record on the thread
// that owns the display.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct SDL_Window;

// What bring-up needs of the program's options; the program fills it from its own record.
struct NativeOptions {
    const char *window_title;  // null or empty: "tindrel"
    SDL_Window *splash_window; // a window the program hands over (null: none)
    int32_t renderer;          // 0 refcore, 1 vk
    uint8_t headless;
    uint8_t wants_captures;    // screenshot-on-frame/-tick, intermediate shots or the identity audit
    int32_t vsync;             // 1 on, 0 off, other: the RHI's choice
    int32_t fullscreen;
    int32_t background;
    float aspect;              // W/H; 0 or less follows the window
    uint8_t window_from_aspect; // the window's size was chosen from the aspect (no size of the player's)
    int32_t ssaa;
    int32_t vertex_precision;  // 1 integer
    int32_t raster_quantize;   // below 0: 1 with integer vertices, else 0
    int32_t dither;
    int32_t terrain_visibility; // 1 frustum
    int32_t texture_mapping;   // 1 affine
    int32_t terrain_cache;
    const char *texpack_dir;
    uint32_t native_option;    // the game profile's native option word
    void (*device_lost)(void); // run once after a lost device (the program's quit request)
};

enum {
    NATIVE_MAX_SCENE_TRIS = 131072,
    NATIVE_SCENE_TRI_BYTES = 120,
    NATIVE_OVERLAY_SLOTS = 5,   // pipe_overlay_ut: blend 0..4
    NATIVE_OVERLAY_TEX_SLOTS = 15, // pipe_overlay_tex: STP_SELECT x 5 + blend
};

// One record, zero at load, written by native_bring_up and cleared by native_shutdown. A failed
// optional resource stays null and its users skip their work.
struct NativeState {
    uint8_t active;       // set last, after every required resource exists
    uint8_t owns_display; // the renderer's picture is the display (renderer vk)
    uint8_t headless;     // no window; frames only for captures
    uint8_t background;   // started with --background
    SDL_Window *window;   // null when headless
    rhi_device *dev;
    int32_t window_w, window_h; // the bring-up size, later the frame set-up's

    rhi_pipeline *pipe_blit, *pipe_vram_sample;
    rhi_pipeline *pipe_ut_opaque, *pipe_ut_alpha, *pipe_ut_add, *pipe_ut_qadd;
    rhi_pipeline *pipe_ut_sub, *pipe_ut_sub_flat;
    rhi_pipeline *pipe_shadow_decal, *pipe_shadow_decal_tex;
    rhi_pipeline *pipe_prepass;
    rhi_pipeline *pipe_portal_inside, *pipe_portal_mask;
    rhi_pipeline *pipe_holefill_ut, *pipe_holefill_tex, *pipe_holefill_fill, *pipe_holefill_hd;
    rhi_pipeline *pipe_tex_opaque, *pipe_tex_alpha, *pipe_tex_add, *pipe_tex_qadd, *pipe_tex_sub;
    rhi_pipeline *pipe_overlay_ut[NATIVE_OVERLAY_SLOTS];
    rhi_pipeline *pipe_overlay_tex[NATIVE_OVERLAY_TEX_SLOTS];
    rhi_pipeline *pipe_hd_overlay, *pipe_hd_cutout, *pipe_hd_alpha, *pipe_hd_add;
    rhi_pipeline *pipe_front_ut, *pipe_front_tex, *pipe_front_hd;
    rhi_pipeline *pipe_freeze_overlay, *pipe_freeze_blit;
    rhi_pipeline *pipe_resolve, *pipe_overlay_resolve;
    rhi_pipeline *pipe_occl_downsample;
    rhi_pipeline *pipe_terrain_key, *pipe_terrain_key_cutout;
    rhi_pipeline *pipe_moby_rank, *pipe_moby_rank_cutout;

    rhi_buffer *display_quad_vb;   // 480 bytes: the layout's two quads (native_layout_buffer)
    rhi_buffer *scene_vb;          // ring: MAX_SCENE_TRIS + 6 triangles of 120 bytes
    rhi_buffer *full_quad_vb;      // 240 bytes: -1..1, uv 0..1, white
    rhi_buffer *stats_vb;          // 16,384 vertices
    rhi_buffer *mod_overlay_vb;    // 16,384 vertices
    rhi_buffer *stats_quad_vb;     // the stats overlay's placement quad
    rhi_buffer *menu_quad_vb;      // the settings menu's placement quad
    rhi_buffer *toast_vb;          // 24,576 vertices
    rhi_buffer *toast_quad_vb[2];  // 48 vertices each
    rhi_buffer *prepass_vb;        // ring: the depth pre-pass
    rhi_buffer *key_vb;            // ring: the key passes
    rhi_buffer *menu_panel_vb;     // 256 vertices
    rhi_buffer *menu_text_vb;      // 65,536 vertices
    rhi_buffer *version_vb;        // made on first need by the frame function
    rhi_buffer *version_quad_vb;   // made on first need by the frame function
    rhi_texture *occl_grid;        // 64 x 48 render target
    rhi_texture *vram_image;       // 1024 x 512 R16_UINT
    rhi_texture *white_tex;        // 1 x 1, one 0xFFFFFFFF texel

    // The scene-box probe's totals, counted by the compose and printed at shutdown.
    uint32_t sbox_presents_in_window, sbox_tested, sbox_covering;
};

// The renderer's record; written only by bring-up and shutdown.
extern NativeState g_native;

// Creates the Vulkan window on the host thread before the simulation starts. Nothing when a
// window was pre-created, the options carry a splash window, or headless. Size: width and
// height when positive, else 1280 x 720. Main thread.
void native_precreate_window(const NativeOptions *opts, int width, int height);
// Remembers the window icon (RGBA, 4 bytes a pixel, not copied: valid until bring-up).
void native_set_window_icon(const void *pixels, int width, int height);
// Brings the renderer up: 0 when it came up or was not wanted (opts null; headless with
// renderer refcore; headless with nothing to capture), 1 when it failed and the program goes on
// without it (logged). native_is_active tells the two 0 cases apart. Main thread, once.
int native_bring_up(const NativeOptions *opts, int width, int height);
// Prints the closing reports and destroys everything, the device idle first and destroyed
// last. Harmless when never brought up. Main thread, after the simulation thread has stopped.
void native_shutdown(void);
