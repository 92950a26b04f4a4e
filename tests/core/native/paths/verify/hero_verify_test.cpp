// The hero path's own verification on the kit's hero: the game's packets against the native mesh
// (the negative control, skipped packets, quads), the scratchpad index check with its 256-vertex
// window, the plane line and the switches that keep it quiet.
#include "core/host/base/env_switches.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_profile.h"
#include "core/native/paths/verify/kelto_verify.h"
#include "core/native/paths/hero/path_player.h"
#include "core/native/paths/verify/path_player_verify.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_hero.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Fixed-point rotation with 12 fraction bits: 4096 is 1.0, so this matrix leaves directions as
// they are.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t STREAM = 0x80100000u, MODEL = 0x80130000u, FACES = 0x80131000u, COLOURS = 0x80138000u;

// Leaving d at -1 makes the face a triangle. The three corners get the UVs (0,0), (8,0) and (0,8)
// and corner 1 a colour entry of its own, so a check that mixed up corners would not pass by
// chance.
GfHeroFace face(int a, int b, int c, int d = -1)
{
    GfHeroFace f = {};
    f.v[0] = a;
    f.v[1] = b;
    f.v[2] = c;
    f.v[3] = d;
    f.colour[1] = 4;
    f.u[1] = 8;
    f.v_[2] = 8;
    return f;
}

// A hero of one filled part, four vertices and two triangles, whose packets come from the kit and
// not from game code. A test sets the packets and screen words, draws them into the primitive
// buffer and hands that address range to the verifier, which reports on stderr. The tests look for
// exact pieces of that text, so a changed label, blank or number of decimals in the report breaks
// them.
class HeroVerify : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        player_native_reset_for_test();
        canon_path_ops() = CanonPathOps{};
        gf_sine_table();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        // The screen centre is 16.16 fixed point, hence the shifts: (160, 120) is the middle of a
        // 320 by 240 picture. 256 is the projection distance.
        gf_gte_screen(160 << 16, 120 << 16, 256);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        const int32_t pos[3] = {2000, 0, 0};
        gf_hero(pos);
        // The reports carry this number as f=100.
        tindrel_frame = 100;
        const GfHeroHeader a = gf_hero_stream(STREAM, {{0, 0, 0}, {500, 0, 0}, {0, 500, 0}, {500, 500, 0}});
        gf_hero_part(0, gf_hero_frame_word(4), a, a);
        gf_hero_part(1, 0, {}, {});
        gf_hero_model(0, MODEL, FACES, COLOURS, {0x00112233u, 0x00445566u});
        // The faces share the edge between vertices 1 and 2 and together cover the 500 by 500
        // square. 0-1-2 and 3-2-1 turn the same way round, so both face the same side.
        gf_hero_faces(FACES, {face(0, 1, 2), face(3, 2, 1)});
        setenv_on("TINDREL_PLAYER_VERIFY");
    }
    // Runs after a failed assertion too, so all four switches are cleared here whichever of them
    // the test had set; unsetting an absent one does no harm.
    void TearDown() override
    {
        for (const char *e : {"TINDREL_PLAYER_VERIFY", "TINDREL_PLAYER_VERIFY_BITSHIFT", "TINDREL_PLAYER_VERIFY_NOPLANE",
                              "TINDREL_PLAYER_VERIFY_MIRROR"})
            unsetenv(e);
        env_switches_reread();
        // Tests install a pointer to a local struct that is gone by now, so it is dropped before
        // anything else of the player path runs.
        player_native_set_ops_for_test(nullptr);
        player_native_reset_for_test();
    }
    // The switch stays on until it is unset. Setting and unsetting the variable both need a reread
    // before the checks follow it.
    static void setenv_on(const char *name)
    {
        setenv(name, "1", 1);
        env_switches_reread();
    }
    // The game's draw as the native mesh sees it: one packet per native triangle, the screen
    // words of the vertices shifted by dx.
    void game_draw_like_native(int dx = 0)
    {
        // The transform has to come first: the face walk builds its triangles from the vertices it
        // leaves, and the counts below are read when both are done.
        player_native_model_transform(gf_cpu());
        player_native_face_walk(gf_cpu());
        const PlayerCounts &k = player_native_counts();
        std::vector<GfHeroPrim> prims;
        for (int32_t t = 0; t < k.tris; t++) {
            const PlayerTri &n = player_native_tris()[t];
            GfHeroPrim p = {};
            p.corners = 3;
            p.textured = 1;
            for (int c = 0; c < 3; c++) {
                // Packets hold whole 16-bit screen coordinates while the mesh keeps fractions, so
                // the copy is rounded to the nearest pixel and can differ from the mesh by up to
                // half a pixel on each axis.
                p.x[c] = (int16_t)std::lround(n.c[c].x);
                p.y[c] = (int16_t)std::lround(n.c[c].y);
                p.rgb[c] = n.c[c].colour;
                p.u[c] = (uint8_t)n.c[c].u;
                p.v[c] = (uint8_t)n.c[c].v;
            }
            prims.push_back(p);
        }
        // One x, y pair per vertex. Only these words take dx; the packets above stay where the
        // mesh is. With dx = 5 the triangles therefore still match and just the checks that read
        // the screen words see the error.
        std::vector<int16_t> xy;
        for (int32_t i = 0; i < k.verts; i++) {
            xy.push_back((int16_t)(std::lround(player_native_vertices()[i].sx) + dx));
            xy.push_back((int16_t)std::lround(player_native_vertices()[i].sy));
        }
        gf_hero_draw_set(prims, xy);
    }
    // The cursor before and after the draw brackets exactly the packets of this one draw. The
    // drawing is done outside the capture, so the returned text is the verifier's alone.
    std::string verify(uint32_t *begin_out = nullptr)
    {
        const uint32_t begin = gf_prim_cursor();
        gf_hero_draw(gf_cpu(), 0);
        const uint32_t end = gf_prim_cursor();
        if (begin_out) *begin_out = begin;
        return test_capture_stderr([&] { player_verify_call(gf_cpu(), begin, end, 1, 0); });
    }
};

bool has(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

// The sample counts follow from the model: two triangles of three corners give n=6 for the UVs,
// four vertices give n=4 for the index check.
TEST_F(HeroVerify, PacketsEqualToTheMeshMatchWholly)
{
    game_draw_like_native();
    const std::string err = verify();
    EXPECT_TRUE(has(err, "[player-verify f=100] parts=1 verts=4 faces=2 tris=2 prims=2  precision=100.0% "
                         "recall=100.0%"))
        << err;
    EXPECT_TRUE(has(err, "colour=100.0% material=100.0% uv=100.0%(n=6,err=0.00)\n")) << err;
    EXPECT_TRUE(has(err, "[player-index f=100] n=4 <=4px=100.0% mean=")) << err;
    EXPECT_FALSE(has(err, "[player-plane")) << "no plane, no plane line";

    // The packets are still those set before the switch, so just the verifier's own mesh moves. A
    // fall from 100% to 0% shows that the full match above was not a check that accepts
    // everything.
    setenv_on("TINDREL_PLAYER_VERIFY_BITSHIFT");
    const std::string shifted = verify();
    EXPECT_TRUE(has(shifted, "tris=2 prims=2  precision=0.0% recall=0.0%")) << shifted;
    EXPECT_TRUE(has(shifted, "  [NEGATIVE CONTROL: model X one bit over]\n")) << shifted;
}

// The range holds a draw mode, a sprite, the two mesh triangles and a foreign quad. The first two
// are not counted and the quad counts as two, so prims=4. Both mesh triangles are found, which
// gives precision 2/2; two of the four packet triangles have a partner, which gives recall 2/4.
TEST_F(HeroVerify, OtherPacketsAreSkippedAndAQuadIsTwoTriangles)
{
    game_draw_like_native();
    const uint32_t begin = gf_prim_cursor();
    const uint32_t mode = 0xE1000000u;
    gf_packet(&mode, 1);
    GfRect sprite = {};
    sprite.size = 16;
    sprite.flags = GF_TEXTURED;
    gf_rect(sprite);
    gf_hero_draw(gf_cpu(), 0);
    GfHeroPrim q = {};
    q.corners = 4;
    q.x[1] = q.x[3] = 50;
    q.y[2] = q.y[3] = 50;
    // Replaces the two triangles in the draw set, so the next draw appends the quad alone.
    gf_hero_draw_set({q}, {});
    gf_hero_draw(gf_cpu(), 0);
    const uint32_t end = gf_prim_cursor();
    const std::string err = test_capture_stderr([&] { player_verify_call(gf_cpu(), begin, end, 1, 0); });
    EXPECT_TRUE(has(err, "tris=2 prims=4  precision=100.0% recall=50.0%")) << err;
    EXPECT_EQ(test_capture_stderr([&] { player_verify_call(gf_cpu(), begin, begin, 1, 0); }), "")
        << "an empty range";
}

TEST_F(HeroVerify, TheIndexWindowThePlaneLineAndTheSwitches)
{
    // An offset of 5 px lies just past the 4 px limit, so no vertex passes and the mean is the
    // offset itself.
    game_draw_like_native(5);
    std::string err = verify();
    EXPECT_TRUE(has(err, "[player-index f=100] n=4 <=4px=0.0% mean=5.00px")) << err;

    // Without a plane the line is normally left out; the refusal switch makes it appear with zero
    // counts.
    setenv_on("TINDREL_PLAYER_VERIFY_NOPLANE");
    err = verify();
    EXPECT_TRUE(has(err, "[player-plane f=100] active=0 drop=0 verts=0")) << err;
    EXPECT_TRUE(has(err, "  [NEGATIVE CONTROL: plane refused]\n")) << err;
    // Has to be off again before the next step, or the plane installed there would be refused as
    // well.
    unsetenv("TINDREL_PLAYER_VERIFY_NOPLANE");
    env_switches_reread();

    PlayerGameOps ops = player_game_ops();
    // Just the constant is set, so every vertex lies at distance 10 on the positive side. That
    // puts both faces above and none below or split, and the distance of 10 to the game's zeros
    // misses the limit of 1 for all four vertices.
    ops.plane = [](CPUState *, PlayerPlane *p) {
        p->active = 1;
        p->constant = 10;
        p->game_distances = 0x80170000u; // zeros: the sign of 10 agrees, the error is 10
    };
    player_native_set_ops_for_test(&ops);
    err = verify();
    EXPECT_TRUE(has(err, "[player-plane f=100] active=1 drop=0 verts=4 sign=100.0% <=1=0.0% mean=10.0  faces "
                         "above=2 below=0 dropped=0 split=0 p0=100.0%/10.0(n=4)\n"))
        << err;

    // 2049 vertices: the table keeps 2048, the index check the first 256.
    ops.plane = nullptr;
    // The ops are changed in place with no second set call, so this step relies on the path
    // reading them through the pointer it was given. The count returned here replaces the one of
    // the part's frame word, which still says 4.
    ops.frame_step = [](uint32_t, int32_t *) -> uint32_t { return 2049; };
    std::vector<GfHeroVertex> many(2049, GfHeroVertex{0, 0, 0});
    const GfHeroHeader a = gf_hero_stream(STREAM, many);
    gf_hero_part(0, gf_hero_frame_word(4), a, a);
    err = verify();
    EXPECT_TRUE(has(err, "verts=2048")) << err;
    EXPECT_TRUE(has(err, "[player-index f=100] n=256 ")) << err;

    // Only the mirrored calls under the mirror switch; nothing at all without the switch.
    setenv_on("TINDREL_PLAYER_VERIFY_MIRROR");
    // verify() makes a call that is not mirrored, so the mirror switch silences it although the
    // main switch is on.
    EXPECT_EQ(verify(), "");
    unsetenv("TINDREL_PLAYER_VERIFY");
    // Cleared together with the main switch, so that the silence checked next comes from the main
    // switch alone.
    unsetenv("TINDREL_PLAYER_VERIFY_MIRROR");
    env_switches_reread();
    EXPECT_EQ(verify(), "");
}

// Runs the second verifier on the same hero. Unlike the first, it also compares the game's part
// records and adds up totals over frames, so its state is reset before and after each test;
// otherwise the frames of one test would count in the next one's report.
class KeltoVerify : public HeroVerify {
  protected:
    void SetUp() override
    {
        // The base has to run first, because it turns on the other verifier's switch, which is
        // then turned off here. The reread inside setenv_on covers both changes.
        HeroVerify::SetUp();
        unsetenv("TINDREL_PLAYER_VERIFY");
        setenv_on("TINDREL_KELTO_VERIFY");
        kelto_verify_reset_for_test();
    }
    void TearDown() override
    {
        unsetenv("TINDREL_KELTO_VERIFY");
        kelto_verify_reset_for_test();
        HeroVerify::TearDown();
    }
    // Guest address of a part's record: the records lie part_stride bytes apart, part 0 at the
    // model base plus offset.
    static uint32_t record(int part)
    {
        const GameProfile &p = game_profile();
        return p.hero_model_base + p.hero_model_offset + (uint32_t)part * p.part_stride;
    }
    // The game's part records as the native transform derives them (matrix and translation).
    static void records_like_native(int parts)
    {
        const GameProfile &p = game_profile();
        // Fills the part transforms read below. A failed assertion in the loop leaves this helper
        // only, not the calling test.
        player_native_model_transform(gf_cpu());
        for (int i = 0; i < parts; i++) {
            const HeroPartMatrix *m = player_native_part_transform(i);
            ASSERT_NE(m, nullptr) << i;
            int16_t words[10] = {};
            // Nine 16-bit words fill 18 bytes. The tenth stays 0 and is copied along as padding,
            // so 20 bytes are written, and the translation is stored after that.
            for (int k = 0; k < 9; k++) words[k] = (int16_t)m->matrix[k];
            memcpy(psx_guest_ptr(record(i) + p.part_matrix), words, sizeof words);
            for (uint32_t k = 0; k < 3; k++)
                gf_write32(record(i) + p.part_translation + 4 * k, (uint32_t)(int32_t)std::lround(m->translation[k]));
        }
    }
    // Verifies one more frame with the packets set last; the draw set survives from call to call.
    // The frame number goes into the report lines, so a test of several frames passes its own.
    std::string frame(uint32_t at = 100)
    {
        tindrel_frame = at;
        const uint32_t begin = gf_prim_cursor();
        gf_hero_draw(gf_cpu(), 0);
        const uint32_t end = gf_prim_cursor();
        return test_capture_stderr([&] { kelto_verify_frame(gf_cpu(), begin, end); });
    }
    // Printing the totals does not clear them: a later report still contains the earlier frames.
    static std::string report()
    {
        return test_capture_stderr([] { kelto_verify_report(); });
    }
};

// A full pass through every layer: positions, screen words, index lookup, face walk and part
// matrices, first per frame and then in the totals.
TEST_F(KeltoVerify, AGameDrawEqualToTheModelPassesEveryLayer)
{
    // The head has no vertices of its own and no own-matrix bit: compared with the body's matrix.
    gf_hero_part(1, gf_hero_frame_word(4), {}, {});
    records_like_native(2);
    // 18 bytes are the nine matrix words, so the head's translation stays right. If the verifier
    // read the head's own matrix here, it would report a difference; MATCH shows that it takes the
    // body's.
    memset(psx_guest_ptr(record(1) + game_profile().part_matrix), 0, 18);
    game_draw_like_native();
    const std::string err = frame();
    EXPECT_TRUE(has(err, "\n[kelto-dump f=100] prims [")) << err;
    EXPECT_TRUE(has(err, "[kelto-dump] end\n\n")) << err;
    EXPECT_TRUE(has(err, "[kelto-verify f=100] proj=4 primVerts=6  match<=4px=100.0% <=2px=100.0%")) << err;
    EXPECT_TRUE(has(err, "  (body fd=")) << err;
    EXPECT_TRUE(has(err, " | body=100% head=0% tail=0%\n")) << err;
    EXPECT_TRUE(has(err, "[kelto-scratch f=100] <=4px=100.0%")) << err;
    EXPECT_TRUE(has(err, "[kelto-idx f=100] exact=6/6 fallback=0  NN-would-disagree=0 (0.0%)\n")) << err;
    EXPECT_TRUE(has(err, "[kelto-walk f=100] walk=2 expected=2 (prims=2) CNT-OK pos=100.0% rgb=100.0% uv=100.0%  "
                         "first_bad=-1\n"))
        << err;
    EXPECT_TRUE(has(err, "[kelto-mat f=100] parts=2  Mmax(b/h/t)=0/0/0  TRmax(b/h/t)=0/0/0  => MATCH\n")) << err;
    // Also the second frame of the totals checked below, hence frames=2 there.
    EXPECT_FALSE(has(frame(101), "[kelto-dump")) << "the dump once";
    const std::string fin = report();
    // Part -1 and frame 0 are the starting values of the worst case, still in place because no
    // frame was imperfect.
    EXPECT_TRUE(has(fin, "[kelto-agg FINAL] frames=2 imperfect=0 (0.00%)  worst=100.0% (part -1 @f0)  maxerr=")) << fin;
    EXPECT_TRUE(has(fin, "=> PASS (geometry 100% all parts, all frames)\n")) << fin;
    EXPECT_TRUE(has(fin, "[kelto-walk FINAL] frames=2  cnt-mismatch=0 (first @f0)  rgb-bad=0  uv-bad=0  interp-path=0 "
                         "(first @f0)  => PASS (walk topology+colour+UV byte-exact, all frames)\n"))
        << fin;
    EXPECT_TRUE(has(fin, "[kelto-mat FINAL] frames=2  mat-mismatch=0  worstM=0 worstTR=0 @f0  => PASS (M+TR derived "
                         "from gamestate match the records, all frames)\n"))
        << fin;

    // With its own-matrix bit the head is compared with its own (zero) record.
    gf_hero_part(1, gf_hero_frame_word(4) | 0x80000000u, {}, {});
    // The zeroed matrix now counts. Its diagonal is 0 where the model has 4096, so worstM is 4096,
    // and one of three frames mismatches.
    EXPECT_TRUE(has(frame(102), "=> MISMATCH\n"));
    EXPECT_TRUE(has(report(), "[kelto-mat FINAL] frames=3  mat-mismatch=1  worstM=4096")) << report();
}

// The packets lie on the mesh but the screen words do not, so none of the six corners is found
// among the words and all take the fallback. The head and tail also print 0%, as they do in a
// perfect frame, because they have no vertices here.
TEST_F(KeltoVerify, ScreenWordsOffByFivePixelsLeaveAGeometryResidual)
{
    records_like_native(1);
    game_draw_like_native(5);
    const std::string err = frame();
    EXPECT_TRUE(has(err, "[kelto-scratch f=100] <=4px=0.0% mean=5.00px | body=0% head=0% tail=0%\n")) << err;
    EXPECT_TRUE(has(err, "[kelto-idx f=100] exact=0/6 fallback=6")) << err;
    const std::string fin = report();
    EXPECT_TRUE(has(fin, "[kelto-agg FINAL] frames=1 imperfect=1 (100.00%)  worst=0.0% (part 0 @f100)  maxerr=5.0px "
                         "@f100  => GEOMETRY RESIDUAL\n"))
        << fin;
    // Past 8 px the farthest vertex is named, in the frame lines and in the aggregate step.
    game_draw_like_native(10);
    const std::string far = frame(101);
    EXPECT_TRUE(has(far, "  [outlier f=101] j=")) << far;
    EXPECT_TRUE(has(far, "px  native=(")) << far;
    EXPECT_TRUE(has(far, "px native=(")) << far;
    EXPECT_TRUE(has(far, " (n=4)\n")) << far;
}

// walk counts the model's two faces and expected the packet triangles, where the quad counts as
// two. The count is judged apart from the position, so it is OK although the quad lies nowhere
// near the mesh. The code line counts packets instead: one 38 and one E1 make two.
TEST_F(KeltoVerify, AQuadIsTwoExpectedTrianglesAndOtherPacketsNone)
{
    GfHeroPrim q = {};
    q.corners = 4;
    q.x[1] = q.x[3] = 50;
    q.y[2] = q.y[3] = 50;
    gf_hero_draw_set({q}, {});
    const uint32_t begin = gf_prim_cursor();
    const uint32_t mode = 0xE1000000u;
    gf_packet(&mode, 1);
    gf_hero_draw(gf_cpu(), 0);
    const uint32_t end = gf_prim_cursor();
    tindrel_frame = 100;
    const std::string err = test_capture_stderr([&] { kelto_verify_frame(gf_cpu(), begin, end); });
    EXPECT_TRUE(has(err, "[kelto-walk f=100] walk=2 expected=2 (prims=2) CNT-OK")) << err;
    EXPECT_TRUE(has(err, "  prim codes: 38=1 E1=1  (total=2)\n")) << err;
    EXPECT_EQ(test_capture_stderr([&] { kelto_verify_frame(gf_cpu(), begin, begin); }), "") << "an empty range";
}

TEST_F(KeltoVerify, AggregatesEvery2000Frames)
{
    records_like_native(1);
    game_draw_like_native();
    std::string err;
    // err keeps the text of the last pass alone, so the two checks below look at frame 1999, one
    // short of the aggregate and well past the 200 frames that print their own lines.
    for (uint32_t f = 1; f < 2000; f++) err = frame(f);
    EXPECT_FALSE(has(err, "[kelto-agg")) << err;
    EXPECT_FALSE(has(err, "[kelto-scratch")) << "frame lines for the first 200 frames only";
    err = frame(2000);
    EXPECT_TRUE(has(err, "[kelto-agg f=2000] frames=2000 imperfect=0  worst=100.0% (part -1 @f0)  maxerr=")) << err;
    EXPECT_TRUE(has(err, "[kelto-walk f=2000] frames=2000 cnt-mismatch=0 rgb-bad=0 uv-bad=0 interp-path=0 => PASS "
                         "(walk byte-exact)\n"))
        << err;
    EXPECT_TRUE(has(err, "[kelto-mat f=2000] frames=2000 mat-mismatch=0 worstM=0 worstTR=0 @f0 => PASS (matrix "
                         "byte-exact)\n"))
        << err;
}

TEST_F(KeltoVerify, TheVertexTableIsCutAndOnlyTheScratchBlockCompared)
{
    PlayerGameOps ops = player_game_ops();
    ops.frame_step = [](uint32_t, int32_t *) -> uint32_t { return 2049; };
    player_native_set_ops_for_test(&ops);
    std::vector<GfHeroVertex> many(2049, GfHeroVertex{0, 0, 0});
    const GfHeroHeader a = gf_hero_stream(STREAM, many);
    gf_hero_part(0, gf_hero_frame_word(4), a, a);
    // One game triangle on the vertices' common point; the screen words of the first 256.
    ASSERT_EQ(player_native_model_transform(gf_cpu()), 2048);
    // All vertices are the same model point, so the first one's screen position holds for all
    // 2048.
    const PlayerVertex &v = player_native_vertices()[0];
    GfHeroPrim t = {};
    t.corners = 3;
    // All three corners fall on one point. The triangle has no area, but it still gives the three
    // corner positions counted as primVerts=3.
    for (int c = 0; c < 3; c++) {
        t.x[c] = (int16_t)std::lround(v.sx);
        t.y[c] = (int16_t)std::lround(v.sy);
    }
    std::vector<int16_t> xy;
    // A pair takes 4 bytes, so 256 pairs fill the 1024 bytes of the scratchpad. Comparing the
    // other 1792 projected vertices would read words that were never set.
    for (int i = 0; i < 256; i++) {
        xy.push_back(t.x[0]);
        xy.push_back(t.y[0]);
    }
    gf_hero_draw_set({t}, xy);
    const std::string err = frame();
    EXPECT_TRUE(has(err, "[kelto-verify f=100] proj=2048 primVerts=3  match<=4px=100.0%")) << err;
    EXPECT_TRUE(has(err, "[kelto-scratch f=100] <=4px=100.0%")) << "only the scratchpad's 256 words: " << err;
}

TEST_F(KeltoVerify, OffNothingIsPrintedNotEvenAtExit)
{
    game_draw_like_native();
    // The block runs in a child process whose stderr is matched. It never asks for the report, so
    // FINAL can only come from what exit(0) runs, and the parent's totals are left as they were.
    EXPECT_EXIT(
        {
            frame();
            fprintf(stderr, "verified once");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "FINAL");
    unsetenv("TINDREL_KELTO_VERIFY");
    env_switches_reread();
    // Starts the second half from a fresh state with the switch already off.
    kelto_verify_reset_for_test();
    EXPECT_EQ(kelto_verify_enabled(), 0);
    // The child fails with code 1 if the frame prints anything. The $ ties the message to the end
    // of stderr, so a report printed at exit would break the match.
    EXPECT_EXIT(
        {
            if (!frame().empty()) exit(1);
            fprintf(stderr, "quiet to the end");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "quiet to the end$");
}

} // namespace
