// bench/bench_native.h: what the native renderer's benches share: the headless bring-up over the
// ordinary layout and the grid their scenes are laid on.
#pragma once
#include "core/native/native_frame.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include <cstdio>
#include <cstring>

// The headless renderer at 640 x height showing the 512 x 240 display with its 224 drawn rows;
// without a Vulkan device prints `absent` and answers false.
inline bool bench_native_up(const char *absent, int height = 480)
{
    NativeOptions o = {};
    o.renderer = 1;
    o.headless = 1;
    o.wants_captures = 1;
    o.raster_quantize = -1;
    if (native_bring_up(&o, 640, height) != 0 || !g_native.active) {
        printf("%s\n", absent);
        return false;
    }
    native_note_display_env(0, 0, 512, 240);
    native_note_draw_env(0, 8, 512, 224);
    return true;
}

// Triangle i of n: a grey 12-pixel right triangle on a grid over the display, deeper as i grows,
// with small texture coordinates; everything else zero.
inline void bench_grid_tri(SceneTri &t, int i, int n)
{
    memset(&t, 0, sizeof t);
    const float x = (float)(i * 7 % 500), y = (float)(i * 13 % 220) + 8;
    const float xy[3][2] = {{x, y}, {x + 12, y}, {x, y + 12}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 0.1f + 0.8f * (float)i / (float)n;
        t.v[k].u = (float)(k * 8);
        t.v[k].v = (float)(k * 4);
        t.v[k].rgba = 0xFF808080u;
    }
}
