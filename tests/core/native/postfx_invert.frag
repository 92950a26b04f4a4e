// postfx_invert.frag: a test post-effect: the source's colour inverted.
#version 450

layout(location = 0) in vec2 td_uv;
layout(set = 0, binding = 0) uniform sampler2D td_prev_pass;
layout(location = 0) out vec4 td_color;

void main()
{
    td_color = vec4(1.0 - texture(td_prev_pass, td_uv).rgb, 1.0);
}
