// refcore/refgpu.h: the reference screenshot, the plain PNG writer and the debug triangle.
// Simulation thread (the GL context's thread).
#pragma once
#include <cstdint>

// Writes an RGBA8 image (row stride w x 4) as PNG: 0 on success; 1 for a null path or pixels,
// a non-positive size, or a failed write. The file appears whole or not at all.
int png_write_rgba(const char *path, const uint8_t *rgba, int w, int h);

// Saves the presented picture as PNG (path ending in .png, any case) or BMP; the default path
// is "SCREENSHOT.BMP". *w and *h (when given) get the size written, 0 when nothing was.
void refgpu_screenshot(const char *path, int *w, int *h);
void refgpu_screenshot_file(const char *path);

// The presented picture's size in pixels: 1 with *w and *h set (each may be null), 0 with both 0
// when nothing is presented (also without a GPU).
int GR_GetPresentSize(int *w, int *h);
// Reads the presented picture, bottom row first, as w x h pixels of the GL format (GL_RGBA =
// 0x1908, 8 bits a channel) into dst: 1, or 0 when the size differs or nothing is presented.
int GR_ReadPresentedImage(void *dst, int w, int h, int gl_format);

// An orange flat triangle on a dark-blue 512 x 240 area, drawn through LIBGPU.
void refgpu_debug_triangle_init(void);
void refgpu_debug_triangle_enable(void);
void refgpu_debug_triangle_draw(void);
