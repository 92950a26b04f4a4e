// core/native/paths/path_walk.cpp: the primitive-buffer walk, the guest hex dump and the clip
// vertex interpolation.
#include "core/native/paths/path_walk.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// Steps through a range of guest primitive packets, finding each one's size from its tag length
// or, when that is 0, from its polygon code. Each packet is copied into a fresh DecodedPrim,
// polygons are unpacked into vertices, and the callback sees the result. The hex dump and the
// clip-edge interpolation stand apart from the walk and share no state with it.
enum : uint32_t { RAW_WORDS = 20, POLY_MASK = 0xE0, POLY_CODES = 0x20 };

// Bytes of a polygon packet by its command code, tag word included: the size a tag length of 0
// leaves to the code. Flat untextured n + 2 words, gouraud n - 1 more, textured n more.
static uint32_t poly_bytes(uint32_t code)
{
    // Code 0x3C has all three bits set: n = 4, so 6 + 3 + 4 = 13 words, 52 bytes.
    const uint32_t n = (code & 0x08) ? 4 : 3;
    uint32_t words = n + 2;
    if (code & 0x10) words += n - 1;
    if (code & 0x04) words += n;
    return 4 * words;
}

static void count(const PrimWalkOptions *o, uint32_t code, uint32_t len)
{
    // The code is a full byte, so code_hist needs 256 entries; len_hist needs max_tag_len + 1, up
    // to 256.
    if (o->code_hist) o->code_hist[code]++;
    if (o->len_hist) o->len_hist[len]++;
    if (o->packets) (*o->packets)++;
}

// copied: the words read into raw (the caller's raw limit cuts only the count it sees).
static void decode_poly(DecodedPrim *p, uint32_t copied)
{
    const uint32_t code = p->code;
    p->textured = (code & 0x04) != 0;
    p->gouraud = (code & 0x10) != 0;
    p->quad = (code & 0x08) != 0;
    p->semi = (code & 0x02) != 0;
    p->vertex_count = p->quad ? 4 : 3;
    // Words past those copied read as 0: a tag shorter than its polygon.
    auto word = [p, copied](uint32_t k) { return k < copied ? p->raw[k] : 0u; };
    // Word 0 is the tag and word 1 holds both the code and the first colour, so vertex data starts
    // at word 2.
    uint32_t k = 2;
    uint32_t colour = word(1) & 0xFFFFFFu;
    for (int i = 0; i < p->vertex_count; i++) {
        p->colour[i] = colour;
        const uint32_t xy = word(k++);
        p->x[i] = (float)(int16_t)(xy & 0xFFFFu);
        p->y[i] = (float)(int16_t)(xy >> 16);
        if (p->textured) {
            const uint32_t uv = word(k++);
            p->u[i] = uv & 0xFFu;
            p->v[i] = (uv >> 8) & 0xFFu;
            if (i == 0) p->clut = uv >> 16;
            if (i == 1) p->tpage = uv >> 16;
        }
        // A gouraud colour precedes its vertex, so the next one is fetched here and none after the
        // last; flat polygons keep the first colour throughout.
        if (p->gouraud && i + 1 < p->vertex_count) colour = word(k++) & 0xFFFFFFu;
    }
}

void path_prim_walk(CPUState *cpu, uint32_t begin, uint32_t end, const PrimWalkOptions *opt,
                    PrimWalkFn fn, void *user)
{
    uint32_t a = begin;
    for (int32_t i = 0; a < end && i < opt->max_packets; i++) {
        const uint32_t w0 = cpu->read32(cpu, a), w1 = cpu->read32(cpu, a + 4);
        const uint32_t len = w0 >> 24, code = w1 >> 24;
        if (len > opt->max_tag_len) return;
        uint32_t size;
        bool polygon;
        if (len != 0) {
            size = 4 * len + 4;
            if (opt->count_all) count(opt, code, len);
            polygon = (code & POLY_MASK) == POLY_CODES;
            if (opt->polygons_only && !polygon) {
                a += size;
                continue;
            }
        } else {
            // Without a length only a polygon code gives a size to step by, so anything else ends
            // the walk.
            if ((code & POLY_MASK) != POLY_CODES) return;
            size = poly_bytes(code);
            if (opt->count_all) count(opt, code, len);
            polygon = true;
        }
        DecodedPrim p;
        memset(&p, 0, sizeof p);
        p.code = (uint8_t)code;
        p.tag_len = (uint8_t)len;
        // Only the copy is capped at RAW_WORDS; the step to the next packet still uses the full
        // size.
        const uint32_t words = size / 4 < RAW_WORDS ? size / 4 : RAW_WORDS;
        for (uint32_t k = 0; k < words; k++)
            p.raw[k] = cpu->read32(cpu, a + 4 * k);
        const int32_t limit = opt->max_raw_words < 0 ? 0 : opt->max_raw_words;
        p.raw_count = (int32_t)words < limit ? (int32_t)words : limit;
        if (polygon) decode_poly(&p, words);
        const int r = fn ? fn(user, &p) : 0;
        // Without count_all, only packets whose callback returned nonzero are counted.
        if (r && !opt->count_all) count(opt, code, len);
        a += size;
    }
}

void path_guest_hexdump(CPUState *cpu, const char *label, uint32_t addr, int32_t words)
{
    fprintf(stderr, "  %s @%08X:\n   ", label ? label : "", addr);
    for (int32_t i = 0; i < words; i++) {
        if (i > 0 && i % 8 == 0) fputs("\n   ", stderr);
        fprintf(stderr, "%08X ", cpu->read32(cpu, addr + 4u * (uint32_t)i));
    }
    fputs("\n", stderr);
}

ClipVertex *path_vertex_lerp(ClipVertex *out, const ClipVertex *a, const ClipVertex *b, double z)
{
    double t = (z - a->z) / (b->z - a->z);
    // The clamp keeps the blend between a and b even when z lies outside their range; the two
    // depths must differ.
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    // Building the result in a local lets out be the same vertex as a or b.
    ClipVertex r = {};
    r.x = a->x + (b->x - a->x) * t;
    r.y = a->y + (b->y - a->y) * t;
    r.z = z;
    r.u = (float)(a->u + (b->u - a->u) * t);
    r.v = (float)(a->v + (b->v - a->v) * t);
    for (int s = 0; s < 24; s += 8) {
        const double ca = (a->colour >> s) & 0xFF, cb = (b->colour >> s) & 0xFF;
        // Adding 0.5 rounds to nearest: 0 and 255 at t = 0.5 give 128. The top byte stays 0.
        r.colour |= ((uint32_t)(ca + (cb - ca) * t + 0.5) & 0xFFu) << s;
    }
    *out = r;
    return out;
}
