// Ordering-table walk, primitive parser and draw splits, without GL.
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_parser.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// A chain of packets in one buffer, built like the program's DrawOTag replacement does.
struct Chain {
    // The buffer is sized once and never grown, because first, last and each next pointer point
    // into it and a reallocation would leave them dangling. It holds 65,536 words.
    std::vector<uint32_t> buf = std::vector<uint32_t>(1 << 16);
    size_t used = 0; // in words
    RefX_OTTag *first = RefX_OTTerminator();
    RefX_OTTag *last = nullptr;

    // Appends one packet and links it in, so the chain is well formed after each call. A first
    // packet of 4 words has its tag at word 0 and its words at 3 to 6; the next tag then starts at
    // word 7. Without an explicit len the tag counts the words given.
    RefX_OTTag *add(std::initializer_list<uint32_t> words, int len = -1)
    {
        RefX_OTTag *p = (RefX_OTTag *)&buf[used];
        p->next = RefX_OTTerminator();
        p->len = (uint16_t)(len < 0 ? (int)words.size() : len);
        p->pgxp = 0xFFFF;
        // The tag takes three words, and the packet's words must start right behind it, where
        // RefX_PacketWords looks for them.
        size_t i = used + 3;
        for (uint32_t w : words) buf[i++] = w;
        used = i;
        if (last) last->next = p;
        else first = p;
        last = p;
        return p;
    }
    // Passes the buffer's start and its size in bytes, so the walk can refuse tags and lengths
    // that leave it. The tests below expect 0 for a chain walked to its end and -1 for a broken
    // one.
    int walk() { return ParsePrimitivesLinkedListIn(first, 0, buf.data(), buf.size() * 4); }
};

// The environments and the split list are global, so each test starts from the same 320x240 state
// and clears its splits afterwards.
class Parser : public ::testing::Test {
protected:
    void SetUp() override { reset_env(); }
    static void reset_env()
    {
        DISPENV d;
        SetDefDispEnv(&d, 0, 0, 320, 240);
        PutDispEnv(&d);
        PutDispEnv(&d);
        DRAWENV e;
        SetDefDrawEnv(&e, 0, 0, 320, 240);
        // Set by hand after the defaults: EnvironmentRuns needs dtd to start at 0 to see a packet
        // turn it on, and EmptyDisplayDrawsNothing later clears dfe itself.
        e.dfe = 1;
        e.dtd = 0;
        PutDrawEnv(&e);
        ClearSplits();
    }
    void TearDown() override { ClearSplits(); }
    // Screen pixels to the parser's vertex range: 0 becomes -0.5, 160 becomes 0 and 320 becomes
    // 0.5. The divisors must match the display size in reset_env.
    static float px(int x) { return x / 320.0f - 0.5f; }
    static float py(int y) { return y / 240.0f - 0.5f; }
};

// The casts to 16 bits keep a negative x from spreading its sign into y: XY(-1, -1) is 0xFFFFFFFF.
uint32_t XY(int x, int y) { return (uint32_t)(uint16_t)y << 16 | (uint16_t)x; }

// One row per primitive kind: what ParsePrimitive returns, how many vertices it adds and what
// the first vertex and the split carry.
TEST_F(Parser, EveryPrimitiveKind)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> words;
        int words_used, vertices, blend, format, mul;
        int x0, y0;           // first vertex, screen pixels
        int r, g, b, u, v;    // first vertex colour and texture coordinates
        int page, clut;
    };
    // Colours have red in the low byte, so 0x20102030 gives 0x30, 0x20, 0x10. The first texture
    // word 0x40200201 holds u 1, v 2 and clut 0x4020; the second word's high half is the page.
    // Page 0xAA has 1 in bits 7-8, the format, and 1 in bits 5-6, the mode; the expected blend is
    // mode + 1, with 0 for opaque. Sprites have no page word and take the environment's page, 10.
    // Quads and line segments add 6 vertices each.
    const Case cases[] = {
        {"flat triangle", {0x20102030, XY(10, 20), XY(100, 20), XY(10, 200)}, 4, 3, 0, 0, 1,
         10, 20, 0x30, 0x20, 0x10, 0, 0, 0, 0},
        {"semi flat triangle (page 10: mode 0)", {0x22102030, XY(1, 2), XY(3, 4), XY(5, 6)}, 4, 3,
         1, 0, 1, 1, 2, 0x30, 0x20, 0x10, 0, 0, 0, 0},
        {"textured triangle 15 bit",
         {0x24808080, XY(0, 0), 0x40200201, XY(32, 0), 0x01080403, XY(0, 32), 0x00000605}, 7, 3,
         0, 2, 2, 0, 0, 0x80, 0x80, 0x80, 1, 2, 0x108, 0x4020},
        {"raw textured quad 4 bit",
         {0x2D102030, XY(0, 0), 0x00000000, XY(8, 0), 0x00090008, XY(0, 8), 0x0800, XY(8, 8),
          0x0808},
         9, 6, 0, 0, 2, 0, 0, 128, 128, 128, 0, 0, 0x009, 0},
        {"semi textured quad 8 bit mode 1",
         {0x2E808080, XY(0, 0), 0, XY(8, 0), 0x00AA0008, XY(0, 8), 0x0800, XY(8, 8), 0x0808}, 9,
         6, 2, 1, 2, 0, 0, 0x80, 0x80, 0x80, 0, 0, 0xAA, 0},
        {"gouraud triangle", {0x300000FF, XY(0, 0), 0x0000FF00, XY(10, 0), 0x00FF0000, XY(0, 10)},
         6, 3, 0, 0, 1, 0, 0, 255, 0, 0, 0, 0, 0, 0},
        {"gouraud textured quad",
         {0x3C404040, XY(0, 0), 0x1234, 0x404040, XY(8, 0), 0x01080008, 0x404040, XY(0, 8), 0x0800,
          0x404040, XY(8, 8), 0x0808},
         12, 6, 0, 2, 2, 0, 0, 0x40, 0x40, 0x40, 0x34, 0x12, 0x108, 0},
        {"gouraud quad", {0x38000010, XY(0, 0), 0x20, XY(1, 0), 0x30, XY(0, 1), 0x40, XY(1, 1)}, 8,
         6, 0, 0, 1, 0, 0, 0x10, 0, 0, 0, 0, 0, 0},
        {"line 2 points", {0x40FFFFFF, XY(0, 0), XY(10, 2)}, 3, 6, 0, 0, 1, 0, 0, 255, 255, 255, 0,
         0, 0, 0},
        {"line 3 points", {0x48FFFFFF, XY(0, 0), XY(10, 2), XY(20, 4), 0x55555555}, 5, 12, 0, 0, 1,
         0, 0, 255, 255, 255, 0, 0, 0, 0},
        {"line 4 points", {0x4C0000FF, XY(0, 0), XY(1, 9), XY(2, 0), XY(3, 9), 0x55555555}, 6, 18,
         0, 0, 1, 0, 0, 255, 0, 0, 0, 0, 0, 0},
        {"gouraud line", {0x500000FF, XY(5, 5), 0x00FF00, XY(5, 15)}, 4, 6, 0, 0, 1, 5, 5, 255, 0,
         0, 0, 0, 0, 0},
        {"gouraud line 3 points: consumed", {0x58000000, 0, 0, 0, 0, 0, 0}, 7, 0, 0, 0, 0, 0, 0, 0,
         0, 0, 0, 0, 0, 0},
        {"gouraud line 4 points: consumed", {0x5C000000, 0, 0, 0, 0, 0, 0, 0, 0}, 9, 0, 0, 0, 0, 0,
         0, 0, 0, 0, 0, 0, 0, 0},
        {"tile free size", {0x60123456, XY(4, 6), XY(20, 10)}, 3, 6, 0, 0, 1, 4, 6, 0x56, 0x34,
         0x12, 0, 0, 0, 0},
        {"semi tile 1x1", {0x6A010203, XY(7, 8)}, 2, 6, 1, 0, 1, 7, 8, 3, 2, 1, 0, 0, 0, 0},
        {"tile 8x8", {0x70000000, XY(1, 1)}, 2, 6, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {"tile 16x16", {0x78000000, XY(1, 1)}, 2, 6, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {"sprite free size", {0x64808080, XY(3, 4), 0x40200807, XY(16, 16)}, 4, 6, 0, 0, 2, 3, 4,
         0x80, 0x80, 0x80, 7, 8, 10, 0x4020},
        {"sprite 8x8", {0x74808080, XY(3, 4), 0x0}, 3, 6, 0, 0, 2, 3, 4, 0x80, 0x80, 0x80, 0, 0, 10,
         0},
        {"semi sprite 16x16", {0x7E808080, XY(3, 4), 0x0}, 3, 6, 1, 0, 2, 3, 4, 0x80, 0x80, 0x80, 0,
         0, 10, 0},
        {"no operation", {0x00000000, 0, 0}, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"textured triangle at -1: consumed, not drawn",
         {0x24808080, XY(-1, -1), 0, XY(-1, -1), 0, XY(-1, -1), 0}, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_env(); // textured primitives leave their page in the draw environment
        // The packet is added empty and filled by memcpy, because add takes only an initializer
        // list. used then stays at the end of the tag, so nothing more may be added to this chain.
        Chain ch;
        RefX_OTTag *p = ch.add({});
        p->len = (uint16_t)c.words.size();
        memcpy(RefX_PacketWords(p), c.words.data(), c.words.size() * 4);
        EXPECT_EQ(ParsePrimitive(p), c.words_used);
        // The direct call has already added vertices and perhaps changed the page. Without this
        // second reset the walk would count them twice.
        reset_env();
        ASSERT_EQ(ch.walk(), 0);
        ASSERT_EQ(RefX_VertexCount(), c.vertices);
        if (c.vertices == 0) continue;
        // Splits are numbered from 1, so the count is also the number of the newest one.
        const DrawSplit *s = RefX_GetSplit(RefX_SplitCount());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->blend_mode, c.blend);
        EXPECT_EQ(s->texture_format, c.format);
        const GrVertex &v = RefX_Vertices()[0];
        EXPECT_FLOAT_EQ(v.x, px(c.x0));
        EXPECT_FLOAT_EQ(v.y, py(c.y0));
        EXPECT_EQ(v.mul, c.mul);
        EXPECT_EQ(v.r, c.r);
        EXPECT_EQ(v.g, c.g);
        EXPECT_EQ(v.b, c.b);
        // Alpha is 255 in semi-transparent rows too; the blending is carried by the split's mode.
        EXPECT_EQ(v.a, 255);
        EXPECT_EQ(v.u, c.u);
        EXPECT_EQ(v.v, c.v);
        EXPECT_EQ((int)v.page, c.page);
        EXPECT_EQ((int)v.clut, c.clut);
    }
}

// A code the parser doesn't handle gives 0, and the walk then drops the whole packet and goes on,
// so it still returns 0.
TEST_F(Parser, UnhandledCodesReturnZeroAndSkipTheirPacket)
{
    for (uint32_t code : {0x44u, 0x54u, 0x61u, 0x65u, 0x6Cu, 0x7Du, 0x80u, 0x9Fu, 0xA1u, 0xB0u,
                          0xB3u, 0xC0u, 0xDFu, 0xF0u, 0xE0u}) {
        SCOPED_TRACE(code);
        ClearSplits();
        Chain ch;
        // The packet hides a valid flat triangle at word 3. A parser that stepped over the code as
        // it does over a no operation, by 3 words, would land on it and add 3 vertices.
        RefX_OTTag *p = ch.add({code << 24, 0, 0, 0x20FFFFFF, XY(0, 0), XY(1, 0), XY(0, 1)});
        testing::internal::CaptureStdout();
        EXPECT_EQ(ParsePrimitive(p), 0);
        EXPECT_EQ(ch.walk(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Unhandled zero length"), std::string::npos);
        EXPECT_EQ(RefX_VertexCount(), 0) << "the rest of the packet is skipped";
    }
}

TEST_F(Parser, QuadsFollowTheConsoleVertexOrder)
{
    Chain ch;
    ch.add({0x28FFFFFF, XY(0, 0), XY(10, 0), XY(0, 10), XY(10, 10)});
    ch.walk();
    ASSERT_EQ(RefX_VertexCount(), 6);
    const GrVertex *v = RefX_Vertices();
    // The quad splits into corners 0, 1, 2 and 1, 2, 3; the diagonal from corner 1 to corner 2 is
    // shared.
    const int order[6][2] = {{0, 0}, {10, 0}, {0, 10}, {10, 0}, {0, 10}, {10, 10}};
    for (int i = 0; i < 6; i++) {
        EXPECT_FLOAT_EQ(v[i].x, px(order[i][0])) << i;
        EXPECT_FLOAT_EQ(v[i].y, py(order[i][1])) << i;
    }
}

TEST_F(Parser, SpriteTextureRectangleStopsAt255)
{
    Chain ch;
    ch.add({0x64808080, XY(0, 0), 0x0000F0FA, XY(10, 20)}); // u 250 + 10, v 240 + 20
    ch.walk();
    ASSERT_EQ(RefX_VertexCount(), 6);
    // The largest value over all six vertices shows a wrap whatever the corner order: 260 cut to a
    // byte is 4, which would leave the maxima at 250 and 240.
    int umax = 0, vmax = 0;
    for (int i = 0; i < 6; i++) {
        umax = std::max<int>(umax, RefX_Vertices()[i].u);
        vmax = std::max<int>(vmax, RefX_Vertices()[i].v);
    }
    EXPECT_EQ(umax, 255);
    EXPECT_EQ(vmax, 255);
}

TEST_F(Parser, EnvironmentRuns)
{
    Chain ch;
    // The start and end words hold x in the low 10 bits and y from bit 10; in the offset word y
    // starts at bit 11. All three are one run, so a single call consumes 3 words.
    RefX_OTTag *p = ch.add({0xE3000000 | 20 << 10 | 10, 0xE4000000 | 220 << 10 | 310,
                            0xE5000000 | 7 << 11 | 5});
    EXPECT_EQ(ParsePrimitive(p), 3);
    // This pointer is read again after the next packet, so it must keep naming the live
    // environment and not a copy.
    const DRAWENV *e = RefX_CurrentDrawEnv();
    EXPECT_EQ(e->clip.x, 10);
    EXPECT_EQ(e->clip.y, 20);
    EXPECT_EQ(e->clip.w, 300) << "end minus start";
    EXPECT_EQ(e->clip.h, 200);
    EXPECT_EQ(e->ofs[0], 5);
    EXPECT_EQ(e->ofs[1], 7);

    Chain stop;
    // The nibble meant here is the low half of the code byte: 0x20 has 0 and is left for the next
    // parse. Of 0x245 the low 9 bits, 0x045, become the page and bit 9 sets dtd; the low 5 bits of
    // 0x12345 give 5.
    RefX_OTTag *q = stop.add({0xE1000245, 0xE2012345, 0x20000000});
    EXPECT_EQ(ParsePrimitive(q), 2) << "a word of nibble 0 ends the run";
    EXPECT_EQ(e->tpage, 0x045);
    EXPECT_EQ(e->dtd, 1);
    EXPECT_EQ(e->tw.w, 0x05);
    Chain skip;
    // At the start of a packet 0x28 is a flat quad, but inside a run only its low nibble counts,
    // so it is passed over as one word.
    RefX_OTTag *r = skip.add({0xE1000000, 0x28000000, 0xE2000000});
    EXPECT_EQ(ParsePrimitive(r), 3) << "nibble 8 is ignored and the run goes on";
}

TEST_F(Parser, SplitsFollowStateChanges)
{
    Chain ch;
    ch.add({0x20FFFFFF, XY(0, 0), XY(1, 0), XY(0, 1)});
    // Going from untextured to a 15 bit texture needs a new split. Its vertices follow the
    // triangle's three, hence the first vertex 3.
    ch.add({0x2C808080, XY(0, 0), 0, XY(8, 0), 0x01080000, XY(0, 8), 0, XY(8, 8), 0});
    ch.walk();
    ASSERT_EQ(RefX_SplitCount(), 2);
    EXPECT_EQ(RefX_GetSplit(1)->vertex_count, 3u);
    EXPECT_EQ(RefX_GetSplit(2)->vertex_count, 6u);
    EXPECT_EQ(RefX_GetSplit(2)->first_vertex, 3u);

    ClearSplits();
    Chain sub; // page 0x148: 15 bit, mode 2 (subtractive)
    // Both triangles have the same state, yet each must keep its own split, since a subtractive
    // split is drawn twice.
    for (int i = 0; i < 2; i++)
        sub.add({0x26808080, XY(0, 0), 0, XY(8, 0), 0x01480000, XY(0, 8), 0});
    sub.walk();
    ASSERT_EQ(RefX_SplitCount(), 2);
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(RefX_GetSplit(i)->blend_mode, 3);
        EXPECT_EQ(RefX_GetSplit(i)->draw_twice, 1);
    }
}

TEST_F(Parser, TooManySplitsJoinTheLast)
{
    Chain ch;
    // Alternating opaque and semi-transparent triangles forces a split for each packet. The one
    // too many has no split left and adds its 3 vertices to the last, which then has 6.
    for (int i = 0; i < MAX_DRAW_SPLITS + 1; i++)
        ch.add({(i & 1 ? 0x22000000u : 0x20000000u), XY(0, 0), XY(1, 0), XY(0, 1)});
    testing::internal::CaptureStdout();
    ch.walk();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("MAX_DRAW_SPLITS reached"), std::string::npos);
    EXPECT_EQ(RefX_SplitCount(), MAX_DRAW_SPLITS);
    EXPECT_EQ(RefX_GetSplit(MAX_DRAW_SPLITS)->vertex_count, 6u);
}

TEST_F(Parser, LongPacketIsLoggedAndParsed)
{
    std::vector<uint32_t> words = {0xA0000000, XY(0, 0), XY(60, 1)};
    // Three header words and 30 words of pixels: 60 x 1 pixels at two to a word. Pixel 59 is the
    // last one, so finding it in VRAM shows that the entire load ran.
    words.resize(33, 0x7FFF7FFF);
    Chain ch;
    RefX_OTTag *p = ch.add({});
    p->len = 33;
    memcpy(RefX_PacketWords(p), words.data(), 33 * 4);
    ch.used += 33;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ch.walk(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("got invalid tag length 33"), std::string::npos);
    EXPECT_EQ(RefX_VRAM[59], 0x7FFF) << "the load still ran";
}

TEST_F(Parser, VramLoadNeedsItsWords)
{
    // VRAM is global and outlives a test, so the pixel is cleared first to show that a refused
    // load leaves it alone.
    RefX_VRAM[100] = 0;
    Chain short_header;
    short_header.add({0xA0000000, XY(100, 0)});
    Chain short_pixels; // 4 x 2 pixels need 4 words
    short_pixels.add({0xA0000000, XY(100, 0), XY(4, 2), 0x11111111, 0x11111111});
    testing::internal::CaptureStdout();
    short_header.walk();
    short_pixels.walk();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(RefX_VRAM[100], 0);
    Chain ok;
    // Two pixels fit in one word, the left one in the low half.
    ok.add({0xA0000000, XY(100, 0), XY(2, 1), 0x22221111});
    ok.walk();
    EXPECT_EQ(RefX_VRAM[100], 0x1111);
    EXPECT_EQ(RefX_VRAM[101], 0x2222);
}

TEST_F(Parser, MalformedChainsStopCleanly)
{
    testing::internal::CaptureStdout();
    {
        SCOPED_TRACE("next pointer outside the buffer");
        Chain ch;
        RefX_OTTag *p = ch.add({0x20FFFFFF, XY(0, 0), XY(1, 0), XY(0, 1)});
        // An array of its own on the stack, so its address can't lie within the chain's buffer.
        uint32_t outside[8] = {};
        p->next = (RefX_OTTag *)outside;
        EXPECT_EQ(ch.walk(), -1);
        EXPECT_EQ(RefX_VertexCount(), 3) << "the packets before it were parsed";
    }
    ClearSplits();
    {
        SCOPED_TRACE("length running past the buffer");
        Chain ch;
        RefX_OTTag *p = ch.add({0x20FFFFFF});
        // The words start at word 3, and 3 + 65,535 passes the buffer's 65,536, so the walk must
        // stop before it parses the triangle's code.
        p->len = 0xFFFF;
        EXPECT_EQ(ch.walk(), -1);
        EXPECT_EQ(RefX_VertexCount(), 0);
    }
    {
        SCOPED_TRACE("a loop");
        Chain ch;
        RefX_OTTag *p = ch.add({0x00000000, 0, 0});
        // The tag follows itself without ever leaving the buffer, so the bounds check can't catch
        // it; the walk needs a limit of its own to return.
        p->next = p;
        EXPECT_EQ(ch.walk(), -1);
    }
    {
        SCOPED_TRACE("primitive longer than its packet");
        Chain ch;
        // A textured quad takes 9 words and this packet has 4. The packet is dropped, but the
        // chain is intact and the walk still returns 0.
        ch.add({0x2C808080, XY(0, 0), 0, XY(8, 0)});
        EXPECT_EQ(ch.walk(), 0);
        EXPECT_EQ(RefX_VertexCount(), 0);
    }
    {
        SCOPED_TRACE("label from outside data is not followed");
        Chain ch;
        // Walks given buffer bounds must not treat these words as a pointer: the split's label
        // stays null. ProgramLabelsNameTheirSplits has the other case, a chain walked without
        // bounds.
        ch.add({0xB2000000, 0xDEADBEEF, 0x0000DEAD});
        ch.add({0x20FFFFFF, XY(0, 0), XY(1, 0), XY(0, 1)});
        EXPECT_EQ(ch.walk(), 0);
        ASSERT_GE(RefX_SplitCount(), 1);
        EXPECT_EQ(RefX_GetSplit(RefX_SplitCount())->label, nullptr);
    }
    {
        SCOPED_TRACE("unknown host texture id");
        ClearSplits();
        Chain ch;
        ch.add({0xB1001234, 0x00100010});
        // With no texture found for the id, the triangle falls back to its own page, 0x108, which
        // is 15 bit.
        ch.add({0x24808080, XY(0, 0), 0, XY(8, 0), 0x01080000, XY(0, 8), 0});
        ch.walk();
        ASSERT_EQ(RefX_SplitCount(), 1);
        EXPECT_EQ(RefX_GetSplit(1)->texture_format, TEXFMT_15BIT);
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(Parser, EmptyDisplayDrawsNothing)
{
    DISPENV d;
    // A display without width or height leaves nothing to scale vertices by, so the parser must
    // add none.
    SetDefDispEnv(&d, 0, 0, 0, 0);
    PutDispEnv(&d);
    PutDispEnv(&d);
    Chain ch;
    ch.add({0x20FFFFFF, XY(0, 0), XY(1, 0), XY(0, 1)});
    ch.walk();
    EXPECT_EQ(RefX_VertexCount(), 0);
    RefX_CurrentDrawEnv()->dfe = 0;
    // The second walk tries a draw area of negative width together with dfe off, over the same
    // unchanged chain.
    RefX_CurrentDrawEnv()->clip.w = -4;
    ch.walk();
    EXPECT_EQ(RefX_VertexCount(), 0);
}

TEST_F(Parser, ProgramLabelsNameTheirSplits)
{
    static const char label[] = "hud";
    RefX_OTTag *pkt[2];
    uint32_t mem[2][8] = {};
    pkt[0] = (RefX_OTTag *)mem[0];
    pkt[1] = (RefX_OTTag *)mem[1];
    // The label packet is built in place and linked by hand to the triangle behind it, whose split
    // should then carry the label.
    SetDebugLabelPrim(pkt[0], label);
    pkt[0]->next = pkt[1];
    pkt[1]->len = 4;
    uint32_t *w = RefX_PacketWords(pkt[1]);
    w[0] = 0x20FFFFFF, w[1] = XY(0, 0), w[2] = XY(1, 0), w[3] = XY(0, 1);
    TermPrim(pkt[1]);
    testing::internal::CaptureStdout();
    ParsePrimitivesLinkedList(pkt[0], 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the label packet's length fits";
    ASSERT_EQ(RefX_SplitCount(), 1);
    EXPECT_STREQ(RefX_GetSplit(1)->label, "hud");
}

} // namespace
