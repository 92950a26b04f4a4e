// tests/shaders/shader_cross_test.cpp: psx_sample.frag against the reference renderer. A 4-bit,
// an 8-bit and a 15-bit 16 x 16 sprite are drawn from the same VRAM by the native program on
// lavapipe and by gp0-render (RefCore over GL on llvmpipe, once per SDL video driver: offscreen,
// and X when a display is there, as CTest runs it under Xvfb); both pictures agree texel for
// texel in 5-bit values. Pictures land in <build>/test-pictures/shaders.
#include "tests/shaders/shader_draw.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int S = 16; // sprite size

struct Sprite {
    const char *name;
    int tpage_x, bpp;
    int clut_x, clut_y; // CLUT position (4- and 8-bit)
    uint32_t draw_mode; // GP0 E1 word: page x / 64, colour depth
    int screen_x;
};

const Sprite SPRITES[3] = {
    {"4bit", 512, 4, 512, 256, 0xE1000008, 0},
    {"8bit", 576, 8, 512, 257, 0xE1000089, S},
    {"15bit", 640, 16, 0, 0, 0xE100010A, 2 * S},
};

// A small generator so both renderers see the same varied words.
uint32_t next(uint32_t &state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// VRAM with the three pages and two CLUTs: random colours, with the transparent word 0 and the
// semi-transparent black 0x8000 among them.
Vram make_vram(void)
{
    Vram v;
    uint32_t r = 12345;
    for (int i = 0; i < 256; i++) {
        uint16_t w = (uint16_t)(next(r) & 0xFFFF);
        if (i == 0) w = 0x0000;
        if (i == 1) w = 0x8000;
        if (i < 16) v.at(512 + i, 256) = w;
        v.at(512 + i, 257) = (uint16_t)(i == 0 ? 0 : i == 1 ? 0x8000 : next(r) & 0xFFFF);
    }
    for (int y = 0; y < S; y++) {
        for (int x = 0; x < S / 4; x++)
            v.at(512 + x, y) = (uint16_t)(next(r) & 0xFFFF);
        for (int x = 0; x < S / 2; x++)
            v.at(576 + x, y) = (uint16_t)(next(r) & 0xFFFF);
        for (int x = 0; x < S; x++) {
            const uint32_t k = next(r);
            v.at(640 + x, y) = (uint16_t)(k % 11 == 0 ? 0 : k % 13 == 0 ? 0x8000 : k & 0xFFFF);
        }
    }
    return v;
}

// The VRAM loads of the packet file: each page's and CLUT's rectangle, two words a column.
std::string vram_load(Vram &v, int x, int y, int w, int h)
{
    char buf[64];
    snprintf(buf, sizeof buf, "A0000000 %04X%04X %04X%04X", y, x, h, w);
    std::string s = buf;
    std::vector<uint16_t> words;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            words.push_back(v.at(x + i, y + j));
    if (words.size() & 1) words.push_back(0);
    for (size_t i = 0; i < words.size(); i += 2) {
        snprintf(buf, sizeof buf, " %04X%04X", words[i + 1], words[i]);
        s += buf;
    }
    return s + "\n";
}

std::string packets(Vram &v)
{
    std::string s = vram_load(v, 512, 256, 16, 1) + vram_load(v, 512, 257, 256, 1) +
                    vram_load(v, 512, 0, S / 4, S) + vram_load(v, 576, 0, S / 2, S) +
                    vram_load(v, 640, 0, S, S);
    char buf[128];
    for (const Sprite &sp : SPRITES) {
        // 16 x 16 sprite, opaque, colour 128 (the texel unchanged), texel (0, 0) at its corner
        const uint32_t clut = (uint32_t)(sp.clut_y << 6 | sp.clut_x >> 4);
        snprintf(buf, sizeof buf, "%08X\n7C808080 %08X %08X\n", sp.draw_mode, (uint32_t)sp.screen_x,
                 clut << 16);
        s += buf;
    }
    return s;
}

std::vector<std::string> drivers()
{
    std::vector<std::string> d = {"offscreen"};
    const char *x = getenv("DISPLAY");
    if (x && *x) d.push_back("x11");
    return d;
}

} // namespace

TEST(ShaderCross, SpritesAgreeWithTheReferenceRenderer)
{
    Vram vram = make_vram();
    const int W = 3 * S;

    // The native program: psx_sample.vert and psx_sample.frag, one texel per pixel.
    Picture native;
    with_device(16, 16, [&](rhi_device *dev) {
        rhi_texture *image = upload_vram(dev, vram);
        rhi_pipeline_desc d = desc("psx_sample.vert.spv", "psx_sample.frag.spv");
        d.uses_set[0] = 1;
        d.push_constant_size = sizeof(PsxMaterial);
        rhi_pipeline *p = pipeline(dev, d);
        rhi_texture *rt = rhi_create_render_target(dev, W, S);
        std::vector<rhi_vertex> v;
        for (const Sprite &sp : SPRITES)
            pixel_quad(v, W, S, (float)sp.screen_x, 0, (float)(sp.screen_x + S), S, 0.5f, 0, 0, S,
                       S, rgba8(255, 255, 255, 255));
        rhi_buffer *vb = vertex_buffer(dev, v);
        ASSERT_TRUE(image && p && rt && vb);
        target_frame(dev, rt, CLEAR_NONE, [&] {
            rhi_bind_pipeline(dev, p);
            rhi_bind_vertex_buffer(dev, vb);
            rhi_bind_texture(dev, image, 0);
            for (int k = 0; k < 3; k++) {
                const PsxMaterial m = {SPRITES[k].tpage_x, 0, SPRITES[k].clut_x, SPRITES[k].clut_y,
                                       SPRITES[k].bpp};
                rhi_push_constants(dev, &m, sizeof m);
                rhi_draw(dev, 6, 6 * k);
            }
        });
        native = read(dev, rt, "cross-native");
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, vb);
        rhi_destroy_texture(dev, rt);
        rhi_destroy_pipeline(dev, p);
        rhi_destroy_texture(dev, image);
    });
    ASSERT_EQ(native.px.size(), (size_t)W * S * 4);

    // The reference renderer on the same VRAM, probed at every sprite pixel.
    const std::string dir = test_make_dir("shader-cross");
    const std::string in = dir + "/sprites.txt";
    test_write_file(in, packets(vram));
    for (const std::string &driver : drivers()) {
        SCOPED_TRACE(driver);
        const std::string out =
            test_binary_dir() + "/test-pictures/shaders/cross-gp0-render-" + driver + ".png";
        std::vector<std::string> argv = {test_binary_dir() + "/tools/gp0-render/gp0-render"};
        for (int y = 0; y < S; y++)
            for (int x = 0; x < W; x++) {
                argv.push_back("--probe");
                argv.push_back(std::to_string(x) + "," + std::to_string(y));
            }
        argv.push_back(in);
        argv.push_back(out);
        const RunResult r = test_run(argv, test_home(), {"SDL_VIDEODRIVER=" + driver});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        int compared = 0, transparent = 0;
        for (int y = 0; y < S; y++)
            for (int x = 0; x < W; x++) {
                char key[64];
                snprintf(key, sizeof key, "probe %d %d 0x", x, y);
                const size_t at = r.output.find(key);
                ASSERT_NE(at, std::string::npos) << key;
                const unsigned ref =
                    (unsigned)strtoul(r.output.c_str() + at + strlen(key), nullptr, 16);
                const uint8_t *n = native.at(x, y);
                const int k = x / S;
                transparent += n[3] == 0;
                for (int c = 0; c < 3; c++)
                    EXPECT_EQ((int)((ref >> (5 * c)) & 31), n[c] >> 3)
                        << SPRITES[k].name << " sprite, texel " << x % S << "," << y
                        << " component " << c << " (reference 0x" << std::hex << ref << ")";
                compared++;
            }
        EXPECT_EQ(compared, W * S);
        EXPECT_GT(transparent, 0); // word 0 left the background on both sides
    }
}
