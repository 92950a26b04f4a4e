// The hero path's own verification on the kit's hero: the game's packets against the native mesh
// (the negative control, skipped packets, quads), the scratchpad index check with its 256-vertex
// window, the plane line and the switches that keep it quiet.
#include "core/host/base/env_switches.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_profile.h"
#include "core/native/paths/path_player.h"
#include "core/native/paths/path_player_verify.h"
#include "core/native/paths/render_paths.h"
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

// Fixed point with 4096 as 1.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t STREAM = 0x80100000u, MODEL = 0x80130000u, FACES = 0x80131000u, COLOURS = 0x80138000u;

// Leaving out d gives -1 there, which makes the face a triangle. The texture corners (0, 0), (8,
// 0) and (0, 8) differ, so a mix-up of corners would show in the uv comparison.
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

// The usual course is game_draw_like_native(), which prepares packets from the native mesh, and
// then verify(), which draws them and compares. A test changes switches or game operations between
// the two steps to make the sides disagree.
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
        gf_gte_screen(160 << 16, 120 << 16, 256);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        const int32_t pos[3] = {2000, 0, 0};
        gf_hero(pos);
        tindrel_frame = 100;
        // Four vertices make a square of side 500. The two faces below share the edge between
        // vertices 1 and 2, wind the same way and cover it.
        const GfHeroHeader a = gf_hero_stream(STREAM, {{0, 0, 0}, {500, 0, 0}, {0, 500, 0}, {500, 500, 0}});
        gf_hero_part(0, gf_hero_frame_word(4), a, a);
        // The second part is empty, so the report counts one part.
        gf_hero_part(1, 0, {}, {});
        gf_hero_model(0, MODEL, FACES, COLOURS, {0x00112233u, 0x00445566u});
        gf_hero_faces(FACES, {face(0, 1, 2), face(3, 2, 1)});
        setenv_on("TINDREL_PLAYER_VERIFY");
    }
    void TearDown() override
    {
        for (const char *e : {"TINDREL_PLAYER_VERIFY", "TINDREL_PLAYER_VERIFY_BITSHIFT", "TINDREL_PLAYER_VERIFY_NOPLANE",
                              "TINDREL_PLAYER_VERIFY_MIRROR"})
            unsetenv(e);
        env_switches_reread();
        // A test may have installed a table that lives on its own stack; the pointer must be
        // dropped before the next test runs.
        player_native_set_ops_for_test(nullptr);
        player_native_reset_for_test();
    }
    // A changed variable counts only after the reread, so the two always go together here.
    static void setenv_on(const char *name)
    {
        setenv(name, "1", 1);
        env_switches_reread();
    }
    // The game's draw as the native mesh sees it: one packet per native triangle, the screen
    // words of the vertices shifted by dx.
    void game_draw_like_native(int dx = 0)
    {
        // The vertices have to be transformed before the face walk, which builds its triangles
        // from them.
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
                // Packets hold whole pixels, so the native positions are rounded to the nearest
                // one.
                p.x[c] = (int16_t)std::lround(n.c[c].x);
                p.y[c] = (int16_t)std::lround(n.c[c].y);
                p.rgb[c] = n.c[c].colour;
                p.u[c] = (uint8_t)n.c[c].u;
                p.v[c] = (uint8_t)n.c[c].v;
            }
            prims.push_back(p);
        }
        // Only this vertex list is shifted by dx. The packets above stay equal to the mesh, so a
        // shift shows in the index check and not in precision or recall.
        std::vector<int16_t> xy;
        for (int32_t i = 0; i < k.verts; i++) {
            xy.push_back((int16_t)(std::lround(player_native_vertices()[i].sx) + dx));
            xy.push_back((int16_t)std::lround(player_native_vertices()[i].sy));
        }
        gf_hero_draw_set(prims, xy);
    }
    // The packets between the two cursor readings form the interval to check. Drawing happens
    // before the capture starts, so the text returned is the verification's alone.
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

TEST_F(HeroVerify, PacketsEqualToTheMeshMatchWholly)
{
    game_draw_like_native();
    const std::string err = verify();
    // All three corners of both triangles are compared, hence n=6 for the uv part.
    EXPECT_TRUE(has(err, "[player-verify f=100] parts=1 verts=4 faces=2 tris=2 prims=2  precision=100.0% "
                         "recall=100.0%"))
        << err;
    EXPECT_TRUE(has(err, "colour=100.0% material=100.0% uv=100.0%(n=6,err=0.00)\n")) << err;
    EXPECT_TRUE(has(err, "[player-index f=100] n=4 <=4px=100.0% mean=")) << err;
    EXPECT_FALSE(has(err, "[player-plane")) << "no plane, no plane line";

    // The packets were prepared before this switch, and the check builds its mesh anew with the
    // shifted model X, so nothing matches any more. This shows that the 100% above is a real
    // comparison.
    setenv_on("TINDREL_PLAYER_VERIFY_BITSHIFT");
    const std::string shifted = verify();
    EXPECT_TRUE(has(shifted, "tris=2 prims=2  precision=0.0% recall=0.0%")) << shifted;
    EXPECT_TRUE(has(shifted, "  [NEGATIVE CONTROL: model X one bit over]\n")) << shifted;
}

TEST_F(HeroVerify, OtherPacketsAreSkippedAndAQuadIsTwoTriangles)
{
    game_draw_like_native();
    const uint32_t begin = gf_prim_cursor();
    // A draw-mode command; it and the sprite below are not polygons and must not be counted as
    // primitives.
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
    // This replaces the set for the next draw only; the two triangles already written remain in
    // the interval.
    gf_hero_draw_set({q}, {});
    gf_hero_draw(gf_cpu(), 0);
    const uint32_t end = gf_prim_cursor();
    const std::string err = test_capture_stderr([&] { player_verify_call(gf_cpu(), begin, end, 1, 0); });
    // The quad counts as two, so there are 2 + 2 = 4 primitives. Both native triangles find a
    // match, which is full precision, but only 2 of the 4 primitives are matched, which is 50%
    // recall.
    EXPECT_TRUE(has(err, "tris=2 prims=4  precision=100.0% recall=50.0%")) << err;
    EXPECT_EQ(test_capture_stderr([&] { player_verify_call(gf_cpu(), begin, begin, 1, 0); }), "")
        << "an empty range";
}

TEST_F(HeroVerify, TheIndexWindowThePlaneLineAndTheSwitches)
{
    // With 5 px of shift on each vertex, none is within the 4 px limit and the mean is exactly 5.
    game_draw_like_native(5);
    std::string err = verify();
    EXPECT_TRUE(has(err, "[player-index f=100] n=4 <=4px=0.0% mean=5.00px")) << err;

    // Refusing the plane prints the plane line even when there is no plane, so the control can be
    // seen in the log.
    setenv_on("TINDREL_PLAYER_VERIFY_NOPLANE");
    err = verify();
    EXPECT_TRUE(has(err, "[player-plane f=100] active=0 drop=0 verts=0")) << err;
    EXPECT_TRUE(has(err, "  [NEGATIVE CONTROL: plane refused]\n")) << err;
    unsetenv("TINDREL_PLAYER_VERIFY_NOPLANE");
    env_switches_reread();

    // Starting from the current table leaves the other operations as they are.
    PlayerGameOps ops = player_game_ops();
    ops.plane = [](CPUState *, PlayerPlane *p) {
        p->active = 1;
        p->constant = 10;
        p->game_distances = 0x80170000u; // zeros: the sign of 10 agrees, the error is 10
    };
    // The table is used through this pointer: the changes to ops further down take effect without
    // a second call, so ops must outlive every check made with it.
    player_native_set_ops_for_test(&ops);
    err = verify();
    EXPECT_TRUE(has(err, "[player-plane f=100] active=1 drop=0 verts=4 sign=100.0% <=1=0.0% mean=10.0  faces "
                         "above=2 below=0 dropped=0 split=0 p0=100.0%/10.0(n=4)\n"))
        << err;

    // 2049 vertices: the table keeps 2048, the index check the first 256.
    ops.plane = nullptr;
    // The operation overrides the vertex count, so 2049 is used although the part's frame word
    // still says 4.
    ops.frame_step = [](uint32_t, int32_t *) -> uint32_t { return 2049; };
    std::vector<GfHeroVertex> many(2049, GfHeroVertex{0, 0, 0});
    const GfHeroHeader a = gf_hero_stream(STREAM, many);
    gf_hero_part(0, gf_hero_frame_word(4), a, a);
    err = verify();
    EXPECT_TRUE(has(err, "verts=2048")) << err;
    EXPECT_TRUE(has(err, "[player-index f=100] n=256 ")) << err;

    // Only the mirrored calls under the mirror switch; nothing at all without the switch.
    setenv_on("TINDREL_PLAYER_VERIFY_MIRROR");
    EXPECT_EQ(verify(), "");
    unsetenv("TINDREL_PLAYER_VERIFY");
    unsetenv("TINDREL_PLAYER_VERIFY_MIRROR");
    env_switches_reread();
    EXPECT_EQ(verify(), "");
}

} // namespace
