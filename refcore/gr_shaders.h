// refcore/gr_shaders.h: the GLSL 1.40 body shared by the four texture-mode programs. Each
// program's source is "#define TEXFMT n" followed by this body; the stage prefixes come from
// GR_Shader_Compile.
#pragma once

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
varying vec3 v_texcoord;
varying vec4 v_color;
flat varying ivec4 v_origin;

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
    vec4 texel;
    float stp;
#if TEXFMT == 3
    texel = texture(s_texture, (v_texcoord.xy + 0.5) * texelSize);
    stp = 1.0;
#else
    if (textureSize(s_texture, 0).x == 1) {
        // The plain texture of untextured primitives: their colour as given, semi-transparent
        // like a texel with the mask bit.
        texel = vec4(1.0, 1.0, 1.0, 0.5);
    } else if (bilinearFilter > 0) {
        vec2 st = v_texcoord.xy - 0.5;
        ivec2 i0 = ivec2(floor(st));
        vec2 f = st - vec2(i0);
        int p00 = texel16(i0), p10 = texel16(i0 + ivec2(1, 0));
        int p01 = texel16(i0 + ivec2(0, 1)), p11 = texel16(i0 + ivec2(1, 1));
        float cover = mix(mix(p00 != 0 ? 1.0 : 0.0, p10 != 0 ? 1.0 : 0.0, f.x),
                          mix(p01 != 0 ? 1.0 : 0.0, p11 != 0 ? 1.0 : 0.0, f.x), f.y);
        if (cover < 0.5) discard;
        texel = mix(mix(decode16(p00), decode16(p10), f.x), mix(decode16(p01), decode16(p11), f.x), f.y);
    } else {
        int px = texel16(ivec2(floor(v_texcoord.xy)));
        if (px == 0) discard;
        texel = decode16(px);
    }
    stp = 2.0 - 2.0 * texel.a;
#endif
    vec4 colour = texel * v_color;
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
