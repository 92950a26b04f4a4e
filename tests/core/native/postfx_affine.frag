// postfx_affine.frag: a test post-effect: the source times mul plus add, from its parameters.
#version 450

layout(location = 0) in vec2 td_uv;
layout(set = 0, binding = 0) uniform sampler2D td_prev_pass;
layout(std140, set = 3, binding = 1) uniform affine_params {
    vec4 mul;
    vec4 add;
};
layout(location = 0) out vec4 td_color;

void main()
{
    td_color = vec4(texture(td_prev_pass, td_uv).rgb * mul.rgb + add.rgb, 1.0);
}
