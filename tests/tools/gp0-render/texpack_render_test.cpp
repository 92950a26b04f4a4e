// texpack_render_test: gp0-render --renderer vk --texpack-dir on a headless lavapipe device
// (validation on) with packet files and pack folders the test writes: a 16 x 16 16-bit upload
// under a textured quad, and a 4-bit upload drawn under two CLUTs with a keyed file for one
// palette only. The probes read the native picture (640 x 480 for the 320 x 240 display, two
// picture pixels per display pixel). Pictures in <build>/test-pictures/texpack/.
#include "tests/support/test_env.h"
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

std::string tool() { return test_binary_dir() + "/tools/gp0-render/gp0-render"; }

std::string picture_dir()
{
    const std::string d = test_binary_dir() + "/test-pictures/texpack";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
}

std::string hex(uint32_t w)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", w);
    return b;
}

// A LoadImage packet of w x h 16-bit pixels at x, y.
std::string load_line(int x, int y, int w, int h, const std::vector<uint16_t> &px)
{
    std::string s = "A0000000 " + hex((uint32_t)y << 16 | (uint32_t)x) + " " + hex((uint32_t)h << 16 | (uint32_t)w);
    for (size_t i = 0; i < px.size(); i += 2)
        s += " " + hex((uint32_t)(i + 1 < px.size() ? px[i + 1] : 0) << 16 | px[i]);
    return s + "\n";
}

// A textured quad (raw colour 808080) from x0, y0 to x1, y1 on screen sampling u0..u1, v0..v1.
std::string quad_line(int x0, int y0, int x1, int y1, int u0, int v0, int u1, int v1, uint16_t clut, uint16_t tpage)
{
    auto yx = [](int x, int y) { return hex((uint32_t)y << 16 | (uint32_t)x); };
    auto uv = [](int u, int v) { return (uint32_t)v << 8 | (uint32_t)u; };
    return "2C808080 " + yx(x0, y0) + " " + hex((uint32_t)clut << 16 | uv(u0, v0)) + " " + yx(x1, y0) + " " +
           hex((uint32_t)tpage << 16 | uv(u1, v0)) + " " + yx(x0, y1) + " " + hex(uv(u0, v1)) + " " + yx(x1, y1) +
           " " + hex(uv(u1, v1)) + "\n";
}

int write_png(const std::string &path, int w, int h, uint32_t rgb)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; i++) {
        px[i * 4] = (uint8_t)(rgb >> 16);
        px[i * 4 + 1] = (uint8_t)(rgb >> 8);
        px[i * 4 + 2] = (uint8_t)rgb;
        px[i * 4 + 3] = 255;
    }
    return stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4) ? 0 : -1;
}

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(int x, int y) const
    {
        const uint8_t *p = &rgb[((size_t)y * w + x) * 3];
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }
};

// Runs the tool on the packets (with the pack folder when not empty) and reads its picture.
Picture render(const std::string &packets, const std::string &pack, const std::string &name)
{
    const std::string in = test_make_dir("gp0") + "/" + name + ".txt";
    test_write_file(in, packets);
    const std::string out = picture_dir() + "/" + name + ".png";
    std::vector<std::string> argv = {tool(), "--renderer", "vk"};
    if (!pack.empty()) {
        argv.push_back("--texpack-dir");
        argv.push_back(pack);
    }
    argv.push_back(in);
    argv.push_back(out);
    const RunResult r = test_run(argv, test_home());
    Picture p;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("[rhi/vk] validation:"), std::string::npos) << r.output;
    int n = 0;
    uint8_t *px = stbi_load(out.c_str(), &p.w, &p.h, &n, 3);
    if (!px) {
        ADD_FAILURE() << "no picture " << out << "\n" << r.output;
        return p;
    }
    p.rgb.assign(px, px + (size_t)p.w * p.h * 3);
    stbi_image_free(px);
    return p;
}

// The 5-bit green 0x03E0 reads back at least this green and little red or blue.
bool greenish(uint32_t c) { return (c >> 8 & 0xFF) > 200 && (c >> 16) < 60 && (c & 0xFF) < 60; }
bool magenta(uint32_t c) { return (c >> 16) > 200 && (c >> 8 & 0xFF) < 60 && (c & 0xFF) > 200; }
bool reddish(uint32_t c) { return (c >> 16) > 200 && (c >> 8 & 0xFF) < 60 && (c & 0xFF) < 60; }
bool bluish(uint32_t c) { return (c >> 16) < 60 && (c >> 8 & 0xFF) < 60 && (c & 0xFF) > 200; }

TEST(TexpackRender, SixteenBitUploadReplaced)
{
    const std::vector<uint16_t> page(16 * 16, 0x03E0);
    const std::string packets = load_line(512, 0, 16, 16, page) + quad_line(16, 16, 80, 80, 0, 0, 15, 15, 0, 0x0108);
    const std::string pack = test_make_dir("pack16");
    char file[128];
    snprintf(file, sizeof file, "%016llx-0x0+16x16-0000000000000000-16bpp.png",
             (unsigned long long)XXH3_64bits(page.data(), page.size() * 2));
    ASSERT_EQ(write_png(pack + "/" + file, 32, 32, 0xFF00FF), 0);

    const Picture stock = render(packets, "", "stock");
    const Picture replaced = render(packets, pack, "replaced");
    ASSERT_EQ(stock.w, 640);
    ASSERT_EQ(replaced.w, 640);
    // The quad's middle and a point near each corner inside it; outside it, the background.
    const int probes[][2] = {{96, 96}, {40, 40}, {150, 40}, {40, 150}, {150, 150}};
    for (const auto &p : probes) {
        SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
        EXPECT_TRUE(greenish(stock.at(p[0], p[1]))) << std::hex << stock.at(p[0], p[1]);
        EXPECT_TRUE(magenta(replaced.at(p[0], p[1]))) << std::hex << replaced.at(p[0], p[1]);
    }
    EXPECT_EQ(replaced.at(300, 300), stock.at(300, 300));
}

TEST(TexpackRender, FourBitUploadUnderTwoPalettes)
{
    // 16 x 16 texels of index 1 (four pixels a row), a red and a blue palette.
    const std::vector<uint16_t> page(4 * 16, 0x1111);
    std::vector<uint16_t> red(16, 0x4210), blue(16, 0x4210);
    red[1] = 0x001F;
    blue[1] = 0x7C00;
    const uint16_t clut_red = 480 << 6, clut_blue = 481 << 6;
    const std::string packets = load_line(640, 0, 4, 16, page) + load_line(0, 480, 16, 1, red) +
                                load_line(0, 481, 16, 1, blue) +
                                quad_line(16, 16, 80, 80, 0, 0, 15, 15, clut_red, 0x000A) +
                                quad_line(160, 16, 224, 80, 0, 0, 15, 15, clut_blue, 0x000A);
    const std::string pack = test_make_dir("pack4");
    char file[128];
    snprintf(file, sizeof file, "four-%016llx-0x0+16x16-%016llx-4bpp.png",
             (unsigned long long)XXH3_64bits(page.data(), page.size() * 2),
             (unsigned long long)XXH3_64bits(red.data(), 32));
    ASSERT_EQ(write_png(pack + "/" + file, 16, 16, 0xFF00FF), 0);

    const Picture stock = render(packets, "", "palettes-stock");
    const Picture pal = render(packets, pack, "palettes");
    ASSERT_EQ(pal.w, 640);
    EXPECT_TRUE(reddish(stock.at(96, 96))) << std::hex << stock.at(96, 96);
    EXPECT_TRUE(bluish(stock.at(384, 96))) << std::hex << stock.at(384, 96);
    EXPECT_TRUE(magenta(pal.at(96, 96))) << std::hex << pal.at(96, 96);
    EXPECT_TRUE(bluish(pal.at(384, 96))) << "the other palette stays stock: " << std::hex << pal.at(384, 96);
}

TEST(TexpackRender, TexpackDirNeedsTheNativeRenderer)
{
    const std::string in = test_make_dir("gp0") + "/empty.txt";
    test_write_file(in, "200000FF 00000000 00000140 00F00000\n");
    const RunResult r = test_run({tool(), "--texpack-dir", test_home(), in, test_home() + "/x.png"}, test_home());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("--texpack-dir needs --renderer vk"), std::string::npos) << r.output;
}

} // namespace
