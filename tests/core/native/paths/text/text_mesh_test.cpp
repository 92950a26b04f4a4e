// The text mesh builder over the demo font harvested from the guest image: the colon, case,
// digit cells, spaces, full arrays, out-of-range faces from a cache file, the frame, the clock,
// the performance and version consumers and the census lines.
#include "core/host/base/host_flags.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/text/glyph_font.h"
#include "core/native/paths/text/text_mesh.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_font.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint32_t HEAP = 0x80100000u;

class TextMeshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        glyph_font_reset_for_test();
        text_mesh_reset_for_test();
        unsetenv("TINDREL_TEXT_GLYPH_CENSUS");
        host_set_speculating(0);
        end = gf_font1_demo(HEAP);
    }
    void TearDown() override
    {
        g_native.active = 0;
        g_native.owns_display = 0;
        host_set_speculating(0);
        unsetenv("TINDREL_TEXT_GLYPH_CENSUS");
        glyph_font_reset_for_test();
        text_mesh_reset_for_test();
    }
    void load(void)
    {
        glyph_harvest(gf_cpu());
        ASSERT_TRUE(glyph_font_loaded());
    }
    uint32_t end = 0;
    std::vector<TextVertex> out = std::vector<TextVertex>(65536);
};

// Lit pixels of a demo glyph: its triangle vertices are 36 a pixel.
int pixels(char c)
{
    return __builtin_popcount(gf_font_rows(c));
}

void y_range(const TextVertex *v, int n, float *lo, float *hi)
{
    *lo = 1e9f;
    *hi = -1e9f;
    for (int i = 0; i < n; i++) {
        *lo = std::min(*lo, v[i].y);
        *hi = std::max(*hi, v[i].y);
    }
}

TEST_F(TextMeshTest, ColonDrawsTheFullStopTwiceAtItsScale)
{
    load();
    const float h = 0.02f, s = h / 152.0f;
    const int n = text_build_mesh("1:1", 0.1f, 0.2f, h, 0x96962A, out.data(), (int)out.size());
    const int one = pixels('1') * 36, dot = pixels('.') * 36;
    ASSERT_EQ(n, 2 * one + 2 * dot);
    // The two dots: the '.' glyph (y -30..0) at 0.72 s, moved by -50 + 44 and -50 - 44 units.
    const float base = 0.2f + h / 2.0f;
    for (int k = 0; k < 2; k++) {
        const float off = k == 0 ? -6.0f : -94.0f;
        float lo, hi;
        y_range(out.data() + one + k * dot, dot, &lo, &hi);
        EXPECT_NEAR(lo, (-30.0f + off) * 0.72f * s + base, 1e-6f);
        EXPECT_NEAR(hi, off * 0.72f * s + base, 1e-6f);
    }
    // The colon's advance is its drawn width, 30 units at 0.72 s.
    const float w1 = 90.0f * s + 0.004f;
    EXPECT_NEAR(text_measure("1:1", h), 2 * w1 + 30.0f * 0.72f * s + 0.004f, 1e-6f);
    // The second "1" starts past the colon.
    float minx = 1e9f;
    for (int i = one + 2 * dot; i < n; i++) minx = std::min(minx, out[i].x);
    EXPECT_NEAR(minx, 0.1f + w1 + 30.0f * 0.72f * s + 0.004f, 1e-5f);
}

TEST_F(TextMeshTest, LowerCaseUsesTheCapitalsAndSpacesAreFixed)
{
    load();
    EXPECT_FLOAT_EQ(text_measure("abc", 0.03f), text_measure("ABC", 0.03f));
    const int lower = text_build_mesh("abc", 0, 0, 0.03f, 0x96962A, out.data(), (int)out.size());
    std::vector<TextVertex> upper(65536);
    EXPECT_EQ(text_build_mesh("ABC", 0, 0, 0.03f, 0x96962A, upper.data(), (int)upper.size()), lower);
    EXPECT_EQ(memcmp(out.data(), upper.data(), (size_t)lower * sizeof(TextVertex)), 0);
    for (float h : {0.02f, 0.5f}) {
        EXPECT_NEAR(text_measure("A A", h) - text_measure("AA", h), 0.011f, 1e-6f) << h;
        // Characters without a glyph ('%' has none in the demo font) advance alike.
        EXPECT_NEAR(text_measure("A%A", h) - text_measure("AA", h), 0.011f, 1e-6f) << h;
    }
    EXPECT_EQ(text_build_mesh(" %", 0, 0, 0.03f, 0x96962A, out.data(), (int)out.size()), 0);
}

TEST_F(TextMeshTest, DigitsShareTheWidestCellAndNarrowOnesAreCentred)
{
    // Digit 1 as its middle column only: 30 units wide against the widest 90.
    GfFontVertex v[120];
    GfFontFace f[90];
    int nv, nf;
    gf_font_boxes(022222, v, &nv, f, &nf, 1);
    gf_font_class_entry(game_profile().glyph_first_model + 1, end);
    gf_font1_model(end, v, nv, f, nf);
    load();
    ASSERT_EQ(glyph_widest_digit(), 90);
    const float h = 0.02f, s = h / 152.0f;
    EXPECT_FLOAT_EQ(text_measure("1", h), text_measure("8", h));
    const int n = text_build_mesh("1", 0.3f, 0, h, 0x96962A, out.data(), (int)out.size());
    ASSERT_GT(n, 0);
    float lo = 1e9f, hi = -1e9f;
    for (int i = 0; i < n; i++) {
        lo = std::min(lo, out[i].x);
        hi = std::max(hi, out[i].x);
    }
    EXPECT_NEAR(lo, 0.3f + 30.0f * s, 1e-6f);
    EXPECT_NEAR(hi, 0.3f + 60.0f * s, 1e-6f);
}

TEST_F(TextMeshTest, FullArrayDropsWholeTriangles)
{
    load();
    TextMeshBuilder b;
    text_builder_init(&b, out.data(), 100);
    const int n = text_build(&b, "88", 0, 0, 0.02f, 0x96962A, -1);
    EXPECT_EQ(n, 99);
    EXPECT_EQ(b.count, 99);
    EXPECT_EQ(b.glyph_count, 99);
    EXPECT_EQ(b.dropped, 2 * pixels('8') * 12 - 33);
    EXPECT_EQ(text_build_mesh("8", 0, 0, 0.02f, 0, out.data(), 0), 0);
    EXPECT_EQ(text_build_mesh(nullptr, 0, 0, 0.02f, 0, out.data(), 10), 0);
}

TEST_F(TextMeshTest, UnloadedFontDrawsNothing)
{
    EXPECT_EQ(text_build_mesh("8", 0, 0, 0.02f, 0, out.data(), (int)out.size()), 0);
    EXPECT_EQ(text_draw_service("8", 0, 0, 0.02f, 0, out.data(), (int)out.size()), 0);
}

TEST_F(TextMeshTest, LightAndShadeOfTheFixedLight)
{
    load();
    // The '.' glyph's front face (normal 0,0,127) under light (-0.34, 0.5, 0.8): t = 0.8.
    const int n = text_build_mesh(".", 0, 0, 0.02f, 0x102030, out.data(), (int)out.size());
    ASSERT_EQ(n, 36);
    const int add = (int)(118.0f * 0.8f);
    EXPECT_EQ(out[0].rgba, 0xFF000000u | (uint32_t)(0x30 + add) << 16 | (uint32_t)(0x20 + add) << 8 |
                               (uint32_t)(0x10 + add));
    // The back face (0,0,-127) is clamped to 0 one-sided: the base colour.
    EXPECT_EQ(out[6].rgba, 0xFF302010u);
    for (int i = 0; i < n; i++) {
        EXPECT_GE(out[i].z, 0.5f - 16 * 0.0016f - 1e-6f);
        EXPECT_LE(out[i].z, 0.5f + 1e-6f);
    }
}

TEST_F(TextMeshTest, FacesPastTheVerticesOfACacheFontDrawNothing)
{
    load();
    std::vector<uint8_t> file(GLYPH_CACHE_MAX);
    file.resize(glyph_cache_serialise(file.data(), file.size()));
    // Digit 0's record: every face's indices point past its vertices.
    const size_t rec = GLYPH_CACHE_HEADER;
    const int nv = file[rec + 1], nf = file[rec + 2];
    for (int i = 0; i < nf; i++) {
        uint8_t *face = &file[rec + 3 + (size_t)nv * 6 + (size_t)i * 10];
        face[i % 3] = 127;
        face[3] = (uint8_t)(i % 2 ? 127 : face[3]);
    }
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = GLYPH_CACHE_HEADER; i < file.size(); i++) {
        h ^= file[i];
        h *= 0x100000001b3ull;
    }
    for (int i = 0; i < 4; i++) {
        file[36 + i] = (uint8_t)(h >> (8 * i));
        file[40 + i] = (uint8_t)(h >> (32 + 8 * i));
    }
    glyph_font_reset_for_test();
    ASSERT_EQ(glyph_cache_load_bytes(file.data(), file.size(), "mem"), 1);
    EXPECT_EQ(text_build_mesh("0", 0, 0, 0.02f, 0x96962A, out.data(), (int)out.size()), 0);
    EXPECT_GT(text_build_mesh("8", 0, 0, 0.02f, 0x96962A, out.data(), (int)out.size()), 0);
}

TEST_F(TextMeshTest, FrameBandsAndTheAnimatedLight)
{
    load();
    TextMeshBuilder b;
    text_builder_init(&b, out.data(), (int)out.size());
    text_builder_animated_light(&b, 0);
    // Clock 0: c = 0.968, d = 0, L = sqrt(0.968^2 + 0.0625).
    const float l = sqrtf(0.968f * 0.968f + 0.0625f);
    EXPECT_NEAR(b.light[0], 0.968f / l, 1e-6f);
    EXPECT_NEAR(b.light[1], 0.0f, 1e-6f);
    EXPECT_NEAR(b.light[2], -0.25f / l, 1e-6f);
    EXPECT_EQ(b.two_sided, 1);
    const int n = text_frame(&b, 0.1f, 0.1f, 0.5f, 0.3f, out.data(), 288);
    EXPECT_EQ(n, 288);
    EXPECT_EQ(b.count, 0);
    // The top band's first segment: outer (0.1, 0.1) .. (0.1333, 0.1), inner 0.0035 below.
    EXPECT_FLOAT_EQ(out[0].x, 0.1f);
    EXPECT_FLOAT_EQ(out[0].y, 0.1f);
    EXPECT_NEAR(out[1].x, 0.1f + 0.4f / 12.0f, 1e-6f);
    EXPECT_NEAR(out[2].y, 0.1035f, 1e-6f);
    EXPECT_FLOAT_EQ(out[0].z, 0.5f);
    // The right band faces the light: brighter than the left band.
    const uint32_t right = out[72 + 6 * 6].rgba & 0xFF, left = out[216 + 6 * 6].rgba & 0xFF;
    EXPECT_GT(right, left);
    EXPECT_EQ(text_frame(&b, 0.1f, 0.1f, 0.5f, 0.3f, out.data(), 100), 96);
}

TEST_F(TextMeshTest, ClockStandsStillWhileSpeculating)
{
    for (int i = 0; i < 4; i++) text_anim_tick();
    EXPECT_EQ(text_anim_clock(), 2u);
    host_set_speculating(1);
    for (int i = 0; i < 4; i++) text_anim_tick();
    EXPECT_EQ(text_anim_clock(), 2u);
    host_set_speculating(0);
    text_anim_tick();
    text_anim_tick();
    EXPECT_EQ(text_anim_clock(), 3u);
}

TEST_F(TextMeshTest, PerfLevelZeroClearsOnceAndVersionLineIsBuiltOnce)
{
    load();
    setenv("TINDREL_TEXT_GLYPH_CENSUS", "1", 1);
    g_native.active = 1;
    g_native.owns_display = 1;
    native_set_perf_stats(0);
    const TextVertex marker[3] = {};
    native_set_stats_overlay_tris(marker, 3);
    text_perf_overlay();
    int count = -1;
    native_stats_overlay_tris(&count);
    EXPECT_EQ(count, 0);
    native_set_stats_overlay_tris(marker, 3);
    text_perf_overlay();
    native_stats_overlay_tris(&count);
    EXPECT_EQ(count, 3);

    native_set_version_osd(1);
    std::string log = test_capture_stderr([] { text_version_overlay(); });
    if (native_version_osd_shown()) {
        float w = 0, h = 0;
        native_version_tris(&count, &w, &h);
        EXPECT_GT(count, 0);
        EXPECT_FLOAT_EQ(h, 0.052f);
        char want[128];
        snprintf(want, sizeof want, "consumer=version verts=%d glyph_verts=%d source=ram", count,
                 count);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        // Built once: a second frame logs nothing.
        log = test_capture_stderr([] { text_version_overlay(); });
        EXPECT_EQ(log.find("[text-glyph"), std::string::npos) << log;
    }
}

TEST_F(TextMeshTest, HashLineOfATwoGlyphMesh)
{
    load();
    setenv("TINDREL_TEXT_GLYPH_CENSUS", "2", 1);
    const int n = text_build_mesh("..", 0, 0, 0.02f, 0x96962A, out.data(), (int)out.size());
    ASSERT_EQ(n, 72);
    uint64_t h = 14695981039346656037ull;
    const uint8_t *p = (const uint8_t *)out.data();
    for (int i = 0; i < n * 16; i++) h = (h ^ p[i]) * 1099511628211ull;
    char want[128];
    snprintf(want, sizeof want, "[text-glyph-hash] probe shimmer=0 n=72 fnv=%016llx\n",
             (unsigned long long)h);
    const TextVertex *v = out.data();
    const std::string log = test_capture_stderr([&] { text_mesh_hash_log("probe", v, n); });
    EXPECT_EQ(log, want);
}

// The overlays' notifications as a test sets them.
std::vector<std::string> s_toasts;
int toasts_on(void)
{
    return 1;
}
int toast_texts(NativeToastText *out, int capacity)
{
    int n = 0;
    for (const std::string &t : s_toasts) {
        if (n == capacity) break;
        out[n].id = 100u + (uint32_t)n;
        snprintf(out[n].text, sizeof out[n].text, "%s", t.c_str());
        n++;
    }
    return n;
}

struct ToastRect {
    uint32_t id;
    int32_t slot;
    float w, h;
};

TEST_F(TextMeshTest, NotificationsShrinkThenLoseCharactersUntilTheyFit)
{
    load();
    g_native.active = 1;
    g_native.owns_display = 1;
    NativeUiServices ops = {};
    ops.toast_enabled = toasts_on;
    ops.toast_snapshot = toast_texts;
    native_ui_services_set_ops(&ops);
    // The slot: 0.62 wide without a grid, 0.576 left for the text. 'A' advances
    // 90 x h / 152 + 0.004: 30 of them are too wide at 0.03 and are drawn whole, smaller; 60 are
    // too wide even at 0.018 (0.6 of the height) and keep the first k that fit there.
    const float room = 0.62f - 0.044f;
    int k = 0;
    while (text_measure(std::string(k + 1, 'A').c_str(), 0.018f) <= room) k++;
    ASSERT_GT(k, 30);
    ASSERT_LT(k, 60);
    s_toasts = {std::string(60, 'A'), "OK"};
    text_toasts();
    std::vector<TextVertex> v(NATIVE_TOAST_TRIS_MAX);
    uint64_t words[NATIVE_TOAST_GLYPHS_MAX][2];
    int rects = 0;
    int n = native_copy_toast_tris(v.data(), (int)v.size(), words, &rects);
    const int a = pixels('A') * 36;
    EXPECT_EQ(n, k * a + 288 + (pixels('O') + pixels('K')) * 36 + 288);
    ASSERT_EQ(rects, 2);
    ToastRect r[2];
    memcpy(r, words, sizeof r);
    EXPECT_EQ(r[0].id, 100u);
    EXPECT_EQ(r[0].slot, 0);
    EXPECT_NEAR(r[0].w, text_measure(std::string(k, 'A').c_str(), 0.018f) + 0.044f, 1e-6f);
    EXPECT_NEAR(r[0].h, 0.058f, 1e-6f);
    EXPECT_EQ(r[1].slot, 1);
    EXPECT_NEAR(r[1].w, text_measure("OK", 0.03f) + 0.044f, 1e-6f);
    // Each line's glyphs lie whole inside its box's frame bands, tops included (slots 0.075
    // high, boxes 0.058, bands 0.0035; the bands are the vertices at z 0.5).
    for (int i = 0; i < n; i++) {
        if (v[i].z == 0.5f) continue;
        const float in_slot = v[i].y - (v[i].y >= 0.075f ? 0.075f : 0.0f);
        EXPECT_GE(in_slot, 0.0035f) << "vertex " << i;
        EXPECT_LE(in_slot, 0.058f - 0.0035f) << "vertex " << i;
    }

    s_toasts = {std::string(30, 'A')};
    text_toasts();
    n = native_copy_toast_tris(v.data(), (int)v.size(), words, &rects);
    EXPECT_EQ(n, 30 * a + 288) << "every glyph drawn";
    ASSERT_EQ(rects, 1);
    memcpy(r, words, sizeof r[0]);
    EXPECT_LE(r[0].w, 0.62f + 1e-6f) << "the whole line inside its box";
    EXPECT_GT(r[0].w, 0.62f - 0.01f);

    // A slot narrower than one glyph: the single glyph stays.
    g_native.window_h = 1000;
    native_set_osd_slot_px(60ull | 75ull << 32);
    s_toasts = {"WW"};
    text_toasts();
    const int m = native_copy_toast_tris(v.data(), (int)v.size(), words, &rects);
    EXPECT_GE(m, pixels('W') * 36);
    EXPECT_LT(m, 2 * pixels('W') * 36);
    g_native.window_h = 0;
    native_set_osd_slot_px(0);

    // No notification clears the layer.
    s_toasts.clear();
    text_toasts();
    EXPECT_EQ(native_copy_toast_tris(v.data(), (int)v.size(), words, &rects), 0);
    native_ui_services_set_ops(nullptr);
}

// The overlays' settings menu as a test sets it: the menu layout's panel and places, a label and
// a value a row, the exit row, and what the text builder reports back.
struct TestMenu {
    int open = 1;
    std::string title = "SETTINGS", label = "FPS", value = "ON";
    float row_size = 0.0296f;
    float value_height = -1;
    float close[4] = {};
    int hovered = 0, ticks = 0;
};
TestMenu s_menu;

void menu_layout(NativeMenuLayout *out)
{
    NativeMenuLayout L = {};
    L.x0 = 0;
    L.y0 = 0;
    L.x1 = 0.62f;
    L.y1 = 1.0f;
    L.rows = 15;
    L.row_height = 0.0442f;
    L.row_top = 0.2198f - 0.0221f;
    for (int i = 0; i < 14; i++) L.row_centre[i] = 0.2198f + (float)i * 0.0442f;
    L.row_centre[14] = s_menu.value_height > 0 ? 0.945f - s_menu.value_height / 2 : 0.9302f;
    L.title_y = 0.095f;
    L.title_size = 0.08f;
    L.row_size = s_menu.row_size;
    L.label_edge = 0.3f;
    L.value_x = 0.335f;
    L.close_x = 0.55f;
    L.close_y = 0.02f;
    L.close_size = 0.05f;
    *out = L;
}

NativeUiServices menu_ops(void)
{
    NativeUiServices ops = {};
    ops.menu_is_open = [] { return s_menu.open; };
    ops.menu_layout = menu_layout;
    ops.menu_title = [] { return s_menu.title.c_str(); };
    ops.menu_row_label = [](int row) { return row == 14 ? "EXIT GAME" : s_menu.label.c_str(); };
    ops.menu_row_value = [](int row, char *buf, size_t size) {
        snprintf(buf, size, "%s", row == 14 ? "" : s_menu.value.c_str());
    };
    ops.menu_row_is_exit = [](int row) { return row == 14 ? 1 : 0; };
    ops.menu_cursor_row = [] { return 2; };
    ops.menu_blink_counter = [] { return (uint32_t)s_menu.ticks | 0x80000000u; };
    ops.menu_blink_tick = [] { s_menu.ticks++; };
    ops.menu_set_value_text_height = [](float h) { s_menu.value_height = h; };
    ops.menu_set_close_rect = [](float x0, float y0, float x1, float y1) {
        s_menu.close[0] = x0;
        s_menu.close[1] = y0;
        s_menu.close[2] = x1;
        s_menu.close[3] = y1;
    };
    ops.menu_close_hovered = [] { return s_menu.hovered; };
    return ops;
}

class MenuTextTest : public TextMeshTest {
protected:
    void SetUp() override
    {
        TextMeshTest::SetUp();
        load();
        g_native.active = 1;
        g_native.owns_display = 1;
        s_menu = TestMenu();
        ops = menu_ops();
        native_ui_services_set_ops(&ops);
    }
    void TearDown() override
    {
        native_ui_services_set_ops(nullptr);
        native_set_menu_tris(nullptr, 0);
        TextMeshTest::TearDown();
    }
    const TextVertex *menu(int *n) { return native_menu_tris(n); }
    NativeUiServices ops = {};
};

TEST_F(MenuTextTest, RowsValuesCloseBoxAndFrame)
{
    text_settings_menu();
    int n = 0;
    const TextVertex *v = menu(&n);
    // Title, 14 labels and values, the exit row, the close glyph, the frame.
    int glyphs = 0;
    for (char c : std::string("SETTINGS")) glyphs += pixels(c);
    for (char c : std::string("FPSON")) glyphs += 14 * pixels(c);
    for (char c : std::string("EXITGAME")) glyphs += pixels(c);
    glyphs += pixels('X');
    ASSERT_EQ(n, glyphs * 36 + 288);
    // "FULLSCREEN" fits the value column at the row size: the height stays and is reported.
    EXPECT_FLOAT_EQ(s_menu.value_height, 0.0296f);
    // The frame closes the list: its bands lie on the panel's edges at z 0.5.
    for (int i = n - 288; i < n; i++) EXPECT_FLOAT_EQ(v[i].z, 0.5f);
    // The close glyph's right margin to the panel equals its top margin, and it fills its box
    // inside the panel.
    EXPECT_NEAR(0.62f - s_menu.close[2], s_menu.close[1] - 0.0f, 1e-5f);
    EXPECT_NEAR(s_menu.close[1], 0.02f, 0.002f);
    EXPECT_LE(s_menu.close[3], 0.07f + 1e-5f);
    EXPECT_LT(s_menu.close[2], 0.62f);
    EXPECT_GT(s_menu.close[2], s_menu.close[0]);
    // The blink advances on every second build.
    EXPECT_EQ(s_menu.ticks, 0);
    text_settings_menu();
    EXPECT_EQ(s_menu.ticks, 1);
    text_settings_menu();
    EXPECT_EQ(s_menu.ticks, 1);
    // Hovered, the glyph is built again where it was moved to: the same rectangle.
    const float before[4] = {s_menu.close[0], s_menu.close[1], s_menu.close[2], s_menu.close[3]};
    s_menu.hovered = 1;
    text_settings_menu();
    EXPECT_NEAR(s_menu.close[2], before[2], 0.01f);
    EXPECT_NEAR(s_menu.close[1], before[1], 0.01f);
    // The native window showing RefCore's picture draws the menu over it as well.
    g_native.owns_display = 0;
    native_set_menu_tris(nullptr, 0);
    text_settings_menu();
    menu(&n);
    EXPECT_EQ(n, glyphs * 36 + 288);
    // A closed menu clears its text.
    s_menu.open = 0;
    text_settings_menu();
    menu(&n);
    EXPECT_EQ(n, 0);
}

TEST_F(MenuTextTest, ValueHeightShrinksUntilFullscreenFits)
{
    s_menu.row_size = 0.04f;
    const float room = 0.62f - 0.015f - 0.335f;
    const float wide = text_measure("FULLSCREEN", 0.04f);
    ASSERT_GT(wide, room);
    text_settings_menu();
    EXPECT_NEAR(s_menu.value_height, room / wide * 0.04f, 1e-6f);
}

TEST_F(MenuTextTest, AnOverfullMenuDropsTrianglesWarnsOnceAndKeepsItsFrame)
{
    s_menu.label = std::string(40, '8');
    s_menu.value = std::string(40, '8');
    std::string log = test_capture_stderr([] { text_settings_menu(); });
    int n = 0;
    const TextVertex *v = menu(&n);
    EXPECT_NE(log.find("settings menu text exceeded 65248 verts: "), std::string::npos) << log;
    EXPECT_LE(n, 65248 + 288);
    EXPECT_GT(n, 65248 - 3);
    for (int i = n - 288; i < n; i++) EXPECT_FLOAT_EQ(v[i].z, 0.5f);
    log = test_capture_stderr([] { text_settings_menu(); });
    EXPECT_EQ(log.find("settings menu text exceeded"), std::string::npos) << log;
}

} // namespace
