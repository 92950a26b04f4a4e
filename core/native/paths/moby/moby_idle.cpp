// core/native/paths/moby/moby_idle.cpp: the idle test, the phase slots and the model-view matrix.
#include "core/native/paths/moby/moby_idle.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/path_camera.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>

// Builds an object's model-view matrix, and gives resting objects of a few classes a small
// circular wobble driven by the frame counter. Each call first decides whether the object rests. A
// live one gives up its slot and uses its own angles, interpolated when a present time is set; a
// resting one finds or seeds a slot, whose first frame fixes the phase. Slots live in a hashed
// table across calls, so the motion goes on smoothly from frame to frame.
struct IdleSlot {
    uint32_t object;
    uint16_t cls;
    uint8_t base;
    uint32_t first_frame;
};
// An object value of 0 marks a free slot.
static IdleSlot s_slots[MOBY_IDLE_SLOTS];
static MobyIdleCounters s_count;
static int s_idle_on = -1;
static uint32_t home_slot(uint32_t object)
{
    // Drops the low three address bits and masks the rest, which needs a power of two as slot
    // count. Address 0x80070008 becomes 0x1000E001 and lands in slot 1.
    return (object >> 3) & (MOBY_IDLE_SLOTS - 1);
}

static IdleSlot &find_slot(uint32_t object)
{
    const uint32_t home = home_slot(object);
    for (uint32_t i = 0; i < MOBY_IDLE_PROBE; i++) {
        IdleSlot &s = s_slots[(home + i) & (MOBY_IDLE_SLOTS - 1)];
        if (s.object == object || s.object == 0) return s;
    }
    // With all 16 probed slots taken by other objects, the home slot is handed out and the caller
    // overwrites its owner, which seeds again at its next turn.
    return s_slots[home];
}

static void free_slot(uint32_t object)
{
    const uint32_t home = home_slot(object);
    for (uint32_t i = 0; i < MOBY_IDLE_PROBE; i++) {
        IdleSlot &s = s_slots[(home + i) & (MOBY_IDLE_SLOTS - 1)];
        // Empty slots do not end this search, because an earlier release may have left a gap
        // before this object.
        if (s.object == object) {
            s = {};
            return;
        }
    }
}

static bool idle_class(uint32_t cls)
{
    return cls == 14 || (cls >= 83 && cls <= 87);
}

static void normal_matrix(CPUState *cpu, const int32_t camera[9], uint32_t object, int32_t out[9])
{
    int32_t sc[6];
    if (!(moby_native_present_ns() != 0 && moby_native_idle_angles(cpu, object, sc)))
        path_guest_sincos3(cpu, cpu->read32(cpu, object + game_profile().object_angles), sc);
    path_rotation_from_angles(camera, sc, out);
}

void moby_native_idle(CPUState *cpu, const int32_t camera[9], uint32_t object, int32_t out[9])
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    if (s_idle_on < 0) s_idle_on = env_switch_on(ENV_MOBY_IDLE) != 0;
    const uint32_t cls = cpu->read16(cpu, object + gp.object_class) & 0xFFFFu;
    const uint32_t data = cpu->read32(cpu, object + o.obj_data);
    // Objects turned away here keep their slot and change no counter. The address test on data
    // protects the reads through it further down.
    if (!s_idle_on || (cpu->read8(cpu, object + o.obj_range) & 0x80u) || !idle_class(cls) ||
        !(data & 0x80000000u)) {
        normal_matrix(cpu, camera, object, out);
        return;
    }
    const uint32_t state = cpu->read8(cpu, object + o.obj_state) & 0xFFu;
    const uint32_t flag = cpu->read8(cpu, object + gp.object_byte_b) & 0xFFu;
    const uint32_t spawn = cpu->read8(cpu, data + 14) & 0xFFu;
    // Taken in 64 bits because the difference of two 32-bit coordinates can overflow 32.
    int64_t d[3];
    for (uint32_t i = 0; i < 3; i++)
        d[i] = (int64_t)(int32_t)cpu->read32(cpu, object + gp.object_position + 4 * i) -
               (int64_t)(int32_t)cpu->read32(cpu, o.hero + 4 * i);
    const int64_t ax = d[0] < 0 ? -d[0] : d[0], ay = d[1] < 0 ? -d[1] : d[1];
    // Estimates the horizontal distance without a root, as the longer side plus three eighths of
    // the shorter. Offsets of 8000 and -4000 give 8000 + 1500 = 9500.
    const int64_t oct = (ax > ay ? ax : ay) + ((3 * (ax < ay ? ax : ay)) >> 3);

    bool idle = false;
    if (state <= 2) {
        bool decided = false;
        if (flag == 0) {
            // The signed wake byte counts steps of 1024, so 2 means a radius of 2048. Zero rests
            // the object at once, and a negative value leaves the choice to the last test below.
            const int64_t r = (int64_t)(int8_t)cpu->read8(cpu, object + o.obj_wake) * 1024;
            if (r == 0) {
                idle = decided = true;
            } else if (r > 0) {
                bool outside = false;
                for (int i = 0; i < 3; i++)
                    if (d[i] >= r || d[i] <= -r) outside = true;
                // The box covers all three axes, the circle only x and y. With a radius of 2048,
                // offsets of 1600 on both lie inside the box, but 256 squared less twice 200
                // squared is negative, so the object rests.
                const int64_t rr = r >> 3, dx = d[0] >> 3, dy = d[1] >> 3;
                if (outside || rr * rr - dx * dx - dy * dy <= 0) idle = decided = true;
            }
        }
        // Being inside the wake radius does not yet make the object live; it can still rest by
        // this rule.
        if (!decided) idle = flag == 0 && oct > 8192 && state == 1 && spawn == 0;
    }

    const uint32_t base = cpu->read8(cpu, data + 19) & 0xFFu;
    if (!idle) {
        // Giving up the slot makes the wobble start afresh the next time the object rests.
        free_slot(object);
        if (moby_native_trace_object() == object)
            fprintf(stderr, "[moby-idle vbl=%u] %08X live: wd=%u oct=%d sub=%u spawn=%u ticks=%u\n",
                    tindrel_frame, object, flag, (int)oct, state, spawn, base);
        s_count.live++;
        normal_matrix(cpu, camera, object, out);
        return;
    }

    IdleSlot &slot = find_slot(object);
    uint32_t elapsed = 0;
    // The class and base must match as well, so a different object at a reused address does not
    // inherit the old phase.
    if (slot.object == object && slot.cls == cls && slot.base == base) {
        elapsed = tindrel_frame - slot.first_frame;
    } else {
        slot = {object, (uint16_t)cls, (uint8_t)base, tindrel_frame};
        s_count.seeded++;
    }
    // A new slot starts with the phase equal to base, where both differences below are zero, so
    // the wobble begins from the object's own angles without a jump. Base 250 after 10 frames
    // wraps to 4.
    const double ph = fmod((double)elapsed + base, 256.0);
    int32_t s1, c1, s0, c0;
    path_guest_sincos_rounded(cpu, ph, &s1, &c1);
    path_guest_sincos_rounded(cpu, base, &s0, &c0);
    // The larger divisor gives class 14 a quarter of the swing: a difference of 1024 moves its
    // angle by 2 and that of the others by 8.
    const double f = cls == 14 ? 512.0 : 128.0;
    const double ex = (cpu->read8(cpu, object + gp.object_angles) & 0xFFu) + (c1 - c0) / f;
    const double ey = (cpu->read8(cpu, object + gp.object_angles + 1) & 0xFFu) + (s1 - s0) / f;
    const double ez = cpu->read8(cpu, object + gp.object_angles + 2) & 0xFFu;
    s_count.active++;
    if (moby_native_trace_object() == object)
        fprintf(stderr, "[moby-idle vbl=%u] %08X ph=%.1f base=%u eul=(%.1f,%.1f,%.1f)\n", tindrel_frame,
                object, ph, base, ex, ey, ez);
    int32_t sc[6];
    // The pairs go in the order z, y, x, the same order in which moby_native_idle_angles fills its
    // output.
    path_guest_sincos_rounded(cpu, ez, &sc[0], &sc[1]);
    path_guest_sincos_rounded(cpu, ey, &sc[2], &sc[3]);
    path_guest_sincos_rounded(cpu, ex, &sc[4], &sc[5]);
    path_rotation_from_angles(camera, sc, out);
}

MobyIdleCounters moby_native_idle_counters(void) { return s_count; }

void moby_native_idle_counters_reset(void) { s_count = {}; }

void moby_native_idle_reset_for_test(void)
{
    for (IdleSlot &s : s_slots) s = {};
    s_count = {};
    s_idle_on = -1;
}
