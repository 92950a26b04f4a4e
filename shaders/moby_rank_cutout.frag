// moby_rank_cutout.frag: the moby rank texel where the VRAM texel is not transparent black.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) flat in vec2 vRank;
layout(location = 1) in vec2 vUV;
layout(location = 2) in float vQ;
layout(location = 3) in float vVz;

layout(set = 0, binding = 0) uniform usampler2D u_vram;

layout(push_constant) uniform PsxMaterial {
    int tpage_x;
    int tpage_y;
    int clut_x;
    int clut_y;
    int bpp;
};

layout(location = 0) out vec4 outColor;

void main()
{
    vec2 uv = vUV / vQ;
    if (sample_word(u_vram, tpage_x, tpage_y, clut_x, clut_y, bpp, int(uv.x), int(uv.y)) == 0u)
        discard;
    outColor = td_rank_texel(vRank, vVz);
}
