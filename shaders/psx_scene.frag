// psx_scene.frag: textured scene triangle: VRAM texel through its CLUT, semi-transparency
// selection, console modulation.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "td_common.glsl"

layout(constant_id = 2) const bool NOTEX = false;
layout(constant_id = 5) const int STP_SELECT = 0;  // 1: texels without bit 15, 2: with it

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) in float vQ;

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
    vec4 col = vColor / vQ;
    uint word = sample_word(u_vram, tpage_x, tpage_y, clut_x, clut_y, bpp, int(uv.x), int(uv.y));
    vec4 c = decode555(word);
    if (c.a == 0.0)
        discard;
    bool stp = (word & 0x8000u) != 0u;
    if ((STP_SELECT == 1 && stp) || (STP_SELECT == 2 && !stp))
        discard;
    if (NOTEX)
        c.rgb = vec3(128.0 / 255.0);
    // 255/128: a vertex colour of 128 leaves the texel as it is, as on the console.
    outColor = vec4(clamp(c.rgb * col.rgb * 1.9921875, 0.0, 1.0), c.a);
}
