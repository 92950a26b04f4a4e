/* The hero stage's records, its model generator and the hero draw (see hero.h). The body and
   the head share one model: the body's vertices first, then the head's; the head hangs from
   the body's attach vertex and turns by its own angle word. Every vertex goes through the GTE
   (RTPT) with its part's matrix and translation. */
#include "demo/src/hero.h"
#include "demo/src/gte.h"
#include "demo/src/sky.h"

HeroRecord g_Kelto __attribute__((section(".profile_80078A58")));
HeroPart g_hero_parts[HERO_PARTS] __attribute__((section(".profile_800715F4")));
s16 g_sine_table[320] __attribute__((section(".profile_8006CBF8")));

void hero_sine_fill(void)
{
    for (int i = 0; i < 320; i++)
        g_sine_table[i] = (s16)isin(i);
}
u32 g_delta_table[128] __attribute__((section(".profile_8006D614")));
u32 g_hero_colour_block[64] __attribute__((section(".profile_800719F4")));
HeroShadow g_KeltoShadow __attribute__((section(".profile_8007AA10")));
u32 g_shadow_ring[16] __attribute__((section(".profile_8006E268")));
extern void *g_class_table[452];

#define BODY_VERTS 8
#define HEAD_VERTS 9
#define MAX_PART_VERTS 9
#define HERO_VERTS (BODY_VERTS + HEAD_VERTS)
#define KEYFRAMES 4
#define HERO_COLOURS 16
#define BODY_FACES 6
#define HEAD_FACES 9
#define FACE_WORDS_MAX (6 * (BODY_FACES + HEAD_FACES))
#define KEY_FRAMES_LONG 16    /* stage frames from one keyframe to the next */
#define SCRATCH ((volatile u32 *)0x1F800000u)
#define TEX_X 896
#define TEX_Y 256
#define TEX_SIZE 32
#define TEX_TPAGE ((2u << 7) | (1u << 4) | (TEX_X >> 6))

/* One keyframe of one part: the streams, the two attach words just before the half-words
   (the head's 8 bytes before, the tail's 4). */
typedef struct {
    u32 words[MAX_PART_VERTS];
    u8 bytes[12];
    u32 attach[2];
    u16 halves[2 * MAX_PART_VERTS];
} KeyStream;

/* The model (an animation header): +16 vertices, +20 face list, +24 colours, +0x24 the
   keyframe records. */
typedef struct {
    u32 spare[4];
    u32 vertices;
    u32 faces;
    u32 colours;
    u32 spare2[2];
    u32 keyframes[KEYFRAMES];   /* the records' addresses halved, in the low 21 bits */
} HeroModel;

/* A keyframe record: the eight shadow radii, then the parts' streams. */
typedef struct {
    u8 radii[8];
    u32 parts[2];
} HeroKeyframe;

/* The class record: the animation count, the model list at +56. */
typedef struct {
    u16 anims;
    u16 spare;
    u32 pad[13];
    u32 models[1];
} HeroClass;

static KeyStream s_keys[KEYFRAMES][2];
static HeroKeyframe s_keyframes[KEYFRAMES];
static u32 s_faces[1 + FACE_WORDS_MAX];
static u32 s_colours[HERO_COLOURS];
static HeroModel s_model;
static HeroClass s_class;
static u16 s_texture[TEX_SIZE * TEX_SIZE];   /* a soft two-way ramp */
static SVECTOR s_verts[HERO_VERTS + 2];
static u32 s_sxy[HERO_VERTS + 2];
static u32 s_sz[HERO_VERTS + 2];
static int s_collisions, s_slivers, s_frames;

static s32 sext(u32 v, int bits) { return (s32)(v << (32 - bits)) >> (32 - bits); }
static u32 field(u32 v, int lo, int bits) { return (v >> lo) & ((1u << bits) - 1); }

void hero_stream_open(HeroStream *s, const u32 hdr[3], int mode)
{
    s->words = (const u32 *)hdr[0];
    s->bytes = (const u8 *)hdr[1];
    s->halves = (const u16 *)hdr[2];
    s->c[0] = s->c[1] = s->c[2] = 0;
    s->mode = mode;
}

/* One vertex: a word and a half-word code (mode 1) or a byte indexing the delta table (0). */
void hero_stream_next(HeroStream *s)
{
    u32 w = *s->words++;
    if (s->mode) {
        const u32 h = *s->halves++;
        if (!(h & 0x8000)) {
            s->c[0] -= sext(field(h, 2, 7), 7) + sext(field(w, 10, 11), 11);
            s->c[1] -= sext(field(h, 0, 4), 4) * 8 + sext(field(w, 0, 10), 10) * 2;
            s->c[2] += sext(field(w, 21, 11), 11) + sext(field(h, 7, 7), 7);
        } else {
            const u32 h2 = *s->halves++;
            s->c[2] = sext(field(h, 3, 11), 11);
            s->c[1] = -(sext(field(h2, 0, 10), 10) * 2);
            s->c[0] = -sext(field(h, 0, 4) << 7 | field(h2, 9, 7), 11);
        }
        s->mode = (int)field(h, 14, 1);
        return;
    }
    const u32 b = *s->bytes++;
    s->mode = (int)(b & 1);
    w += g_delta_table[b >> 1];
    s->c[2] += sext(field(w, 21, 11), 11);
    s->c[1] -= sext(field(w, 0, 10), 10) * 2;
    s->c[0] -= sext(field(w, 10, 11), 11);
}

int hero_frame_step(u32 frame, u32 *previous)
{
    const u32 n = (frame >> 14) & 0x3FF;
    const int d = (int)n - (int)*previous;
    *previous = n;
    return d < 0 ? 0 : d >> 2;
}

static void mat_mul(const s32 a[3][3], const s32 b[3][3], s32 out[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = (a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j]) >> 12;
}

void hero_rotate(const s16 base[3][3], u32 angles, s16 out[3][3])
{
    s32 s[3], c[3];
    for (int k = 0; k < 3; k++) {
        const u32 a = (angles >> (16 - 8 * k)) & 0xFF;
        s[k] = g_sine_table[a];
        c[k] = g_sine_table[a + 64];
    }
    const s32 ry[3][3] = {{c[0], 0, -s[0]}, {0, 4096, 0}, {s[0], 0, c[0]}};
    const s32 rx[3][3] = {{4096, 0, 0}, {0, c[1], -s[1]}, {0, s[1], c[1]}};
    const s32 rz[3][3] = {{c[2], -s[2], 0}, {s[2], c[2], 0}, {0, 0, 4096}};
    s32 m[3][3], a[3][3], b[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m[i][j] = base[i][j];
    mat_mul(m, ry, a);
    mat_mul(a, rx, b);
    mat_mul(b, rz, a);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = (s16)a[i][j];
}

/* ---- the generator ---- */

/* A packed vertex word: the depth-axis component in bits 21-31, the negated first in 10-20,
   the negated half of the second in 0-9. */
static u32 pack_vertex(s32 c0, s32 c1, s32 c2)
{
    return ((u32)c2 & 0x7FF) << 21 | ((u32)(-c0) & 0x7FF) << 10 | ((u32)(-(c1 / 2)) & 0x3FF);
}

/* The mode of vertex v of a stream starting in mode start: it changes every three vertices. */
static int vertex_mode(int start, int v) { return start ^ ((v / 3) & 1); }

/* Writes the stream of one part's keyframe for the target vertices; each vertex's code is
   decoded as it is written, so the running vertex follows what the decoder sees. */
static void encode_part(KeyStream *ks, const s32 (*target)[3], int n, int start, int seed)
{
    HeroStream s;
    u32 hdr[3] = {(u32)ks->words, (u32)ks->bytes, (u32)ks->halves};
    hero_stream_open(&s, hdr, start);
    u16 *h = ks->halves;
    for (int v = 0; v < n; v++) {
        const int mode = vertex_mode(start, v), next = vertex_mode(start, v + 1);
        const s32 d0 = target[v][0] - s.c[0], d1 = target[v][1] - s.c[1];
        const s32 d2 = target[v][2] - s.c[2];
        if (!mode) {
            const u32 index = (u32)(v * 7 + seed * 13) & 127;
            ks->bytes[s.bytes - ks->bytes] = (u8)(index << 1 | (u32)next);
            ks->words[s.words - ks->words] = pack_vertex(d0, d1, d2) - g_delta_table[index];
        } else if (v % 2 == 0) {
            /* Whole vertex: bit 3 of the code is both the depth's low bit and the first
               component's bit 7, bit 9 of the second half both the second's sign and the
               first's low bit; the depth and the first component give way by one. */
            const u32 c1f = (u32)(-(target[v][1] / 2)) & 0x3FF;
            u32 c0f = ((u32)(-target[v][0]) & 0x7FE) | (c1f >> 9);
            u32 c2f = ((u32)target[v][2] & 0x7FE) | ((c0f >> 7) & 1);
            ks->words[s.words - ks->words] = 0;
            h[0] = (u16)(0x8000u | (u32)next << 14 | c2f << 3 | (c0f >> 7));
            h[1] = (u16)(c1f | (c0f & 0x7F) << 9);
            h += 2;
        } else {
            const u32 code = ((u32)(v * 0x9D + seed * 0x3B) & 0x3FFF) | (u32)next << 14;
            const s32 hc0 = sext(field(code, 2, 7), 7), hc1 = sext(field(code, 0, 4), 4) * 8;
            const s32 hc2 = sext(field(code, 7, 7), 7);
            const s32 w0 = -d0 - hc0, w1 = (-d1 - hc1) / 2, w2 = d2 - hc2;
            ks->words[s.words - ks->words] =
                ((u32)w2 & 0x7FF) << 21 | ((u32)w0 & 0x7FF) << 10 | ((u32)w1 & 0x3FF);
            h[0] = (u16)code;
            h += 1;
        }
        hero_stream_next(&s);
    }
}

/* The body: a box narrowing upwards (the second axis points down), 240 tall. The head: a box
   under a point, its origin at the body's attach vertex. */
static const s16 k_body[BODY_VERTS][3] = {
    {-90, 0, -56}, {90, 0, -56}, {-64, -240, -40}, {64, -240, -40},
    {-90, -10, 56}, {90, -10, 56}, {-76, -270, 40}, {76, -270, 40},
};
static const s16 k_head[HEAD_VERTS][3] = {
    {-40, 0, -30}, {40, 0, -30}, {-52, -96, -44}, {52, -96, -44},
    {-40, -8, 30}, {40, -8, 30}, {-52, -110, 44}, {52, -110, 44}, {6, -176, 4},
};
/* Faces as vertex lists (a quad's corners 0, 1, 2, 3 go round as 0, 1, 3, 2). */
static const u8 k_quads[][4] = {
    {0, 1, 2, 3}, {4, 5, 6, 7}, {0, 2, 4, 6}, {1, 3, 5, 7}, {0, 1, 4, 5}, {2, 3, 6, 7},
};
static const u8 k_head_tris[4][3] = {{2, 3, 8}, {3, 7, 8}, {7, 6, 8}, {6, 2, 8}};

/* A keyframe's small change of vertex v: every keyframe a little different. */
static s32 wobble(int k, int v, int axis)
{
    const s32 w = (s32)((k * (17 + 4 * axis) + v * (5 + 2 * axis)) % 21) - 10;
    return axis == 1 ? w & ~1 : w;
}

static u32 texture_word(u32 u, u32 v, u32 high) { return u | v << 8 | high << 16; }

/* One face into the list: e (vertex indices, quad bit, double-sided bit), w1 (three colour
   offsets), for a quad w2 (the fourth index and offset), then three texture words. */
static u32 *emit_face(u32 *w, const int *vi, int n, int face)
{
    u32 ci[4];
    for (int k = 0; k < n; k++)
        ci[k] = (u32)(vi[k] * 3 + face + k) % HERO_COLOURS;
    *w++ = (n == 4 ? 0x80000000u : 0) | (u32)vi[0] << 22 | (u32)vi[1] << 13 | (u32)vi[2] << 4 | 1;
    *w++ = ci[0] << 19 | ci[1] << 10 | ci[2] << 1;
    if (n == 4)
        *w++ = ci[3] << 11 | (u32)vi[3] << 2;
    const u32 u0 = (u32)(face * 3) % 8, v0 = (u32)(face * 5) % 8;
    *w++ = texture_word(u0, v0, 0);
    *w++ = texture_word(u0 + 23, v0 + 1, TEX_TPAGE);
    *w++ = texture_word(u0 + 2, v0 + 22, 0) | (u0 + 24) << 16 | (v0 + 23) << 24;
    return w;
}

static void generate_faces(void)
{
    u32 *w = s_faces + 1;
    int face = 0;
    for (int part = 0; part < 2; part++) {
        const int base = part ? BODY_VERTS : 0;
        const int quads = part ? 5 : 6;
        for (int q = 0; q < quads; q++) {
            const int vi[4] = {base + k_quads[q][0], base + k_quads[q][1], base + k_quads[q][2],
                               base + k_quads[q][3]};
            w = emit_face(w, vi, 4, face++);
        }
    }
    for (int t = 0; t < 4; t++) {
        const int vi[3] = {BODY_VERTS + k_head_tris[t][0], BODY_VERTS + k_head_tris[t][1],
                           BODY_VERTS + k_head_tris[t][2]};
        w = emit_face(w, vi, 3, face++);
    }
    s_faces[0] = (u32)((w - (s_faces + 1)) * 4);
}

void hero_generate(void)
{
    hero_sine_fill();
    for (int i = 0; i < 128; i++)
        g_delta_table[i] = (u32)((i * 13) % 64 - 32) << 21 | (u32)(((i * 7) % 64 - 32) & 0x7FF) << 10 |
                           (u32)(((i * 5) % 32 - 16) & 0x3FF);
    for (int i = 0; i < HERO_COLOURS; i++) {
        s_colours[i] = (u32)(0x50 + i * 5) | (u32)(0x70 + (i * 11) % 0x30) << 8 |
                       (u32)(0x90 - i * 3) << 16;
        g_hero_colour_block[i] = (u32)(0xA0 - i * 2) | (u32)(0x48 + i * 3) << 8 | 0x300000u;
    }
    for (int k = 0; k < KEYFRAMES; k++) {
        s32 body[BODY_VERTS][3], head[HEAD_VERTS][3];
        for (int v = 0; v < BODY_VERTS; v++)
            for (int a = 0; a < 3; a++)
                body[v][a] = k_body[v][a] + wobble(k, v, a);
        for (int v = 0; v < HEAD_VERTS; v++)
            for (int a = 0; a < 3; a++)
                head[v][a] = k_head[v][a] + wobble(k + 1, v, a);
        encode_part(&s_keys[k][0], (const s32(*)[3])body, BODY_VERTS, k & 1, k);
        encode_part(&s_keys[k][1], (const s32(*)[3])head, HEAD_VERTS, k & 1, k + 5);
        s_keys[k][0].attach[0] = pack_vertex(2 * k - 3, -300 + 4 * k, k - 1);
        s_keys[k][0].attach[1] = pack_vertex(0, -120, -60);
        /* Radii of 32 steps on a ring of 256 steps keep every rim point a whole unit (the
           midpoints and the 3/4 shrink too), so the shadow's only rounding is the GTE's. */
        for (int j = 0; j < 8; j++)
            s_keyframes[k].radii[j] = (u8)(96 + 32 * (j * 3 % 5));
        s_keyframes[k].parts[0] = (u32)&s_keys[k][0];
        s_keyframes[k].parts[1] = (u32)&s_keys[k][1];
        s_model.keyframes[k] = ((u32)&s_keyframes[k] & 0x1FFFFF) >> 1;
    }
    generate_faces();
    s_model.vertices = (u32)&s_keys[0][0];
    s_model.faces = (u32)s_faces;
    s_model.colours = (u32)s_colours;
    s_class.anims = 1;
    s_class.models[0] = (u32)&s_model;
    for (int y = 0; y < TEX_SIZE; y++)
        for (int x = 0; x < TEX_SIZE; x++)
            s_texture[y * TEX_SIZE + x] = (u16)((14 + x / 4) | (16 + y / 4) << 5 | 20 << 10);
    RECT r = {TEX_X, TEX_Y, TEX_SIZE, TEX_SIZE};
    LoadImage(&r, (u32 *)s_texture);
    DrawSync(0);
    for (int l = 0; l < 16; l++) {
        const int x = (isin(16 * l + 64) / 4 + 128 * (isin(16 * l + 64) < 0 ? -1 : 1)) / 256 * 256;
        const int y = (isin(16 * l) / 4 + 128 * (isin(16 * l) < 0 ? -1 : 1)) / 256 * 256;
        g_shadow_ring[l] = (u32)(u16)x | (u32)y << 16;
    }
    memset(&g_Kelto, 0, sizeof g_Kelto);
    memset(g_hero_parts, 0, sizeof g_hero_parts);
    memset(&g_KeltoShadow, 0, sizeof g_KeltoShadow);
    s_collisions = s_slivers = s_frames = 0;
    g_class_table[0] = &s_class;
}

/* The stage's walk of the last frame, and where the player reset moved it to. */
static s32 s_walk[3], s_seat[3];

void hero_reset_function(void)
{
    if (!g_class_table[0])
        return;
    for (int i = 0; i < 3; i++)
        s_seat[i] = g_Kelto.pos[i] - s_walk[i];
}

void hero_clear(void)
{
    memset(s_walk, 0, sizeof s_walk);
    memset(s_seat, 0, sizeof s_seat);
    g_class_table[0] = 0;
    memset(&g_Kelto, 0, sizeof g_Kelto);
    memset(g_hero_parts, 0, sizeof g_hero_parts);
    memset(g_sine_table, 0, sizeof g_sine_table);
    memset(g_delta_table, 0, sizeof g_delta_table);
    memset(g_hero_colour_block, 0, sizeof g_hero_colour_block);
    memset(&g_KeltoShadow, 0, sizeof g_KeltoShadow);
    memset(g_shadow_ring, 0, sizeof g_shadow_ring);
}

void hero_report(void) { printf("stage: collisions=%d slivers=%d\n", s_collisions, s_slivers); }

int hero_count_slivers(int n) { return s_slivers += n; }

/* A value going 0, 1, ... period / 2 and back. */
static int tri(u32 frame, u32 period)
{
    const int t = (int)(frame % period);
    return t < (int)period / 2 ? t : (int)period - t;
}

void hero_frame(u32 frame)
{
    const u32 a = frame / KEY_FRAMES_LONG % KEYFRAMES, b = (a + 1) % KEYFRAMES;
    const u32 t = frame % KEY_FRAMES_LONG * 256;
    const u32 yaw = (u32)(tri(frame, 160) - 40) & 0xFF, pitch = (u32)((tri(frame, 24) - 6) / 2) & 0xFF;
    const u32 head_yaw = (u32)(tri(frame, 96) - 24) & 0xFF, head_pitch = frame / 8 % 3;
    g_Kelto.angles[0] = yaw << 16 | pitch << 8;
    g_Kelto.angles[1] = head_yaw << 16 | head_pitch << 8 | (frame / 20 % 2);
    g_Kelto.angles[2] = 0;
    g_Kelto.anim[0] = g_Kelto.anim[2] = 0;
    g_Kelto.keyframe[0] = (u8)a;
    g_Kelto.keyframe[1] = (u8)b;
    g_Kelto.blend = (u8)(t >> 8);
    g_Kelto.colour_filter = frame / 30 % 4 == 3 ? 0x01000000u : 0x00808080u;
    for (int p = 0; p < 2; p++) {
        HeroPart *part = &g_hero_parts[p];
        const KeyStream *ka = &s_keys[a][p], *kb = &s_keys[b][p];
        part->frame = t | (a & 1 ? HERO_FRAME_MODE_A : 0) | (b & 1 ? HERO_FRAME_MODE_B : 0) |
                      (u32)(4 * (BODY_VERTS + (p ? HEAD_VERTS : 0))) << 14 |
                      (p ? HERO_FRAME_OWN_MATRIX : 0);
        part->hdr_a[0] = (u32)ka->words;
        part->hdr_a[1] = (u32)ka->bytes;
        part->hdr_a[2] = (u32)ka->halves;
        part->hdr_b[0] = (u32)kb->words;
        part->hdr_b[1] = (u32)kb->bytes;
        part->hdr_b[2] = (u32)kb->halves;
    }
    g_hero_parts[2].frame = 0;
    s_walk[0] = 820 + tri(frame, 120) * 2 - 60;
    s_walk[1] = tri(frame, 200) * 2 - 100;
    s_walk[2] = g_Camera.pos[2] - 100;
    const s32 x = s_walk[0] + s_seat[0], y = s_walk[1] + s_seat[1], z = s_walk[2] + s_seat[2];
    func_80023AC4(x, y, z);
    for (int j = 0; j < 8; j++)
        g_KeltoShadow.heights[j] = (s8)((j * 5 + (int)frame / 10) % 7 - 3);
    g_KeltoShadow.shrink[0] = frame / 50 % 3 == 2;
    g_KeltoShadow.pos[0] = x;
    g_KeltoShadow.pos[1] = y;
    g_KeltoShadow.pos[2] = z;
    func_80059A48();
    s_frames++;
    if (s_frames % 100 == 0)
        hero_report();
}

/* ---- the hero draw ---- */

/* The parts' matrices and translations into the part records: the body from the camera and
   the hero's position, the head from the body's attach vertex, blended like the vertices. */
static void part_transforms(void)
{
    const s16(*cam)[3] = (const s16(*)[3])g_Camera.a.m;
    HeroPart *body = &g_hero_parts[0], *head = &g_hero_parts[1];
    hero_rotate(cam, g_Kelto.angles[0], body->m);
    const s32 d[3] = {g_Camera.pos[1] - g_Kelto.pos[1], g_Camera.pos[2] - g_Kelto.pos[2],
                      g_Kelto.pos[0] - g_Camera.pos[0]};
    for (int i = 0; i < 3; i++)
        body->trans[i] = (cam[i][0] * d[0] + cam[i][1] * d[1] + cam[i][2] * d[2]) >> 12;
    const u32 t = body->frame & HERO_FRAME_BLEND;
    const u32 p = *(const u32 *)(body->hdr_a[2] - 8), q = *(const u32 *)(body->hdr_b[2] - 8);
    const int lo[3] = {21, 10, 0}, bits[3] = {11, 11, 10};
    s32 c[3];
    for (int k = 0; k < 3; k++) {
        const s32 pc = sext(field(p, lo[k], bits[k]), bits[k]);
        const s32 qc = sext(field(q, lo[k], bits[k]), bits[k]);
        c[k] = t ? (pc * 4096 + (qc - pc) * (s32)t) >> 12 : pc;
    }
    const s32 att[3] = {-c[1], -c[2] * 2, c[0]};
    for (int i = 0; i < 3; i++)
        head->trans[i] = ((body->m[i][0] * att[0] + body->m[i][1] * att[1] +
                           body->m[i][2] * att[2]) >> 12) + body->trans[i];
    hero_rotate(body->m, g_Kelto.angles[1], head->m);
}

/* The parts' vertices decoded, blended and put through RTPT; returns the vertex count. */
static int transform_vertices(void)
{
    u32 previous = 0;
    int n = 0;
    for (int p = 0; p < HERO_PARTS; p++) {
        const HeroPart *part = &g_hero_parts[p];
        if (!part->frame)
            break;
        const int m = hero_frame_step(part->frame, &previous);
        if (m <= 0 || n + m > HERO_VERTS)
            break;
        const s32 t = (s32)(part->frame & HERO_FRAME_BLEND);
        HeroStream sa, sb;
        hero_stream_open(&sa, part->hdr_a, !!(part->frame & HERO_FRAME_MODE_A));
        hero_stream_open(&sb, part->hdr_b, !!(part->frame & HERO_FRAME_MODE_B));
        const int first = n;
        for (int v = 0; v < m; v++, n++) {
            hero_stream_next(&sa);
            s32 c[3] = {sa.c[0], sa.c[1], sa.c[2]};
            if (t) {
                hero_stream_next(&sb);
                for (int k = 0; k < 3; k++)
                    c[k] += ((sb.c[k] - c[k]) * t) >> 12;
            }
            s_verts[n].vx = (s16)c[0];
            s_verts[n].vy = (s16)c[1];
            s_verts[n].vz = (s16)c[2];
        }
        MATRIX mat;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                mat.m[i][j] = part->m[i][j];
        gte_set_rot(&mat);
        gte_ctc2(part->trans[0], 5);
        gte_ctc2(part->trans[1], 6);
        gte_ctc2(part->trans[2], 7);
        for (int v = first; v < n; v += 3) {
            const int v1 = v + 1 < n ? v + 1 : v, v2 = v + 2 < n ? v + 2 : v;
            gte_ldv3(&s_verts[v], &s_verts[v1], &s_verts[v2]);
            gte_cmd(GTE_RTPT);
            const u32 sxy[3] = {gte_mfc2(12), gte_mfc2(13), gte_mfc2(14)};
            const u32 sz[3] = {gte_mfc2(17), gte_mfc2(18), gte_mfc2(19)};
            for (int k = 0; k < 3 && v + k < n; k++) {
                s_sxy[v + k] = sxy[k];
                s_sz[v + k] = sz[k];
            }
        }
    }
    for (int i = 0; i < n; i++) {
        SCRATCH[i] = s_sxy[i];
        for (int j = 0; j < i; j++)
            s_collisions += s_sxy[i] == s_sxy[j];
    }
    return n;
}

/* The model's faces in order, one GT3 or GT4 each, with the colours of the table in use. */
static void draw_faces(int nv)
{
    const HeroClass *cls = (const HeroClass *)((u32)g_class_table[0] | 0x80000000u);
    const HeroModel *model = (const HeroModel *)cls->models[g_Kelto.anim[0]];
    const u32 *list = (const u32 *)model->faces;
    const u8 *colours = (const u8 *)(g_Kelto.colour_filter > 0xFFFFFFu ? (u32)g_hero_colour_block
                                                                        : model->colours);
    const u32 start = (u32)list, limit = start + list[0] + 4;
    for (u32 cursor = start + 4; cursor + 8 <= limit;) {
        const u32 *f = (const u32 *)cursor;
        const int quad = (int)(f[0] >> 31), n = quad ? 4 : 3;
        const u32 vi[4] = {f[0] >> 22 & 0x1FF, f[0] >> 13 & 0x1FF, f[0] >> 4 & 0x1FF,
                           quad ? f[2] >> 2 & 0x1FF : 0};
        const u32 co[4] = {f[1] >> 17 & 0x7FC, f[1] >> 8 & 0x7FC, f[1] << 1 & 0x7FC,
                           quad ? f[2] >> 9 & 0x7FC : 0};
        const u32 *tex = f + (quad ? 3 : 2);
        cursor += quad ? 24 : 20;
        int ok = 1;
        u32 depth = 0;
        for (int k = 0; k < n; k++) {
            ok &= vi[k] < (u32)nv;
            depth += ok ? s_sz[vi[k]] : 0;
        }
        if (!ok)
            continue;
        const int words = quad ? 12 : 9;
        u32 *p = gfx_alloc((u32)(words + 1) * 4);
        if (!p)
            return;
        const u32 uv[4] = {tex[0] & 0xFFFF, tex[1] & 0xFFFF, tex[2] & 0xFFFF, tex[2] >> 16};
        const u32 high[4] = {tex[0] & 0xFFFF0000u, tex[1] & 0xFFFF0000u, 0, 0};
        for (int k = 0; k < n; k++) {
            const u32 colour = *(const u32 *)(colours + co[k]) & 0xFFFFFF;
            p[1 + 3 * k] = colour | (k ? 0 : (quad ? 0x3C000000u : 0x34000000u));
            p[2 + 3 * k] = s_sxy[vi[k]];
            p[3 + 3 * k] = uv[k] | high[k];
        }
        int entry = (int)(depth / (u32)n) >> 3;
        entry = entry < 8 ? 8 : entry > 250 ? 250 : entry;
        gfx_add(entry, p, words);
    }
}

void hero_function(void)
{
    if (!g_class_table[0]) {
        plumbing_packet(0x80023AC4u);
        return;
    }
    part_transforms();
    draw_faces(transform_vertices());
}

/* ---- the hero's shadow ---- */

static const u8 *keyframe_radii(int anim, int keyframe)
{
    const HeroClass *cls = (const HeroClass *)((u32)g_class_table[0] | 0x80000000u);
    const HeroModel *model = (const HeroModel *)cls->models[anim];
    return (const u8 *)(((model->keyframes[keyframe] & 0x1FFFFF) << 1) | 0x80000000u);
}

static void gte_translation(const s32 t[3])
{
    gte_ctc2(t[0], 5);
    gte_ctc2(t[1], 6);
    gte_ctc2(t[2], 7);
}

static u32 project_one(const SVECTOR *v, u32 *sz)
{
    gte_ldv3(v, v, v);
    gte_cmd(GTE_RTPT);
    *sz = gte_mfc2(19);
    return gte_mfc2(14);
}

/* The fan: the centre under the camera, the rim turned by the hero's heading, its radii from
   the keyframes blended in sixteenths and its heights from the shadow record. */
static void draw_shadow(void)
{
    if (g_KeltoShadow.over_water > 0)
        return;
    MATRIX m;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m.m[i][j] = g_Camera.a.m[i][j];
    const SVECTOR v = {(s16)(g_Camera.pos[1] - g_KeltoShadow.pos[1]),
                       (s16)(g_Camera.pos[2] - g_KeltoShadow.pos[2]),
                       (s16)(g_KeltoShadow.pos[0] - g_Camera.pos[0]), 0};
    s32 c[3];
    for (int i = 0; i < 3; i++)
        c[i] = (m.m[i][0] * v.vx + m.m[i][1] * v.vy + m.m[i][2] * v.vz) >> 12;
    const s32 zero[3] = {0, 0, 0};
    gte_set_rot(&m);
    gte_translation(zero);
    u32 centre_z;
    const u32 centre = project_one(&v, &centre_z);

    const u32 heading = (g_Kelto.angles[0] >> 16) & 0xFF;
    const s32 sn = g_sine_table[heading], cs = g_sine_table[heading + 64];
    MATRIX m2 = m;
    for (int r = 0; r < 3; r++) {
        m2.m[r][0] = (s16)((cs * m.m[r][0] + sn * m.m[r][2]) >> 12);
        m2.m[r][2] = (s16)((-sn * m.m[r][0] + cs * m.m[r][2]) >> 12);
    }
    const u8 *ra = keyframe_radii(g_Kelto.anim[0], g_Kelto.keyframe[0]);
    const s32 f = g_Kelto.blend;
    s32 radius[9], height[9];
    if (f) {
        const u8 *rb = keyframe_radii(g_Kelto.anim[1], g_Kelto.keyframe[1]);
        for (int j = 0; j < 8; j++)
            radius[j] = (ra[j] * (16 - f) + rb[j] * f) >> 4;
    } else {
        for (int j = 0; j < 8; j++)
            radius[j] = ra[j];
    }
    for (int j = 0; j < 8; j++)
        height[j] = g_KeltoShadow.heights[j];
    radius[8] = radius[0];
    height[8] = height[0];
    const int shrink = g_KeltoShadow.shrink[0] || g_KeltoShadow.shrink[1];
    s32 rim_r[16], rim_h[16];
    for (int j = 0; j < 8; j++) {
        s32 r0 = radius[j], r1 = radius[j + 1], h0 = height[j], h1 = height[j + 1];
        if (shrink) {
            r0 = (r0 * 3) >> 2;
            r1 = (r1 * 3) >> 2;
            h0 = (h0 * 3) >> 2;
            h1 = (h1 * 3) >> 2;
        }
        rim_r[2 * j] = r0;
        rim_r[2 * j + 1] = (r0 + r1) >> 1;
        rim_h[2 * j] = h0;
        rim_h[2 * j + 1] = (h0 + h1) >> 1;
    }
    gte_set_rot(&m2);
    gte_translation(c);
    u32 rim[16], rim_z[16];
    for (int l = 0; l < 16; l++) {
        const s32 x = sext(g_shadow_ring[l] & 0xFFFF, 16), y = sext(g_shadow_ring[l] >> 16, 16);
        const SVECTOR p = {(s16)((y * rim_r[l]) >> 10), (s16)(4 * rim_h[l]), (s16)((x * rim_r[l]) >> 10), 0};
        rim[l] = project_one(&p, &rim_z[l]);
    }
    int entry = (int)(centre_z >> 3) + 2;
    entry = entry < 8 ? 8 : entry > 252 ? 252 : entry;
    for (int k = 0; k < 16; k++) {
        u32 *p = gfx_alloc(7 * 4);
        if (!p)
            return;
        p[1] = 0x32000000u | 0x608080u;
        p[2] = centre;
        p[3] = 0;
        p[4] = rim[k];
        p[5] = 0;
        p[6] = rim[(k + 1) % 16];
        gfx_add(entry, p, 6);
    }
    DR_MODE *mode = gfx_alloc(sizeof(DR_MODE));
    if (!mode)
        return;
    RECT no_window = {0, 0, 0, 0};
    SetDrawMode(mode, 0, 0, 2u << 5, &no_window);
    gfx_add(entry, mode, 2);
}

void hero_shadow_function(void)
{
    if (!g_class_table[0]) {
        plumbing_packet(0x80059A48u);
        return;
    }
    draw_shadow();
}
