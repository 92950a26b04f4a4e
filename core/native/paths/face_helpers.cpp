// core/native/paths/face_helpers.cpp: the shared face rules.
#include "core/native/paths/face_helpers.h"

// Three face rules: a signed doubled area from the cross product, a blend code mapped to 1..4, and
// a cull step that turns two orientation signs into corner lists for zero, one or two triangles.
double face_orientation(float xa, float ya, float xb, float yb, float xc, float yc)
{
    return ((double)xb - xa) * ((double)yc - ya) - ((double)yb - ya) * ((double)xc - xa);
}

int32_t face_blend_class(int32_t code)
{
    return (code & 3) + 1;
}

static void corners(uint8_t out[3], uint8_t a, uint8_t b, uint8_t c)
{
    out[0] = a;
    out[1] = b;
    out[2] = c;
}

int32_t face_cull_split(int32_t quad, int32_t double_sided, int32_t cull, double o1, double o2,
                        int32_t have_fourth, uint8_t out[2][3])
{
    if (!quad) {
        // A triangle shows when o1 is positive, while a quad's first half shows when it is
        // negative.
        const bool drawn = double_sided ? (cull || o1 != 0.0) : o1 > 0.0;
        if (!drawn) return 0;
        corners(out[0], 0, 1, 2);
        return 1;
    }
    if (double_sided && cull) {
        corners(out[0], 0, 1, 2);
        if (!have_fourth) return 1;
        corners(out[1], 1, 3, 2);
        return 2;
    }
    if (double_sided) {
        // Forces both signs to the visible side; a half with zero area still drops out.
        if (o1 > 0.0) o1 = -o1;
        if (o2 < 0.0) o2 = -o2;
    }
    const bool second = have_fourth && o2 > 0.0;
    if (o1 < 0.0) {
        corners(out[0], 0, 1, 2);
        if (!second) return 1;
        corners(out[1], 1, 3, 2);
        return 2;
    }
    if (!second) return 0;
    corners(out[0], 3, 1, 2);
    return 1;
}
