// shadow_decal_tex.frag: textured shadow decal, clipped to the ground it falls on; the texel
// comes from the texture-page and CLUT words of its push block.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "td_common.glsl"
#include "td_decal.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 0, binding = 0) uniform sampler2D uOpaqueDepth;
layout(set = 1, binding = 0) uniform usampler2D u_vram;

// The untextured decal's block without ground_up, then the texture words.
layout(push_constant) uniform PC {
    float col0x, col0y, col0z, col1x, col1y, col1z, col2x, col2y, col2z;
    float cam_pos_up;
    float ofx, ofy, h;
    float wall_height;
    float steep_nup;
    float mode;
    float band;
    float plat_eps, plat_slack;
    float uax, ubx, vay, vby;
    float pvw, pvh;
    float fax, fbx, fay, fby;
    int tpage;
    int clut;
};

layout(location = 0) out vec4 outColor;

void main()
{
    // Without a ground height of its own, heights count from world height 0.
    TdDecal d = TdDecal(vec3(col0x, col0y, col0z), vec3(col1x, col1y, col1z),
                        vec3(col2x, col2y, col2z), cam_pos_up, ofx, ofy, h, 0.0, wall_height,
                        steep_nup, mode, band, plat_eps, plat_slack, uax, ubx, vay, vby, pvw,
                        pvh, fax, fbx, fay, fby);
    vec4 debug_colour;
    int verdict = td_decal_test(uOpaqueDepth, d, gl_FragCoord, debug_colour);
    if (verdict == TD_DECAL_DISCARD)
        discard;
    if (verdict == TD_DECAL_DEBUG) {
        outColor = debug_colour;
        return;
    }
    // The console's texture-page word: page x in 64-texel steps, page y 0 or 256, colour
    // mode 0 4-bit, 1 8-bit, 2 and 3 direct; the CLUT word: x in 16-texel steps, y.
    int colour_mode = (tpage >> 7) & 3;
    int bpp = colour_mode == 0 ? 4 : colour_mode == 1 ? 8 : 16;
    vec4 c = decode555(sample_word(u_vram, (tpage & 15) * 64, (tpage & 16) != 0 ? 256 : 0,
                                   (clut & 63) * 16, (clut >> 6) & 511, bpp, int(vUV.x),
                                   int(vUV.y)));
    if (c.a == 0.0)
        discard;
    outColor = vec4(clamp(c.rgb * vColor.rgb * 1.9921875, 0.0, 1.0), c.a * vColor.a);
}
