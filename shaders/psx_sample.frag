// psx_sample.frag: a VRAM texel through its CLUT times the colour; no perspective division and
// no console modulation.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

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
    vec4 c = decode555(sample_word(u_vram, tpage_x, tpage_y, clut_x, clut_y, bpp, int(vUV.x),
                                   int(vUV.y)));
    if (c.a == 0.0)
        discard;
    outColor = c * vColor;
}
