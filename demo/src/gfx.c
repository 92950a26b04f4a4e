/* Drawing: two display buffers, one ordering table and primitive area per buffer, the text
   font and the frame tick (two VBLs per frame, the frame submitted on the second). The
   game's primitive cursor, ordering table and draw buffers live where the program's game
   profile finds them (layout/profile.txt), so every packet the demo draws sits in records the
   program's render paths read. */
#include "demo/src/demo.h"
#include "demo/src/demo_font.h"

#define PRIM_BYTES 24576
#define SPILL_BYTES 2048
#define FONT_X 768
#define FONT_Y 0
#define FONT_TPAGE ((2 << 7) | (FONT_X >> 6))

/* The primitive area ends in a spill the dense scene's overrun lands in (dense.c), so the
   ordering table after it stays whole. */
typedef struct {
    u32 prims[PRIM_BYTES / 4];
    u32 spill[SPILL_BYTES / 4];
    u32 ot[OT_ENTRIES][2];
} FrameBuffer;

static FrameBuffer s_fb[2];
static int s_cur;

u8 *g_prim_end __attribute__((section(".profile_800756FC")));
u8 *g_prim_cursor __attribute__((section(".profile_800757B0")));
u32 (*g_ot)[2] __attribute__((section(".profile_80075820")));
DrawBuffer *g_drawbuf __attribute__((section(".profile_80075888")));
DrawBuffer g_drawbufs[2] __attribute__((section(".profile_80076EE0")));

static u16 __attribute__((aligned(4))) s_font_pixels[FONT_PAGE_W * FONT_PAGE_H];

__attribute__((optimize("no-tree-loop-distribute-patterns")))
void *memset(void *dst, int value, __SIZE_TYPE__ n)
{
    u8 *p = dst;
    while (n--)
        *p++ = (u8)value;
    return dst;
}

static int glyph_index(char c)
{
    if (c >= 'a' && c <= 'z')
        c = (char)(c - 'a' + 'A');
    for (int i = 0; k_glyph_chars[i]; i++)
        if (k_glyph_chars[i] == c)
            return i;
    return -1;
}

static void font_upload(void)
{
    demo_font_page(s_font_pixels);
    RECT r = {FONT_X, FONT_Y, FONT_PAGE_W, FONT_PAGE_H};
    LoadImage(&r, (u32 *)s_font_pixels);
    DrawSync(0);
}

/* The moby class table: entry N points at model N. The font's characters are models as the
   game keeps its 3D text: digits 260..269, letters 426..451, '/' 277 and '.' 327. Each model
   is a box per lit glyph pixel (30 units a pixel, x 0..90, y -150 (top) .. 0, z 0..16): a
   header word (vertex count, face count, bit 31 set), the vertex list's address at +4 and the
   face list's at +12; vertices of 3 bytes (z / 2 in the low byte, x from bit 7, y from bit 15),
   faces of two words (indices at bits 23, 16, 9 and 2; normal x, y, z in bytes 2, 1, 3). */
void *g_class_table[452] __attribute__((section(".profile_80076378")));

#define FONT_MODEL_POOL 32768
static u32 s_font_models[FONT_MODEL_POOL / 4];

static int font_model_number(char c)
{
    if (c >= '0' && c <= '9')
        return 260 + (c - '0');
    if (c >= 'A' && c <= 'Z')
        return 426 + (c - 'A');
    if (c == '/')
        return 277;
    if (c == '.')
        return 327;
    return -1;
}

static void font_models_init(void)
{
    static const u8 corners_of_face[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2},
                                             {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7}};
    static const s8 normal_of_face[6][3] = {{0, 0, 127},  {0, 0, -127}, {-127, 0, 0},
                                            {127, 0, 0},  {0, -127, 0}, {0, 127, 0}};
    u32 used = 0;
    for (int g = 0; k_glyph_chars[g]; g++) {
        const int model = font_model_number(k_glyph_chars[g]);
        if (model < 0)
            continue;
        int lit = 0;
        for (int b = 0; b < 15; b++)
            lit += (k_glyphs[g] >> b) & 1;
        const u32 verts = 8u * (u32)lit, faces = 6u * (u32)lit;
        const u32 vert_words = (3u * verts + 3u) / 4u;
        const u32 words = 4u + vert_words + 2u * faces;
        if (used + words > FONT_MODEL_POOL / 4)
            break;
        u32 *m = &s_font_models[used];
        u8 *vb = (u8 *)&m[4];
        u32 *fw = &m[4 + vert_words];
        u32 nv = 0, nf = 0;
        for (int row = 0; row < 5; row++)
            for (int col = 0; col < 3; col++) {
                if (!((k_glyphs[g] >> ((4 - row) * 3 + (2 - col))) & 1))
                    continue;
                const u32 base = nv;
                for (int c = 0; c < 8; c++) {
                    const s32 x = (col + (c & 1)) * 30, y = -150 + (row + ((c >> 1) & 1)) * 30;
                    const s32 z = (c & 4) ? 0 : 16;
                    const u32 w = ((u32)(z / 2) & 0xFFu) | ((u32)x & 0x1FFu) << 7 | ((u32)y & 0x1FFu) << 15;
                    vb[3 * nv] = (u8)w;
                    vb[3 * nv + 1] = (u8)(w >> 8);
                    vb[3 * nv + 2] = (u8)(w >> 16);
                    nv++;
                }
                for (int f = 0; f < 6; f++) {
                    const u8 *k = corners_of_face[f];
                    fw[2 * nf] = (base + k[0]) << 23 | (base + k[1]) << 16 | (base + k[2]) << 9 |
                                 (base + k[3]) << 2;
                    fw[2 * nf + 1] = (u32)(u8)normal_of_face[f][0] << 16 |
                                     (u32)(u8)normal_of_face[f][1] << 8 |
                                     (u32)(u8)normal_of_face[f][2] << 24;
                    nf++;
                }
            }
        m[0] = 0x80000000u | nf << 8 | nv;
        m[1] = (u32)vb;
        m[2] = 0;
        m[3] = (u32)fw;
        g_class_table[model] = m;
        used += words;
    }
}

void gfx_init(void)
{
    font_models_init();
    for (int i = 0; i < 2; i++) {
        int disp_y = i ? 240 : 0, draw_y = i ? 0 : 240;
        SetDefDispEnv(&g_drawbufs[i].disp, 0, disp_y, 320, 240);
        SetDefDrawEnv(&g_drawbufs[i].draw, 0, draw_y, 320, 240);
        g_drawbufs[i].draw.isbg = 1;
        g_drawbufs[i].draw.dtd = 1;
    }
    s_cur = 0;
    font_upload();
    SetDispMask(1);
}

void gfx_begin(u8 r, u8 g, u8 b)
{
    FrameBuffer *fb = &s_fb[s_cur];
    for (int i = 0; i < OT_ENTRIES; i++)
        fb->ot[i][0] = fb->ot[i][1] = 0;
    g_ot = fb->ot;
    g_prim_cursor = (u8 *)fb->prims;
    g_prim_end = g_prim_cursor + PRIM_BYTES;
    g_drawbuf = &g_drawbufs[s_cur];
    g_drawbuf->draw.r0 = r;
    g_drawbuf->draw.g0 = g;
    g_drawbuf->draw.b0 = b;
}

void *gfx_alloc(unsigned bytes)
{
    bytes = (bytes + 3) & ~3u;
    if (g_prim_cursor > g_prim_end || (unsigned)(g_prim_end - g_prim_cursor) < bytes)
        return 0;
    void *p = g_prim_cursor;
    g_prim_cursor += bytes;
    return p;
}

/* The newest packet of an entry is drawn first of it, as with the SDK's AddPrim. */
void gfx_link(int entry, void *prim, int words)
{
    u32 *e = g_ot[entry], *p = prim;
    p[0] = ((u32)words << 24) | (e[1] ? e[1] & 0x00FFFFFF : 0x00FFFFFF);
    if (!e[1])
        e[0] = (u32)p;
    e[1] = (u32)p;
}

void gfx_add(int depth, void *prim, int words)
{
    if (depth < 0)
        depth = 0;
    if (depth >= OT_LEN)
        depth = OT_LEN - 1;
    gfx_link(depth, prim, words);
}

/* The list DrawOTag takes: each entry's packets in their order, from the last entry to the
   first, the last packet ending it. An entry with either word 0 holds nothing; a table with
   no packet at all gives a lone end tag. */
u32 *gfx_chain(void)
{
    static u32 s_empty = 0x00FFFFFF;
    u32 *head = 0, *tail = 0;
    for (int i = OT_ENTRIES - 1; i >= 0; i--) {
        u32 *last = (u32 *)g_ot[i][0], *first = (u32 *)g_ot[i][1];
        if (!last || !first)
            continue;
        if (tail)
            *tail = (*tail & 0xFF000000u) | ((u32)first & 0x00FFFFFF);
        else
            head = first;
        tail = last;
    }
    if (!tail)
        return &s_empty;
    *tail |= 0x00FFFFFF;
    return head;
}

/* After the main loop's wait: the finished frame is shown and the next one drawn into the
   other buffer. */
void gfx_end(void)
{
    DrawBuffer *db = &g_drawbufs[s_cur];
    PutDispEnv(&db->disp);
    PutDrawEnv(&db->draw);
    DrawOTag(gfx_chain());
    s_cur ^= 1;
    g_game.frame++;
}

void gfx_number(char *out, u32 value)
{
    char tmp[11];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *out++ = tmp[--n];
    *out = 0;
}

/* Text as 8 x 12 sprites over the font page, in front of everything (depth 0). */
void gfx_text(int x, int y, const char *text, u8 r, u8 g, u8 b)
{
    for (; *text; text++, x += FONT_CELL_W) {
        int gi = glyph_index(*text);
        if (gi < 0)
            continue;
        u32 *p = gfx_alloc(5 * 4);
        if (!p)
            return;
        p[1] = 0x64000000u | ((u32)b << 16) | ((u32)g << 8) | r;
        p[2] = ((u32)(u16)y << 16) | (u16)x;
        p[3] = (u32)((gi / FONT_COLS) * FONT_CELL_H) << 8 | (u32)((gi % FONT_COLS) * FONT_CELL_W);
        p[4] = ((u32)FONT_CELL_H << 16) | FONT_CELL_W;
        gfx_add(0, p, 4);
    }
    DR_MODE *mode = gfx_alloc(sizeof(DR_MODE));
    if (!mode)
        return;
    RECT no_window = {0, 0, 0, 0};
    SetDrawMode(mode, 0, 0, FONT_TPAGE, &no_window);
    gfx_add(0, mode, 2);
}

/* The interface's entry keeps its packets in the order they are added, as the game's routine
   that adds one interface primitive links them. */
void gfx_hud_link(void *prim)
{
    u32 *e = g_ot[0], *p = prim;
    p[0] = (p[0] & 0xFF000000u) | 0x00FFFFFF;
    if (!e[0]) {
        e[0] = e[1] = (u32)p;
        return;
    }
    u32 *last = (u32 *)e[0];
    *last = (*last & 0xFF000000u) | ((u32)p & 0x00FFFFFF);
    e[0] = (u32)p;
}

/* A line of interface text: its draw mode over the font page, then one 8 x 12 sprite per
   character, each packet with its length passed to the routine that adds one interface
   primitive. */
void gfx_hud_text(int x, int y, const char *text, u8 r, u8 g, u8 b)
{
    DR_MODE *mode = gfx_alloc(sizeof(DR_MODE));
    if (!mode)
        return;
    RECT no_window = {0, 0, 0, 0};
    SetDrawMode(mode, 0, 0, FONT_TPAGE, &no_window);
    mode->tag = 2u << 24;
    func_800168DC(mode);
    for (; *text; text++, x += FONT_CELL_W) {
        int gi = glyph_index(*text);
        if (gi < 0)
            continue;
        u32 *p = gfx_alloc(5 * 4);
        if (!p)
            return;
        p[0] = 4u << 24;
        p[1] = 0x64000000u | ((u32)b << 16) | ((u32)g << 8) | r;
        p[2] = ((u32)(u16)y << 16) | (u16)x;
        p[3] = (u32)((gi / FONT_COLS) * FONT_CELL_H) << 8 | (u32)((gi % FONT_COLS) * FONT_CELL_W);
        p[4] = ((u32)FONT_CELL_H << 16) | FONT_CELL_W;
        func_800168DC(p);
    }
}

/* A 16-bit TIM without a colour table: {id 0x10, flags 2, block {length, x, y, w, h, pixels}}.
   Returns 0 and the texture page, or -1 for anything else or a file shorter than it says. */
int gfx_load_tim(const u8 *tim, unsigned size, u16 *tpage_out)
{
    const u32 *w = (const u32 *)tim;
    if (size < 20 || w[0] != 0x10 || w[1] != 2)
        return -1;
    u32 block = w[2];
    const u16 *h = (const u16 *)(tim + 12);
    RECT r = {(s16)h[0], (s16)h[1], (s16)h[2], (s16)h[3]};
    if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.x + r.w > 1024 || r.y + r.h > 512)
        return -1;
    if (block != 12 + (u32)r.w * (u32)r.h * 2 || block > size - 8)
        return -1;
    LoadImage(&r, (u32 *)(tim + 20));
    DrawSync(0);
    *tpage_out = (u16)((2 << 7) | ((r.y & 0x100) >> 4) | ((r.x & 0x3FF) >> 6));
    return 0;
}
