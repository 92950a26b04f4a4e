// bench/texpack_decode_bench.cpp: the texture packs' prefetch of 256 PNGs of 256 x 256 through the
// decode thread (from texpack_init until the thread is idle, the "prefetch complete" line) against
// stbi_load of the same files in a loop on one thread. One line: "texpack_decode_bench: prefetch
// X MB/s, stbi_load loop Y MB/s, Zx" (decoded RGBA8 megabytes per second).
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

int main()
{
    const int files = 256, side = 256;
    const std::string dir = (std::filesystem::temp_directory_path() / "texpack_decode_bench").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> px((size_t)side * side * 4);
    std::vector<std::string> paths;
    for (int f = 0; f < files; f++) {
        for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)((i * 31 + (size_t)f * 7) ^ (i >> 9));
        paths.push_back(dir + "/img" + std::to_string(f) + ".png");
        if (!stbi_write_png(paths.back().c_str(), side, side, 4, px.data(), side * 4)) {
            fprintf(stderr, "texpack_decode_bench: cannot write %s\n", paths.back().c_str());
            return 1;
        }
    }
    const double mb = (double)files * side * side * 4 / 1e6;

    PackHostOps host = {};
    packs_set_host_ops(&host);
    texpack_set_dir(dir.c_str());
    auto t = std::chrono::steady_clock::now();
    texpack_init();
    texpack_decode_wait_idle();
    const double prefetch_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    texpack_shutdown();

    t = std::chrono::steady_clock::now();
    long sink = 0;
    for (const std::string &p : paths) {
        int w = 0, h = 0, n = 0;
        uint8_t *img = stbi_load(p.c_str(), &w, &h, &n, 4);
        sink += img ? img[0] : 0;
        stbi_image_free(img);
    }
    const double loop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::filesystem::remove_all(dir);
    const double a = mb / prefetch_s, b = mb / loop_s;
    printf("texpack_decode_bench: prefetch %.1f MB/s, stbi_load loop %.1f MB/s, %.2fx%s\n", a, b, a / b,
           sink < 0 ? " " : "");
    return 0;
}
