// quad.frag: untextured colour.
#version 450

layout(location = 0) in vec4 vColor;
layout(location = 1) in vec2 vUV;
layout(location = 3) in float vQ;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = vColor / vQ;
}
