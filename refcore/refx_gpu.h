// refcore/refx_gpu.h: RefCore's LIBGPU: the VRAM image RefX_VRAM and its hooks, the host packet
// format of ordering tables, the display and draw environments, and the PsyQ primitive helpers.
// Simulation thread only; hooks run on the caller's thread inside the call.
#pragma once
#include <cstddef>
#include <cstdint>

enum { VRAM_WIDTH = 1024, VRAM_HEIGHT = 512, VRAM_BYTES = 0x100000 };

// The console's video memory: 15-bit pixels (bits 0-4 red, 5-9 green, 10-14 blue, 15 mask),
// row pitch 1024 pixels. Changed only through the calls below, which move its change serial.
extern uint16_t RefX_VRAM[VRAM_HEIGHT * VRAM_WIDTH];
// Set by every change of the image, cleared when it is uploaded to the GL VRAM texture.
extern int g_RefX_VRAMDirty;

#pragma pack(push, 4)
// Host packet header: the GP0 words follow from byte 12 (the code is byte 15).
struct RefX_OTTag {
    RefX_OTTag *next;  // the chain ends at RefX_OTTerminator()
    uint16_t len;      // GP0 words (valid 1 to 32; 0 = an empty ordering-table entry)
    uint16_t pgxp;     // PGXP cache index, 0xFFFF for none
};
#pragma pack(pop)
static_assert(sizeof(RefX_OTTag) == 12, "host packet header is 12 bytes");

// The fixed end of every chain: a record whose own next pointer is all ones.
RefX_OTTag *RefX_OTTerminator(void);
// The GP0 words of a packet.
inline uint32_t *RefX_PacketWords(RefX_OTTag *p) { return (uint32_t *)((char *)p + 12); }
inline const uint32_t *RefX_PacketWords(const RefX_OTTag *p)
{
    return (const uint32_t *)((const char *)p + 12);
}

struct RECT {
    int16_t x, y, w, h;
};

struct DISPENV {
    RECT disp;
    RECT screen;
    uint8_t isinter;
    uint8_t isrgb24;
    uint8_t pad0, pad1;
};

#pragma pack(push, 4)
struct DR_ENV {
    RefX_OTTag tag;
    uint32_t code[15];
};
struct DR_MODE {
    RefX_OTTag tag;
    uint32_t code[2];
};
struct DRAWENV {
    RECT clip;        // the draw area
    int16_t ofs[2];   // drawing offset x, y
    RECT tw;          // texture window (raw fields; a draw split keeps the host texture size)
    uint16_t tpage;
    uint8_t dtd;      // dither
    uint8_t dfe;      // draw on the display area
    uint8_t isbg;     // clear the draw area when a scene begins
    uint8_t r0, g0, b0;
    DR_ENV dr_env;
};
#pragma pack(pop)
static_assert(sizeof(DR_ENV) == 72, "DR_ENV is a header and 15 words");
static_assert(offsetof(DRAWENV, dr_env) == 28, "DRAWENV packet follows the fields");

// Called before LIBGPU changes VRAM (copied by value).
struct RefX_VRAMHooks {
    void (*load)(int x, int y, int w, int h, const uint16_t *pixels);
    void (*move)(int x, int y, int w, int h, int dst_x, int dst_y);
    void (*fill)(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b);
};
// Called after the image changed, with the rectangle actually written.
typedef void (*GR_VRAMChangedHook)(int x, int y, int w, int h);

void RefX_SetVRAMHooks(const RefX_VRAMHooks *hooks);  // null clears all three
void GR_SetVRAMChangedHook(GR_VRAMChangedHook hook);   // null removes it
// A serial that moves with every change of the image, so a copy of it taken or restored at the
// same serial still holds what the image holds.
uint64_t GR_VRAMChangeSerial(void);

// Copies w x h pixels into the image at (dst_x, dst_y): from src (rows packed, src_x and src_y
// ignored) or, with a null src, from the image itself at (src_x, src_y). Coordinates wrap, sizes
// are cut to the image, rows never wrap.
void GR_UploadVRAM(const uint16_t *src, int src_x, int src_y, int w, int h, int dst_x, int dst_y);
// Fills a rectangle (cut to the image) with the 8-bit colour as 15 bits, mask bit 0.
void GR_ClearVRAM(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b);
// Copies h rows of w pixels at (x, y) into dst (rows packed). Coordinates wrap; pixels past the
// image's right or bottom edge read as 0.
void GR_ReadVRAM(uint16_t *dst, int x, int y, int w, int h);
// Writes an RGBA8888 image into the image; the rectangle must lie inside it (else refused).
void GR_CopyRGBAFramebufferToVRAM(const uint32_t *rgba, int x, int y, int w, int h,
                                  int mark_dirty, int flip);

// VRAM savestate blob: the whole image, 0x100000 bytes. 0 on success, -1 on a null buffer or
// another size (nothing changes).
int GR_VRAMStateSize(void);
int GR_SaveVRAM(void *dst, int size);
// Brings dst, a blob that held the image at change serial since, up to the image: copies the
// rows changed after it. 0, or -1 as GR_SaveVRAM.
int GR_SaveVRAMChangedSince(void *dst, int size, uint64_t since);
int GR_LoadVRAM(const void *src, int size);
// As GR_LoadVRAM, the image read straight into place by read (size VRAM_BYTES; read's 0, or
// -1 when it failed with part of the bytes there). The whole image counts as changed either way.
int GR_LoadVRAMFrom(int (*read)(void *ctx, void *dst, int size), void *ctx);
// Restores the rows from the first to the last that differ: 1 when rows were copied, 0 when
// the blob equals the image, -1 on a null source or another size.
int GR_LoadVRAMDelta(const void *src, int size);
// Writes the image as an uncompressed 16-bit TGA. 0 or -1.
int GR_SaveVRAMToTGA(const char *path);

// LIBGPU.
int LoadImage(const RECT *r, const uint16_t *pixels);
int StoreImage(const RECT *r, uint16_t *dst);
int MoveImage(const RECT *r, int dst_x, int dst_y);
int ClearImage(const RECT *r, uint8_t red, uint8_t green, uint8_t blue);
int LoadImage2(const RECT *r, const uint16_t *pixels);
int StoreImage2(const RECT *r, uint16_t *dst);
int ClearImage2(const RECT *r, uint8_t red, uint8_t green, uint8_t blue);
int DrawSync(int mode);
int DrawSyncCallback(void (*f)(void));
int ResetGraph(int mode);
int SetGraphDebug(int level);
void SetDispMask(int mask);
int PutDispEnv(const DISPENV *env);
DISPENV *GetDispEnv(DISPENV *env);
int SetDefDispEnv(DISPENV *env, int x, int y, int w, int h);
int PutDrawEnv(const DRAWENV *env);
DRAWENV *SetDefDrawEnv(DRAWENV *env, int x, int y, int w, int h);
int SetDrawEnv(DR_ENV *p, const DRAWENV *env);
void SetDrawMode(DR_MODE *p, int dfe, int dtd, int tpage, const RECT *tw);
void DrawOTag(const RefX_OTTag *ot);
void DrawOTagEnv(const RefX_OTTag *ot, const DRAWENV *env);
void DrawPrim(const RefX_OTTag *p);

// The current draw environment and the two display environments (latest given, presented).
DRAWENV *RefX_CurrentDrawEnv(void);
const DISPENV *RefX_PresentedDispEnv(void);
// 1 while SetDispMask(0) suppresses drawing.
int RefX_DisplayMasked(void);

// The environments as a machine snapshot keeps them. Whether a PutDispEnv flips buffers is told
// by the one set before it, so a machine moved back to an earlier frame takes them back too:
// else the first flip of the frames run again reads as a repeat and presents the buffer being
// drawn.
struct RefX_DisplayEnvs {
    DISPENV disp_latest, disp_presented;
    DRAWENV draw_env;
    int32_t display_masked;
};
void RefX_SaveDisplayEnvs(RefX_DisplayEnvs *out);
void RefX_LoadDisplayEnvs(const RefX_DisplayEnvs *in);

// PsyQ primitive and ordering-table helpers over host packets.
void ClearOTag(RefX_OTTag *ot, int n);
void ClearOTagR(RefX_OTTag *ot, int n);
void TermPrim(RefX_OTTag *p);
void AddPrim(RefX_OTTag *entry, RefX_OTTag *p);
void AddPrims(RefX_OTTag *entry, RefX_OTTag *first, RefX_OTTag *last);
void SetPolyF4(RefX_OTTag *p);
void SetPolyFT4(RefX_OTTag *p);
void SetPolyG4(RefX_OTTag *p);
void SetPolyGT4(RefX_OTTag *p);
void SetSprt(RefX_OTTag *p);
void SetSprt8(RefX_OTTag *p);
void SetSprt16(RefX_OTTag *p);
void SetTile(RefX_OTTag *p);
void SetLineF3(RefX_OTTag *p);
void SetSemiTrans(RefX_OTTag *p, int on);
void SetShadeTex(RefX_OTTag *p, int on);
void SetDrawTPage(RefX_OTTag *p, int dfe, int dtd, int tpage);
void SetDrawArea(RefX_OTTag *p, const RECT *r);
void SetDrawMove(RefX_OTTag *p, const RECT *r, int x, int y);
void SetDrawLoad(RefX_OTTag *p, const RECT *r);
uint16_t GetTPage(int tp, int abr, int x, int y);
uint16_t GetClut(int x, int y);
uint16_t LoadTPage(const uint16_t *pixels, int tp, int abr, int x, int y, int w, int h);
uint16_t LoadClut(const uint16_t *clut, int x, int y);
uint16_t LoadClut2(const uint16_t *clut, int x, int y);
void SetHostTexturePrim(RefX_OTTag *p, uint32_t id, int w, int h);
void SetDebugLabelPrim(RefX_OTTag *p, const char *label);

// The SDK's debug font. FntLoad puts the font image at (tx, ty) and its CLUT 32 rows below it,
// and closes every stream; FntOpen gives a stream index (or -1 when all 8 are open); FntPrint
// appends to the last opened stream and returns its text length; FntFlush draws every stream
// at once and empties it.
void FntLoad(int tx, int ty);
int FntOpen(int x, int y, int w, int h, int isbg, int n);
int FntPrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void FntFlush(void);

struct RefX_TIMImage {
    uint32_t flags;
    const RECT *clut_rect;       // null without a CLUT
    const uint16_t *clut_data;
    const RECT *pixel_rect;
    const uint16_t *pixel_data;
};
// 1 when the id byte is not 0x10, 2 when the version byte is not 0, else 0 with out filled.
int RefX_ReadTIM(const uint32_t *tim, RefX_TIMImage *out);
