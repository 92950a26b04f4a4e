// devui.frag: the developer overlay's fragments, the font atlas texel times the colour.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 0, binding = 0) uniform sampler2D u_atlas;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = vColor * texture(u_atlas, vUV);
}
