// material_hd.frag: a mod material of the texture-selection tests: the centre of the HD image at
// set 1 on a texture-pack sub-run (the HD flag set), blue elsewhere.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) in float vQ;

layout(set = 1, binding = 0) uniform sampler2D u_hd;

layout(push_constant) uniform Material {
    int tpage_x, tpage_y, clut_x, clut_y, bpp;
    int hd;
} material;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = material.hd == 1 ? texture(u_hd, vec2(0.5)) : vec4(0.0, 0.0, 1.0, 1.0);
}
