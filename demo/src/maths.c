/* Fixed-point trigonometry and matrices: angles in 256ths of a turn, 4096 = 1.0. */
#include "demo/src/demo.h"

static const s16 k_quarter_sine[65] = {
    0, 101, 201, 301, 401, 501, 601, 700, 799, 897, 995, 1092, 1189, 1285, 1380, 1474, 1567,
    1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824,
    2896, 2967, 3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703,
    3745, 3784, 3822, 3857, 3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085,
    4091, 4095, 4096,
};

int isin(int angle)
{
    int a = angle & 255, i = a & 63;
    switch (a >> 6) {
    case 0: return k_quarter_sine[i];
    case 1: return k_quarter_sine[64 - i];
    case 2: return -k_quarter_sine[i];
    default: return -k_quarter_sine[64 - i];
    }
}

int icos(int angle) { return isin(angle + 64); }

static void mat_mul(const s32 a[3][3], const s32 b[3][3], s32 out[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = (a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j]) >> 12;
}

/* Angles in 4096ths of a turn: between two 256ths the sine runs straight, so a multiple of
   16 gives isin's value exactly. */
int isin_fine(int angle)
{
    const int step = angle >> 4 & 255, frac = angle & 15;
    const int a = isin(step), b = isin(step + 1);
    return a + (b - a) * frac / 16;
}

int icos_fine(int angle) { return isin_fine(angle + 1024); }

/* Rz(roll) * Rx(pitch) * Ry(yaw), angles in 4096ths of a turn */
void rot_matrix_fine(int yaw, int pitch, int roll, MATRIX *m)
{
    const s32 cy = icos_fine(yaw), sy = isin_fine(yaw), cp = icos_fine(pitch), sp = isin_fine(pitch);
    const s32 cr = icos_fine(roll), sr = isin_fine(roll);
    const s32 ry[3][3] = {{cy, 0, sy}, {0, 4096, 0}, {-sy, 0, cy}};
    const s32 rx[3][3] = {{4096, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const s32 rz[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 4096}};
    s32 xy[3][3], all[3][3];
    mat_mul(rx, ry, xy);
    mat_mul(rz, xy, all);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m->m[i][j] = (s16)all[i][j];
    m->t[0] = m->t[1] = m->t[2] = 0;
}

/* Rz(roll) * Rx(pitch) * Ry(yaw) */
void rot_matrix(int yaw, int pitch, int roll, MATRIX *m) { rot_matrix_fine(16 * yaw, 16 * pitch, 16 * roll, m); }

void apply_matrix(const MATRIX *m, const s32 in[3], s32 out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = (m->m[i][0] * in[0] + m->m[i][1] * in[1] + m->m[i][2] * in[2]) >> 12;
}

u32 isqrt(u32 v)
{
    u32 r = 0, bit = 1u << 30;
    while (bit > v)
        bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else
            r >>= 1;
        bit >>= 2;
    }
    return r;
}

/* atan(i / 64) in 2^19ths of a turn */
static const u32 k_octant_atan[65] = {
    0, 1304, 2607, 3909, 5208, 6506, 7800, 9090, 10377, 11658, 12933, 14203, 15466, 16722, 17970,
    19210, 20442, 21664, 22877, 24081, 25274, 26456, 27628, 28788, 29937, 31074, 32199, 33312,
    34413, 35501, 36576, 37639, 38688, 39725, 40748, 41758, 42755, 43739, 44710, 45667, 46611,
    47542, 48460, 49365, 50257, 51136, 52002, 52855, 53696, 54524, 55340, 56143, 56935, 57714,
    58481, 59237, 59981, 60714, 61436, 62146, 62845, 63534, 64212, 64879, 65536,
};
#define ATAN_TURN 0x80000
#define ATAN_RADIAN 83443u   /* 2^19ths of a turn in a radian */

/* The table's nearest 64th t0 of the ratio t, and what is left, atan((t - t0) / (1 + t t0)),
   whose ratio is at most 1/128, so the ratio itself is its arc tangent to a 70th of the unit. */
s32 iatan2(s32 y, s32 x)
{
    u32 ax = (u32)(x < 0 ? -x : x), ay = (u32)(y < 0 ? -y : y);
    int shift = 0;
    while ((ax | ay) >> shift >= 0x10000u)
        shift++;
    if (shift) {
        ax = (ax + (1u << (shift - 1))) >> shift;
        ay = (ay + (1u << (shift - 1))) >> shift;
    }
    const int steep = ay > ax;
    const u32 lo = steep ? ax : ay, hi = steep ? ay : ax;
    if (!hi)
        return 0;
    const u32 i = (64 * lo + hi / 2) / hi;
    const s32 rest = (s32)(64 * lo) - (s32)(i * hi);
    const u32 den = 64 * hi + i * lo, part = ((u32)(rest < 0 ? -rest : rest) * ATAN_RADIAN + den / 2) / den;
    s32 a = (s32)k_octant_atan[i] + (rest < 0 ? -(s32)part : (s32)part);
    if (steep)
        a = ATAN_TURN / 4 - a;
    if (x < 0)
        a = ATAN_TURN / 2 - a;
    if (y < 0)
        a = -a;
    return a;
}
