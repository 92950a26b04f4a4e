// The hero model path on the kit's guest image: a two-part hero through the game's operation
// table into category-3 scene triangles, the part walk's end and shared models, the A/B blend,
// the negative control's doubled x, the caps, the hook list, the depth bias, the plane, the
// mirror and the in-between build.
#include "core/host/base/env_switches.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/hero/face_helpers.h"
#include "core/native/paths/hero/path_player.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_hero.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t STREAM_A = 0x80100000u, STREAM_B = 0x80110000u, STREAM_C = 0x80120000u;
const uint32_t MODEL = 0x80130000u, FACES = 0x80131000u, COLOURS = 0x80138000u;
const double DEPTH = 2000.0; // the hero's distance in front of the camera
const double OFX = 160.0, OFY = 120.0, H = 256.0;

// The perspective projection the tests expect: x = 100 at depth 2000 lands at 160 + 256 * 100 /
// 2000 = 172.8. z is added to the hero's depth.
double screen_x(double x, double z = 0) { return OFX + H * x / (DEPTH + z); }
double screen_y(double y, double z = 0) { return OFY + H * y / (DEPTH + z); }

// Makes a single-sided triangle. The -1 in v[3] marks the missing fourth corner, and colour is a
// byte offset into the model's colour table, so 4 picks its second word. Only corner 1 has a u and
// only corner 2 a v, which lets a test tell the corners apart.
GfHeroFace tri(int a, int b, int c, uint16_t colour = 0)
{
    GfHeroFace f = {};
    f.v[0] = a;
    f.v[1] = b;
    f.v[2] = c;
    f.v[3] = -1;
    for (uint16_t &k : f.colour) k = colour;
    f.u[1] = 8;
    f.v_[2] = 8;
    return f;
}

// The fourth corner keeps the zero texture coordinates from tri(). A two-sided face is still drawn
// under the mirror, where a single-sided one that was visible before is culled.
GfHeroFace quad(int a, int b, int c, int d, int two_sided = 0)
{
    GfHeroFace f = tri(a, b, c);
    f.v[3] = d;
    f.two_sided = two_sided;
    return f;
}

// Hero part 0: a right triangle in the xy plane; part 1: the same shape further right and down.
const std::vector<GfHeroVertex> PART0 = {{0, 0, 0}, {100, 0, 0}, {0, 100, 0}};
// Vertices are numbered on across the parts, so the faces address these as 3, 4 and 5.
const std::vector<GfHeroVertex> PART1 = {{200, 200, 0}, {300, 200, 0}, {200, 300, 0}};

// Builds a hero of two parts that share one model, straight ahead of an unturned camera. Tests
// overwrite single pieces, then call the transform and the face walk by themselves, or project()
// for the way into the scene. The transform has to come first, since the walk works on the
// vertices it has left.
class HeroPath : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        player_native_reset_for_test();
        // The table is process-wide and player_native_init() writes to it, so it is emptied both
        // here and in TearDown().
        canon_path_ops() = CanonPathOps{};
        gf_sine_table();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        gf_gte_screen((int32_t)OFX << 16, (int32_t)OFY << 16, (uint16_t)H);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        const int32_t pos[3] = {(int32_t)DEPTH, 0, 0};
        gf_hero(pos);
        tindrel_frame = 100;
        two_parts();
        gf_hero_faces(FACES, {tri(0, 1, 2, 0), tri(3, 4, 5, 4)});
        gf_hero_model(0, MODEL, FACES, COLOURS, {0x00112233u, 0x00445566u});
    }
    void TearDown() override
    {
        for (const char *e : {"TINDREL_PLAYER_VERIFY_BITSHIFT", "TINDREL_MOBY_OTBIAS", "TINDREL_KELTO_UNTEX"})
            unsetenv(e);
        env_switches_reread();
        // Tests install operation tables and profiles that are locals of the test body, so these
        // overrides must be gone before the next test starts.
        player_native_set_ops_for_test(nullptr);
        game_profile_set_for_test(nullptr);
        player_native_reset_for_test();
        canon_path_ops() = CanonPathOps{};
        g_native.active = 0;
        g_native.owns_display = 0;
    }
    void two_parts(uint32_t t = 0)
    {
        // The frame word holds a running vertex total: 3 after part 0, 6 after part 1. Frames A
        // and B are the same stream, so t changes nothing here, and the zero word of part 2 ends
        // the walk.
        const GfHeroHeader a = gf_hero_stream(STREAM_A, PART0), b = gf_hero_stream(STREAM_B, PART1);
        gf_hero_part(0, gf_hero_frame_word(3, t), a, a);
        gf_hero_part(1, gf_hero_frame_word(6, t), b, b);
        gf_hero_part(2, 0, {}, {});
    }
    static void setenv_on(const char *name, const char *value = "1")
    {
        setenv(name, value, 1);
        env_switches_reread();
    }
    std::vector<SceneTri> project()
    {
        tindrel_frame++; // a new scene frame
        player_native_project(gf_cpu(), 1);
        return gf_scene_tris();
    }
};

TEST_F(HeroPath, TwoPartsBecomeTaggedPlayerTriangles)
{
    player_native_set_record_index(2);
    const std::vector<SceneTri> tris = project();
    const PlayerCounts &k = player_native_counts();
    EXPECT_EQ(k.parts, 2);
    EXPECT_EQ(k.verts, 6);
    EXPECT_EQ(k.faces, 2) << "both parts share the model: its faces once";
    ASSERT_EQ(tris.size(), 2u);
    for (const SceneTri &t : tris) {
        EXPECT_EQ(t.category, 3);
        // Record index 2 goes in from bit 16 up, which makes the tag 0x30020000.
        EXPECT_EQ(t.tag, 0x30000000u | 2u << 16);
        EXPECT_EQ(t.blend, 0);
        // 2000 >> 7 is 15, so the key is 16; it grows by one for 128 units of depth.
        EXPECT_FLOAT_EQ(t.hero_key, (float)(((int)DEPTH >> 7) + 1));
        // The base bias takes 127 off the depth used for z, which gives 1873 / 5969, while w keeps
        // the true 2000.
        const double h = DEPTH - 127.0; // no front value: the base 127
        for (const SceneVertex &v : t.v) {
            EXPECT_FLOAT_EQ(v.z, (float)(h / (h + 4096.0)));
            EXPECT_FLOAT_EQ(v.w, (float)DEPTH);
            EXPECT_EQ(v.rgba >> 24, 0xFFu);
        }
    }
    EXPECT_FLOAT_EQ(tris[0].v[1].x, (float)screen_x(100));
    EXPECT_FLOAT_EQ(tris[0].v[2].y, (float)screen_y(100));
    EXPECT_EQ(tris[0].v[0].rgba, 0xFF112233u);
    EXPECT_EQ(tris[1].v[0].rgba, 0xFF445566u);
    EXPECT_FLOAT_EQ(tris[1].v[0].x, (float)screen_x(200));
    EXPECT_FLOAT_EQ(tris[0].v[1].u, 8.0f);
    EXPECT_FLOAT_EQ(tris[0].v[2].v, 8.0f);

    // A zero frame word for part 1 ends the walk there.
    gf_hero_part(1, 0, gf_hero_stream(STREAM_B, PART1), gf_hero_stream(STREAM_B, PART1));
    EXPECT_EQ(player_native_model_transform(gf_cpu()), 3);
    EXPECT_EQ(player_native_counts().parts, 1);
    EXPECT_EQ(player_native_face_walk(gf_cpu()), 1) << "the face over missing vertices is left out";
}

TEST_F(HeroPath, TheBlendTheNegativeControlAndTheMirror)
{
    // Frame B of part 0 is the shape moved 200 right; t = 2048 lands half way.
    const GfHeroHeader a = gf_hero_stream(STREAM_A, PART0);
    const GfHeroHeader b = gf_hero_stream(STREAM_C, {{200, 0, 0}, {300, 0, 0}, {200, 100, 0}});
    // 4096 is the whole way from A to B, so 2048 puts vertex 1 midway between x = 100 and x = 300.
    gf_hero_part(0, gf_hero_frame_word(3, 2048), a, b);
    gf_hero_part(1, 0, {}, {});
    ASSERT_EQ(player_native_model_transform(gf_cpu()), 3);
    float x = 0;
    player_native_vertex(1, &x, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(x, (float)screen_x(200));

    gf_hero_part(0, gf_hero_frame_word(3), a, a);
    // The switch falsifies the result on purpose: vertex 1 at x = 100 lands where 200 belongs.
    setenv_on("TINDREL_PLAYER_VERIFY_BITSHIFT");
    ASSERT_EQ(player_native_model_transform(gf_cpu()), 3);
    player_native_vertex(1, &x, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(x, (float)screen_x(200)) << "x doubled";
    unsetenv("TINDREL_PLAYER_VERIFY_BITSHIFT");
    env_switches_reread();

    // Single-sided: the mirror flips the orientation, so the triangle is culled.
    player_native_model_transform(gf_cpu());
    // One triangle and not two, since the second face's vertices 3 to 5 belonged to the part that
    // was taken away.
    EXPECT_EQ(player_native_face_walk(gf_cpu()), 1);
    player_native_set_mirror(1);
    EXPECT_EQ(player_native_face_walk(gf_cpu()), 0);
    EXPECT_EQ(player_native_mirror(), 1);
}

TEST_F(HeroPath, TheTriangleCapAndTheHookList)
{
    // 4200 double-sided quads give two triangles each; the list stops at 8192.
    std::vector<GfHeroFace> faces(4200, quad(0, 1, 2, 3, 1));
    gf_hero_faces(FACES, faces);
    const GfHeroHeader a = gf_hero_stream(STREAM_A, {{0, 0, 0}, {100, 0, 0}, {0, 100, 0}, {100, 100, 0}});
    gf_hero_part(0, gf_hero_frame_word(4), a, a);
    gf_hero_part(1, 0, {}, {});
    player_native_model_transform(gf_cpu());
    EXPECT_EQ(player_native_face_walk(gf_cpu()), 8192);
    EXPECT_EQ(player_native_counts().faces, 4200);

    // Init sets up the hook entry from the profile and the operation table, so each condition is
    // tried by changing one of them and calling it again. A guest address of 0 means that nothing
    // is hooked.
    player_native_init(nullptr);
    EXPECT_EQ(player_native_module()->hooks[0].guest_addr, game_profile().hero_hook);
    EXPECT_NE(canon_path_ops().player_native_anchor, nullptr);
    GameProfile copy = game_profile();
    copy.hero_hook = 0;
    game_profile_set_for_test(&copy);
    player_native_init(nullptr);
    EXPECT_EQ(player_native_module()->hooks[0].guest_addr, 0u) << "no hero draw address, no hook";
    game_profile_set_for_test(nullptr);
    PlayerGameOps ops = player_game_ops();
    ops.guest_draw = nullptr;
    player_native_set_ops_for_test(&ops);
    player_native_init(nullptr);
    EXPECT_EQ(player_native_module()->hooks[0].guest_addr, 0u) << "no guest-draw slot, no hook";
    // With no guest draw to call, the hook has to decline, as it could not let the game draw
    // first.
    EXPECT_EQ(player_native_hook(gf_cpu(), game_profile().hero_hook), 0);
}

TEST_F(HeroPath, TheDepthBiasKeepsTheNearestCornerInFront)
{
    // The smallest depth value a corner may get: h = 1 in h / (h + 4096).
    const float floor_z = 1.0f / 4097.0f;
    const struct {
        const char *what;
        int8_t bias;
        int mirror;
        const char *otbias;
        // The front value 0x7F pulls the nearest corner to 1. A negative bias counts only under
        // the mirror, where -2 pushes the hero back by 256 units: 2000 + 256 - 127 = 2129.
        double want_h; // the nearest corner's biased depth
    } cases[] = {
        {"plain: the base 127", 0, 0, nullptr, DEPTH - 127},
        {"front value: pulled to just in front", 0x7F, 0, nullptr, 1.0},
        {"negative bias without mirror: base only", -2, 0, nullptr, DEPTH - 127},
        {"negative bias mirrored: bias and base", -2, 1, nullptr, DEPTH + 256 - 127},
        {"TINDREL_MOBY_OTBIAS=0: none", 0x7F, 0, "0", DEPTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Depth minimums are kept from one build to the next, so a case must not inherit those of
        // the case before it.
        player_native_reset_for_test();
        if (c.otbias) setenv_on("TINDREL_MOBY_OTBIAS", c.otbias);
        const int32_t pos[3] = {(int32_t)DEPTH, 0, 0};
        gf_hero(pos, 0, c.bias);
        gf_hero_faces(FACES, {quad(0, 1, 2, 0, 1)}); // two-sided: drawn mirrored too
        player_native_set_mirror(c.mirror);
        const std::vector<SceneTri> tris = project();
        ASSERT_FALSE(tris.empty());
        const double h = c.want_h;
        const float want = h >= 1 ? (float)(h / (h + 4096.0)) : floor_z;
        EXPECT_FLOAT_EQ(tris[0].v[0].z, want);
        EXPECT_GE(tris[0].v[0].z, floor_z);
        unsetenv("TINDREL_MOBY_OTBIAS");
        env_switches_reread();
    }
    // The previous epoch's minimum bounds the front value when it had more than one sample.
    player_native_reset_for_test();
    // Epoch 8 sees depth 1000 twice, enough for its minimum to count. In epoch 9 the hero stands
    // at 2000, and the pull is held to 1000 - 1 = 999, which leaves 1001. Without the bound the
    // corner would land at 1, as in the table above.
    const int32_t near_pos[3] = {1000, 0, 0};
    gf_hero(near_pos, 0, 0x7F);
    player_native_set_epoch(8);
    project();
    project();
    player_native_set_epoch(9);
    const int32_t far_pos[3] = {(int32_t)DEPTH, 0, 0};
    gf_hero(far_pos, 0, 0x7F);
    const std::vector<SceneTri> tris = project();
    ASSERT_FALSE(tris.empty());
    const double h = DEPTH - (1000 - 1);
    EXPECT_FLOAT_EQ(tris[0].v[0].z, (float)(h / (h + 4096.0)));
}

// A plane through the model's y = 50: below it is y > 50 (the distance constant - y).
void plane_at_50(CPUState *, PlayerPlane *p)
{
    p->active = 1;
    // The normal is 4.12 fixed point, so this is the unit y axis. A vertex at y = 60 gives 50 - 60
    // = -10 and is below; y = 40 gives 10 and is above.
    p->normal[1] = 4096.0;
    p->constant = 50.0;
    // The tint's target is black, so a grey of 0x80 below the plane comes out as 0x40.
    p->tint[0] = p->tint[1] = p->tint[2] = 0;
    p->tint_factor = 2048; // half way to black: c + (0 - 16c) / 32
}

// The same plane, except that whatever lies below it is left out and not tinted.
void plane_dropping(CPUState *cpu, PlayerPlane *p)
{
    plane_at_50(cpu, p);
    p->drop = 1;
}

TEST_F(HeroPath, ThePlaneSplitsTintsAndDrops)
{
    // Faces: wholly above (y 0..40), wholly below (y 60..100), across (y 0..100).
    const GfHeroHeader a = gf_hero_stream(
        STREAM_A, {{0, 0, 0}, {100, 0, 0}, {0, 40, 0}, {0, 60, 0}, {100, 60, 0}, {0, 100, 0}});
    gf_hero_part(0, gf_hero_frame_word(6), a, a);
    gf_hero_part(1, 0, {}, {});
    gf_hero_faces(FACES, {tri(0, 1, 2), tri(3, 4, 5), tri(0, 1, 5)});
    gf_hero_model(0, MODEL, FACES, COLOURS, {0x00808080u});
    const struct {
        const char *what;
        void (*plane)(CPUState *, PlayerPlane *);
        // above, below and dropped count whole faces; the cut face counts in split alone. Its
        // upper piece has corners 0 and 1 plus the two cuts at y = 50, hence two triangles, and
        // its lower piece is the one triangle around corner 5.
        int above, below, dropped, split, tris;
    } cases[] = {
        // The cut face: a fan of two above (four corners), one triangle below.
        {"tinted", plane_at_50, 1, 1, 0, 1, 1 + 1 + 2 + 1},
        {"dropped", plane_dropping, 1, 0, 1, 1, 1 + 2},
    };
    // The table stays in scope for the negative control after the loop.
    PlayerGameOps ops = player_game_ops();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ops = player_game_ops();
        ops.plane = c.plane;
        player_native_set_ops_for_test(&ops);
        player_native_model_transform(gf_cpu());
        EXPECT_EQ(player_native_face_walk(gf_cpu()), c.tris);
        const PlayerCounts &k = player_native_counts();
        EXPECT_EQ(k.above, c.above);
        EXPECT_EQ(k.below, c.below);
        EXPECT_EQ(k.dropped, c.dropped);
        EXPECT_EQ(k.split, c.split);
        // Triangles come out in face order, so t[0] is the upper face and, when the lower side is
        // drawn, t[1] is the lower one.
        const PlayerTri *t = player_native_tris();
        EXPECT_EQ(t[0].c[0].colour, 0x808080u) << "above: untouched";
        if (c.below) { EXPECT_EQ(t[1].c[0].colour, 0x404040u) << "below: half way to the target"; }
    }
    // Refused by the negative control, the plane leaves everything whole.
    setenv_on("TINDREL_PLAYER_VERIFY_NOPLANE");
    player_native_model_transform(gf_cpu());
    EXPECT_EQ(player_native_face_walk(gf_cpu()), 3);
    EXPECT_EQ(player_native_plane().active, 0);
    unsetenv("TINDREL_PLAYER_VERIFY_NOPLANE");
    env_switches_reread();
}

TEST_F(HeroPath, TheInBetweenBuildBlendsThePreviousAndTheCurrentTable)
{
    const GameProfile &p = game_profile();
    const uint32_t table = p.hero_model_base + p.hero_model_offset;
    // Host copies of the guest's part table in the game's own byte layout, which is the form in
    // which the build takes its two states.
    std::vector<uint8_t> cur(256), prev(256), moved(256);
    for (uint32_t i = 0; i < 256; i += 4) {
        const uint32_t w = gf_read32(table + i);
        memcpy(&cur[i], &w, 4);
    }
    // The previous state: part 0 from stream C (the shape 200 further right).
    const GfHeroHeader c = gf_hero_stream(STREAM_C, {{200, 0, 0}, {300, 0, 0}, {200, 100, 0}});
    prev = cur;
    const uint32_t hdr[3] = {c.words, c.bytes, c.halves};
    // Both frames get the same header, so the part's own A/B blend has no effect and alpha alone
    // decides the position.
    memcpy(&prev[p.model_frame_a], hdr, sizeof hdr);
    memcpy(&prev[p.model_frame_b], hdr, sizeof hdr);
    // A previous state with one vertex less in part 1.
    moved = prev;
    // A running total of 5 leaves part 1 with two vertices in place of three. The vertices can't
    // be paired then, so the previous state is ignored even at alpha 0.
    const uint32_t fewer = gf_hero_frame_word(5);
    memcpy(&moved[p.part_stride], &fewer, 4);

    // Builds between the given state and cur and returns the screen x of vertex 0. That vertex is
    // at x = 200 in prev and at 0 in cur, so 185.6 against 160 on the screen, and 172.8 half-way.
    auto first_x = [&](const std::vector<uint8_t> &previous, double alpha) {
        tindrel_frame++;
        player_native_set_lerp_pair(previous.data(), cur.data());
        player_native_set_alpha(alpha, 1);
        player_native_build(gf_cpu());
        float x = 0;
        player_native_vertex(0, &x, nullptr, nullptr, nullptr, nullptr);
        return x;
    };
    EXPECT_FLOAT_EQ(first_x(prev, 0.0), (float)screen_x(200)) << "alpha 0: the previous build";
    EXPECT_FLOAT_EQ(first_x(prev, 1.0), (float)screen_x(0)) << "alpha 1: the current build";
    EXPECT_FLOAT_EQ(first_x(prev, 0.5), (float)((screen_x(0) + screen_x(200)) / 2));
    EXPECT_FLOAT_EQ(first_x(moved, 0.0), (float)screen_x(0)) << "unequal counts: the current state";
    // The game goes on using this table, so none of the four builds may leave a blended or
    // previous word in it.
    for (uint32_t i = 0; i < 256; i += 4) {
        uint32_t w;
        memcpy(&w, &cur[i], 4);
        ASSERT_EQ(gf_read32(table + i), w) << "the guest table is restored at " << i;
    }
    EXPECT_EQ(gf_scene_tris().size(), 2u);
}

TEST_F(HeroPath, TheHookLetsTheGameDrawThenRedrawsAndRecordsTheCall)
{
    canon_registry_reset_for_tests();
    player_records_reset_for_test();
    GfHeroPrim prim = {};
    prim.corners = 3;
    gf_hero_draw_set({prim}, {});
    gf_fake_function(KELTO_HERO_DRAW, gf_hero_draw);
    player_native_init(nullptr);
    const uint32_t hook = game_profile().hero_hook;
    // Nobody wants the draw: the hook declines and the game's function runs unreplaced.
    EXPECT_EQ(player_native_hook(gf_cpu(), hook), 0);
    EXPECT_EQ(gf_calls(KELTO_HERO_DRAW).required, 0);

    // With both flags set the hook runs the game's draw itself, so its result 1 tells the caller
    // that the draw is done.
    g_native.active = 1;
    g_native.owns_display = 1;
    tindrel_frame = 300;
    // Taken before the call, so that a moved cursor shows that the game's draw has written its
    // packet.
    const uint32_t begin = gf_prim_cursor();
    EXPECT_EQ(player_native_hook(gf_cpu(), hook), 1);
    EXPECT_EQ(gf_calls(KELTO_HERO_DRAW).required, 1);
    EXPECT_GT(gf_prim_cursor(), begin) << "the game's own packet";
    EXPECT_EQ(gf_scene_tris().size(), 2u) << "the native hero beside it";
    EXPECT_EQ(player_native_model_drawn(0), 1) << "the call recorded";
    for (const char *name : {"seg", "fk", "sxy"}) {
        const CanonCaptureRow *row = canon_capture_row_named(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->valid, 1u) << name << " captured";
    }
}

TEST(FaceHelpers, TheSplitRules)
{
    // Twice the signed area: 2 * 3 - 0 * 0 = 6. The sign gives the winding, which the culling
    // below goes by.
    EXPECT_DOUBLE_EQ(face_orientation(0, 0, 2, 0, 0, 3), 6.0);
    // The class is the semi-transparency mode plus one, so a mode 0 face still differs from an
    // opaque one, whose blend value is 0.
    EXPECT_EQ(face_blend_class(0), 1);
    EXPECT_EQ(face_blend_class(3), 4);
    // A culled triangle needs a positive orientation. Without culling either sign will do, but 0
    // is dropped. In a single-sided quad the halves are judged apart and with opposite signs: o1 =
    // -1 and o2 = 1 keep both, 1 and 1 only the second, which starts at corner 3, and 1 and -1
    // neither. A two-sided quad keeps both halves here, unless fourth is 0, which leaves one.
    const struct {
        int quad, two, cull;
        double o1, o2;
        int fourth;
        int n;
        uint8_t first0, second1;
    } cases[] = {
        {0, 0, 1, 1, 0, 0, 1, 0, 0},    {0, 0, 1, -1, 0, 0, 0, 0, 0},  {0, 1, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 0, -1, 0, 0, 1, 0, 0},   {1, 1, 1, 0, 0, 1, 2, 0, 3},   {1, 1, 1, 0, 0, 0, 1, 0, 0},
        {1, 0, 1, -1, 1, 1, 2, 0, 3},   {1, 0, 1, 1, 1, 1, 1, 3, 0},   {1, 0, 1, 1, -1, 1, 0, 0, 0},
        {1, 1, 0, 5, -5, 1, 2, 0, 3},
    };
    for (const auto &c : cases) {
        // Cleared to zero, so the corner checks run only where triangles were returned; an
        // expected 0 would otherwise pass by itself.
        uint8_t out[2][3] = {};
        ASSERT_EQ(face_cull_split(c.quad, c.two, c.cull, c.o1, c.o2, c.fourth, out), c.n)
            << c.quad << c.two << c.cull << " " << c.o1 << " " << c.o2;
        if (c.n) { EXPECT_EQ(out[0][0], c.first0); }
        if (c.n == 2) { EXPECT_EQ(out[1][1], c.second1); }
    }
}

} // namespace
