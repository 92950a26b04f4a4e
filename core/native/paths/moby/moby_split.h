// core/native/paths/moby/moby_split.h: the face geometry helpers the object and hero face builders
// share: the signed screen area, the blend class of a blend mode, and which corner triangles of
// a face are drawn. Pure; any thread.
#pragma once
#include <cstdint>

// (bx - ax)(cy - ay) - (by - ay)(cx - ax) in double precision.
double moby_native_tri_area(double ax, double ay, double bx, double by, double cx, double cy);
// 1..3 for blend modes 0..2, 4 for mode 3.
int32_t moby_native_blend_class(uint32_t mode);
// The corner-index triples to draw of a face with the areas a (corners 0, 1, 2) and b (corners
// 1, 3, 2); their number, 0..2. keep: a two-sided face drawn whatever its winding.
int32_t moby_native_quad_split(int quad, int two_sided, int keep, double a, double b,
                               int fourth_valid, int32_t out[2][3]);
