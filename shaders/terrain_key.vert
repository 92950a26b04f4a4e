// terrain_key.vert: depth vertex of the terrain key pass: the key offset pushes the depth back,
// written in the stored-depth encoding.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(constant_id = 1) const bool AFFINE_UV = false;

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec2 inUV;
layout(location = 2) in vec4 inColor;
layout(location = 4) in float inW;
layout(location = 5) in float inKoff;

layout(location = 0) out vec4 vColor;
layout(location = 1) out vec2 vUV;
layout(location = 2) noperspective out vec2 vScreenPSX;
layout(location = 3) out float vQ;

void main()
{
    float z = clamp(inPos.z, 0.0, 0.9999);
    float vz = max(td_stored_vz(z, 1e-6), 1.0);
    float kv = vz + max(abs(inKoff) - 0.5, 0.0);
    gl_Position = vec4(inPos.xy * kv, kv * kv / (kv + 4096.0), kv);
    float wq = AFFINE_UV ? 1.0 : max(inW, 1.0);
    vUV = inUV / wq;
    vColor = inColor / wq;
    vQ = 1.0 / wq;
    vScreenPSX = inUV;
}
