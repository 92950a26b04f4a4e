// prepass.vert: vertex of the opaque depth prepass; depth from the triangle's true w, written
// as (w - 1) / w.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec2 inUV;
layout(location = 2) in vec4 inColor;
layout(location = 4) in float inW;

layout(location = 0) out vec4 vColor;
layout(location = 1) out vec2 vUV;
layout(location = 2) noperspective out vec2 vScreenPSX;

void main()
{
    // Without a true w the stored depth decides; at least 1, like every scene w.
    float Wt = inW > 0.0 ? max(inW, 1.0) : max(td_stored_vz(inPos.z, 1e-6), 1.0);
    gl_Position = vec4(inPos.xy * Wt, Wt - 1.0, Wt);
    vColor = inColor;
    vUV = inUV;
    vScreenPSX = inUV;
}
