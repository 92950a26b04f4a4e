// core/ui/fps_overlay.h: the reference renderer's frame-rate counter, "FPS:" and the rate in a
// 5x7 pixel font with a one-pixel shadow in the top-left corner, drawn on RefCore's GL context
// through its entry-point table. Installed as RefCore's end-of-scene hook; GL context thread.
#pragma once
#include <cstdint>

enum { FPS_OVERLAY_SCRATCH_FLOATS = 8192 };

// The end-of-scene hook: counts the frame and draws the rate, every touched GL state restored.
void fps_overlay_draw(void);
// The program of the two built-in shaders; 0 on failure (logged).
unsigned fps_overlay_build_program(void);
// One shader of kind (GL_VERTEX_SHADER, GL_FRAGMENT_SHADER); 0 on failure (logged).
unsigned fps_overlay_compile_shader(unsigned kind, const char *source);
// Fills the vertex scratch with two triangles per lit font pixel of text, offset by (x, y)
// window pixels; returns the float count (never above 8192).
int fps_overlay_build_text(const char *text, int x, int y);
// The vertex scratch the last fps_overlay_build_text filled.
const float *fps_overlay_scratch(void);
// The displayed rate.
int fps_overlay_rate(void);

// Test seams: the performance counter and its ticks per second (null restores the system's
// steady clock); the shader sources (null restores the built-in ones; the next draw rebuilds).
void fps_overlay_set_clock(uint64_t (*counter)(void), uint64_t frequency);
void fps_overlay_set_sources(const char *vertex, const char *fragment);
// Deletes the GL objects (on the context that made them) and restarts the count.
void fps_overlay_reset(void);
