// refcore/gr_shaders.h: the GLSL 1.40 body shared by the four texture-mode programs. Each
// program's source is "#define TEXFMT n" followed by this body; the stage prefixes come from
// GR_Shader_Compile.
#pragma once

// The vertex half unpacks a texture page and CLUT word into VRAM pixel origins and passes them
// flat beside the interpolated coordinate and colour. The fragment half moves both back to the
// console pixel's corner, picks a texel, and for TEXFMT 0 and 1 goes through the CLUT with a
// second fetch. A texel's alpha then carries its kind from decode16 to main: 0 for an empty pixel,
// 0.5 with bit 15 set, 1.0 otherwise. From that, stp becomes 1 or 0 and steers texelSelect and
// stpBlend. TEXFMT 3 samples an ordinary texture and fixes stp at 1.
static const char GR_SHADER_BODY[] = R"GLSL(
#ifdef VERTEX
attribute vec4 a_position;
attribute vec4 a_zw;
attribute vec4 a_texcoord;
attribute vec4 a_color;
attribute vec4 a_extra;
uniform mat4 Projection;
uniform mat4 Projection3D;
varying vec3 v_texcoord;      // u, v in texels; dither flag
varying vec4 v_color;
flat varying ivec4 v_origin;  // texture page x, y and CLUT x, y in VRAM pixels
void main()
{
    v_texcoord = vec3(a_texcoord.xy + a_extra.xy * 0.5, a_texcoord.w);
    v_color = vec4(a_color.rgb * a_texcoord.z, a_color.a);
    int page = int(a_position.z);
    int clut = int(a_position.w);
    v_origin = ivec4((page & 15) * 64, ((page >> 4) & 1) * 256, (clut & 63) * 16, (clut >> 6) & 511);
    gl_Position = Projection * vec4(a_position.xy, 0.0, 1.0);
}
#else
uniform sampler2D s_texture;
uniform int bilinearFilter;
uniform vec2 texelSize;
uniform int stpBlend;
uniform int texelSelect;
uniform vec2 psxPixel;        // one console pixel in target pixels; y < 0 when GL's y runs up
varying vec3 v_texcoord;
varying vec4 v_color;
flat varying ivec4 v_origin;

// The console's rasteriser takes a pixel's colour and texture coordinate at the pixel's
// top-left corner, GL interpolates them at its centre: step back half a console pixel.
vec2 at_corner(vec2 a, vec2 per_x, vec2 per_y) { return a - 0.5 * (per_x + per_y); }

// A rectangle that reaches the end of the texture page carries the texels start..255 over
// the pixels of start..256 (a byte holds no 256): its texture coordinate advances 1 - 1/n per
// pixel, n = 256 - start, and the console's one texel per pixel is the next integer up. The
// rectangles of the parser have no dither flag and no change of u down a column or of v
// along a row.
bool page_end_stretch(float step, float c)
{
    if (step <= 0.5 || step >= 1.0 - 1.0 / 1024.0) return false;
    float n = 1.0 / (1.0 - step);
    return c >= 256.0 - 1.1 * n - 1.0 && c <= 255.0 + 1.0 / 512.0;
}

// The texel a pixel shows: the corner coordinate rounded to the nearest texel (a half rounds
// up, also when GL's interpolation lands a hair below it), or one texel per pixel across a
// stretched rectangle.
vec2 select_texel(vec2 c, vec2 per_x, vec2 per_y)
{
    vec2 t = floor(c + 0.5 + 1.0 / 4096.0);
    if (v_texcoord.z == 0.0 && abs(per_x.y) < 1.0 / 1024.0 && abs(per_y.x) < 1.0 / 1024.0) {
        if (page_end_stretch(per_x.x, c.x)) t.x = ceil(c.x - 1.0 / 512.0);
        if (page_end_stretch(per_y.y, c.y)) t.y = ceil(c.y - 1.0 / 512.0);
    }
    return t;
}

// One 16-bit VRAM pixel: the texture holds its low byte in red and its high byte in green.
int vram16(ivec2 p)
{
    ivec2 size = textureSize(s_texture, 0);
    vec2 t = texelFetch(s_texture, ivec2(p.x & (size.x - 1), p.y & (size.y - 1)), 0).rg;
    return int(t.g * 255.0 + 0.5) * 256 + int(t.r * 255.0 + 0.5);
}

int texel16(ivec2 uv)
{
    uv &= 255;
#if TEXFMT == 0
    int px = vram16(ivec2(v_origin.x + uv.x / 4, v_origin.y + uv.y));
    int index = (px >> ((uv.x & 3) * 4)) & 15;
    return vram16(ivec2(v_origin.z + index, v_origin.w));
#elif TEXFMT == 1
    int px = vram16(ivec2(v_origin.x + uv.x / 2, v_origin.y + uv.y));
    int index = (px >> ((uv.x & 1) * 8)) & 255;
    return vram16(ivec2(v_origin.z + index, v_origin.w));
#else
    return vram16(ivec2(v_origin.x + uv.x, v_origin.y + uv.y));
#endif
}

vec4 decode16(int px)
{
    vec3 rgb = vec3(float(px & 31), float((px >> 5) & 31), float((px >> 10) & 31)) / 32.0;
    float a = px == 0 ? 0.0 : ((px & 0x8000) != 0 ? 0.5 : 1.0);
    return vec4(rgb, a);
}

const float DITHER[16] = float[16](-4.0, 0.0, -3.0, 1.0, 2.0, -2.0, 3.0, -1.0,
                                   -3.0, 1.0, -4.0, 0.0, 3.0, -1.0, 2.0, -2.0);

void main()
{
    // Changes per console pixel to the right and down, taken before any branch.
    vec2 uv_x = dFdx(v_texcoord.xy) * psxPixel.x, uv_y = dFdy(v_texcoord.xy) * psxPixel.y;
    vec4 colour_x = dFdx(v_color) * psxPixel.x, colour_y = dFdy(v_color) * psxPixel.y;
    vec2 uv = at_corner(v_texcoord.xy, uv_x, uv_y);
    vec4 texel;
    float stp;
#if TEXFMT == 3
    vec2 at = bilinearFilter > 0 ? uv : select_texel(uv, uv_x, uv_y);
    texel = texture(s_texture, (at + 0.5) * texelSize);
    stp = 1.0;
#else
    if (textureSize(s_texture, 0).x == 1) {
        // The plain texture of untextured primitives: their colour as given, semi-transparent
        // like a texel with the mask bit.
        texel = vec4(1.0, 1.0, 1.0, 0.5);
    } else if (bilinearFilter > 0) {
        vec2 st = uv;
        ivec2 i0 = ivec2(floor(st));
        vec2 f = st - vec2(i0);
        int p00 = texel16(i0), p10 = texel16(i0 + ivec2(1, 0));
        int p01 = texel16(i0 + ivec2(0, 1)), p11 = texel16(i0 + ivec2(1, 1));
        float cover = mix(mix(p00 != 0 ? 1.0 : 0.0, p10 != 0 ? 1.0 : 0.0, f.x),
                          mix(p01 != 0 ? 1.0 : 0.0, p11 != 0 ? 1.0 : 0.0, f.x), f.y);
        if (cover < 0.5) discard;
        texel = mix(mix(decode16(p00), decode16(p10), f.x), mix(decode16(p01), decode16(p11), f.x), f.y);
    } else {
        int px = texel16(ivec2(select_texel(uv, uv_x, uv_y)));
        if (px == 0) discard;
        texel = decode16(px);
    }
    stp = 2.0 - 2.0 * texel.a;
#endif
    // The gouraud colour at the corner as well, so a vertex's own pixel has its colour.
    vec4 colour = texel * clamp(v_color - 0.5 * (colour_x + colour_y), 0.0, 2.0);
    ivec2 fc = ivec2(gl_FragCoord.xy);
    colour.rgb += v_texcoord.z * DITHER[(fc.x & 3) * 4 + (fc.y & 3)] / 255.0;
    if (texelSelect == 1 && stp > 0.5) discard;
    if (texelSelect == 2 && stp < 0.5) discard;
    if (stpBlend == 2) colour.rgb *= 1.0 - 0.75 * stp;
    if (stpBlend > 0) colour.a = 1.0 - stp;
    fragColor = colour;
}
#endif
)GLSL";
