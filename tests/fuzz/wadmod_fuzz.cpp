// wadmod_fuzz: the WAD overlay with its level table, the game's copy of that table, the two
// candidate level words, the override files' sizes and the CD reads all from the fuzzer, and
// the level warp's list of the levels that table holds, read straight from the image. Each
// read lands in a destination of exactly its sector count with guard bytes around it: a write
// outside it aborts.
#include "core/host/base/log.h"
#include "core/mods/mod_assets.h"
#include "core/mods/wadmod.h"
#include "core/runtime/memory.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const uint32_t IMAGE_SECTORS = 64, GUARD = 64, MAX_OVERRIDE = 64 * 2048;

struct Input {
    const uint8_t *p;
    size_t left;
    size_t take(void *out, size_t n)
    {
        const size_t k = n < left ? n : left;
        memcpy(out, p, k);
        memset((uint8_t *)out + k, 0, n - k);
        p += k;
        left -= k;
        return k;
    }
    uint32_t u32(void)
    {
        uint8_t b[4];
        take(b, 4);
        return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
};

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string dir;
    if (dir.empty()) {
        tindrel_log_parse_levels("*:error");
        dir = fuzz_scratch_dir("wadmod_fuzz");
        std::filesystem::create_directories(dir + "/root/wad");
        mod_asset_root_add((dir + "/root").c_str(), nullptr);
    }
    Input in = {data, size};
    std::vector<uint8_t> image(IMAGE_SECTORS * 2048, 0x11);
    in.take(image.data() + 37 * 2048, 2048);
    write_file(dir + "/disc.iso", image);
    in.take(psx_guest_ptr(0x8007A718u), 36 * 16);
    const uint32_t entering = in.u32(), current = in.u32();
    memcpy(psx_guest_ptr(0x800758B4u), &entering, 4);
    memcpy(psx_guest_ptr(0x8007596Cu), &current, 4);
    for (int k = 0; k < 2; k++) {
        const uint32_t level = 10 + in.u32() % 60, ovl = in.u32() & 1, bytes = in.u32() % MAX_OVERRIDE;
        char name[64];
        snprintf(name, sizeof name, "/root/wad/level%02u.%s.bin", level, ovl ? "ovl" : "data");
        write_file(dir + name, std::vector<uint8_t>(bytes, 0x5A));
    }

    wadmod_reset();
    wadmod_set_disc((dir + "/disc.iso").c_str());
    int32_t ids[64];
    if (wadmod_disc_levels((dir + "/disc.iso").c_str(), ids, 64) > 64) abort();
    while (in.left > 0) {
        const uint32_t start = in.u32() % (IMAGE_SECTORS + 16), count = in.u32() % 16;
        std::vector<uint8_t> dest(count * 2048 + 2 * GUARD, 0xE7);
        wadmod_setloc(start);
        wadmod_overlay_read(dest.data() + GUARD, count);
        for (uint32_t i = 0; i < GUARD; i++)
            if (dest[i] != 0xE7 || dest[dest.size() - 1 - i] != 0xE7) abort();
    }
    uint8_t buffer[4096];
    wadmod_read_level_data(10 + (int32_t)(size % 60), buffer, sizeof buffer);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/root/wad", ec)) std::filesystem::remove(e.path(), ec);
    return 0;
}
