// tests/support/picture.h: a screenshot read back (PNG, RGB) and the comparison the native and
// reference pictures are held to: the share of pixels within one 5-bit step.
#pragma once
#include <string>
#include <vector>

struct TestPicture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    // Reads the PNG at path; false when it cannot be read or is empty.
    bool load(const std::string &path);
    const unsigned char *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

// Every channel of p within 8 of 255 levels of q's (one 5-bit step).
bool test_close8(const unsigned char *p, const unsigned char *q);
// The share of og's pixels within one 5-bit step of vk's pixel at the same place (vk scaled to
// og's size, nearest).
double test_share_within_8(const TestPicture &og, const TestPicture &vk);
