// refcore/refx_parser.cpp: walks chains of host packets, decodes GP0 primitives into vertices
// and keeps the draw splits the GL renderer draws.
#include "refcore/refx_parser.h"
#include "refcore/refx.h"
#include "refcore/refx_internal.h"
#include <cstdlib>
#include <cstring>

// Turns packet chains into one vertex array plus a list of splits, and hands both to the GL
// renderer at a flush. The two chain walkers feed packets to parse_words, which picks a decoder by
// the top byte of the first word. Environment words change the shared draw environment; drawing
// codes call AddSplit first and then emit vertices into the split it left current. AddSplit reads
// the environment and host texture as they stand, so packet order decides how a primitive draws.
// DrawAllSplits ends the flush: it draws the pending splits or adds them to the held picture, then
// clears them.
enum { SPLIT_ENTRIES = MAX_DRAW_SPLITS + 1, HOST_TEXTURE_SLOTS = 256 };

struct HostTexture {
    uint32_t gl_texture;
    int width, height;
};

// Pending state of one flush; simulation thread.
struct ParserState {
    DrawSplit splits[SPLIT_ENTRIES]; // entry 0 is the sentinel
    int current;                     // index of the current split (0 = none yet)
    GrVertex vertices[MAX_VERTEX_BUFFER_SIZE];
    int vertex_count;
    int vertex_overflow_logged;
    HostTexture host;                // current host texture (gl_texture 0 = VRAM textures)
    HostTexture host_table[HOST_TEXTURE_SLOTS];
    // A borrowed pointer, not a copy: the string must stay valid until the splits that carry it
    // are drawn, held ones included.
    const char *label;
    int single;
    int untrusted;                   // 1 while walking a chain from outside data
};
static ParserState s_ps;

// The held picture: copies of the kept splits and their vertices (first_vertex counts into
// vertices). Simulation thread.
struct HeldPicture {
    int holding;
    int replace_next;   // the next flush starts a new picture
    DrawSplit *splits;
    int count, split_cap;
    GrVertex *vertices;
    int vertex_count, vertex_cap;
    RefX_PictureCounts counts;
};
static HeldPicture s_held;

static void reset_sentinel(void)
{
    memset(&s_ps.splits[0], 0, sizeof s_ps.splits[0]);
    // Formats run from 0 to 3, so this value matches none of them.
    s_ps.splits[0].texture_format = 0xFFFF;
}

// Empties the flush by resetting counters; old vertex data stays in the array. The host texture is
// not reset, so one chosen in this flush still applies in the next until a 0xB1 packet or an
// unregister changes it.
void ClearSplits(void)
{
    s_ps.current = 0;
    s_ps.vertex_count = 0;
    s_ps.label = nullptr;
    s_ps.vertex_overflow_logged = 0;
    reset_sentinel();
}

int RefX_SplitCount(void) { return s_ps.current; }
const DrawSplit *RefX_GetSplit(int index)
{
    return index >= 1 && index <= s_ps.current ? &s_ps.splits[index] : nullptr;
}
int RefX_VertexCount(void) { return s_ps.vertex_count; }
const GrVertex *RefX_Vertices(void) { return s_ps.vertices; }

// Takes the first slot that is free or already holds this id, so registering again can update the
// size in place. Id 0 is refused because 0 marks a free slot.
int RefX_RegisterHostTexture(uint32_t gl_texture, int width, int height)
{
    if (!gl_texture) return -1;
    for (HostTexture &h : s_ps.host_table) {
        if (h.gl_texture == 0 || h.gl_texture == gl_texture) {
            h = {gl_texture, width, height};
            return 0;
        }
    }
    return -1;
}

void RefX_UnregisterHostTexture(uint32_t gl_texture)
{
    for (HostTexture &h : s_ps.host_table)
        if (h.gl_texture == gl_texture) h = {0, 0, 0};
    // The current selection is a copy, so clearing the table alone would let later textured splits
    // go on naming this texture.
    if (s_ps.host.gl_texture == gl_texture) s_ps.host = {0, 0, 0};
}

// Closes the current split at the last emitted vertex: first_vertex 300 with 306 vertices in the
// array gives a count of 6. emit leaves the count alone, so this must run before moving to another
// split and before the count is read. With no split yet it writes to entry 0, which the draw loops
// skip.
static void update_current_count(void)
{
    DrawSplit &s = s_ps.splits[s_ps.current];
    s.vertex_count = (uint32_t)s_ps.vertex_count - s.first_vertex;
}

// Keeps the current split when it fits the state the next primitive needs, otherwise opens a new
// one. It must run before that primitive's vertices are emitted, because a new split starts at the
// present vertex_count.
void AddSplit(int semi_transparent, int textured)
{
    const DRAWENV *env = RefX_CurrentDrawEnv();
    // Bits 5-6 of tpage hold the mode; adding one leaves 0 free for opaque. A tpage of 0x40 gives
    // mode 2, so blend 3.
    const int blend = semi_transparent ? ((env->tpage >> 5) & 3) + 1 : 0;
    int format = (env->tpage >> 7) & 3;
    uint32_t texture;
    if (textured && s_ps.host.gl_texture) {
        format = TEXFMT_HOST;
        texture = s_ps.host.gl_texture;
    } else {
        if (format == TEXFMT_HOST) format = TEXFMT_15BIT; // the reserved depth reads as 15 bit
        texture = textured ? GR_CurrentVRAMTexture() : GR_WhiteTexture();
    }
    // Such a primitive gets a split of its own: the test below refuses to merge it even when the
    // state is identical.
    const int draw_twice = textured && blend == 3 && format != TEXFMT_HOST;
    DrawSplit &cur = s_ps.splits[s_ps.current];
    // The drawing offset is not compared because it is already worked into the vertex positions.
    // Labels are compared by address, not by text.
    if (!draw_twice && s_ps.current > 0 && cur.blend_mode == blend &&
        cur.texture_format == format && cur.gl_texture == texture &&
        cur.single == s_ps.single && cur.draw_env.clip.x == env->clip.x &&
        cur.draw_env.clip.y == env->clip.y && cur.draw_env.clip.w == env->clip.w &&
        cur.draw_env.clip.h == env->clip.h && cur.draw_env.dfe == env->dfe &&
        cur.label == s_ps.label)
        return;
    update_current_count();
    // At the limit the last split stays current, so vertices emitted afterwards extend it and draw
    // with its state.
    if (s_ps.current >= MAX_DRAW_SPLITS) {
        RefX_Log_Error("[Ref-X] [%s] - MAX_DRAW_SPLITS reached (too many blend modes, texture "
                       "formats, drawEnv clip rects, dfe switches), expect rendering errors\n",
                       "AddSplit");
        return;
    }
    DrawSplit &n = s_ps.splits[++s_ps.current];
    // Copied, because later packets can change the environment before the flush draws.
    n.draw_env = *env;
    n.draw_env.tw.w = (int16_t)s_ps.host.width;
    n.draw_env.tw.h = (int16_t)s_ps.host.height;
    n.disp_env = *RefX_PresentedDispEnv();
    n.blend_mode = blend;
    n.draw_twice = (uint8_t)draw_twice;
    n.texture_format = format;
    n.gl_texture = texture;
    n.single = s_ps.single;
    n.first_vertex = (uint32_t)s_ps.vertex_count;
    n.vertex_count = 0;
    n.label = s_ps.label;
}

// Everything one primitive's vertices share.
struct PrimSetup {
    float sx, sy;     // position scale (1 / width, 1 / height)
    float ox, oy;     // offset added before scaling
    float page, clut;
    uint8_t mul, dither;
    int8_t ofs;       // texture-coordinate offset in half texels (both axes)
};

// The position mapping of the current environment; 0 when the display or clip size it divides
// by is not positive (the primitive then draws nothing).
static int position_setup(PrimSetup *ps)
{
    const DRAWENV *env = RefX_CurrentDrawEnv();
    int w, h;
    // With dfe set, positions are measured from the display's corner: ofs 320 with disp.x 320
    // gives ox 0. Otherwise they are scaled over the clip size with no offset.
    if (env->dfe) {
        const DISPENV *d = RefX_PresentedDispEnv();
        w = d->disp.w;
        h = d->disp.h;
        ps->ox = (float)(env->ofs[0] - d->disp.x);
        ps->oy = (float)(env->ofs[1] - d->disp.y);
    } else {
        w = env->clip.w;
        h = env->clip.h;
        ps->ox = ps->oy = 0.0f;
    }
    if (w <= 0 || h <= 0) return 0;
    // The scale changes with the environment only: keep the last one.
    static int last_w, last_h;
    // The stored sizes start at 0 while w and h are positive here, so the first call computes the
    // scale.
    static float last_sx, last_sy;
    if (w != last_w || h != last_h) {
        last_w = w;
        last_h = h;
        last_sx = 1.0f / (float)w;
        last_sy = 1.0f / (float)h;
    }
    ps->sx = last_sx;
    ps->sy = last_sy;
    return 1;
}

struct PrimVertex {
    int16_t x, y;
    uint8_t u, v;
    uint8_t r, g, b;
};

// Room for n more vertices: a primitive is emitted whole or not at all (logged once a flush).
static int room_for(int n)
{
    // Asked before the first vertex of a triangle or quad is written, because emit has no bounds
    // check of its own.
    if (s_ps.vertex_count + n <= MAX_VERTEX_BUFFER_SIZE) return 1;
    if (!s_ps.vertex_overflow_logged) {
        s_ps.vertex_overflow_logged = 1;
        RefX_Log_Error("[Ref-X] [%s] - MAX_VERTEX_BUFFER_SIZE reached, expect rendering errors\n",
                       "ParsePrimitive");
    }
    return 0;
}

// Appends one vertex, mapping the position so that the middle of the area is 0: x 160 with ox 0
// and width 320 gives 160 / 320 - 0.5 = 0. The caller must have reserved the room through
// room_for.
__attribute__((always_inline)) static inline void emit(const PrimSetup &ps, const PrimVertex &pv)
{
    GrVertex v;
    v.x = ((float)pv.x + ps.ox) * ps.sx - 0.5f;
    v.y = ((float)pv.y + ps.oy) * ps.sy - 0.5f;
    v.page = ps.page;
    v.clut = ps.clut;
    v.zw[0] = v.zw[1] = v.zw[2] = v.zw[3] = 0.0f;
    v.u = pv.u;
    v.v = pv.v;
    v.mul = ps.mul;
    v.dither = ps.dither;
    v.r = pv.r;
    v.g = pv.g;
    v.b = pv.b;
    v.a = 255;
    v.ofs_x = v.ofs_y = ps.ofs;
    v.pad0 = v.pad1 = 0;
    memcpy(&s_ps.vertices[s_ps.vertex_count++], &v, sizeof v);
}

static void emit_tri(const PrimSetup &ps, const PrimVertex &a, const PrimVertex &b,
                     const PrimVertex &c)
{
    emit(ps, a);
    emit(ps, b);
    emit(ps, c);
}

// Rectangles and line quads, corners in loop order, draw as (P0, P1, P3) and (P1, P3, P2).
static void emit_quad(const PrimSetup &ps, const PrimVertex q[4])
{
    if (!room_for(6)) return;
    emit_tri(ps, q[0], q[1], q[3]);
    emit_tri(ps, q[1], q[3], q[2]);
}

static void set_xy(PrimVertex &v, uint32_t word)
{
    // The cast keeps the sign: 0xFFFF in the low half reads as -1.
    v.x = (int16_t)(word & 0xFFFF);
    v.y = (int16_t)(word >> 16);
}

static void set_rgb(PrimVertex &v, uint32_t word)
{
    v.r = (uint8_t)word;
    v.g = (uint8_t)(word >> 8);
    v.b = (uint8_t)(word >> 16);
}

static void set_uv(PrimVertex &v, uint32_t word)
{
    v.u = (uint8_t)word;
    v.v = (uint8_t)(word >> 8);
}

// Polygons 0x20-0x3F: flat or gouraud, textured or not, three or four vertices.
static void parse_polygon(const uint32_t *w, uint32_t code)
{
    const int gouraud = code & 0x10, quad = code & 0x08, textured = code & 0x04;
    const int semi = code & 0x02, raw = code & 0x01;
    const int nv = quad ? 4 : 3;
    PrimVertex pv[4] = {};
    int at = 0;
    uint32_t clut_word = 0, page_word = 0;
    // Each vertex takes a colour word (the first vertex only, unless gouraud), a position word
    // and, if textured, a texture word. A flat textured quad therefore uses 1 + 4 * 2 = 9 words,
    // the length fixed_words gives for it.
    for (int i = 0; i < nv; i++) {
        if (i == 0 || gouraud) set_rgb(pv[i], w[at++]);
        else pv[i].r = pv[0].r, pv[i].g = pv[0].g, pv[i].b = pv[0].b;
        set_xy(pv[i], w[at++]);
        if (textured) {
            set_uv(pv[i], w[at]);
            // The upper half of the texture word is the CLUT on the first vertex and the page on
            // the second; on later vertices it is ignored.
            if (i == 0) clut_word = w[at] >> 16;
            if (i == 1) page_word = w[at] >> 16;
            at++;
        }
    }
    // Raw texturing drops the packet's colour: 128 times the textured multiplier 2 is 256, about
    // full brightness on a 0-255 scale.
    if (textured && raw)
        for (PrimVertex &v : pv) v.r = v.g = v.b = 128;
    // A flat textured triangle with all corners at (-1, -1) is dropped before env->tpage is
    // written, so its page word does not affect later primitives.
    if (textured && !quad && !gouraud) {
        int all_minus_one = 1;
        for (int i = 0; i < 3; i++) all_minus_one &= pv[i].x == -1 && pv[i].y == -1;
        if (all_minus_one) return;
    }
    PrimSetup ps = {};
    DRAWENV *env = RefX_CurrentDrawEnv();
    if (textured) {
        // Must precede AddSplit, which takes blend mode and format from env->tpage. The value
        // stays in the environment, so later rectangles, which carry no page word, use it too.
        env->tpage = (uint16_t)page_word;
        ps.page = (float)page_word;
        ps.clut = (float)clut_word;
        ps.mul = 2;
        ps.dither = (page_word & 0x200) || env->dtd ? 1 : 0;
    } else {
        ps.mul = 1;
    }
    AddSplit(semi != 0, textured != 0);
    // AddSplit has run by now, so a primitive dropped here can leave a new split with no vertices.
    if (!position_setup(&ps)) return;
    // The console draws a quad as (P0, P1, P2) and (P1, P2, P3): its corners come in Z order.
    if (!room_for(quad ? 6 : 3)) return;
    emit_tri(ps, pv[0], pv[1], pv[2]);
    if (quad) emit_tri(ps, pv[1], pv[2], pv[3]);
}

// A line segment becomes a quad one pixel thick.
static void emit_segment(const PrimSetup &ps, PrimVertex a, PrimVertex b)
{
    // Orders the ends left to right, or top to bottom on a vertical line, so b.x - a.x is not
    // negative below and the extra pixel goes on the far end.
    if (b.x < a.x || (b.x == a.x && b.y < a.y)) {
        const PrimVertex t = a;
        a = b;
        b = t;
    }
    PrimVertex q[4] = {a, b, b, a};
    const int dy = b.y - a.y < 0 ? a.y - b.y : b.y - a.y;
    // Flatter than 45 degrees: the thickness goes down and the far end moves one column right to
    // cover the last pixel. From (10,5) to (20,7) the corners are (10,5), (21,7), (21,8), (10,6).
    if (dy < b.x - a.x) {
        q[1].x = (int16_t)(b.x + 1);
        q[2].x = (int16_t)(b.x + 1);
        q[2].y = (int16_t)(b.y + 1);
        q[3].y = (int16_t)(a.y + 1);
    } else {
        // Steep or exactly diagonal: the thickness goes right. From (10,5) to (12,20) the corners
        // are (10,5), (12,21), (13,21), (11,5). A line whose ends coincide also comes here and
        // becomes a one-pixel square.
        q[1].y = (int16_t)(b.y + 1);
        q[2].x = (int16_t)(b.x + 1);
        q[2].y = (int16_t)(b.y + 1);
        q[3].x = (int16_t)(a.x + 1);
    }
    emit_quad(ps, q);
}

// Draws connected segments that share one split. Each pair of neighbouring points makes a quad, so
// 4 points give 3 segments and 18 vertices; room is checked for each segment separately.
static void parse_line(const uint32_t *w, uint32_t code, int points, int gouraud)
{
    PrimVertex pv[4] = {};
    int at = 0;
    for (int i = 0; i < points; i++) {
        if (i == 0 || gouraud) set_rgb(pv[i], w[at++]);
        else pv[i].r = pv[0].r, pv[i].g = pv[0].g, pv[i].b = pv[0].b;
        set_xy(pv[i], w[at++]);
    }
    PrimSetup ps = {};
    ps.mul = 1;
    AddSplit((code & 0x02) != 0, 0);
    if (!position_setup(&ps)) return;
    for (int i = 0; i + 1 < points; i++) emit_segment(ps, pv[i], pv[i + 1]);
}

// Rectangles 0x60-0x7F: TILE and SPRT of free, 1, 8 or 16 pixel size.
static void parse_rect(const uint32_t *w, uint32_t code)
{
    const int textured = code & 0x04;
    PrimVertex base = {};
    set_rgb(base, w[0]);
    set_xy(base, w[1]);
    int at = 2;
    uint32_t clut_word = 0;
    if (textured) {
        set_uv(base, w[at]);
        clut_word = w[at] >> 16;
        at++;
    }
    int rw, rh;
    // Bits 3-4 of the code select the size: 0x74 gives 2, so 8 by 8. The free size alone reads one
    // more word, found after the texture word if there is one.
    switch ((code >> 3) & 3) {
    case 0: rw = (int)(w[at] & 0xFFFF), rh = (int)(w[at] >> 16); break;
    case 1: rw = rh = 1; break;
    case 2: rw = rh = 8; break;
    default: rw = rh = 16; break;
    }
    PrimSetup ps = {};
    const DRAWENV *env = RefX_CurrentDrawEnv();
    if (textured) {
        ps.page = (float)env->tpage;
        ps.clut = (float)clut_word;
        ps.mul = 2;
        ps.ofs = RefX_GetFilteringMode() ? -1 : 0;
    } else {
        ps.mul = 1;
    }
    AddSplit((code & 0x02) != 0, textured != 0);
    if (!position_setup(&ps)) return;
    // The far texture coordinate is held at 255, since a byte would wrap to 0: u 240 with width 16
    // reaches 256, so tw becomes 15. With u 224 it stays 16 and the edge is 240.
    const int tw = !textured ? 0 : base.u + rw >= 256 ? 255 - base.u : rw;
    const int th = !textured ? 0 : base.v + rh >= 256 ? 255 - base.v : rh;
    PrimVertex q[4] = {base, base, base, base};
    // The corners run top left, bottom left, bottom right, top right, the loop order emit_quad
    // expects.
    q[1].y = (int16_t)(base.y + rh);
    q[1].v = (uint8_t)(base.v + th);
    q[2].x = (int16_t)(base.x + rw);
    q[2].y = (int16_t)(base.y + rh);
    q[2].u = (uint8_t)(base.u + tw);
    q[2].v = (uint8_t)(base.v + th);
    q[3].x = (int16_t)(base.x + rw);
    q[3].u = (uint8_t)(base.u + tw);
    emit_quad(ps, q);
}

// A run of environment words; the number applied, 0 when the first word is none.
static int parse_env_run(const uint32_t *w, int avail)
{
    DRAWENV *env = RefX_CurrentDrawEnv();
    int n = 0;
    // Stops at the first word whose bits 24-27 are zero, or at the end of the packet. No split is
    // opened here; the next primitive's AddSplit picks up the changes.
    for (; n < avail; n++) {
        const uint32_t word = w[n];
        const int nibble = (word >> 24) & 0xF;
        if (nibble == 0) break;
        switch (nibble) {
        case 1:
            env->tpage = (uint16_t)(word & 0x1FF);
            // Bit 9 is kept apart from tpage; parse_polygon reads it to turn on dithering for
            // textured polygons.
            env->dtd = (word >> 9) & 1;
            break;
        case 2:
            env->tw.x = (int16_t)((word >> 10) & 0x1F);
            env->tw.y = (int16_t)((word >> 15) & 0x1F);
            env->tw.w = (int16_t)(word & 0x1F);
            env->tw.h = (int16_t)((word >> 5) & 0x1F);
            break;
        case 3:
            env->clip.x = (int16_t)(word & 0x3FF);
            env->clip.y = (int16_t)((word >> 10) & 0x3FF);
            break;
        case 4:
            // The word holds a corner, but the environment stores a size, so the clip origin from
            // case 3 must be applied before this.
            env->clip.w = (int16_t)((word & 0x3FF) - env->clip.x);
            env->clip.h = (int16_t)(((word >> 10) & 0x3FF) - env->clip.y);
            break;
        case 5:
            env->ofs[0] = (int16_t)(word & 0x7FF);
            env->ofs[1] = (int16_t)((word >> 11) & 0x7FF);
            break;
        case 6: RefX_Log("[Ref-X] Mask setting: %08x\n", word); break;
        default: break;
        }
    }
    return n;
}

// Word counts of the fixed-size codes (0 = not a fixed-size primitive).
static int fixed_words(uint32_t code)
{
    // Has a length so that a walk can step over it; parse_words takes no action for it.
    if (code == 0x00) return 3;
    if (code == 0x01) return 5;
    if (code >= 0x20 && code <= 0x3F) {
        // Indexed by bits 2-4, as the two low bits (semi-transparent and raw) do not change the
        // length: 0x2E gives index 3, so 9 words.
        static const int poly[8] = {4, 7, 5, 9, 6, 9, 8, 12};
        return poly[(code - 0x20) >> 2];
    }
    if (code <= 0x43 && code >= 0x40) return 3;
    // One colour word, three positions and a closing word that parse_line does not read.
    if (code >= 0x48 && code <= 0x4B) return 5;
    if (code >= 0x4C && code <= 0x4F) return 6;
    if (code >= 0x50 && code <= 0x53) return 4;
    if (code >= 0x58 && code <= 0x5B) return 7;
    if (code >= 0x5C && code <= 0x5F) return 9;
    if (code >= 0x60 && code <= 0x7F && !(code & 1)) {
        // For example 0x74 has size bits 2 and the texture bit set, so index 5 and 3 words:
        // colour, position, texture.
        static const int rect[8] = {3, 4, 2, 0, 2, 3, 2, 3}; // by size bits and texture bit
        const int n = rect[((code >> 3) & 3) * 2 + ((code >> 2) & 1)];
        return n;
    }
    if (code == 0xB1) return 2;
    if (code == 0xB2) return 3;
    return 0;
}

static void log_unhandled(uint32_t code)
{
    RefX_Log_Error("[Ref-X] [%s] - Unhandled zero length %0x primitive\n", "ParsePrimitive",
                   code & 0xF0);
}

// Decodes the primitive whose avail words start at w. The words used; 0 when unhandled; -1
// when the primitive needs more words than there are.
static int parse_words(const uint32_t *w, int avail)
{
    if (avail < 1) return -1;
    const uint32_t code = w[0] >> 24;
    if (g_RefX_RenderProbe == 1) g_RefX_ProbeCounts.ot_walked++;
    if (code >= 0xE0) {
        const int n = parse_env_run(w, avail);
        if (n == 0) log_unhandled(code);
        return n;
    }
    if (code == 0xA0) {
        if (avail < 3) return -1;
        const int x = (int)(w[1] & 0xFFFF), y = (int)(w[1] >> 16);
        const int rw = (int)(w[2] & 0xFFFF), rh = (int)(w[2] >> 16);
        // Two 16-bit pixels share a word and an odd count rounds up: 3 by 3 pixels need 5 words.
        // The product is 64-bit because two 16-bit sizes can overflow an int.
        const int64_t pixel_words = ((int64_t)rw * rh + 1) / 2;
        if (pixel_words > avail - 3) return -1;
        const RECT r = {(int16_t)x, (int16_t)y, (int16_t)rw, (int16_t)rh};
        LoadImage(&r, (const uint16_t *)(w + 3));
        // Reports the whole remainder as used, so words behind the pixels are not decoded as
        // primitives.
        return avail;
    }
    const int need = fixed_words(code);
    if (need == 0) {
        log_unhandled(code);
        return 0;
    }
    // The decoders index w without bounds checks of their own, so the length has to be settled
    // here.
    if (need > avail) return -1;
    if (code >= 0x20 && code <= 0x3F) {
        parse_polygon(w, code);
    } else if (code >= 0x40 && code <= 0x53) {
        const int points = code >= 0x50 ? 2 : code >= 0x4C ? 4 : code >= 0x48 ? 3 : 2;
        parse_line(w + 0, code, points, code >= 0x50);
    } else if (code >= 0x60 && code <= 0x7F) {
        parse_rect(w, code);
    } else if (code == 0x01) {
        // w[2] is the source corner, w[3] the destination and w[4] the size.
        const RECT r = {(int16_t)(w[2] & 0xFFFF), (int16_t)(w[2] >> 16), (int16_t)(w[4] & 0xFFFF),
                        (int16_t)(w[4] >> 16)};
        MoveImage(&r, (int)(w[3] & 0xFFFF), (int)(w[3] >> 16));
    } else if (code == 0xB1) {
        const uint32_t id = w[0] & 0xFFFFFF;
        // Cleared first, so id 0 or an unregistered id ends host texturing. The size used comes
        // from the packet, not from the table.
        s_ps.host = {0, 0, 0};
        for (const HostTexture &h : s_ps.host_table) {
            if (id && h.gl_texture == id) {
                s_ps.host = {id, (int)(w[1] & 0xFFF), (int)((w[1] >> 16) & 0xFFF)};
                break;
            }
        }
    } else if (code == 0xB2) {
        // The label is a host pointer: only a chain the program built itself may carry one.
        if (!s_ps.untrusted) {
            // The pointer is split over two words, low half first.
            uintptr_t ptr = (uintptr_t)w[1] | (uintptr_t)((uint64_t)w[2] << 32);
            s_ps.label = (const char *)ptr;
        }
    }
    return need;
}

// Reports truncated and unhandled primitives alike as 0. It does not refresh the current split's
// vertex_count; the next AddSplit or DrawAllSplits does.
int ParsePrimitive(const RefX_OTTag *p)
{
    if (!p) return 0;
    const int n = parse_words(RefX_PacketWords(p), p->len);
    return n < 0 ? 0 : n;
}

// Parses the primitives of one packet (len words at its header).
static void parse_packet(const RefX_OTTag *p)
{
    const int len = p->len;
    // This only logs; the packet is still decoded.
    if (len > 32)
        RefX_Log_Error("[Ref-X] [%s] - got invalid tag length %d, code %d\n",
                       "ParsePrimitivesLinkedList", len, (int)(RefX_PacketWords(p)[0] >> 24));
    const char *start = (const char *)p;
    const ptrdiff_t end = 12 + (ptrdiff_t)len * 4;
    ptrdiff_t pos = 0;
    // A packet may hold several primitives, each behind its own 12-byte header, so a step is the
    // words used plus 3. Two flat triangles of 4 words make len 4 + 3 + 4 = 11 and end 56: pos
    // goes 0, 28, 56.
    while (pos < end) {
        const ptrdiff_t words_at = pos + 12;
        const int avail = (int)((end - words_at) / 4);
        const int n = avail > 0 ? parse_words((const uint32_t *)(start + words_at), avail) : -1;
        if (n == 0) return; // unhandled: the rest of the packet is skipped
        if (n < 0) break;   // truncated: never read past the packet
        pos += ((ptrdiff_t)n + 3) * 4;
    }
    if (pos != end)
        RefX_Log_Error("[Ref-X] [%s] - did not output valid primitive or ptag length is not "
                       "valid (diff=%d)\n",
                       "ParsePrimitivesLinkedList", (int)(pos - end));
}

void ParsePrimitivesLinkedList(const RefX_OTTag *p, int single)
{
    if (!p) return;
    s_ps.untrusted = 0;
    const RefX_OTTag *term = RefX_OTTerminator();
    if (single) {
        // Stored in each new split and compared by AddSplit, so single primitives do not merge
        // with those from a chain.
        s_ps.single = 1;
        const_cast<RefX_OTTag *>(p)->pgxp = 0xFFFF;
        // Decodes just the first primitive, unlike the chain walk, which goes through the whole
        // packet. The result is not passed on.
        parse_words(RefX_PacketWords(p), p->len);
        update_current_count();
        return;
    }
    s_ps.single = 0;
    for (; p && p != term; p = p->next) {
        if (p->len) parse_packet(p);
        update_current_count();
    }
}

int ParsePrimitivesLinkedListIn(const RefX_OTTag *p, int single, const void *buf, size_t buf_bytes)
{
    const char *lo = (const char *)buf;
    const RefX_OTTag *term = RefX_OTTerminator();
    s_ps.untrusted = 1;
    s_ps.single = single ? 1 : 0;
    int result = 0;
    // Every packet takes at least 12 bytes, so a walk of more packets than that is a loop.
    size_t budget = buf_bytes / 12 + 1;
    for (; p != term; p = p->next) {
        const char *c = (const char *)p;
        // The order matters: the offset is compared with buf_bytes before it is subtracted, so the
        // unsigned difference cannot wrap, and the header is known to fit before len is read. A
        // null p fails here as well, as it is not inside the buffer.
        if (!lo || c < lo || (size_t)(c - lo) > buf_bytes || buf_bytes - (size_t)(c - lo) < 12 ||
            ((uintptr_t)c & 3) || budget-- == 0) {
            RefX_Log_Error("[Ref-X] [%s] - packet outside the chain buffer, walk stopped\n",
                           "ParsePrimitivesLinkedList");
            result = -1;
            break;
        }
        // A 40-byte buffer with a packet at its start leaves 40 - 12 = 28 bytes, so len may be at
        // most 7.
        if ((size_t)p->len * 4 > buf_bytes - (size_t)(c - lo) - 12) {
            RefX_Log_Error("[Ref-X] [%s] - packet of %d words runs past the chain buffer, walk "
                           "stopped\n",
                           "ParsePrimitivesLinkedList", (int)p->len);
            result = -1;
            break;
        }
        if (p->len) parse_packet(p);
        update_current_count();
        if (single) break;
    }
    // Cleared on every way out of the loop, so labels work again for the program's own packets.
    s_ps.untrusted = 0;
    update_current_count();
    return result;
}

// Grows a held buffer to at least n items; 0 when it cannot.
static int grow(void **buf, int *cap, int n, size_t item)
{
    if (n <= *cap) return 1;
    // Doubles from 64 so that repeated appends seldom reallocate: a need of 100 gives 128.
    int c = *cap ? *cap : 64;
    while (c < n) c *= 2;
    // On failure realloc leaves the old block alone, and buf and cap still describe it.
    void *p = realloc(*buf, (size_t)c * item);
    if (!p) return 0;
    *buf = p;
    *cap = c;
    return 1;
}

// Keeps the pending splits (all of them draw on the display); 0 when they cannot be kept.
static int hold_pending(void)
{
    // The mark is used up here, and the old picture is dropped without being drawn.
    if (s_held.replace_next) {
        if (s_held.count) s_held.counts.replaced++;
        s_held.count = s_held.vertex_count = 0;
        s_held.replace_next = 0;
    }
    // Both buffers are grown before anything is appended, so a failure leaves the held splits and
    // vertices consistent and the caller can still draw them.
    const int splits = s_held.count + s_ps.current;
    const int vertices = s_held.vertex_count + s_ps.vertex_count;
    if (!grow((void **)&s_held.splits, &s_held.split_cap, splits, sizeof(DrawSplit)) ||
        !grow((void **)&s_held.vertices, &s_held.vertex_cap, vertices, sizeof(GrVertex)))
        return 0;
    for (int i = 1; i <= s_ps.current; i++) {
        DrawSplit &d = s_held.splits[s_held.count++];
        d = s_ps.splits[i];
        // Shifts the index by the vertices already held: a split starting at 6 behind 300 held
        // vertices starts at 306. The held vertex_count must therefore not be raised until after
        // this loop.
        d.first_vertex += (uint32_t)s_held.vertex_count;
    }
    memcpy(s_held.vertices + s_held.vertex_count, s_ps.vertices,
           (size_t)s_ps.vertex_count * sizeof(GrVertex));
    s_held.vertex_count = vertices;
    return 1;
}

static int pending_draws_off_screen(void)
{
    // Splits without vertices do not count, so an empty one with dfe off does not prevent holding.
    for (int i = 1; i <= s_ps.current; i++)
        if (!s_ps.splits[i].draw_env.dfe && s_ps.splits[i].vertex_count) return 1;
    return 0;
}

void RefX_DrawHeldPicture(void)
{
    if (!s_held.count) return;
    const int count = s_held.count;
    s_held.count = 0; // the draws below see no held picture of their own
    if (GR_Ready()) {
        GR_UpdateVertexBuffer(s_held.vertices, s_held.vertex_count);
        for (int i = 0; i < count; i++) GR_DrawSplit(&s_held.splits[i]);
    }
    // The buffers and their capacities stay allocated for the next picture.
    s_held.vertex_count = 0;
    s_held.counts.drawn++;
}

// Discards the picture without drawing it. The counts survive, but holding goes back to 0, so
// RefX_HoldPictures must be called again to resume.
void RefX_FreeHeldPicture(void)
{
    free(s_held.splits);
    free(s_held.vertices);
    const RefX_PictureCounts counts = s_held.counts;
    s_held = HeldPicture{};
    s_held.counts = counts;
}

// Turning holding off draws what was kept; either way a pending replace mark is forgotten.
void RefX_HoldPictures(int on)
{
    s_held.holding = on;
    s_held.replace_next = 0;
    if (!on) RefX_DrawHeldPicture();
}

// Acts only once a flush reaches hold_pending; a flush that is drawn directly leaves the mark set.
void RefX_ReplaceHeldPicture(void) { s_held.replace_next = 1; }

RefX_PictureCounts RefX_GetPictureCounts(void)
{
    RefX_PictureCounts c = s_held.counts;
    // The readback figures belong to the renderer and are fetched at each call rather than stored
    // in s_held.
    const GrReadbackCounts r = GR_DisplayReadbackCounts();
    c.readbacks = r.steps;
    c.readbacks_gpu = r.gpu_reads;
    return c;
}

void DrawAllSplits(void)
{
    update_current_count();
    if (GR_Ready() && s_ps.current > 0) {
        // Off-screen drawing, or a failure to store the splits, falls through to direct drawing
        // below.
        if (s_held.holding && !pending_draws_off_screen() && hold_pending()) {
            ClearSplits();
            return;
        }
        RefX_DrawHeldPicture(); // the draws kept before these come first
        GR_UpdateVertexBuffer(s_ps.vertices, s_ps.vertex_count);
        for (int i = 1; i <= s_ps.current; i++) GR_DrawSplit(&s_ps.splits[i]);
        s_held.counts.drawn++;
    }
    // Reached with no renderer ready too, in which case the pending splits are dropped undrawn.
    ClearSplits();
}
