// texpack_png_fuzz: the fuzzer's bytes as a pack entry's PNG file, decoded as the decode thread
// does. An accepted image is at most 16384 pixels a side and 256 MiB decoded, and every one of
// its RGBA8 bytes can be read. Bytes beginning "own:" are a mod's own texture instead: the file
// name up to the first 0 byte, the file after it, loaded from a "textures/own" folder; whatever
// registers is 1..1024 pixels a side.
#include "core/packs/mod_textures.h"
#include "core/packs/texpack.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

void own_texture(const uint8_t *data, size_t size)
{
    const uint8_t *end = (const uint8_t *)memchr(data, 0, size);
    if (!end) return;
    const std::string name((const char *)data, (size_t)(end - data));
    if (name.empty() || name.size() > 64 || name.find('/') != std::string::npos || name == "." || name == "..")
        return;
    const std::string &root = fuzz_scratch_dir("texpack_png_fuzz");
    const std::string folder = root + "/textures/own";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    FILE *f = fopen((folder + "/" + name).c_str(), "wb");
    if (!f) return;
    fwrite(end + 1, 1, size - (size_t)(end + 1 - data), f);
    fclose(f);
    const int n = mod_textures_load_own(root.c_str(), "fuzz");
    if (n < 0 || n > 1) __builtin_trap();
    for (uint32_t id = 0; n == 1 && id <= 0xFFFF; id++) {
        int32_t w = 0, h = 0;
        const uint8_t *px = mod_texture_for_draw(id, &w, &h);
        if (!px) continue;
        if (w < 1 || w > 1024 || h < 1 || h > 1024) __builtin_trap();
        volatile uint8_t last = px[(size_t)w * (size_t)h * 4 - 1];
        (void)last;
        break;
    }
    mod_textures_reset_for_test();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 4 && !memcmp(data, "own:", 4)) {
        own_texture(data + 4, size - 4);
        return 0;
    }
    int w = 0, h = 0;
    uint8_t *px = texpack_png_decode_memory(data, size, &w, &h);
    if (!px) return 0;
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || (uint64_t)w * (uint64_t)h * 4 > (256ull << 20)) __builtin_trap();
    unsigned sum = 0;
    for (size_t i = 0; i < (size_t)w * (size_t)h * 4; i += 4093) sum += px[i];
    sum += px[(size_t)w * (size_t)h * 4 - 1];
    texpack_png_free(px);
    return (int)(sum & 0);
}
