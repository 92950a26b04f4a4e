// level_wad_fuzz: the sky block walk over a custom level's .wad from the fuzzer. An accepted
// block must lie inside the file and hold its header words and every sector offset it names.
#include "core/host/app/level_ops.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t at = 0, n = 0;
    if (!kelto_sky_block_find(data, size, &at, &n)) return 0;
    if (n < 12 || (uint64_t)at + n > size) abort();
    const uint32_t sectors = get32(data + at + 8);
    if (12 + 4 * (uint64_t)sectors > n) abort();
    for (uint32_t s = 0; s < sectors; s++)
        if (get32(data + at + 12 + 4 * s) >= n - 4) abort();
    return 0;
}
