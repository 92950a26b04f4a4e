// core/runtime/patch_points.cpp: the patched call sites of the compiled game. Each returns
// what the replaced instructions computed and latches a decision that the guarded drawn-flag
// stores consult; the game's object loop gives the latches their meaning. Game fiber only.
#include "core/runtime/patch_points.h"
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

// ---- The environment-vertex log ----

enum {
    ENVVERT_HEADER_BYTES = 32,
    ENVVERT_RECORD_BYTES = 48,
    ENVVERT_MATRIX_HALVES = 9, // the camera matrix's nine 16-bit entries
    ENVVERT_DEFAULT_FRAMES = 80,
};

struct EnvvertLog {
    bool read;       // the switches were read (first call)
    FILE *file;      // open while logging; closed for the rest of the run when done
    uint32_t skip;   // the first frame logged
    uint32_t budget; // frames to log
    uint32_t frames; // frames logged so far
    bool any;        // a frame was logged
    uint32_t last;   // the last frame logged
};
static EnvvertLog s_ev;

static void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16),
    p[3] = (uint8_t)(v >> 24);
}
static void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8);
}

static void envvert_open(void)
{
    s_ev.read = true;
    const char *path = env_switch_text(ENV_ENVVERT_LOG);
    if (!path || !*path) return;
    s_ev.skip = (uint32_t)env_switch_int(ENV_ENVVERT_LOG_SKIP, 0);
    s_ev.budget = (uint32_t)env_switch_int(ENV_ENVVERT_LOG_FRAMES, ENVVERT_DEFAULT_FRAMES);
    s_ev.file = fopen(path, "wb");
    if (!s_ev.file) {
        tindrel_logf(TD_LOG_WARN, "envvert", "TINDREL_ENVVERT_LOG: cannot create %s: %s", path,
                     strerror(errno));
        return;
    }
    uint8_t header[ENVVERT_HEADER_BYTES] = {'E', 'V', 'R', 'T'};
    put_u32(header + 4, 1);
    put_u32(header + 8, ENVVERT_RECORD_BYTES);
    fwrite(header, 1, sizeof header, s_ev.file);
}

static void envvert_close(void)
{
    fflush(s_ev.file);
    fclose(s_ev.file);
    s_ev.file = nullptr;
}

// One record per call from the first frame on, for a budget of frames, then the file closes.
void tindrel_envvert_probe(CPUState *cpu, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e, uint32_t f)
{
    if (!s_ev.read) envvert_open();
    if (!s_ev.file || !cpu || tindrel_frame < s_ev.skip) return;
    if (!s_ev.any || tindrel_frame != s_ev.last) {
        if (s_ev.frames >= s_ev.budget) {
            envvert_close();
            return;
        }
        s_ev.frames++;
        s_ev.any = true;
        s_ev.last = tindrel_frame;
    }
    uint8_t r[ENVVERT_RECORD_BYTES] = {};
    const uint32_t words[] = {tindrel_frame, c, a, b, d, e, f};
    for (int i = 0; i < 7; i++)
        put_u32(r + 4 * i, words[i]);
    for (int i = 0; i < ENVVERT_MATRIX_HALVES; i++)
        put_u16(r + 28 + 2 * i, (uint16_t)cpu->read16(cpu, kelto_camera_matrix_b_address + 2u * i));
    fwrite(r, 1, sizeof r, s_ev.file);
}

void envvert_probe_reset(void)
{
    if (s_ev.file) envvert_close();
    s_ev = EnvvertLog{};
}
