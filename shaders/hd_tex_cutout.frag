// hd_tex_cutout.frag: HD texture cutout after the key tests, with depth fog when the fit has
// one.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(constant_id = 0) const bool DEPTH_AFFINE = false;
layout(constant_id = 3) const bool MOBY_TRUESCOPE = true;
layout(constant_id = 4) const bool SLOT_CONTEST = false;

layout(location = 0) in vec2 vUVq;
layout(location = 1) in vec4 vColorq;
layout(location = 2) in float vQ;
layout(location = 3) flat in float vKoff;
layout(location = 4) flat in vec2 vRank;

layout(set = 0, binding = 0) uniform sampler2D u_hd;
layout(set = 1, binding = 0) uniform sampler2D u_actorkey;
layout(set = 2, binding = 0) uniform sampler2D u_hpkey;
layout(set = 3, binding = 0) uniform sampler2D u_mobykey;
layout(set = 4, binding = 0) uniform sampler2D u_mobyrank;

layout(push_constant) uniform HdRect {
    float u0;  // the texel rectangle the HD image covers
    float v0;
    float uw;
    float vh;
    vec4 fogA;
    vec4 fogB;
    vec4 fogAN;  // w > 0: depth fog with fogAN, fogBN and the ladder fogLad
    vec4 fogBN;
    vec4 fogLad;
};

layout(location = 0) out vec4 outColor;

void main()
{
    if (td_key_test_loses(u_actorkey, u_hpkey, u_mobykey, u_mobyrank, gl_FragCoord, vKoff, vRank,
                          DEPTH_AFFINE, MOBY_TRUESCOPE, SLOT_CONTEST))
        discard;
    vec2 t = clamp((vUVq / vQ - vec2(u0, v0)) / vec2(uw, vh), 0.0, 1.0);
    vec4 c = texture(u_hd, t);
    vec4 colour = vColorq / vQ;
    if (c.a < 0.5)
        discard;
    if (fogAN.w > 0.0) {
        float w = td_own_depth(gl_FragCoord.z, DEPTH_AFFINE);
        float tt = clamp(w * fogLad.x + fogLad.y, 0.0, 1.0);
        c.rgb = clamp(c.rgb * mix(vec3(1.0), fogAN.rgb, tt) + fogBN.rgb * tt, 0.0, 1.0);
    } else {
        c.rgb = clamp(c.rgb * fogA.rgb + fogB.rgb, 0.0, 1.0);
    }
    outColor = vec4(clamp(c.rgb * colour.rgb * 1.9921875, 0.0, 1.0), 1.0);
}
