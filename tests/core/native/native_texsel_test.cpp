// The texture-pack helpers of textured runs against a fake pack registered as the mod services:
// the triangle resolve (palette row, texel rectangle, census, dump with its aspect hint, the
// resolve log and its cap), run lengths, and the fog parameter block with and without grade and
// mod fog fits and with distance fog.
#include "core/host/base/env_switches.h"
#include "core/native/native_helpers.h"
#include "core/native/native_layout.h"
#include "core/native/native_material.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/vram_mirror.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The fake pack: texels u 0..63 of any page are replaced by image A, 64..127 by image B, the
// rest is not replaced. Every call is recorded.
const uint8_t IMAGE_A[4] = {1, 2, 3, 4};
// Tests tell the two images apart by the address of these arrays; the four byte values are not
// compared anywhere.
const uint8_t IMAGE_B[4] = {5, 6, 7, 8};

// The first four ints steer what the fakes answer, the floats are the values they hand out, and
// the rest is what they saw. Each last_ array holds just the newest call, so a check must follow
// the call it is about. It has to stay plain data, because SetUp clears it with memset.
struct FakePack {
    int image_found;  // lookups find the image
    int grade_ok;     // the grade fit succeeds
    int mod_fit;      // a mod set a fallback fog fit
    int fog_range;    // the terrain set a fog range
    float grade_gain[3], grade_offset[3], mod_gain[3], mod_offset[3], fog_near, fog_far;
    int resolves, census, dumps, grades;
    int last_resolve[9]; // tp x, tp y, clut x, palette row, bpp, u0, v0, u1, v1
    int last_census[2];  // category, tag
    int last_dump[9];    // tp x, tp y, clut x, row, u0, v0, category, aspect rows, columns
    int last_grade[7];   // tp x, tp y, clut x, clut y, bpp, u0, v0
};
// The fakes are plain functions without a context argument, so this global is how a test sets
// their answers and reads their arguments.
FakePack s_fake;

// Stands in for finding which texture a draw uses. The hash depends on u0 alone, so any start from
// 0 to 63 names the same texture: starts 8 and 16 share 0xAA, 64 gives 0xBB. The rectangle's ends
// are inclusive, hence the + 1 in the sizes: 0..8 is 9 texels.
int fake_resolve(int tx, int ty, int cx, int cy, int bpp, int u0, int v0, int u1, int v1,
                 TexKey *out)
{
    s_fake.resolves++;
    // Arguments are recorded before the miss test, so that cases with u0 above 127 can check the
    // rectangle they asked for too.
    const int args[9] = {tx, ty, cx, cy, bpp, u0, v0, u1, v1};
    memcpy(s_fake.last_resolve, args, sizeof args);
    if (u0 > 127) return 0;
    memset(out, 0, sizeof *out);
    out->thash = u0 < 64 ? 0xAAu : 0xBBu;
    out->bpp = bpp;
    out->x = u0;
    out->y = v0;
    out->w = u1 - u0 + 1;
    out->h = v1 - v0 + 1;
    return 1;
}
// A separate step from the resolve: with image_found at 0 a texture is known and counted, yet has
// no replacement to draw. The pixels point at static arrays, so nothing has to be freed.
int fake_lookup(const TexKey *key, TexPackImage *out)
{
    if (!s_fake.image_found) return 0;
    memset(out, 0, sizeof *out);
    out->pixels = key->thash == 0xAAu ? IMAGE_A : IMAGE_B;
    out->width = out->height = 1;
    return 1;
}
// The tag is kept in an int array and cast back to uint32_t by the test that compares it.
void fake_census(const TexKey *, int category, uint32_t tag)
{
    s_fake.census++;
    s_fake.last_census[0] = category;
    s_fake.last_census[1] = (int)tag;
}
void fake_dump(const TexKey *, int tx, int ty, int cx, int row, int u0, int v0, int category,
               int rows, int cols)
{
    s_fake.dumps++;
    const int args[9] = {tx, ty, cx, row, u0, v0, category, rows, cols};
    memcpy(s_fake.last_dump, args, sizeof args);
}
// Arguments are recorded even when the fit is refused, while gain and offset are then left
// untouched, so a caller must not read them after a 0.
int fake_grade(const TexKey *, const TexPackImage *, int tx, int ty, int cx, int cy, int bpp,
               int u0, int v0, float gain[3], float offset[3])
{
    s_fake.grades++;
    const int args[7] = {tx, ty, cx, cy, bpp, u0, v0};
    memcpy(s_fake.last_grade, args, sizeof args);
    if (!s_fake.grade_ok) return 0;
    memcpy(gain, s_fake.grade_gain, sizeof s_fake.grade_gain);
    memcpy(offset, s_fake.grade_offset, sizeof s_fake.grade_offset);
    return 1;
}
// The fallback fit takes no key or coordinates: one gain and offset serve whatever is drawn. The
// FogParams cases expect it when the grade fit fails or is switched off.
int fake_fog_fit(float gain[3], float offset[3])
{
    if (!s_fake.mod_fit) return 0;
    memcpy(gain, s_fake.mod_gain, sizeof s_fake.mod_gain);
    memcpy(offset, s_fake.mod_offset, sizeof s_fake.mod_offset);
    return 1;
}
// Returning 0 means there is no range, and the distance fog cases then expect their words to stay
// neutral.
int fake_fog_range(float *fog_near, float *fog_far)
{
    if (!s_fake.fog_range) return 0;
    *fog_near = s_fake.fog_near;
    *fog_far = s_fake.fog_far;
    return 1;
}

// A null value removes the variable, which is how a table case asks for the default. The reread
// comes after the change, so the code under test works with the new environment and not with an
// earlier reading.
void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    env_switches_reread();
}

// Gives each test a cleared fake, fresh helper state and fresh VRAM, because the helpers, the mod
// services and the environment are shared by the whole process.
class NativeTexsel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        memset(&s_fake, 0, sizeof s_fake);
        // Finding an image is the default; grade fit, fog fit and fog range stay off until a test
        // turns them on.
        s_fake.image_found = 1;
        NativeModServices ops = {};
        ops.texpack_resolve_draw = fake_resolve;
        ops.texpack_lookup_image = fake_lookup;
        ops.texpack_census_note = fake_census;
        ops.texpack_dump_draw = fake_dump;
        ops.texpack_grade_fit = fake_grade;
        ops.texpack_get_fog_fit = fake_fog_fit;
        ops.texpack_get_fog_range = fake_fog_range;
        native_mod_services_set_ops(&ops);
        native_helpers_reset_for_tests();
        native_vram_reset_for_tests();
    }
    void TearDown() override
    {
        // Each variable set by a test here must be in this list, or it would leak into later
        // tests. The reread has to follow the unsetting to take effect.
        for (const char *s : {"TINDREL_TEXPACK_DUMP_DIR", "TINDREL_TEXPACK_RESOLVE_LOG",
                              "TINDREL_TEXPACK_FOG_CONT", "TINDREL_TEXPACK_FOG_FIT"})
            unsetenv(s);
        env_switches_reread();
        // An all-zero display stands for no layout, the state in which the first DumpAspectHint
        // case expects the default proportions.
        const int32_t none[8] = {};
        native_layout_set_display(none);
        native_mod_services_set_ops(nullptr);
        native_helpers_reset_for_tests();
        native_vram_reset_for_tests();
    }
};

// Builds a triangle with texture fields alone; everything else is zero. The three u values come
// first and then the three v values, not u, v pairs per corner.
SceneTri textured(float u0, float u1, float u2, float v0, float v1, float v2, uint32_t face = 0,
                  int category = SCENE_CAT_WORLD, uint32_t tag = 0)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    for (int i = 0; i < 3; i++) {
        t.v[i].u = u[i];
        t.v[i].v = v[i];
    }
    t.textured = 1;
    t.category = category;
    t.tag = tag;
    t.face = face;
    return t;
}

// Texture page x and y, CLUT x and y, then bits per texel, in the order the recorded arguments
// show. CLUT row 100 is the base that a face byte is subtracted from when resolving.
const NativeTexDrawKey DRAW = {320, 256, 48, 100, 4};

// Checks how a triangle becomes a lookup. The palette row is the CLUT row minus the low face byte,
// modulo 512: 0x3412 gives 100 - 18 = 82, and 0x70 gives 100 - 112 = -12, so 500. The rectangle is
// the floor of the smallest and largest u and v, while u_min and v_min keep their fractions.
TEST_F(NativeTexsel, ResolveTri)
{
    // For HUD and overlay the far edge is exclusive: 120.0001 to 128.0001 becomes 120..127. A line
    // with u 5 to 5 would end at 4, so the end is held at the start, giving 5..5. World triangles
    // keep 128. The census is 1 whenever the texture resolves, even if HD is off or no image is
    // found.
    const struct {
        const char *what;
        SceneTri tri;
        uint32_t flags;
        int image_found;
        int result, row, census;
        int rect[4]; // u0, v0, u1, v1 as resolved
        float u_min, v_min;
    } cases[] = {
        {"hit with an HD image", textured(3.7f, 10.2f, 6.5f, 20.9f, 4.1f, 8.f), NATIVE_TEXSEL_HD,
         1, 1, 100, 1, {3, 4, 10, 20}, 3.7f, 4.1f},
        {"hit, HD not allowed", textured(0, 8, 0, 0, 0, 8), 0, 1, 0, 100, 1, {0, 0, 8, 8}, 0, 0},
        {"hit, image not found", textured(0, 8, 0, 0, 0, 8), NATIVE_TEXSEL_HD, 0, 0, 100, 1,
         {0, 0, 8, 8}, 0, 0},
        {"miss", textured(130, 140, 135, 0, 0, 8), NATIVE_TEXSEL_HD, 1, 0, 100, 0,
         {130, 0, 140, 8}, 130, 0},
        {"fogged palette: face byte 0x12 below the CLUT", textured(0, 8, 0, 0, 0, 8, 0x3412),
         NATIVE_TEXSEL_HD, 1, 1, 82, 1, {0, 0, 8, 8}, 0, 0},
        {"row wraps below 0", textured(0, 8, 0, 0, 0, 8, 0x70), NATIVE_TEXSEL_HD, 1, 1, 500, 1,
         {0, 0, 8, 8}, 0, 0},
        {"HUD sprite: its far edge, nudged by the bias, is not drawn",
         textured(120.0001f, 128.0001f, 120.0001f, 24.0001f, 24.0001f, 36.0001f, 0, SCENE_CAT_HUD),
         NATIVE_TEXSEL_HD, 1, 1, 100, 1, {120, 24, 127, 35}, 120.0001f, 24.0001f},
        {"overlay quad", textured(8, 16, 8, 0, 0, 4, 0, SCENE_CAT_OVERLAY), NATIVE_TEXSEL_HD, 1, 1,
         100, 1, {8, 0, 15, 3}, 8, 0},
        {"HUD line one texel wide", textured(5, 5, 5, 2, 2, 3, 0, SCENE_CAT_HUD), NATIVE_TEXSEL_HD,
         1, 1, 100, 1, {5, 2, 5, 2}, 5, 2},
        {"a world triangle keeps its far texel", textured(120, 128, 120, 24, 24, 36),
         NATIVE_TEXSEL_HD, 1, 1, 100, 1, {120, 24, 128, 36}, 120, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s_fake.image_found = c.image_found;
        s_fake.census = 0;
        // The outputs start at -1, so the checks below prove that row and minima are written on
        // misses too.
        TexKey key = {};
        TexPackImage img = {};
        int row = -1;
        float um = -1, vm = -1;
        EXPECT_EQ(native_texsel_resolve_tri(&c.tri, &DRAW, c.flags, &key, &img, &row, &um, &vm),
                  c.result);
        EXPECT_EQ(row, c.row);
        EXPECT_FLOAT_EQ(um, c.u_min);
        EXPECT_FLOAT_EQ(vm, c.v_min);
        EXPECT_EQ(s_fake.census, c.census);
        // The fourth argument is the row after the face byte is applied, not the CLUT y of the
        // draw.
        const int want[9] = {320, 256, 48, c.row, 4, c.rect[0], c.rect[1], c.rect[2], c.rect[3]};
        for (int i = 0; i < 9; i++) EXPECT_EQ(s_fake.last_resolve[i], want[i]) << "argument " << i;
        // The image is compared on hits alone, since a result of 0 promises nothing about it.
        if (c.result) {
            EXPECT_EQ(img.pixels, c.rect[0] < 64 ? IMAGE_A : IMAGE_B);
        }
    }
    // The census must get the triangle's own category and tag unchanged, and it is called with
    // flags 0 as well, so counting does not depend on HD being allowed.
    const SceneTri hud = textured(0, 8, 0, 0, 0, 8, 0, SCENE_CAT_HUD, 0x20050000u);
    TexKey key;
    TexPackImage img;
    int row;
    float um, vm;
    native_texsel_resolve_tri(&hud, &DRAW, 0, &key, &img, &row, &um, &vm);
    EXPECT_EQ(s_fake.last_census[0], SCENE_CAT_HUD) << "census: category and tag";
    EXPECT_EQ((uint32_t)s_fake.last_census[1], 0x20050000u);
    EXPECT_EQ(s_fake.dumps, 0) << "no dump without TINDREL_TEXPACK_DUMP_DIR";

    // With no services registered the resolve must return 0 and not call through an absent table.
    native_mod_services_set_ops(nullptr);
    EXPECT_EQ(native_texsel_resolve_tri(&hud, &DRAW, NATIVE_TEXSEL_HD, &key, &img, &row, &um, &vm),
              0)
        << "no texture packs: a miss";
}

// The hint is the shape of a texel on a 4:3 screen, clip rows * 4 : display width * 3, reduced.
// For 512 x 240 that is 960 : 1536 = 5 : 8. With no layout, 896 : 1536 matches 512 x 224 and gives
// 7 : 12. World textures, ratios of one or more and terms above 64 fall back to 1 : 1, as 896 :
// 1104 = 56 : 69 does.
TEST_F(NativeTexsel, DumpAspectHint)
{
    // The switch is set before the first resolve; setenv copies the string, so the temporary path
    // may go away after the call.
    set_switch("TINDREL_TEXPACK_DUMP_DIR", test_make_dir("dump").c_str());
    const struct {
        const char *what;
        int category, display_w, clip_rows;
        int rows, cols;
    } cases[] = {
        {"HUD, no layout: 896 : 1536", SCENE_CAT_HUD, 0, 0, 7, 12},
        {"overlay, 512 x 240", SCENE_CAT_OVERLAY, 512, 240, 5, 8},
        {"world is square", SCENE_CAT_WORLD, 512, 240, 1, 1},
        {"rows not below columns", SCENE_CAT_HUD, 320, 240, 1, 1},
        {"rows above columns", SCENE_CAT_HUD, 256, 224, 1, 1},
        {"reduced terms above 64 (56 : 69)", SCENE_CAT_OVERLAY, 368, 224, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Word 2 is the display width and word 7 the clip rows; the other words stay zero.
        int32_t display[8] = {};
        display[2] = c.display_w;
        display[7] = c.clip_rows;
        native_layout_set_display(display);
        // Face byte 3 makes the dumped row 100 - 3 = 97, and the fractional starts check that 5.5
        // is passed as texel 5.
        const SceneTri t = textured(5.5f, 9, 5.5f, 2, 2, 7.25f, 3, c.category);
        TexKey key;
        TexPackImage img;
        int row;
        float um, vm;
        const int before = s_fake.dumps;
        native_texsel_resolve_tri(&t, &DRAW, NATIVE_TEXSEL_HD, &key, &img, &row, &um, &vm);
        // An assert, because without a new call last_dump would still hold the previous case and
        // the comparison below would mislead.
        ASSERT_EQ(s_fake.dumps, before + 1);
        const int want[9] = {320, 256, 48, 97, 5, 2, c.category, c.rows, c.cols};
        for (int i = 0; i < 9; i++) EXPECT_EQ(s_fake.last_dump[i], want[i]) << "argument " << i;
    }
    const SceneTri miss = textured(200, 210, 200, 0, 0, 8, 0, SCENE_CAT_HUD);
    TexKey key;
    TexPackImage img;
    int row;
    float um, vm;
    const int before = s_fake.dumps;
    native_texsel_resolve_tri(&miss, &DRAW, NATIVE_TEXSEL_HD, &key, &img, &row, &um, &vm);
    EXPECT_EQ(s_fake.dumps, before) << "misses are not dumped";
}

// Logging needs its switch and stops after a fixed number of lines, and resolving must not be
// affected by either.
TEST_F(NativeTexsel, ResolveLogCap)
{
    const SceneTri hit = textured(1, 9, 1, 2, 2, 10), miss = textured(130, 131, 130, 0, 1, 1);
    TexKey key;
    TexPackImage img;
    int row;
    float um, vm;
    EXPECT_EQ(test_capture_stderr([&] {
                  native_texsel_resolve_tri(&hit, &DRAW, 1, &key, &img, &row, &um, &vm);
              }),
              "")
        << "no log without TINDREL_TEXPACK_RESOLVE_LOG";

    set_switch("TINDREL_TEXPACK_RESOLVE_LOG", "1");
    // A hit and a miss each take one line. The end of the uv range is the inclusive texel, so u 1
    // to 9 is logged as 1 and 9.
    const std::string first = test_capture_stderr([&] {
        native_texsel_resolve_tri(&hit, &DRAW, 1, &key, &img, &row, &um, &vm);
        native_texsel_resolve_tri(&miss, &DRAW, 1, &key, &img, &row, &um, &vm);
    });
    EXPECT_EQ(first, "[texpack] resolve tp=320,256 clut=48,100 bpp=4 uv=1,2-9,10 -> hit\n"
                     "[texpack] resolve tp=320,256 clut=48,100 bpp=4 uv=130,0-131,1 -> MISS\n");
    // Two lines are already used, so of these 300 calls the first 254 are logged. The resolve
    // count is 1 unlogged + 2 + 300 = 303.
    const std::string rest = test_capture_stderr([&] {
        for (int i = 0; i < 300; i++)
            native_texsel_resolve_tri(&hit, &DRAW, 1, &key, &img, &row, &um, &vm);
    });
    int lines = 0;
    for (char ch : rest) lines += ch == '\n';
    EXPECT_EQ(lines, 254) << "256 lines in the whole run";
    EXPECT_EQ(s_fake.resolves, 303) << "resolving goes on past the cap";
}

// A run is the stretch of sorted triangles that can share one texture setup. A hit run goes on
// while image and low face byte both match: faces 0 and 0x100 agree, 2 and 3 do not. A miss run
// goes on while triangles miss, whatever their face bytes.
TEST_F(NativeTexsel, RunLength)
{
    // Triangles by texel start: 0 → image A, 64 → image B, 200 → miss; face bytes as given.
    struct Tri {
        float u;
        uint32_t face;
    };
    const struct {
        const char *what;
        std::vector<Tri> tris;
        int start;
        uint32_t flags;
        int want_hit;
        int length;
    } cases[] = {
        {"one image throughout", {{0, 0}, {8, 0}, {16, 0x100}}, 0, 1, 1, 3},
        {"a different image ends it", {{0, 0}, {8, 0}, {64, 0}, {0, 0}}, 0, 1, 1, 2},
        {"a different face byte ends it", {{0, 2}, {8, 2}, {8, 3}}, 0, 1, 1, 2},
        {"a miss ends a hit run", {{0, 0}, {200, 0}, {0, 0}}, 0, 1, 1, 1},
        {"misses run on", {{200, 0}, {210, 5}, {220, 0}, {0, 0}}, 0, 1, 0, 3},
        {"without HD every triangle is a miss", {{0, 0}, {64, 1}, {200, 0}}, 0, 0, 0, 3},
        {"from a later start", {{200, 0}, {64, 0}, {64, 0}, {64, 0}}, 1, 1, 1, 3},
        {"the last triangle alone", {{0, 0}, {64, 0}}, 1, 1, 1, 1},
        {"start past the end", {{0, 0}}, 1, 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SceneTri> tris;
        std::vector<int32_t> idx;
        // Stored in reverse so the run walks sorted indices, not the array order.
        for (size_t i = 0; i < c.tris.size(); i++) {
            // With three triangles, array slot 0 holds case triangle 2 and idx is 2, 1, 0, so
            // tris[idx[i]] is case triangle i. Code that skipped idx would see the order reversed
            // and fail the uneven cases.
            const Tri &t = c.tris[c.tris.size() - 1 - i];
            tris.push_back(textured(t.u, t.u + 4, t.u, 0, 0, 4, t.face));
        }
        for (size_t i = 0; i < c.tris.size(); i++) idx.push_back((int32_t)(c.tris.size() - 1 - i));
        const int n = (int)idx.size();
        // For a start past the end, idx[c.start] would be read out of bounds, so any triangle
        // serves; the expected length is then 0.
        const SceneTri *first = c.start < n ? &tris[idx[c.start]] : &tris[0];
        TexKey key;
        TexPackImage img = {};
        int row;
        float um, vm;
        // The run is compared with the image of its first triangle, so that one is resolved first,
        // with the same flags.
        native_texsel_resolve_tri(first, &DRAW, c.flags, &key, &img, &row, &um, &vm);
        EXPECT_EQ(native_texsel_run_length(idx.data(), n, tris.data(), c.start, &DRAW, c.flags,
                                           c.want_hit, &img, first),
                  c.length);
    }
}

// CLUT rows for the fog fits: row 100 the base, 102 the palette fog (half brightness plus 4),
// 115 the distance fog (a quarter plus 8).
void fill_fog_rows(void)
{
    // A VRAM row is 1024 halfwords, and a 4-bit CLUT has 16 entries starting at x 48.
    uint16_t *m = vram_shadow();
    // Packs 5 bits per channel with red lowest. The largest value written is b = 21, below 32, so
    // no channel spills into the next.
    auto px = [](int r, int g, int b) { return (uint16_t)(r | g << 5 | b << 10); };
    for (int i = 0; i < 16; i++) {
        const int r = 4 + i, g = 2 + i, b = 6 + i;
        m[100 * 1024 + 48 + i] = px(r, g, b);
        m[102 * 1024 + 48 + i] = px(r / 2 + 4, g / 2 + 4, b / 2 + 4);
        m[115 * 1024 + 48 + i] = px(r / 4 + 8, g / 4 + 8, b / 4 + 8);
    }
}

// Covers the 24-word block: 4..6 palette gain, 8..10 palette offset, 12..14 distance gain, 15 the
// distance flag, 16..18 distance offset, 20 and 21 the near and far ends. Without a fog the gain
// is 1 and the offset 0, which leaves colours unchanged.
TEST_F(NativeTexsel, FogParams)
{
    fill_fog_rows();
    float pal[6], dist[6];
    // The third argument is the number of rows below the base, so 2 reads row 102 and 15 reads row
    // 115. The result is three gains followed by three offsets.
    native_clut_fog_fit(48, 100, 2, 4, pal);
    native_clut_fog_fit(48, 100, 15, 4, dist);
    // Guards the fixture: had the fit come out as gain 1 and offset 0, the cases below could not
    // tell fog from no fog. The tolerance allows for the integer halving and quartering of the
    // rows.
    ASSERT_NEAR(pal[0], 0.5f, 0.05f);
    ASSERT_GT(pal[3], 0.1f);
    ASSERT_NEAR(dist[0], 0.25f, 0.05f);

    const float G[3] = {2.0f, 1.5f, 0.5f}, O[3] = {0.1f, 0.2f, 0.3f};
    const float F[3] = {0.5f, 1.0f, 2.0f}, P[3] = {51.0f, 102.0f, 255.0f};
    enum { NONE, GRADE, MOD };
    // The low byte of flags is the palette fog row distance, here 2 or 0. When both fits are on
    // offer the grade wins. The function returns the far end when distance fog was asked for and
    // not switched off, which is 0 without a range.
    const struct {
        const char *what;
        uint32_t flags;
        const char *fog_fit_switch, *fog_cont_switch;
        int grade_ok, mod_fit, range;
        int expect_grade; // which fit the offsets carry
        int palette, distance;
        float far_end, result; // result < 0: the last palette-fog offset
    } cases[] = {
        {"no fog asked", 0, nullptr, nullptr, 0, 0, 0, NONE, 0, 0, 0, 0},
        {"palette fog alone", 2, nullptr, nullptr, 0, 0, 0, NONE, 1, 0, 0, -1},
        {"palette fog graded", 2, nullptr, nullptr, 1, 1, 0, GRADE, 1, 0, 0, -1},
        {"grade fit fails: the mod's fog fit", 2, nullptr, nullptr, 0, 1, 0, MOD, 1, 0, 0, -1},
        {"grade fit switched off", 2, "0", nullptr, 1, 1, 0, MOD, 1, 0, 0, -1},
        {"distance fog", 2 | NATIVE_TEXSEL_DISTANCE_FOG, nullptr, nullptr, 1, 0, 1, GRADE, 1, 1,
         100.0f, 100.0f},
        {"distance fog, far lowered", NATIVE_TEXSEL_DISTANCE_FOG | NATIVE_TEXSEL_FAR_LOWER,
         nullptr, nullptr, 0, 1, 1, MOD, 0, 1, 100.0f - 2.1333334f, 100.0f - 2.1333334f},
        {"distance fog without a range", 2 | NATIVE_TEXSEL_DISTANCE_FOG, nullptr, nullptr, 0, 0,
         0, NONE, 1, 0, 0, 0},
        {"distance fog switched off", 2 | NATIVE_TEXSEL_DISTANCE_FOG, nullptr, "0", 0, 0, 1,
         NONE, 1, 0, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each case, null included, so that a "0" from one case does not carry over to the
        // next.
        set_switch("TINDREL_TEXPACK_FOG_FIT", c.fog_fit_switch);
        set_switch("TINDREL_TEXPACK_FOG_CONT", c.fog_cont_switch);
        s_fake.grade_ok = c.grade_ok;
        s_fake.mod_fit = c.mod_fit;
        s_fake.fog_range = c.range;
        memcpy(s_fake.grade_gain, G, sizeof G);
        memcpy(s_fake.grade_offset, O, sizeof O);
        memcpy(s_fake.mod_gain, F, sizeof F);
        memcpy(s_fake.mod_offset, P, sizeof P);
        s_fake.fog_near = 10.0f;
        s_fake.fog_far = 100.0f;
        float out[24];
        // A value the function would not write by itself, so the first four words can be shown
        // untouched and the zero words shown as really written.
        for (int i = 0; i < 24; i++) out[i] = -7.0f;
        const TexKey key = {};
        const TexPackImage img = {IMAGE_A, 1, 1, 0, 0, 1, 1};
        const float r = native_texpack_fog_params(&DRAW, 100, c.flags, &key, &img, 3.9f, 17.2f,
                                                  out);
        for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], -7.0f) << "the caller's words " << i;
        for (int i : {7, 11, 19, 22, 23}) EXPECT_EQ(out[i], 0.0f) << "zero word " << i;
        // Fog turns c into g * c + o. Grading that gives G * (g * c + o) + O, but the pack image
        // is already graded, so written over G * c + O the gain stays g and the offset becomes G *
        // o + (1 - g) * O. The mod's offset is on a 0..255 scale, so 51 counts as 0.2.
        auto graded = [&](const float *fit, int ch) {
            const float g = fit[ch], o = fit[3 + ch];
            if (c.expect_grade == GRADE) return o * G[ch] + (1 - g) * O[ch];
            if (c.expect_grade == MOD) return o * F[ch] + P[ch] / 255.0f * (1 - g);
            return o;
        };
        for (int ch = 0; ch < 3; ch++) {
            EXPECT_NEAR(out[4 + ch], c.palette ? pal[ch] : 1.0f, 1e-5) << "palette gain " << ch;
            EXPECT_NEAR(out[8 + ch], c.palette ? graded(pal, ch) : 0.0f, 1e-5)
                << "palette offset " << ch;
            EXPECT_NEAR(out[12 + ch], c.distance ? dist[ch] : 1.0f, 1e-5)
                << "distance gain " << ch;
            EXPECT_NEAR(out[16 + ch], c.distance ? graded(dist, ch) : 0.0f, 1e-5)
                << "distance offset " << ch;
        }
        EXPECT_EQ(out[15], c.distance ? 1.0f : 0.0f) << "distance flag";
        EXPECT_EQ(out[20], c.distance ? 10.0f : 0.0f);
        EXPECT_FLOAT_EQ(out[21], c.far_end);
        // A negative expected result stands for word 10, the last palette offset, whose value
        // depends on the case's fit.
        EXPECT_FLOAT_EQ(r, c.result < 0 ? out[10] : c.result);
    }
    // The fit gets the base CLUT row 100, not the fogged row, and whole texels: 3.9 and 17.2
    // arrive as 3 and 17.
    const int want_grade[7] = {320, 256, 48, 100, 4, 3, 17};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(s_fake.last_grade[i], want_grade[i]) << "grade fit argument " << i;

    // Asking for distance fog with no services registered must leave the flag at 0 instead of
    // failing.
    native_mod_services_set_ops(nullptr);
    float out[24];
    const TexKey key = {};
    const TexPackImage img = {};
    EXPECT_EQ(native_texpack_fog_params(&DRAW, 100, NATIVE_TEXSEL_DISTANCE_FOG, &key, &img, 0, 0,
                                        out),
              0.0f)
        << "no packs: distance fog has no range";
    EXPECT_EQ(out[15], 0.0f);
}

// A material's sub-run over a pack image carries the fog fit and grade the HD programs get,
// behind the texture state and texel steps the material already had.
TEST_F(NativeTexsel, MaterialHdWordsCarryTheFogFitAndGrade)
{
    fill_fog_rows();
    const float F[3] = {0.5f, 1.0f, 2.0f}, P[3] = {51.0f, 102.0f, 255.0f};
    s_fake.mod_fit = 1;
    memcpy(s_fake.mod_gain, F, sizeof F);
    memcpy(s_fake.mod_offset, P, sizeof P);
    const TexKey key = {0, 0, 4, 4, 2, 16, 16, 16, 16, nullptr}; // texels from (4, 2)
    const TexPackImage img = {IMAGE_A, 64, 64, 3, 5, 16, 16};
    // The low byte of face selects the palette fog row, as in the flags above; the 0x100 bit must
    // not count as fog.
    const struct {
        const char *what;
        uint32_t face;
    } cases[] = {{"palette fog two rows down", 0x102}, {"no palette fog", 0x100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NativeMaterialPush push = {};
        // These fields are given values beforehand to show that the HD words are added without
        // overwriting them.
        push.tpage_x = 320;
        push.bpp = 4;
        push.pixel_w = 2.0f;
        push.pixel_h = 3.0f;
        native_material_hd_words(&push, &DRAW, 100, c.face, &key, &img, 6.7f, 9.2f);
        float want[24] = {};
        // The coordinates differ from those given to the material, which does not alter the fit
        // here: grade_ok is 0, so the mod's fit applies, and that one takes no coordinates.
        native_texpack_fog_params(&DRAW, 100, c.face & 0xFF, &key, &img, 5.0f, 12.0f, want);
        EXPECT_EQ(push.hd, 1);
        // The start texel is floored, moved from the key's origin to the image's offset and set
        // back by half: 6.7 gives 6 - 4 + 3 - 0.5 = 4.5.
        EXPECT_EQ(push.hd_u, 4.5f) << "6 - 4 + 3, half a texel early";
        EXPECT_EQ(push.hd_v, 11.5f) << "9 - 2 + 5, half a texel early";
        EXPECT_EQ(push.source_w, 16.0f);
        EXPECT_EQ(push.source_h, 16.0f);
        EXPECT_EQ(push.tpage_x, 320);
        EXPECT_EQ(push.bpp, 4);
        EXPECT_EQ(push.pixel_w, 2.0f);
        EXPECT_EQ(push.pixel_h, 3.0f);
        // The material keeps the block without its first four words, so fog[0] is word 4 and
        // fog[19] is word 23.
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(push.fog[i], want[4 + i]) << "fog word " << i;
    }
    // The loop above compares two results of the same function, which would agree even if both
    // lacked fog. This part works out the expected words from the CLUT fit and the mod's values.
    float fit[6];
    native_clut_fog_fit(48, 100, 2, 4, fit);
    NativeMaterialPush push = {};
    native_material_hd_words(&push, &DRAW, 100, 0x102, &key, &img, 6.7f, 9.2f);
    for (int ch = 0; ch < 3; ch++) {
        EXPECT_NEAR(push.fog[ch], fit[ch], 1e-5) << "palette gain " << ch;
        EXPECT_NEAR(push.fog[4 + ch], fit[3 + ch] * F[ch] + P[ch] / 255.0f * (1 - fit[ch]), 1e-5)
            << "graded palette offset " << ch;
        // The fitted gain is near 0.5, so a value close to 1 would mean that the fog was lost on
        // the way.
        EXPECT_LT(push.fog[ch], 0.9f) << "the fit dims channel " << ch;
    }
}

} // namespace
