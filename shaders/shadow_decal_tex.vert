// shadow_decal_tex.vert: vertex of the textured shadow decal, perspective from the triangle's
// true w (or the stored depth without one).
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec2 inUV;
layout(location = 2) in vec4 inColor;
layout(location = 4) in float inW;

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;

void main()
{
    float z = clamp(inPos.z, 0.0, 0.9999);
    float vzo = max(td_stored_vz(z, 1e-6), 1.0);
    float W = inW > 0.0 ? max(inW, 1.0) : vzo;
    gl_Position = vec4(inPos.xy * W, z * W, W);
    vUV = inUV;
    vColor = inColor;
}
