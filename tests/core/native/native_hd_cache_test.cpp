// The HD image cache and its upload pass on a headless lavapipe device with the validation layer
// on (a validation line fails the test): the creation cap and the order of creation, probe-run
// saturation and its capped drop lines, keys made once, failed creations, images whose owner
// moved on to a new generation in the same memory, and the screenshot writer rendering until the
// pending list is empty.
#include "core/host/base/env_switches.h"
#include "core/native/native_draw.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "refcore/refgpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// 4 x 4 RGBA images, one per key; the keys are the images' addresses as the packs give them.
struct Images {
    std::vector<uint8_t> px;
    explicit Images(int n) : px((size_t)n * 64, 0xFF) {}
    uint64_t key(int i) const
    {
        return (uint64_t)(uintptr_t)&px[(size_t)i * 64];
    }
};

uint32_t s_generation[3];
uint32_t generation_of(int32_t owner)
{
    return owner >= 0 && owner < 3 ? s_generation[owner] : 0;
}

void set_switch(const char *name, const char *value)
{
    test_setenv(name, value);
    env_switches_reread();
}

class NativeHdCache : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        native_rig_bring_up();
    }
    static void TearDownTestSuite()
    {
        native_hd_cache_reset_for_tests();
        native_rig_shut_down();
    }
    void SetUp() override
    {
        memset(s_generation, 0, sizeof s_generation);
        NativeModServices ops = {};
        ops.hd_image_generation = generation_of;
        native_mod_services_set_ops(&ops);
        native_hd_cache_reset_for_tests();
        native_texsel_pending_clear();
    }
    void TearDown() override
    {
        set_switch("TINDREL_HD_CREATE_CAP", nullptr);
        native_mod_services_set_ops(nullptr);
        native_hd_cache_reset_for_tests();
        native_texsel_pending_clear();
    }
    // One upload pass; its stderr.
    static std::string pass(void)
    {
        return test_capture_stderr([] { native_hd_cache_upload(); });
    }
};

void note(const Images &im, int i, int32_t w = 4, int32_t h = 4)
{
    native_texsel_note_key(im.key(i), im.key(i), w, h, 2, 2, NATIVE_HD_OWNER_PACK);
}

int pending(void)
{
    int n = 0;
    native_texsel_pending(&n);
    return n;
}

TEST_F(NativeHdCache, CreationCapSpreadsNewImagesOverFramesInAskingOrder)
{
    const Images im(12);
    set_switch("TINDREL_HD_CREATE_CAP", "1");
    // The draws ask again every frame for what is not cached yet; the list keeps its order.
    for (int frame = 0; frame < 12; frame++) {
        for (int i = 0; i < 12; i++)
            if (!native_hd_cache_find(im.key(i))) note(im, i);
        pass();
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(native_hd_cache_find(im.key(i)) != nullptr, i <= frame)
                << "frame " << frame << " image " << i;
    }
    EXPECT_EQ(pending(), 0);

    native_hd_cache_reset_for_tests();
    set_switch("TINDREL_HD_CREATE_CAP", nullptr);
    for (int i = 0; i < 12; i++) note(im, i);
    pass();
    NativeHdCacheStats st;
    native_hd_cache_stats(&st);
    EXPECT_EQ(st.created, 12) << "the default cap makes twelve in one frame";
    EXPECT_EQ(pending(), 0);
}

TEST_F(NativeHdCache, AFullProbeRunDropsTheImageAndOnlyTheFirstEightDropsPrint)
{
    // Keys of one home slot fill its run of 16; then each further one is dropped.
    set_switch("TINDREL_HD_CREATE_CAP", "64");
    const uint32_t home = native_hd_cache_home(1);
    std::vector<uint64_t> keys;
    for (uint64_t k = 1; keys.size() < 16 + 10; k++)
        if (native_hd_cache_home(k) == home) keys.push_back(k);
    std::vector<uint8_t> px(64, 0x80);
    const uint64_t pixels = (uint64_t)(uintptr_t)px.data();
    for (int i = 0; i < 17; i++)
        native_texsel_note_key(keys[i], pixels, 4, 4, 0, 0, NATIVE_HD_OWNER_SNAPSHOT);
    const std::string first = pass();
    char want[96];
    snprintf(want, sizeof want, "[texpack] GPU cache insert dropped (key=%016llx, 1)\n",
             (unsigned long long)keys[16]);
    EXPECT_EQ(first, want);
    for (int i = 0; i < 16; i++) EXPECT_NE(native_hd_cache_find(keys[i]), nullptr) << i;
    EXPECT_EQ(native_hd_cache_find(keys[16]), nullptr);

    std::string later;
    for (int i = 17; i < 26; i++) {
        native_texsel_note_key(keys[i], pixels, 4, 4, 0, 0, NATIVE_HD_OWNER_SNAPSHOT);
        later += pass();
    }
    NativeHdCacheStats st;
    native_hd_cache_stats(&st);
    EXPECT_EQ(st.dropped, 10);
    EXPECT_EQ(st.created, 16);
    EXPECT_NE(later.find("(key="), std::string::npos);
    EXPECT_NE(later.find(", 8)\n"), std::string::npos);
    EXPECT_EQ(later.find(", 9)"), std::string::npos) << later;
}

TEST_F(NativeHdCache, CachedKeysAreNeverMadeAgainAndFailedOnesStoreNothing)
{
    const Images im(3);
    note(im, 0);
    pass();
    rhi_texture *made = native_hd_cache_find(im.key(0));
    ASSERT_NE(made, nullptr);
    note(im, 0);
    note(im, 1, 0, 4); // no texture of width 0
    pass();
    NativeHdCacheStats st;
    native_hd_cache_stats(&st);
    EXPECT_EQ(st.created, 1);
    EXPECT_EQ(st.entries, 1);
    EXPECT_EQ(native_hd_cache_find(im.key(0)), made);
    EXPECT_EQ(native_hd_cache_find(im.key(1)), nullptr);
    // The failed key is free to be made later, and a failure does not count against the cap.
    set_switch("TINDREL_HD_CREATE_CAP", "1");
    native_hd_cache_reset_for_tests();
    note(im, 1, 0, 4);
    note(im, 2);
    pass();
    EXPECT_NE(native_hd_cache_find(im.key(2)), nullptr);
    EXPECT_EQ(pending(), 0);
}

TEST_F(NativeHdCache, AnImageInReusedMemoryUnderANewGenerationIsMadeAnew)
{
    const Images im(1);
    note(im, 0);
    pass();
    rhi_texture *old = native_hd_cache_find(im.key(0));
    ASSERT_NE(old, nullptr);
    // Another owner's generation does not touch it; a snapshot never goes stale.
    s_generation[NATIVE_HD_OWNER_MOD_TEXTURE]++;
    EXPECT_EQ(native_hd_cache_find(im.key(0)), old);
    native_texsel_note_key(77, im.key(0), 4, 4, 0, 0, NATIVE_HD_OWNER_SNAPSHOT);
    pass();
    s_generation[NATIVE_HD_OWNER_SNAPSHOT]++;
    EXPECT_NE(native_hd_cache_find(77), nullptr);

    // The pack freed the image and loaded another into the same memory.
    s_generation[NATIVE_HD_OWNER_PACK]++;
    EXPECT_EQ(native_hd_cache_find(im.key(0)), nullptr) << "the old texture is not drawn";
    NativeHdCacheStats st;
    native_hd_cache_stats(&st);
    EXPECT_EQ(st.stale, 1);
    EXPECT_EQ(st.retiring, 1);
    note(im, 0);
    pass();
    EXPECT_NE(native_hd_cache_find(im.key(0)), nullptr);
    native_hd_cache_stats(&st);
    EXPECT_EQ(st.created, 3);
    EXPECT_EQ(st.retiring, 1) << "still possibly read by a frame in flight";
    pass();
    native_hd_cache_stats(&st);
    EXPECT_EQ(st.retiring, 0) << "destroyed two passes after it was dropped";
}

// The screenshot writer: a scene of textured triangles that a pack double replaces, each with an
// image of its own; with one creation a frame the writer renders until every image exists, and
// never more than nine frames.
struct ShotPack {
    int images = 0;
    int frames = 0; // texpack_active calls: one per frame for the one textured slot
    std::vector<uint8_t> px;
};
ShotPack *s_pack = nullptr;

int pack_active(void)
{
    s_pack->frames++;
    return 1;
}
int pack_resolve(int, int, int, int, int, int u0, int v0, int u1, int v1, TexKey *out)
{
    memset(out, 0, sizeof *out);
    out->thash = (uint64_t)(u0 / 8) + 1;
    out->x = u0;
    out->y = v0;
    out->w = u1 - u0 + 1;
    out->h = v1 - v0 + 1;
    return (u0 / 8) < s_pack->images;
}
int pack_lookup(const TexKey *key, TexPackImage *out)
{
    memset(out, 0, sizeof *out);
    out->pixels = &s_pack->px[(size_t)(key->thash - 1) * 64];
    out->width = out->height = 4;
    out->w = out->h = 4;
    return 1;
}

int frames_for(int images)
{
    ShotPack pack;
    pack.images = images;
    pack.px.assign(64 * 16, 0xFF);
    s_pack = &pack;
    NativeModServices ops = {};
    ops.texpack_active = pack_active;
    ops.texpack_resolve_draw = pack_resolve;
    ops.texpack_lookup_image = pack_lookup;
    native_mod_services_set_ops(&ops);
    native_hd_cache_reset_for_tests();
    native_scene_reset_for_tests();
    native_draw_reset_for_tests();
    native_rig_note_layout();
    native_layout_select();
    static int32_t frame = 0;
    native_scene_begin_frame(++frame);
    // One small textured rectangle per image, each over its own 8 texels of the page.
    for (int i = 0; i < images; i++) {
        const float x = 20.0f + 30.0f * (float)i, y = 40.0f;
        for (int k = 0; k < 2; k++) {
            SceneTri t;
            memset(&t, 0, sizeof t);
            const float xs[2][3] = {{x, x + 20, x}, {x + 20, x + 20, x}};
            const float ys[2][3] = {{y, y, y + 20}, {y, y + 20, y + 20}};
            for (int v = 0; v < 3; v++) {
                t.v[v].x = xs[k][v];
                t.v[v].y = ys[k][v];
                t.v[v].z = 0.5f;
                t.v[v].u = (float)(8 * i) + (xs[k][v] > x ? 3.0f : 0.0f);
                t.v[v].v = ys[k][v] > y ? 3.0f : 0.0f;
                t.v[v].rgba = 0xFF808080u;
            }
            t.textured = 1;
            t.bpp = 16;
            native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
        }
    }
    uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    const std::string out =
        test_capture_stderr([&] { EXPECT_EQ(native_screenshot_write(nullptr, &px, &w, &h), 0); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    free(px);
    s_pack = nullptr;
    return pack.frames;
}

TEST_F(NativeHdCache, TheScreenshotWriterRendersUntilTheListIsEmptyNineFramesAtMost)
{
    set_switch("TINDREL_HD_CREATE_CAP", "1");
    // Frame 1 asks for all; frames 2..n+1 make one each, the last one with the list empty.
    EXPECT_EQ(frames_for(1), 2);
    EXPECT_EQ(frames_for(3), 4);
    EXPECT_EQ(frames_for(12), 9);
    EXPECT_GT(pending(), 0) << "the rest waits for the next frames";
}

} // namespace
