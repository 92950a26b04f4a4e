// refcore/refgpu_tools.cpp: the reference screenshot, the PNG writer and the debug triangle.
#include "refcore/refgpu.h"
#include "refcore/gr_gl.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_imports.h"
#include "refcore/refx_internal.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

// Saves the presented picture to a PNG or BMP file and draws a fixed test triangle through the PSX
// drawing calls. A screenshot takes its pixels from the presented image, or from the window's back
// buffer when that cannot be had, turns the rows top-down and hands them to the PNG writer or to
// SDL. The PNG writer streams the encoder's output into a temporary file and renames it once
// complete. The triangle keeps its draw environment and a two-node ordering table in one static
// object, built on first use and submitted by each draw.
struct PngSink {
    FILE *f;
    int failed;
};

static void png_sink(void *ctx, void *data, int size)
{
    PngSink *s = (PngSink *)ctx;
    // The callback cannot return an error, so a short write is remembered here; later chunks are
    // then skipped and png_write_rgba sees the flag after encoding.
    if (!s->failed && fwrite(data, 1, (size_t)size, s->f) != (size_t)size) s->failed = 1;
}

int png_write_rgba(const char *path, const uint8_t *rgba, int w, int h)
{
    if (!path || !*path || !rgba || w <= 0 || h <= 0) return 1;
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return 1;
    FILE *f = fopen(tmp, "wb");
    if (!f) return 1;
    PngSink sink = {f, 0};
    int ok = stbi_write_png_to_func(png_sink, &sink, w, h, 4, rgba, w * 4) != 0 && !sink.failed;
    // fclose writes out what stdio still buffers, so a full disk may show only here, before the
    // rename.
    if (fclose(f) != 0) ok = 0;
    if (!ok || rename(tmp, path) != 0) {
        remove(tmp);
        return 1;
    }
    return 0;
}

void refgpu_screenshot(const char *path, int *w, int *h)
{
    if (w) *w = 0;
    if (h) *h = 0;
    if (g_RefX_NullGPU) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "[screenshot] -og skipped (%s): RefCore null-GPU library mode",
                    path ? path : "?");
        return;
    }
    if (!GR_Ready()) return;
    const char *out = path ? path : "SCREENSHOT.BMP";
    const int png = screenshot_path_is_png(out);
    // SDL's ARGB8888 is a 32-bit value whose bytes on a little-endian host lie as B, G, R, A, the
    // order GL_BGRA delivers.
    const GLenum fmt = png ? GL_RGBA : GL_BGRA;
    int sw = 0, sh = 0;
    uint8_t *pix = nullptr;
    if (GR_GetPresentSize(&sw, &sh)) {
        pix = (uint8_t *)malloc((size_t)sw * sh * 4);
        if (pix && !GR_ReadPresentedImage(pix, sw, sh, (int)fmt)) {
            free(pix);
            pix = nullptr;
        }
    }
    if (!pix) {
        RefX_GetWindowSize(&sw, &sh);
        if (sw <= 0 || sh <= 0) return;
        pix = (uint8_t *)malloc((size_t)sw * sh * 4);
        if (!pix) return;
        GR_PresentToWindow();
        GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        GR_GL.ReadBuffer(GL_BACK);
        // Rows must be packed without gaps: the buffer and the stride below assume exactly sw * 4
        // bytes a row.
        GR_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
        GR_GL.PixelStorei(GL_PACK_ROW_LENGTH, 0);
        GR_GL.ReadPixels(0, 0, sw, sh, fmt, GL_UNSIGNED_BYTE, pix);
    }
    // GL's rows run bottom-up.
    const size_t stride = (size_t)sw * 4;
    uint8_t *row = (uint8_t *)malloc(stride);
    if (!row) {
        free(pix);
        return;
    }
    // With an odd height the middle row stays where it is.
    for (int y = 0; y < sh / 2; y++) {
        memcpy(row, pix + y * stride, stride);
        memcpy(pix + y * stride, pix + (sh - 1 - y) * stride, stride);
        memcpy(pix + (sh - 1 - y) * stride, row, stride);
    }
    free(row);
    int written = 0;
    if (png) {
        // Index 3 is the first alpha byte; whatever alpha the picture held would otherwise become
        // transparency in the PNG.
        for (size_t i = 3; i < stride * sh; i += 4) pix[i] = 255;
        written = png_write_rgba(out, pix, sw, sh) == 0;
    } else {
        SDL_Surface *s = SDL_CreateRGBSurfaceWithFormatFrom(pix, sw, sh, 32, (int)stride,
                                                            SDL_PIXELFORMAT_ARGB8888);
        if (s) {
            written = SDL_SaveBMP(s, out) == 0;
            SDL_FreeSurface(s);
        }
    }
    // The SDL surface borrows these pixels, so they are freed only after it is gone.
    free(pix);
    if (!written) return;
    if (w) *w = sw;
    if (h) *h = sh;
}

void refgpu_screenshot_file(const char *path) { refgpu_screenshot(path, nullptr, nullptr); }

#pragma pack(push, 4)
struct DebugTrianglePacket {
    RefX_OTTag tag;
    uint32_t words[4];
};
#pragma pack(pop)

struct DebugTriangle {
    DRAWENV env;
    RefX_OTTag head;
    DebugTrianglePacket tri;
    int built;
};
static DebugTriangle s_dbg;

void refgpu_debug_triangle_init(void)
{
    SetDefDrawEnv(&s_dbg.env, 0, 0, 512, 240);
    s_dbg.env.isbg = 1;
    s_dbg.env.r0 = 0;
    s_dbg.env.g0 = 64;
    s_dbg.env.b0 = 96;
    s_dbg.head.next = &s_dbg.tri.tag;
    s_dbg.head.len = 0;
    s_dbg.head.pgxp = 0xFFFF;
    s_dbg.tri.tag.next = RefX_OTTerminator();
    s_dbg.tri.tag.len = 4;
    s_dbg.tri.tag.pgxp = 0xFFFF;
    // The top byte 0x20 is the flat triangle command, followed by blue 32, green 64 and red 255.
    // The vertices below carry y in the high half and x in the low: (256, 24), (48, 200), (464,
    // 200).
    s_dbg.tri.words[0] = 0x20000000u | 32u << 16 | 64u << 8 | 255u;
    s_dbg.tri.words[1] = 24u << 16 | 256u;
    s_dbg.tri.words[2] = 200u << 16 | 48u;
    s_dbg.tri.words[3] = 200u << 16 | 464u;
    s_dbg.built = 1;
}

void refgpu_debug_triangle_enable(void)
{
    if (!s_dbg.built) refgpu_debug_triangle_init();
}

void refgpu_debug_triangle_draw(void)
{
    refgpu_debug_triangle_enable();
    PutDrawEnv(&s_dbg.env);
    DrawOTag(&s_dbg.head);
}
