// raster_quantize.frag: the picture sampled once per cell of a console raster (k cells per
// display pixel); where a cell straddles a depth edge the sample moves to the side that
// covers most of it.
#version 450

layout(location = 0) in vec2 td_uv;

layout(set = 0, binding = 0) uniform sampler2D td_prev_pass;
layout(set = 1, binding = 0) uniform sampler2D td_scene_depth;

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

layout(std140, set = 3, binding = 1) uniform rq_params {
    float rq_scale;      // raster cells per display pixel
    float rq_od_ok;      // > 0.5: the scene depth may be read
    vec2 rq_od_uvmax;
    vec4 rq_od_affine;   // display pixel -> depth uv: (x sx + y, z sy + w)
};

layout(location = 0) out vec4 td_color;

// View depth at a display point.
float view_depth(vec2 s)
{
    vec2 duv = vec2(rq_od_affine.x * s.x + rq_od_affine.y, rq_od_affine.z * s.y + rq_od_affine.w);
    duv = clamp(duv, vec2(0.0), rq_od_uvmax);
    return 1.0 / max(1.0 - texture(td_scene_depth, duv).r, 1e-7);
}

void main()
{
    vec4 rect = td_scene_rect;
    vec4 grid = td_scene_grid;
    float k = max(rq_scale, 0.001);
    float top = (grid.y - grid.z) / 2.0;
    float vx = (td_uv.x - rect.x) / rect.z * grid.x * k;
    float vy = (top + (td_uv.y - rect.y) / rect.w * grid.z) * k;
    vec2 c0 = floor(vec2(vx, vy));
    vec2 point = vec2(0.5);
    if (rq_od_ok > 0.5) {
        float depths[16];
        float lo = 1e30, hi = 0.0;
        for (int j = 0; j < 4; j++) {
            for (int i = 0; i < 4; i++) {
                float v = view_depth((c0 + (vec2(i, j) + 0.5) / 4.0) / k);
                depths[j * 4 + i] = v;
                lo = min(lo, v);
                hi = max(hi, v);
            }
        }
        if (hi > 1.3 * lo) {
            float mid = sqrt(lo * hi);
            int nearer = 0;
            for (int n = 0; n < 16; n++)
                nearer += depths[n] < mid ? 1 : 0;
            bool near_wins = nearer >= 3;
            bool centre_near = view_depth((c0 + 0.5) / k) < mid;
            if (centre_near != near_wins) {
                float best = 1e30;
                for (int n = 0; n < 16; n++) {
                    if ((depths[n] < mid) != near_wins)
                        continue;
                    vec2 sub = (vec2(n & 3, n >> 2) + 0.5) / 4.0;
                    float dist = dot(sub - 0.5, sub - 0.5);
                    if (dist < best) {
                        best = dist;
                        point = sub;
                    }
                }
            }
        }
    }
    vec2 s = (c0 + point) / k;
    vec2 screen = vec2(rect.x + s.x / grid.x * rect.z, rect.y + (s.y - top) / grid.z * rect.w);
    td_color = vec4(texture(td_prev_pass, clamp(screen, 0.0, 1.0)).rgb, 1.0);
}
