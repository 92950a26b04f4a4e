// tests/support/guest_fixture_hero.cpp: the hero in the kit's guest image.
#include "tests/support/guest_fixture_hero.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_objects.h"
#include <cstdlib>

// Builds the hero's data in guest memory and stands in for the game's hero draw. gf_hero writes
// the record, gf_hero_part a part-table entry that takes the headers gf_hero_stream returns, and
// gf_hero_model links a model to the addresses where gf_hero_faces and the colours go.
// gf_hero_draw replays what gf_hero_draw_set last stored in two file statics, so the set call has
// to come first. Byte and half-word writes read the aligned word, change their own bits and write
// it back.
static void w8(uint32_t addr, uint8_t v)
{
    // An address ending in 2 gives s = 16, so the new byte replaces bits 16-23 and the other three
    // keep their values.
    const uint32_t a = addr & ~3u, s = (addr & 3u) * 8;
    gf_write32(a, (gf_read32(a) & ~(0xFFu << s)) | (uint32_t)v << s);
}

// Two byte writes, low byte first, so a half-word that straddles two words still lands correctly.
static void w16(uint32_t addr, uint16_t v)
{
    w8(addr, (uint8_t)v);
    w8(addr + 1, (uint8_t)(v >> 8));
}

void gf_hero(const int32_t pos[3], uint8_t model, int8_t bias)
{
    const GameProfile &p = game_profile();
    // The clear comes first: it wipes an earlier test's record and would also wipe the fields set
    // below.
    for (uint32_t i = 0; i < p.hero_size; i += 4) gf_write32(p.hero + i, 0);
    for (uint32_t i = 0; i < 3; i++) gf_write32(p.hero + p.hero_position + 4 * i, (uint32_t)pos[i]);
    w8(p.hero + p.hero_model_byte, model);
    w8(p.hero + p.hero_projection_byte, (uint8_t)bias);
}

void gf_hero_part(int part, uint32_t frame_word, const GfHeroHeader &a, const GfHeroHeader &b)
{
    const GameProfile &p = game_profile();
    const uint32_t e = p.hero_model_base + p.hero_model_offset + (uint32_t)part * p.part_stride;
    gf_write32(e, frame_word);
    gf_words(e + p.model_frame_a, {a.words, a.bytes, a.halves});
    gf_words(e + p.model_frame_b, {b.words, b.bytes, b.halves});
}

uint32_t gf_hero_frame_word(uint32_t verts_through, uint32_t t, int flag_a, int flag_b)
{
    // Three vertices with t 0x800 and flag_a set give 0x30000 + 0x1000 + 0x800 = 0x31800. The
    // count isn't masked, so above 255 it spills past bit 23.
    return (verts_through * 4) << 14 | (uint32_t)flag_a << 12 | (uint32_t)flag_b << 13 | (t & 0xFFFu);
}

static bool fits(int32_t v, int32_t lo, int32_t hi)
{
    return v >= lo && v <= hi;
}

GfHeroHeader gf_hero_stream(uint32_t addr, const std::vector<GfHeroVertex> &verts, int mode)
{
    // The word stream has 0x4000 bytes before the byte stream begins, room for 4096 vertices.
    const GfHeroHeader h = {addr, addr + 0x4000, addr + 0x8000};
    gf_write32(KELTO_HERO_DELTA_TABLE, 0);
    int32_t c[3] = {0, 0, 0};
    uint32_t words = h.words, bytes = h.bytes, halves = h.halves;
    for (const GfHeroVertex &v : verts) {
        // Steps are relative to the previous vertex. A step of (10, 4, 6) stores 6, -10 and -2 in
        // the three fields, giving 0x00DFDBFE; y is halved, which is why an odd y step aborts.
        const int32_t dx = v.x - c[0], dy = v.y - c[1], dz = v.z - c[2];
        if (!fits(dx, -1024, 1023) || !fits(dy / 2, -512, 511) || !fits(dz, -1024, 1023) || (dy & 1)) abort();
        // c2 += bits 21-31, c1 -= 2 x bits 0-9, c0 -= bits 10-20 of the word.
        gf_write32(words, ((uint32_t)dz & 0x7FFu) << 21 | ((uint32_t)-dx & 0x7FFu) << 10 |
                              ((uint32_t)(-dy / 2) & 0x3FFu));
        if (mode == 0) {
            w8(bytes++, 0);
        } else {
            w16(halves, 0x4000u); // no delta of its own, mode 1 again
            halves += 2;
        }
        words += 4;
        c[0] = v.x;
        c[1] = v.y;
        c[2] = v.z;
    }
    return h;
}

void gf_hero_faces(uint32_t addr, const std::vector<GfHeroFace> &faces)
{
    std::vector<uint32_t> w;
    for (const GfHeroFace &f : faces) {
        const bool quad = f.v[3] >= 0;
        w.push_back((quad ? 0x80000000u : 0u) | (uint32_t)f.v[0] << 22 | (uint32_t)f.v[1] << 13 |
                    (uint32_t)f.v[2] << 4 | (uint32_t)(f.two_sided & 1));
        // Offsets are multiples of 4, so halving the third still leaves bit 0 free for semi. The
        // second and third must stay below 512 or they run into the field above.
        w.push_back((uint32_t)f.colour[0] << 17 | (uint32_t)f.colour[1] << 8 | (uint32_t)f.colour[2] >> 1 |
                    (uint32_t)(f.semi & 1));
        if (quad) w.push_back((uint32_t)f.v[3] << 2 | (uint32_t)f.colour[3] << 9);
        w.push_back((uint32_t)f.clut << 16 | (uint32_t)f.v_[0] << 8 | f.u[0]);
        w.push_back((uint32_t)f.tpage << 16 | (uint32_t)f.v_[1] << 8 | f.u[1]);
        w.push_back((uint32_t)f.v_[3] << 24 | (uint32_t)f.u[3] << 16 | (uint32_t)f.v_[2] << 8 | f.u[2]);
    }
    // The length counts bytes after this word: a triangle takes 5 words and a quad 6, so one of
    // each gives 44.
    gf_write32(addr, (uint32_t)(w.size() * 4));
    gf_words(addr + 4, w);
}

void gf_hero_model(uint8_t model, uint32_t model_addr, uint32_t faces_addr, uint32_t colours_addr,
                   const std::vector<uint32_t> &colours)
{
    const GameProfile &p = game_profile();
    const uint32_t class_record = model_addr + 0x800u;
    gf_write32(p.class_table, class_record);
    // Model 3 is named at class_record + 68, the pointer table starting at 56.
    gf_write32(class_record + 56 + 4u * model, model_addr);
    gf_words(model_addr + 20, {faces_addr, colours_addr});
    gf_words(colours_addr, colours);
}

static std::vector<GfHeroPrim> s_prims;
static std::vector<int16_t> s_screen;

void gf_hero_draw_set(const std::vector<GfHeroPrim> &prims, const std::vector<int16_t> &screen_xy)
{
    s_prims = prims;
    s_screen = screen_xy;
}

void gf_hero_draw(CPUState *, uint32_t)
{
    const GameProfile &p = game_profile();
    // Each x, y pair fills one word; a lone value at the end of an odd-sized list is dropped.
    for (size_t i = 0; i + 1 < s_screen.size(); i += 2)
        gf_write32(p.sxy_address + 2 * (uint32_t)i, (uint32_t)(uint16_t)s_screen[i] | (uint32_t)(uint16_t)s_screen[i + 1] << 16);
    for (const GfHeroPrim &q : s_prims) {
        GfVertex v[4];
        for (int k = 0; k < 4; k++) v[k] = {q.x[k], q.y[k], q.u[k], q.v[k], q.rgb[k]};
        gf_poly(GF_GOURAUD | (q.textured ? (int)GF_TEXTURED : 0) | (q.corners == 4 ? (int)GF_QUAD : 0), v);
    }
}
