// tindrel_shader_api.glsl: what every mod shader of Tindrel may read, and the interface of a
// post-effect pass.
//
// The engine block (set 3, binding 0, 80 bytes) is bound for post-effects and materials alike.
// A post-effect pass (a fragment shader registered with shader_register and handed to
// postfx_register) includes this file and gets: td_uv, the picture's coordinate (0, 0 top
// left); td_prev_pass, the picture so far (the previous pass's output); td_scene_depth, the
// depth pre-pass (the picture itself when there is none); td_history, the previous frame's
// result (the picture itself before there is one); td_params, the pass's parameter block
// (postfx_set_params, at most 1024 bytes, set 3 binding 1); and td_color, its output.
// A material includes tindrel_psx_material.glsl (or tindrel_psx_decal.glsl) instead, which
// include this file without the pass interface.
#ifndef TINDREL_SHADER_API_GLSL
#define TINDREL_SHADER_API_GLSL

layout(set = 3, binding = 0, std140) uniform TdEngine {
    float td_time;          // seconds on the performance counter
    float td_alpha;         // interpolation alpha of the present
    uint td_tick;           // game frame of the present
    uint td_present;        // present number
    uint td_canonical;      // 1 for a canonical present
    float td_aspect;        // resolution width / height
    vec2 td_resolution;     // the target's size in pixels
    vec2 td_window;         // the window's size in pixels
    uvec2 td_engine_zero;
    vec4 td_scene_rect;     // the scene in 0..1 target coordinates: left, top, width, height
    vec4 td_scene_grid;     // display width, display height, clip rows, widen factor
};

#ifndef TD_MATERIAL
layout(location = 0) in vec2 td_uv;
layout(set = 0, binding = 0) uniform sampler2D td_prev_pass;
layout(set = 1, binding = 0) uniform sampler2D td_scene_depth;
layout(set = 2, binding = 0) uniform sampler2D td_history;
layout(set = 3, binding = 1, std140) uniform TdPassParams {
    vec4 td_params[64];
};
layout(location = 0) out vec4 td_color;

// Float i (0..255) of the parameter block.
float td_param(int i)
{
    return td_params[i >> 2][i & 3];
}
#endif

#endif
