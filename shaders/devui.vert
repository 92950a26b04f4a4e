// devui.vert: the developer overlay's vertices, given in window pixels (y down), to clip space.
#version 450

layout(push_constant) uniform Transform
{
    vec2 scale;     // 2 / display size, y negated
    vec2 translate; // the display's top-left corner at (-1, 1)
} pc;

layout(location = 0) in vec2 inPos;
layout(location = 1) in vec2 inUV;
layout(location = 2) in vec4 inColor;

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;

void main()
{
    vUV = inUV;
    vColor = inColor;
    gl_Position = vec4(inPos * pc.scale + pc.translate, 0.0, 1.0);
}
