// gp0-render against the console: each recorded frame (its packets and the VRAM the console
// held after them) is drawn under Xvfb and compared pixel by pixel, counting a pixel as equal
// when its three 5-bit components are each within one step of the console's. The differing
// pixels are counted by cause and printed; ours, the console's and a map of the differences
// are saved side by side in <build>/test-pictures/gp0-render/console-NAME.png.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

enum { VRAM_W = 1024, VRAM_H = 512 };

struct Frame {
    const char *name;
    int area[4]; // the compared rectangle: what the frame draws into
};

// The areas the frames' own notes give: texture-overflow draws into 320x240 at (0, 0) (outside
// it the capture holds VRAM from before the frame), uv-interpolation across the whole VRAM.
const Frame FRAMES[] = {
    {"texture-overflow", {0, 0, 320, 240}},
    {"uv-interpolation", {0, 0, VRAM_W, VRAM_H}},
};

// What the packets say about the causes: the drawing area's end corner (the last E4 word)
// and the rectangles of the VRAM loads.
struct FrameFacts {
    int end_x = -1, end_y = -1;
    std::vector<std::vector<int>> loads; // x, y, w, h
};

FrameFacts read_facts(const std::string &text)
{
    FrameFacts f;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::vector<unsigned long> w;
        std::string word;
        while (in >> word) w.push_back(strtoul(word.c_str(), nullptr, 16));
        if (w.empty()) continue;
        const unsigned code = (unsigned)(w[0] >> 24);
        if (code == 0xE4) {
            f.end_x = (int)(w[0] & 0x3FF);
            f.end_y = (int)((w[0] >> 10) & 0x3FF);
        } else if (code == 0xA0 && w.size() >= 3) {
            f.loads.push_back({(int)(w[1] & 0xFFFF), (int)(w[1] >> 16), (int)(w[2] & 0xFFFF),
                               (int)(w[2] >> 16)});
        }
    }
    return f;
}

struct Image {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    int c5(int x, int y, int k) const { return rgb[((size_t)y * w + x) * 3 + k] >> 3; }
};

bool load_png(const std::string &path, Image *out)
{
    int n = 0;
    unsigned char *px = stbi_load(path.c_str(), &out->w, &out->h, &n, 3);
    if (!px) return false;
    out->rgb.assign(px, px + (size_t)out->w * out->h * 3);
    stbi_image_free(px);
    return true;
}

std::string picture_dir()
{
    const std::string d = test_binary_dir() + "/test-pictures/gp0-render";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
}

enum Cause { SAME, END_CORNER, LOAD_READ_BACK, OTHER, CAUSES };

TEST(Gp0Console, FramesMatchTheConsole)
{
    const std::string frames = GPU_FRAMES;
    const std::string dir = test_make_dir("console");
    for (const Frame &fr : FRAMES) {
        SCOPED_TRACE(fr.name);
        const std::string packets = frames + "/" + fr.name + ".txt";
        const std::string vram = frames + "/" + fr.name + ".vram.png";
        ASSERT_TRUE(std::filesystem::exists(packets) && std::filesystem::exists(vram))
            << "the console frame " << fr.name << " is missing from " << frames;
        const std::string ours_path = dir + "/" + fr.name + ".png";
        const RunResult r = test_run({test_binary_dir() + "/tools/gp0-render/gp0-render", packets,
                                      ours_path},
                                     test_home());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        Image ours, console;
        ASSERT_TRUE(load_png(ours_path, &ours));
        ASSERT_TRUE(load_png(vram, &console)) << vram;
        ASSERT_EQ(ours.w, VRAM_W);
        ASSERT_EQ(ours.h, VRAM_H);
        ASSERT_EQ(console.w, VRAM_W);
        ASSERT_EQ(console.h, VRAM_H);
        const FrameFacts facts = read_facts(test_read_file(packets));
        ASSERT_GE(facts.end_x, 0) << "the frame sets no drawing area";

        const int ax = fr.area[0], ay = fr.area[1], aw = fr.area[2], ah = fr.area[3];
        long counts[CAUSES] = {};
        // Three panels: ours, the console's, and the differences (red: the end column and
        // row, yellow: loads under the read-back, white: the rest).
        std::vector<unsigned char> pic((size_t)aw * 3 * ah * 3, 0);
        for (int y = ay; y < ay + ah; y++) {
            for (int x = ax; x < ax + aw; x++) {
                int same = 1;
                for (int k = 0; k < 3; k++)
                    same &= abs(ours.c5(x, y, k) - console.c5(x, y, k)) <= 1;
                Cause cause = SAME;
                if (!same) {
                    cause = OTHER;
                    // The console draws the drawing area's end column and row; our clip ends
                    // before them (end minus start).
                    if (x == facts.end_x || y == facts.end_y) cause = END_CORNER;
                    // A load inside the displayed area is overwritten by the read-back of the
                    // drawn picture, wherever it stands in the frame.
                    for (const auto &l : facts.loads)
                        if (cause == OTHER && x >= l[0] && x < l[0] + l[2] && y >= l[1] &&
                            y < l[1] + l[3])
                            cause = LOAD_READ_BACK;
                }
                counts[cause]++;
                static const unsigned char MARK[CAUSES][3] = {
                    {0, 0, 0}, {255, 0, 0}, {255, 255, 0}, {255, 255, 255}};
                unsigned char *row = &pic[((size_t)(y - ay) * aw * 3) * 3];
                for (int k = 0; k < 3; k++) {
                    const size_t at = ((size_t)y * VRAM_W + x) * 3 + k;
                    row[(size_t)(x - ax) * 3 + k] = ours.rgb[at];
                    row[(size_t)(aw + x - ax) * 3 + k] = console.rgb[at];
                    row[(size_t)(2 * aw + x - ax) * 3 + k] = MARK[cause][k];
                }
            }
        }
        const std::string pic_path = picture_dir() + "/console-" + fr.name + ".png";
        EXPECT_NE(stbi_write_png(pic_path.c_str(), aw * 3, ah, 3, pic.data(), aw * 3 * 3), 0)
            << pic_path;
        const long total = (long)aw * ah;
        const double percent = 100.0 * (double)counts[SAME] / (double)total;
        printf("%s: %.2f%% of %dx%d at (%d,%d) within one 5-bit step; differing: %ld on the "
               "drawing area's end column %d and row %d, %ld in VRAM loads under the "
               "read-back of the displayed area, %ld other\n  picture: %s\n",
               fr.name, percent, aw, ah, ax, ay, counts[END_CORNER], facts.end_x, facts.end_y,
               counts[LOAD_READ_BACK], counts[OTHER], pic_path.c_str());
        EXPECT_GE(percent, 99.0);
    }
}

} // namespace
