// terrain_key_cache.frag: the retained terrain's key-cache pass: white where the face covers a
// texel that is not transparent black (untextured faces everywhere).
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 2) flat in uvec2 vMat;
layout(location = 0) in vec2 vUV;
layout(location = 4) in float vQ;

layout(set = 0, binding = 0) uniform usampler2D u_vram;

layout(location = 0) out vec4 outColor;

void main()
{
    uint mat = vMat.x;
    if ((mat & 0x800000u) != 0u) {
        int depth = int((mat >> 19) & 3u);
        int bpp = depth == 2 ? 16 : depth == 1 ? 8 : 4;
        vec2 uv = vUV / vQ;
        if (sample_word(u_vram, int(mat & 1023u), int((mat >> 10) & 511u), int(vMat.y & 0x3FFu),
                        int((vMat.y >> 16) & 511u), bpp, int(uv.x), int(uv.y)) == 0u)
            discard;
    }
    outColor = vec4(1.0);
}
