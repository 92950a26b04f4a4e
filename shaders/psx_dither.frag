// psx_dither.frag: the console's 4x4 ordered dither and 15-bit quantisation, on the console's
// own pixel grid inside the scene rectangle.
#version 450

layout(location = 0) in vec2 td_uv;

layout(set = 0, binding = 0) uniform sampler2D td_prev_pass;

layout(std140, set = 3, binding = 0) uniform td_engine_ubo {
    float td_time;
    float td_alpha;
    uint td_tick;
    uint td_present;
    uint td_canonical;
    float td_aspect;
    vec2 td_resolution;
    vec2 td_window;
    vec4 td_scene_rect;  // x, y, width, height of the scene in the target's uv
    vec4 td_scene_grid;  // display width, display height, clip height
};

layout(location = 0) out vec4 td_color;

const float D[16] = float[16](-4.0, 0.0, -3.0, 1.0, 2.0, -2.0, 3.0, -1.0,
                              -3.0, 1.0, -4.0, 0.0, 3.0, -1.0, 2.0, -2.0);

void main()
{
    vec4 rect = td_scene_rect;
    vec4 grid = td_scene_grid;
    vec3 c = texture(td_prev_pass, td_uv).rgb;
    float px = (td_uv.x - rect.x) / rect.z * grid.x;
    float py = (grid.y - grid.z) / 2.0 + (td_uv.y - rect.y) / rect.w * grid.z;
    ivec2 cell = ivec2(floor(vec2(px, py))) & 3;
    vec3 c8 = clamp(255.0 * c + D[cell.y * 4 + cell.x], 0.0, 255.0);
    td_color = vec4(floor(c8 / 8.0) / 31.0, 1.0);
}
