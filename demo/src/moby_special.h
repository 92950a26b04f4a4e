/* The moby stage's special faces: the triangles of a face list whose record carries the
   special bit, which the special moby draw 0x80020F34 draws lit as flat metal (an object whose
   colour word's top byte is 0) or environment-mapped (any other top byte). Both read the
   game's environment block 0x800770C8: the light's components at +12, +16 and +20 and the
   environment matrix at +24; the mapping also the camera heading (the camera block's yaw word,
   0x80076E20) and the environment texture's two words 0x800756F0 (the CLUT word in the first's
   high half, the texture page word in the second's). Everything is fixed point: a vertex is
   the model vertex turned by the object's matrix (not translated), in sixteenths for the metal
   and in 4096ths (the GTE's unshifted sums) for the mapping. */
#pragma once
#include "demo/src/moby.h"

/* The environment texture: 4-bit, 256 x 136 texels (64 x 136 VRAM pixels) at VRAM 448,0, a
   sky-to-ground ramp down its rows that repeats every 128 texels across, its CLUT at 448,240. */
#define MOBY_ENV_TEX_X 448
#define MOBY_ENV_TEX_Y 0
#define MOBY_ENV_TEX_ROWS 136
#define MOBY_ENV_CLUT_X 448
#define MOBY_ENV_CLUT_Y 240
extern u32 g_env_tex_words[2];

/* The environment matrix, the texture and its words laid out; cleared. */
void moby_special_generate(void);
void moby_special_clear(void);

/* A metal face's one colour from its three turned vertices and the object's colour word: the
   face's normal against the light, scaled by the word's byte 2 and -1.19, added to the channel
   bases in bits 10-17, 4-11 and 0-5 (times 4) of the word. */
u32 moby_metal_colour(const s32 v[3][3], u32 colour);
/* An environment-mapped face's texture coordinates: per vertex its direction through the
   environment matrix, u from its heading against the object's bearing (the direction of its
   translation pos, z over x) and the camera heading, v from its elevation, each angle kept to
   2^19ths of a turn and rounded once to the nearest texel, so a corner near a texel's edge
   rounds as the exact angles do; u unwrapped to lie within 64 of the first corner's, all raised
   by 128 when one falls below 0. */
void moby_env_uvs(const s32 v[3][3], const s32 pos[3], u32 uv[3]);
/* The CLUT and texture page words of the environment-mapped faces, from g_env_tex_words. */
u32 moby_env_clut(void);
u32 moby_env_tpage(void);
