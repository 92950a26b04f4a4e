// refcore/gr_targets.cpp: where the reference renderer draws and how pictures leave the GPU:
// the present FBO, the off-screen target for draws outside the display, the copy of the
// displayed area back into VRAM through a ring of pixel buffers, and the blit to the window.
#include "refcore/gr_gl.h"
#include "refcore/refgpu.h"
#include "refcore/refx.h"
#include "refcore/refx_internal.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Pictures are drawn into a present FBO sized from the window or the display, and leave it by
// three routes: a blit to the window, a blit into a small display texture that a pixel-buffer ring
// carries back to VRAM some steps later, and a queue of captures for a caller. Draws outside the
// display go to a second target, loaded from VRAM on entry and written back on return to the
// display. All of it shares s_tg, so GR_InitialiseTargets must run first and GR_PreparePresentFBO
// before anything can be presented. Held pictures are drawn before the present FBO is read.
enum { CAPTURE_RING = 4 };

// All zero means not initialised: ready gates most entry points, and a present_fbo of 0 means no
// scene has been prepared yet. Initialising and shutting down both zero the whole struct,
// including the limit override and pending flags, so these have to be set after
// GR_InitialiseTargets.
struct GrTargets {
    int ready;
    GLuint present_fbo, present_tex, present_rb;
    int present_w, present_h;
    int clamp_logged;
    int limit_override;
    GLuint off_fbo, off_tex, off_rb;
    int off_w, off_h;
    int off_clip[4];        // the clip of the last off-screen switch
    int off_screen;         // 1 while the off-screen target is bound
    uint32_t *off_pixels;   // VRAM_WIDTH x VRAM_HEIGHT RGBA staging
    GLuint disp_fbo, disp_tex;
    int disp_w, disp_h;
    int disp_rect[4];       // the display rectangle of the last GR_BlitDisplayArea
    int readback_pending;
    int disp_blitted;       // a picture was blitted into the display texture since its last read
    // The display read-back's last VRAM write: the ring's pixels it wrote and the VRAM serial
    // after it. While both stand, writing again would change nothing.
    int vram_written;
    uint32_t written_cpu_serial;
    uint64_t written_vram_serial;
    // steps counts accepted ring steps, gpu_reads the steps that really fetched the texture, and
    // vram_writes the ones that changed the VRAM image, so steps is the largest of the three.
    GrReadbackCounts counts;
    PBORing ring_disp, ring_off;
    GLuint capture_pbo[CAPTURE_RING];
    int capture_w[CAPTURE_RING], capture_h[CAPTURE_RING];
    // The captures form a first-in, first-out queue: capture_head is the oldest slot and
    // capture_count includes the one currently mapped, which is therefore not reused until it is
    // unmapped.
    int capture_head, capture_count, capture_mapped;
};
static GrTargets s_tg;

// Only records the request. The next completed GR_BlitDisplayArea performs it, and any call of
// GR_ReadFramebufferToVRAM clears it.
void GR_MarkDisplayReadbackPending(void) { s_tg.readback_pending = 1; }
int GR_DisplayReadbackPending(void) { return s_tg.readback_pending; }
GrReadbackCounts GR_DisplayReadbackCounts(void) { return s_tg.counts; }
void GR_SetPresentLimitOverride(int limit) { s_tg.limit_override = limit; }

// Returns 0 on success and a negative code otherwise. The ring must be zeroed before its first
// use, since initialised is read before anything is written. Argument errors leave the ring
// untouched; -4 stands for both a bad size and a failed allocation.
int PBO_Init(PBORing *ring, unsigned format, int width, int height, int count)
{
    if (ring->initialised) {
        RefX_Log_Error("[Ref-X] [%s] - Already initialized. Not necessary to initialize again; "
                       "or shutdown first.",
                       "PBO_Init");
        return -1;
    }
    if (count < 1 || count > 4) {
        RefX_Log_Error("[Ref-X] [%s] - Invalid number of PBOs: %d", "PBO_Init", count);
        return -2;
    }
    int bpp;
    switch (format) {
    case GL_RED: case GL_GREEN: case GL_BLUE: case GL_ALPHA: bpp = 1; break;
    case GL_RGB: case GL_BGR: bpp = 3; break;
    case GL_RGBA: case GL_BGRA: bpp = 4; break;
    default:
        RefX_Log_Error("[Ref-X] [%s] - Unhandled pixel format, use GL_R, GL_RG, GL_RGB or "
                       "GL_RGBA.",
                       "PBO_Init");
        return -3;
    }
    if (width <= 0 || height <= 0) {
        RefX_Log_Error("[Ref-X] [%s] - Invalid width or height given: %d x %d", "PBO_Init", width,
                       height);
        return -4;
    }
    memset(ring, 0, sizeof *ring);
    ring->format = format;
    ring->count = count;
    ring->width = width;
    ring->height = height;
    // This is the capacity of each buffer and of cpu. Later reads may use any shape that fits in
    // it: a 320x240 RGBA picture needs 307200 bytes.
    ring->bytes = width * height * bpp;
    ring->cpu = (uint8_t *)calloc(1, (size_t)ring->bytes);
    if (!ring->cpu) return -4;
    GR_GL.GenBuffers(count, ring->pbo);
    for (int i = 0; i < count; i++) {
        GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, ring->pbo[i]);
        // The null pointer reserves storage without uploading anything; the contents come from
        // later GetTexImage calls.
        GR_GL.BufferData(GL_PIXEL_PACK_BUFFER, ring->bytes, nullptr, GL_STREAM_READ);
    }
    GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    ring->initialised = 1;
    return 0;
}

void PBO_Destroy(PBORing *ring)
{
    if (!ring->initialised) return;
    // The function pointer is tested so that the CPU side can still be freed when the GL entry
    // points were not loaded. The memset below allows a later PBO_Init on the same ring.
    if (GR_GL.DeleteBuffers) GR_GL.DeleteBuffers(ring->count, ring->pbo);
    free(ring->cpu);
    memset(ring, 0, sizeof *ring);
}

// One step of the ring: finish the read issued count steps ago into cpu, then issue a new one in
// the same slot. With two buffers, the picture read in step 0 appears in cpu in step 2, which
// gives the GPU time to finish and avoids a stall. A step marked unchanged takes its turn without
// a GPU read, so the delay stays the same.
void PBO_ReadTexture(PBORing *ring, unsigned texture, int w, int h, const int rect[4],
                     int unchanged)
{
    if (!ring->initialised) return;
    const int bpp = ring->bytes / (ring->width * ring->height);
    // Widened to 64 bits so a large size cannot overflow past the check. A refused call leaves
    // reads as it was, which is how GR_ReadFramebufferToVRAM notices it.
    if (w <= 0 || h <= 0 || (int64_t)w * h * bpp > ring->bytes) return;
    const int slot = ring->next;
    if (ring->reads == 0) unchanged = 0; // nothing before it to repeat
    // A repeating buffer's step would have read what the step before it read, and cpu took
    // that read's pixels one step ago: it already shows what this step would finish.
    if (ring->reads >= ring->count && !ring->repeat[slot]) {
        // Entries 2 and 3 hold the texture size of the issued read, not the caller's rectangle
        // size, so n matches the bytes in the buffer even if the texture has been resized since.
        const int *r = ring->rect[slot];
        const int n = r[2] * r[3] * bpp;
        GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, ring->pbo[slot]);
        void *p = GR_GL.MapBufferRange(GL_PIXEL_PACK_BUFFER, 0, n, GL_MAP_READ_BIT);
        if (p) {
            memcpy(ring->cpu, p, (size_t)n);
            GR_GL.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
            memcpy(ring->cpu_rect, r, sizeof ring->cpu_rect);
            ring->cpu_w = r[2];
            ring->cpu_h = r[3];
            ring->cpu_valid = 1;
            // The serial tells callers that cpu has new pixels. A failed map leaves it, the pixels
            // and cpu_rect as they were, so they still belong together.
            ring->cpu_serial++;
        } else {
            RefX_Log_Warning("[Ref-X] Failed to map the buffer\n");
        }
        GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    // Set after the finishing part above, which needs the flag of the slot's previous read.
    ring->repeat[slot] = unchanged;
    if (!unchanged) {
        GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, ring->pbo[slot]);
        GR_GL.BindTexture(GL_TEXTURE_2D, texture);
        GR_ForgetTextureCache();
        // Rows must be packed without padding, because the sizes here are computed as w * h * bpp
        // and three-byte formats would otherwise be padded to four bytes.
        GR_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
        // With a pack buffer bound, the null pointer is an offset of 0 into it, so the pixels go
        // to the buffer and the call need not wait for the GPU.
        GR_GL.GetTexImage(GL_TEXTURE_2D, 0, ring->format, GL_UNSIGNED_BYTE, nullptr);
        GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        ring->gpu_reads++;
    }
    memcpy(ring->rect[slot], rect, sizeof ring->rect[slot]);
    ring->rect[slot][2] = w;
    ring->rect[slot][3] = h;
    ring->reads++;
    ring->next = (slot + 1) % ring->count;
}

// Leaves the new texture and framebuffer bound; GR_InitialiseTargets relies on this for its
// stencil clear. A null rb makes a colour-only target, enough for one that is just blitted into.
// The texture's pixels are undefined until something is drawn.
static void make_colour_target(GLuint *fbo, GLuint *tex, GLuint *rb, int w, int h)
{
    GR_GL.GenTextures(1, tex);
    GR_GL.BindTexture(GL_TEXTURE_2D, *tex);
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GR_GL.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    GR_ForgetTextureCache();
    GR_GL.GenFramebuffers(1, fbo);
    GR_GL.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
    GR_GL.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
    if (rb) {
        GR_GL.GenRenderbuffers(1, rb);
        GR_GL.BindRenderbuffer(GL_RENDERBUFFER, *rb);
        GR_GL.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
        GR_GL.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                      *rb);
    }
}

// Gives the same texture name new storage, so a framebuffer it is attached to stays valid. The old
// pixels are lost, and callers refill the texture straight afterwards.
static void resize_texture(GLuint tex, int w, int h)
{
    GR_GL.BindTexture(GL_TEXTURE_2D, tex);
    GR_GL.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    GR_ForgetTextureCache();
}

// Returns 0 if the staging memory cannot be allocated, leaving ready at 0. The present FBO is not
// made here, because its size depends on the window and display at each scene.
int GR_InitialiseTargets(void)
{
    memset(&s_tg, 0, sizeof s_tg);
    s_tg.off_pixels = (uint32_t *)calloc((size_t)VRAM_WIDTH * VRAM_HEIGHT, 4);
    if (!s_tg.off_pixels) return 0;
    PBO_Init(&s_tg.ring_disp, GL_RGBA, VRAM_WIDTH, VRAM_HEIGHT, 2);
    PBO_Init(&s_tg.ring_off, GL_RGBA, VRAM_WIDTH, VRAM_HEIGHT, 2);
    make_colour_target(&s_tg.disp_fbo, &s_tg.disp_tex, nullptr, VRAM_WIDTH, VRAM_HEIGHT);
    s_tg.disp_w = VRAM_WIDTH;
    s_tg.disp_h = VRAM_HEIGHT;
    make_colour_target(&s_tg.off_fbo, &s_tg.off_tex, &s_tg.off_rb, VRAM_WIDTH, VRAM_HEIGHT);
    s_tg.off_w = VRAM_WIDTH;
    s_tg.off_h = VRAM_HEIGHT;
    GR_GL.ClearStencil(0);
    // Clears the off-screen stencil: that framebuffer was made last and is still bound.
    GR_GL.Clear(GL_STENCIL_BUFFER_BIT);
    GR_GL.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // Creates the names alone; GR_BeginPresentCapture gives a buffer its storage once the picture
    // size is known.
    GR_GL.GenBuffers(CAPTURE_RING, s_tg.capture_pbo);
    s_tg.ready = 1;
    return 1;
}

void GR_ShutdownTargets(void)
{
    if (!s_tg.ready) return;
    PBO_Destroy(&s_tg.ring_disp);
    PBO_Destroy(&s_tg.ring_off);
    // The present entries may still be 0 if no scene was prepared. GL ignores zero names in these
    // delete calls, so no separate test is needed.
    GLuint fbos[3] = {s_tg.present_fbo, s_tg.off_fbo, s_tg.disp_fbo};
    GLuint texs[3] = {s_tg.present_tex, s_tg.off_tex, s_tg.disp_tex};
    GLuint rbs[2] = {s_tg.present_rb, s_tg.off_rb};
    GR_GL.BindFramebuffer(GL_FRAMEBUFFER, 0);
    GR_GL.DeleteFramebuffers(3, fbos);
    GR_GL.DeleteTextures(3, texs);
    GR_GL.DeleteRenderbuffers(2, rbs);
    GR_GL.DeleteBuffers(CAPTURE_RING, s_tg.capture_pbo);
    free(s_tg.off_pixels);
    memset(&s_tg, 0, sizeof s_tg);
}

void GR_TargetSize(int *w, int *h)
{
    if (s_tg.present_fbo) {
        *w = s_tg.present_w;
        *h = s_tg.present_h;
    } else {
        GR_GetWindowSizeStored(w, h);
    }
}

// Before the present FBO exists its name is 0, which binds the window itself; GR_TargetSize then
// returns the window size, so the viewport matches in both cases.
static void bind_display(void)
{
    GR_GL.BindFramebuffer(GL_FRAMEBUFFER, s_tg.present_fbo);
    int w, h;
    GR_TargetSize(&w, &h);
    GR_GL.Viewport(0, 0, w, h);
}

// Display splits: y downward on the screen. Off-screen splits draw in VRAM row order (the
// target's first row is the clip's top row), so their pixels go back without a flip.
static const float PROJ_DISPLAY[16] = {2, 0, 0, 0, 0, -2, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
// Both matrices double x and y without an offset, so coordinates from -0.5 to 0.5 fill the target.
// Here y = -0.5 becomes -1, the first row in GL; the display matrix turns it into +1, the top of
// the screen.
static const float PROJ_OFFSCREEN[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};

// Fills the off-screen target with the VRAM image under the clip, so draws land on what the
// console's memory holds there.
static void load_offscreen_from_vram(const int clip[4])
{
    const int w = clip[2], h = clip[3];
    for (int row = 0; row < h; row++) {
        const uint16_t *s = RefX_VRAM + ((clip[1] + row) & (VRAM_HEIGHT - 1)) * VRAM_WIDTH;
        // Rows are packed w pixels apart, not VRAM_WIDTH apart, to match the zero row length set
        // for the upload below.
        uint8_t *d = (uint8_t *)(s_tg.off_pixels + (size_t)row * w);
        for (int i = 0; i < w; i++, d += 4) {
            const uint16_t p = s[(clip[0] + i) & (VRAM_WIDTH - 1)];
            // Five bits are moved to the top of the byte, so 31 becomes 248 and the low three bits
            // are zero. Bit 15 is not carried over; alpha starts at 0.
            d[0] = (uint8_t)((p & 31) << 3);
            d[1] = (uint8_t)(((p >> 5) & 31) << 3);
            d[2] = (uint8_t)(((p >> 10) & 31) << 3);
            d[3] = 0;
        }
    }
    GR_GL.BindTexture(GL_TEXTURE_2D, s_tg.off_tex);
    GR_ForgetTextureCache();
    GR_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    GR_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    GR_GL.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_tg.off_pixels);
}

// Selects where the next split draws. Entering off-screen loads the clip from VRAM; returning to
// the display writes the result back. The projection is set on every call once the targets are
// ready, even when the target stays the same.
void GR_SetRenderTarget(const DrawSplit *split, int off_screen)
{
    if (!s_tg.ready) return;
    if (off_screen) {
        GR_SetProjection(PROJ_OFFSCREEN);
        // While the target is already bound it must not be reloaded, since that would overwrite
        // earlier off-screen draws which VRAM does not have yet.
        if (s_tg.off_screen) return;
        const RECT &c = split->draw_env.clip;
        int clip[4] = {c.x, c.y, c.w, c.h};
        if (clip[0] < 0) clip[0] = 0;
        if (clip[1] < 0) clip[1] = 0;
        // The clip may not run past the VRAM edge: an origin 24 columns before the right edge
        // leaves a width of at most 24. An empty result becomes 1x1 below, so the texture has a
        // valid size.
        if (clip[2] > VRAM_WIDTH - clip[0]) clip[2] = VRAM_WIDTH - clip[0];
        if (clip[3] > VRAM_HEIGHT - clip[1]) clip[3] = VRAM_HEIGHT - clip[1];
        if (clip[2] <= 0 || clip[3] <= 0) clip[2] = clip[3] = 1;
        // Only the colour texture follows the clip. The depth-stencil buffer keeps its full VRAM
        // size, which covers every clamped clip.
        if (clip[2] != s_tg.off_w || clip[3] != s_tg.off_h) {
            resize_texture(s_tg.off_tex, clip[2], clip[3]);
            s_tg.off_w = clip[2];
            s_tg.off_h = clip[3];
        }
        // Kept for the return to the display, when the split passed in is a different one and no
        // longer describes this area.
        memcpy(s_tg.off_clip, clip, sizeof clip);
        GR_GL.BindFramebuffer(GL_FRAMEBUFFER, s_tg.off_fbo);
        GR_GL.Viewport(0, 0, clip[2], clip[3]);
        load_offscreen_from_vram(clip);
        // A clear obeys the scissor box, so it is lifted to reset the stencil over the whole
        // target and then put back.
        const int sc = GR_LiftScissor();
        GR_GL.ClearStencil(0);
        GR_GL.Clear(GL_STENCIL_BUFFER_BIT);
        GR_RestoreScissor(sc);
        s_tg.off_screen = 1;
        return;
    }
    GR_SetProjection(PROJ_DISPLAY);
    if (!s_tg.off_screen) return;
    s_tg.off_screen = 0;
    // The off-screen result goes into the VRAM image and texture before the next display
    // split can sample it: read back now, as 15-bit pixels.
    const int *c = s_tg.off_clip;
    GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, s_tg.off_fbo);
    GR_GL.PixelStorei(GL_PACK_ALIGNMENT, 4);
    GR_GL.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    GR_GL.ReadPixels(0, 0, c[2], c[3], GL_RGBA, GL_UNSIGNED_BYTE, s_tg.off_pixels);
    GR_CopyRGBAFramebufferToVRAM(s_tg.off_pixels, c[0], c[1], c[2], c[3], 0, 0);
    GR_UploadVRAMRect(c[0], c[1], c[2], c[3]);
    // Also undoes the read-framebuffer binding made above, as GL_FRAMEBUFFER sets both the read
    // and draw targets.
    bind_display();
}

static int present_limit(void)
{
    if (s_tg.limit_override > 0) return s_tg.limit_override;
    GLint tex = 0, rb = 0;
    GR_GL.GetIntegerv(GL_MAX_TEXTURE_SIZE, &tex);
    GR_GL.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb);
    // The colour texture and the depth-stencil renderbuffer share one size, so the smaller limit
    // counts. 8192 is the fallback when GL reports nothing usable.
    int limit = tex < rb ? tex : rb;
    return limit > 0 ? limit : 8192;
}

// Starts a scene: sizes the present FBO, binds it, clears depth and stencil and brings the VRAM
// texture up to date. Colour is not cleared, so an FBO of unchanged size keeps the previous
// picture under the new draws.
void GR_PreparePresentFBO(void)
{
    if (!s_tg.ready) return;
    RefX_DrawHeldPicture(); // into the scene it belongs to
    GR_ForgetTextureCache();
    const DISPENV *d = RefX_PresentedDispEnv();
    const DRAWENV *env = RefX_CurrentDrawEnv();
    int w, h;
    if (g_RefX_PresentSizeOverride && d->disp.w > 0 && d->disp.h > 0) {
        w = d->disp.w;
        h = d->disp.h;
    } else {
        int ww, wh;
        GR_GetWindowSizeStored(&ww, &wh);
        h = wh;
        // When the clip is shorter than the display, the FBO is made taller than the window so
        // that the drawn rows alone fill it. With a window height of 960, a display of 240 and a
        // clip of 224, h is (240 * 960 + 112) / 224 = 1029 and w is 1372.
        if (env->clip.h > 0 && env->clip.h < d->disp.h)
            h = (d->disp.h * wh + env->clip.h / 2) / env->clip.h;
        w = (int)((double)h * 4.0 / 3.0 + 0.5);
        if (w < 1) w = 1;
    }
    // A window without height skips sizing and keeps the FBO of an earlier scene, if there is one.
    if (h >= 1) {
        const int limit = present_limit();
        if (w > limit || h > limit) {
            if (!s_tg.clamp_logged) {
                s_tg.clamp_logged = 1;
                fprintf(stderr,
                        "[RefX] present FBO %dx%d exceeds GL max %d; clamping (extreme aspect — "
                        "horizontal detail reduced)\n",
                        w, h, limit);
            }
            if (w > limit) w = limit;
            if (h > limit) h = limit;
        }
        // Rebuilt only on a size change, because a new texture loses the picture and costs an
        // allocation.
        if (!s_tg.present_fbo || w != s_tg.present_w || h != s_tg.present_h) {
            if (s_tg.present_fbo) {
                GR_GL.DeleteFramebuffers(1, &s_tg.present_fbo);
                GR_GL.DeleteTextures(1, &s_tg.present_tex);
                GR_GL.DeleteRenderbuffers(1, &s_tg.present_rb);
            }
            make_colour_target(&s_tg.present_fbo, &s_tg.present_tex, &s_tg.present_rb, w, h);
            s_tg.present_w = w;
            s_tg.present_h = h;
        }
    }
    if (!s_tg.present_fbo) return;
    s_tg.off_screen = 0;
    bind_display();
    GR_GL.ClearDepth(1.0);
    GR_GL.ClearStencil(0);
    GR_GL.Clear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    GR_UpdateVRAMTexture();
}

// Finds the part of the present FBO that the clip covers, in GL coordinates with y counted from
// the bottom. Returns 0 when there is no FBO or the area is empty.
int GR_GetPresentArea(int *x, int *y, int *w, int *h)
{
    if (!s_tg.present_fbo) return 0;
    const DISPENV *disp = RefX_PresentedDispEnv();
    const DRAWENV *env = RefX_CurrentDrawEnv();
    const int H = s_tg.present_h;
    const int d = disp->disp.h > 0 ? disp->disp.h : H;
    if (d <= 0) return 0;
    const int c = env->clip.h;
    // The clip's offset below the display top is cut away as well. With H = 480, d = 240, a clip
    // height of 224 and o = 8, visible is 232, ay is 480 - 464 = 16, top is 480 - 16 = 464, and
    // the height is 448, two target rows per console row.
    int o = env->clip.y - disp->disp.y;
    if (o < 0) o = 0;
    const int visible = (c > 0 ? (c < d ? c : d) : d) + o;
    int ay = H - (d / 2 + H * (visible < d ? visible : d)) / d;
    if (ay < 0) ay = 0;
    int top = H - (o * H + d / 2) / d;
    if (top > H) top = H;
    *x = 0;
    *y = ay;
    *w = s_tg.present_w;
    *h = top - ay;
    return *w > 0 && *h > 0;
}

int GR_GetPresentSize(int *w, int *h)
{
    int x, y, pw = 0, ph = 0;
    if (g_RefX_NullGPU || !GR_GetPresentArea(&x, &y, &pw, &ph)) pw = ph = 0;
    if (w) *w = pw;
    if (h) *h = ph;
    return pw > 0 && ph > 0;
}

// Fails with 0 unless w and h equal the present area exactly, so callers ask GR_GetPresentSize
// first. dst receives tightly packed rows, bottom row first as GL delivers them.
int GR_ReadPresentedImage(void *dst, int w, int h, int gl_format)
{
    int x, y, pw, ph;
    if (!dst || g_RefX_NullGPU || !GR_GetPresentArea(&x, &y, &pw, &ph) || pw != w || ph != h)
        return 0;
    RefX_DrawHeldPicture();
    const int sc = GR_LiftScissor();
    GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, s_tg.present_fbo);
    GR_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
    GR_GL.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    GR_GL.ReadPixels(x, y, w, h, (GLenum)gl_format, GL_UNSIGNED_BYTE, dst);
    // Reading may happen in the middle of a scene, so the read binding goes back to whichever
    // target is in use.
    GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, s_tg.off_screen ? s_tg.off_fbo : s_tg.present_fbo);
    GR_RestoreScissor(sc);
    return 1;
}

void GR_BlitDisplayArea(int x, int y, int w, int h)
{
    if (!s_tg.ready || !s_tg.present_fbo) return;
    // An empty or oversized display rectangle has no VRAM area to land in.
    if (w <= 0 || h <= 0 || w > VRAM_WIDTH || h > VRAM_HEIGHT) return;
    RefX_DrawHeldPicture();
    if (w != s_tg.disp_w || h != s_tg.disp_h) {
        resize_texture(s_tg.disp_tex, w, h);
        s_tg.disp_w = w;
        s_tg.disp_h = h;
    }
    s_tg.disp_rect[0] = x;
    s_tg.disp_rect[1] = y;
    s_tg.disp_rect[2] = w;
    s_tg.disp_rect[3] = h;
    const int sc = GR_LiftScissor();
    GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, s_tg.present_fbo);
    GR_GL.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s_tg.disp_fbo);
    // The destination's y runs from h to 0, which flips the picture so that the texture's first
    // row is the top of the screen, the row order of VRAM. The whole FBO is scaled to the display
    // size, and nearest filtering keeps colours unmixed.
    GR_GL.BlitFramebuffer(0, 0, s_tg.present_w, s_tg.present_h, 0, h, w, 0, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
    GR_GL.Flush();
    GR_GL.BindFramebuffer(GL_FRAMEBUFFER, s_tg.present_fbo);
    GR_RestoreScissor(sc);
    s_tg.disp_blitted = 1;
    if (s_tg.readback_pending) GR_ReadFramebufferToVRAM();
}

// A game that draws every other VBL still syncs (and so reads back) in every VBL: each
// read-back keeps its place in the ring, and so the picture reaches VRAM when it always did,
// but only a picture blitted since the last read leaves the GPU, and the VRAM image is written
// only when that changes it.
void GR_ReadFramebufferToVRAM(void)
{
    // Cleared before the early returns, so a request that cannot be served is dropped instead of
    // waiting for a later blit.
    s_tg.readback_pending = 0;
    if (!s_tg.ready || s_tg.disp_rect[2] <= 0) return;
    PBORing &r = s_tg.ring_disp;
    const int steps = r.reads;
    const uint32_t gpu_reads = r.gpu_reads;
    PBO_ReadTexture(&r, s_tg.disp_tex, s_tg.disp_w, s_tg.disp_h, s_tg.disp_rect,
                    !s_tg.disp_blitted);
    // An unchanged step count means the ring refused the read. disp_blitted then stays set, so the
    // picture is still treated as new next time.
    if (r.reads == steps) return;
    s_tg.disp_blitted = 0;
    s_tg.counts.steps++;
    s_tg.counts.gpu_reads += r.gpu_reads - gpu_reads;
    // The ring's pixels belong to the rectangle their read was issued for.
    if (!r.cpu_valid) return;
    int x = r.cpu_rect[0] & (VRAM_WIDTH - 1), y = r.cpu_rect[1] & (VRAM_HEIGHT - 1);
    int w = r.cpu_w, h = r.cpu_h;
    // A rectangle that crosses the right or bottom edge after wrapping is not written at all.
    if (x + w > VRAM_WIDTH || y + h > VRAM_HEIGHT) return;
    if (s_tg.vram_written && s_tg.written_cpu_serial == r.cpu_serial &&
        s_tg.written_vram_serial == GR_VRAMChangeSerial())
        return;
    GR_CopyRGBAFramebufferToVRAM((const uint32_t *)r.cpu, x, y, w, h, 0, 0);
    GR_UploadVRAMRect(x, y, w, h);
    s_tg.vram_written = 1;
    s_tg.written_cpu_serial = r.cpu_serial;
    // Taken after the copy and upload, so this write's own change does not count as someone
    // else's. Any later change to VRAM makes the serials differ and the same pixels are written
    // again.
    s_tg.written_vram_serial = GR_VRAMChangeSerial();
    s_tg.counts.vram_writes++;
}

void GR_PresentToWindow(void)
{
    if (g_RefX_NullGPU || !s_tg.present_fbo) return;
    RefX_DrawHeldPicture();
    int sx, sy, sw, sh;
    if (!GR_GetPresentArea(&sx, &sy, &sw, &sh)) sw = sh = 0;
    int W, H;
    GR_GetWindowSizeStored(&W, &H);
    if (W <= 0 || H <= 0) return;
    int tx = 0, ty = 0, tw = W, th = H;
    // Fits the picture inside the window at its own shape, comparing by cross-multiplication in 64
    // bits. A 640x480 area in a 1920x1080 window gives tw = (640 * 1080 + 240) / 480 = 1440 and tx
    // = 240, leaving bars at the sides.
    if (sw > 0 && sh > 0) {
        if ((int64_t)sw * H < (int64_t)sh * W) {
            tw = (int)(((int64_t)sw * H + sh / 2) / sh);
            tx = (W - tw) / 2;
        } else if ((int64_t)sh * W < (int64_t)sw * H) {
            th = (int)(((int64_t)sh * W + sw / 2) / sw);
            ty = (H - th) / 2;
        }
    }
    // Both the clear and the blit obey the scissor box, so a leftover one would cut the window
    // picture.
    const int sc = GR_LiftScissor();
    GR_GL.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // Clearing is needed only when bars exist; otherwise the blit covers every window pixel.
    if (tw < W || th < H) {
        GR_GL.ClearColor(0, 0, 0, 1);
        GR_GL.Clear(GL_COLOR_BUFFER_BIT);
    }
    if (sw > 0 && sh > 0) {
        GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, s_tg.present_fbo);
        GR_GL.BlitFramebuffer(sx, sy, sx + sw, sy + sh, tx, ty, tx + tw, ty + th,
                              GL_COLOR_BUFFER_BIT, GL_LINEAR);
    }
    GR_GL.BindFramebuffer(GL_FRAMEBUFFER, 0);
    GR_RestoreScissor(sc);
}

void GR_SwapWindow(void)
{
    if (g_RefX_NullGPU || !GR_Window()) return;
    SDL_GL_SwapWindow(GR_Window());
    // Drawing resumes on the present FBO at the next scene.
    if (s_tg.present_fbo) GR_GL.BindFramebuffer(GL_FRAMEBUFFER, s_tg.present_fbo);
}

// Queues a read of the present area without waiting for it. Returns 0 when the targets are not
// ready, all slots are taken or there is no picture. Four bytes per pixel are reserved, so
// gl_format must not need more.
int GR_BeginPresentCapture(int gl_format, int *w, int *h)
{
    int x, y, pw, ph;
    if (!s_tg.ready || s_tg.capture_count >= CAPTURE_RING ||
        !GR_GetPresentArea(&x, &y, &pw, &ph))
        return 0;
    RefX_DrawHeldPicture();
    // The first free slot follows the queued ones: head 3 with two captures waiting gives (3 + 2)
    // % 4 = 1.
    const int slot = (s_tg.capture_head + s_tg.capture_count) % CAPTURE_RING;
    GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, s_tg.capture_pbo[slot]);
    GR_GL.BufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)pw * ph * 4, nullptr, GL_STREAM_READ);
    const int sc = GR_LiftScissor();
    GR_GL.BindFramebuffer(GL_READ_FRAMEBUFFER, s_tg.present_fbo);
    GR_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
    GR_GL.ReadPixels(x, y, pw, ph, (GLenum)gl_format, GL_UNSIGNED_BYTE, nullptr);
    GR_RestoreScissor(sc);
    GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // The size is stored per slot because the present FBO may be resized before this capture is
    // mapped.
    s_tg.capture_w[slot] = pw;
    s_tg.capture_h[slot] = ph;
    s_tg.capture_count++;
    if (w) *w = pw;
    if (h) *h = ph;
    return 1;
}

// Gives access to the oldest capture, waiting for the GPU if its read is unfinished. The pointer
// is valid until GR_UnmapPresentCapture, and a second map before that returns null. If mapping
// fails, the capture stays queued and can be tried again.
const void *GR_MapPresentCapture(int *w, int *h)
{
    if (!s_tg.ready || s_tg.capture_count == 0 || s_tg.capture_mapped) return nullptr;
    const int slot = s_tg.capture_head;
    GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, s_tg.capture_pbo[slot]);
    const void *p = GR_GL.MapBufferRange(GL_PIXEL_PACK_BUFFER, 0,
                                         (GLsizeiptr)s_tg.capture_w[slot] * s_tg.capture_h[slot] * 4,
                                         GL_MAP_READ_BIT);
    GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (!p) return nullptr;
    s_tg.capture_mapped = 1;
    if (w) *w = s_tg.capture_w[slot];
    if (h) *h = s_tg.capture_h[slot];
    return p;
}

// Releases the mapped capture and frees its slot for a new one. Without a mapped capture it does
// nothing, so a queued capture cannot be dropped unread by calling this alone.
void GR_UnmapPresentCapture(void)
{
    if (!s_tg.capture_mapped) return;
    GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, s_tg.capture_pbo[s_tg.capture_head]);
    GR_GL.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
    GR_GL.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    s_tg.capture_mapped = 0;
    s_tg.capture_head = (s_tg.capture_head + 1) % CAPTURE_RING;
    s_tg.capture_count--;
}

int GR_PresentCaptureCapacity(void) { return CAPTURE_RING; }
int GR_PresentCapturesInFlight(void) { return s_tg.capture_count; }
