// freeze_overlay.frag: monochrome still of a texture, tinted by the colour; the colour's alpha
// lowers the luminance first.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;

layout(set = 0, binding = 0) uniform sampler2D u_tex;

layout(location = 0) out vec4 outColor;

void main()
{
    float lum = dot(texture(u_tex, vUV).rgb, vec3(0.5, 0.375, 0.125));
    lum = max(0.0, lum - vColor.a);
    outColor = vec4(clamp(lum * vColor.rgb * 1.9921875, 0.0, 1.0), 1.0);
}
