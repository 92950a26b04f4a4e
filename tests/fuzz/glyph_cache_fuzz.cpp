// glyph_cache_fuzz: glyph cache file bytes through the load checks, once as they are and once
// with the header made valid for them (so the slot records are reached); a font that loads is
// drawn through the text mesh builder, whose vertices must be finite and whose counts must stay
// inside the array.
#include "core/host/base/game_identity.h"
#include "core/native/paths/text/glyph_font.h"
#include "core/native/paths/text/text_mesh.h"
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static void draw(void)
{
    static TextVertex out[4096];
    const int n = text_build_mesh("0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ .:'%/?+^-", 0.1f, 0.2f,
                                  0.03f, 0x606000, out, 4096);
    if (n < 0 || n > 4096 || n % 3) abort();
    for (int i = 0; i < n; i++)
        if (!std::isfinite(out[i].x) || !std::isfinite(out[i].y) || !std::isfinite(out[i].z)) abort();
    (void)text_measure("1:1", 0.02f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    glyph_font_reset_for_test();
    if (glyph_cache_load_bytes(data, size, "fuzz")) draw();
    if (size > GLYPH_CACHE_MAX - GLYPH_CACHE_HEADER) return 0;
    std::vector<uint8_t> file(GLYPH_CACHE_HEADER + size);
    memcpy(file.data() + GLYPH_CACHE_HEADER, data, size);
    memcpy(file.data(), "TDFC", 4);
    put32(file.data() + 4, 1);
    char serial[16] = {0};
    snprintf(serial, sizeof serial, "%s", kelto_disc_serial());
    memcpy(file.data() + 8, serial, 16);
    put32(file.data() + 24, 2);
    put32(file.data() + 28, GLYPH_SLOTS);
    put32(file.data() + 32, (uint32_t)size);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 0x100000001b3ull;
    put32(file.data() + 36, (uint32_t)h);
    put32(file.data() + 40, (uint32_t)(h >> 32));
    glyph_font_reset_for_test();
    if (glyph_cache_load_bytes(file.data(), file.size(), "fuzz")) {
        if (!glyph_font_loaded() || !glyph_slots()[0].present) abort();
        draw();
    }
    return 0;
}
