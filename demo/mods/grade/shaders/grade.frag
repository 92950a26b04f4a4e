// grade.frag: the picture mixed towards its grey by the pass's first parameter.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "tindrel_shader_api.glsl"

void main()
{
    vec3 c = texture(td_prev_pass, td_uv).rgb;
    float grey = dot(c, vec3(0.299, 0.587, 0.114));
    td_color = vec4(mix(c, vec3(grey), clamp(td_param(0), 0.0, 1.0)), 1.0);
}
