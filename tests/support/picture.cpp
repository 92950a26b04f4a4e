// tests/support/picture.cpp: screenshots read back and compared (see picture.h).
#include "tests/support/picture.h"
#include <cstdlib>
// Static, so the tests that bring their own copy of the decoder link beside this one.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

bool TestPicture::load(const std::string &path)
{
    int n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px) return false;
    rgb.assign(px, px + (size_t)w * h * 3);
    stbi_image_free(px);
    return w > 0 && h > 0;
}

bool test_close8(const unsigned char *p, const unsigned char *q)
{
    return std::abs(p[0] - q[0]) <= 8 && std::abs(p[1] - q[1]) <= 8 && std::abs(p[2] - q[2]) <= 8;
}

double test_share_within_8(const TestPicture &og, const TestPicture &vk)
{
    size_t close = 0;
    for (int y = 0; y < og.h; y++)
        for (int x = 0; x < og.w; x++) close += test_close8(og.at(x, y), vk.at(x * vk.w / og.w, y * vk.h / og.h));
    return (double)close / ((double)og.w * og.h);
}
