/* The title's scene (see title_scene.h). Everything sits at view depth 1024 under the GTE's
   H of 256, so one screen pixel is four units and whole pixels land on whole units. */
#include "demo/src/title_scene.h"
/* the glyphs alone; the font page is the boot executable's */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "demo/src/demo_font.h"
#pragma GCC diagnostic pop
#include "demo/src/gte.h"
#include "demo/src/hero.h"
#include "demo/src/moby.h"
#include "demo/src/sky.h"
#include "demo/src/camera.h"
#include "demo/src/text.h"

extern void *g_class_table[452];

#define DEPTH 1024
/* A screen point's view coordinates at DEPTH. */
#define VIEW_X(sx) (((sx) - 160) * 4)
#define VIEW_Y(sy) (((sy) - 120) * 4)

/* ---- the sky band ---- */

/* Three sectors side by side, each a quad of two faces as the GPU splits a G4, (0, 1, 2) and
   (1, 2, 3): the middle one the old gradient's screen rectangle and its corner colours, the
   outer ones 256 pixels beyond each side, coloured by extending the gradient's two planes
   (clamped at 0). */
#define BAND_SECTORS 3
#define SECTOR_WORDS (SKY_HEADER_BYTES / 4 + 4 + 4 + 2 * 2)
static const s16 k_band_x[BAND_SECTORS + 1] = {-256, 0, 320, 576};
static const u32 k_band_colours[BAND_SECTORS][4] = {
    {0x400000u, 0x400000u, 0x100000u, 0x100000u},
    {0x400000u, 0x400000u, 0x100000u, 0x000040u},
    {0x400000u, 0x330033u, 0x000040u, 0x000073u},
};
static u32 s_sectors[BAND_SECTORS][SECTOR_WORDS];
static u32 s_sector_table[BAND_SECTORS];

static u32 pack(s32 lo, s32 hi) { return (u16)lo | ((u32)(u16)hi << 16); }

static void band_generate(void)
{
    const s32 y0 = VIEW_Y(0), y1 = VIEW_Y(240);
    for (int s = 0; s < BAND_SECTORS; s++) {
        u32 *w = s_sectors[s];
        const s32 x0 = VIEW_X(k_band_x[s]), x1 = VIEW_X(k_band_x[s + 1]);
        const s32 xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
        w[0] = pack((x0 + x1) / 2, (y0 + y1) / 2);
        w[1] = pack(256, DEPTH);
        w[2] = pack(x1, y1);
        w[3] = pack(4, DEPTH);
        w[4] = 2u | 4u << 16;
        w[5] = (u32)s;
        u32 *vert = w + SKY_HEADER_BYTES / 4, *colour = vert + 4, *face = colour + 4;
        for (int v = 0; v < 4; v++) {
            vert[v] = (u32)(x1 - xs[v]) << 10 | (u32)(y1 - ys[v]);
            colour[v] = k_band_colours[s][v];
        }
        face[0] = face[1] = 0u << 22 | 1u << 12 | 2u << 2;
        face[2] = face[3] = 1u << 22 | 2u << 12 | 3u << 2;
        s_sector_table[s] = (u32)w;
    }
    memset(&g_Cyclorama, 0, sizeof g_Cyclorama);
    g_Cyclorama.sectors = (u32)s_sector_table;
    g_Cyclorama.back_colour = TITLE_BACK_COLOUR;
    g_Cyclorama.count = BAND_SECTORS;
    g_far_colour = 0;
    g_sky_fade = 0;
    sky_set_draw_only(1);
}

/* ---- the classes ---- */

/* A full vertex word: z in bits 21-31, x in 11-21, y / 2 in 0-11 (bit 0 clear: no delta code
   follows). Neighbouring fields share a bit, so y goes to a multiple of 4, x to the parity
   y's sign gives, z to the parity x's sign gives: less than a pixel at the title's depth. */
static u32 full_word(s32 x, s32 y, s32 z)
{
    y = (y >= 0 ? y + 2 : y - 1) / 4 * 4;
    if ((x & 1) != (y < 0))
        x += 1;
    if ((z & 1) != (x < 0))
        z += 1;
    return (u32)z << 21 | ((u32)x & 0x7FFu) << 11 | ((u32)(y / 2) & 0xFFFu);
}

static void header_init(MobyAnimHeader *h, const u32 *stream, int verts, const u32 *faces,
                        const u32 *colours, int ncolours, int radius)
{
    memset(h, 0, sizeof *h);
    h->frames = 1;
    h->colours = (u16)ncolours;
    h->scale = 2;   /* model units are view units */
    h->radius = (u8)radius;
    h->verts = h->far_verts = (u8)verts;
    h->near_faces = h->far_faces = faces;
    h->near_colours = h->far_colours = colours;
    h->frame[0].stream = stream;
    h->frame[0].words = (u32)verts << 24;
}

/* The star: five arms of a tip and two inner corners each, the old star's points at four
   units a pixel, each arm one two-sided gouraud triangle (tip, left, right) in the old colours. */
#define STAR_ARMS 5
#define STAR_VERTS (3 * STAR_ARMS)
typedef struct {
    MobyClassModel model;
    MobyAnimHeader anim;
    u32 stream[STAR_VERTS];
    u32 faces[1 + 2 * STAR_ARMS];
    u32 colours[3];
} StarClass;
static StarClass s_star;

static void star_generate(void)
{
    static const u32 colours[3] = {0x0000FF, 0x00FF00, 0xFF0000};
    for (int arm = 0; arm < STAR_ARMS; arm++) {
        const int a = arm * 51;
        const int angle[3] = {a, a - 20, a + 20}, radius[3] = {160, 48, 48};
        for (int k = 0; k < 3; k++)
            s_star.stream[3 * arm + k] =
                full_word(isin(angle[k]) * radius[k] / 4096, -icos(angle[k]) * radius[k] / 4096, 0);
        const u32 v = 3u * (u32)arm;
        s_star.faces[1 + 2 * arm] = v << 22 | (v + 1) << 13 | (v + 2) << 4 | 1u;
        const u32 c0 = 4u * (u32)(arm % 3), c1 = 4u * (u32)((arm + 1) % 3), c2 = 4u * (u32)((arm + 2) % 3);
        s_star.faces[2 + 2 * arm] = c0 << 17 | c1 << 8 | c2 >> 1;
    }
    s_star.faces[0] = 8 * STAR_ARMS;
    for (int c = 0; c < 3; c++)
        s_star.colours[c] = colours[c];
    header_init(&s_star.anim, s_star.stream, STAR_VERTS, s_star.faces, s_star.colours, 3, 10);
    memset(&s_star.model, 0, sizeof s_star.model);
    s_star.model.anims[0] = &s_star.anim;
    g_class_table[TITLE_STAR_CLASS] = &s_star.model;
}

/* A glyph's moby form: a two-sided quad per lit pixel of the 3 x 5 glyph, two pixels (eight
   units) a glyph pixel as the sprite font's, on the corners they use of the 4 x 6 lattice
   (origin the top left corner); animation 0 in the title's colour, 1 in the white of "PRESS
   START" (the sprite font's white texels showed their colours doubled: 255, 255, 240 and
   white). */
#define GLYPHS (sizeof(k_glyphs) / sizeof(k_glyphs[0]))
#define GLYPH_PIXEL 8
#define GLYPH_QUADS 15
#define GLYPH_CORNERS 24
enum { TEXT_GOLD, TEXT_GREY };
typedef struct {
    MobyClassModel model;
    MobyAnimHeader anims[2];
    u32 stream[GLYPH_CORNERS];
    u32 faces[1 + 3 * GLYPH_QUADS];
} GlyphClass;
static GlyphClass s_glyphs[GLYPHS];
static u32 s_text_colours[2] = {0xF0FFFFu, 0xFFFFFFu};

static int glyph_model(char c)
{
    if (c >= '0' && c <= '9')
        return 260 + (c - '0');
    if (c >= 'A' && c <= 'Z')
        return 426 + (c - 'A');
    return c == '/' ? 277 : c == '.' ? 327 : -1;
}

static void glyph_generate(GlyphClass *g, unsigned bits)
{
    s8 corner[6][4];
    memset(corner, -1, sizeof corner);
    int nv = 0, nq = 0;
    u32 *f = g->faces + 1;
    for (int row = 0; row < 5; row++)
        for (int col = 0; col < 3; col++) {
            if (!((bits >> ((4 - row) * 3 + (2 - col))) & 1))
                continue;
            u32 idx[4];
            for (int k = 0; k < 4; k++) {
                const int cy = row + (k >> 1), cx = col + (k & 1);
                if (corner[cy][cx] < 0) {
                    corner[cy][cx] = (s8)nv;
                    g->stream[nv++] = full_word(cx * GLYPH_PIXEL, cy * GLYPH_PIXEL, 0);
                }
                idx[k] = (u32)corner[cy][cx];
            }
            f[0] = 0x80000000u | idx[0] << 22 | idx[1] << 13 | idx[2] << 4 | 1u;
            f[1] = 0;
            f[2] = idx[3] << 2;
            f += 3;
            nq++;
        }
    g->faces[0] = 12u * (u32)nq;
    for (int a = 0; a < 2; a++)
        header_init(&g->anims[a], g->stream, nv, g->faces, &s_text_colours[a], 1, 3);
    memset(&g->model, 0, sizeof g->model);
    g->model.anims[0] = &g->anims[TEXT_GOLD];
    g->model.anims[1] = &g->anims[TEXT_GREY];
}

static void glyphs_set(int on)
{
    for (unsigned i = 0; i < GLYPHS; i++) {
        const int model = glyph_model(k_glyph_chars[i]);
        u32 *m = model < 0 ? 0 : g_class_table[model];
        if (!m)
            continue;
        if (on)
            glyph_generate(&s_glyphs[i], k_glyphs[i]);
        m[MOBY_GLYPH_FORM_WORD] = on ? (u32)&s_glyphs[i].model : 0;
    }
}

/* ---- the pool ---- */

/* The text area's records, then the star, then the end marker. */
#define TEXT_SLOTS TEXT_MAX_CHARS
static MobyObject s_pool[TEXT_SLOTS + 2];
#define STAR (&s_pool[TEXT_SLOTS])

/* The sprite text's cells were 8 pixels apart, their glyphs one pixel in: "TINDREL DEMO"
   from (112, 60), "PRESS START" from (116, 200). */
#define TEXT_STEP (4 * 4 * 8)
static const s32 k_title_at[3] = {4 * DEPTH, -4 * VIEW_X(113), -4 * VIEW_Y(61)};
static const s32 k_press_at[3] = {4 * DEPTH, -4 * VIEW_X(117), -4 * VIEW_Y(201)};

void title_scene_enter(void)
{
    hero_sine_fill();
    memset(&g_Camera, 0, sizeof g_Camera);
    sky_set_camera(0);
    band_generate();
    star_generate();
    glyphs_set(1);
    memset(s_pool, 0, sizeof s_pool);
    MobyObject *star = STAR;
    star->cls = TITLE_STAR_CLASS;
    star->pos[0] = 4 * DEPTH;
    star->pos[1] = 0;
    star->pos[2] = -4 * VIEW_Y(150);
    star->state = 1;
    star->lod = 63;
    star->range = 16;
    star->scale = 32;
    s_pool[TEXT_SLOTS + 1].state = 0xFF;
    text_area_set(STAR, TEXT_SLOTS);
    memset(&g_moby_list, 0, sizeof g_moby_list);
    g_moby_fog = 0;
    moby_set_regular_only(1);
    g_moby_pool = s_pool;
}

void title_scene_frame(u32 frame, int press)
{
    /* no subject: the unturned camera at the origin, the state word 0 */
    func_80037BD4(0);
    camera_matrices(1);
    gte_ctc2(160u << 16, 24);
    gte_ctc2(120u << 16, 25);
    gte_ctc2(256, 26);
    sky_call(SKY_NO_GROUP);
    text_frame_mark();
    text_print_a("TINDREL DEMO", k_title_at, TEXT_STEP, TEXT_GOLD);
    if (press)
        text_print_b("PRESS START", k_press_at, TEXT_STEP, TEXT_GREY);
    STAR->angles = frame * 2 & 0xFF;
    /* the draw list holds 13 records: the rest of the pool in a second call */
    g_moby_pool = s_pool;
    func_8001F798();
    for (int calls = 1; g_moby_resume && calls < 4; calls++) {
        g_moby_pool = g_moby_resume;
        func_8001F798();
    }
    g_moby_pool = s_pool;
}

void title_scene_leave(void)
{
    g_moby_pool = 0;
    moby_set_regular_only(0);
    memset(&g_moby_list, 0, sizeof g_moby_list);
    text_area_clear();
    glyphs_set(0);
    g_class_table[TITLE_STAR_CLASS] = 0;
    memset(&g_Cyclorama, 0, sizeof g_Cyclorama);
    sky_set_draw_only(0);
    memset(&g_Camera, 0, sizeof g_Camera);
    memset(g_sine_table, 0, sizeof g_sine_table);
}
