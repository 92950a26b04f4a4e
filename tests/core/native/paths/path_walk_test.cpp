// The primitive-buffer walk over packets the fixture kit writes as the game's draw functions do,
// the guest hex dump, and the clip vertices' interpolation.
#include "core/native/paths/path_walk.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// The buffer spans 0x10000 bytes. Tests that loop over cases hand it to the fixture again after
// gf_reset, so the packets of the case before are not walked.
const uint32_t BUF = 0x80100000u, BUF_END = 0x80110000u;

struct Walked {
    std::vector<DecodedPrim> prims;
    int accept = 1; // the callback's result
};

// The packet is copied, so tests can inspect it after the walk has returned. The result matters to
// the counters: with count_all at 0, a packet refused here is left out of them.
int collect(void *user, const DecodedPrim *p)
{
    Walked *w = static_cast<Walked *>(user);
    w->prims.push_back(*p);
    return w->accept;
}

// The zero initialisation leaves polygons_only and count_all off and the histogram and packet
// pointers null. Tests change just the limit or output they are about.
PrimWalkOptions options(void)
{
    PrimWalkOptions o = {};
    o.max_tag_len = 255;
    o.max_raw_words = 20;
    o.max_packets = 1000;
    return o;
}

// The fields differ from vertex to vertex, so a swapped index or field shows up. Negative values
// and both 16-bit extremes check the sign extension of positions. Triangles take the first three
// entries.
const GfVertex QUAD[4] = {
    {-10, 20, 1, 2, 0x112233}, {30, -40, 3, 4, 0x445566},
    {50, 60, 5, 6, 0x778899},  {-32768, 32767, 7, 8, 0xAABBCC},
};

class PathWalk : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        gf_prim_buffer(BUF, BUF_END);
    }
    // The callback accepts here; the test that needs a refusing one calls path_prim_walk itself.
    Walked walk(uint32_t begin, uint32_t end, const PrimWalkOptions &o)
    {
        Walked w;
        path_prim_walk(gf_cpu(), begin, end, &o, collect, &w);
        return w;
    }
};

TEST_F(PathWalk, Gt4DecodesAliveWithItsWordCountOrATagOfZero)
{
    const uint32_t flags = GF_TEXTURED | GF_GOURAUD | GF_QUAD | GF_SEMI;
    // The same packet is written with its real length and with a length of 0, and both must decode
    // alike. Its payload is 4 colour words (the first holds the command), 4 positions and 4
    // texture words, 12 in all.
    for (int tag : {(int)GF_TAG_WORDS, 0}) {
        gf_reset();
        gf_prim_buffer(BUF, BUF_END);
        const uint32_t at = gf_poly(flags, QUAD, 0x7FC2, 0x01B5, tag);
        gf_poly(0, QUAD); // a flat triangle after it: sized from the first packet's 52 bytes
        const Walked w = walk(at, gf_prim_cursor(), options());
        ASSERT_EQ(w.prims.size(), 2u) << "tag " << tag;
        const DecodedPrim &p = w.prims[0];
        EXPECT_EQ(p.code, 0x20 | flags);
        EXPECT_EQ(p.tag_len, tag == 0 ? 0 : 12);
        EXPECT_EQ(p.vertex_count, 4);
        EXPECT_TRUE(p.textured && p.gouraud && p.quad && p.semi);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(p.x[i], QUAD[i].x);
            EXPECT_EQ(p.y[i], QUAD[i].y);
            EXPECT_EQ(p.colour[i], QUAD[i].rgb);
            EXPECT_EQ(p.u[i], QUAD[i].u);
            EXPECT_EQ(p.v[i], QUAD[i].v);
        }
        EXPECT_EQ(p.clut, 0x7FC2u);
        EXPECT_EQ(p.tpage, 0x01B5u);
        // The tag counts as a raw word too: 1 + 12 = 13, with the tag itself at raw[0].
        EXPECT_EQ(p.raw_count, 13);
        EXPECT_EQ(p.raw[0] >> 24, tag == 0 ? 0u : 12u);
        EXPECT_EQ(w.prims[1].code, 0x20);
        // A flat triangle repeats the first colour and has no texture words.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(w.prims[1].colour[i], QUAD[0].rgb);
        EXPECT_EQ(w.prims[1].x[2], QUAD[2].x);
        EXPECT_EQ(w.prims[1].clut, 0u);

        // The caller's raw limit cuts the words it is shown, not the decoding.
        PrimWalkOptions o = options();
        o.max_raw_words = 2;
        const Walked cut = walk(at, gf_prim_cursor(), o);
        ASSERT_EQ(cut.prims.size(), 2u);
        EXPECT_EQ(cut.prims[0].raw_count, 2);
        EXPECT_EQ(cut.prims[0].x[3], QUAD[3].x);
        EXPECT_EQ(cut.prims[0].tpage, 0x01B5u);
    }
}

TEST_F(PathWalk, TagOfZeroSizesEveryPolygonFromItsCode)
{
    // The size is one tag word, one colour word (one per corner if gouraud), one position per
    // corner and, if textured, one texture word per corner. A flat triangle has 1 + 1 + 3 = 5
    // words, 20 bytes; a textured gouraud quad has 1 + 4 + 4 + 4 = 13 words, 52 bytes.
    struct Kind {
        uint32_t flags, bytes;
    } kinds[] = {
        {0, 20},
        {GF_TEXTURED, 32},
        {GF_QUAD, 24},
        {GF_QUAD | GF_TEXTURED | GF_RAW, 40},
        {GF_GOURAUD, 28},
        {GF_GOURAUD | GF_TEXTURED | GF_SEMI, 40},
        {GF_GOURAUD | GF_QUAD, 36},
        {GF_GOURAUD | GF_QUAD | GF_TEXTURED, 52},
    };
    for (const Kind &k : kinds) {
        gf_reset();
        gf_prim_buffer(BUF, BUF_END);
        const uint32_t a = gf_poly(k.flags, QUAD, 0, 0, 0);
        // This second triangle proves the step: a wrong size for the first packet would make the
        // walk land somewhere other than on its tag.
        const uint32_t b = gf_poly(0, QUAD, 0, 0, 0);
        ASSERT_EQ(b - a, k.bytes);
        const Walked w = walk(a, gf_prim_cursor(), options());
        ASSERT_EQ(w.prims.size(), 2u) << std::hex << k.flags;
        EXPECT_EQ(w.prims[1].code, 0x20);
        EXPECT_EQ(w.prims[0].raw_count, (int)k.bytes / 4);
    }
}

TEST_F(PathWalk, EndsAtUnsizablePacketsAndLimits)
{
    const uint32_t a = gf_poly(0, QUAD);
    // A zero tag can be replaced by a size worked out from the code for polygons, but not for this
    // sprite. The walk ends there, so the triangle behind it is not reached.
    gf_rect({0, GF_TEXTURED, 0x808080, 1, 2, 16, 16, 0, 0, 0}, 0); // code 0x64
    gf_poly(0, QUAD);
    EXPECT_EQ(walk(a, gf_prim_cursor(), options()).prims.size(), 1u); // 0x64 with a tag of 0

    PrimWalkOptions o = options();
    o.max_packets = 0;
    EXPECT_TRUE(walk(a, gf_prim_cursor(), o).prims.empty());
    EXPECT_TRUE(walk(a, a, options()).prims.empty());
    o = options();
    // A length above the limit ends the walk at that packet without a callback.
    o.max_tag_len = 3; // the flat triangle's tag of 4 is above it
    EXPECT_TRUE(walk(a, gf_prim_cursor(), o).prims.empty());
}

TEST_F(PathWalk, PolygonsOnlyCountsAllOrOnlyAccepted)
{
    const uint32_t a = gf_poly(GF_GOURAUD, QUAD);
    gf_rect({1, GF_TEXTURED, 0x808080, 1, 2, 0, 0, 3, 4, 0x40}); // code 0x6C, tag length 3
    // Three mode words in one packet have a single code, the top byte of the first word (0xE1),
    // and a tag length of 3. Together with the 0x6C sprite this makes lens[3] equal 2.
    const uint32_t mode[3] = {0xE1000000u, 0xE2000000u, 0xE3000000u};
    gf_packet(mode, 3);
    gf_rect({0, GF_TEXTURED, 0x808080, 1, 2, 16, 16, 3, 4, 0x40}); // code 0x64, tag length 4
    gf_poly(0, QUAD);
    const uint32_t end = gf_prim_cursor();

    for (int count_all : {1, 0}) {
        for (int accept : {1, 0}) {
            // 256 entries cover any code byte and any tag length up to the limit of 255 set in
            // options().
            uint32_t codes[256] = {}, lens[256] = {}, packets = 0;
            PrimWalkOptions o = options();
            o.polygons_only = 1;
            // With 1, packets are counted before the polygon filter and whatever the callback
            // returns: two polygons, two sprites and the mode packet make 5. With 0, just the
            // polygons the callback accepts are counted, 2 or 0.
            o.count_all = count_all;
            o.code_hist = codes;
            o.len_hist = lens;
            o.packets = &packets;
            Walked w;
            w.accept = accept;
            path_prim_walk(gf_cpu(), a, end, &o, collect, &w);
            SCOPED_TRACE(testing::Message() << "count_all " << count_all << " accept " << accept);
            ASSERT_EQ(w.prims.size(), 2u); // the two polygons only
            EXPECT_EQ(w.prims[0].code, 0x30);
            EXPECT_EQ(w.prims[1].code, 0x20);
            if (count_all) {
                EXPECT_EQ(packets, 5u);
                EXPECT_EQ(codes[0x64], 1u);
                EXPECT_EQ(codes[0x6C], 1u);
                EXPECT_EQ(codes[0xE1], 1u);
                EXPECT_EQ(lens[4], 2u); // the 4-word sprite and the flat triangle
                EXPECT_EQ(lens[3], 2u);
            } else {
                EXPECT_EQ(packets, accept ? 2u : 0u);
                EXPECT_EQ(codes[0x64], 0u);
                EXPECT_EQ(codes[0x30], accept ? 1u : 0u);
            }
        }
    }
    // Without polygons only the others reach the callback with code, length and words alone.
    const Walked all = walk(a, end, options());
    ASSERT_EQ(all.prims.size(), 5u);
    const DecodedPrim &s = all.prims[3];
    EXPECT_EQ(s.code, 0x64);
    EXPECT_EQ(s.tag_len, 4);
    EXPECT_EQ(s.raw_count, 5);
    // The words before it are the tag, the command, the position and the texture word.
    EXPECT_EQ(s.raw[4], 16u << 16 | 16u); // its size word
    EXPECT_EQ(s.vertex_count, 0);
    EXPECT_EQ(s.x[0], 0.0f);
}

TEST_F(PathWalk, RawWordsAndShortOrOverrunningPackets)
{
    std::vector<uint32_t> words(24);
    for (uint32_t i = 0; i < 24; i++)
        words[i] = 0xE6000000u + i;
    const uint32_t a = gf_packet(words.data(), 24);
    // The packet is 25 words with its tag, yet raw_count stops at 20 even for a limit of 25. A
    // smaller limit lowers the count alone: raw[19] is still filled. It holds payload word 18
    // because raw[0] is the tag.
    for (int limit : {20, 25, 7, 0}) {
        PrimWalkOptions o = options();
        o.max_raw_words = limit;
        const Walked w = walk(a, gf_prim_cursor(), o);
        ASSERT_EQ(w.prims.size(), 1u);
        EXPECT_EQ(w.prims[0].raw_count, limit < 20 ? limit : 20) << limit;
        EXPECT_EQ(w.prims[0].raw[19], 0xE6000000u + 18);
    }

    // A textured gouraud triangle whose tag claims 4 words of its 8: tag, command, the first
    // position and texture word, the second colour; the rest read 0.
    const uint32_t g = gf_poly(GF_GOURAUD | GF_TEXTURED, QUAD, 0x1234, 0x5678, 4);
    const uint32_t after = gf_poly(0, QUAD);
    gf_poly(0, QUAD); // what a walk that went on past end would find
    // g + 20 is the tag plus the 4 claimed words, so the next packet would start exactly at end
    // and the walk stops after one.
    Walked w = walk(g, g + 20, options());
    ASSERT_EQ(w.prims.size(), 1u);
    const DecodedPrim &p = w.prims[0];
    EXPECT_EQ(p.raw_count, 5);
    EXPECT_EQ(p.x[0], QUAD[0].x);
    EXPECT_EQ(p.clut, 0x1234u);
    EXPECT_EQ(p.colour[1], QUAD[1].rgb);
    EXPECT_EQ(p.x[1], 0.0f);
    EXPECT_EQ(p.u[1], 0u);
    // The texture page travels with the second texture word, beyond the claimed length, while the
    // clut comes with the first and is still read.
    EXPECT_EQ(p.tpage, 0u);
    EXPECT_EQ(p.colour[2], 0u);
    EXPECT_EQ(p.x[2], 0.0f);

    // A packet that runs past end is decoded whole, then the walk stops.
    w = walk(after, after + 4, options());
    ASSERT_EQ(w.prims.size(), 1u);
    EXPECT_EQ(w.prims[0].x[2], QUAD[2].x);
}

TEST_F(PathWalk, HexDumpLines)
{
    // Nine words are one more than a dump line holds, which is what the last case needs to start a
    // second line.
    for (uint32_t i = 0; i < 9; i++)
        gf_write32(BUF + 4 * i, 0xA0000000u + i);
    // Zero words still give the header and an indented empty line, and exactly eight words do not
    // open a second line.
    struct Case {
        int words;
        const char *want;
    } cases[] = {
        {0, "  none @80100000:\n   \n"},
        {8, "  eight @80100000:\n   A0000000 A0000001 A0000002 A0000003 A0000004 A0000005 "
            "A0000006 A0000007 \n"},
        {9, "  nine @80100000:\n   A0000000 A0000001 A0000002 A0000003 A0000004 A0000005 "
            "A0000006 A0000007 \n   A0000008 \n"},
    };
    for (const Case &k : cases) {
        const char *label = k.words == 0 ? "none" : k.words == 8 ? "eight" : "nine";
        EXPECT_EQ(test_capture_stderr([&] { path_guest_hexdump(gf_cpu(), label, BUF, k.words); }),
                  k.want);
    }
}

TEST_F(PathWalk, VertexLerp)
{
    // Depth runs from 100 to 300, so t is (z - 100) / 200. The colours go through red 0x10 to
    // 0x20, green 0 to 0xFF and blue 0xFF to 0; the 0xFF in b's top byte must not reach the
    // result.
    const ClipVertex a = {0, 10, 100, 0x00FF0010u, 0.0f, 1.0f, 7, 8, 1};
    const ClipVertex b = {40, -10, 300, 0xFF00FF20u, 8.0f, 3.0f, 9, 9, 1};
    struct Case {
        double z, t;
    } cases[] = {{200, 0.5}, {150, 0.25}, {400, 1.0}, {50, 0.0}};
    for (const Case &k : cases) {
        ClipVertex out;
        // The fill makes a field that the function leaves unwritten visible, above all the words
        // and flag that must come out as 0.
        memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(path_vertex_lerp(&out, &a, &b, k.z), &out);
        // The requested depth is kept even where t is clamped: z = 400 gives the position of b
        // with out.z still 400.
        EXPECT_EQ(out.z, k.z);
        EXPECT_DOUBLE_EQ(out.x, 40 * k.t);
        EXPECT_DOUBLE_EQ(out.y, 10 - 20 * k.t);
        EXPECT_FLOAT_EQ(out.u, (float)(8 * k.t));
        EXPECT_FLOAT_EQ(out.v, (float)(1 + 2 * k.t));
        // Channels round to the nearest integer. At z = 150, t is 0.25: red is 20, green 63.75
        // becomes 64 and blue 191.25 becomes 191, packed as 0xBF4014.
        const uint32_t r = (uint32_t)(0x10 + 0x10 * k.t + 0.5);
        const uint32_t g = (uint32_t)(0xFF * k.t + 0.5);
        const uint32_t bl = (uint32_t)(0xFF - 0xFF * k.t + 0.5);
        EXPECT_EQ(out.colour, bl << 16 | g << 8 | r) << k.z;
        EXPECT_EQ(out.word0, 0u);
        EXPECT_EQ(out.word1, 0u);
        EXPECT_EQ(out.flag, 0u);
    }
}

} // namespace
