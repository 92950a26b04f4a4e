// tests/core/native/mod_texture_render_test.cpp: a mod's own texture on screen. The mod-texture
// registry loads a PNG the test writes into an asset root's "textures/own" and is registered as
// the mod services' texture source; a scene quad selecting its id is drawn on a headless lavapipe
// device with the validation layer on, read back and probed. The picture lands in
// <build>/test-pictures/texpack/mod-texture.png.
#include "core/native/native_draw.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "core/native/native_frame.h"
#include "core/packs/mod_textures.h"
#include "refcore/refgpu.h"
#include "refcore/refx_gpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace {

enum { ID = 0x2A, SIZE = 16 };

uint32_t hd_generation(int32_t owner) { return owner == NATIVE_HD_OWNER_MOD_TEXTURE ? mod_texture_image_generation() : 0; }

struct Picture {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    // A pixel by the display's 512 x 224 coordinates.
    const uint8_t *at(float x, float y) const
    {
        const int px = (int)(x * w / 512.0f), py = (int)((y - 8) * h / 224.0f);
        return &rgba[((size_t)py * w + px) * 4];
    }
};

// One frame of the scene, read back and saved; what it printed is added to log.
Picture one_frame(const char *name, std::string *log)
{
    Picture p;
    *log += native_rig_draw_scene_frame(&p.rgba, &p.w, &p.h);
    if (p.rgba.empty()) return p;
    const std::string dir = test_binary_dir() + "/test-pictures/texpack";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/" + name + ".png").c_str(), p.rgba.data(), p.w, p.h);
    return p;
}

// A quad over screen (x, y, w, h) selecting mod texture id across its whole image.
void add_mod_quad(float x, float y, float w, float h, int id)
{
    const float xs[2][3] = {{x, x + w, x}, {x + w, x + w, x}};
    const float ys[2][3] = {{y, y, y + h}, {y, y + h, y + h}};
    for (int k = 0; k < 2; k++) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int v = 0; v < 3; v++) {
            t.v[v].x = xs[k][v];
            t.v[v].y = ys[k][v];
            t.v[v].z = 0.5f;
            t.v[v].u = xs[k][v] > x ? (float)SIZE : 0.0f;
            t.v[v].v = ys[k][v] > y ? (float)SIZE : 0.0f;
            t.v[v].rgba = 0xFF808080u;
        }
        t.textured = 1;
        t.bpp = 32; // a mod texture: its id in tpage_x
        t.tpage_x = id;
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    }
}

bool close(const uint8_t *a, const uint8_t r, uint8_t g, uint8_t b)
{
    return abs(a[0] - r) <= 8 && abs(a[1] - g) <= 8 && abs(a[2] - b) <= 8;
}

TEST(ModTextureRender, AQuadSelectingAModTextureIdDrawsTheModsPng)
{
    // The mod's PNG: left half red, right half blue, the bottom quarter yellow.
    const std::string root = test_make_dir("modtex-root");
    std::filesystem::create_directories(root + "/textures/own");
    std::vector<uint8_t> png((size_t)SIZE * SIZE * 4);
    for (int y = 0; y < SIZE; y++)
        for (int x = 0; x < SIZE; x++) {
            uint8_t *p = &png[((size_t)y * SIZE + x) * 4];
            const bool yellow = y >= SIZE * 3 / 4, left = x < SIZE / 2;
            p[0] = yellow || left ? 255 : 0;
            p[1] = yellow ? 255 : 0;
            p[2] = !yellow && !left ? 255 : 0;
            p[3] = 255;
        }
    ASSERT_TRUE(stbi_write_png((root + "/textures/own/2a.png").c_str(), SIZE, SIZE, 4, png.data(), SIZE * 4));
    int loaded = 0;
    const std::string log = test_capture_stderr([&] { loaded = mod_textures_load_own(root.c_str(), "painter"); });
    ASSERT_EQ(loaded, 1) << log;

    native_rig_bring_up();
    native_rig_note_layout();
    uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    test_capture_stderr([&] { native_screenshot_write(nullptr, &px, &w, &h); });
    free(px);

    NativeModServices ops = {};
    ops.mod_texture_for_draw = mod_texture_for_draw;
    ops.hd_image_generation = hd_generation;
    native_mod_services_set_ops(&ops);
    native_hd_cache_reset_for_tests();
    native_texsel_pending_clear();
    native_scene_reset_for_tests();
    native_draw_reset_for_tests();
    native_rig_note_layout();
    native_layout_select();
    GR_ClearVRAM(0, 0, 1024, 512, 0, 0, 0);
    native_on_vram_changed(0, 0, 1024, 512);

    // The first frame asks for the image; it is drawn once uploaded.
    Picture p;
    std::string draws;
    for (int frame = 1; frame <= 2; frame++) {
        native_scene_begin_frame(frame);
        add_mod_quad(128, 56, 256, 128, ID);
        p = one_frame("mod-texture", &draws);
    }
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_TRUE(close(p.at(160, 80), 255, 0, 0)) << "left half red";
    EXPECT_TRUE(close(p.at(352, 80), 0, 0, 255)) << "right half blue";
    EXPECT_TRUE(close(p.at(256, 176), 255, 255, 0)) << "bottom quarter yellow";
    EXPECT_TRUE(close(p.at(64, 120), 0, 0, 0)) << "outside the quad nothing";
    EXPECT_NE(draws.find("texture: id 0x002a first drawn (owner painter)"), std::string::npos) << draws;

    native_draw_reset_for_tests();
    native_mod_services_set_ops(nullptr);
    native_hd_cache_reset_for_tests();
    native_texsel_pending_clear();
    native_rig_shut_down();
    mod_textures_reset_for_test();
}

} // namespace
