// quad_key.frag: untextured colour after the key tests, taken at the target pixel's top-left
// corner as the console takes a pixel's gouraud colour.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(constant_id = 0) const bool DEPTH_AFFINE = false;
layout(constant_id = 3) const bool MOBY_TRUESCOPE = true;
layout(constant_id = 4) const bool SLOT_CONTEST = false;

layout(location = 0) in vec4 vColor;
layout(location = 1) in vec2 vUV;
layout(location = 3) in float vQ;
layout(location = 4) flat in float vKoff;
layout(location = 5) flat in vec2 vRank;

layout(set = 1, binding = 0) uniform sampler2D u_actorkey;
layout(set = 2, binding = 0) uniform sampler2D u_hpkey;
layout(set = 3, binding = 0) uniform sampler2D u_mobykey;
layout(set = 4, binding = 0) uniform sampler2D u_mobyrank;

layout(location = 0) out vec4 outColor;

void main()
{
    // The changes per target pixel, taken before any fragment of the quad is discarded.
    vec4 col = vColor / vQ;
    col = td_at_corner4(col, dFdx(col), dFdy(col));
    if (td_key_test_loses(u_actorkey, u_hpkey, u_mobykey, u_mobyrank, gl_FragCoord, vKoff, vRank,
                          DEPTH_AFFINE, MOBY_TRUESCOPE, SLOT_CONTEST))
        discard;
    outColor = col;
}
