// refcore/refx_gpu.cpp: the VRAM image and its hooks, the VRAM blob, and the LIBGPU calls that
// change the image or the display and draw environments.
#include "refcore/refx_gpu.h"
#include "refcore/refx.h"
#include "refcore/refx_internal.h"
#include <cstdio>
#include <cstring>

// Page-aligned, so a savestate read straight into the image always meets the kernel's copy at
// the same alignment (some CPUs copy ten times slower at a few others).
alignas(4096) uint16_t RefX_VRAM[VRAM_HEIGHT * VRAM_WIDTH];
// Upload and clear set this before they check for an empty rectangle, so it can be 1 when no pixel
// changed.
int g_RefX_VRAMDirty;

// LIBGPU state; simulation thread.
struct RefXGpu {
    // Run by LoadImage, MoveImage and ClearImage before the image changes, with the caller's
    // rectangle as given. `changed` runs after a change, with the rectangle already clipped.
    RefX_VRAMHooks hooks;
    GR_VRAMChangedHook changed;
    DISPENV disp_latest;
    DISPENV disp_presented;
    DRAWENV draw_env;
    int display_masked;
    void (*drawsync_callback)(void);
    int bad_rect_reports;
    // Starts at 0 and is raised before rows are stamped, so a row still at 0 has had no recorded
    // change.
    uint64_t change_serial;
    uint64_t row_serial[VRAM_HEIGHT]; // the change serial after each row's last change
};
static RefXGpu s_gpu;

// One shared tag whose link is an all-ones pointer rather than null.
static RefX_OTTag s_terminator = {(RefX_OTTag *)~(uintptr_t)0, 0, 0xFFFF};

RefX_OTTag *RefX_OTTerminator(void) { return &s_terminator; }

DRAWENV *RefX_CurrentDrawEnv(void) { return &s_gpu.draw_env; }
const DISPENV *RefX_PresentedDispEnv(void) { return &s_gpu.disp_presented; }
int RefX_DisplayMasked(void) { return s_gpu.display_masked; }

// The hooks, the DrawSync callback and the change serials are not part of the copy, so loading it
// back leaves them as they are.
void RefX_SaveDisplayEnvs(RefX_DisplayEnvs *out)
{
    out->disp_latest = s_gpu.disp_latest;
    out->disp_presented = s_gpu.disp_presented;
    out->draw_env = s_gpu.draw_env;
    out->display_masked = s_gpu.display_masked;
}

void RefX_LoadDisplayEnvs(const RefX_DisplayEnvs *in)
{
    s_gpu.disp_latest = in->disp_latest;
    s_gpu.disp_presented = in->disp_presented;
    s_gpu.draw_env = in->draw_env;
    s_gpu.display_masked = in->display_masked != 0;
}

// The table is copied, so the caller need not keep it. Null clears it, and each call site tests
// its pointer first.
void RefX_SetVRAMHooks(const RefX_VRAMHooks *hooks)
{
    if (hooks)
        s_gpu.hooks = *hooks;
    else
        memset(&s_gpu.hooks, 0, sizeof s_gpu.hooks);
}

void GR_SetVRAMChangedHook(GR_VRAMChangedHook hook) { s_gpu.changed = hook; }

// The rectangle must already lie inside the image, because rows index row_serial unchecked.
// Raising the serial first makes changed rows compare greater than a serial read earlier: a reader
// that noted 7 finds them stamped 8.
static void vram_changed(int x, int y, int w, int h)
{
    s_gpu.change_serial++;
    for (int row = y; row < y + h; row++) s_gpu.row_serial[row] = s_gpu.change_serial;
    if (s_gpu.changed) s_gpu.changed(x, y, w, h);
}

uint64_t GR_VRAMChangeSerial(void) { return s_gpu.change_serial; }
// Stamps every row without touching the pixels, the dirty flag or the hook, so the next
// GR_SaveVRAMChangedSince with an older serial copies the whole image.
void GR_NoteVRAMCleared(void)
{
    s_gpu.change_serial++;
    for (uint64_t &r : s_gpu.row_serial) r = s_gpu.change_serial;
}

// A null src copies within the image from src_x, src_y; otherwise src is packed rows of w pixels
// and both offsets are ignored. Start positions wrap, but the size is cut at the right and bottom
// edges, not wrapped round.
void GR_UploadVRAM(const uint16_t *src, int src_x, int src_y, int w, int h, int dst_x, int dst_y)
{
    g_RefX_VRAMDirty = 1;
    if (w <= 0 || h <= 0) return;
    const uint16_t *from;
    int pitch;
    const int row_w = w; // a memory source keeps its own row length when the copy is cut
    if (!src) {
        // Masking wraps correctly only for power-of-two sizes: with a width of 1024, x = 1030
        // becomes 6 and x = -1 becomes 1023.
        src_x &= VRAM_WIDTH - 1;
        src_y &= VRAM_HEIGHT - 1;
        if (w > VRAM_WIDTH - src_x) w = VRAM_WIDTH - src_x;
        if (h > VRAM_HEIGHT - src_y) h = VRAM_HEIGHT - src_y;
        from = RefX_VRAM + src_y * VRAM_WIDTH + src_x;
        pitch = VRAM_WIDTH;
        // DrawSync and LoadImage2 test for a pending readback before they pull the framebuffer
        // into the image.
        GR_MarkDisplayReadbackPending();
    } else {
        from = src;
        pitch = row_w;
    }
    dst_x &= VRAM_WIDTH - 1;
    dst_y &= VRAM_HEIGHT - 1;
    if (w > VRAM_WIDTH - dst_x) w = VRAM_WIDTH - dst_x;
    if (h > VRAM_HEIGHT - dst_y) h = VRAM_HEIGHT - dst_y;
    uint16_t *to = RefX_VRAM + dst_y * VRAM_WIDTH + dst_x;
    for (int r = 0; r < h; r++)
        memmove(to + r * VRAM_WIDTH, from + (size_t)r * pitch, (size_t)w * 2);
    vram_changed(dst_x, dst_y, w, h);
}

// Cuts instead of wrapping: x = -8, w = 20 becomes x = 0, w = 12. Returns 0 when nothing is left,
// and the values may have been altered even then.
static int clip_rect(int *x, int *y, int *w, int *h)
{
    if (*x < 0) { *w += *x; *x = 0; }
    if (*y < 0) { *h += *y; *y = 0; }
    if (*x >= VRAM_WIDTH || *y >= VRAM_HEIGHT) return 0;
    if (*x + *w > VRAM_WIDTH) *w = VRAM_WIDTH - *x;
    if (*y + *h > VRAM_HEIGHT) *h = VRAM_HEIGHT - *y;
    return *w > 0 && *h > 0;
}

void GR_ClearVRAM(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    g_RefX_VRAMDirty = 1;
    if (!clip_rect(&x, &y, &w, &h)) return;
    // Keeps the top five bits of each channel, red lowest, and leaves bit 15 clear: 255, 128, 0
    // gives 31 | 16 << 5 = 0x021F.
    const uint16_t px = (uint16_t)((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10);
    for (int row = 0; row < h; row++) {
        uint16_t *p = RefX_VRAM + (y + row) * VRAM_WIDTH + x;
        for (int i = 0; i < w; i++) p[i] = px;
    }
    vram_changed(x, y, w, h);
}

// The output is always w by h packed pixels. The start wraps, but whatever lies past the right or
// bottom edge is filled with zeros, so the caller's buffer is fully written.
void GR_ReadVRAM(uint16_t *dst, int x, int y, int w, int h)
{
    if (!dst || w <= 0 || h <= 0) return;
    x &= VRAM_WIDTH - 1;
    y &= VRAM_HEIGHT - 1;
    // With a width of 1024, x = 1000 and w = 40 give 24 copied pixels and 16 zeros per row.
    const int cw = w < VRAM_WIDTH - x ? w : VRAM_WIDTH - x;
    for (int row = 0; row < h; row++) {
        uint16_t *out = dst + (size_t)row * w;
        if (y + row < VRAM_HEIGHT) {
            memcpy(out, RefX_VRAM + (y + row) * VRAM_WIDTH + x, (size_t)cw * 2);
            memset(out + cw, 0, (size_t)(w - cw) * 2);
        } else {
            memset(out, 0, (size_t)w * 2);
        }
    }
}

// A rectangle that is not wholly inside the image is refused, not clipped. With flip set, the last
// source row lands on the top row, as bottom-up framebuffer reads need.
void GR_CopyRGBAFramebufferToVRAM(const uint32_t *rgba, int x, int y, int w, int h,
                                  int mark_dirty, int flip)
{
    if (!rgba || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > VRAM_WIDTH ||
        y + h > VRAM_HEIGHT) {
        // At most six reports, so a caller that fails every frame does not flood the error stream.
        if (s_gpu.bad_rect_reports < 6) {
            s_gpu.bad_rect_reports++;
            fprintf(stderr,
                    "[RefX] GR_CopyRGBAFramebufferToVRAM bad rect (x=%d y=%d w=%d h=%d) — "
                    "skipping\n",
                    x, y, w, h);
        }
        return;
    }
    for (int row = 0; row < h; row++) {
        // Read as bytes, so red is the first byte in memory whatever the integer order; the fourth
        // byte is ignored.
        const uint8_t *s = (const uint8_t *)(rgba + (size_t)(flip ? h - 1 - row : row) * w);
        uint16_t *d = RefX_VRAM + (y + row) * VRAM_WIDTH + x;
        // Rendered pixels carry mask bit 0: they read back as opaque texels.
        for (int i = 0; i < w; i++, s += 4)
            d[i] = (uint16_t)((s[0] >> 3) | (s[1] >> 3) << 5 | (s[2] >> 3) << 10);
    }
    // Without mark_dirty the pixels, the serials and the hook still follow the change; only the
    // dirty flag is left alone.
    if (mark_dirty) g_RefX_VRAMDirty = 1;
    vram_changed(x, y, w, h);
}

int GR_VRAMStateSize(void) { return VRAM_BYTES; }

int GR_SaveVRAM(void *dst, int size)
{
    if (!dst || size != VRAM_BYTES) return -1;
    memcpy(dst, RefX_VRAM, VRAM_BYTES);
    return 0;
}

// dst must already hold the image as it was at serial `since`, because unchanged rows are not
// written. With since = 0 only rows with a recorded change are copied.
int GR_SaveVRAMChangedSince(void *dst, int size, uint64_t since)
{
    if (!dst || size != VRAM_BYTES) return -1;
    uint8_t *blob = (uint8_t *)dst;
    const size_t pitch = VRAM_WIDTH * 2;
    for (int row = 0; row < VRAM_HEIGHT;) {
        if (s_gpu.row_serial[row] <= since) {
            row++;
            continue;
        }
        // Neighbouring changed rows are joined into one copy.
        int end = row + 1;
        while (end < VRAM_HEIGHT && s_gpu.row_serial[end] > since) end++;
        memcpy(blob + row * pitch, RefX_VRAM + row * VRAM_WIDTH, (end - row) * pitch);
        row = end;
    }
    return 0;
}

int GR_LoadVRAM(const void *src, int size)
{
    if (!src || size != VRAM_BYTES) return -1;
    memcpy(RefX_VRAM, src, VRAM_BYTES);
    g_RefX_VRAMDirty = 1;
    vram_changed(0, 0, VRAM_WIDTH, VRAM_HEIGHT);
    return 0;
}

// Reads straight into the image with no buffer between, so a failed read may already have
// overwritten part of it. That is why the change is recorded before the result is looked at.
int GR_LoadVRAMFrom(int (*read)(void *ctx, void *dst, int size), void *ctx)
{
    if (!read) return -1;
    const int rc = read(ctx, RefX_VRAM, VRAM_BYTES);
    g_RefX_VRAMDirty = 1;
    vram_changed(0, 0, VRAM_WIDTH, VRAM_HEIGHT);
    return rc == 0 ? 0 : -1;
}

// Returns 1 if the image changed, 0 if it already matched, and -1 for a bad argument. A match
// leaves the dirty flag and serials alone, unlike GR_LoadVRAM.
int GR_LoadVRAMDelta(const void *src, int size)
{
    if (!src || size != VRAM_BYTES) return -1;
    const uint8_t *blob = (const uint8_t *)src;
    const size_t pitch = VRAM_WIDTH * 2;
    // One span covers all differences: if only rows 5 and 9 differ, rows 5 to 9 are copied and
    // reported as five changed rows.
    int first = -1, last = -1;
    for (int row = 0; row < VRAM_HEIGHT; row++) {
        if (memcmp(blob + row * pitch, RefX_VRAM + row * VRAM_WIDTH, pitch) != 0) {
            if (first < 0) first = row;
            last = row;
        }
    }
    if (first < 0) return 0;
    memcpy(RefX_VRAM + first * VRAM_WIDTH, blob + first * pitch, (last - first + 1) * pitch);
    g_RefX_VRAMDirty = 1;
    vram_changed(0, first, VRAM_WIDTH, last - first + 1);
    return 1;
}

int GR_SaveVRAMToTGA(const char *path)
{
    if (!path) return -1;
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    // Uncompressed true colour, 16 bits per pixel; 0x20 puts the origin at the top left, so rows
    // are written in image order.
    const uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                VRAM_WIDTH & 0xFF, VRAM_WIDTH >> 8, VRAM_HEIGHT & 0xFF,
                                VRAM_HEIGHT >> 8, 16, 0x20};
    int ok = fwrite(header, 1, sizeof header, f) == sizeof header;
    // TGA's 16-bit pixels are A1R5G5B5: swap red and blue of the console's order.
    static uint16_t row[VRAM_WIDTH];
    for (int y = 0; ok && y < VRAM_HEIGHT; y++) {
        for (int x = 0; x < VRAM_WIDTH; x++) {
            const uint16_t p = RefX_VRAM[y * VRAM_WIDTH + x];
            // Pure red 0x001F becomes 0x7C00; green and bit 15 stay in place.
            row[x] = (uint16_t)((p & 0x8000) | (p & 0x1F) << 10 | (p & 0x3E0) | (p >> 10 & 0x1F));
        }
        ok = fwrite(row, 2, VRAM_WIDTH, f) == VRAM_WIDTH;
    }
    // Closing flushes buffered data, so a failure here also means an incomplete file.
    if (fclose(f) != 0) ok = 0;
    return ok ? 0 : -1;
}

// The load hook runs even when pixels is null; only the upload is skipped.
int LoadImage(const RECT *r, const uint16_t *pixels)
{
    if (!r) return 0;
    if (s_gpu.hooks.load) s_gpu.hooks.load(r->x, r->y, r->w, r->h, pixels);
    if (pixels) GR_UploadVRAM(pixels, 0, 0, r->w, r->h, r->x, r->y);
    return 0;
}

int StoreImage(const RECT *r, uint16_t *dst)
{
    if (r) GR_ReadVRAM(dst, r->x, r->y, r->w, r->h);
    return 0;
}

int MoveImage(const RECT *r, int dst_x, int dst_y)
{
    if (!r) return 0;
    if (s_gpu.hooks.move) s_gpu.hooks.move(r->x, r->y, r->w, r->h, dst_x, dst_y);
    GR_UploadVRAM(nullptr, r->x, r->y, r->w, r->h, dst_x, dst_y);
    return 0;
}

int ClearImage(const RECT *r, uint8_t red, uint8_t green, uint8_t blue)
{
    if (!r) return 0;
    if (s_gpu.hooks.fill) s_gpu.hooks.fill(r->x, r->y, r->w, r->h, red, green, blue);
    GR_ClearVRAM(r->x, r->y, r->w, r->h, red, green, blue);
    GR_Clear(r->x, r->y, r->w, r->h, red, green, blue);
    return 0;
}

// Brings the texture up to date at once instead of leaving it to the next DrawSync.
int LoadImage2(const RECT *r, const uint16_t *pixels)
{
    LoadImage(r, pixels);
    GR_UpdateVRAMTexture();
    if (GR_DisplayReadbackPending()) GR_ReadFramebufferToVRAM();
    return 0;
}

int StoreImage2(const RECT *r, uint16_t *dst) { return StoreImage(r, dst); }

int ClearImage2(const RECT *r, uint8_t red, uint8_t green, uint8_t blue)
{
    return ClearImage(r, red, green, blue);
}

// The texture is updated before the splits are drawn, so they sample the latest image. This also
// draws what DrawPrim has queued, and the callback runs last. The mode is not used.
int DrawSync(int mode)
{
    GR_UpdateVRAMTexture();
    if (GR_DisplayReadbackPending()) GR_ReadFramebufferToVRAM();
    if (RefX_SplitCount() > 0) DrawAllSplits();
    if (s_gpu.drawsync_callback) s_gpu.drawsync_callback();
    return 0;
}

int DrawSyncCallback(void (*f)(void))
{
    s_gpu.drawsync_callback = f;
    return 0;
}

// Mode 0 also unmasks the display and clears the current clip area to black. Modes 0 and 1 both
// drop queued splits and end the scene; other modes do nothing.
int ResetGraph(int mode)
{
    if (mode == 0) {
        s_gpu.display_masked = 0;
        ClearImage(&s_gpu.draw_env.clip, 0, 0, 0);
    }
    if (mode == 0 || mode == 1) {
        ClearSplits();
        RefX_EndScene();
    }
    return 0;
}

int SetGraphDebug(int level) { return 0; }

// The sense is inverted: a mask of 0 hides the display, and DrawOTag and DrawPrim then draw
// nothing.
void SetDispMask(int mask) { s_gpu.display_masked = mask == 0; }

int PutDispEnv(const DISPENV *env)
{
    if (!env) return 0;
    // A different y with the same interlace setting counts as a flip. Setting y = 0 and then y =
    // 240 presents y = 0; any other change is presented at once.
    if (s_gpu.disp_latest.isinter == env->isinter && s_gpu.disp_latest.disp.y != env->disp.y) {
        // A buffer flip presents the buffer that was set before it.
        s_gpu.disp_presented = s_gpu.disp_latest;
        s_gpu.disp_latest = *env;
    } else {
        s_gpu.disp_presented = *env;
        s_gpu.disp_latest = *env;
    }
    return 0;
}

DISPENV *GetDispEnv(DISPENV *env)
{
    if (env) *env = s_gpu.disp_presented;
    return env;
}

int SetDefDispEnv(DISPENV *env, int x, int y, int w, int h)
{
    if (!env) return 0;
    memset(env, 0, sizeof *env);
    env->disp = {(int16_t)x, (int16_t)y, (int16_t)w, (int16_t)h};
    return 0;
}

int PutDrawEnv(const DRAWENV *env)
{
    if (env) s_gpu.draw_env = *env;
    return 0;
}

// The structure is not zeroed first, so fields that are not assigned here keep the caller's
// values.
DRAWENV *SetDefDrawEnv(DRAWENV *env, int x, int y, int w, int h)
{
    if (!env) return env;
    env->clip = {(int16_t)x, (int16_t)y, (int16_t)w, (int16_t)h};
    env->ofs[0] = (int16_t)x;
    env->ofs[1] = (int16_t)y;
    env->tw = {0, 0, 0, 0};
    env->tpage = 10;
    env->dtd = 1;
    env->dfe = GetVideoMode() != 0 ? h <= 256 : h <= 288;
    env->isbg = 0;
    env->r0 = env->g0 = env->b0 = 0;
    return env;
}

// Positions and sizes are in steps of 8 pixels, and the size is stored as a mask by negating it: w
// = 64 gives -8 & 0x1F = 24. A size of 0 gives mask 0, no window. A null window yields a zero
// word.
static uint32_t texture_window_word(const RECT *tw)
{
    if (!tw) return 0;
    return 0xE2000000u | (uint32_t)((tw->y >> 3) & 0x1F) << 15 |
           (uint32_t)((tw->x >> 3) & 0x1F) << 10 | (uint32_t)((-tw->h >> 3) & 0x1F) << 5 |
           (uint32_t)((-tw->w >> 3) & 0x1F);
}

int SetDrawEnv(DR_ENV *p, const DRAWENV *env)
{
    if (!p || !env) return 0;
    const RECT &c = env->clip;
    p->code[0] = 0xE3000000u | (uint32_t)(c.y & 0x3FF) << 10 | (uint32_t)(c.x & 0x3FF);
    // The bottom right corner is inclusive: x = 0, w = 320 stores 319.
    p->code[1] = 0xE4000000u | (uint32_t)((c.y + c.h - 1) & 0x3FF) << 10 |
                 (uint32_t)((c.x + c.w - 1) & 0x3FF);
    // Offsets are signed 11-bit fields, so -1 is stored as 0x7FF.
    p->code[2] = 0xE5000000u | (uint32_t)(env->ofs[1] & 0x7FF) << 11 |
                 (uint32_t)(env->ofs[0] & 0x7FF);
    p->code[3] = texture_window_word(&env->tw);
    p->code[4] = 0xE1000000u | (env->tpage & 0x1FF) | (env->dtd ? 1u : 0u) << 9 |
                 (env->dfe ? 1u : 0u) << 10;
    // The length counts the code words after the tag.
    p->tag.len = 5;
    return 5;
}

void SetDrawMode(DR_MODE *p, int dfe, int dtd, int tpage, const RECT *tw)
{
    if (!p) return;
    // 0x9FF drops bits 9 and 10 of tpage, so those two come only from dtd and dfe.
    p->code[0] = 0xE1000000u | (tpage & 0x9FF) | (dtd ? 0x200u : 0u) | (dfe ? 0x400u : 0u);
    p->code[1] = texture_window_word(tw);
    p->tag.len = 2;
}

void DrawOTag(const RefX_OTTag *ot)
{
    if (s_gpu.display_masked) {
        ClearSplits();
        return;
    }
    // A nonzero result from RefX_BeginScene means splits left from before are dropped ahead of
    // parsing.
    if (RefX_BeginScene()) ClearSplits();
    ParsePrimitivesLinkedList(ot, 0);
    DrawAllSplits();
}

// A null env keeps the current draw environment.
void DrawOTagEnv(const RefX_OTTag *ot, const DRAWENV *env)
{
    PutDrawEnv(env);
    DrawOTag(ot);
}

// Parses with flag 1 where DrawOTag passes 0, and does not draw the splits itself: they wait for
// DrawSync or a later DrawOTag.
void DrawPrim(const RefX_OTTag *p)
{
    if (s_gpu.display_masked) {
        ClearSplits();
        return;
    }
    if (RefX_BeginScene()) ClearSplits();
    ParsePrimitivesLinkedList(p, 1);
}
