// psx_key_cutout.frag: depth-only cutout: texels whose VRAM word is 0 write no depth.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 1) in vec2 vUV;
layout(location = 3) in float vQ;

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
    outColor = vec4(0.0);
}
