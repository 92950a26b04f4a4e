// moby_rank.vert: vertex of the moby rank pass: a higher rank lies nearer and wins the depth
// test.
#version 450

layout(constant_id = 1) const bool AFFINE_UV = false;

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec2 inUV;
layout(location = 3) in vec2 inRank;  // rank, order
layout(location = 4) in float inW;

layout(location = 0) flat out vec2 vRank;
layout(location = 1) out vec2 vUV;
layout(location = 2) out float vQ;
layout(location = 3) out float vVz;

void main()
{
    float r = clamp(inRank.x, 0.0, 65534.0);
    gl_Position = vec4(inPos.x, inPos.y, 1.0 - (r + 1.0) / 65536.0, 1.0);
    float wq = AFFINE_UV ? 1.0 : max(inW, 1.0);
    vUV = inUV / wq;
    vQ = 1.0 / wq;
    vVz = max(inW, 1.0);
    vRank = inRank;
}
