/* The moby stage's special faces (see moby_special.h): the metal colour and the environment
   map, in 4.12 fixed point with the integer square root and the table arc tangent. */
#include "demo/src/moby_special.h"
#include "demo/src/shaded.h"
#include "demo/src/sky.h"

u32 g_env_tex_words[2] __attribute__((section(".profile_800756F0")));

#define ENV_MATRIX 6   /* the block's word of the environment matrix */
/* The environment matrix: its x the view's x, its y the view's depth negated, its z the view's
   down, so a direction's elevation is how far below the object's centre it points. */
static const s16 k_env_matrix[3][3] = {{4096, 0, 0}, {0, 0, -4096}, {0, 4096, 0}};
/* The mapping's angles in iatan2's unit, 2^19ths of a turn: 4096 a texel of u, 2048 of v */
#define TURN 0x80000
/* 14.5 texels of u: the mapping's fixed turn */
#define ENV_U_TURN 59392

void moby_special_generate(void)
{
    memcpy(&g_spec_env[ENV_MATRIX], k_env_matrix, sizeof k_env_matrix);
    static u16 rows[8][64];
    for (int y0 = 0; y0 < MOBY_ENV_TEX_ROWS; y0 += 8) {
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 64; x++) {
                u32 w = 0;
                for (int k = 0; k < 4; k++) {
                    const int u = (4 * x + k) & 127, v = y0 + y;
                    int level = v / 9 + ((u >> 4 & 3) == 1);
                    w |= (u32)(level > 15 ? 15 : level) << 4 * k;
                }
                rows[y][x] = (u16)w;
            }
        RECT r = {MOBY_ENV_TEX_X, (s16)(MOBY_ENV_TEX_Y + y0), 64, 8};
        LoadImage(&r, (u32 *)rows);
        DrawSync(0);
    }
    static u16 clut[16];
    for (int i = 0; i < 16; i++) {
        /* the sky light, brightest at the horizon, then the ground darkening; no channel above
           19, where widening 5 bits to 8 by repeating the top bits or by shifting alone differ
           by more than half a step */
        const int r = i < 8 ? 10 + i : 17 - (i - 8), g = i < 8 ? 12 + i : 15 - (i - 8), b = i < 8 ? 19 : 12 - (i - 8);
        clut[i] = (u16)(r | g << 5 | b << 10);
    }
    RECT c = {MOBY_ENV_CLUT_X, MOBY_ENV_CLUT_Y, 16, 1};
    LoadImage(&c, (u32 *)clut);
    DrawSync(0);
    const u32 clut_word = MOBY_ENV_CLUT_X / 16 | (u32)MOBY_ENV_CLUT_Y << 6;
    const u32 tpage_word = MOBY_ENV_TEX_X / 64 | (u32)(MOBY_ENV_TEX_Y / 256) << 4;
    g_env_tex_words[0] = clut_word << 16;
    g_env_tex_words[1] = tpage_word << 16;
}

void moby_special_clear(void)
{
    g_env_tex_words[0] = g_env_tex_words[1] = 0;
}

u32 moby_env_clut(void) { return g_env_tex_words[0] >> 16; }
u32 moby_env_tpage(void) { return g_env_tex_words[1] >> 16; }

/* v scaled to 4096 long (v's components below 2^14 after halving); 0 when v is 0. */
static int unit(const s32 in[3], s32 out[3])
{
    s32 v[3] = {in[0], in[1], in[2]};
    while (v[0] >= 0x4000 || v[0] <= -0x4000 || v[1] >= 0x4000 || v[1] <= -0x4000 || v[2] >= 0x4000 || v[2] <= -0x4000)
        for (int k = 0; k < 3; k++)
            v[k] /= 2;
    const s32 len = (s32)isqrt((u32)(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    if (!len)
        return 0;
    for (int k = 0; k < 3; k++)
        out[k] = v[k] * 4096 / len;
    return 1;
}

static u32 clamp255(s32 c) { return c < 0 ? 0u : c > 255 ? 255u : (u32)c; }

u32 moby_metal_colour(const s32 v[3][3], u32 colour)
{
    const s32 e1[3] = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
    const s32 e2[3] = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
    const s32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const s32 light[3] = {(s32)g_spec_env[SHADED_ENV_LIGHT], (s32)g_spec_env[SHADED_ENV_LIGHT + 1],
                          (s32)g_spec_env[SHADED_ENV_LIGHT + 2]};
    s32 nu[3], lu[3], k = 0;
    if (unit(n, nu) && unit(light, lu)) {
        const s32 cosine = (nu[0] * lu[0] + nu[1] * lu[1] + nu[2] * lu[2]) >> 12;
        /* -1.19 x byte 2 x the cosine, truncated */
        k = -((s32)(colour >> 16 & 0xFF) * cosine * 119 / 409600);
    }
    return clamp255(k + (s32)(colour >> 10 & 0xFF)) | clamp255(k + (s32)(colour >> 4 & 0xFF)) << 8 |
           clamp255(k + (s32)(colour << 2 & 0xFF)) << 16;
}

/* The elevation of n above the plane of its x and y in 2^19ths of a turn: n brought below 2^15,
   the plane's length in 256ths from the integer square root and one step of the remainder. */
static s32 elevation_fine(const s32 in[3])
{
    s32 n[3] = {in[0], in[1], in[2]};
    int shift = 0;
    for (int k = 0; k < 3; k++)
        while ((n[k] < 0 ? -n[k] : n[k]) >> shift >= 0x8000)
            shift++;
    if (shift)
        for (int k = 0; k < 3; k++)
            n[k] = (n[k] + (1 << (shift - 1))) >> shift;
    const u32 square = (u32)(n[0] * n[0]) + (u32)(n[1] * n[1]), root = isqrt(square);
    const u32 length = root ? root * 256 + ((square - root * root) * 128 + root / 2) / root : 0;
    return iatan2(n[2] * 256, (s32)length);
}

/* A 4.12 matrix row times v, rounded: v's 4096ths apart from its whole part, so no sum
   leaves 32 bits. */
static s32 matrix_row(const s16 row[3], const s32 v[3])
{
    s32 whole = 0, part = 0;
    for (int k = 0; k < 3; k++) {
        whole += row[k] * (v[k] >> 12);
        part += row[k] * (v[k] & 4095);
    }
    return whole + ((part + 2048) >> 12);
}

void moby_env_uvs(const s32 v[3][3], const s32 pos[3], u32 uv[3])
{
    const s16(*m)[3] = (const s16(*)[3])&g_spec_env[ENV_MATRIX];
    const s32 bearing = iatan2(pos[2], pos[0]);
    s32 u[3], w[3];
    for (int i = 0; i < 3; i++) {
        s32 n[3];
        for (int r = 0; r < 3; r++)
            n[r] = matrix_row(m[r], v[i]);
        const s32 turn = ((s32)(u16)g_Camera.yaw * (TURN / 4096) + ENV_U_TURN - bearing - iatan2(n[0], n[1])) &
                         (TURN - 1);
        u[i] = (turn + 2048) >> 12;
        w[i] = (TURN / 4 + elevation_fine(n) + 1024) >> 11;
    }
    for (int i = 1; i < 3; i++) {
        while (u[i] - u[0] > 64)
            u[i] -= 128;
        while (u[i] - u[0] < -64)
            u[i] += 128;
    }
    const int low = u[0] < 0 || u[1] < 0 || u[2] < 0;
    for (int i = 0; i < 3; i++)
        uv[i] = (u32)(u[i] + (low ? 128 : 0)) | (u32)w[i] << 8;
}
