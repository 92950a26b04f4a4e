// hd_tex.frag: replacement (HD) texture over the texel rectangle it covers, with the fog
// terms of its fit, console modulation.
#version 450

layout(location = 0) in vec2 vUVq;
layout(location = 1) in vec4 vColorq;
layout(location = 2) in float vQ;

layout(set = 0, binding = 0) uniform sampler2D u_hd;

layout(push_constant) uniform HdRect {
    float u0;  // the texel rectangle the HD image covers
    float v0;
    float uw;
    float vh;
    vec4 fogA;
    vec4 fogB;
    vec4 fogAN;
    vec4 fogBN;
    vec4 fogLad;
};

layout(location = 0) out vec4 outColor;

void main()
{
    vec2 t = clamp((vUVq / vQ - vec2(u0, v0)) / vec2(uw, vh), 0.0, 1.0);
    vec4 c = texture(u_hd, t);
    vec4 colour = vColorq / vQ;
    if (c.a < 0.004)
        discard;
    c.rgb = clamp(c.rgb * fogA.rgb + fogB.rgb, 0.0, 1.0);
    outColor = vec4(clamp(c.rgb * colour.rgb * 1.9921875, 0.0, 1.0), c.a);
}
