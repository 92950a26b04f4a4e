// terrain_prepass.frag: zero colour for the depth-only passes.
#version 450

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = vec4(0.0);
}
