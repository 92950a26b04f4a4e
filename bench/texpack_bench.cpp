// bench/texpack_bench.cpp: the texture packs' draw-time cost with warm caches: 4096 distinct
// draws over 64 uploaded pages, each resolved (texpack_resolve_draw) and looked up
// (texpack_lookup_image) as the scene draw does, against std::unordered_map lookups of the same
// number of keys. One line: "texpack_bench: draw X ns (resolve A ns + lookup B ns), unordered_map
// Y ns, Zx".
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

static uint16_t s_vram[1024 * 512];

int main()
{
    const std::string dir = (std::filesystem::temp_directory_path() / "texpack_bench").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // One named file: the pack is active and every lookup searches, then hits the match cache.
    FILE *f = fopen((dir + "/bench.png").c_str(), "wb");
    if (f) fclose(f);
    PackHostOps host = {};
    host.vram_mirror = [] { return (const uint16_t *)s_vram; };
    packs_set_host_ops(&host);
    texpack_set_dir(dir.c_str());
    texpack_init();
    std::vector<uint16_t> px(16 * 16);
    for (int page = 0; page < 64; page++) {
        for (size_t i = 0; i < px.size(); i++) px[i] = (uint16_t)(page * 977 + i);
        texpack_on_load_locked((page % 32) * 16, (page / 32) * 16, 16, 16, px.data(), 16);
    }
    struct Draw {
        int tp_x, tp_y, u0, v0, u1, v1;
    };
    std::vector<Draw> draws;
    for (int page = 0; page < 64; page++)
        for (int k = 0; k < 64; k++) draws.push_back({(page % 32) * 16, (page / 32) * 16, k % 8, k / 8, 8 + k % 8, 8 + k / 8});
    const int rounds = 200;
    auto time_ns = [&](auto &&fn) {
        double best = 1e30;
        for (int r = 0; r < 5; r++) {
            const auto t = std::chrono::steady_clock::now();
            for (int i = 0; i < rounds; i++) fn();
            best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count());
        }
        return best / rounds / (double)draws.size();
    };
    std::vector<TexKey> keys(draws.size());
    long sink = 0;
    auto resolve_all = [&] {
        for (size_t i = 0; i < draws.size(); i++) {
            const Draw &d = draws[i];
            sink += texpack_resolve_draw(d.tp_x, d.tp_y, 0, 0, 16, d.u0, d.v0, d.u1, d.v1, &keys[i]);
        }
    };
    auto lookup_all = [&] {
        for (const TexKey &k : keys) {
            TexPackImage img;
            sink += texpack_lookup_image(&k, &img);
        }
    };
    resolve_all();
    lookup_all();
    const double resolve = time_ns(resolve_all), lookup = time_ns(lookup_all);
    std::unordered_map<uint64_t, TexKey> map;
    for (const TexKey &k : keys) map[texkey_hash(&k)] = k;
    std::vector<uint64_t> hashes;
    for (const TexKey &k : keys) hashes.push_back(texkey_hash(&k));
    const double reference = time_ns([&] {
        for (uint64_t h : hashes) sink += (long)map.count(h);
    });
    texpack_shutdown();
    std::filesystem::remove_all(dir);
    printf("texpack_bench: draw %.1f ns (resolve %.1f ns + lookup %.1f ns), unordered_map %.1f ns, %.2fx (%ld)\n",
           resolve + lookup, resolve, lookup, reference, (resolve + lookup) / reference, sink % 2);
    return 0;
}
