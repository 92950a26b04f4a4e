// material_params.frag: a mod material of the texture-selection tests: it paints its draws in
// the last colour of its instance's 256 parameter bytes.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) in float vQ;

layout(set = 3, binding = 1) uniform Instance {
    vec4 words[16];
} instance_block;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = instance_block.words[15];
}
