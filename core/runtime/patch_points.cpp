// core/runtime/patch_points.cpp: the patched call sites of the compiled game. Each returns
// what the replaced instructions computed and latches a decision that the guarded drawn-flag
// stores consult; the game's object loop gives the latches their meaning. Game fiber only.
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/log.h"
#include "core/runtime/gte.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <cerrno>
#include <cstdio>
#include <cstring>

uint32_t psx_runtime_g_velk_image_base = kelto_velk_image_base;

struct Latches {
    uint8_t cone;     // widened view cone passed
    uint8_t distance; // cleared by a failed distance gate
    uint8_t particle; // projected X on screen
};
static Latches s_latch = {0, 1, 0};

// A 16.16 screen X whose integer part lies in 1..511.
static inline uint8_t on_screen(int64_t x16)
{
    return (uint32_t)((int32_t)(x16 >> 16) - 1) <= 510u;
}

uint32_t psx_runtime_cone_widen_permoby(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    s_latch.cone = (int32_t)(4u * (a - b) - 3u * (c + d)) < 0;
    return a - b;
}

uint32_t psx_runtime_cone_widen_shaded(uint32_t a, uint32_t b)
{
    s_latch.cone = (int32_t)(4u * a - 3u * b - 639u) < 0;
    return a - 102u;
}

void psx_runtime_dist_gate_lower(int32_t x)
{
    if (x <= 0) s_latch.distance = 0;
}

void psx_runtime_dist_gate_upper(int32_t x)
{
    if (x >= 0) s_latch.distance = 0;
}

void psx_runtime_mwasdrawn_clear_store(CPUState *cpu, uint32_t addr, uint32_t value)
{
    s_latch.cone = 1;
    s_latch.distance = 1;
    cpu->write8(cpu, addr, value & 0xFFu);
}

void psx_runtime_mwasdrawn_store(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (s_latch.cone && s_latch.distance) cpu->write8(cpu, addr, value & 0xFFu);
}

void psx_runtime_part_drawn_store(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (s_latch.particle) cpu->write8(cpu, addr, value & 0xFFu);
}

uint32_t psx_runtime_part_cull_sx1(uint32_t a, uint32_t b)
{
    s_latch.particle = on_screen(gte_sx_history[1]);
    return a - b;
}

uint32_t psx_runtime_part_cull_sx2(uint32_t a, uint32_t b)
{
    s_latch.particle = on_screen(gte_sx_history[0]);
    return a - b;
}

uint32_t psx_runtime_part_cull_4vert(uint32_t a)
{
    const int64_t *h = gte_sx_history;
    s_latch.particle = on_screen(h[0]) || on_screen(h[1]) || on_screen(h[2]);
    return a << 16;
}

uint32_t psx_runtime_sparkle_canon_sx(void)
{
    return (uint32_t)((gte_sx_history[0] >> 16) << 16);
}
