// core/native/paths/hero/face_helpers.cpp: the shared face rules, in the names the hero path uses;
// the rules themselves are the moby path's (moby_split.cpp), so both paths cull and split alike.
#include "core/native/paths/hero/face_helpers.h"
#include "core/native/paths/moby/moby_split.h"

double face_orientation(float xa, float ya, float xb, float yb, float xc, float yc)
{
    return moby_native_tri_area(xa, ya, xb, yb, xc, yc);
}

int32_t face_blend_class(int32_t code)
{
    return moby_native_blend_class((uint32_t)code);
}

int32_t face_cull_split(int32_t quad, int32_t double_sided, int32_t cull, double o1, double o2,
                        int32_t have_fourth, uint8_t out[2][3])
{
    int32_t tri[2][3];
    const int32_t n = moby_native_quad_split(quad, double_sided, cull, o1, o2, have_fourth, tri);
    for (int32_t t = 0; t < n; t++)
        for (int32_t k = 0; k < 3; k++)
            out[t][k] = (uint8_t)tri[t][k];
    return n;
}
