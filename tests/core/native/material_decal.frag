// material_decal.frag: a mod material of the shadow-decal test: the decal subtracts the last
// colour of its instance's 256 parameter bytes.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 3, binding = 1) uniform Instance {
    vec4 words[16];
} instance_block;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = instance_block.words[15];
}
