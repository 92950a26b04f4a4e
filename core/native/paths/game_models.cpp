// core/native/paths/game_models.cpp: the moby and hero operation tables and their readers of
// this game's vertex streams, face lists, draw records and hero parts.
#include "core/native/paths/game_models.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_objects.h"
#include "core/native/game_profile.h"
#include "core/native/paths/hero/hero_checks.h"
#include "core/native/paths/path_srend.h"
#include "core/runtime/guest_window.h"
#include <cstring>

// Reads this game's models, faces, draw records and hero parts out of guest memory into plain
// structs, and offers the readers to shared code through two operation tables. A model stream is
// opened once and then stepped vertex by vertex, with the cursors and running coordinates kept in
// the caller's reader. The face walkers turn packed records into one common item layout. Hero
// parts are built from the root outward, since a later part starts from its parent's matrix. The
// file keeps no mutable state of its own.
enum : uint32_t {
    GAME_STATE = kelto_game_state_address,
    SCENE_WORD = kelto_scene_address,
    LEVEL_WORD = kelto_level_address,
    FOCUS_A = kelto_focus_a_address,
    FOCUS_B = kelto_focus_b_address,
    FOCUS_C = kelto_focus_c_address,
};

static uint32_t r32(CPUState *cpu, uint32_t addr) { return cpu->read32(cpu, addr); }
static uint32_t r16(CPUState *cpu, uint32_t addr) { return cpu->read16(cpu, addr) & 0xFFFFu; }
static uint32_t r8(CPUState *cpu, uint32_t addr) { return cpu->read8(cpu, addr) & 0xFFu; }

// Bits [lo, lo + n) of w as a signed n-bit value.
static int32_t field(uint32_t w, uint32_t lo, uint32_t n)
{
    // For example, an 11-bit field of 0x7FF reads as -1 and 0x3FF as 1023.
    const uint32_t v = (w >> lo) & ((1u << n) - 1u);
    return (v & (1u << (n - 1))) ? (int32_t)v - (int32_t)(1u << n) : (int32_t)v;
}

static bool in_window(const ModelStreamReader *r, uint32_t addr, uint32_t n)
{
    // Testing the length against n first keeps the subtraction from wrapping. In a 16-byte window,
    // a 2-byte read passes at offset 14 and fails at 15.
    return r->window && addr >= r->window_base && r->window_length >= n &&
           addr - r->window_base <= r->window_length - n;
}

void kelto_open_model_stream(CPUState *cpu, ModelStreamReader *r, uint32_t, uint32_t model, uint32_t shift)
{
    const uint32_t a = r32(cpu, model), b = r32(cpu, model + 4);
    uint8_t *host = nullptr;
    uint32_t left = 0;
    // The host window is only a shortcut. When none is found, its length becomes 0 and the readers
    // go through guest memory instead.
    const uint32_t resolved = vstream_resolve_pointer(a & 0x1FFFFFu, 0, &host, &left);
    r->window = host;
    r->window_length = host ? left : 0;
    r->c0 = r->c1 = r->c2 = 0;
    r->more = 0;
    r->word_cursor = r->window_base = resolved | 0x80000000u;
    // The halfword records follow the word records, and the top byte of b counts those words: 5
    // puts the halfwords 20 bytes in.
    r->half_cursor = r->word_cursor + 4 * (b >> 24);
    r->shift = shift;
}

// Steps to the next vertex. A word record sets all three coordinates outright, while a halfword
// record moves them from the previous vertex, so vertices must be read in order. The low bit of
// each record tells which form comes next.
uint32_t kelto_anim_next_delta(CPUState *cpu, ModelStreamReader *r, int32_t force_full)
{
    // Halfword steps have only five bits, -16 to 15, so the model's shift widens them: a shift of
    // 2 makes the reach -64 to 60. Word records are not scaled.
    const int32_t scale = (int32_t)(1u << (r->shift & 31));
    if (!force_full && r->more == 1) {
        uint16_t h = 0;
        if (in_window(r, r->half_cursor, 2))
            memcpy(&h, r->window + (r->half_cursor - r->window_base), 2);
        else
            h = (uint16_t)r16(cpu, r->half_cursor);
        r->half_cursor += 2;
        r->c2 += field(h, 11, 5) * scale;
        r->c0 -= field(h, 6, 5) * scale;
        r->c1 -= field(h, 1, 5) * scale;
        r->more = h & 1u;
        return r->more;
    }
    uint32_t w = 0;
    if (in_window(r, r->word_cursor, 4))
        memcpy(&w, r->window + (r->word_cursor - r->window_base), 4);
    else
        w = r32(cpu, r->word_cursor);
    r->word_cursor += 4;
    r->c2 = field(w, 21, 11);
    r->c0 = field(w, 11, 11);
    r->c1 = field(w, 0, 12) * 2;
    r->more = w & 1u;
    return r->more;
}

int32_t kelto_read16(CPUState *cpu, uint32_t addr)
{
    return (int16_t)r16(cpu, addr);
}

void moby_native_fill_tex_words(uint32_t w0, uint32_t w1, uint32_t w2, ModelFaceItem *item)
{
    // The low halves of w0 and w1 and both halves of w2 are the four U, V pairs. The high half of
    // w0 holds the CLUT and that of w1 the texture page.
    item->u[0] = (uint8_t)w0;
    item->v[0] = (uint8_t)(w0 >> 8);
    item->u[1] = (uint8_t)w1;
    item->v[1] = (uint8_t)(w1 >> 8);
    item->u[2] = (uint8_t)w2;
    item->v[2] = (uint8_t)(w2 >> 8);
    item->u[3] = (uint8_t)(w2 >> 16);
    item->v[3] = (uint8_t)(w2 >> 24);
    TexPageInfo t;
    path_tpage_decode(w1 >> 16, w0 >> 16, 1, &t);
    item->blend = (uint8_t)t.abr;
    item->tpage_x = (uint16_t)t.tpage_x;
    item->tpage_y = (uint16_t)t.tpage_y;
    item->depth = (uint8_t)t.bpp;
    item->clut_x = (uint16_t)t.clut_x;
    item->clut_y = (uint16_t)t.clut_y;
}

static uint32_t moby_record_size(uint32_t f)
{
    // Texturing adds three words, 12 bytes, to a record: 8 becomes 20 for a triangle and 12
    // becomes 24 for a quad. A wrong size here would throw the walk off for all the records after
    // it.
    if (!(f & 0x80000000u)) return (f & 2u) ? 20 : 8;
    if (f & 4u) return 20;
    return (f & 2u) ? 24 : 12;
}

// The walk's stop rule: false once the next record would not fit or 8192 were walked.
static bool next_record(uint32_t cursor, uint32_t limit, uint32_t *records)
{
    // The sum is taken in 64 bits so a cursor near the top of the address range can't wrap and
    // pass.
    if ((uint64_t)cursor + 8 > limit) return false;
    if (*records == FACE_WALK_MAX_RECORDS) return false;
    (*records)++;
    return true;
}

// Keeps walking after items is full, so the record count and the end kind still describe the whole
// list. The return value is the number of items written.
int32_t kelto_walk_face_stream(CPUState *cpu, uint32_t start, uint32_t length, ModelFaceItem *items,
                               int32_t max_items, FaceWalkResult *out)
{
    const uint32_t limit = start + length + 4;
    uint32_t cursor = start + 4, records = 0, skipped = 0;
    int32_t n = 0;
    // Enters only when the length leaves room for a smallest record of 8 bytes.
    if ((uint64_t)limit >= (uint64_t)start + 12) {
        records = 1;
        do {
            const uint32_t f = r32(cpu, cursor);
            const uint32_t size = moby_record_size(f);
            const bool quad = (f & 0x80000000u) != 0;
            // These quads are counted but not emitted; the cursor still moves past them by their
            // own size. Records dropped for bit 3 are not counted as skipped.
            if (quad && (f & 4u))
                skipped++;
            else if (!(f & 8u) && n < max_items) {
                const uint32_t w1 = r32(cpu, cursor + 4), w2 = r32(cpu, cursor + 8);
                ModelFaceItem &it = items[n++];
                memset(&it, 0, sizeof it);
                it.vertex[0] = (f >> 22) & 0x1FF;
                it.vertex[1] = (f >> 13) & 0x1FF;
                it.vertex[2] = (f >> 4) & 0x1FF;
                // The fourth corner means something only when quad is set. A plain triangle is 8
                // bytes long, so w2 already lies beyond it.
                it.vertex[3] = (w2 >> 2) & 0x1FF;
                // The mask keeps nine bits and leaves them multiplied by four, ready as a byte
                // offset into a table of words: entry 3 comes out as 12.
                it.colour[0] = (w1 >> 17) & 0x7FC;
                it.colour[1] = (w1 >> 8) & 0x7FC;
                it.colour[2] = (w1 << 1) & 0x7FC;
                it.colour[3] = (w2 >> 9) & 0x7FC;
                it.quad = quad;
                it.two_sided = f & 1u;
                it.textured = (f >> 1) & 1u;
                it.special = quad ? 0 : (f >> 2) & 1u;
                it.semi = w1 & 1u;
                it.blend = 0;
                it.depth = 16;
                if (it.textured)
                    moby_native_fill_tex_words(r32(cpu, cursor + size - 12), r32(cpu, cursor + size - 8),
                                               r32(cpu, cursor + size - 4), &it);
            }
            cursor += size;
        } while (next_record(cursor, limit, &records));
    }
    // Tells where the walk stopped: 0 exactly at start + length, 1 one word later, 2 anywhere
    // else, which means the sizes and the length disagree.
    const uint32_t kind = cursor == start + length ? 0 : cursor == start + length + 4 ? 1 : 2;
    if (out) *out = FaceWalkResult{records, skipped, 0, kind};
    return n;
}

// Hero records are all textured, so there are only two sizes. Unlike the moby walk, it filters
// nothing out, and its end kind is 0 only at start + length + 4.
int32_t kelto_player_walk_faces(CPUState *cpu, uint32_t start, uint32_t length, ModelFaceItem *items,
                                int32_t max_items, FaceWalkResult *out)
{
    const uint32_t limit = start + length + 4;
    uint32_t cursor = start + 4, records = 0;
    int32_t n = 0;
    if ((uint64_t)limit >= (uint64_t)start + 12) {
        records = 1;
        do {
            const uint32_t e = r32(cpu, cursor), w1 = r32(cpu, cursor + 4);
            const bool quad = (e & 0x80000000u) != 0;
            // A quad has one extra word, for its fourth corner, ahead of the texture words.
            const uint32_t size = quad ? 24 : 20, tex = cursor + (quad ? 12 : 8);
            if (n < max_items) {
                ModelFaceItem &it = items[n++];
                memset(&it, 0, sizeof it);
                it.vertex[0] = (e >> 22) & 0x1FF;
                it.vertex[1] = (e >> 13) & 0x1FF;
                it.vertex[2] = (e >> 4) & 0x1FF;
                it.colour[0] = (w1 >> 17) & 0x7FC;
                it.colour[1] = (w1 >> 8) & 0x7FC;
                it.colour[2] = (w1 << 1) & 0x7FC;
                it.quad = quad;
                it.two_sided = e & 1u;
                it.textured = 1;
                it.semi = w1 & 1u;
                moby_native_fill_tex_words(r32(cpu, tex), r32(cpu, tex + 4), r32(cpu, tex + 8), &it);
                if (quad) {
                    const uint32_t w2 = r32(cpu, cursor + 8);
                    it.vertex[3] = (w2 >> 2) & 0x1FF;
                    it.colour[3] = (w2 >> 9) & 0x7FC;
                } else {
                    // A triangle gets an impossible index, beyond the nine bits a real one can
                    // have, and repeats its third colour.
                    it.vertex[3] = 0xFFFF;
                    it.colour[3] = it.colour[2];
                }
            }
            cursor += size;
        } while (next_record(cursor, limit, &records));
    }
    if (out) *out = FaceWalkResult{records, 0, 0, cursor == start + length + 4 ? 0u : 2u};
    return n;
}

int32_t kelto_read_moby_record(CPUState *cpu, uint32_t record, MobyDrawInfo *out)
{
    const GameProfile &p = game_profile();
    const uint32_t w0 = r32(cpu, record);
    // A zero first word marks an empty record; out is left untouched.
    if (w0 == 0) return 0;
    int32_t *w = out->words;
    w[0] = w[1] = (int32_t)r32(cpu, record + p.draw_model);
    w[2] = (int32_t)r32(cpu, record + p.draw_keyframe_a);
    w[3] = (int32_t)r32(cpu, record + p.draw_keyframe_b);
    w[4] = (int32_t)w0;
    w[5] = (int32_t)r32(cpu, record + p.draw_instance);
    w[6] = (int32_t)r32(cpu, record + p.draw_word_48);
    for (uint32_t i = 0; i < 3; i++) w[7 + i] = (int32_t)r32(cpu, record + p.draw_position + 4 * i);
    path_read_guest_matrix(cpu, record + p.draw_rotation, w + 10);
    // Only the signed upper half is kept: 0xFFFE0000 gives -2.
    w[19] = (int32_t)r32(cpu, record + p.draw_word_44) >> 16;
    return 1;
}

uint32_t kelto_anim_frame_table(CPUState *cpu, uint32_t, uint32_t, uint32_t model)
{
    // The low half of the second word is the table's offset in words, so 3 means model + 12. Zero
    // means there is no table.
    const uint32_t n = r32(cpu, model + 4) & 0xFFFFu;
    return n ? model + 4 * n : 0;
}

int32_t kelto_model_is_plain(CPUState *cpu, uint32_t addr)
{
    return (r32(cpu, addr) & 0x80000000u) ? 0 : 1;
}

int32_t kelto_is_focus_object(CPUState *cpu, uint32_t object)
{
    return object == r32(cpu, FOCUS_A) || object == r32(cpu, FOCUS_B) || object == r32(cpu, FOCUS_C);
}

int32_t kelto_actor_scene(CPUState *cpu)
{
    const uint32_t scene = r32(cpu, SCENE_WORD);
    return r32(cpu, GAME_STATE) == 8 && scene >= 1 && scene <= 6;
}

int32_t kelto_moby_exempt(CPUState *cpu, uint32_t object, int32_t cls)
{
    if (cls != 126 || r32(cpu, LEVEL_WORD) != 54) return 0;
    const uint32_t data = r32(cpu, object);
    // The word must point into the 2 MB of main RAM before it is followed.
    return data >= 0x80000000u && data <= 0x801FFFFFu && r32(cpu, data + 4) == 6;
}

int32_t kelto_game_state_is_13(CPUState *cpu)
{
    return r32(cpu, GAME_STATE) == 13;
}

void kelto_player_draw_guest(CPUState *cpu)
{
    const PathModuleCalls *calls = path_module_calls();
    if (calls && calls->call_required) calls->call_required(cpu, KELTO_HERO_DRAW);
}

// A fixed base in the profile wins. Otherwise the table is measured back from the end of the level
// data, which is read on each call since it lives in guest memory. Callers must check for 0,
// meaning that the address isn't known yet.
uint32_t player_native_model_table_addr(CPUState *cpu)
{
    const GameProfile &p = game_profile();
    if (p.hero_model_base) return p.hero_model_base + p.hero_model_offset;
    if (!p.level_data_end) return 0;
    const uint32_t end = r32(cpu, p.level_data_end);
    return end ? end - p.hero_model_rel + p.hero_model_offset : 0;
}

int32_t kelto_player_model_lookup(CPUState *cpu, uint32_t, uint32_t out[2], uint32_t)
{
    const GameProfile &p = game_profile();
    // The class table's entry 0 names the hero's class record, whose model list is at +56.
    const uint32_t t = r32(cpu, p.class_table) | 0x80000000u;
    const uint32_t m = r8(cpu, p.hero + p.hero_model_byte);
    const uint32_t model = r32(cpu, t + 56 + 4 * m);
    // A value without the top address bit is no loaded model, so the lookup fails before out is
    // written.
    if (!(model & 0x80000000u)) return 0;
    out[0] = r32(cpu, model + 20);
    out[1] = r32(cpu, model + 24);
    // The test is true when the top byte of the filter word is not zero. The second address is
    // then swapped for a fixed one.
    if (p.hero_colour_filter && r32(cpu, p.hero + p.hero_colour_filter) > 0xFFFFFFu)
        out[1] = p.hero_model_base + p.fk_offset;
    return 1;
}

// Steps to the next hero vertex. Each call consumes one word, plus a halfword or a byte depending
// on the mode the previous call left. The three cursors advance separately, so skipping a vertex
// would put them out of step.
void kelto_player_anim_next_delta(CPUState *cpu, PlayerAnimState *s)
{
    uint32_t w = r32(cpu, s->word_cursor);
    s->word_cursor += 4;
    if (s->mode == 1) {
        const uint32_t h = r16(cpu, s->half_cursor);
        s->half_cursor += 2;
        // With the top bit clear, halfword and word together move the coordinates. With it set, a
        // second halfword follows and the pair replaces them; the word has been consumed but is
        // not used.
        if (!(h & 0x8000u)) {
            s->c0 -= field(h, 2, 7) + field(w, 10, 11);
            s->c1 -= field(h, 0, 4) * 8 + field(w, 0, 10) * 2;
            s->c2 += field(w, 21, 11) + field(h, 7, 7);
        } else {
            const uint32_t h2 = r16(cpu, s->half_cursor);
            s->half_cursor += 2;
            s->c2 = field(h, 3, 11);
            s->c1 = -(field(h2, 0, 10) * 2);
            s->c0 = -field((h & 0xFu) << 7 | ((h2 >> 9) & 0x7Fu), 0, 11);
        }
        s->mode = (h >> 14) & 1u;
        return;
    }
    const uint32_t b = r8(cpu, s->byte_cursor);
    s->byte_cursor += 1;
    s->mode = b & 1u;
    // The byte's upper seven bits choose a table entry, which is added to the packed word before
    // unpacking. Carries between the fields are thus part of the result.
    w += r32(cpu, KELTO_HERO_DELTA_TABLE + 4 * (b >> 1));
    s->c2 += field(w, 21, 11);
    s->c1 -= field(w, 0, 10) * 2;
    s->c0 -= field(w, 10, 11);
}

uint32_t kelto_player_frame_step(uint32_t packed, int32_t *previous)
{
    const int32_t n = (int32_t)((packed >> 14) & 0x3FFu);
    const int32_t d = n - *previous;
    *previous = n;
    // Counts whole steps of four since the last call: 100 to 109 gives 2. The remainder is not
    // carried over, as previous already holds the new value. A counter that went backwards gives
    // 0.
    const int32_t step = d >> 2;
    return step < 0 ? 0 : (uint32_t)step;
}

// The signed vertex components of a packed hero vertex word: X, then the unsigned-sign Y and Z.
static void hero_vertex(uint32_t w, int32_t c[3])
{
    c[0] = field(w, 21, 11);
    c[1] = field(w, 10, 11);
    c[2] = field(w, 0, 10) * 2;
}

// Finds the part's attachment point from a packed vertex stored just before the frame data, then
// carries it through the part's matrix and translation. Without a table or a part, the result
// stays zero.
void kelto_player_part_offset(CPUState *cpu, const HeroPartMatrix *part, int32_t frame_kind, int32_t t,
                              int32_t lerp, double out[3])
{
    out[0] = out[1] = out[2] = 0.0;
    const uint32_t table = player_native_model_table_addr(cpu);
    if (!table || !part) return;
    const GameProfile &p = game_profile();
    const uint32_t cur = r32(cpu, table + p.model_frame_a + 8), next = r32(cpu, table + p.model_frame_b + 8);
    const uint32_t back = frame_kind == 1 ? 8 : 4;
    int32_t c[3];
    hero_vertex(r32(cpu, cur - back), c);
    if (lerp) {
        int32_t q[3];
        hero_vertex(r32(cpu, next - back), q);
        // t is a fraction of 4096. From 100 to 200 with t at 1024, the result is 125; the 64-bit
        // products keep the scaling from overflowing.
        for (uint32_t i = 0; i < 3; i++)
            c[i] = (int32_t)(((int64_t)c[i] * 4096 + (int64_t)(q[i] - c[i]) * t) >> 12);
    }
    const double x = c[0], y = -c[1], z = -c[2];
    for (uint32_t i = 0; i < 3; i++)
        out[i] = ((double)part->matrix[3 * i] * y + (double)part->matrix[3 * i + 1] * z +
                  (double)part->matrix[3 * i + 2] * x) / 4096.0 + part->translation[i];
}

void kelto_part_rotation(CPUState *cpu, const int32_t base[9], uint32_t packed, int32_t out[9], int32_t part)
{
    int32_t pairs[6];
    double anchor[3];
    const CanonPathOps &ops = canon_path_ops();
    // Supplied anchor angles take precedence over the packed ones. They go in last to first,
    // because the rotation expects its sine and cosine pairs in that order.
    if (ops.player_native_anchor && ops.player_native_anchor(part, anchor)) {
        path_guest_sincos_rounded(cpu, anchor[2], &pairs[0], &pairs[1]);
        path_guest_sincos_rounded(cpu, anchor[1], &pairs[2], &pairs[3]);
        path_guest_sincos_rounded(cpu, anchor[0], &pairs[4], &pairs[5]);
    } else {
        path_guest_sincos3(cpu, packed, pairs);
    }
    path_rotation_from_angles(base, pairs, out);
}

// Gives one part's matrix, either read from the guest's part table or computed from the camera and
// the packed angles. Out is zeroed first, so valid is 0 after a failure. In the computed case,
// parts 1 to 3 get only a rotation, and their translation stays zero.
int32_t kelto_hero_part_matrices(CPUState *cpu, const NativeCamera *camera, int32_t part,
                                 const int32_t *parent_matrix, HeroPartMatrix *out)
{
    memset(out, 0, sizeof *out);
    const GameProfile &p = game_profile();
    if (part < 0) return 0;
    if (env_switch_on(ENV_KELTO_SCRATCH_MAT)) {
        const uint32_t table = player_native_model_table_addr(cpu);
        if (!table) return 0;
        const uint32_t rec = table + (uint32_t)part * p.part_stride;
        const uint32_t pw = r32(cpu, rec + p.part_present);
        if (!pw) return 0;
        // The root and flagged parts have a matrix of their own; the others take over their
        // parent's.
        if (part == 0 || (pw & p.part_flag_mask))
            path_read_guest_matrix(cpu, rec + p.part_matrix, out->matrix);
        else if (parent_matrix)
            memcpy(out->matrix, parent_matrix, sizeof out->matrix);
        for (uint32_t i = 0; i < 3; i++) out->translation[i] = (int32_t)r32(cpu, rec + p.part_translation + 4 * i);
        out->valid = 1;
        return 1;
    }
    if (part == 0) {
        if (!camera) return 0;
        const int32_t *m = camera->matrix;
        double h[3];
        for (uint32_t i = 0; i < 3; i++) h[i] = (int32_t)r32(cpu, p.hero + p.hero_position + 4 * i);
        double lerped[3];
        // An interpolated position, when there is one, replaces the guest's, so the hero moves
        // smoothly between game frames.
        if (canon_lookup_position(p.hero, lerped))
            for (uint32_t i = 0; i < 3; i++) h[i] = lerped[i];
        const double *c = camera->eff_pos;
        for (uint32_t i = 0; i < 3; i++)
            out->translation[i] =
                (m[3 * i] * (c[1] - h[1]) + m[3 * i + 1] * (c[2] - h[2]) + m[3 * i + 2] * (h[0] - c[0])) / 4096.0;
        kelto_part_rotation(cpu, m, r32(cpu, p.hero + p.hero_part_angles[0]), out->matrix, 0);
        out->valid = 1;
        return 1;
    }
    if (!parent_matrix || part > 3) return 0;
    const uint32_t w = p.hero_part_angles[part];
    if (!w) return 0;
    const uint32_t a = r32(cpu, p.hero + w);
    // A zero angle word means no turn of its own, so the parent's matrix is copied as it is.
    if (!a)
        memcpy(out->matrix, parent_matrix, sizeof out->matrix);
    else
        kelto_part_rotation(cpu, parent_matrix, a, out->matrix, part);
    out->valid = 1;
    return 1;
}

// Filled by position, so the entries must follow the field order of MobyGameOps exactly. Two
// neighbours of the same type could be swapped without the compiler noticing.
static const MobyGameOps MOBY_OPS = {
    kelto_open_model_stream, kelto_anim_next_delta, kelto_read16, kelto_walk_face_stream,
    kelto_read_moby_record, kelto_anim_frame_table, nullptr, kelto_model_is_plain, nullptr, nullptr, nullptr,
    1, nullptr, nullptr, kelto_object_key, kelto_is_focus_object, kelto_actor_scene, kelto_is_lead_object,
    kelto_moby_exempt, kelto_game_state_is_13,
    kelto_velk_image_base, kelto_colour_table_address, kelto_shaded_list_address,
    kelto_shaded_list_end_address, 0x1100, 0x1300,
    kelto_fog_enable_address, kelto_hero_address, kelto_spec_env_address, kelto_env_tex_words_address,
    0, 75, 76, 80, 82, 73, 63, 128,
    kelto_camera_heading_address, kelto_material_table_address, kelto_colour_pairs_address,
    nullptr, 1,
};

// The hero verification's two slots, through the hero path's check table.
static void kelto_verify_frame_check(CPUState *cpu, uint32_t begin, uint32_t end)
{
    // The check table is fetched on each call, which lets PLAYER_OPS stay constant.
    hero_checks().kelto_verify_frame(cpu, begin, end);
}

static int kelto_verify_enabled_check(void)
{
    return hero_checks().kelto_verify_enabled();
}

// Also filled by position; a null entry is an operation this game doesn't provide.
static const PlayerGameOps PLAYER_OPS = {
    kelto_player_draw_guest, nullptr, nullptr, kelto_hero_part_matrices, kelto_player_part_offset,
    kelto_player_anim_next_delta, kelto_player_frame_step, kelto_player_model_lookup, kelto_player_walk_faces,
    1, 0, nullptr, 0x7F, nullptr, nullptr, nullptr, kelto_verify_frame_check,
    kelto_verify_enabled_check,
};

const MobyGameOps &moby_game_ops(void)
{
    return MOBY_OPS;
}

const PlayerGameOps &player_game_ops(void)
{
    return PLAYER_OPS;
}
