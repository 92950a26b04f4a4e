// refcore/refx_prims.cpp: the PsyQ primitive and ordering-table helpers over host packets,
// and the TIM header reader.
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_internal.h"
#include <cstring>

// Builds GPU packets in host memory and links them into ordering tables, which are singly linked
// lists of tags ending at RefX_OTTerminator(). A setter writes the packet's length in 32-bit words
// and its command; AddPrim or AddPrims then splices the packet in behind a table entry that
// ClearOTag or ClearOTagR has prepared. The polygon, sprite, tile and line setters replace the
// whole code byte at offset 15, so SetSemiTrans and SetShadeTex, which flip single bits there,
// have to come after them. RefX_ReadTIM stands apart: it only locates the parts of a TIM image.
static void set_len_code(RefX_OTTag *p, int len, uint8_t code)
{
    p->len = (uint16_t)len;
    ((uint8_t *)p)[15] = code;
}

void ClearOTag(RefX_OTTag *ot, int n)
{
    for (int i = 0; i < n; i++) {
        ot[i].next = i + 1 < n ? &ot[i + 1] : RefX_OTTerminator();
        ot[i].len = 0;
        ot[i].pgxp = 0xFFFF;
    }
}

// Links backwards, so a walk starts at the last entry: with n = 3 it goes ot[2], ot[1], ot[0],
// terminator.
void ClearOTagR(RefX_OTTag *ot, int n)
{
    for (int i = 0; i < n; i++) {
        ot[i].next = i == 0 ? RefX_OTTerminator() : &ot[i - 1];
        ot[i].len = 0;
        ot[i].pgxp = 0xFFFF;
    }
}

void TermPrim(RefX_OTTag *p) { p->next = RefX_OTTerminator(); }

void AddPrim(RefX_OTTag *entry, RefX_OTTag *p)
{
    // The old successor is saved before the entry is overwritten, so the primitive added last is
    // met first.
    p->next = entry->next;
    entry->next = p;
    p->pgxp = (uint16_t)PGXP_GetIndex(1);
    if (g_RefX_RenderProbe == 1) g_RefX_ProbeCounts.add_prim++;
}

// The packets from first to last must already be linked; their PGXP tags stay as they are.
void AddPrims(RefX_OTTag *entry, RefX_OTTag *first, RefX_OTTag *last)
{
    last->next = entry->next;
    entry->next = first;
    if (g_RefX_RenderProbe == 1) g_RefX_ProbeCounts.add_prims++;
}

void SetPolyF4(RefX_OTTag *p) { set_len_code(p, 5, 0x28); }
void SetPolyFT4(RefX_OTTag *p) { set_len_code(p, 9, 0x2C); }
void SetPolyG4(RefX_OTTag *p) { set_len_code(p, 8, 0x38); }
void SetPolyGT4(RefX_OTTag *p) { set_len_code(p, 12, 0x3C); }
void SetSprt(RefX_OTTag *p) { set_len_code(p, 4, 0x64); }
void SetSprt8(RefX_OTTag *p) { set_len_code(p, 3, 0x74); }
void SetSprt16(RefX_OTTag *p) { set_len_code(p, 3, 0x7C); }
void SetTile(RefX_OTTag *p) { set_len_code(p, 3, 0x60); }

void SetLineF3(RefX_OTTag *p)
{
    set_len_code(p, 5, 0x48);
    // A polyline carries no vertex count, so this end word closes it, as the fifth of the five
    // words.
    RefX_PacketWords(p)[4] = 0x55555555u;
}

void SetSemiTrans(RefX_OTTag *p, int on)
{
    uint8_t &code = ((uint8_t *)p)[15];
    code = on ? (uint8_t)(code | 2) : (uint8_t)(code & ~2);
}

void SetShadeTex(RefX_OTTag *p, int on)
{
    uint8_t &code = ((uint8_t *)p)[15];
    code = on ? (uint8_t)(code | 1) : (uint8_t)(code & ~1);
}

void SetDrawTPage(RefX_OTTag *p, int dfe, int dtd, int tpage)
{
    p->len = 1;
    // The mask 0x9FF drops bits 9 and 10 of tpage, leaving them to dtd and dfe alone.
    RefX_PacketWords(p)[0] =
        0xE1000000u | (tpage & 0x9FF) | (dtd ? 0x200u : 0u) | (dfe ? 0x400u : 0u);
}

void SetDrawArea(RefX_OTTag *p, const RECT *r)
{
    uint32_t *w = RefX_PacketWords(p);
    p->len = 2;
    w[0] = 0xE3000000u | (uint32_t)(r->y & 0x3FF) << 10 | (uint32_t)(r->x & 0x3FF);
    w[1] = 0xE4000000u | (uint32_t)((r->y + r->h) & 0x3FF) << 10 | (uint32_t)((r->x + r->w) & 0x3FF);
}

void SetDrawMove(RefX_OTTag *p, const RECT *r, int x, int y)
{
    uint32_t *w = RefX_PacketWords(p);
    p->len = r->w == 0 || r->h == 0 ? 0 : 5;
    w[0] = 0x01000000u;
    w[1] = 0x80000000u;
    w[2] = (uint32_t)(uint16_t)r->y << 16 | (uint16_t)r->x;
    w[3] = (uint32_t)(uint16_t)y << 16 | (uint16_t)x;
    w[4] = (uint32_t)(uint16_t)r->h << 16 | (uint16_t)r->w;
}

void SetDrawLoad(RefX_OTTag *p, const RECT *r)
{
    uint32_t *w = RefX_PacketWords(p);
    const int pixels = r->w * r->h;
    if (r->w <= 0 || r->h <= 0 || pixels > 24) {
        p->len = 0;
        return;
    }
    // Two 16-bit pixels share a word, rounded up: 5 x 3 = 15 pixels give n = 8, the closing word
    // at w[11] and a length of 12. The caller fills w[3] to w[10].
    const int n = (pixels + 1) / 2;
    w[0] = 0xA0000000u;
    w[1] = (uint32_t)(uint16_t)r->y << 16 | (uint16_t)r->x;
    w[2] = (uint32_t)(uint16_t)r->h << 16 | (uint16_t)r->w;
    w[3 + n] = 0x01000000u;
    p->len = (uint16_t)(n + 4);
}

uint16_t GetTPage(int tp, int abr, int x, int y)
{
    // Example: tp 1, abr 0, x 640, y 256 gives 0x80 | 0x10 | 0xA = 0x9A.
    return (uint16_t)(((tp & 3) << 7) | ((abr & 3) << 5) | ((y >> 4) & 0x10) | ((y << 2) & 0x800) |
                      ((x >> 6) & 0xF));
}

uint16_t GetClut(int x, int y) { return (uint16_t)((y << 6) | ((x >> 4) & 0x3F)); }

uint16_t LoadTPage(const uint16_t *pixels, int tp, int abr, int x, int y, int w, int h)
{
    // VRAM widths count 16-bit units: 64 texels take 16 units at tp 0 and 32 at tp 1.
    const int pw = tp == 0 ? w / 4 : tp == 1 ? w / 2 : w;
    const RECT r = {(int16_t)x, (int16_t)y, (int16_t)pw, (int16_t)h};
    LoadImage(&r, pixels);
    return GetTPage(tp, abr, x, y);
}

uint16_t LoadClut(const uint16_t *clut, int x, int y)
{
    const RECT r = {(int16_t)x, (int16_t)y, 256, 1};
    LoadImage(&r, clut);
    return GetClut(x, y);
}

uint16_t LoadClut2(const uint16_t *clut, int x, int y)
{
    const RECT r = {(int16_t)x, (int16_t)y, 16, 1};
    LoadImage(&r, clut);
    return GetClut(x, y);
}

void SetHostTexturePrim(RefX_OTTag *p, uint32_t id, int w, int h)
{
    uint32_t *words = RefX_PacketWords(p);
    p->len = 2;
    words[0] = 0xB1000000u | (id & 0xFFFFFF);
    words[1] = (uint32_t)(h & 0xFFF) << 16 | (uint32_t)(w & 0xFFF);
}

void SetDebugLabelPrim(RefX_OTTag *p, const char *label)
{
    uint32_t *words = RefX_PacketWords(p);
    // Only the pointer travels in the packet, so the text must outlive the packet's use.
    const uint64_t ptr = (uint64_t)(uintptr_t)label;
    p->len = 3;
    words[0] = 0xB2000000u;
    words[1] = (uint32_t)ptr;
    words[2] = (uint32_t)(ptr >> 32);
}

int RefX_ReadTIM(const uint32_t *tim, RefX_TIMImage *out)
{
    if ((tim[0] & 0xFF) != 0x10) return 1;
    if (((tim[0] >> 8) & 0xFF) != 0) return 2;
    memset(out, 0, sizeof *out);
    out->flags = tim[1];
    const uint32_t *p = tim + 2;
    if (out->flags & 8) {
        out->clut_rect = (const RECT *)(p + 1);
        out->clut_data = (const uint16_t *)(p + 3);
        // A 16-colour block is 12 + 32 = 44 bytes, so p moves on 11 words.
        p += p[0] / 4; // the block's length word covers the block
    }
    out->pixel_rect = (const RECT *)(p + 1);
    out->pixel_data = (const uint16_t *)(p + 3);
    return 0;
}
