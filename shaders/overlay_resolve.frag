// overlay_resolve.frag: supersample resolve of an overlay: linear colours weighted by their
// alpha, coverage averaged, both tinted by the colour.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_psx_common.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 0, binding = 0) uniform sampler2D uSrc;

layout(push_constant) uniform PC {
    int ssaa;
};

layout(location = 0) out vec4 outColor;

void main()
{
    int n = max(ssaa, 1);
    ivec2 size = textureSize(uSrc, 0);
    ivec2 d = ivec2(vUV * (vec2(size) / float(n)));
    vec3 sum = vec3(0.0);
    float alpha = 0.0;
    int count = 0;
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < n; i++) {
            ivec2 p = d * n + ivec2(i, j);
            if (p.x >= size.x || p.y >= size.y)
                continue;
            vec4 t = texelFetch(uSrc, p, 0);
            sum += td_srgb_to_linear(t.rgb) * t.a;
            alpha += t.a;
            count++;
        }
    }
    vec3 colour = alpha > 0.0 ? sum / alpha : vec3(0.0);
    outColor = vec4(td_linear_to_srgb(colour) * vColor.rgb,
                    alpha / float(max(count, 1)) * vColor.a);
}
