// shadow_decal.frag: untextured shadow decal, clipped to the ground it falls on.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"
#include "td_decal.glsl"

// quad.vert writes this program's depth in either form: the decal's own view depth is read in
// the form the pipeline was built with.
layout(constant_id = 0) const bool DEPTH_AFFINE = false;

layout(location = 0) in vec4 vColor;
layout(location = 1) in vec2 vUV;
layout(location = 3) in float vQ;

layout(set = 0, binding = 0) uniform sampler2D uOpaqueDepth;

layout(push_constant) uniform PC {
    float col0x, col0y, col0z, col1x, col1y, col1z, col2x, col2y, col2z;
    float cam_pos_up;
    float ofx, ofy, h;
    float ground_up;
    float wall_height;
    float steep_nup;
    float mode;
    float band;
    float plat_eps, plat_slack;
    float uax, ubx, vay, vby;
    float pvw, pvh;
    float fax, fbx, fay, fby;
};

layout(location = 0) out vec4 outColor;

void main()
{
    TdDecal d = TdDecal(vec3(col0x, col0y, col0z), vec3(col1x, col1y, col1z),
                        vec3(col2x, col2y, col2z), cam_pos_up, ofx, ofy, h, ground_up,
                        wall_height, steep_nup, mode, band, plat_eps, plat_slack, uax, ubx, vay,
                        vby, pvw, pvh, fax, fbx, fay, fby);
    vec4 debug_colour;
    int verdict = td_decal_test(uOpaqueDepth, d, gl_FragCoord, DEPTH_AFFINE, debug_colour);
    if (verdict == TD_DECAL_DISCARD)
        discard;
    outColor = verdict == TD_DECAL_DEBUG ? debug_colour : vColor / vQ;
}
