// moby_rank.frag: the moby rank texel: rank low and high byte, order, view depth / 32640.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) flat in vec2 vRank;
layout(location = 3) in float vVz;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = td_rank_texel(vRank, vVz);
}
