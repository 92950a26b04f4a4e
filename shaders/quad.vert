// quad.vert: scene-vertex transform of untextured triangles and overlays; the colour is
// passed as it comes (not quantised to 8 bits).
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(constant_id = 0) const bool DEPTH_AFFINE = false;
layout(constant_id = 1) const bool AFFINE_UV = false;

layout(location = 0) in vec3 inPos;   // x, y in clip space; z the stored depth
layout(location = 1) in vec2 inUV;
layout(location = 2) in vec4 inColor;
layout(location = 3) in vec2 inRank;
layout(location = 4) in float inW;    // the triangle's true w; 0 or less: none
layout(location = 5) in float inKoff;

layout(location = 0) out vec4 vColor;
layout(location = 1) out vec2 vUV;
layout(location = 3) out float vQ;
layout(location = 4) flat out float vKoff;
layout(location = 5) flat out vec2 vRank;

void main()
{
    float z = clamp(inPos.z, 0.0, 0.9999);
    float vzo = max(td_stored_vz(z, 1e-6), 1.0);
    float Wu = inW > 0.0 ? max(inW, 1.0) : vzo;
    float q = AFFINE_UV ? 1.0 : vzo / Wu;
    // Dividing by vzo makes the rasteriser interpolate the q-scaled attributes linearly over
    // the screen divided by Wu: perspective-correct for the true w, depth from the stored one.
    if (AFFINE_UV)
        gl_Position = vec4(inPos.x, inPos.y, DEPTH_AFFINE ? (vzo - 1.0) / vzo : z, 1.0);
    else
        gl_Position = vec4(inPos.x * vzo, inPos.y * vzo, DEPTH_AFFINE ? vzo - 1.0 : z * vzo, vzo);
    vUV = inUV * q;
    vColor = inColor * q;
    vQ = q;
    vKoff = inKoff;
    vRank = inRank;
}
