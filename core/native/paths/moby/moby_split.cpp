// core/native/paths/moby/moby_split.cpp: the shared face geometry helpers.
#include "core/native/paths/moby/moby_split.h"
#include "core/native/paths/path_camera.h"

// Stateless face arithmetic that works on screen areas the caller has already computed: a lone
// triangle shows for a positive first area, a one-sided quad's first half for a negative one.
double moby_native_tri_area(double ax, double ay, double bx, double by, double cx, double cy)
{
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

int32_t moby_native_blend_class(uint32_t mode)
{
    return path_tpage_bpp(mode, 0);
}

static void put(int32_t out[2][3], int32_t n, int32_t a, int32_t b, int32_t c)
{
    out[n][0] = a;
    out[n][1] = b;
    out[n][2] = c;
}

int32_t moby_native_quad_split(int quad, int two_sided, int keep, double a, double b,
                               int fourth_valid, int32_t out[2][3])
{
    if (!quad) {
        const bool hidden = two_sided ? (!keep && a == 0) : !(a > 0);
        if (hidden) return 0;
        put(out, 0, 0, 1, 2);
        return 1;
    }
    if (two_sided && keep) {
        put(out, 0, 0, 1, 2);
        if (!fourth_valid) return 1;
        put(out, 1, 1, 3, 2);
        return 2;
    }
    // Two-sided quads have their signs folded so either winding passes: a = 5, b = -3 become -5
    // and 3, and both halves are drawn. A zero area stays zero and still drops its half.
    const double a2 = two_sided && a > 0 ? -a : a;
    const double b2 = two_sided && b < 0 ? -b : b;
    const bool second = fourth_valid && b2 > 0;
    if (a2 >= 0) {
        if (!second) return 0;
        put(out, 0, 3, 1, 2);
        return 1;
    }
    put(out, 0, 0, 1, 2);
    if (!second) return 1;
    put(out, 1, 1, 3, 2);
    return 2;
}
