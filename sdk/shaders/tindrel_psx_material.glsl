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

// A scene depth z in [0, 1) stores the view depth vz as z = vz / (vz + 4096).
float td_stored_vz(float z, float eps)
{
    return 4096.0 * z / max(1.0 - z, eps);
}

// Colour as an 8-bit vertex colour would hold it; alpha stays as it is.
vec4 td_unorm8(vec4 c)
{
    return vec4(round(255.0 * c.rgb) / 255.0, c.a);
}

// sRGB transfer per channel, for averaging in linear light.
vec3 td_srgb_to_linear(vec3 c)
{
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThan(c, vec3(0.04045)));
}

vec3 td_linear_to_srgb(vec3 c)
{
    return mix(1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, 12.92 * c, lessThan(c, vec3(0.0031308)));
}

// --- VRAM texel fetch: the 1024 x 512 image of 16-bit words, fetched as integers ---

// One VRAM word; coordinates wrap around the 1024 x 512 image as the console's do (a texture
// page near the right edge reads on from the left).
uint vram_at(usampler2D vram, int x, int y)
{
    return texelFetch(vram, ivec2(x & 1023, y & 511), 0).r;
}

// The texel word at (u, v) of a texture page: direct for 16 bpp, else an index into the CLUT
// row (8 bpp: two texels per word, 4 bpp and anything else: four).
uint sample_word(usampler2D vram, int tpage_x, int tpage_y, int clut_x, int clut_y, int bpp,
                 int u, int v)
{
    if (bpp == 16)
        return vram_at(vram, tpage_x + u, tpage_y + v);
    if (bpp == 8) {
        uint w = vram_at(vram, tpage_x + (u >> 1), tpage_y + v);
        uint idx = (w >> (8 * (u & 1))) & 255u;
        return vram_at(vram, clut_x + int(idx), clut_y);
    }
    uint w = vram_at(vram, tpage_x + (u >> 2), tpage_y + v);
    uint nib = (w >> (4 * (u & 3))) & 15u;
    return vram_at(vram, clut_x + int(nib), clut_y);
}

float expand5(uint v)
{
    return float((v << 3) | (v >> 2)) / 255.0;
}

// Word 0 is the console's transparent black (alpha 0); the semi-transparency bit gives
// alpha 0.5, every other word alpha 1.
vec4 decode555(uint p)
{
    if (p == 0u)
        return vec4(0.0);
    return vec4(expand5(p & 31u), expand5((p >> 5) & 31u), expand5((p >> 10) & 31u),
                1.0 - 0.5 * float((p >> 15) & 1u));
}

// --- Where the console takes a pixel's texel and colour ---

// The console's rasteriser takes a pixel's texture coordinate and colour at the pixel's top-left
// corner; the rasteriser here interpolates them at the target pixel's centre. per_x and per_y
// are an attribute's changes per pixel across and down: a - 0.5 (per_x + per_y) is its value
// half a pixel up and to the left.
vec2 td_at_corner(vec2 a, vec2 per_x, vec2 per_y)
{
    return a - 0.5 * (per_x + per_y);
}

vec4 td_at_corner4(vec4 a, vec4 per_x, vec4 per_y)
{
    return a - 0.5 * (per_x + per_y);
}

// The texel a pixel shows: its corner coordinate c rounded to the nearest texel (a half rounds
// up, also when interpolation lands a hair below it). A sprite's coordinates run on past the
// page's last texel (u + width), so one reaching the page's end shows one texel per pixel. The
// texture page is 256 texels wide and high: the coordinate wraps inside it.
ivec2 td_console_texel(vec2 c)
{
    return ivec2(floor(c + 0.5 + 1.0 / 4096.0)) & 255;
}

// --- Key tests: the key passes leave per-pixel keys; a fragment that loses is discarded ---

// A key image texel back to a view depth; 0.999999 and above is "no key".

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
