// The shared helpers of the scene passes and the 2D carry: multiplicities, pairing keys and
// matches, the CLUT fog fit over the VRAM mirror, the shadow bias switch, the Vulkan screenshot
// name, the blend-run census, the overlay groups and cell hash, the comparators, and the
// blend-variant builder on a headless lavapipe device (a failing shader withheld by the RHI's
// test hook).
#include "core/host/base/env_switches.h"
#include "core/native/native_helpers.h"
#include "core/native/native_pass_helpers.h"
#include "core/native/native_scene.h"
#include "core/native/vram_mirror.h"
#include "core/rhi/rhi_vulkan.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Checks small pure helpers against hand-worked tables, and one pipeline builder against a real
// headless device. The overlay tests share a fixed 8-pixel triangle from tri_at(), so cases differ
// only in the fields a test changes; keys computed from such triangles then feed the matcher. The
// bias tests depend on order: helpers are reset, the environment is set and reread, then the value
// is read, and the switch is unset at the end so later tests see the defaults. The fog fit
// likewise resets the shared VRAM mirror before and after use.
void set_switch(const char *name, const char *value)
{
    test_setenv(name, value);
    env_switches_reread();
}

// The texture coordinates are the corner offsets without x and y, so copies at different positions
// keep identical u and v. A prim of 0 makes the key builder hand out running keys instead of
// content keys, hence the default of 1.
SceneTri tri_at(float x, float y, uint32_t prim = 1)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float d[3][2] = {{0, 0}, {8, 0}, {0, 8}};
    for (int i = 0; i < 3; i++) {
        t.v[i].x = x + d[i][0];
        t.v[i].y = y + d[i][1];
        t.v[i].u = d[i][0];
        t.v[i].v = d[i][1];
        t.v[i].rgba = 0xFF808080u;
    }
    t.textured = 1;
    t.category = SCENE_CAT_OVERLAY;
    t.clut_x = 16;
    t.clut_y = 480;
    t.bpp = 4;
    t.prim = prim;
    return t;
}

TEST(NativeHelpers, SeqMultiplicity)
{
    // Each output position receives how often its value occurs in the whole array, not just in its
    // run: 0x1005 at positions 0 and 2 gives 2 at both.
    const struct {
        std::vector<uint32_t> values;
        std::vector<uint16_t> counts;
    } cases[] = {
        {{5, 5, 7}, {2, 2, 1}},
        {{}, {}},
        {{0x1005, 5, 0x1005, 0x2005}, {2, 1, 2, 1}}, // the same slot: probed on
        {{9, 9, 9, 9}, {4, 4, 4, 4}},
    };
    for (const auto &c : cases) {
        // Prefilled with a value no case expects, so a position the helper leaves unwritten fails
        // the comparison.
        std::vector<uint16_t> out(c.values.size(), 0xEEEE);
        native_seq_multiplicity(c.values.data(), (int)c.values.size(), out.data());
        EXPECT_EQ(out, c.counts);
    }
}

TEST(NativeHelpers, PairingKeys)
{
    SceneTri a = tri_at(10, 10), b = tri_at(10, 10);
    for (auto &v : b.v) v.rgba = 0xFF0000FFu;
    SceneTri moved = tri_at(50, 70);
    SceneTri other_clut = tri_at(10, 10);
    other_clut.clut_y = 481;
    SceneTri none[2] = {tri_at(0, 0, 0), tri_at(0, 0, 0)};
    const SceneTri list[4] = {a, b, moved, other_clut};
    uint32_t keys[4];
    native_overlay_tri_keys(list, 4, keys);
    EXPECT_EQ(keys[0], keys[1]) << "colour-only differences keep the key";
    EXPECT_EQ(keys[0], keys[2]) << "a moved copy keeps the key";
    EXPECT_NE(keys[0], keys[3]);
    EXPECT_EQ(keys[0] & 0x80000000u, 0u);
    // Triangles with prim 0 have the top bit set and count up, so two otherwise identical ones
    // never share a key, and neither equals the content key above, whose top bit is clear.
    uint32_t running[2];
    native_overlay_tri_keys(none, 2, running);
    EXPECT_EQ(running[0], 0x80000000u);
    EXPECT_EQ(running[1], 0x80000001u);
}

TEST(NativeHelpers, OverlayMatchAtHalfAPixel)
{
    // The limit is inclusive: a shift of 0.5 still matches and 0.51 does not, in either direction
    // of x for the half pixel.
    const struct {
        float dx;
        int matched;
    } cases[] = {{0.0f, 1}, {0.5f, 1}, {0.51f, 0}, {-0.5f, 1}, {3.0f, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dx);
        // The candidate sits at index 1 behind a far one at (200, 200), so a match must return 1
        // and not merely the first entry; -1 means no match.
        SceneTri prev[2] = {tri_at(200, 200), tri_at(10, 10)};
        uint32_t keys[2];
        native_overlay_tri_keys(prev, 2, keys);
        SceneTri cur = tri_at(10 + c.dx, 10);
        uint32_t ck;
        native_overlay_tri_keys(&cur, 1, &ck);
        EXPECT_EQ(native_overlay_match(prev, keys, 2, &cur, ck, -1), c.matched ? 1 : -1);
        EXPECT_EQ(native_overlay_match(prev, keys, 2, &cur, 0, -1), c.matched ? 1 : -1)
            << "key 0: by category and textured flag";
        EXPECT_EQ(native_overlay_match(prev, keys, 2, &cur, ck, 1), -1) << "skipped";
        EXPECT_EQ(native_overlay_match(prev, keys, 2, &cur, ck ^ 1, -1), -1) << "other key";
        EXPECT_EQ(native_overlay_run_close(prev, 1, &cur, 0, 1, 0, 0), c.matched);
        // The last two arguments are an expected shift taken out before the comparison, so even
        // the 3-pixel move counts as close when dx is passed.
        EXPECT_EQ(native_overlay_run_close(prev, 1, &cur, 0, 1, c.dx, 0), 1);
    }
    EXPECT_EQ(native_overlay_run_close(nullptr, 0, nullptr, 0, 0, 5, 5), 1) << "count 0";
}

TEST(NativeHelpers, PairNote)
{
    OverlayPairStats st;
    memset(&st, 0, sizeof st);
    SceneTri prev = tri_at(0, 0), cur = tri_at(10, 0);
    // Drawn corners as x, y pairs, midway between prev at x = 0 and cur at x = 10: 5 pixels from
    // both, which gives far_both and a worst distance of 5.
    const float halfway[6] = {5, 0, 13, 0, 5, 8};
    native_overlay_pair_note(&st, &prev, &cur, halfway, 1, 1, 0);
    EXPECT_EQ(st.noted, 1);
    EXPECT_EQ(st.far_both, 1);
    EXPECT_EQ(st.crossed, 1);
    EXPECT_EQ(st.static_moved, 1);
    EXPECT_NEAR(st.worst, 5.0f, 1e-6);
    // These are exactly cur's corners, so the distance to the nearer triangle is 0 and neither
    // far_both nor worst may change. The stats accumulate over calls, so the counts below include
    // the first pair.
    const float at_cur[6] = {10, 0, 18, 0, 10, 8};
    cur.v[0].u = 3;
    native_overlay_pair_note(&st, &prev, &cur, at_cur, 0, 1, 1);
    EXPECT_EQ(st.noted, 2);
    EXPECT_EQ(st.far_both, 1);
    EXPECT_EQ(st.uv_mismatch, 1);
    EXPECT_EQ(st.static_moved, 1) << "not moved away from the current one";
    EXPECT_EQ(st.ambiguous, 1);
    EXPECT_NEAR(st.worst, 5.0f, 1e-6) << "the worst stays";
}

TEST(NativeHelpers, ClutFogFit)
{
    native_vram_reset_for_tests();
    uint16_t *m = vram_shadow();
    // Packs 5 bits per channel with red lowest. The ramps below peak at 29, so no channel spills
    // into its neighbour.
    auto px = [](int r, int g, int b) { return (uint16_t)(r | g << 5 | b << 10); };
    for (int i = 0; i < 256; i++) {
        const int r = 4 + i % 26, g = 2 + i % 28, b = 6 + i % 24;
        m[100 * 1024 + 32 + i] = px(r, g, b);
        m[101 * 1024 + 32 + i] = px(r, g, b);         // identical fog row
        m[102 * 1024 + 32 + i] = px(r / 2, g / 2, b / 2); // half brightness
        // The modulo keeps the ramp within its row: 800 + 223 = 1023 is the last column of the
        // 1024-wide mirror.
        m[200 * 1024 + 800 + i % 224] = px(r, g, b);
    }
    float out[6];
    // The arguments are column, row, row offset and bit depth, so this fits row 101 against row
    // 100. The result holds three gains followed by three offsets.
    native_clut_fog_fit(32, 100, 1, 4, out);
    for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(out[c], 1.0f, 1e-5) << "same row: gain 1";
        EXPECT_NEAR(out[3 + c], 0.0f, 1e-5) << "and offset 0";
    }
    native_clut_fog_fit(32, 100, 2, 8, out);
    // The loose tolerance absorbs the integer halving of the ramp: 5 becomes 2, a ratio of 0.4 and
    // not 0.5.
    for (int c = 0; c < 3; c++) EXPECT_NEAR(out[c], 0.5f, 0.03) << "half brightness";
    // Inputs that must yield the identity, gain 1 and offset 0. The 8-bit case needs 256 entries,
    // and 800 + 256 = 1056 runs past the row's 1024 columns.
    const struct {
        const char *what;
        int x, row, k, bpp;
    } untouched[] = {
        {"8-bit at x = 800", 800, 200, 1, 8}, {"row offset 0", 32, 100, 0, 4},
        {"row offset 16", 32, 100, 16, 4},     {"row 512", 32, 512, 1, 4},
        {"negative x", -1, 100, 1, 4},
    };
    for (const auto &u : untouched) {
        SCOPED_TRACE(u.what);
        // out still holds the half-brightness fit when the first case runs, so the helper has to
        // write the identity itself rather than return early with out unchanged.
        native_clut_fog_fit(u.x, u.row, u.k, u.bpp, out);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 1.0f);
        EXPECT_EQ(out[2], 1.0f);
        EXPECT_EQ(out[3], 0.0f);
        EXPECT_EQ(out[5], 0.0f);
    }
    native_vram_reset_for_tests();
}

TEST(NativeHelpers, ShadowBiasSwitch)
{
    // Values replace the defaults from the left: "-10,-1" leaves the third at -0.002, and text
    // without a number leaves all three.
    const struct {
        const char *value;
        float a, b, c;
    } cases[] = {
        {nullptr, -64.0f, -2.0f, -0.002f},
        {"-10,-1", -10.0f, -1.0f, -0.002f},
        {"1.5,2.5,3.5", 1.5f, 2.5f, 3.5f},
        {"junk", -64.0f, -2.0f, -0.002f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<unset>");
        native_helpers_reset_for_tests();
        set_switch("TINDREL_SHADOW_HW_BIAS", c.value);
        float a, b, cc;
        native_shadow_hw_bias(&a, &b, &cc);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(cc, c.c);
    }
    set_switch("TINDREL_SHADOW_HW_BIAS", nullptr);
}

TEST(NativeHelpers, PortalMaskBias)
{
    // Parsed like the shadow bias but with defaults of zero, so "-8" alone sets the constant and
    // leaves slope and clamp at 0.
    const struct {
        const char *value;
        float constant, slope, clamp;
    } cases[] = {
        {nullptr, 0.0f, 0.0f, 0.0f},
        {"-4,-1.5,0.25", -4.0f, -1.5f, 0.25f},
        {"-8", -8.0f, 0.0f, 0.0f},
        {"junk", 0.0f, 0.0f, 0.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<unset>");
        native_helpers_reset_for_tests();
        set_switch("TINDREL_PORTAL_MASK_BIAS", c.value);
        float k, s, cl;
        native_portal_mask_bias(&k, &s, &cl);
        EXPECT_EQ(k, c.constant);
        EXPECT_EQ(s, c.slope);
        EXPECT_EQ(cl, c.clamp);
    }
    set_switch("TINDREL_PORTAL_MASK_BIAS", nullptr);
}

TEST(NativeHelpers, VkSuffixPath)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"shot.png", "shot-vk.png"},
        {"dir.d/shot", "dir-vk.d/shot"}, // the last '.' wherever it is
        {"shot", "shot-vk"},
        {"a.b.bmp", "a.b-vk.bmp"},
        {"", "-vk"},
    };
    for (const auto &c : cases) {
        char out[NATIVE_VK_PATH_MAX];
        native_vk_suffix_path(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(NativeHelpers, BlendRunCensus)
{
    std::vector<SceneTri> t;
    auto add = [&t](int blend, int textured, int clut_y) {
        SceneTri s = tri_at(0, 0);
        s.category = SCENE_CAT_WORLD;
        s.blend = blend;
        s.textured = textured;
        s.clut_y = clut_y;
        t.push_back(s);
    };
    add(1, 1, 10);
    add(1, 1, 10);
    add(0, 0, 0); // opaque: breaks contiguity only
    add(1, 1, 10);
    add(1, 1, 20); // another texture state
    add(2, 0, 0);
    add(2, 0, 5); // untextured: state does not split
    // With 0 the census counts distinct blend states: blend 1 with CLUT row 10, blend 1 with row
    // 20, and blend 2, so 3. With 1 it counts contiguous runs, and the opaque triangle splits the
    // row 10 state in two, so 4.
    EXPECT_EQ(native_blend_run_census(t.data(), (int)t.size(), 0), 3);
    EXPECT_EQ(native_blend_run_census(t.data(), (int)t.size(), 1), 4);
    EXPECT_EQ(native_blend_run_census(t.data(), 0, 1), 0);
}

TEST(NativeHelpers, OverlayGroupsAndCellHash)
{
    SceneTri t[4] = {tri_at(0, 0), tri_at(10, 0), tri_at(20, 0), tri_at(30, 0)};
    t[2].clut_x = 32;
    t[3].clut_x = 32;
    uint32_t keys[4] = {1, 2, 3, 4};
    static NativeOverlayGroups g;
    native_overlay_groups(t, keys, 4, &g);
    ASSERT_EQ(g.count, 2);
    EXPECT_EQ(g.first[0], 0);
    EXPECT_EQ(g.tris[0], 2);
    EXPECT_EQ(g.first[1], 2);
    EXPECT_EQ(g.tris[1], 2) << "equal neighbours group, not equal members";
    EXPECT_NEAR(g.mean_x[0], (0 + 8 + 0 + 10 + 18 + 10) / 6.0f, 1e-4);
    // The group hash is a sum of one mixed word per key, wrapping at 32 bits, so the order of the
    // members does not affect it.
    EXPECT_EQ(g.hash[0], (1u ^ 0x811C9DC5u) * 0x01000193u + (2u ^ 0x811C9DC5u) * 0x01000193u);
    EXPECT_EQ(g.group_of[3], 1);

    // Recomputes the hash by hand: 5.9 and 7.2 fall in cell (5, 7), the last two arguments shift
    // it to (6, 6), and the words 4 and 1 follow. Only the low 11 bits are kept.
    uint32_t h = 0x811C9DC5u;
    for (uint32_t w : {5u + 1u, 7u - 1u, 4u, 1u}) h = (h ^ w) * 0x01000193u;
    EXPECT_EQ(native_overlay_cell_hash(5.9f, 7.2f, 1, 4, 1, -1), h & 0x7FF);
    EXPECT_EQ(native_overlay_cell_hash(5.0f, 7.0f, 1, 4, 1, -1), h & 0x7FF) << "same cell";
    // Negative and very large coordinates must still give an index below 2048.
    EXPECT_LT(native_overlay_cell_hash(-3.5f, 1e9f, 0, 2, 0, 0), 0x800u);
}

TEST(NativeHelpers, Comparators)
{
    SceneTri t[3];
    memset(t, 0, sizeof t);
    t[0].tag = 0x20012345u; // terrain: low 16 bits do not count
    t[1].tag = 0x20019999u;
    t[2].tag = 0x10000000u;
    native_cmp_set_tables(nullptr, t);
    int32_t idx[3] = {0, 1, 2};
    EXPECT_LT(native_cmp_tag_index(&idx[0], &idx[1]), 0) << "equal terrain tags: by index";
    EXPECT_GT(native_cmp_tag_index(&idx[0], &idx[2]), 0);
    // Changed after the table was installed, and the comparator must see it: the comparators read
    // the caller's array in place, so it has to outlive the sort.
    t[1].tpage_y = 256;
    EXPECT_LT(native_cmp_tri_texstate(&idx[0], &idx[1]), 0);
    EXPECT_EQ(native_cmp_tri_texstate(&idx[0], &idx[2]), 0) << "tags count only while split";
    // Larger keys sort first, and equal keys fall back to the lower index, which makes the order
    // total.
    NativeKeyIndex a = {2.0f, 5}, b = {1.0f, 1}, c = {2.0f, 6};
    EXPECT_LT(native_cmp_key_desc(&a, &b), 0);
    EXPECT_LT(native_cmp_key_desc(&a, &c), 0);
    // A comparator that subtracted would fail here: 0xFFFFFFFF - 1 read as signed is -2, which
    // would put x first.
    const uint32_t x = 0xFFFFFFFFu, y = 1;
    EXPECT_GT(native_cmp_u32_asc(&x, &y), 0) << "unsigned";
    NativeU64Word p = {7, 0, 9}, q = {7, 0, 2};
    EXPECT_GT(native_cmp_u64_word(&p, &q), 0);
    const NativeHdEntry hd[2] = {{10, 3}, {10, 1}};
    native_cmp_set_tables(hd, t);
    // Elements here are 16-bit indices into the hd table, unlike the 32-bit triangle indices
    // above. The first fields tie at 10, so 3 against 1 decides.
    const uint16_t i0 = 0, i1 = 1;
    EXPECT_GT(native_cmp_hd_entry(&i0, &i1), 0);
}

rhi_pipeline_desc overlay_desc(void)
{
    rhi_pipeline_desc d;
    memset(&d, 0, sizeof d);
    d.vertex_shader = "quad.vert.spv";
    d.fragment_shader = "quad.frag.spv";
    return d;
}

TEST(NativeHelpersDevice, BlendVariantsAllOrNothing)
{
    const std::string out = test_capture_stderr([&] {
        rhi_device *dev = rhi_create_headless("native-helpers-test", 64, 64);
        ASSERT_NE(dev, nullptr);
        rhi_pipeline_desc d = overlay_desc();
        rhi_pipeline *p[15];
        ASSERT_EQ(native_create_blend_variants(dev, &d, p, 3), 0);
        // A null slot is not a failure: the call returns 0 with 9 of the 15 slots built. The
        // destroy loop below passes the null ones on as well.
        const int built[15] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1};
        for (int i = 0; i < 15; i++) EXPECT_EQ(p[i] != nullptr, built[i] != 0) << i;
        for (rhi_pipeline *q : p) rhi_destroy_pipeline(dev, q);
        rhi_pipeline *one[5];
        ASSERT_EQ(native_create_blend_variants(dev, &d, one, 1), 0);
        for (rhi_pipeline *q : one) {
            EXPECT_NE(q, nullptr);
            rhi_destroy_pipeline(dev, q);
        }

        // Must name the fragment shader of overlay_desc(), or nothing is withheld and the build
        // succeeds.
        rhi_withhold_shader_for_tests("quad.frag.spv");
        EXPECT_EQ(native_create_blend_variants(dev, &d, p, 3), -1);
        // p still holds the handles destroyed above, so the builder has to overwrite every slot
        // with null when it fails.
        for (int i = 0; i < 15; i++) EXPECT_EQ(p[i], nullptr) << i;
        rhi_withhold_shader_for_tests(nullptr);
        // Destroyed inside the capture so that validation messages from the teardown reach the
        // check below too.
        rhi_destroy(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
}

} // namespace
