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
/* 14.5 texels in 32nds: the mapping's fixed turn of u */
#define ENV_U_TURN 464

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

void moby_env_uvs(const s32 v[3][3], int bearing, u32 uv[3])
{
    const s16(*m)[3] = (const s16(*)[3])&g_spec_env[ENV_MATRIX];
    s32 u[3], w[3];
    for (int i = 0; i < 3; i++) {
        s32 n[3];
        for (int r = 0; r < 3; r++)
            n[r] = (m[r][0] * v[i][0] + m[r][1] * v[i][1] + m[r][2] * v[i][2]) >> 12;
        const int heading = iatan2(n[0], n[1]);
        const int elevation = iatan2(n[2], (s32)isqrt((u32)(n[0] * n[0] + n[1] * n[1])));
        /* in 32nds of a texel, 4096 a turn of 128 texels */
        const s32 turn = ((s32)(u16)g_Camera.yaw + ENV_U_TURN - bearing - heading) & 4095;
        u[i] = (turn + 16) >> 5;
        w[i] = (1024 + elevation + 8) >> 4;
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
