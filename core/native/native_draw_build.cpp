// core/native/native_draw_build.cpp: the scene draw's build: the table of steps that fill the
// working record and the scene's vertices, run in order, and the short steps of the frame, the
// background and the colour-word and freeze quads.
#include "core/native/native_draw_internal.h"
#include "core/native/native_layout.h"
#include <cstddef>

static void put_quad(DrawWork &w, float z, float u0, float v0, float u1, float v1, uint32_t colour)
{
    native_quad_vertices(&w.out[w.nv], (w.rect_l + w.rect_r) / 2, (w.rect_t + w.rect_b) / 2,
                         (w.rect_r - w.rect_l) / 2, (w.rect_t - w.rect_b) / 2, u0, v0, u1, v1,
                         colour);
    for (int k = 0; k < 6; k++) w.out[w.nv + k].pos[2] = z;
    w.nv += 6;
}

// A scene word's colour (red in bits 16-23) as a vertex colour (red in bits 0-7).
static uint32_t word_rgb(uint32_t word)
{
    return (word >> 16 & 0xFF) | (word & 0xFF00) | (word & 0xFF) << 16;
}

// The PSX-to-NDC mapping and the rectangle the quads fill: the whole target for a capture, else
// the layout rectangle.
static void frame_step(DrawWork &w)
{
    float x0, y0, x1, y1;
    native_psx_to_ndc(0, 0, &x0, &y0);
    native_psx_to_ndc(1, 1, &x1, &y1);
    w.ax = x1 - x0;
    w.bx = x0;
    w.ay = y1 - y0;
    w.by = y0;
    if (w.capture) {
        w.rect_l = w.rect_b = -1;
        w.rect_r = w.rect_t = 1;
    } else {
        NativeDrawLayout l;
        native_draw_layout(&l);
        w.rect_l = l.centre_x - l.half_w * l.wf;
        w.rect_r = l.centre_x + l.half_w * l.wf;
        w.rect_t = l.half_h;
        w.rect_b = -l.half_h;
    }
}

static void background_step(DrawWork &w)
{
    if (!w.in.back) return;
    w.background = 1;
    put_quad(w, 1.0f, 0, 0, 0, 0, w.in.back);
}

// The colour-word and freeze quads; their words hold red in bits 16-23, blue in 0-7.
static void quads_step(DrawWork &w)
{
    const uint32_t color_word = w.in.color_word, freeze_word = w.in.freeze_word;
    if ((color_word & 0x80000000u) && w.nv < COLOR_QUAD_BELOW) {
        w.color_mode = (int)(color_word >> 24 & 3);
        w.color_quad = 1;
        w.color_first = w.nv;
        put_quad(w, 0.0f, 0, 0, 0, 0,
                 word_rgb(color_word) | (w.color_mode ? 0xFF000000u : 0x80000000u));
    }
    if ((freeze_word & 0x80000000u) && w.in.freeze_src && w.nv <= FREEZE_QUAD_MAX) {
        const uint32_t a7 = freeze_word >> 24 & 0x7F;
        const uint32_t colour =
            w.in.freeze_blit ? 0xFFFFFFFFu : word_rgb(freeze_word) | ((a7 * 255 + 63) / 127) << 24;
        w.freeze_quad = 1;
        w.freeze_first = w.nv;
        put_quad(w, 1.0f, 0, 0, 1, 1, colour);
    }
}

// The vertex order is the slot order the recording draws from: the background quad first, the
// untextured slots, the textured slots, the quads last (they have room past the last triangle).
static const char BUILD_UT[] = "cmp.build_ut", BUILD_TEX[] = "cmp.build_tex";
static const DrawStep STEPS[] = {
    {"frame", frame_step, nullptr},
    {"background", background_step, nullptr},
    {"classify", native_draw_classify, BUILD_UT},
    {"groups", native_draw_groups, BUILD_UT},
    {"hud", native_draw_hud_slots, BUILD_UT},
    {"backdrop", native_draw_backdrop_slots, BUILD_UT},
    {"portals", native_draw_portal_slots, BUILD_UT},
    {"textured", native_draw_textured_slots, BUILD_TEX},
    {"deferred", native_draw_write_deferred, BUILD_TEX},
    {"quads", quads_step, nullptr},
};

int32_t native_draw_run_steps(DrawWork &w, const DrawInputs &in, const SceneTri *tris, int32_t n,
                              int capture, rhi_vertex *out)
{
    memset(&w, 0, offsetof(DrawWork, scratch));
    w.in = in;
    w.tris = tris;
    w.n = n > MAX_SCENE_TRIS ? MAX_SCENE_TRIS : n < 0 ? 0 : n;
    w.capture = capture;
    w.out = out;
    w.span = -1;
    const char *open = nullptr;
    for (const DrawStep &step : STEPS) {
        // One span around each stretch of steps that names it.
        if (step.span != open) {
            native_draw_span_end(w.span);
            w.span = step.span ? native_draw_span_begin(step.span) : -1;
            open = step.span;
        }
        step.run(w);
    }
    native_draw_span_end(w.span);
    w.span = -1;
    return w.nv;
}
