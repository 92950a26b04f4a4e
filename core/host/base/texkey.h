// core/host/base/texkey.h: the two records the texture packs and the native renderer pass each
// other for a textured draw: the key of the drawn texture and a pack's replacement image.
#pragma once
#include <cstdint>

// The resolved texture of one draw: the hashes of the upload holding the drawn texels and of its
// CLUT row (0 at 16 bits per pixel), the depth, the drawn texel rectangle relative to that upload,
// the upload's size in texels and the name bound to it (not owned, may be null).
struct TexKey {
    uint64_t thash, phash;
    int32_t bpp;
    int32_t x, y, w, h;
    int32_t id_w, id_h;
    const char *name;
};
// A pack's replacement image: RGBA8 rows, top first, owned by the pack (the pointer is also the
// image's identity and HD cache key); the rectangle of the upload's texels it covers.
struct TexPackImage {
    const uint8_t *pixels;
    int32_t width, height;
    int32_t x, y, w, h;
};
