// stripes.frag: the stock colour of a terrain draw, every other band of 8 pixel rows mixed
// halfway to the material's parameter colour.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_material.glsl"

layout(location = 0) out vec4 o;

void main()
{
    vec4 c = td_stock_color();
    float band = step(0.5, fract(gl_FragCoord.y / 16.0));
    o = td_terrain_shade(vec4(mix(c.rgb, td_instance[0].rgb, 0.5 * band), c.a));
}
