// tindrel_psx_material.glsl: the interface of a material's fragment shader in the scene draw.
//
// Bound for a material draw: td_vram, the console's VRAM (set 0); td_image, white, or the HD
// image of a texture-pack run (set 1); the key targets (psx_key_contest.glsl reads them); the
// engine block (tindrel_shader_api.glsl); td_instance, the instance's parameter block (256
// bytes: the material's static parameters or a callback's, set 3 binding 1); td_material, the
// run's texture words and sizes, then an HD sub-run's fog words (push constants, 128 bytes, all
// zero for untextured runs; the words up to pixel_h keep their places, so a block declared only
// that far still fits). The inputs are the scene vertex program's: q-scaled coordinate and
// colour and q (divide both by vQ), the key offset and the rank. A material's vertex shader
// defines TD_MATERIAL_VERTEX before including this file (no fragment inputs then). With
// TD_PROFILE_TERRAIN defined the shader is the terrain profile the terrain passes draw with
// (terrain_shade.glsl).
#ifndef TINDREL_PSX_MATERIAL_GLSL
#define TINDREL_PSX_MATERIAL_GLSL
#define TD_MATERIAL 1
#include "tindrel_shader_api.glsl"

#ifndef TD_MATERIAL_VERTEX
layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) in float vQ;
layout(location = 3) flat in float vKoff;
layout(location = 4) flat in vec2 vRank;
#endif

layout(set = 0, binding = 0) uniform usampler2D td_vram;
layout(set = 1, binding = 0) uniform sampler2D td_image;
layout(set = 3, binding = 1, std140) uniform TdInstance {
    vec4 td_instance[16];
};
layout(push_constant) uniform TdMaterialPush {
    int tpage_x, tpage_y, clut_x, clut_y, bpp;
    int hd;
    float hd_u, hd_v, source_w, source_h;
    float pixel_w, pixel_h; // one console pixel in target pixels, across and down
#ifndef TD_PROFILE_TERRAIN
    // An HD sub-run's fog fit and grade (zero off HD sub-runs): td_hd_fog applies them.
    vec4 fog_gain;     // palette fog: gains
    vec4 fog_offset;   // and graded offsets
    vec4 dfog_gain;    // distance fog: gains, w 1 when distance fog is on
    vec4 dfog_offset;  // and graded offsets
    vec4 fog_range;    // x fog near, y fog far
#endif
} td_material;

// Float i (0..63) of the instance's parameters.
float td_material_param(int i)
{
    return td_instance[i >> 2][i & 3];
}

#include "tindrel_psx_common.glsl"

#ifndef TD_MATERIAL_VERTEX
// The stock colour of the fragment as the plain textured program draws it (the gouraud colour
// alone for untextured runs); alpha 0 where the texel is transparent.
vec4 td_stock_color()
{
    vec2 uv = vUV / vQ;
    vec4 col = vColor / vQ;
    vec2 uv_x = dFdx(uv) * td_material.pixel_w, uv_y = dFdy(uv) * td_material.pixel_h;
    col = td_at_corner4(col, dFdx(col), dFdy(col));
    if (td_material.bpp == 0)
        return vec4(clamp(col.rgb, 0.0, 1.0), 1.0);
    ivec2 t = td_console_texel(td_at_corner(uv, uv_x, uv_y));
    vec4 c = decode555(sample_word(td_vram, td_material.tpage_x, td_material.tpage_y, td_material.clut_x,
                                   td_material.clut_y, td_material.bpp, t.x, t.y));
    return vec4(clamp(c.rgb * col.rgb * 1.9921875, 0.0, 1.0), c.a);
}
#endif

// An HD image's colour under the sub-run's palette-fog fit, as the texture-pack programs shade
// it; unchanged off HD sub-runs and in the terrain profile.
vec3 td_hd_fog(vec3 c)
{
#ifdef TD_PROFILE_TERRAIN
    return c;
#else
    if (td_material.hd != 1)
        return c;
    return clamp(c * td_material.fog_gain.rgb + td_material.fog_offset.rgb, 0.0, 1.0);
#endif
}

#include "terrain_shade.glsl"

#endif
