// tests/core/packs/texpack_fixture.cpp: the PNG writer of the texture-pack tests.
#include "tests/core/packs/texpack_fixture.h"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

// Fills a w by h image with one colour, red from the top byte of rgba down to alpha in the lowest,
// and returns 0 when the writer succeeds, otherwise -1.
int texpack_test_png(const std::string &path, int w, int h, uint32_t rgba)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; i++)
        for (int k = 0; k < 4; k++) px[i * 4 + k] = (uint8_t)(rgba >> (24 - 8 * k));
    return stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4) ? 0 : -1;
}
