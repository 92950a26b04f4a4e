// The moby ranking: the primitive layouts, the DrawOTag capture and the ordering-table walk on a
// guest image, the feed's recording, the shift, the matching rules and the publish conditions.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_rank.h"
#include "core/runtime/native_services.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks that each native triangle receives the draw position of the guest primitive it
// reproduces. One Poly is the source of both sides: packet_words() or guest_packet() turns it into
// guest data, and native() turns it into the triangle that should match. capture() or an ordering
// table supplies the guest side and record() the native side, under one frame number; rank() then
// matches them and publishes a table that ranks() reads by owner and key. Positions count from 1,
// and a lookup gives 0 for a triangle without a rank. Most tests use grid() for plain triangles
// that match exactly, and add the few that are under test.
const uint32_t OT = 0x80170000u;

// One guest primitive and the native triangles that reproduce it.
struct Poly {
    int n; // 3 or 4
    int16_t x[4], y[4];
    bool textured;
    uint8_t u[4], v[4];
    uint16_t clut; // the CLUT word
};

// A triangle or quad at (x, y), w wide and h high; textured ones take uv from (tu, tv).
Poly poly(int n, int16_t x, int16_t y, int16_t w, int16_t h, bool textured = false,
          uint16_t clut = 0, uint8_t tu = 0, uint8_t tv = 0)
{
    // All four corners are filled even for a triangle; users of the result stop at n.
    Poly p = {};
    p.n = n;
    // Corners run top left, top right, bottom left, bottom right, the order of a guest quad. A
    // triangle takes the first three.
    const int16_t dx[4] = {0, w, 0, w}, dy[4] = {0, 0, h, h};
    for (int k = 0; k < 4; k++) {
        p.x[k] = (int16_t)(x + dx[k]);
        p.y[k] = (int16_t)(y + dy[k]);
        // The uv step is 16 whatever the size of the polygon. With (tu, tv) = (32, 64) the corners
        // get (32, 64), (48, 64), (32, 80) and (48, 80).
        p.u[k] = (uint8_t)(tu + (dx[k] ? 16 : 0));
        p.v[k] = (uint8_t)(tv + (dy[k] ? 16 : 0));
    }
    p.textured = textured;
    p.clut = clut;
    return p;
}

// The guest packet words after the tag, as the game writes them.
std::vector<uint32_t> packet_words(const Poly &p)
{
    // 0x20 is a flat triangle, 0x08 makes it a quad and 0x04 adds texture, so a textured quad has
    // code 0x2C.
    const uint32_t code = 0x20 | (p.n == 4 ? 0x08 : 0) | (p.textured ? 0x04 : 0);
    std::vector<uint32_t> w = {code << 24 | 0x808080u};
    for (int k = 0; k < p.n; k++) {
        // The casts to 16 bits stop a negative x from spreading its sign over y: x = -5 must
        // become 0x0000FFFB in the low half.
        w.push_back((uint32_t)(uint16_t)p.y[k] << 16 | (uint16_t)p.x[k]);
        if (p.textured) {
            // The high half of a texture word means something different at each corner: the CLUT
            // at the first, the texture page at the second, nothing at the others.
            const uint32_t high = k == 0 ? p.clut : k == 1 ? 0x0008u : 0;
            w.push_back(high << 16 | (uint32_t)p.v[k] << 8 | p.u[k]);
        }
    }
    return w;
}

// The packet written into the guest primitive buffer.
uint32_t guest_packet(const Poly &p)
{
    // Starts from zero because a triangle leaves the fourth vertex unset, while the array always
    // holds four.
    GfVertex v[4] = {};
    for (int k = 0; k < p.n; k++) v[k] = {p.x[k], p.y[k], p.u[k], p.v[k], 0x808080u};
    const uint32_t flags = (p.n == 4 ? (uint32_t)GF_QUAD : 0u) | (p.textured ? (uint32_t)GF_TEXTURED : 0u);
    // The texture page matches the one in packet_words(), so both ways of making a packet describe
    // the same primitive. The packet's address is returned for linking into an ordering table.
    return gf_poly(flags, v, p.clut, 0x0008u);
}

// A native triangle: corners of a poly, moved by (dx, dy), with its owner and key.
struct Native {
    // The pair that identifies the triangle in a lookup. The two halves of a quad share an owner
    // and differ in key.
    uint32_t owner, key;
    float x[3], y[3];
    int32_t u[3], v[3];
    int32_t textured, clut_x, clut_y;
};

// Takes corner indices so that one quad can give both its triangles. A (dx, dy) other than zero
// sets the triangle off from its primitive, which the ranking must find and undo as the shift.
Native native(const Poly &p, const int (&corners)[3], uint32_t owner, uint32_t key, float dx = 0,
              float dy = 0)
{
    Native t = {};
    t.owner = owner;
    t.key = key;
    for (int k = 0; k < 3; k++) {
        t.x[k] = (float)p.x[corners[k]] + dx;
        t.y[k] = (float)p.y[corners[k]] + dy;
        t.u[k] = p.u[corners[k]];
        t.v[k] = p.v[corners[k]];
    }
    t.textured = p.textured;
    // The CLUT word holds x / 16 in its low six bits and y in the nine above: 0x7801 gives x = 16
    // and y = 480.
    t.clut_x = (p.clut & 0x3F) * 16;
    t.clut_y = (p.clut >> 6) & 0x1FF;
    return t;
}

// The two halves of a quad; they share the edge between corners 1 and 2.
const int FIRST[3] = {0, 1, 2}, SECOND[3] = {1, 3, 2};

// A grid of count small triangles, 24 px apart, untextured.
std::vector<Poly> grid(int count, int16_t x0 = 10, int16_t y0 = 10)
{
    // Rows hold 20 triangles: number 19 lies at (466, 10) and number 20 starts the next row at
    // (10, 34). At 8 px wide they stay 16 px apart, so a small offset cannot bring a neighbour
    // into play.
    std::vector<Poly> out;
    for (int i = 0; i < count; i++)
        out.push_back(poly(3, (int16_t)(x0 + 24 * (i % 20)), (int16_t)(y0 + 24 * (i / 20)), 8, 8));
    return out;
}

// Plays the part of one DrawOTag call. The order of polys is the draw order, so the first gets
// rank 1. The length passed is in bytes: a textured quad has 9 words and gives 36.
void capture(uint32_t frame, const std::vector<Poly> &polys)
{
    moby_native_rank_begin(frame);
    for (const Poly &p : polys) {
        const std::vector<uint32_t> w = packet_words(p);
        moby_native_rank_record(w[0] >> 24, w.data(), (uint32_t)(4 * w.size()));
    }
    moby_native_rank_end();
}

// Plays the part of one feed: the notes count only between the frame's begin and end.
void record(uint32_t frame, const std::vector<Native> &tris)
{
    moby_native_rank_frame_begin(frame);
    for (const Native &t : tris)
        moby_native_rank_note(t.owner, t.key, t.x, t.y, t.u, t.v, t.textured, t.clut_x, t.clut_y);
    moby_native_rank_frame_end();
}

// Ranks; the "[moby-rank]" lines printed.
std::string rank()
{
    // The returned text is empty when nothing was published, but that conclusion needs the debug
    // switch on; with it off a successful ranking is silent too.
    return test_capture_stderr([] { moby_native_rank(); });
}

// One native triangle per poly (the first half of a quad), owner 0x80100000 + 0x100 i, key i.
std::vector<Native> natives(const std::vector<Poly> &polys, float dx = 0, float dy = 0)
{
    // The distance of 0x100 between owners and the rising key make each pair unique, so a wrong
    // match shows up as a wrong rank for a known triangle.
    std::vector<Native> out;
    for (size_t i = 0; i < polys.size(); i++)
        out.push_back(native(polys[i], FIRST, 0x80100000u + 0x100u * (uint32_t)i, (uint32_t)i, dx, dy));
    return out;
}

class MobyRank : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cpu = gf_reset();
        sdk_gpu_reset();
        g_RefX_NullGPU = 1;
        // guest_packet() takes its room from this buffer, so it has to be set before a test builds
        // packets.
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        moby_native_rank_reset_for_test();
        moby_native_feed_reset_for_test();
        switches(true, true);
        // Each test owns a block of 1000 frame numbers. Tests step frame for every case, and so
        // never meet a number used by a test before them.
        static uint32_t next = 1000;
        frame = next;
        next += 1000;
    }
    void TearDown() override
    {
        // One test installs a services table; this removes it even when that test ends early.
        native_services_set_ops(nullptr);
        moby_native_rank_reset_for_test();
        moby_native_feed_reset_for_test();
        unsetenv("TINDREL_MOBY_RANK");
        unsetenv("TINDREL_MOBY_RANK_DBG");
        env_switches_reread();
    }
    // Turning a switch off removes its variable instead of setting it to 0. The reread at the end
    // makes both changes take effect together.
    static void switches(bool on, bool dbg)
    {
        if (on)
            setenv("TINDREL_MOBY_RANK", "1", 1);
        else
            unsetenv("TINDREL_MOBY_RANK");
        if (dbg)
            setenv("TINDREL_MOBY_RANK_DBG", "1", 1);
        else
            unsetenv("TINDREL_MOBY_RANK_DBG");
        env_switches_reread();
    }
    // Results keep the order of tris, with 0 for each triangle that has no rank.
    static std::vector<int32_t> ranks(const std::vector<Native> &tris)
    {
        std::vector<int32_t> out;
        for (const Native &t : tris) out.push_back(moby_native_rank_lookup(t.owner, t.key));
        return out;
    }
    static std::vector<int32_t> sequence(int32_t from, size_t n)
    {
        std::vector<int32_t> out;
        for (size_t i = 0; i < n; i++) out.push_back(from + (int32_t)i);
        return out;
    }
    CPUState *cpu = nullptr;
    uint32_t frame = 0;
};

// Builds the words of each polygon layout by hand and checks how they are decoded. The last two
// codes show that the low two bits do not change the layout: 0x3E reads like 0x3C, and 0x22 like
// 0x20.
TEST(MobyRankPrims, LayoutsByCode)
{
    const struct {
        uint32_t code;
        int n;
        bool textured, gouraud;
        uint32_t bytes;
    } cases[] = {
        {0x20, 3, false, false, 16}, {0x24, 3, true, false, 28},  {0x28, 4, false, false, 20},
        {0x2C, 4, true, false, 36},  {0x30, 3, false, true, 24},  {0x34, 3, true, true, 36},
        {0x38, 4, false, true, 32},  {0x3C, 4, true, true, 48},   {0x3E, 4, true, true, 48},
        {0x22, 3, false, false, 16},
    };
    static MobyRankPrimTable table;
    for (const auto &c : cases) {
        char what[32];
        snprintf(what, sizeof what, "code 0x%02X", c.code);
        SCOPED_TRACE(what);
        std::vector<uint32_t> w = {c.code << 24};
        for (int k = 0; k < c.n; k++) {
            // The first colour sits in the code word, so extra colour words begin at the second
            // vertex. A gouraud triangle thus has 1 + 3 + 2 = 6 words, or 24 bytes.
            if (k > 0 && c.gouraud) w.push_back(0x00FFFFFFu); // a colour word
            // The negative y checks that coordinates are sign-extended: -5 is stored as 0xFFFB and
            // must not come back as 65531.
            w.push_back((uint32_t)(uint16_t)(-5 - k) << 16 | (uint16_t)(100 + k));
            // Only the first corner holds the CLUT; the other corners carry 0x0123 so that reading
            // the wrong one is noticed.
            if (c.textured) w.push_back((k == 0 ? 0x7ABCu : 0x0123u) << 16 | (uint32_t)(40 + k) << 8 | (20 + k));
        }
        ASSERT_EQ(4 * w.size(), c.bytes);
        // Puts each polygon in entry 0, where the checks below look for it.
        table.count = 0;
        // One word too few must be refused without taking an entry.
        EXPECT_EQ(moby_rank_prim_add(&table, c.code, w.data(), c.bytes - 4), 0) << "short";
        EXPECT_EQ(table.count, 0u);
        ASSERT_EQ(moby_rank_prim_add(&table, c.code, w.data(), c.bytes), 1);
        EXPECT_EQ(table.vertices[0], c.n);
        EXPECT_EQ(table.textured[0], c.textured ? 1 : 0);
        // -1 marks an untextured entry, since 0 could be a real CLUT word.
        EXPECT_EQ(table.clut[0], c.textured ? 0x7ABC : -1);
        for (int k = 0; k < c.n; k++) {
            EXPECT_EQ(table.x[k], 100 + k);
            EXPECT_EQ(table.y[k], -5 - k);
            EXPECT_EQ(table.u[k], c.textured ? 20 + k : 0);
            EXPECT_EQ(table.v[k], c.textured ? 40 + k : 0);
        }
    }
    // 48 bytes are enough for the longest layout, so the two refusals are due to the codes, which
    // lie just outside 0x20 to 0x3F.
    const uint32_t words[12] = {0x1F000000u};
    table.count = 0;
    EXPECT_EQ(moby_rank_prim_add(&table, 0x1F, words, 48), 0);
    EXPECT_EQ(moby_rank_prim_add(&table, 0x40, words, 48), 0);
    table.count = MOBY_RANK_PRIMS;
    EXPECT_EQ(moby_rank_prim_add(&table, 0x20, words, 16), 0) << "full";
    EXPECT_EQ(table.count, (uint32_t)MOBY_RANK_PRIMS);
}

// The switch matters at three points: capturing and recording do nothing while it is off, turning
// it on later finds nothing to rank, and a table already published answers 0 once it is off again.
TEST_F(MobyRank, TheSwitchOffRanksNothingAndTheHooksDoNothing)
{
    const std::vector<Poly> polys = grid(20);
    const std::vector<Native> tris = natives(polys);
    switches(false, true);
    capture(frame, polys);
    record(frame, tris);
    EXPECT_EQ(rank(), "");
    switches(true, true);
    EXPECT_EQ(rank(), "") << "no capture was taken while off";
    EXPECT_EQ(ranks(tris), std::vector<int32_t>(20, 0));

    // The same with the switch on from the start ranks.
    capture(frame + 1, polys);
    record(frame + 1, tris);
    EXPECT_NE(rank().find("[moby-rank] table"), std::string::npos);
    EXPECT_EQ(ranks(tris), sequence(1, 20));
    switches(false, false);
    EXPECT_EQ(ranks(tris), std::vector<int32_t>(20, 0)) << "lookups while off";
}

TEST_F(MobyRank, AFrameFedTwiceIsRecordedByItsFirstFeed)
{
    switches(true, true);
    const std::vector<Poly> polys = grid(30);
    // Refills the sink with count triangles that lie exactly on the first polys. Each feed below
    // has its own count, so the snap= number printed at the end tells which feed was recorded.
    auto emit = [&](int count) {
        moby_native_main_sink()->count = 0;
        for (int i = 0; i < count; i++) {
            // The triangle's owner and key are not arguments of the emit call; they travel through
            // this shared context, which must be filled before each triangle.
            MobyFaceContext *f = moby_native_face_context();
            *f = {};
            f->moby = 0x80100000u + 0x100u * (uint32_t)i;
            f->key = (uint32_t)i;
            MobyProjVertex v[3] = {};
            for (int k = 0; k < 3; k++) {
                v[k].sx = polys[i].x[k];
                v[k].sy = polys[i].y[k];
                v[k].depth = v[k].w = 100.0f;
            }
            moby_native_emit_tri(&v[0], &v[1], &v[2], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0);
        }
    };
    // The feed records under this frame number, so it has to equal the one passed to capture()
    // below.
    tindrel_frame = frame;
    // An in-between present's feed comes first here: it is not the frame's recording.
    host_set_in_between_present(1);
    // If this feed were recorded, the line below would say snap=25.
    emit(25);
    test_capture_stderr([] { moby_native_feed(); });
    host_set_in_between_present(0);
    // Nor is a canonical present's re-extract.
    moby_native_set_alpha(1);
    emit(22);
    test_capture_stderr([] { moby_native_feed(); });
    moby_native_set_alpha(0);
    emit(20);
    // The 20 triangles are recorded here, but with no capture there is nothing to rank them
    // against; the recording is kept for the next feed.
    std::string err = test_capture_stderr([] { moby_native_feed(); });
    EXPECT_EQ(err.find("[moby-rank]"), std::string::npos) << "no guest primitives yet";
    capture(frame, polys);
    emit(30);
    // The second feed brings 30 triangles, yet the ranking uses the 20 recorded before. It runs
    // before the triangles reach the scene, so they already carry their ranks.
    err = test_capture_stderr([] { moby_native_feed(); });
    EXPECT_NE(err.find("[moby-rank] table vbl=" + std::to_string(frame) + " prims=30 snap=20 "),
              std::string::npos)
        << err;
    // The last 10 have a guest primitive but were never recorded, so they stay at 0.
    const std::vector<int32_t> got = ranks(natives(polys));
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 20), sequence(1, 20));
    EXPECT_EQ(std::vector<int32_t>(got.begin() + 20, got.end()), std::vector<int32_t>(10, 0));
    // The fed triangles carry the ranks.
    const std::vector<SceneTri> all = gf_scene_tris();
    // The scene still holds triangles of the earlier feeds, so only the last 30 are looked at.
    ASSERT_GE(all.size(), 30u);
    const std::vector<SceneTri> scene(all.end() - 30, all.end()); // the second feed's
    EXPECT_EQ(scene[4].rank, 5.0f);
    EXPECT_EQ(scene[4].mord, 5u);
    // In the scene an unranked triangle has -1, where the lookup gives 0.
    EXPECT_EQ(scene[25].rank, -1.0f);
    // The ranked frame is not ranked again.
    err = test_capture_stderr([] { moby_native_feed(); });
    EXPECT_EQ(err.find("[moby-rank]"), std::string::npos);
}

// A score is the distance added up over the three corners. At offset 0.25 the candidates score 3 x
// 0.25 = 0.75 and 3 x 0.75 = 2.25, and the nearer one wins; at 0.375 they are exactly 0.75 apart,
// which still counts as a tie.
TEST_F(MobyRank, CandidatesWithin075OfEachOtherLeaveTheTriangleUnranked)
{
    // 241 grid triangles first: the samples take every second triangle, never the one under test.
    const struct {
        const char *what;
        float offset; // of the native triangle from the first candidate, in x
        int32_t want;
    } cases[] = {
        {"scores 0.75 and 2.25", 0.25f, 242},
        {"scores 1.125 and 1.875: 0.75 apart", 0.375f, 0},
        {"scores 1.2 and 1.8", 0.4f, 0},
        {"scores 1.5 and 1.5", 0.5f, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the table of the case before, which has an entry for the same owner and key.
        moby_native_rank_reset_for_test();
        std::vector<Poly> polys = grid(241);
        // The two candidates are 1 px apart and come after the 241 grid polygons, so the first has
        // rank 242.
        const Poly a = poly(3, 600, 400, 10, 10), b = poly(3, 601, 400, 10, 10);
        polys.push_back(a);
        polys.push_back(b);
        std::vector<Native> tris = natives(std::vector<Poly>(polys.begin(), polys.begin() + 241));
        tris.push_back(native(a, FIRST, 0x80200000u, 7, c.offset, 0));
        capture(frame, polys);
        record(frame, tris);
        const std::string line = rank();
        // A shift other than zero would move the triangle between its candidates and change the
        // scores the cases rely on.
        EXPECT_NE(line.find("shift=(0.00,0.00)"), std::string::npos) << line;
        EXPECT_NE(line.find(c.want ? "ambig=0" : "ambig=1"), std::string::npos) << line;
        EXPECT_EQ(moby_native_rank_lookup(0x80200000u, 7), c.want);
        frame++;
    }
}

// Ranks go on across the two captures: the second one's first polygon gets 21. The grids are
// placed apart so that no triangle has candidates in both.
TEST_F(MobyRank, ASecondDrawOTagInAFrameAppendsToTheFirstsSlot)
{
    const std::vector<Poly> first = grid(20), second = grid(20, 10, 300);
    std::vector<Poly> both = first;
    both.insert(both.end(), second.begin(), second.end());
    const std::vector<Native> tris = natives(both);
    capture(frame, first);
    capture(frame, second);
    record(frame, tris);
    EXPECT_NE(rank().find("prims=40"), std::string::npos);
    EXPECT_EQ(ranks(tris), sequence(1, 40));

    // The next frame's capture starts a slot of its own.
    capture(frame + 1, second);
    // All 40 triangles are recorded again, but the first 20 have no primitive in this frame and
    // must lose the ranks they had.
    record(frame + 1, tris);
    EXPECT_NE(rank().find("prims=20"), std::string::npos);
    std::vector<int32_t> want(20, 0);
    const std::vector<int32_t> second_ranks = sequence(1, 20);
    want.insert(want.end(), second_ranks.begin(), second_ranks.end());
    EXPECT_EQ(ranks(tris), want);
}

// A mixed ordering table: triangles and quads, textured and not, over several entries; the native
// triangles lie (-3.5, 2) from the guest primitives.
struct OtScene {
    std::vector<uint32_t> ranks; // in draw order: the guest primitive of each native triangle
    // Runs parallel to ranks. The 24 triangles give one entry each and the 24 quads two, 72 in
    // all.
    std::vector<Native> tris;
};

// Builds the guest table and works out the expected ranks without the code under test, by sorting
// the polygons into draw order here.
OtScene ordering_table_scene(void)
{
    OtScene s;
    gf_ot_setup(OT);
    std::vector<std::pair<uint32_t, Poly>> placed; // entry, poly
    for (int i = 0; i < 48; i++) {
        const int16_t x = (int16_t)(20 + 30 * (i % 12)), y = (int16_t)(20 + 30 * (i / 12));
        const bool textured = i % 3 == 0;
        const Poly p = poly(i % 2 ? 4 : 3, x, y, 12, 10, textured, (uint16_t)(0x7801u + i % 4),
                            (uint8_t)(8 * (i % 5)), (uint8_t)(4 * (i % 7)));
        // The highest entry used is 47 x 37 = 1739, so the remainder never wraps and each polygon
        // has an entry to itself. Polygon 47 is therefore drawn first with rank 1, and polygon 0
        // last with rank 48.
        placed.push_back({(uint32_t)(i * 37) % 2048, p});
    }
    // An image load and a mode word between the polygons: walked past, not ranked.
    const uint32_t mode[1] = {0xE1000208u};
    // Entry 2047 is drawn before all the polygons; if this packet were counted, every rank would
    // be one too high.
    gf_ot_add(2047, gf_packet(mode, 1));
    for (size_t i = 0; i < placed.size(); i++) gf_ot_add(placed[i].first, guest_packet(placed[i].second));
    // Draw order: entries from the last to the first, each chain as added.
    std::vector<size_t> order;
    // The decrement sits in the condition so that the unsigned index visits 2047 down to 0 and
    // then stops.
    for (uint32_t e = 2048; e-- > 0;)
        for (size_t i = 0; i < placed.size(); i++)
            if (placed[i].first == e) order.push_back(i);
    std::vector<uint32_t> rank_of(placed.size());
    // Turns the draw order round: order maps a position to a polygon, rank_of a polygon to its
    // position, counted from 1.
    for (size_t r = 0; r < order.size(); r++) rank_of[order[r]] = (uint32_t)r + 1;
    for (size_t i = 0; i < placed.size(); i++) {
        const Poly &p = placed[i].second;
        s.tris.push_back(native(p, FIRST, 0x80100000u + 0x100u * (uint32_t)i, 1, -3.5f, 2.0f));
        s.ranks.push_back(rank_of[i]);
        if (p.n == 4) {
            // The second half has the same owner under key 2 and expects the same rank, as both
            // halves reproduce one guest primitive.
            s.tris.push_back(native(p, SECOND, 0x80100000u + 0x100u * (uint32_t)i, 2, -3.5f, 2.0f));
            s.ranks.push_back(rank_of[i]);
        }
    }
    return s;
}

// Ranks one scene from each source in turn. The printed word names the source: FRESH for the walk
// over the game's table, table for the DrawOTag capture.
TEST_F(MobyRank, TheOrderingTableWalkAndTheDrawOTagCaptureAgree)
{
    switches(true, true);
    const OtScene s = ordering_table_scene();
    record(frame, s.tris);
    const std::string fresh = rank();
    // No capture exists yet, so only the walk can have supplied the 48 primitives. The shift is
    // what must be added to a native triangle to reach its primitive, hence the opposite sign of
    // the (-3.5, 2) it was built with.
    EXPECT_EQ(fresh, "[moby-rank] FRESH vbl=" + std::to_string(frame) + " prims=48 snap=" +
                         std::to_string(s.tris.size()) + " shift=(3.50,-2.00) matched=" +
                         std::to_string(s.tris.size()) + " ambig=0\n");
    std::vector<int32_t> want(s.ranks.begin(), s.ranks.end());
    EXPECT_EQ(ranks(s.tris), want);

    // The same table handed to DrawOTag, with the game's pointer gone.
    static const NativeServices SERVICES = {
        .moby_native_rank_begin = moby_native_rank_begin,
        .moby_native_rank_record = moby_native_rank_record,
        .moby_native_rank_end = moby_native_rank_end,
    };
    native_services_set_ops(&SERVICES);
    moby_native_rank_reset_for_test();
    // Set before the call so that the capture made inside DrawOTag belongs to the frame recorded
    // below.
    tindrel_frame = frame + 1;
    // Register 4 holds the first argument of a guest function, here the start of the chain.
    cpu->gpr[4] = gf_ot_chain();
    test_capture_stderr([this] { psyq_DrawOTag(cpu); });
    // Without its pointer the table cannot be walked, so the ranks below must come from the
    // capture.
    gf_write32(game_profile().ot_pointer, 0);
    record(frame + 1, s.tris);
    EXPECT_EQ(rank(), "[moby-rank] table vbl=" + std::to_string(frame + 1) + " prims=48 snap=" +
                          std::to_string(s.tris.size()) + " shift=(3.50,-2.00) matched=" +
                          std::to_string(s.tris.size()) + " ambig=0\n");
    EXPECT_EQ(ranks(s.tris), want);

    // Without the debug switch the walk ranks and nothing prints.
    switches(true, false);
    moby_native_rank_reset_for_test();
    // Brings the walk back for a frame that has no capture; correct ranks with no output show that
    // the debug switch controls printing alone.
    gf_write32(game_profile().ot_pointer, OT);
    record(frame + 2, s.tris);
    EXPECT_EQ(rank(), "");
    EXPECT_EQ(ranks(s.tris), want);
}

// Each case provides a full capture as well as a table. A usable table is preferred; when the walk
// fails anywhere, the capture takes over and the ranks come out the same, so only the printed
// source tells the cases apart.
TEST_F(MobyRank, TheOrderingTableWalksRules)
{
    switches(true, true);
    const std::vector<Poly> polys = grid(12);
    const std::vector<Native> tris = natives(polys);
    const struct {
        const char *what;
        // A table has 2048 entries of 8 bytes, 0x4000 in all. Starting at 0x801FF000 it would end
        // at 0x80203000, past the 2 MB of guest memory that end at 0x80200000.
        uint32_t table; // the pointer word
        bool break_chain;
        const char *want; // the source that ranks
    } cases[] = {
        {"the game's table", OT, false, "FRESH"},
        {"no pointer", 0, false, "table"},
        {"a pointer off 4 bytes", OT + 2, false, "table"},
        {"a table past the end of memory", 0x801FF000u, false, "table"},
        {"a chain into unmapped memory", OT, true, "table"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case builds its table anew, since the broken chain would otherwise carry over to
        // the next one.
        gf_reset();
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        moby_native_rank_reset_for_test();
        gf_ot_setup(OT);
        // Empty packets and entries with one word 0 are passed over.
        const uint32_t empty = gf_packet(nullptr, 0, 0);
        gf_ot_add(100, empty);
        // Fills only the second word of entry 200, which leaves the entry half set.
        gf_write32(OT + 8 * 200 + 4, gf_packet(nullptr, 0, 0));
        // All polygons go into one entry, so the chain's own order decides the ranks 1 to 12.
        for (size_t i = 0; i < polys.size(); i++) gf_ot_add(50, guest_packet(polys[i]));
        if (c.break_chain) {
            // Goes from the second word of entry 50 to a packet, and from the low 24 bits of its
            // tag to the next one. Links leave out the top byte of the address, so 0x80000000 is
            // put back.
            const uint32_t second = (gf_read32(gf_read32(OT + 8 * 50 + 4)) & 0xFFFFFFu) | 0x80000000u;
            // Changes the link alone and keeps the length byte. The walk then fails with some
            // polygons already read, and prims=12 below shows that these are not mixed with the
            // capture.
            gf_write32(second, (gf_read32(second) & 0xFF000000u) | 0x7FF000u);
        }
        // Written after the table is set up, so that the case's pointer is the one in force.
        gf_write32(game_profile().ot_pointer, c.table);
        capture(frame, polys);
        record(frame, tris);
        const std::string line = rank();
        EXPECT_NE(line.find(std::string("[moby-rank] ") + c.want + " "), std::string::npos) << line;
        EXPECT_NE(line.find("prims=12 "), std::string::npos) << line;
        EXPECT_EQ(ranks(tris), sequence(1, 12));
        frame++;
    }
}

// Each pair of cases stands on the two sides of a limit. Eight samples are needed for a shift, and
// at least a quarter of the triangles must match: 4 x 8 = 32 falls short of 33, while 4 x 9 = 36
// just reaches 36.
TEST_F(MobyRank, ShiftSamplesMatchesAndTheCaptureCounterDecidePublishing)
{
    switches(true, true);
    struct Case {
        const char *what;
        int count;        // matching triangles
        int strays;       // triangles with no primitive near
        bool counter_moves;
        bool publishes;
    };
    const Case cases[] = {
        {"7 successful samples", 7, 0, false, false},
        {"8 successful samples", 8, 0, false, true},
        {"8 matched of 33", 8, 25, false, false},
        {"9 matched of 36", 9, 27, false, true},
        {"the capture counter moves", 20, 0, true, false},
    };
    // Static, so that the lambda below can use it without a capture and still serve as a plain
    // function.
    static bool s_move;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        moby_native_rank_reset_for_test();
        s_move = c.counter_moves;
        moby_native_rank_set_midpoint_for_test([] {
            // Opens a capture in the middle of the ranking. The primitives may have changed under
            // it, so the result must not be published although all 20 triangles match.
            if (s_move) moby_native_rank_begin(1);
        });
        const std::vector<Poly> polys = grid(c.count);
        std::vector<Native> tris = natives(polys);
        // Strays far from every primitive; recorded after the matching ones.
        for (int i = 0; i < c.strays; i++)
            tris.push_back(native(poly(3, (int16_t)(1000 + 20 * i), 900, 8, 8), FIRST, 0x80300000u, (uint32_t)i));
        capture(frame, polys);
        record(frame, tris);
        const std::string line = rank();
        // The debug switch is on, so an empty line means that nothing was published; the lookup
        // below confirms it from the table.
        EXPECT_EQ(!line.empty(), c.publishes) << line;
        EXPECT_EQ(moby_native_rank_lookup(tris[0].owner, tris[0].key), c.publishes ? 1 : 0);
        frame++;
    }
    // Takes the callback out again so that it does not act in later rankings.
    moby_native_rank_set_midpoint_for_test(nullptr);
}

// A ranking needs both a recording and an unused capture. The recording of the second frame
// outlasts two failed attempts and is ranked as soon as a capture with primitives arrives.
TEST_F(MobyRank, ACaptureIsConsumedOnceAndAFailedRankingKeepsThePreviousTable)
{
    switches(true, true);
    const std::vector<Poly> polys = grid(20);
    const std::vector<Native> tris = natives(polys);
    capture(frame, polys);
    record(frame, tris);
    EXPECT_FALSE(rank().empty());
    // The next frame without a new capture: the consumed slot is not used again.
    std::vector<Native> moved = natives(polys, 0, 0);
    // New keys keep the two recordings apart, so the lookups can tell which of them the published
    // table belongs to.
    for (Native &t : moved) t.key += 100;
    record(frame + 1, moved);
    EXPECT_EQ(rank(), "");
    EXPECT_EQ(ranks(tris), sequence(1, 20)) << "the published table stays";
    EXPECT_EQ(ranks(moved), std::vector<int32_t>(20, 0));
    // A capture without primitives is consumed and ranks nothing; the next capture ranks.
    capture(frame + 1, {});
    EXPECT_EQ(rank(), "");
    // The same frame number as the empty capture, which must not block this one.
    capture(frame + 1, polys);
    EXPECT_FALSE(rank().empty());
    EXPECT_EQ(ranks(moved), sequence(1, 20));
    EXPECT_EQ(ranks(tris), std::vector<int32_t>(20, 0)) << "the new table replaced the old";
}

TEST_F(MobyRank, TheShiftIsTheMeanOfTheLargestCluster)
{
    switches(true, true);
    // 30 triangles 2 px left of their primitives and 10 lying 5 px right of theirs: the smaller
    // cluster is left out of the mean and its triangles stay unmatched.
    std::vector<Poly> polys = grid(30);
    std::vector<Native> tris = natives(polys, -2.0f, 0.0f);
    // Only the first corner moves, and the sample takes over the whole 0.5. If the corners were
    // averaged, its shift would be 2.17 and the printed mean 2.01 instead of 2.02.
    tris[3].x[0] -= 0.5f; // its sample's shift is (2.5, 0), still in the cluster
    const std::vector<Poly> far = grid(10, 10, 400);
    polys.insert(polys.end(), far.begin(), far.end());
    // These ask for a shift of -5, far from the others' 2. After the shift of 2.02 is applied they
    // lie about 7 px from their primitives and find no match.
    for (size_t i = 0; i < far.size(); i++)
        tris.push_back(native(far[i], FIRST, 0x80400000u, (uint32_t)i, 5.0f, 0.0f));
    capture(frame, polys);
    record(frame, tris);
    const std::string line = rank();
    // (29 x 2 + 2.5) / 30 = 2.0167.
    EXPECT_NE(line.find("shift=(2.02,0.00) matched=30 "), std::string::npos) << line;
}

// The twins lie at the same place, so position cannot decide between them; only CLUT, texture and
// uvs can. The expected 21 is the base quad behind 20 grid triangles, and the twin would be 22.
TEST_F(MobyRank, TexturedCandidatesNeedTheirClutAndUvs)
{
    switches(true, true);
    // A textured quad with two triangles, and a twin quad at the same place with another CLUT or
    // other uvs; the native triangles name the first quad's CLUT and uvs.
    const Poly base = poly(4, 300, 300, 16, 16, true, 0x7801u, 32, 64);
    struct Case {
        const char *what;
        Poly twin;
        int32_t first, second; // ranks of the two triangles
    };
    Poly other_clut = base, shuffled = base, one_uv = base, untextured = base;
    other_clut.clut = 0x7802u;
    // Corners 0 and 3 trade their uvs: (48, 80) is now at the top left and (32, 64) at the bottom
    // right. The twin has the same set of uvs as the base, at other places.
    std::swap(shuffled.u[0], shuffled.u[3]);
    std::swap(shuffled.v[0], shuffled.v[3]);
    // Corner 1 becomes (32, 64) like corner 0, so (48, 64) no longer occurs in the twin. Both
    // halves of the base use corner 1 and need that uv.
    one_uv.u[1] = one_uv.u[0];
    one_uv.v[1] = one_uv.v[0];
    untextured.textured = false;
    const Case cases[] = {
        {"a twin with the same CLUT and uvs: both tie", base, 0, 0},
        {"another CLUT", other_clut, 21, 21},
        {"untextured", untextured, 21, 21},
        // Shuffled uvs still assign three vertices each, but not at the same places: the first
        // quad wins on the (u, v) group.
        {"uvs at other corners", shuffled, 21, 21},
        // The twin lacks the uv of corner 1: neither triangle can be assigned to it.
        {"two corners share a uv", one_uv, 21, 21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        moby_native_rank_reset_for_test();
        std::vector<Poly> polys = grid(20);
        std::vector<Native> tris = natives(polys);
        // The base is drawn before its twin, so a match with the wrong quad would show as 22.
        polys.push_back(base);
        polys.push_back(c.twin);
        tris.push_back(native(base, FIRST, 0x80500000u, 1));
        tris.push_back(native(base, SECOND, 0x80500000u, 2));
        capture(frame, polys);
        record(frame, tris);
        rank();
        EXPECT_EQ(moby_native_rank_lookup(0x80500000u, 1), c.first);
        EXPECT_EQ(moby_native_rank_lookup(0x80500000u, 2), c.second);
        frame++;
    }
}

TEST_F(MobyRank, AFullRankTableStopsTakingEntriesButCountsTheMatches)
{
    switches(true, true);
    const std::vector<Poly> polys = grid(10);
    const std::vector<Native> tris = natives(polys);
    // 49,149 entries: three more enter (the table takes entries while it holds 49,151 or fewer).
    moby_native_rank_prefill_for_test(49149);
    capture(frame, polys);
    record(frame, tris);
    const std::string line = rank();
    EXPECT_NE(line.find("matched=10 "), std::string::npos) << line;
    // Entries are taken in the order of recording, so the first three triangles get in. The other
    // seven are counted as matched but look up as 0.
    std::vector<int32_t> want = {1, 2, 3};
    want.resize(10, 0);
    EXPECT_EQ(ranks(tris), want);
}

TEST_F(MobyRank, TheRecordingHoldsAtMost32768Triangles)
{
    switches(true, true);
    const std::vector<Poly> polys = grid(100);
    const std::vector<Native> base = natives(polys);
    std::vector<Native> tris;
    for (uint32_t i = 0; i < (uint32_t)MOBY_RANK_TRIS + 5; i++) {
        // The 100 shapes repeat, so many triangles share one primitive, which is allowed. The
        // owners repeat with them, and the running key alone keeps the pairs unique.
        Native t = base[i % 100];
        t.key = i;
        tris.push_back(t);
    }
    capture(frame, polys);
    record(frame, tris);
    const std::string line = rank();
    EXPECT_NE(line.find("snap=32768 shift=(0.00,0.00) matched=32768 "), std::string::npos) << line;
    // The last triangle that fits has shape 32767 % 100 = 67, and so the rank of polygon 68.
    EXPECT_EQ(moby_native_rank_lookup(tris[32767].owner, 32767), 68);
    for (uint32_t i = 32768; i < tris.size(); i++)
        EXPECT_EQ(moby_native_rank_lookup(tris[i].owner, i), 0) << i;
}

TEST_F(MobyRank, ABeginWithoutAnEndClosesTheOpenCapture)
{
    const std::vector<Poly> polys = grid(20), other = grid(20, 10, 300);
    // Opened and filled but not ended; these polygons lie at y = 300 and match none of the
    // recorded triangles.
    moby_native_rank_begin(frame);
    for (const Poly &p : other) {
        const std::vector<uint32_t> w = packet_words(p);
        moby_native_rank_record(w[0] >> 24, w.data(), (uint32_t)(4 * w.size()));
    }
    capture(frame + 1, polys); // its begin finds frame's capture still open
    const std::vector<Native> tris = natives(polys);
    record(frame + 1, tris);
    // 20 primitives, not 40: the open capture belongs to another frame, so its polygons are not
    // joined to the new ones as they are within a single frame.
    EXPECT_NE(rank().find("[moby-rank] table vbl=" + std::to_string(frame + 1) + " prims=20 "),
              std::string::npos);
    EXPECT_EQ(ranks(tris), sequence(1, 20));
}

TEST_F(MobyRank, FarAndNotFiniteTrianglesStayUnranked)
{
    const std::vector<Poly> polys = grid(20);
    const std::vector<Native> base = natives(polys);
    std::vector<Native> tris = base;
    // NaN makes every ordered comparison false, and the other values do not fit a 32-bit integer:
    // 3e9 is above 2,147,483,647. The ranking has to sort them out before it relies on either.
    const float odd[] = {NAN, INFINITY, -1e30f, 3e9f};
    for (size_t i = 0; i < 4; i++) {
        Native t = base[i];
        t.key = 100 + (uint32_t)i;
        t.x[0] = odd[i];
        t.y[1] = odd[i];
        // Goes in at positions 1, 3, 5 and 7, so odd and ordinary triangles alternate at the
        // front, and the shift must still be found from the rest. The position is worked out from
        // begin() each time because an insert can move the storage.
        tris.insert(tris.begin() + 2 * (long)i + 1, t);
    }
    capture(frame, polys);
    record(frame, tris);
    EXPECT_NE(rank().find("matched=20 "), std::string::npos);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(moby_native_rank_lookup(base[i].owner, 100 + i), 0);
        // The triangle with the same owner and an ordinary shape keeps its rank, so the odd one
        // beside it has no effect on it.
        EXPECT_EQ(moby_native_rank_lookup(base[i].owner, base[i].key), (int32_t)i + 1);
    }
}

} // namespace
