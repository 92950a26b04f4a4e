// quad.frag: untextured colour, taken at the target pixel's top-left corner as the console
// takes a pixel's gouraud colour.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) in vec4 vColor;
layout(location = 1) in vec2 vUV;
layout(location = 3) in float vQ;

layout(location = 0) out vec4 outColor;

void main()
{
    vec4 col = vColor / vQ;
    outColor = td_at_corner4(col, dFdx(col), dFdy(col));
}
