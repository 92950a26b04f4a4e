// The textured runs' texture sources on a headless lavapipe device with the validation layer on
// (a validation line fails the test), with doubles of a texture pack and of mod textures
// registered as the mod services: a pack image replacing an 8-bit page (the page until the next
// upload pass has made the image), images of the stock texels at whole and fractional scales,
// mod-texture and snapshot runs, and the pack statistics line. Each case renders single frames
// into the native render target and reads them back; pictures land in
// <build>/test-pictures/native-texsel/.
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "core/native/native_frame.h"
#include "refcore/refgpu.h"
#include "refcore/refx_gpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The 8-bit page: 16 x 16 texels at VRAM (512, 0), a 4 x 4 texel checker of four CLUT colours;
// the CLUT row at (0, 480). The quad drawing it covers screen (128, 56)-(384, 184).
enum { PAGE_X = 512, PAGE_Y = 0, CLUT_X = 0, CLUT_Y = 480, TEXELS = 16 };
const uint16_t CLUT[4] = {0x801F, 0x83E0, 0xFC00, 0xFFFF}; // red, green, blue, white (+stp)
int texel_index(int u, int v)
{
    return (u / 4 + v / 4) % 4;
}
// A 5-bit channel as 8 bits.
uint8_t c8(int c5)
{
    return (uint8_t)(c5 * 255 / 31);
}

void load_page(void)
{
    for (int v = 0; v < TEXELS; v++)
        for (int w = 0; w < TEXELS / 2; w++)
            RefX_VRAM[(PAGE_Y + v) * VRAM_WIDTH + PAGE_X + w] =
                (uint16_t)(texel_index(2 * w, v) | texel_index(2 * w + 1, v) << 8);
    for (int i = 0; i < 4; i++) RefX_VRAM[CLUT_Y * (int)VRAM_WIDTH + CLUT_X + i] = CLUT[i];
    // The snapshot runs' page: 16-bit green at (0, 0).
    for (int v = 0; v < TEXELS; v++)
        for (int u = 0; u < TEXELS; u++) RefX_VRAM[v * VRAM_WIDTH + u] = 0x83E0;
    native_on_vram_changed(PAGE_X, PAGE_Y, TEXELS / 2, TEXELS);
    native_on_vram_changed(CLUT_X, CLUT_Y, 4, 1);
    native_on_vram_changed(0, 0, TEXELS, TEXELS);
}

// The stock texels as an RGBA image at scale numerator / 2 (2: the page's own size).
std::vector<uint8_t> stock_image(int size)
{
    std::vector<uint8_t> px((size_t)size * size * 4);
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            const uint16_t c = CLUT[texel_index(x * TEXELS / size, y * TEXELS / size)];
            uint8_t *p = &px[((size_t)y * size + x) * 4];
            p[0] = c8(c & 31);
            p[1] = c8(c >> 5 & 31);
            p[2] = c8(c >> 10 & 31);
            p[3] = 255;
        }
    return px;
}

// The pack double: every 8-bit draw of the page is replaced by `image` (covering the page's 16 x
// 16 texels), except triangles whose u starts at 16 or more (misses).
struct PackDouble {
    std::vector<uint8_t> image;
    int32_t size = 0;
    int active = 1;
    // Mod textures: id 7 is a 16 x 16 image.
    std::vector<uint8_t> mod_image;
};
PackDouble *s_pack = nullptr;

int pack_active(void)
{
    return s_pack->active;
}
int pack_resolve(int tx, int, int, int, int bpp, int u0, int v0, int u1, int v1, TexKey *out)
{
    if (tx != PAGE_X || bpp != 8 || u0 >= TEXELS) return 0;
    memset(out, 0, sizeof *out);
    out->thash = 1;
    out->bpp = bpp;
    out->x = u0;
    out->y = v0;
    out->w = u1 - u0 + 1;
    out->h = v1 - v0 + 1;
    return 1;
}
int pack_lookup(const TexKey *, TexPackImage *out)
{
    memset(out, 0, sizeof *out);
    out->pixels = s_pack->image.data();
    out->width = out->height = s_pack->size;
    out->w = out->h = TEXELS;
    return 1;
}
const uint8_t *mod_texture(uint32_t id, int32_t *w, int32_t *h)
{
    if (id != 7 || s_pack->mod_image.empty()) return nullptr;
    *w = *h = TEXELS;
    return s_pack->mod_image.data();
}

struct Picture {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    const uint8_t *at(float x, float y) const
    {
        const int px = (int)(x * w / 512.0f), py = (int)((y - 8) * h / 224.0f);
        return &rgba[((size_t)py * w + px) * 4];
    }
};

// One frame of the selected scene into the native render target, as the screenshot writer
// draws it, read back and saved; what it printed goes to log.
Picture one_frame(const char *name, std::string *log = nullptr)
{
    Picture p;
    const std::string out = native_rig_draw_scene_frame(&p.rgba, &p.w, &p.h);
    if (log) *log = out;
    if (p.rgba.empty()) return p;
    const std::string dir = test_binary_dir() + "/test-pictures/native-texsel";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/" + name + ".png").c_str(), p.rgba.data(), p.w, p.h);
    return p;
}

// A textured quad over screen (x, y, w, h) sampling texels (u0, v0)-(u0 + tw, v0 + th).
void add_quad(float x, float y, float w, float h, float u0, float v0, float tw, float th, int bpp,
              int tpage_x, int clut_x, int clut_y, int category = SCENE_CAT_WORLD, uint32_t tag = 0,
              int textured = 1, int blend = 0, uint32_t face = 0)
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
            t.v[v].u = u0 + (xs[k][v] > x ? tw : 0.0f);
            t.v[v].v = v0 + (ys[k][v] > y ? th : 0.0f);
            t.v[v].rgba = 0xFF808080u;
        }
        t.textured = textured;
        t.blend = blend;
        t.bpp = bpp;
        t.tpage_x = tpage_x;
        t.tpage_y = 0;
        t.clut_x = clut_x;
        t.clut_y = clut_y;
        native_scene_set_tag(tag);
        native_scene_set_face_attr(face);
        native_scene_add_tri(&t, category, SCENE_KIND_DEFAULT);
        native_scene_set_face_attr(0);
        native_scene_set_tag(0);
    }
}

void add_page_quad(void)
{
    add_quad(128, 56, 256, 128, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, CLUT_Y);
}

int close(const uint8_t *a, const uint8_t *b, int tolerance)
{
    for (int c = 0; c < 3; c++)
        if (abs((int)a[c] - (int)b[c]) > tolerance) return 0;
    return 1;
}

// Pixels inside the page quad that are no palette colour (within a 5-bit step): what filtering
// between texels leaves.
int blended_pixels(const Picture &p)
{
    int n = 0;
    for (float y = 60; y < 180; y += 1.0f)
        for (float x = 132; x < 380; x += 1.0f) {
            int any = 0;
            for (uint16_t c : CLUT) {
                const uint8_t want[3] = {c8(c & 31), c8(c >> 5 & 31), c8(c >> 10 & 31)};
                any |= close(p.at(x, y), want, 8);
            }
            n += !any;
        }
    return n;
}

class NativeTexselDraw : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        native_rig_bring_up();
        // The first capture settles the output size and makes the native render target.
        native_rig_note_layout();
        uint8_t *px = nullptr;
        int32_t w = 0, h = 0;
        test_capture_stderr([&] { native_screenshot_write(nullptr, &px, &w, &h); });
        free(px);
    }
    static void TearDownTestSuite()
    {
        native_hd_cache_reset_for_tests();
        native_rig_shut_down();
    }
    void SetUp() override
    {
        s_pack = &pack_;
        NativeModServices ops = {};
        ops.texpack_active = pack_active;
        ops.texpack_resolve_draw = pack_resolve;
        ops.texpack_lookup_image = pack_lookup;
        ops.mod_texture_for_draw = mod_texture;
        native_mod_services_set_ops(&ops);
        native_hd_cache_reset_for_tests();
        native_texsel_pending_clear();
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_rig_note_layout();
        native_layout_select();
        native_scene_begin_frame(++frame_);
        GR_ClearVRAM(0, 0, 1024, 512, 0, 0, 0);
        native_on_vram_changed(0, 0, 1024, 512);
        load_page();
    }
    void TearDown() override
    {
        test_setenv("TINDREL_TEXPACK_STATS", nullptr);
        env_switches_reread();
        native_draw_reset_for_tests();
        native_mod_services_set_ops(nullptr);
        native_hd_cache_reset_for_tests();
        native_texsel_pending_clear();
        s_pack = nullptr;
    }
    PackDouble pack_;
    static int32_t frame_;
};
int32_t NativeTexselDraw::frame_ = 0;

TEST_F(NativeTexselDraw, APackImageReplacesThePageFromTheFrameAfterItWasAskedFor)
{
    // A magenta replacement of the whole page.
    pack_.size = 32;
    pack_.image.assign((size_t)32 * 32 * 4, 0);
    for (size_t i = 0; i < pack_.image.size(); i += 4) {
        pack_.image[i] = 255;
        pack_.image[i + 2] = 255;
        pack_.image[i + 3] = 255;
    }
    add_page_quad();
    const Picture first = one_frame("pack-first-frame");
    const Picture second = one_frame("pack-second-frame");
    ASSERT_FALSE(first.rgba.empty());
    ASSERT_FALSE(second.rgba.empty());
    const uint8_t red[3] = {255, 0, 0}, green[3] = {0, 255, 0}, magenta[3] = {255, 0, 255};
    // Texel (2, 2) is red and texel (6, 2) green on the page.
    EXPECT_TRUE(close(first.at(128 + 2.5f * 16, 56 + 2.5f * 8), red, 8)) << "the VRAM page";
    EXPECT_TRUE(close(first.at(128 + 6.5f * 16, 56 + 2.5f * 8), green, 8));
    EXPECT_TRUE(close(second.at(128 + 2.5f * 16, 56 + 2.5f * 8), magenta, 8)) << "the image";
    EXPECT_TRUE(close(second.at(128 + 6.5f * 16, 56 + 2.5f * 8), magenta, 8));
}

TEST_F(NativeTexselDraw, StockTexelsAtTwiceTheSizeMatchThePageAndFractionalScalesFilter)
{
    pack_.active = 0;
    add_page_quad();
    const Picture stock = one_frame("stock-page");
    ASSERT_FALSE(stock.rgba.empty());
    EXPECT_EQ(blended_pixels(stock), 0);

    pack_.active = 1;
    pack_.size = 32;
    pack_.image = stock_image(32);
    one_frame("stock-2x-asking");
    const Picture twice = one_frame("stock-2x");
    ASSERT_FALSE(twice.rgba.empty());
    // Inside every texel's span (the console shows texel k from k - 0.5 to k + 0.5), away from
    // the one console pixel at its edges where the two programs take their coordinate apart.
    int differ = 0, compared = 0;
    for (int k = 1; k < TEXELS; k++)
        for (int l = 1; l < TEXELS; l++)
            for (float f : {-0.3f, 0.0f, 0.3f}) {
                const float x = 128 + ((float)k + f) * 16, y = 56 + ((float)l + f) * 8;
                differ += !close(stock.at(x, y), twice.at(x, y), 8);
                compared++;
            }
    EXPECT_EQ(compared, 15 * 15 * 3);
    EXPECT_EQ(differ, 0) << "nearest sampling of a whole multiple";

    native_hd_cache_reset_for_tests();
    pack_.size = 24;
    pack_.image = stock_image(24);
    one_frame("stock-1.5x-asking");
    const Picture fractional = one_frame("stock-1.5x");
    ASSERT_FALSE(fractional.rgba.empty());
    EXPECT_GT(blended_pixels(fractional), 0) << "linear sampling blends the texel edges";
}

TEST_F(NativeTexselDraw, ModTextureRunsWaitForTheirImageAndSnapshotRunsDrawThePage)
{
    pack_.mod_image.assign((size_t)TEXELS * TEXELS * 4, 0);
    for (size_t i = 0; i < pack_.mod_image.size(); i += 4) {
        pack_.mod_image[i + 1] = 255; // cyan
        pack_.mod_image[i + 2] = 255;
        pack_.mod_image[i + 3] = 255;
    }
    add_quad(40, 40, 64, 64, 0, 0, TEXELS, TEXELS, 32, 7, 0, 0);
    add_quad(300, 40, 64, 64, 0, 0, TEXELS, TEXELS, 33, 0, 0, 0); // snapshot slot 0
    const Picture first = one_frame("mod-texture-first-frame");
    const Picture second = one_frame("mod-texture-second-frame");
    ASSERT_FALSE(first.rgba.empty());
    ASSERT_FALSE(second.rgba.empty());
    const uint8_t black[3] = {0, 0, 0}, cyan[3] = {0, 255, 255}, green[3] = {0, 255, 0};
    EXPECT_TRUE(close(first.at(72, 72), black, 8)) << "not drawn before its image exists";
    EXPECT_TRUE(close(second.at(72, 72), cyan, 8));
    EXPECT_TRUE(close(first.at(332, 72), green, 8)) << "no snapshot image: the VRAM page";
    EXPECT_TRUE(close(second.at(332, 72), green, 8));
}

TEST_F(NativeTexselDraw, HdRunsOfTheCutoutPassesAreDrawnAfterEveryOtherRun)
{
    // A green 16-bit page at (768, 0), which the texture sort puts after the 8-bit page.
    for (int v = 0; v < TEXELS; v++)
        for (int u = 0; u < TEXELS; u++) RefX_VRAM[v * VRAM_WIDTH + 768 + u] = 0x83E0;
    native_on_vram_changed(768, 0, TEXELS, TEXELS);
    pack_.size = 32;
    pack_.image.assign((size_t)32 * 32 * 4, 255); // white
    // Two runs of the one image (two CLUTs of the 8-bit page), each half under the green quad
    // at the same depth.
    add_quad(100, 60, 100, 60, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, CLUT_Y);
    add_quad(300, 60, 100, 60, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X + 16, CLUT_Y);
    add_quad(150, 90, 200, 60, 0, 0, TEXELS, TEXELS, 16, 768, 0, 0);
    const Picture page = one_frame("hd-order-first-frame");
    const Picture hd = one_frame("hd-order");
    ASSERT_FALSE(page.rgba.empty());
    ASSERT_FALSE(hd.rgba.empty());
    const uint8_t green[3] = {0, 255, 0}, white[3] = {255, 255, 255};
    // From the page the later run wins the overlap; as HD images both runs go after it.
    EXPECT_TRUE(close(page.at(175, 105), green, 8));
    EXPECT_TRUE(close(page.at(325, 105), green, 8));
    EXPECT_TRUE(close(hd.at(175, 105), white, 8));
    EXPECT_TRUE(close(hd.at(325, 105), white, 8));
    EXPECT_TRUE(close(hd.at(250, 105), green, 8)) << "the green quad itself";
}

// The material double: tags of channel 1 with a low byte of 0x55 select the material "paint",
// instance 5, whose fragment module paints the last colour of its instance's parameters.
struct MaterialDouble {
    std::vector<uint32_t> frag;
    uintptr_t blend_slot[5] = {}, stencil = 0, decal = 0;
    uint8_t params[256] = {};
    int resolves = 0;
};
MaterialDouble *s_mat = nullptr;
enum : uint32_t { MATERIAL_TAG = 0x10000055u };

int material_resolve(uint32_t tag, MaterialDraw *out)
{
    if ((tag & 0xF00000FFu) != MATERIAL_TAG) return -1;
    s_mat->resolves++;
    if (out) {
        memset(out, 0, sizeof *out);
        out->frag_spirv = s_mat->frag.data();
        out->frag_words = (uint32_t)s_mat->frag.size();
        for (int b = 0; b < 5; b++) out->blend_slot[b] = &s_mat->blend_slot[b];
        out->stencil_slot = &s_mat->stencil;
        out->decal_slot = &s_mat->decal;
        out->name = "paint";
        out->instance = 5;
    }
    return 0;
}
int32_t material_count(void)
{
    return 6;
}
const uint8_t *material_params(int32_t instance, int32_t *size)
{
    *size = instance == 5 ? 256 : 0;
    return instance == 5 ? s_mat->params : nullptr;
}

std::vector<uint32_t> read_words(const char *path)
{
    std::vector<uint32_t> w;
    FILE *f = fopen(path, "rb");
    if (!f) return w;
    uint32_t x;
    while (fread(&x, 4, 1, f) == 1) w.push_back(x);
    fclose(f);
    return w;
}

class NativeTexselMaterial : public NativeTexselDraw {
protected:
    void SetUp() override
    {
        NativeTexselDraw::SetUp();
        s_mat = &mat_;
        mat_.frag = read_words(TD_MATERIAL_PARAMS_SPV);
        ASSERT_FALSE(mat_.frag.empty()) << TD_MATERIAL_PARAMS_SPV;
        // The colour in the block's last 16 bytes: all 256 bytes reach the instance's block.
        const float colour[4] = {1.0f, 0.5f, 0.25f, 1.0f};
        memcpy(mat_.params + 240, colour, sizeof colour);
        NativeModServices ops = {};
        ops.material_resolve_draw = material_resolve;
        ops.material_instance_count = material_count;
        ops.material_instance_params = material_params;
        native_mod_services_set_ops(&ops);
        native_set_tag_split(1);
    }
    void TearDown() override
    {
        native_set_tag_split(0);
        rhi_withhold_shader_for_tests(nullptr);
        rhi_wait_idle(g_native.dev);
        for (uintptr_t *slot : {&mat_.blend_slot[0], &mat_.blend_slot[1], &mat_.blend_slot[2],
                                &mat_.blend_slot[3], &mat_.blend_slot[4], &mat_.stencil,
                                &mat_.decal})
            if (*slot > 1) rhi_destroy_pipeline(g_native.dev, (rhi_pipeline *)*slot);
        s_mat = nullptr;
        NativeTexselDraw::TearDown();
    }
    // A textured page quad, an untextured world quad and a sky quad, all of the material, and a
    // plain untextured world quad.
    void material_scene(void)
    {
        add_quad(40, 60, 100, 60, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, CLUT_Y,
                 SCENE_CAT_WORLD, MATERIAL_TAG);
        add_quad(200, 60, 100, 60, 0, 0, 0, 0, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_WORLD,
                 MATERIAL_TAG, 0);
        add_quad(360, 60, 100, 60, 0, 0, 0, 0, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_SKY,
                 MATERIAL_TAG, 0);
        add_quad(200, 150, 100, 40, 0, 0, 0, 0, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_WORLD,
                 0x10000001u, 0);
        // Half-transparent ("sc.alpha").
        add_quad(40, 150, 100, 40, 0, 0, 0, 0, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_WORLD,
                 MATERIAL_TAG, 0, 1);
    }
    MaterialDouble mat_;
};

TEST_F(NativeTexselMaterial, AMaterialPaintsItsTexturedAndUntexturedRunsFromItsInstanceBlock)
{
    material_scene();
    std::string log;
    const Picture p = one_frame("material-paint", &log);
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
    const uint8_t paint[3] = {255, 128, 64}, grey[3] = {128, 128, 128};
    EXPECT_TRUE(close(p.at(90, 90), paint, 3)) << "textured run";
    EXPECT_TRUE(close(p.at(250, 90), paint, 3)) << "untextured world run";
    EXPECT_TRUE(close(p.at(410, 90), paint, 3)) << "sky key run";
    EXPECT_TRUE(close(p.at(250, 170), grey, 3)) << "no material: its own colour";
    EXPECT_TRUE(close(p.at(90, 170), paint, 3)) << "the alpha row's run (its alpha is 1)";
    EXPECT_GT(mat_.blend_slot[1], 1u) << "the blend-1 pipeline of the alpha row";
    NativeDrawReport rep;
    native_draw_last_report(&rep);
    EXPECT_GT(mat_.blend_slot[0], 1u) << "built into the material's blend-0 slot; resolves "
                                      << mat_.resolves << " runs " << rep.material_runs;
}

TEST_F(NativeTexselMaterial, AMaterialThatFailsToBuildSaysSoOnceAndItsRunsDrawPlainly)
{
    // The material programs' vertex stage is nowhere: every material build fails. The textured
    // run (the hole-fill variant of the world row) and the sky run each build a slot of their own.
    rhi_withhold_shader_for_tests("psx_scene.vert.spv");
    add_quad(40, 60, 100, 60, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_WORLD,
             MATERIAL_TAG);
    add_quad(360, 60, 100, 60, 0, 0, 0, 0, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_SKY,
             MATERIAL_TAG, 0);
    std::string first, second;
    const Picture p = one_frame("material-failed", &first);
    one_frame("material-failed-again", &second);
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_NE(first.find("[native] material: pipeline build FAILED for paint\n"), std::string::npos)
        << first;
    EXPECT_NE(first.find("[native] material: untextured pipeline build FAILED for paint\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(second.find("FAILED"), std::string::npos) << "said once: " << second;
    EXPECT_EQ(mat_.blend_slot[0], 1u) << "the slots marked failed";
    EXPECT_EQ(mat_.stencil, 1u);
    const uint8_t red[3] = {255, 0, 0}, grey[3] = {128, 128, 128};
    EXPECT_TRUE(close(p.at(40 + 2.5f * 100 / 16, 60 + 2.5f * 60 / 16), red, 8)) << "the page";
    EXPECT_TRUE(close(p.at(410, 90), grey, 3)) << "the sky run in its own colour";
}

TEST_F(NativeTexselDraw, AnOpaqueHudpanelTriangleTakesTheBlendOneOverlayPipeline)
{
    // Half-alpha red over a white quad: the source-alpha blend gives pink where an opaque draw
    // would stay red.
    SceneTri t;
    for (int k = 0; k < 2; k++) {
        memset(&t, 0, sizeof t);
        const float xs[2][3] = {{100, 300, 100}, {300, 300, 100}};
        const float ys[2][3] = {{60, 60, 160}, {60, 160, 160}};
        for (int v = 0; v < 3; v++) {
            t.v[v].x = xs[k][v];
            t.v[v].y = ys[k][v];
            t.v[v].z = 0.5f;
            t.v[v].rgba = 0xFFFFFFFFu;
        }
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
        for (int v = 0; v < 3; v++) t.v[v].rgba = 0x800000FFu;
        native_scene_add_tri(&t, SCENE_CAT_HUDPANEL, SCENE_KIND_DEFAULT);
    }
    const Picture p = one_frame("hudpanel-opaque");
    ASSERT_FALSE(p.rgba.empty());
    const uint8_t pink[3] = {255, 128, 128};
    EXPECT_TRUE(close(p.at(200, 110), pink, 3));
}

TEST_F(NativeTexselMaterial, AMaterialShowingTheStockTexelEqualsThePlainPicture)
{
    // The page drawn plainly (no material tag), then the same quad by the material.
    add_page_quad();
    const Picture plain = one_frame("material-stock-plain");
    native_scene_reset_for_tests();
    native_set_tag_split(1);
    native_scene_begin_frame(++frame_);
    mat_.frag = read_words(TD_MATERIAL_STOCK_SPV);
    ASSERT_FALSE(mat_.frag.empty()) << TD_MATERIAL_STOCK_SPV;
    add_quad(128, 56, 256, 128, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_WORLD,
             MATERIAL_TAG);
    const Picture material = one_frame("material-stock");
    ASSERT_FALSE(plain.rgba.empty());
    ASSERT_FALSE(material.rgba.empty());
    EXPECT_GT(mat_.stencil, 1u) << "drawn by the material (the world row's hole-fill variant)";
    EXPECT_EQ(plain.rgba, material.rgba);
}

TEST_F(NativeTexselMaterial, ACycloramaRecordsMaterialStretchIsPainted)
{
    // A portal mask and its cyclorama record (portal value 9): the record's left half carries
    // the material's tag, its right half none.
    auto quad = [](float x, float y, float w, float h, int category, uint32_t tag) {
        const float xs[2][3] = {{x, x + w, x}, {x + w, x + w, x}};
        const float ys[2][3] = {{y, y, y + h}, {y, y + h, y + h}};
        for (int k = 0; k < 2; k++) {
            SceneTri t;
            memset(&t, 0, sizeof t);
            for (int v = 0; v < 3; v++) {
                t.v[v].x = xs[k][v];
                t.v[v].y = ys[k][v];
                t.v[v].z = 0.5f;
                t.v[v].rgba = 0xFF808080u;
            }
            native_scene_set_tag(tag);
            native_scene_add_tri_ex(&t, category, SCENE_KIND_DEFAULT, 9);
            native_scene_set_tag(0);
        }
    };
    quad(100, 60, 300, 120, SCENE_CAT_PORTALMASK, 0);
    quad(100, 60, 150, 120, SCENE_CAT_CYCLORAMA, MATERIAL_TAG);
    quad(250, 60, 150, 120, SCENE_CAT_CYCLORAMA, 0);
    const Picture p = one_frame("material-cyclorama");
    ASSERT_FALSE(p.rgba.empty());
    NativeDrawReport rep;
    native_draw_last_report(&rep);
    ASSERT_EQ(rep.portal_records[1], 1);
    const uint8_t paint[3] = {255, 128, 64}, grey[3] = {128, 128, 128};
    EXPECT_TRUE(close(p.at(175, 120), paint, 3)) << "the material's stretch";
    EXPECT_TRUE(close(p.at(325, 120), grey, 3)) << "the rest through pipe_portal_inside";
}

TEST_F(NativeTexselMaterial, AMaterialRunOfAReplacedPageSeesTheHdImageOnceMade)
{
    mat_.frag = read_words(TD_MATERIAL_HD_SPV);
    ASSERT_FALSE(mat_.frag.empty()) << TD_MATERIAL_HD_SPV;
    NativeModServices ops = {};
    ops.material_resolve_draw = material_resolve;
    ops.material_instance_count = material_count;
    ops.material_instance_params = material_params;
    ops.texpack_active = pack_active;
    ops.texpack_resolve_draw = pack_resolve;
    ops.texpack_lookup_image = pack_lookup;
    native_mod_services_set_ops(&ops);
    pack_.size = 32;
    pack_.image.assign((size_t)32 * 32 * 4, 0);
    for (size_t i = 0; i < pack_.image.size(); i += 4) {
        pack_.image[i] = 255;
        pack_.image[i + 2] = 255;
        pack_.image[i + 3] = 255;
    }
    add_quad(40, 60, 100, 60, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, CLUT_Y, SCENE_CAT_WORLD,
             MATERIAL_TAG);
    const Picture first = one_frame("material-hd-first-frame");
    const Picture second = one_frame("material-hd");
    ASSERT_FALSE(first.rgba.empty());
    ASSERT_FALSE(second.rgba.empty());
    const uint8_t blue[3] = {0, 0, 255}, magenta[3] = {255, 0, 255};
    EXPECT_TRUE(close(first.at(90, 90), blue, 3)) << "no HD image yet: the flag is clear";
    EXPECT_TRUE(close(second.at(90, 90), magenta, 3)) << "the HD image at set 1";
}

// A mod's fallback fog fit: the grade pulls fogged colours towards green.
int green_fog_fit(float gain[3], float offset[3])
{
    const float g[3] = {1.0f, 1.0f, 1.0f}, o[3] = {0.0f, 255.0f, 0.0f};
    memcpy(gain, g, sizeof g);
    memcpy(offset, o, sizeof o);
    return 1;
}

TEST_F(NativeTexselMaterial, AMaterialSubRunOverAPackImageGetsTheFogFitAndGrade)
{
    mat_.frag = read_words(TD_MATERIAL_HD_FOG_SPV);
    ASSERT_FALSE(mat_.frag.empty()) << TD_MATERIAL_HD_FOG_SPV;
    NativeModServices ops = {};
    ops.material_resolve_draw = material_resolve;
    ops.material_instance_count = material_count;
    ops.material_instance_params = material_params;
    ops.texpack_active = pack_active;
    ops.texpack_resolve_draw = pack_resolve;
    ops.texpack_lookup_image = pack_lookup;
    ops.texpack_get_fog_fit = green_fog_fit;
    native_mod_services_set_ops(&ops);
    // The drawn CLUT (row 470) is the palette fog two rows below its base (468): every channel
    // at half brightness.
    enum { FOG_ROW = 470, FOG_STEP = 2 };
    for (int i = 0; i < 4; i++) {
        const uint16_t c = CLUT[i];
        RefX_VRAM[(FOG_ROW - FOG_STEP) * (int)VRAM_WIDTH + CLUT_X + i] = c;
        RefX_VRAM[FOG_ROW * (int)VRAM_WIDTH + CLUT_X + i] =
            (uint16_t)(0x8000 | (c & 31) / 2 | ((c >> 5 & 31) / 2) << 5 |
                       ((c >> 10 & 31) / 2) << 10);
    }
    native_on_vram_changed(CLUT_X, FOG_ROW - FOG_STEP, 4, FOG_STEP + 1);
    pack_.size = 32;
    pack_.image.assign((size_t)32 * 32 * 4, 0);
    for (size_t i = 0; i < pack_.image.size(); i += 4) {
        pack_.image[i] = 255;
        pack_.image[i + 2] = 255;
        pack_.image[i + 3] = 255;
    }
    add_quad(40, 60, 100, 60, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, FOG_ROW, SCENE_CAT_WORLD,
             MATERIAL_TAG, 1, 0, FOG_STEP);
    add_quad(200, 60, 100, 60, 0, 0, TEXELS, TEXELS, 8, PAGE_X, CLUT_X, FOG_ROW - FOG_STEP,
             SCENE_CAT_WORLD, MATERIAL_TAG);
    one_frame("material-hd-fog-first-frame");
    const Picture p = one_frame("material-hd-fog");
    ASSERT_FALSE(p.rgba.empty());
    // Gain 15 / 31 per channel; the grade's green offset takes the rest: 1 - 15 / 31.
    const uint8_t fogged[3] = {123, 132, 123}, magenta[3] = {255, 0, 255};
    EXPECT_TRUE(close(p.at(90, 90), fogged, 3))
        << "fogged and graded: " << (int)p.at(90, 90)[0] << "," << (int)p.at(90, 90)[1] << ","
        << (int)p.at(90, 90)[2];
    EXPECT_TRUE(close(p.at(250, 90), magenta, 3)) << "no palette fog: the image as it is";
}

TEST_F(NativeTexselDraw, TheStatsLineComesEveryFiveThousandLookups)
{
    test_setenv("TINDREL_TEXPACK_STATS", "1");
    env_switches_reread();
    native_draw_reset_for_tests();
    pack_.size = 16;
    pack_.image = stock_image(16);
    // 5000 sub-runs of one texture state: hits (u 0..) and misses (u 16..) alternate.
    for (int i = 0; i < 2500; i++) {
        const float x = (float)(i % 50) * 10, y = 10 + (float)(i / 50) * 4;
        add_quad(x, y, 5, 4, 0, 0, 4, 4, 8, PAGE_X, CLUT_X, CLUT_Y);
    }
    // Each quad's two triangles share their answer; the texture sort keeps scene order.
    std::string out;
    one_frame("stats", &out);
    EXPECT_EQ(out.find("[texpack] stats"), std::string::npos) << "2500 sub-runs only: " << out;
    native_scene_reset_for_tests();
    native_draw_reset_for_tests();
    native_scene_begin_frame(++frame_);
    for (int i = 0; i < 2500; i++) {
        const float x = (float)(i % 50) * 10, y = 10 + (float)(i / 50) * 4;
        add_quad(x, y, 5, 4, 0, 0, 4, 4, 8, PAGE_X, CLUT_X, CLUT_Y);
        add_quad(x + 5, y, 5, 4, 16, 0, 4, 4, 8, PAGE_X, CLUT_X, CLUT_Y);
    }
    std::string line;
    one_frame("stats-line", &line);
    // The first frame asked for the image, so the hits now draw it; with the hole-fill trio the
    // world's HD pipeline is pipe_holefill_hd.
    EXPECT_NE(line.find("[texpack] stats hd=2500 pend=0 sd=2500 last_pipe=mark\n"),
              std::string::npos)
        << line;
}

} // namespace
