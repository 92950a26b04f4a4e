// terrain.frag: the retained terrain's fragments: the debug view, the key test against the
// terrain and moby keys, untextured colour, the HD fold atlas with its depth fog, or the VRAM
// texel with the console's modulation.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(constant_id = 0) const bool DEPTH_AFFINE = false;
layout(constant_id = 4) const bool SLOT_CONTEST = false;

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) flat in uvec2 vMat;
layout(location = 3) flat in float vKoff;
layout(location = 4) in float vQ;
layout(location = 5) flat in uint vHd;

layout(set = 0, binding = 0) uniform usampler2D u_vram;
layout(set = 1, binding = 0) uniform sampler2D u_hpkey;
layout(set = 2, binding = 0) uniform sampler2D u_mobykey;
layout(set = 4, binding = 0) uniform sampler2D u_hdatlas;

// The vertex programs' block; the members from sdv to rim_pv are padding here and the cover
// members are left out, so hd_lad and hd_ent keep their offsets.
layout(std140, set = 5, binding = 0) uniform TerrainGlobals {
    vec4 mrow0;
    vec4 mrow1;
    vec4 mrow2;
    dvec2 dcam_xy;
    dvec2 dcam_zf;
    dvec2 dof_xy;
    dvec2 dH;
    dvec2 dnear;
    dvec2 dspare;
    ivec4 fog;
    vec4 pad_rim[302];
    vec4 hd_lad;
    vec4 hd_ent[1664];
};

layout(location = 0) out vec4 outColor;

// Debug bits the vertex programs put into vMat.y under the debug view: bit 10 ladder face,
// bit 11 second material, bits 12-15 the ladder's CLUT step, bit 25 untextured.
vec4 debug_view(int mode, vec4 colour, vec2 uv)
{
    uint bits = vMat.y;
    if (mode == 6) {
        uint shown = bits & 0x0200FC00u;
        return shown == 0u ? vec4(0.0, 0.0, 1.0, 1.0)
                           : vec4(float((bits >> 10) & 1u), float((bits >> 12) & 15u) / 15.0,
                                  float((bits >> 25) & 1u), 1.0);
    }
    if (mode == 2 || mode == 4 || mode == 5)
        return vec4(colour.rgb, 1.0);
    if (mode == 3)
        return vec4(fract(uv), 0.0, 1.0);
    return vec4(float((bits >> 11) & 1u), float((bits >> 12) & 15u) / 15.0,
                ((vMat.x >> 23) & 1u) == 0u ? 1.0 : 0.0, 1.0);
}

vec4 atlas_texel(ivec2 p)
{
    return texelFetch(u_hdatlas, p, 0);
}

void main()
{
    vec4 colour = vColor / vQ;
    vec2 uv = vUV / vQ;
    if ((fog.y & (1 << 29)) != 0) {
        outColor = debug_view((fog.y >> 26) & 7, colour, uv);
        return;
    }
    if (abs(vKoff) > 0.25) {
        ivec2 pixel = ivec2(gl_FragCoord.xy);
        float own = td_own_depth(gl_FragCoord.z, DEPTH_AFFINE);
        float tkey = td_key_from_stored(texelFetch(u_hpkey, pixel, 0).r);
        float mkey = td_key_from_stored(texelFetch(u_mobykey, pixel, 0).r);
        if (td_key_loses(tkey, 1e30, mkey, own, vKoff, false, true, SLOT_CONTEST))
            discard;
    }
    uint mat = vMat.x;
    if ((mat & 0x800000u) == 0u) {
        outColor = vec4(colour.rgb, 1.0);
        return;
    }
    if ((vHd & 0xFFFFu) != 0u) {
        int e = int(vHd & 0xFFFFu) - 1;
        vec4 rect = hd_ent[4 * e];
        vec4 arect = hd_ent[4 * e + 1];
        vec4 fogA = hd_ent[4 * e + 2];
        vec4 fogB = hd_ent[4 * e + 3];
        vec2 inset = 0.5 / max(arect.zw, vec2(1.0));
        vec2 t = clamp((uv - rect.xy) / rect.zw, 0.0, 1.0);
        t = clamp(t, inset, 1.0 - inset);
        vec2 pos = arect.xy + t * arect.zw;
        vec4 c;
        if (fogA.w > 0.5) {
            vec2 base = floor(pos - 0.5);
            vec2 f = pos - 0.5 - base;
            ivec2 b = ivec2(base);
            c = mix(mix(atlas_texel(b), atlas_texel(b + ivec2(1, 0)), f.x),
                    mix(atlas_texel(b + ivec2(0, 1)), atlas_texel(b + ivec2(1, 1)), f.x), f.y);
        } else {
            c = atlas_texel(ivec2(floor(pos)));
        }
        if (c.a < 0.5)
            discard;
        vec3 rgb = c.rgb;
        if ((vHd & 0x10000u) != 0u && hd_lad.x != 0.0) {
            float w = td_own_depth(gl_FragCoord.z, DEPTH_AFFINE);
            float tt = clamp(w * hd_lad.x + hd_lad.y - ((vHd & 0x20000u) != 0u ? 2.1333334 : 0.0),
                             0.0, 1.0);
            rgb = clamp(rgb * mix(vec3(1.0), fogA.rgb, tt) + fogB.rgb * tt, 0.0, 1.0);
        }
        outColor = vec4(clamp(rgb * colour.rgb * 1.9921875, 0.0, 1.0), 1.0);
        return;
    }
    int depth = int((mat >> 19) & 3u);
    int bpp = depth == 2 ? 16 : depth == 1 ? 8 : 4;
    ivec2 texel = ivec2(floor(uv)) & 255;
    uint word = sample_word(u_vram, int(mat & 1023u), int((mat >> 10) & 511u),
                            int(vMat.y & 0x3FFu), int((vMat.y >> 16) & 511u), bpp, texel.x,
                            texel.y);
    if (word == 0u)
        discard;
    vec4 t = decode555(word);
    outColor = vec4(clamp(t.rgb * colour.rgb * 1.9921875, 0.0, 1.0), t.a);
}
