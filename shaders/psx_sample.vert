// psx_sample.vert: pass-through vertex for screen-space sampling (VRAM views, blits, resolves).
#version 450

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec2 inUV;
layout(location = 2) in vec4 inColor;

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;

void main()
{
    gl_Position = vec4(inPos, 1.0);
    vUV = inUV;
    vColor = inColor;
}
