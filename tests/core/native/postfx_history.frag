// postfx_history.frag: a test post-effect: red from the source, green from the previous frame's
// red (the history at set 2).
#version 450

layout(location = 0) in vec2 td_uv;
layout(set = 0, binding = 0) uniform sampler2D td_prev_pass;
layout(set = 2, binding = 0) uniform sampler2D td_history;
layout(location = 0) out vec4 td_color;

void main()
{
    td_color = vec4(texture(td_prev_pass, td_uv).r, texture(td_history, td_uv).r, 0.0, 1.0);
}
