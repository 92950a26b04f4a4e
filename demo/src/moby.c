/* The moby stage's records and the moby draw (see moby.h). The regular draw walks the pool
   as the game does: an object inside its draw range, in front of the camera and on the 4:3
   screen (its radius included) gets the next draw-list record, and the record is drawn: its
   keyframes decoded and blended, put through the GTE (RTPT, NCLIP, AVSZ3/4) and written as
   G3, G4, GT3 and GT4 packets, their colours faded with DPCS. */
#include "demo/src/moby.h"
#include "demo/src/gte.h"
#include "demo/src/moby_special.h"
#include "demo/src/shaded.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

#define GTE_AVSZ4 "cop2 0x168002E"
/* MVMVA: the rotation times V0, no translation, unshifted (4.12) into MAC1-3 */
#define GTE_MVMVA_RV0 "cop2 0x0406012"

MobyDrawList g_moby_list __attribute__((section(".profile_800712F4")));
MobyObject *g_moby_pool __attribute__((section(".profile_80075828")));
s32 g_moby_fog __attribute__((section(".profile_8007591C")));
extern void *g_class_table[452];

#define STAGE_OBJECTS MOBY_STAGE_OBJECTS
#define PROBE_INDEX 6
/* The stage's pool, its end marker after the last object; the probe is one of its records. */
MobyObject g_moby_objects[STAGE_OBJECTS + 1];
__asm__(".globl moby_probe\n"
        ".type moby_probe, @object\n"
        ".size moby_probe, 88\n"
        ".set moby_probe, g_moby_objects + 88 * 6\n");
_Static_assert(PROBE_INDEX == 6, "the probe's record is the seventh");

#define MAX_VERTS 64
#define MAX_FACES 64
static u32 s_sxy[MAX_VERTS];
static u32 s_sz[MAX_VERTS];
static SVECTOR s_model[MAX_VERTS];   /* the record's model vertices, blended */
static MobyFace s_faces[MAX_FACES];
static int s_special_draw;           /* the special draw: special faces take their treatment */
static int s_probe_cull = 1;
static int s_regular_only;
u32 *g_moby_packets[2];
u32 *g_moby_spec_packets[2];
MobyDrawList g_moby_regular_list;
MobyObject *g_moby_resume;

static int kseg0(const void *p) { return ((u32)p & 0x80000000u) != 0; }
static s32 sext(u32 v, int bits) { return (s32)(v << (32 - bits)) >> (32 - bits); }

/* ---- the formats ---- */

void moby_stream_open(MobyStream *s, const MobyFrame *frame, int shift)
{
    const u32 start = ((u32)frame->stream & 0x1FFFFF) | 0x80000000u;
    s->words = (const u32 *)start;
    s->halves = (const u16 *)(start + 4 * (frame->words >> 24));
    s->c[0] = s->c[1] = s->c[2] = 0;
    s->more = 0;
    s->shift = shift;
}

/* A full word: the depth in bits 21-31, the first component in 11-21, half the second in
   0-11 (each signed; neighbouring fields share a bit). A delta code: bits 11-15 added to the
   depth, bits 6-10 and 1-5 taken from the other two, shifted. Bit 0: the next is a delta. */
void moby_stream_next(MobyStream *s, int first)
{
    if (!first && s->more) {
        const u32 h = *s->halves++;
        const s32 step = 1 << s->shift;
        s->c[2] += sext(h >> 11, 5) * step;
        s->c[0] -= sext(h >> 6, 5) * step;
        s->c[1] -= sext(h >> 1, 5) * step;
        s->more = (int)(h & 1);
        return;
    }
    const u32 w = *s->words++;
    s->c[2] = sext(w >> 21, 11);
    s->c[0] = sext(w >> 11, 11);
    s->c[1] = sext(w, 12) * 2;
    s->more = (int)(w & 1);
}

/* A record's size from its first word: 8 a plain triangle, 20 a textured one or a special
   record, 12 a plain quad, 24 a textured one. */
static u32 record_size(u32 f)
{
    if (!(f & 0x80000000u))
        return f & 2 ? 20 : 8;
    if (f & 4)
        return 20;
    return f & 2 ? 24 : 12;
}

int moby_faces_walk(const u32 *list, MobyFace *out, int max)
{
    const u32 start = (u32)list, limit = start + list[0] + 4;
    int n = 0;
    for (u32 cursor = start + 4; cursor + 8 <= limit;) {
        const u32 *w = (const u32 *)cursor;
        const u32 f = w[0], size = record_size(f);
        cursor += size;
        const int special = (f & 0x80000000u) && (f & 4);
        if (special || (f & 8) || n >= max)
            continue;
        MobyFace *o = &out[n++];
        memset(o, 0, sizeof *o);
        o->quad = (u8)(f >> 31);
        o->two_sided = (u8)(f & 1);
        o->textured = (u8)(f >> 1 & 1);
        o->semi = (u8)(w[1] & 1);
        o->special = (u8)(!o->quad && (f & 4));
        o->i[0] = (u16)(f >> 22 & 0x1FF);
        o->i[1] = (u16)(f >> 13 & 0x1FF);
        o->i[2] = (u16)(f >> 4 & 0x1FF);
        o->c[0] = (u16)(w[1] >> 17 & 0x7FC);
        o->c[1] = (u16)(w[1] >> 8 & 0x7FC);
        o->c[2] = (u16)(w[1] << 1 & 0x7FC);
        if (o->quad) {
            o->i[3] = (u16)(w[2] >> 2 & 0x1FF);
            o->c[3] = (u16)(w[2] >> 9 & 0x7FC);
        }
        if (o->textured) {
            const u32 *t = (const u32 *)(cursor - 12);
            o->t[0] = t[0];
            o->t[1] = t[1];
            o->t[2] = t[2];
        }
    }
    return n;
}

/* ---- the regular draw ---- */

/* The object's camera-space position: the game's world-to-view axes, quarter units. */
static void view_position(const MobyObject *o, s32 out[3])
{
    const s32 a = (g_Camera.pos[1] - o->pos[1]) >> 2, b = (g_Camera.pos[2] - o->pos[2]) >> 2;
    const s32 c = (o->pos[0] - g_Camera.pos[0]) >> 2;
    for (int i = 0; i < 3; i++)
        out[i] = (g_Camera.a.m[i][0] * a + g_Camera.a.m[i][1] * b + g_Camera.a.m[i][2] * c) >> 12;
}

static const MobyClassModel *class_model(const MobyObject *o)
{
    if (o->cls >= 452)
        return 0;
    const MobyClassModel *m = g_class_table[o->cls];
    /* a glyph model (its first word negative): a text moby, drawn as its moby form */
    if (kseg0(m) && (m->word0 & 0x80000000u))
        m = (const MobyClassModel *)((const u32 *)m)[MOBY_GLYPH_FORM_WORD];
    return kseg0(m) && !(m->word0 & 0x80000000u) ? m : 0;
}

/* Whether the game would draw the object: inside its draw range, in front of the camera, and
   its origin on the 4:3 screen to within its screen radius. */
static int in_view(const MobyObject *o, const MobyAnimHeader *h, const s32 v[3])
{
    const s32 range = 256 * o->range + (o->flags & 1 ? 512 : 0);
    for (int k = 0; k < 3; k++) {
        const s32 d = (o->pos[k] - g_Camera.pos[k]) >> 2;
        if (d <= -range || d >= range)
            return 0;
    }
    if (v[2] >= range || v[2] <= 0)
        return 0;
    if (o == &moby_probe && !s_probe_cull)
        return 1;
    const s32 rr = 16 * h->radius, screen_h = (s32)(gte_cfc2(26) & 0xFFFF);
    if (v[2] - rr <= 1)
        return 1;
    const s32 radius = rr * screen_h / (v[2] - rr);
    const s32 sx = v[0] * screen_h / v[2] + ((s32)gte_cfc2(24) >> 16);
    return sx >= -radius && sx <= 512 + radius;
}

/* The record from the object's view: header and keyframes from its animation bytes (no blend
   when animation B has no header), the flags word, the view translation, the camera times the
   object's rotation, zsf4 in word 44's high half, the colour and the object. */
static int fill_record(const MobyObject *o, MobyDrawRecord *r)
{
    const MobyClassModel *m = class_model(o);
    if (!m || o->anim[0] >= MOBY_MAX_ANIMS)
        return 0;
    const MobyAnimHeader *ha = m->anims[o->anim[0]], *hb = ha;
    if (!kseg0(ha))
        return 0;
    u32 blend = o->anim[4];
    if (blend) {
        const MobyAnimHeader *c = o->anim[1] < MOBY_MAX_ANIMS ? m->anims[o->anim[1]] : 0;
        if (kseg0(c))
            hb = c;
        else
            blend = 0;
    }
    s32 v[3];
    view_position(o, v);
    if (!in_view(o, ha, v))
        return 0;
    r->flags = o->scale | blend << 8 | (o->angles >> 24) << 16;
    r->header = ha;
    r->key_a = &ha->frame[o->anim[2]];
    r->key_b = blend ? &hb->frame[o->anim[3]] : r->key_a;
    for (int k = 0; k < 3; k++)
        r->pos[k] = v[k];
    hero_rotate((const s16(*)[3])g_Camera.a.m, o->angles, r->m);
    r->zsf4 = (s16)((o->lod & 0x3F) * 256 - v[2]);
    r->colour = o->colour;
    r->object = o;
    return r->flags != 0;
}

/* The fade of a record: toward the far table inside the near-model distance's last 1024
   units (with the CLUT row shift), toward the fog colour far beyond the switch. */
typedef struct {
    const u8 *base, *far;   /* the table, and the far table faded towards (0: the fog) */
    u32 weight, fog;
    u32 clut_rows;
} Fade;

static void record_fade(const MobyAnimHeader *h, s32 z, Fade *f)
{
    f->far = 0;
    f->weight = f->fog = f->clut_rows = 0;
    if (z >= 1) {
        f->base = (const u8 *)h->near_colours;
        if (z <= 1023 && kseg0(h->far_colours)) {
            f->far = (const u8 *)h->far_colours;
            f->weight = (u32)(1024 - z) * 4;
            f->clut_rows = f->weight >> 9;
        }
    } else {
        f->base = (const u8 *)h->far_colours;
        if (z < -2048 && g_moby_fog > 0) {
            const s32 w = -2048 - z;
            f->weight = (u32)(w < 2047 ? w : 2047) * 2;
            f->fog = g_Cyclorama.back_colour & 0xFFFFFF;
        }
    }
}

/* A corner's colour: the table's word, faded by DPCS toward the far word or the fog. */
static u32 corner_colour(const Fade *f, u32 offset)
{
    const u32 c = *(const u32 *)(f->base + offset) & 0xFFFFFF;
    if (!f->weight)
        return c;
    const u32 far = f->far ? *(const u32 *)(f->far + offset) & 0xFFFFFF : f->fog;
    gte_ctc2((far & 0xFF) << 4, 21);
    gte_ctc2((far >> 8 & 0xFF) << 4, 22);
    gte_ctc2((far >> 16 & 0xFF) << 4, 23);
    gte_mtc2(c, 6);
    gte_mtc2(f->weight, 8);
    gte_cmd(GTE_DPCS);
    return gte_mfc2(22) & 0xFFFFFF;
}

static int ot_entry(const u16 *vi, int n, s32 depth_offset)
{
    if (n == 4) {
        gte_mtc2(s_sz[vi[0]], 16);
        gte_mtc2(s_sz[vi[1]], 17);
        gte_mtc2(s_sz[vi[2]], 18);
        gte_mtc2(s_sz[vi[3]], 19);
        gte_cmd(GTE_AVSZ4);
    } else {
        gte_mtc2(s_sz[vi[0]], 17);
        gte_mtc2(s_sz[vi[1]], 18);
        gte_mtc2(s_sz[vi[2]], 19);
        gte_cmd(GTE_AVSZ3);
    }
    const s32 entry = (s32)gte_mfc2(7) + (depth_offset >> 3);
    return entry < 8 ? 8 : entry > 250 ? 250 : entry;
}

/* One packet: the corners' colours, screen words and texture coordinates in corner order. */
static void emit(const MobyFace *f, const Fade *fade, const int *corner, int n, s32 depth_offset)
{
    const int words = f->textured ? 3 * n : 2 * n;
    u32 *p = gfx_alloc((u32)(words + 1) * 4);
    if (!p)
        return;
    u16 vi[4];
    const u32 uv[4] = {f->t[0] & 0xFFFF, f->t[1] & 0xFFFF, f->t[2] & 0xFFFF, f->t[2] >> 16};
    const u32 clut = (f->t[0] >> 16) + (fade->clut_rows << 6);
    const u32 high[4] = {clut << 16, f->t[1] & 0xFFFF0000u, 0, 0};
    u32 code = (n == 4 ? 0x38u : 0x30u) | (f->textured ? 0x04u : 0) | (f->semi ? 0x02u : 0);
    for (int k = 0; k < n; k++) {
        const int c = corner[k];
        vi[k] = f->i[c];
        u32 *q = p + 1 + (f->textured ? 3 : 2) * k;
        q[0] = corner_colour(fade, f->c[c]) | (k ? 0 : code << 24);
        q[1] = s_sxy[f->i[c]];
        if (f->textured)
            q[2] = uv[c] | high[k];
    }
    gfx_add(ot_entry(vi, n, depth_offset), p, words);
}

/* The record's vertices: keyframe A, or A blended toward B in 64ths, through RTPT with the
   record's matrix and the object's translation (scaled by the scale byte). Returns the count,
   0 when the record draws nothing. */
static int transform(const MobyDrawRecord *r, s32 *depth_offset)
{
    const MobyAnimHeader *h = r->header;
    const int s = h->scale, m = (int)(r->flags & 0xFF);
    const u32 blend = r->flags >> 8 & 0xFF;
    s32 t[3];
    *depth_offset = 0;
    for (int k = 0; k < 3; k++)
        t[k] = (r->pos[k] * 4) >> s;
    if (m) {
        const s32 tz = m * (s32)(s16)t[2];
        if (tz > 2016031)
            return 0;
        t[0] = (m * (s32)(s16)t[0]) >> 5;
        t[1] = (m * (s32)(s16)t[1]) >> 5;
        *depth_offset = ((r->pos[2] * 4) >> s) - (tz >> 5);
        t[2] = tz >> 5;
    }
    int n = r->zsf4 < 0 ? h->far_verts : h->verts;
    if (n > MAX_VERTS)
        n = MAX_VERTS;
    MobyStream a, b;
    moby_stream_open(&a, r->key_a, h->shift + 1);
    moby_stream_open(&b, r->key_b, h->shift + 1);
    SVECTOR v[3];
    MATRIX mat;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            mat.m[i][j] = r->m[i][j];
    gte_set_rot(&mat);
    gte_ctc2(t[0], 5);
    gte_ctc2(t[1], 6);
    gte_ctc2(t[2], 7);
    for (int i = 0; i < n; i += 3) {
        for (int k = 0; k < 3; k++) {
            if (i + k >= n) {
                v[k] = v[0];
                continue;
            }
            moby_stream_next(&a, i + k == 0);
            s32 c[3] = {a.c[0], a.c[1], a.c[2]};
            if (blend) {
                moby_stream_next(&b, i + k == 0);
                for (int j = 0; j < 3; j++)
                    c[j] += ((b.c[j] - c[j]) * (s32)blend) >> 6;
            }
            v[k].vx = (s16)c[0];
            v[k].vy = (s16)c[1];
            v[k].vz = (s16)c[2];
            s_model[i + k] = v[k];
        }
        gte_ldv3(&v[0], &v[1], &v[2]);
        gte_cmd(GTE_RTPT);
        const u32 sxy[3] = {gte_mfc2(12), gte_mfc2(13), gte_mfc2(14)};
        const u32 sz[3] = {gte_mfc2(17), gte_mfc2(18), gte_mfc2(19)};
        for (int k = 0; k < 3 && i + k < n; k++) {
            s_sxy[i + k] = sxy[k];
            s_sz[i + k] = sz[k];
        }
    }
    return n;
}

/* c tinted by t: red up, green and blue down, each clamped. */
static u32 tint(u32 c, u32 t)
{
    const s32 r = (s32)(c & 0xFF) + (s32)t, g = (s32)(c >> 8 & 0xFF) - (s32)t, b = (s32)(c >> 16 & 0xFF) - (s32)t;
    return (u32)(r > 255 ? 255 : r) | (u32)(g < 0 ? 0 : g) << 8 | (u32)(b < 0 ? 0 : b) << 16;
}

/* A special face: its vertices turned by the record's matrix (the GTE's rotation, still
   loaded), then one flat metal colour on a G3 (from the vertices in sixteenths), or the
   environment map's texture coordinates (from the vertices in 4096ths) on a GT3 in the
   environment texture's page, the corners' colours tinted by byte 2 of the colour word. */
static void emit_special(const MobyDrawRecord *r, const MobyFace *f, const Fade *fade, s32 depth_offset)
{
    s32 turned[3][3], v[3][3];
    for (int k = 0; k < 3; k++) {
        const SVECTOR *p = &s_model[f->i[k]];
        gte_mtc2(gte_pack(p->vx, p->vy), 0);
        gte_mtc2((u32)(s32)p->vz, 1);
        gte_cmd(GTE_MVMVA_RV0);
        turned[k][0] = (s32)gte_mfc2(25);
        turned[k][1] = (s32)gte_mfc2(26);
        turned[k][2] = (s32)gte_mfc2(27);
        for (int j = 0; j < 3; j++)
            v[k][j] = turned[k][j] >> 8;
    }
    const int mapped = (r->colour >> 24) != 0;
    const int words = mapped ? 9 : 6;
    u32 *p = gfx_alloc((u32)(words + 1) * 4);
    if (!p)
        return;
    u32 colour[3], uv[3];
    if (mapped) {
        moby_env_uvs(turned, r->pos, uv);
        for (int k = 0; k < 3; k++)
            colour[k] = tint(corner_colour(fade, f->c[k]), r->colour >> 16 & 0xFF);
    } else
        colour[0] = colour[1] = colour[2] = moby_metal_colour(v, r->colour);
    const u32 code = mapped ? 0x34u | (f->semi ? 0x02u : 0) : 0x30u;
    const u32 high[3] = {(moby_env_clut() + (fade->clut_rows << 6)) << 16, moby_env_tpage() << 16, 0};
    for (int k = 0; k < 3; k++) {
        u32 *q = p + 1 + (mapped ? 3 : 2) * k;
        q[0] = colour[k] | (k ? 0 : code << 24);
        q[1] = s_sxy[f->i[k]];
        if (mapped)
            q[2] = uv[k] | high[k];
    }
    gfx_add(ot_entry(f->i, 3, depth_offset), p, words);
}

/* A record's faces: a triangle faces the camera when its winding is positive (any winding but
   0 when two-sided); a quad's first half (0, 1, 2) when negative, its second (3, 1, 2) when
   positive (two-sided: either when not 0). Both halves make one quad packet. */
static void draw_record(const MobyDrawRecord *r)
{
    s32 depth_offset;
    const int nv = transform(r, &depth_offset);
    if (!nv)
        return;
    const MobyAnimHeader *h = r->header;
    Fade fade;
    record_fade(h, r->zsf4, &fade);
    const u32 *list = r->zsf4 > 0 ? h->near_faces : h->far_faces;
    if (!kseg0(list) || !kseg0(fade.base))
        return;
    const int nf = moby_faces_walk(list, s_faces, MAX_FACES);
    for (int i = 0; i < nf; i++) {
        const MobyFace *f = &s_faces[i];
        if (f->i[0] >= nv || f->i[1] >= nv || f->i[2] >= nv)
            continue;
        s32 a = gte_winding(s_sxy[f->i[0]], s_sxy[f->i[1]], s_sxy[f->i[2]]);
        if (!f->quad) {
            if (f->two_sided ? a != 0 : a > 0) {
                static const int k_corners[3] = {0, 1, 2};
                if (f->special && s_special_draw)
                    emit_special(r, f, &fade, depth_offset);
                else
                    emit(f, &fade, k_corners, 3, depth_offset);
            }
            continue;
        }
        s32 b = f->i[3] < nv ? gte_winding(s_sxy[f->i[3]], s_sxy[f->i[1]], s_sxy[f->i[2]]) : -1;
        if (f->two_sided) {
            a = a < 0 ? a : -a;
            b = f->i[3] < nv ? (b < 0 ? -b : b) : -1;
        }
        const int first = a < 0, second = f->i[3] < nv && b > 0;
        static const int k_quad[4] = {0, 1, 2, 3}, k_first[3] = {0, 1, 2}, k_second[3] = {3, 1, 2};
        if (first && second)
            emit(f, &fade, k_quad, 4, depth_offset);
        else if (first)
            emit(f, &fade, k_first, 3, depth_offset);
        else if (second)
            emit(f, &fade, k_second, 3, depth_offset);
    }
}

void moby_function(void)
{
    if (!g_moby_pool) {
        plumbing_packet(0x8001F798u);
        return;
    }
    gte_ctc2((4096 + 23) / 24, 29);
    gte_ctc2(4096 / 32, 30);
    g_moby_packets[0] = (u32 *)g_prim_cursor;
    int n = 0;
    MobyObject *o;
    for (o = g_moby_pool; o->state != 0xFF && n < MOBY_LIST_RECORDS; o++) {
        /* an object with a colour word is the special draw's */
        if (o->state & 0x80 || o->colour)
            continue;
        MobyDrawRecord *r = &g_moby_list.rec[n];
        if (fill_record(o, r)) {
            draw_record(r);
            n++;
        }
    }
    if (n < MOBY_LIST_RECORDS)
        g_moby_list.rec[n].flags = 0;
    g_moby_list.end = 0;
    g_moby_packets[1] = (u32 *)g_prim_cursor;
    g_moby_resume = o->state != 0xFF ? o : 0;
    memcpy(&g_moby_regular_list, &g_moby_list, sizeof g_moby_list);
}

/* The special draw fills the list afresh with the pool's objects that have a colour word, by
   the regular draw's rules, and draws their special faces with their treatment; with a pool
   of regular objects only it ends the list and writes its known packet. */
void moby_spec_function(void)
{
    if (!g_moby_pool) {
        plumbing_packet(0x80020F34u);
        return;
    }
    if (s_regular_only) {
        g_moby_list.rec[0].flags = 0;
        plumbing_packet(0x80020F34u);
        return;
    }
    g_moby_spec_packets[0] = (u32 *)g_prim_cursor;
    s_special_draw = 1;
    int n = 0;
    for (MobyObject *o = g_moby_pool; o->state != 0xFF && n < MOBY_LIST_RECORDS; o++) {
        if (o->state & 0x80 || !o->colour)
            continue;
        MobyDrawRecord *r = &g_moby_list.rec[n];
        if (fill_record(o, r)) {
            draw_record(r);
            n++;
        }
    }
    s_special_draw = 0;
    if (n < MOBY_LIST_RECORDS)
        g_moby_list.rec[n].flags = 0;
    g_moby_list.end = 0;
    g_moby_spec_packets[1] = (u32 *)g_prim_cursor;
}

void moby_shaded_function(void)
{
    if (!g_moby_pool || s_regular_only)
        plumbing_packet(0x80022A2Cu);
    else
        shaded_draw();
}

/* ---- the stage ---- */

void moby_set_probe_cull(int on) { s_probe_cull = on; }

void moby_set_regular_only(int on) { s_regular_only = on; }

void moby_generate(void)
{
    for (int c = 0; c < MOBY_CLASSES; c++)
        g_class_table[MOBY_FIRST_CLASS + c] = (void *)g_moby_models[c];
    RECT tex = {MOBY_TEX_X, MOBY_TEX_Y, 8, 32};
    LoadImage(&tex, (u32 *)g_moby_texture);
    RECT clut = {MOBY_CLUT_X, MOBY_CLUT_Y, 16, 8};
    LoadImage(&clut, (u32 *)g_moby_cluts);
    DrawSync(0);
    memset(g_moby_objects, 0, sizeof g_moby_objects);
    g_moby_objects[STAGE_OBJECTS].state = 0xFF;
    memset(&g_moby_list, 0, sizeof g_moby_list);
    g_moby_fog = 1;
    s_probe_cull = 1;
    shaded_generate();
    moby_special_generate();
    g_moby_pool = g_moby_objects;
}

void moby_clear(void)
{
    g_moby_pool = 0;
    g_moby_fog = 0;
    memset(&g_moby_list, 0, sizeof g_moby_list);
    for (int c = 0; c < MOBY_CLASSES; c++)
        g_class_table[MOBY_FIRST_CLASS + c] = 0;
    shaded_clear();
    moby_special_clear();
}

/* A value going 0, 1, ... period / 2 and back. */
static int tri(u32 frame, u32 period)
{
    const int t = (int)(frame % period);
    return t < (int)period / 2 ? t : (int)period - t;
}

/* A stage object: its class, near-model distance, range and scale byte, where it sits in view
   space under the unturned camera (x, depth z; every object lies well below the eye line, so
   its top is seen at least ten degrees from above) and the yaw that turns its model so that no
   side is seen edge-on (steps of 256 a turn: a vertical edge of the crystal and the crate
   head-on, a side of the prism). */
typedef struct {
    u16 cls;
    u8 lod, range, scale;
    u8 edge_yaw, pitch;
    s16 x, z;
    u32 colour;
} Home;

/* 0 the blending crystal, 1 the crystal switching its animation, 2 the crate, 3 the crate
   crossing the near, far-fade, far and fog bands, 4 the scaled prism, 5 the crate passing
   close enough for the near clamp, 6 the probe, 7 and 8 a crate and a prism further off (the
   prism just past the far switch: further off, the halves of its far caps would be about a
   pixel high), 9 and 10 the special draw's nuggets, held in the turning camera's view (at
   the lower left and right of the screen) and their tops tipped towards the camera by their
   pitch: 9 metal (its colour word: the light's scale 66 in byte 2, channel bases 142, 150
   and 168), 10 environment-mapped (byte 3 set, its corners tinted by 8); both near at any
   depth of their paths, with the special-pass bit (0x80) in their LOD byte, which has their
   special faces drawn outside the special pass too. */
#define METAL_COLOUR (66u << 16 | 14u << 10 | 22u << 4 | 10u)
#define MAPPED_COLOUR (1u << 24 | 8u << 16)
static const Home k_homes[STAGE_OBJECTS] = {
    {1, 8, 16, 32, 0, 0, -300, 1500, 0},
    {1, 8, 16, 32, 0, 0, 350, 1300, 0},
    {2, 8, 16, 32, 32, 0, -60, 1100, 0},
    {2, 8, 24, 32, 32, 0, 150, 400, 0},
    {3, 8, 16, 20, 0, 0, 650, 2000, 0},
    {2, 8, 16, 32, 32, 0, 60, 150, 0},
    {1, 8, 16, 32, 0, 0, -1312, 1600, 0},
    {2, 8, 16, 32, 32, 0, -750, 2500, 0},
    {3, 8, 16, 32, 0, 0, 900, 2300, 0},
    {4, 0x80 | 12, 16, 32, 0, 12, -508, 1000, METAL_COLOUR},
    {4, 0x80 | 12, 16, 32, 0, 12, 547, 1000, MAPPED_COLOUR},
};

#define BELOW_EYE(z) ((z) / 4 + 80)

/* The world position of view position (x, y, z) under the unturned camera. */
static void place_view(MobyObject *o, s32 x, s32 y, s32 z)
{
    o->pos[0] = g_Camera.pos[0] + 4 * z;
    o->pos[1] = g_Camera.pos[1] - 4 * x;
    o->pos[2] = g_Camera.pos[2] - 4 * y;
}

void moby_place_in_view(MobyObject *o, const s32 v[3])
{
    s32 abc[3];
    for (int j = 0; j < 3; j++)
        abc[j] = (g_Camera.a.m[0][j] * v[0] + g_Camera.a.m[1][j] * v[1] + g_Camera.a.m[2][j] * v[2]) >> 12;
    o->pos[0] = g_Camera.pos[0] + 4 * abc[2];
    o->pos[1] = g_Camera.pos[1] - 4 * abc[0];
    o->pos[2] = g_Camera.pos[2] - 4 * abc[1];
}

/* The direction from the camera to the object in steps of 256 a turn, as the yaw that turns
   the model's depth axis along it. */
u32 moby_bearing(const MobyObject *o)
{
    const s32 dx = (o->pos[0] - g_Camera.pos[0]) >> 4, dy = (o->pos[1] - g_Camera.pos[1]) >> 4;
    u32 best = 0;
    s32 most = -0x7FFFFFFF;
    for (u32 k = 0; k < 256; k++) {
        const s32 d = dx * icos((int)k) + dy * isin((int)k);
        if (d > most) {
            most = d;
            best = k;
        }
    }
    return best;
}

void moby_frame(u32 frame)
{
    const u32 t = frame % MOBY_PERIOD;
    for (int i = 0; i < STAGE_OBJECTS; i++) {
        const Home *h = &k_homes[i];
        MobyObject *o = &g_moby_objects[i];
        o->cls = h->cls;
        o->lod = h->lod;
        o->range = h->range;
        o->scale = h->scale;
        o->colour = h->colour;
        o->state = 1;
        const s32 sway = 2 * (tri(t + 5 * (u32)i, MOBY_PERIOD) - 8);
        const s32 v[3] = {h->x + sway, BELOW_EYE(h->z), h->z};
        if (h->colour)
            moby_place_in_view(o, v);
        else
            place_view(o, v[0], v[1], v[2]);
        o->anim[0] = o->anim[1] = 0;
        o->anim[2] = o->anim[3] = (u8)(t / 8 % 2);
        o->anim[4] = 0;
    }
    MobyObject *o = g_moby_objects;
    /* keyframes 0 -> 1 and 1 -> 2 of the pulse, in 64ths */
    o[0].anim[2] = (u8)(t / 16);
    o[0].anim[3] = (u8)(t / 16 + 1);
    o[0].anim[4] = (u8)(t % 16 * 4);
    /* the squash and the pulse in turn, every eight frames, at equal vertex counts */
    o[1].anim[0] = (u8)(t / 8 % 2);
    o[1].anim[2] = o[1].anim[3] = 0;
    /* out along its ray to the fog and back (view depth 400 to 5600), and in along its ray to
       a depth of 150 and back */
    const s32 far = 400 + 325 * tri(t, MOBY_PERIOD), near = 150 + 75 * (16 - tri(t, MOBY_PERIOD));
    place_view(&o[3], far * 3 / 8, BELOW_EYE(far), far);
    place_view(&o[5], near * 2 / 5, BELOW_EYE(near), near);
    const s32 probe[3] = {-1312, BELOW_EYE(1600), 1600};
    /* the probe sits still in the turning camera's view, off the 4:3 screen to the left and
       inside a 16:9 one */
    moby_place_in_view(&o[PROBE_INDEX], probe);
    for (int i = 0; i < STAGE_OBJECTS; i++) {
        const s32 wobble = (tri(t + 7 * (u32)i, MOBY_PERIOD) - 8) / 3;
        o[i].angles = ((u32)((s32)(moby_bearing(&o[i]) + k_homes[i].edge_yaw) + wobble) & 0xFF) << 16 |
                      (u32)k_homes[i].pitch << 8;
    }
    s_probe_cull = frame / MOBY_PERIOD % 2 == 0;
    shaded_frame(frame);
    func_8001F798();
    func_80020F34();
    func_80022A2C();
}
