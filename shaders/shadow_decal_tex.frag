// shadow_decal_tex.frag: textured shadow decal, clipped to the ground it falls on; the texel
// comes from the texture-page and CLUT words of its push block.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"
#include "td_decal.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 0, binding = 0) uniform sampler2D uOpaqueDepth;
layout(set = 1, binding = 0) uniform usampler2D u_vram;

// The untextured decal's block without ground_up, then the texture words as the scene draw
// packs them: tpage = page y << 10 | page x; clut = depth code << 20 | CLUT y << 10 | CLUT x
// (depth code 2 direct 16-bit, 1 8-bit, else 4-bit).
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
    // Without a ground height of its own, heights count from world height 0; its vertex
    // program always writes the stored depth.
    TdDecal d = TdDecal(vec3(col0x, col0y, col0z), vec3(col1x, col1y, col1z),
                        vec3(col2x, col2y, col2z), cam_pos_up, ofx, ofy, h, 0.0, wall_height,
                        steep_nup, mode, band, plat_eps, plat_slack, uax, ubx, vay, vby, pvw,
                        pvh, fax, fbx, fay, fby);
    vec4 debug_colour;
    int verdict = td_decal_test(uOpaqueDepth, d, gl_FragCoord, false, debug_colour);
    if (verdict == TD_DECAL_DISCARD)
        discard;
    if (verdict == TD_DECAL_DEBUG) {
        outColor = debug_colour;
        return;
    }
    int depth_code = (clut >> 20) & 3;
    int bpp = depth_code == 2 ? 16 : depth_code == 1 ? 8 : 4;
    vec4 c = decode555(sample_word(u_vram, tpage & 0x3FF, (tpage >> 10) & 0x1FF, clut & 0x3FF,
                                   (clut >> 10) & 0x1FF, bpp, int(vUV.x), int(vUV.y)));
    if (c.a == 0.0)
        discard;
    outColor = vec4(clamp(c.rgb * vColor.rgb * 1.9921875, 0.0, 1.0), c.a * vColor.a);
}
