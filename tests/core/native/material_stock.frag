// material_stock.frag: a mod material of the texture-selection tests that shows the stock texel
// as the plain textured program does, through the material push block's console pixel size.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) in float vQ;

layout(set = 0, binding = 0) uniform usampler2D u_vram;

layout(push_constant) uniform Material {
    int tpage_x, tpage_y, clut_x, clut_y, bpp;
    int hd;
    float hd_u, hd_v, source_w, source_h;
    float pixel_w, pixel_h;
} material;

layout(location = 0) out vec4 outColor;

void main()
{
    vec2 uv = vUV / vQ;
    vec4 col = vColor / vQ;
    vec2 uv_x = dFdx(uv) * material.pixel_w, uv_y = dFdy(uv) * material.pixel_h;
    col = td_at_corner4(col, dFdx(col), dFdy(col));
    ivec2 t = td_console_texel(td_at_corner(uv, uv_x, uv_y));
    uint word = sample_word(u_vram, material.tpage_x, material.tpage_y, material.clut_x,
                            material.clut_y, material.bpp, t.x, t.y);
    vec4 c = decode555(word);
    if (c.a == 0.0)
        discard;
    outColor = vec4(clamp(c.rgb * col.rgb * 1.9921875, 0.0, 1.0), c.a);
}
