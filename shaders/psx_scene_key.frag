// psx_scene_key.frag: textured scene triangle after the key tests.
// The texel is the one the console shows from the console pixel's top-left corner: the
// coordinate half a console pixel up and left of the target pixel's centre, rounded to the
// nearest texel (at 1x the corner itself; at higher resolutions each console pixel's texel sits
// around its centre, so a sprite keeps one texel per console pixel). The gouraud colour is taken
// at the target pixel's own top-left corner.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(constant_id = 0) const bool DEPTH_AFFINE = false;
layout(constant_id = 2) const bool NOTEX = false;
layout(constant_id = 3) const bool MOBY_TRUESCOPE = true;
layout(constant_id = 4) const bool SLOT_CONTEST = false;

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) in float vQ;
layout(location = 3) flat in float vKoff;
layout(location = 4) flat in vec2 vRank;

layout(set = 0, binding = 0) uniform usampler2D u_vram;
layout(set = 1, binding = 0) uniform sampler2D u_actorkey;
layout(set = 2, binding = 0) uniform sampler2D u_hpkey;
layout(set = 3, binding = 0) uniform sampler2D u_mobykey;
layout(set = 4, binding = 0) uniform sampler2D u_mobyrank;

layout(push_constant) uniform PsxMaterial {
    int tpage_x;
    int tpage_y;
    int clut_x;
    int clut_y;
    int bpp;
    float pixel_w; // one console pixel in target pixels, across
    float pixel_h; // and down
};

layout(location = 0) out vec4 outColor;

void main()
{
    // The changes per target pixel, taken before any fragment of the quad is discarded.
    vec2 uv = vUV / vQ;
    vec4 col = vColor / vQ;
    vec2 uv_x = dFdx(uv) * pixel_w, uv_y = dFdy(uv) * pixel_h;
    col = td_at_corner4(col, dFdx(col), dFdy(col));
    if (td_key_test_loses(u_actorkey, u_hpkey, u_mobykey, u_mobyrank, gl_FragCoord, vKoff, vRank,
                          DEPTH_AFFINE, MOBY_TRUESCOPE, SLOT_CONTEST))
        discard;
    ivec2 t = td_console_texel(td_at_corner(uv, uv_x, uv_y));
    vec4 c = decode555(sample_word(u_vram, tpage_x, tpage_y, clut_x, clut_y, bpp, t.x, t.y));
    if (c.a == 0.0)
        discard;
    if (NOTEX)
        c.rgb = vec3(128.0 / 255.0);
    outColor = vec4(clamp(c.rgb * col.rgb * 1.9921875, 0.0, 1.0), c.a);
}
