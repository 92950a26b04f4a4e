// tests/shaders/shader_pixel_test.cpp: the built-in programs drawn on lavapipe with the
// validation layer on, through pipelines built here, and the pixels read back: VRAM texels
// through a CLUT, the textured scene fragment and its switches, depth in both forms through the
// occlusion downsample, the key helpers through a probe program, the shadow decal's ground
// clip, the resolves, the freeze overlay and the console dither. Every picture is saved under
// <build>/test-pictures/shaders.
#include "tests/shaders/shader_draw.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Three 16 x 4 texture pages: 4-bit at (64, 0) with its CLUT at (0, 480), 8-bit at (128, 0)
// with its CLUT at (0, 481), 15-bit at (192, 0). Each page's texel words as the console would
// show them are kept beside, for the expected pictures.
const int PAGE_W = 16, PAGE_H = 4;
struct Pages {
    Vram vram;
    uint16_t texel[3][PAGE_H][PAGE_W]; // 4-bit, 8-bit, 15-bit
    PsxMaterial material[3] = {{64, 0, 0, 480, 4}, {128, 0, 0, 481, 8}, {192, 0, 0, 0, 16}};
};

Pages make_pages(void)
{
    Pages p;
    uint16_t clut4[16], clut8[256];
    for (int i = 0; i < 16; i++)
        clut4[i] = c555(2 * i + 1, 31 - 2 * i, i) | (i == 5 ? 0x8000 : 0);
    clut4[0] = 0x0000; // transparent
    clut4[1] = 0x8000; // black, semi-transparent
    for (int i = 0; i < 256; i++)
        clut8[i] = c555(i, i >> 3, 7 + i / 64) | (i % 7 == 3 ? 0x8000 : 0);
    clut8[0] = 0x0000;
    clut8[1] = 0x8000;
    for (int i = 0; i < 16; i++)
        p.vram.at(0 + i, 480) = clut4[i];
    for (int i = 0; i < 256; i++)
        p.vram.at(0 + i, 481) = clut8[i];
    for (int v = 0; v < PAGE_H; v++) {
        for (int u = 0; u < PAGE_W; u++) {
            const int i4 = (u + 3 * v) & 15;
            p.vram.at(64 + u / 4, v) |= (uint16_t)(i4 << (4 * (u & 3)));
            p.texel[0][v][u] = clut4[i4];
            const int i8 = (u == 1 && v == 0) ? 1 : (u * 37 + v * 11) & 255;
            p.vram.at(128 + u / 2, v) |= (uint16_t)(i8 << (8 * (u & 1)));
            p.texel[1][v][u] = clut8[i8];
            uint16_t w = c555(2 * u, 8 * v, 31 - u) | ((u + v) % 3 == 0 ? 0x8000 : 0);
            if (u == 0 && v == 0) w = 0x0000;
            if (u == 1 && v == 0) w = 0x8000;
            p.vram.at(192 + u, v) = w;
            p.texel[2][v][u] = w;
        }
    }
    return p;
}

// The texel's colour bytes and alpha (0.5 for the semi-transparency bit) as decode555 gives
// them; word 0 draws nothing.
struct Texel {
    int r, g, b, a;
};
Texel texel_bytes(uint16_t w)
{
    return {byte5(w & 31), byte5((w >> 5) & 31), byte5((w >> 10) & 31), (w & 0x8000) ? 128 : 255};
}

void expect_pixel(const uint8_t *px, int r, int g, int b, int a, int tol, const std::string &where)
{
    EXPECT_NEAR(px[0], r, tol) << where;
    EXPECT_NEAR(px[1], g, tol) << where;
    EXPECT_NEAR(px[2], b, tol) << where;
    EXPECT_NEAR(px[3], a, a == 128 ? 1 : tol) << where;
}

std::string at_str(uint32_t x, uint32_t y)
{
    return "pixel " + std::to_string(x) + "," + std::to_string(y);
}

// A page drawn one texel per pixel: texel coordinates 0..16 across, 0..4 down.
std::vector<rhi_vertex> page_quad(uint32_t rgba, float z = 0.5f)
{
    std::vector<rhi_vertex> v;
    pixel_quad(v, PAGE_W, PAGE_H, 0, 0, PAGE_W, PAGE_H, z, 0, 0, PAGE_W, PAGE_H, rgba);
    return v;
}

} // namespace

// psx_sample.frag: 4- and 8-bit texels through their CLUT, 15-bit ones direct; word 0 is not
// drawn, 0x8000 is black at alpha 0.5; a white vertex colour leaves the texel as it is.
TEST(ShaderPixel, VramTexelsThroughClut)
{
    with_device(16, 16, [](rhi_device *dev) {
        const Pages pages = make_pages();
        rhi_texture *vram = upload_vram(dev, pages.vram);
        rhi_pipeline_desc d = desc("psx_sample.vert.spv", "psx_sample.frag.spv");
        d.uses_set[0] = 1;
        d.push_constant_size = sizeof(PsxMaterial);
        rhi_pipeline *p = pipeline(dev, d);
        const char *names[3] = {"vram-4bit-clut", "vram-8bit-clut", "vram-15bit-direct"};
        int discarded = 0, half = 0;
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(names[k]);
            const Picture pic = draw(dev, p, page_quad(rgba8(255, 255, 255, 255)), PAGE_W,
                                     PAGE_H, names[k], [&] {
                                         rhi_bind_texture(dev, vram, 0);
                                         rhi_push_constants(dev, &pages.material[k],
                                                            sizeof(PsxMaterial));
                                     }, CLEAR_NONE);
            if (pic.px.empty()) continue;
            for (uint32_t y = 0; y < PAGE_H; y++)
                for (uint32_t x = 0; x < PAGE_W; x++) {
                    const uint16_t w = pages.texel[k][y][x];
                    if (w == 0) {
                        discarded++;
                        expect_pixel(pic.at(x, y), 0, 0, 0, 0, 0, at_str(x, y) + " (word 0)");
                        continue;
                    }
                    if (w == 0x8000) half++;
                    const Texel t = texel_bytes(w);
                    expect_pixel(pic.at(x, y), t.r, t.g, t.b, t.a, 0, at_str(x, y));
                }
        }
        EXPECT_GE(discarded, 3); // every page has a transparent texel
        EXPECT_GE(half, 3);      // and a semi-transparent black one
        rhi_wait_idle(dev);
        rhi_destroy_pipeline(dev, p);
        rhi_destroy_texture(dev, vram);
    });
}

// psx_scene.frag: the console's modulation (vertex colour 128 leaves the texel unchanged),
// STP_SELECT splitting a page of mixed texels, NOTEX drawing mid-grey.
TEST(ShaderPixel, SceneTexelModulationStpAndNotex)
{
    with_device(16, 16, [](rhi_device *dev) {
        const Pages pages = make_pages();
        rhi_texture *vram = upload_vram(dev, pages.vram);
        const struct {
            const char *name;
            int page;       // 0 4-bit, 1 8-bit, 2 15-bit
            int colour;     // vertex colour, all three channels
            uint32_t stp;   // STP_SELECT
            int notex;
        } cases[] = {
            {"scene-colour128-4bit", 0, 128, 0, 0},  {"scene-colour128-8bit", 1, 128, 0, 0},
            {"scene-colour128-15bit", 2, 128, 0, 0}, {"scene-colour64-halves", 2, 64, 0, 0},
            {"scene-colour255-doubles", 2, 255, 0, 0},
            {"scene-stp1-opaque-only", 2, 128, 1, 0}, {"scene-stp2-semi-only", 2, 128, 2, 0},
            {"scene-stp1-8bit", 1, 128, 1, 0},       {"scene-stp2-4bit", 0, 128, 2, 0},
            {"scene-notex-grey", 2, 128, 0, 1},      {"scene-notex-4bit", 0, 128, 0, 1},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            rhi_pipeline_desc d = desc("psx_scene.vert.spv", "psx_scene.frag.spv");
            d.uses_set[0] = 1;
            d.push_constant_size = sizeof(SceneMaterial);
            d.stp_select = c.stp;
            Constants constants;
            constants.notex = c.notex;
            rhi_pipeline *p = pipeline(dev, d, constants);
            const uint8_t col = (uint8_t)c.colour;
            const Picture pic = draw(dev, p, page_quad(rgba8(col, col, col, 255)), PAGE_W, PAGE_H,
                                     c.name, [&] {
                                         rhi_bind_texture(dev, vram, 0);
                                         const SceneMaterial m = {pages.material[c.page], 1, 1};
                                         rhi_push_constants(dev, &m, sizeof m);
                                     }, CLEAR_NONE);
            rhi_destroy_pipeline(dev, p);
            if (pic.px.empty()) continue;
            for (uint32_t y = 0; y < PAGE_H; y++)
                for (uint32_t x = 0; x < PAGE_W; x++) {
                    const uint16_t w = pages.texel[c.page][y][x];
                    const bool semi = (w & 0x8000) != 0;
                    const bool drawn =
                        w != 0 && !(c.stp == 1 && semi) && !(c.stp == 2 && !semi);
                    if (!drawn) {
                        expect_pixel(pic.at(x, y), 0, 0, 0, 0, 0, at_str(x, y) + " discarded");
                        continue;
                    }
                    Texel t = texel_bytes(w);
                    if (c.notex) t.r = t.g = t.b = 128;
                    // texel x colour x 255/128, clamped
                    auto mod = [&](int b) {
                        const double v = b / 255.0 * (c.colour / 255.0) * 1.9921875;
                        return (int)std::lround(std::min(v, 1.0) * 255.0);
                    };
                    expect_pixel(pic.at(x, y), mod(t.r), mod(t.g), mod(t.b), t.a,
                                 c.colour == 128 ? 0 : 1, at_str(x, y));
                }
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, vram);
    });
}

// Where the scene programs take a pixel's texel and gouraud colour: from the console pixel's
// top-left corner, the coordinate rounded to the nearest texel, a rectangle reaching the page's
// end one texel per pixel, the coordinate wrapping inside its 256-texel page; at twice the
// resolution (one console pixel two target pixels across and down) the same console pixel shows
// the same texel, a sprite one texel per console pixel. The VRAM row at (768, 0) holds 256
// 15-bit texels, texel i with red i & 31, green i >> 5 and blue 1.
TEST(ShaderPixel, SceneTexelAndColourWhereTheConsoleTakesThem)
{
    with_device(16, 16, [](rhi_device *dev) {
        Vram vram;
        for (int i = 0; i < 256; i++) vram.at(768 + i, 0) = c555(i & 31, i >> 5, 1);
        rhi_texture *image = upload_vram(dev, vram);
        const PsxMaterial row = {768, 0, 0, 0, 16};
        struct Probe {
            int x, texel; // console pixel of row 0; the texel all its samples show
        };
        const struct {
            const char *name;
            int scale;         // target pixels per console pixel
            int width;         // console pixels across, one row
            float u0, u1;      // texel coordinate at the left and right edge
            std::vector<Probe> probes;
        } cases[] = {
            {"texel-ramp-16", 1, 16, 1, 2, {{0, 1}, {7, 1}, {8, 2}, {15, 2}}},
            {"texel-ramp-4", 1, 4, 1, 2, {{0, 1}, {1, 1}, {2, 2}, {3, 2}}},
            {"texel-ramp-16-2x", 2, 16, 1, 2, {{0, 1}, {7, 1}, {9, 2}, {15, 2}}},
            {"texel-sprite", 1, 12, 20, 32, {{0, 20}, {5, 25}, {11, 31}}},
            {"texel-sprite-2x", 2, 12, 20, 32, {{0, 20}, {5, 25}, {11, 31}}},
            // A sprite to the page's end (its coordinates run to 256), and a polygon to 255.
            {"texel-page-end", 1, 256, 0, 256, {{0, 0}, {128, 128}, {200, 200}, {255, 255}}},
            {"texel-page-end-2x", 2, 128, 128, 256, {{0, 128}, {64, 192}, {127, 255}}},
            {"texel-polygon-to-255", 1, 256, 0, 255,
             {{127, 127}, {128, 128}, {129, 128}, {255, 254}}},
            {"texel-wraps-in-page", 1, 12, 250, 262, {{0, 250}, {5, 255}, {6, 0}, {11, 5}}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            rhi_pipeline_desc d = desc("psx_scene.vert.spv", "psx_scene.frag.spv");
            d.uses_set[0] = 1;
            d.push_constant_size = sizeof(SceneMaterial);
            rhi_pipeline *p = pipeline(dev, d);
            const uint32_t w = (uint32_t)(c.width * c.scale), h = (uint32_t)c.scale;
            std::vector<rhi_vertex> quad;
            pixel_quad(quad, w, h, 0, 0, (float)w, (float)h, 0.5f, c.u0, 0, c.u1, 0,
                       rgba8(128, 128, 128, 255));
            const SceneMaterial m = {row, (float)c.scale, (float)c.scale};
            const Picture pic = draw(dev, p, quad, w, h, c.name, [&] {
                rhi_bind_texture(dev, image, 0);
                rhi_push_constants(dev, &m, sizeof m);
            }, CLEAR_NONE);
            rhi_destroy_pipeline(dev, p);
            if (pic.px.empty()) continue;
            for (const Probe &pr : c.probes)
                for (int sy = 0; sy < c.scale; sy++)
                    for (int sx = 0; sx < c.scale; sx++) {
                        const uint32_t x = (uint32_t)(pr.x * c.scale + sx), y = (uint32_t)sy;
                        expect_pixel(pic.at(x, y), byte5(pr.texel & 31), byte5(pr.texel >> 5),
                                     byte5(1), 255, 0, at_str(x, y) + " console pixel " +
                                                           std::to_string(pr.x));
                    }
        }

        // Gouraud: 64 x 64 console pixels, red, green / blue, white at the corners; a vertex's
        // own pixel (its top-left sample at twice the resolution) has the vertex's colour. The
        // textured program takes its colour there too: texel 31 (red 31) under red 128 at the
        // top-left vertex and black at the others shows red 31 there.
        for (int scale = 1; scale <= 2; scale++) {
            const std::string tex_name = "textured-gouraud-" + std::to_string(scale) + "x";
            SCOPED_TRACE(tex_name);
            rhi_pipeline_desc td = desc("psx_scene.vert.spv", "psx_scene.frag.spv");
            td.uses_set[0] = 1;
            td.push_constant_size = sizeof(SceneMaterial);
            rhi_pipeline *tp = pipeline(dev, td);
            const uint32_t tn = (uint32_t)(16 * scale);
            const uint32_t black = rgba8(0, 0, 0, 255);
            const rhi_vertex ta = sv(-1, 1, 0.5f, 31, 0, rgba8(128, 0, 0, 255)),
                             tb = sv(1, 1, 0.5f, 31, 0, black), tc = sv(1, -1, 0.5f, 31, 0, black),
                             tdd = sv(-1, -1, 0.5f, 31, 0, black);
            const SceneMaterial m = {row, (float)scale, (float)scale};
            const Picture tpic = draw(dev, tp, {ta, tb, tc, ta, tc, tdd}, tn, tn, tex_name, [&] {
                rhi_bind_texture(dev, image, 0);
                rhi_push_constants(dev, &m, sizeof m);
            }, CLEAR_NONE);
            rhi_destroy_pipeline(dev, tp);
            if (!tpic.px.empty())
                expect_pixel(tpic.at(0, 0), 255, 0, 0, 255, 0, "the red vertex's pixel");

            const std::string name = "gouraud-corners-" + std::to_string(scale) + "x";
            SCOPED_TRACE(name);
            rhi_pipeline *p = pipeline(dev, desc("quad.vert.spv", "quad.frag.spv"));
            const uint32_t n = (uint32_t)(64 * scale);
            const rhi_vertex a = sv(-1, 1, 0.5f, 0, 0, rgba8(248, 0, 0, 255)),
                             b = sv(1, 1, 0.5f, 0, 0, rgba8(0, 248, 0, 255)),
                             c = sv(1, -1, 0.5f, 0, 0, rgba8(248, 248, 248, 255)),
                             d = sv(-1, -1, 0.5f, 0, 0, rgba8(0, 0, 248, 255));
            const Picture pic = draw(dev, p, {a, b, c, a, c, d}, n, n, name, [] {}, CLEAR_NONE);
            rhi_destroy_pipeline(dev, p);
            if (pic.px.empty()) continue;
            const uint32_t last = (uint32_t)(63 * scale);
            expect_pixel(pic.at(0, 0), 248, 0, 0, 255, 0, "the red vertex's pixel");
            // One console pixel in from the other corners: 63/64 of the way to them.
            expect_pixel(pic.at(last, 0), 4, 244, 0, 255, 1, "next to the green vertex");
            expect_pixel(pic.at(0, last), 4, 0, 244, 255, 1, "next to the blue vertex");
            expect_pixel(pic.at(last, last), 248, 244, 244, 255, 1, "next to the white vertex");
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, image);
    });
}

// AFFINE_UV: a quad whose right edge lies four times as far as its left edge (true w 1 and 4)
// maps its texels perspective-correctly by default, linearly across the screen with the switch.
TEST(ShaderPixel, AffineUvChangesALeaningQuad)
{
    with_device(16, 16, [](rhi_device *dev) {
        const Pages pages = make_pages();
        rhi_texture *vram = upload_vram(dev, pages.vram);
        const uint32_t W = 64, H = 4;
        std::vector<rhi_vertex> quad;
        // Row 2 of the 15-bit page: texel u has red 2u.
        pixel_quad(quad, W, H, 0, 0, W, H, 0.5f, 0, 2.25f, 16, 2.75f, rgba8(128, 128, 128, 255),
                   1.0f, 4.0f);
        for (int affine = 0; affine < 2; affine++) {
            SCOPED_TRACE(affine ? "affine" : "perspective");
            rhi_pipeline_desc d = desc("psx_scene.vert.spv", "psx_scene.frag.spv");
            d.uses_set[0] = 1;
            d.push_constant_size = sizeof(SceneMaterial);
            Constants constants;
            constants.affine_uv = affine;
            rhi_pipeline *p = pipeline(dev, d, constants);
            const Picture pic =
                draw(dev, p, quad, W, H, affine ? "affine-uv-on" : "affine-uv-off", [&] {
                    rhi_bind_texture(dev, vram, 0);
                    const SceneMaterial m = {pages.material[2], 1, 1};
                    rhi_push_constants(dev, &m, sizeof m);
                }, CLEAR_NONE);
            rhi_destroy_pipeline(dev, p);
            if (pic.px.empty()) continue;
            int differs = 0;
            // A pixel shows the texel nearest to the coordinate at its top-left corner.
            for (uint32_t x = 0; x < W; x++) {
                const double s = (double)x / W;
                const double u_affine = 16 * s, u_persp = 16 * s / (4 - 3 * s);
                const double u = affine ? u_affine : u_persp;
                if (std::lround(u_affine) != std::lround(u_persp)) differs++;
                const double frac = u - std::floor(u);
                if (std::fabs(frac - 0.5) < 0.02) continue; // on a texel edge
                const long texel = std::lround(u);
                if (texel >= 16) continue; // past the page's last texel
                for (uint32_t y = 0; y < H; y++) {
                    const int red5 = pic.at(x, y)[0] >> 3;
                    EXPECT_EQ(red5, 2 * texel) << at_str(x, y) << " u " << u;
                }
            }
            EXPECT_GT(differs, W / 2); // the two mappings disagree over most of the quad
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, vram);
    });
}

namespace {

// The occlusion downsample of a depth target of sw x sh into gw x gh cells; the 24-bit values.
std::vector<uint32_t> downsample(rhi_device *dev, rhi_texture *depth_rt, uint32_t sw, uint32_t sh,
                                 uint32_t gw, uint32_t gh, const std::string &name)
{
    rhi_pipeline_desc d = desc("psx_sample.vert.spv", "occl_downsample.frag.spv");
    d.uses_set[0] = 1;
    d.push_constant_size = 16;
    rhi_pipeline *p = pipeline(dev, d);
    const int32_t pc[4] = {(int32_t)gw, (int32_t)gh, (int32_t)sw, (int32_t)sh};
    std::vector<rhi_vertex> quad;
    pixel_quad(quad, gw, gh, 0, 0, gw, gh, 0, 0, 0, 1, 1, rgba8(255, 255, 255, 255));
    const Picture pic = draw(dev, p, quad, gw, gh, name, [&] {
        rhi_bind_target_depth_set(dev, depth_rt, 0);
        rhi_push_constants(dev, pc, sizeof pc);
    }, CLEAR_NONE);
    rhi_destroy_pipeline(dev, p);
    std::vector<uint32_t> q;
    for (uint32_t y = 0; y < pic.h; y++)
        for (uint32_t x = 0; x < pic.w; x++) {
            const uint8_t *c = pic.at(x, y);
            EXPECT_EQ(c[3], 255);
            q.push_back((uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2]);
        }
    return q;
}

uint32_t depth24(double d) { return (uint32_t)(std::min(std::max(d, 0.0), 1.0) * 16777215 + 0.5); }

} // namespace

// The scene transform's depth in both DEPTH_AFFINE forms (and with AFFINE_UV, whose position has
// w 1), read back through occl_downsample's 24-bit encoding one cell per pixel: the stored depth
// z clamped to 0.9999, or (vz - 1) / vz of the decoded view depth vz (at least 1).
TEST(ShaderPixel, SceneDepthInBothFormsThroughTheDownsample)
{
    with_device(16, 16, [](rhi_device *dev) {
        const Pages pages = make_pages();
        rhi_texture *vram = upload_vram(dev, pages.vram);
        // The last column is left at the cleared depth 1, the farthest there is.
        const float zs[] = {0.0f, 0.00005f, 0.1f, 0.25f, 0.5f, 0.8f, 0.9999f, 1.0f, -1.0f};
        const uint32_t N = sizeof zs / sizeof zs[0];
        std::vector<rhi_vertex> cols;
        for (uint32_t k = 0; k + 1 < N; k++) // texel (2, 2): opaque
            pixel_quad(cols, N, 1, (float)k, 0, (float)k + 1, 1, zs[k], 2.0f, 2.0f, 2.0f, 2.0f,
                       rgba8(128, 128, 128, 255), 0, 0);
        for (int form = 0; form < 4; form++) {
            const int depth_affine = form & 1, affine_uv = form >> 1;
            const std::string name = std::string("depth-") +
                                     (depth_affine ? "affine" : "stored") +
                                     (affine_uv ? "-affine-uv" : "");
            SCOPED_TRACE(name);
            rhi_pipeline_desc d = desc("psx_scene.vert.spv", "psx_scene.frag.spv");
            d.uses_set[0] = 1;
            d.push_constant_size = sizeof(SceneMaterial);
            d.depth_test = 1;
            d.depth_always = 1;
            Constants constants;
            constants.depth_affine = depth_affine;
            constants.affine_uv = affine_uv;
            rhi_pipeline *p = pipeline(dev, d, constants);
            rhi_texture *rt = rhi_create_render_target_sampled_depth(dev, N, 1);
            rhi_buffer *vb = vertex_buffer(dev, cols);
            ASSERT_TRUE(p && rt && vb);
            target_frame(dev, rt, CLEAR_NONE, [&] {
                rhi_bind_pipeline(dev, p);
                rhi_bind_vertex_buffer(dev, vb);
                rhi_bind_texture(dev, vram, 0);
                const SceneMaterial m = {pages.material[2], 1, 1};
                rhi_push_constants(dev, &m, sizeof m);
                rhi_draw(dev, (uint32_t)cols.size(), 0);
            });
            read(dev, rt, name + "-colour");
            const std::vector<uint32_t> q = downsample(dev, rt, N, 1, N, 1, name);
            ASSERT_EQ(q.size(), N);
            for (uint32_t k = 0; k < N; k++) {
                const double z = std::min(std::max((double)zs[k], 0.0), 0.9999);
                const double vz = std::max(4096 * z / std::max(1 - z, 1e-6), 1.0);
                const double want = zs[k] < 0 ? 1.0 : depth_affine ? (vz - 1) / vz : z;
                EXPECT_NEAR((double)q[k], (double)depth24(want), 2.0) << "z " << zs[k];
            }
            rhi_wait_idle(dev);
            rhi_destroy_buffer(dev, vb);
            rhi_destroy_texture(dev, rt);
            rhi_destroy_pipeline(dev, p);
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, vram);
    });
}

// occl_downsample with a 640-pixel viewport over 64 cells: each cell takes the farthest depth
// of its own 10 columns. Cell k holds one far column at 10k + (k mod 10), so a cell reading
// 9 or 11 columns misses its own or picks up its neighbour's.
TEST(ShaderPixel, OcclusionDownsampleReadsTenColumnsPerCell)
{
    with_device(16, 16, [](rhi_device *dev) {
        const uint32_t PVW = 640, PVH = 2, GW = 64;
        std::vector<rhi_vertex> v;
        pixel_quad(v, PVW, PVH, 0, 0, PVW, PVH, 0.05f, 0, 0, 0, 0, rgba8(40, 40, 40, 255));
        std::vector<double> far(GW);
        for (uint32_t k = 0; k < GW; k++) {
            far[k] = 0.1 + 0.012 * k;
            const float col = (float)(10 * k + k % 10);
            pixel_quad(v, PVW, PVH, col, 0, col + 1, 1, (float)far[k], 0, 0, 0, 0,
                       rgba8(255, 255, 255, 255));
        }
        rhi_pipeline_desc d = desc("quad.vert.spv", "quad.frag.spv");
        d.depth_test = 1;
        d.depth_always = 1;
        rhi_pipeline *p = pipeline(dev, d);
        rhi_texture *rt = rhi_create_render_target_sampled_depth(dev, PVW, PVH);
        rhi_buffer *vb = vertex_buffer(dev, v);
        ASSERT_TRUE(p && rt && vb);
        target_frame(dev, rt, CLEAR_NONE, [&] {
            rhi_bind_pipeline(dev, p);
            rhi_bind_vertex_buffer(dev, vb);
            rhi_draw(dev, (uint32_t)v.size(), 0);
        });
        read(dev, rt, "occl-source-640");
        const std::vector<uint32_t> q = downsample(dev, rt, PVW, PVH, GW, 1, "occl-grid-64");
        ASSERT_EQ(q.size(), GW);
        for (uint32_t k = 0; k < GW; k++)
            EXPECT_NEAR((double)q[k], (double)depth24((float)far[k]), 2.0) << "cell " << k;
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, vb);
        rhi_destroy_texture(dev, rt);
        rhi_destroy_pipeline(dev, p);
    });
}

namespace {

std::vector<uint32_t> read_words(const char *path)
{
    const std::string bytes = test_read_file(path);
    std::vector<uint32_t> w(bytes.size() / 4);
    if (!w.empty()) memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

// One case of the key helpers: the helper's number, its arguments, the result.
enum Helper {
    KEY_FROM_STORED,
    KEY_BUCKET,
    PKEY_IS,
    PKEY_SLOT,
    AKEY_CONTEST,
    AURA_LOSES,
    KEY_LOSES,
    RANK_LOSES
};
struct KeyCase {
    const char *what;
    Helper helper;
    float a[4];
    float b[3];
    uint32_t want; // 16777215 for "no key"
};

const float NOK = 1e30f; // no key at the pixel
const uint32_t NO_KEY = 16777215;
const int ACTOR = 1, TRUESCOPE = 2, SLOTS = 4;

} // namespace

// The shared key helpers, evaluated by a probe program that includes the shared file, on cases
// worked out by hand from the key rules.
TEST(ShaderPixel, KeyHelpersThroughAProbeProgram)
{
    const KeyCase cases[] = {
        // stored key s back to a view depth 4096 s / (1 - s); 0.999999 and up: no key
        {"stored 0.5", KEY_FROM_STORED, {0.5f}, {}, 4096},
        {"stored 0", KEY_FROM_STORED, {0.0f}, {}, 0},
        {"stored 0.75", KEY_FROM_STORED, {0.75f}, {}, 12288},
        {"stored 0.999999: no key", KEY_FROM_STORED, {0.999999f}, {}, NO_KEY},
        {"stored 1: no key", KEY_FROM_STORED, {1.0f}, {}, NO_KEY},
        // 128-unit buckets, widened by (t + 4096)^2 / 2^35
        {"bucket of 0", KEY_BUCKET, {0}, {}, 0},
        {"bucket of 127", KEY_BUCKET, {127}, {}, 0},
        {"bucket of 128", KEY_BUCKET, {128}, {}, 1},
        {"bucket of 1000043: widened past 7812", KEY_BUCKET, {1000043}, {}, 7813},
        // slot-coded keys: 0 < s <= 4.1955e-5, slot (s - 1e-6) / 1e-8 rounded
        {"0 is no slot key", PKEY_IS, {0}, {}, 0},
        {"1e-6 is a slot key", PKEY_IS, {1e-6f}, {}, 1},
        {"the largest slot key", PKEY_IS, {4.1955e-5f}, {}, 1},
        {"4.2e-5 is a depth", PKEY_IS, {4.2e-5f}, {}, 0},
        {"negative is no slot key", PKEY_IS, {-1e-6f}, {}, 0},
        {"slot of 1e-6", PKEY_SLOT, {1e-6f}, {}, 0},
        {"slot of 1.05e-6", PKEY_SLOT, {1.05e-6f}, {}, 5},
        {"slot of 4e-6", PKEY_SLOT, {4e-6f}, {}, 300},
        {"slot of 4.1e-5", PKEY_SLOT, {4.1e-5f}, {}, 4000},
        // the actor key in a contest: a slot key never wins on depth
        {"slot-coded actor key", AKEY_CONTEST, {2e-6f}, {}, NO_KEY},
        {"depth actor key", AKEY_CONTEST, {0.5f}, {}, 4096},
        // aura: the actor key's slot (or bucket) against floor(own key / 128)
        {"aura slot 10 against own slot 10", AURA_LOSES, {1.1e-6f, 1280}, {}, 1},
        {"aura slot 10 against own slot 9", AURA_LOSES, {1.1e-6f, 1279}, {}, 0},
        {"aura depth 4096 (bucket 32) against slot 32", AURA_LOSES, {0.5f, 4096}, {}, 1},
        {"aura depth 4096 against slot 31", AURA_LOSES, {0.5f, 4095}, {}, 0},
        {"no aura key", AURA_LOSES, {1.0f, 1e6f}, {}, 0},
        // key_loses, unkeyed fragments (koff 0): a = (tkey, akey, mkey, own), b = (koff, flags)
        {"terrain key 900 in front of own 1000 - 64", KEY_LOSES, {900, NOK, NOK, 1000},
         {0, TRUESCOPE}, 1},
        {"terrain key 940 behind own - 64", KEY_LOSES, {940, NOK, NOK, 1000}, {0, TRUESCOPE}, 0},
        {"actor key counts without true scope", KEY_LOSES, {NOK, 900, NOK, 1000}, {0, 0}, 1},
        {"actor key ignored with true scope", KEY_LOSES, {NOK, 900, NOK, 1000}, {0, TRUESCOPE},
         0},
        {"moby key 2000 inside own + 1024", KEY_LOSES, {NOK, NOK, 2000, 1000}, {0, TRUESCOPE}, 1},
        {"moby key 2100 past own + 1024", KEY_LOSES, {NOK, NOK, 2100, 1000}, {0, TRUESCOPE}, 0},
        // keyed fragments: band = koff - 0.5 - 64
        {"terrain key in front of the band", KEY_LOSES, {900, NOK, NOK, 1000}, {1000.5f, TRUESCOPE},
         1},
        {"terrain key behind the band", KEY_LOSES, {940, NOK, NOK, 1000}, {1000.5f, TRUESCOPE}, 0},
        {"actor with true scope: akey in the band and before own - 64", KEY_LOSES,
         {NOK, 900, NOK, 1000}, {1000.5f, ACTOR | TRUESCOPE}, 1},
        {"actor with true scope: akey not before own - 64", KEY_LOSES, {NOK, 900, NOK, 950},
         {1000.5f, ACTOR | TRUESCOPE}, 0},
        {"non-actor without true scope: akey in the band", KEY_LOSES, {NOK, 900, NOK, 1000},
         {1000.5f, 0}, 1},
        {"non-actor with true scope: akey ignored", KEY_LOSES, {NOK, 900, NOK, 1000},
         {1000.5f, TRUESCOPE}, 0},
        {"non-actor with true scope: moby key inside own + 1024", KEY_LOSES,
         {NOK, NOK, 1500, 1000}, {1000.5f, TRUESCOPE}, 1},
        {"non-actor with true scope: moby key past own + 1024", KEY_LOSES,
         {NOK, NOK, 3000, 1000}, {1000.5f, TRUESCOPE}, 0},
        {"actor: moby key not tested", KEY_LOSES, {NOK, NOK, 1500, 1000},
         {1000.5f, ACTOR | TRUESCOPE}, 0},
        // slot contest: bucket(tkey) against floor((koff - 0.5) / 128) = 10
        {"slot contest: actor loses to its own bucket", KEY_LOSES, {1280, NOK, NOK, 1000},
         {1280.5f, ACTOR | TRUESCOPE | SLOTS}, 1},
        {"slot contest: others only to a nearer bucket", KEY_LOSES, {1280, NOK, NOK, 1000},
         {1280.5f, TRUESCOPE | SLOTS}, 0},
        {"slot contest: nearer bucket", KEY_LOSES, {1270, NOK, NOK, 1000},
         {1280.5f, TRUESCOPE | SLOTS}, 1},
        {"slot contest: bucket 9 loses though behind the band", KEY_LOSES,
         {1230, NOK, NOK, 1000}, {1280.5f, TRUESCOPE | SLOTS}, 1},
        {"no slot contest: the same key behind the band", KEY_LOSES, {1230, NOK, NOK, 1000},
         {1280.5f, TRUESCOPE}, 0},
        // rank: stored rank 300, order 3, depth 1000; a = the texel, b = (rank, order, own)
        {"lower rank, same order, depth within 384", RANK_LOSES,
         {44 / 255.f, 1 / 255.f, 3 / 255.f, 1000 / 32640.f}, {200, 3, 1000}, 1},
        {"depth 383 away", RANK_LOSES, {44 / 255.f, 1 / 255.f, 3 / 255.f, 1000 / 32640.f},
         {200, 3, 1383}, 1},
        {"depth 500 away", RANK_LOSES, {44 / 255.f, 1 / 255.f, 3 / 255.f, 1000 / 32640.f},
         {200, 3, 1500}, 0},
        {"another order", RANK_LOSES, {44 / 255.f, 1 / 255.f, 3 / 255.f, 1000 / 32640.f},
         {200, 4, 1000}, 0},
        {"the same rank", RANK_LOSES, {44 / 255.f, 1 / 255.f, 3 / 255.f, 1000 / 32640.f},
         {300, 3, 1000}, 0},
        {"one rank lower", RANK_LOSES, {44 / 255.f, 1 / 255.f, 3 / 255.f, 1000 / 32640.f},
         {299, 3, 1000}, 1},
    };
    const uint32_t N = sizeof cases / sizeof cases[0];
    ASSERT_LE(N, 64u);
    struct {
        float a[64][4];
        float b[64][4];
    } block = {};
    for (uint32_t i = 0; i < N; i++) {
        memcpy(block.a[i], cases[i].a, sizeof cases[i].a);
        memcpy(block.b[i], cases[i].b, sizeof cases[i].b);
        block.b[i][3] = (float)cases[i].helper;
    }
    const std::vector<uint32_t> words = read_words(TD_KEY_PROBE_SPV);
    ASSERT_FALSE(words.empty()) << TD_KEY_PROBE_SPV;
    with_device(16, 16, [&](rhi_device *dev) {
        rhi_pipeline_desc d = desc("postfx_fs.vert.spv", "key_helpers_probe.frag.spv");
        d.fullscreen = 1;
        rhi_pipeline *p =
            rhi_create_pipeline_spirv(dev, &d, nullptr, 0, words.data(), words.size());
        rhi_ubo *u = rhi_create_ubo(dev, sizeof block, 2);
        rhi_texture *rt = rhi_create_render_target(dev, N, 1);
        ASSERT_TRUE(p && u && rt);
        rhi_ubo_write(u, 0, &block, sizeof block);
        target_frame(dev, rt, CLEAR_NONE, [&] {
            rhi_bind_pipeline(dev, p);
            rhi_ubo_bind_pair(dev, u, 0, 1);
            rhi_draw(dev, 3, 0);
        });
        const Picture pic = read(dev, rt, "key-helpers");
        for (uint32_t i = 0; i < N && !pic.px.empty(); i++) {
            const uint8_t *c = pic.at(i, 0);
            const uint32_t got = (uint32_t)c[0] | (uint32_t)c[1] << 8 | (uint32_t)c[2] << 16;
            EXPECT_EQ(got, cases[i].want) << cases[i].what;
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, rt);
        rhi_destroy_ubo(dev, u);
        rhi_destroy_pipeline(dev, p);
    });
}

namespace {

// The untextured shadow decal's push block, 120 bytes.
struct DecalPC {
    float col[9];
    float cam_pos_up, ofx, ofy, h, ground_up, wall_height, steep_nup, mode, band, plat_eps,
        plat_slack, uax, ubx, vay, vby, pvw, pvh, fax, fbx, fay, fby;
};
static_assert(sizeof(DecalPC) == 120, "the decal push block is 120 bytes");

} // namespace

// shadow_decal.frag mode 0 over a prepass whose ground lies at view depth 1000 on the left and
// 3000 on the right; the decal lies at 2000. It is cut where the ground plus the band lies in
// front of it.
TEST(ShaderPixel, ShadowDecalModeZeroClipsToTheGround)
{
    with_device(16, 16, [](rhi_device *dev) {
        const uint32_t W = 16, H = 8;
        rhi_pipeline_desc pd = desc("prepass.vert.spv", "terrain_prepass.frag.spv");
        pd.depth_test = 1;
        rhi_pipeline *prepass = pipeline(dev, pd);
        rhi_pipeline_desc dd = desc("quad.vert.spv", "shadow_decal.frag.spv");
        dd.uses_set[0] = 1;
        dd.push_constant_size = sizeof(DecalPC);
        rhi_pipeline *decal = pipeline(dev, dd);
        rhi_texture *ground = rhi_create_render_target_sampled_depth(dev, W, H);
        std::vector<rhi_vertex> g;
        pixel_quad(g, W, H, 0, 0, W / 2, H, 0.5f, 0, 0, 0, 0, rgba8(255, 255, 255, 255), 1000,
                   1000);
        pixel_quad(g, W, H, W / 2, 0, W, H, 0.5f, 0, 0, 0, 0, rgba8(255, 255, 255, 255), 3000,
                   3000);
        rhi_buffer *gb = vertex_buffer(dev, g);
        ASSERT_TRUE(prepass && decal && ground && gb);
        target_frame(dev, ground, CLEAR_NONE, [&] {
            rhi_bind_pipeline(dev, prepass);
            rhi_bind_vertex_buffer(dev, gb);
            rhi_draw(dev, (uint32_t)g.size(), 0);
        });
        std::vector<rhi_vertex> quad;
        const float z = 2000.0f / (2000.0f + 4096.0f);
        pixel_quad(quad, W, H, 0, 0, W, H, z, 0, 0, 0, 0, rgba8(255, 255, 255, 255));
        const struct {
            const char *name;
            float band;
            bool left, right; // drawn
        } cases[] = {
            {"decal-band0", 0, false, true},
            {"decal-band1500", 1500, true, true},
            {"decal-band-1500", -1500, false, false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            DecalPC pc = {};
            pc.col[0] = pc.col[4] = pc.col[8] = 1;
            pc.h = 256;
            pc.band = c.band;
            pc.uax = 1.0f / W;
            pc.vay = 1.0f / H;
            pc.pvw = (float)W;
            pc.pvh = (float)H;
            pc.fax = pc.fay = 1;
            const Picture pic = draw(dev, decal, quad, W, H, c.name, [&] {
                rhi_bind_target_depth_set(dev, ground, 0);
                rhi_push_constants(dev, &pc, sizeof pc);
            }, CLEAR_NONE);
            for (uint32_t y = 0; y < pic.h; y++)
                for (uint32_t x = 0; x < pic.w; x++) {
                    const bool drawn = x < W / 2 ? c.left : c.right;
                    EXPECT_EQ(pic.at(x, y)[3], drawn ? 255 : 0) << at_str(x, y);
                }
        }
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, gb);
        rhi_destroy_texture(dev, ground);
        rhi_destroy_pipeline(dev, decal);
        rhi_destroy_pipeline(dev, prepass);
    });
}

// shadow_decal.frag mode 1 over a prepass with ground at view depth 1000 on the left and only
// the prepass's far quad on the right (no world triangle there); the decal at 2000 lies behind
// the ground and above it, so the left is cut, while the right, with no ground to be cut to,
// is drawn whole as the console draws it.
TEST(ShaderPixel, ShadowDecalWithoutGroundIsDrawnWhole)
{
    with_device(16, 16, [](rhi_device *dev) {
        const uint32_t W = 16, H = 8;
        rhi_pipeline_desc pd = desc("prepass.vert.spv", "terrain_prepass.frag.spv");
        pd.depth_test = 1;
        rhi_pipeline *prepass = pipeline(dev, pd);
        rhi_pipeline_desc dd = desc("quad.vert.spv", "shadow_decal.frag.spv");
        dd.uses_set[0] = 1;
        dd.push_constant_size = sizeof(DecalPC);
        rhi_pipeline *decal = pipeline(dev, dd);
        rhi_texture *ground = rhi_create_render_target_sampled_depth(dev, W, H);
        std::vector<rhi_vertex> g;
        pixel_quad(g, W, H, 0, 0, W, H, 0.999f, 0, 0, 0, 0, rgba8(0, 0, 0, 255));
        pixel_quad(g, W, H, 0, 0, W / 2, H, 0.5f, 0, 0, 0, 0, rgba8(255, 255, 255, 255), 1000,
                   1000);
        rhi_buffer *gb = vertex_buffer(dev, g);
        ASSERT_TRUE(prepass && decal && ground && gb);
        target_frame(dev, ground, CLEAR_NONE, [&] {
            rhi_bind_pipeline(dev, prepass);
            rhi_bind_vertex_buffer(dev, gb);
            rhi_draw(dev, (uint32_t)g.size(), 0);
        });
        std::vector<rhi_vertex> quad;
        const float z = 2000.0f / (2000.0f + 4096.0f);
        pixel_quad(quad, W, H, 0, 0, W, H, z, 0, 0, 0, 0, rgba8(255, 255, 255, 255));
        DecalPC pc = {};
        pc.col[0] = pc.col[4] = pc.col[8] = 1;
        pc.h = 256;
        pc.ofy = 1000; // every pixel looks up: the ground's points lie above the ground height
        pc.mode = 1;
        pc.uax = 1.0f / W;
        pc.vay = 1.0f / H;
        pc.pvw = (float)W;
        pc.pvh = (float)H;
        pc.fax = pc.fay = 1;
        const Picture pic = draw(dev, decal, quad, W, H, "decal-no-ground", [&] {
            rhi_bind_target_depth_set(dev, ground, 0);
            rhi_push_constants(dev, &pc, sizeof pc);
        }, CLEAR_NONE);
        for (uint32_t y = 0; y < pic.h; y++)
            for (uint32_t x = 0; x < pic.w; x++)
                EXPECT_EQ(pic.at(x, y)[3], x < W / 2 ? 0 : 255) << at_str(x, y);
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, gb);
        rhi_destroy_texture(dev, ground);
        rhi_destroy_pipeline(dev, decal);
        rhi_destroy_pipeline(dev, prepass);
    });
}

namespace {

// A w x h RGBA8 texture of the given texels.
rhi_texture *texture(rhi_device *dev, uint32_t w, uint32_t h, const std::vector<uint8_t> &rgba)
{
    rhi_texture *t = rhi_create_texture(dev, w, h);
    EXPECT_NE(t, nullptr);
    if (t) rhi_update_texture(dev, t, rgba.data());
    return t;
}

// A program of psx_sample.vert's outputs drawn over a whole w x h target from a texture at set
// 0, with an optional push block and vertex colour.
Picture over_texture(rhi_device *dev, const char *fs, rhi_texture *tex, uint32_t w, uint32_t h,
                     const void *push, uint32_t push_size, uint32_t rgba, const std::string &name)
{
    rhi_pipeline_desc d = desc("psx_sample.vert.spv", fs);
    d.uses_set[0] = 1;
    d.push_constant_size = push_size;
    rhi_pipeline *p = pipeline(dev, d);
    std::vector<rhi_vertex> quad;
    pixel_quad(quad, w, h, 0, 0, (float)w, (float)h, 0, 0, 0, 1, 1, rgba);
    const Picture pic = draw(dev, p, quad, w, h, name, [&] {
        rhi_bind_texture(dev, tex, 0);
        if (push_size) rhi_push_constants(dev, push, push_size);
    }, CLEAR_NONE);
    rhi_destroy_pipeline(dev, p);
    return pic;
}

} // namespace

// resolve.frag: ssaa 0 and 1 copy the source; ssaa 2 averages 2 x 2 blocks in linear light, so
// two black and two white texels give sRGB 188, not 128.
TEST(ShaderPixel, ResolveAveragesInLinearLight)
{
    with_device(16, 16, [](rhi_device *dev) {
        std::vector<uint8_t> src(8 * 4 * 4);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (uint8_t)(i % 4 == 3 ? 255 : (i * 37 + 11) & 255);
        rhi_texture *t = texture(dev, 8, 4, src);
        for (int32_t ssaa : {0, 1}) {
            SCOPED_TRACE(ssaa);
            const Picture pic = over_texture(dev, "resolve.frag.spv", t, 8, 4, &ssaa, 4,
                                             rgba8(255, 255, 255, 255),
                                             "resolve-ssaa" + std::to_string(ssaa));
            for (size_t i = 0; i < pic.px.size(); i++)
                EXPECT_NEAR(pic.px[i], src[i], 1) << "byte " << i;
        }
        // 2 x 2 blocks (grey levels, row-major within the block) and their resolved sRGB value
        const struct {
            uint8_t texels[4];
            int want;
        } blocks[] = {
            {{0, 255, 255, 0}, 188},     // linear mean 0.5
            {{255, 255, 255, 255}, 255}, // white stays
            {{128, 128, 128, 128}, 128}, // one level stays
            {{255, 0, 0, 0}, 137},       // linear 0.25
        };
        std::vector<uint8_t> four(8 * 2 * 4, 255);
        for (int b = 0; b < 4; b++)
            for (int j = 0; j < 4; j++) {
                const int x = 2 * b + (j & 1), y = j >> 1;
                for (int k = 0; k < 3; k++)
                    four[(y * 8 + x) * 4 + k] = blocks[b].texels[j];
            }
        rhi_texture *t2 = texture(dev, 8, 2, four);
        const int32_t two = 2;
        const Picture pic = over_texture(dev, "resolve.frag.spv", t2, 4, 1, &two, 4,
                                         rgba8(255, 255, 255, 255), "resolve-ssaa2");
        for (uint32_t b = 0; b < 4 && !pic.px.empty(); b++)
            expect_pixel(pic.at(b, 0), blocks[b].want, blocks[b].want, blocks[b].want, 255, 1,
                         "block " + std::to_string(b));
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, t);
        rhi_destroy_texture(dev, t2);
    });
}

// overlay_resolve.frag: the linear colours weighted by alpha, the alpha averaged over the block.
TEST(ShaderPixel, OverlayResolveWeightsByAlpha)
{
    with_device(16, 16, [](rhi_device *dev) {
        struct Px {
            uint8_t r, g, b, a;
        };
        const struct {
            const char *what;
            Px texels[4];
            Px want;
        } blocks[] = {
            {"red over three clear blue", {{255, 0, 0, 255}, {0, 0, 255, 0}, {0, 0, 255, 0},
                                           {0, 0, 255, 0}}, {255, 0, 0, 64}},
            {"two white, two black, all opaque", {{255, 255, 255, 255}, {0, 0, 0, 255},
                                                  {0, 0, 0, 255}, {255, 255, 255, 255}},
             {188, 188, 188, 255}},
            // white weight 1, black weight 0.5: linear 2/3, alpha 1.5 / 4
            {"white and half-clear black", {{255, 255, 255, 255}, {0, 0, 0, 128},
                                            {90, 90, 90, 0}, {90, 90, 90, 0}},
             {213, 213, 213, 96}},
            {"all clear", {{255, 255, 255, 0}, {9, 9, 9, 0}, {9, 9, 9, 0}, {9, 9, 9, 0}},
             {0, 0, 0, 0}},
        };
        const uint32_t N = sizeof blocks / sizeof blocks[0];
        std::vector<uint8_t> src(2 * N * 2 * 4);
        for (uint32_t b = 0; b < N; b++)
            for (int j = 0; j < 4; j++) {
                const uint32_t x = 2 * b + (j & 1), y = j >> 1;
                memcpy(&src[(y * 2 * N + x) * 4], &blocks[b].texels[j], 4);
            }
        rhi_texture *t = texture(dev, 2 * N, 2, src);
        const int32_t two = 2;
        const Picture pic = over_texture(dev, "overlay_resolve.frag.spv", t, N, 1, &two, 4,
                                         rgba8(255, 255, 255, 255), "overlay-resolve-ssaa2");
        for (uint32_t b = 0; b < N && !pic.px.empty(); b++) {
            const Px &w = blocks[b].want;
            expect_pixel(pic.at(b, 0), w.r, w.g, w.b, w.a, 1, blocks[b].what);
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, t);
    });
}

// freeze_overlay.frag: luminance with weights 0.5, 0.375, 0.125, less the colour's alpha, times
// the colour x 255/128. A colour of 64 halves it.
TEST(ShaderPixel, FreezeOverlayLuminanceWeights)
{
    with_device(16, 16, [](rhi_device *dev) {
        const std::vector<uint8_t> src = {255, 0, 0, 255, 0, 255, 0, 255,
                                          0, 0, 255, 255, 128, 128, 128, 255};
        rhi_texture *t = texture(dev, 4, 1, src);
        const struct {
            const char *name;
            uint8_t alpha; // subtracted from the luminance
            int want[4];   // red, green, blue, grey 128 texels
        } cases[] = {
            {"freeze-lum", 0, {64, 48, 16, 64}},
            {"freeze-lum-less-0.2", 51, {38, 22, 0, 38}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const Picture pic = over_texture(dev, "freeze_overlay.frag.spv", t, 4, 1, nullptr, 0,
                                             rgba8(64, 64, 64, c.alpha), c.name);
            for (uint32_t x = 0; x < 4 && !pic.px.empty(); x++)
                expect_pixel(pic.at(x, 0), c.want[x], c.want[x], c.want[x], 255, 1,
                             at_str(x, 0));
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, t);
    });
}

namespace {

// The post-effect engine block, 80 bytes.
struct EngineUbo {
    float td_time, td_alpha;
    uint32_t td_tick, td_present, td_canonical;
    float td_aspect;
    float td_resolution[2], td_window[2];
    float pad[2];
    float td_scene_rect[4], td_scene_grid[4];
};
static_assert(sizeof(EngineUbo) == 80, "the engine block is 80 bytes");

// postfx_fs.vert with psx_dither.frag over a w x h target from the texture.
Picture dither(rhi_device *dev, rhi_texture *tex, uint32_t w, uint32_t h, const EngineUbo &e,
               const std::string &name)
{
    rhi_pipeline_desc d = desc("postfx_fs.vert.spv", "psx_dither.frag.spv");
    d.fullscreen = 1;
    rhi_pipeline *p = pipeline(dev, d);
    rhi_ubo *u = rhi_create_ubo(dev, sizeof e, 2);
    rhi_texture *rt = rhi_create_render_target(dev, w, h);
    Picture pic;
    if (p && u && rt) {
        rhi_ubo_write(u, 0, &e, sizeof e);
        target_frame(dev, rt, CLEAR_NONE, [&] {
            rhi_bind_pipeline(dev, p);
            rhi_bind_texture(dev, tex, 0);
            rhi_ubo_bind_pair(dev, u, 0, 1);
            rhi_draw(dev, 3, 0);
            EXPECT_EQ(rhi_draw_count(dev), 1u);
        });
        pic = read(dev, rt, name);
    } else {
        ADD_FAILURE() << "no dither pipeline, block or target";
    }
    rhi_wait_idle(dev);
    rhi_destroy_texture(dev, rt);
    rhi_destroy_ubo(dev, u);
    rhi_destroy_pipeline(dev, p);
    return pic;
}

} // namespace

// psx_dither.frag: each pixel offset by the console's 4 x 4 matrix entry of its cell, then cut
// to 5 bits: 255 stays 31, 0 stays 0, and mid values split by their cell.
TEST(ShaderPixel, DitherByTheConsoleMatrix)
{
    const int D[16] = {-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2};
    // Columns 0-3: the mid colour (102, 107, 98); 4-5 white; 6-7 black.
    const uint32_t W = 8, H = 4;
    std::vector<uint8_t> src(W * H * 4, 255);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            uint8_t *p = &src[(y * W + x) * 4];
            const uint8_t mid[3] = {102, 107, 98};
            for (int k = 0; k < 3; k++)
                p[k] = x < 4 ? mid[k] : x < 6 ? 255 : 0;
        }
    with_device(16, 16, [&](rhi_device *dev) {
        rhi_texture *t = texture(dev, W, H, src);
        EngineUbo e = {};
        e.td_scene_rect[2] = e.td_scene_rect[3] = 1;
        e.td_scene_grid[0] = (float)W;
        e.td_scene_grid[1] = (float)H;
        e.td_scene_grid[2] = (float)H;
        const Picture pic = dither(dev, t, W, H, e, "dither-8x4");
        int split = 0;
        for (uint32_t y = 0; y < pic.h; y++)
            for (uint32_t x = 0; x < pic.w; x++) {
                const uint8_t *s = &src[(y * W + x) * 4];
                for (int k = 0; k < 3; k++) {
                    const int c8 = std::min(std::max(s[k] + D[(y & 3) * 4 + (x & 3)], 0), 255);
                    const int want5 = c8 / 8;
                    const int got = pic.at(x, y)[k];
                    EXPECT_EQ((int)std::lround(got * 31 / 255.0), want5)
                        << at_str(x, y) << " channel " << k << " byte " << got;
                    EXPECT_NEAR(got, (int)std::lround(want5 * 255 / 31.0), 1) << at_str(x, y);
                    if (x < 4 && want5 != s[k] / 8) split++;
                }
                if (x >= 4) {
                    EXPECT_EQ(pic.at(x, y)[0], x < 6 ? 255 : 0) << at_str(x, y);
                }
                EXPECT_EQ(pic.at(x, y)[3], 255);
            }
        EXPECT_GT(split, 0); // some cells cross a 5-bit step
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, t);
    });
}

// postfx_fs.vert: one triangle of three vertices covers every pixel of a target of any shape.
TEST(ShaderPixel, PostEffectTriangleCoversTheTarget)
{
    with_device(16, 16, [](rhi_device *dev) {
        const std::vector<uint8_t> white(4 * 4 * 4, 255);
        rhi_texture *t = texture(dev, 4, 4, white);
        for (const auto &size : {std::pair<uint32_t, uint32_t>{13, 7}, {1, 9}, {32, 32}}) {
            SCOPED_TRACE(size.first * 1000 + size.second);
            EngineUbo e = {};
            e.td_scene_rect[2] = e.td_scene_rect[3] = 1;
            e.td_scene_grid[0] = e.td_scene_grid[1] = e.td_scene_grid[2] = 4;
            const Picture pic =
                dither(dev, t, size.first, size.second, e,
                       "postfx-triangle-" + std::to_string(size.first) + "x" +
                           std::to_string(size.second));
            int covered = 0;
            for (uint32_t i = 0; i < pic.px.size(); i += 4)
                covered += pic.px[i] == 255 && pic.px[i + 3] == 255;
            EXPECT_EQ(covered, (int)(size.first * size.second));
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, t);
    });
}
