// texpack_png_fuzz: the fuzzer's bytes as a pack entry's PNG file, decoded as the decode thread
// does. An accepted image is at most 16384 pixels a side and 256 MiB decoded, and every one of
// its RGBA8 bytes can be read.
#include "core/packs/texpack.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
