// core/native/paths/hero/face_helpers.h: the face rules the object paths share: a screen triangle's
// signed area, the blend class of a blend code, and which corner triangles of a face are drawn.
#pragma once
#include <cstdint>

// (xb - xa)(yc - ya) - (yb - ya)(xc - xa).
double face_orientation(float xa, float ya, float xb, float yb, float xc, float yc);
// 1, 2, 3, 4 for the blend codes 0, 1, 2, 3.
int32_t face_blend_class(int32_t code);
// The triangles drawn of a face (0, 1 or 2), their corner lists in out[0] and out[1]. o1 is the
// orientation of corners (0, 1, 2), o2 of (3, 1, 2); have_fourth says corner 3 exists.
int32_t face_cull_split(int32_t quad, int32_t double_sided, int32_t cull, double o1, double o2,
                        int32_t have_fourth, uint8_t out[2][3]);
