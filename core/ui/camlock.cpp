// core/ui/camlock.cpp: the camera lock's state, its environment switches, the toggle and the
// per-present flight step.
#include "core/ui/camlock.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/ui/freecam.h"
#include "core/ui/freecam_internal.h"
#include <atomic>
#include <cmath>

// Keeps one static camera pose and flies it with the free camera's input while the lock is on. The
// environment or a toggle engages the lock, but camlock_update moves nothing until a pose is held,
// either from the script or through camlock_set_pose. Each update turns the view first and then
// moves along the new direction. Every toggle and every engagement from the environment bumps a
// generation, which is handed to the mouse step.
const double CAMERA_LOOK_SPEEDS[5] = {10, 25, 35, 50, 75};
const double CAMERA_MOVE_SPEEDS[5] = {25, 100, 300, 500, 800};

static const char TAG[] = "camlock";
// 992 of 4096 is about 87 degrees, short of the quarter turn at 1024, so the cosine of a clamped
// pitch stays positive and forward never flips over.
static constexpr double PITCH_LIMIT = 992.0;

// Simulation thread, but the generation (any thread).
struct Camlock {
    bool env_read, active, held, moved;
    CamlockPose pose;
    std::atomic<uint32_t> generation;
    FreecamMouse mouse;
};
static Camlock s_cl;

void camlock_load_env(void)
{
    if (s_cl.env_read) return;
    s_cl.env_read = true;
    if (const char *text = env_switch_text(ENV_CAMLOCK_POSE)) {
        int32_t v[5] = {};
        const int n = parse_int_list(text, v);
        if (n < 3) {
            tindrel_logf(TD_LOG_WARN, TAG,
                         "TINDREL_CAMLOCK_POSE needs at least x,y,z (got %d numbers)", n);
        } else {
            s_cl.pose = {(double)v[0], (double)v[1], (double)v[2], (double)v[3], (double)v[4]};
            s_cl.held = s_cl.moved = s_cl.active = true;
            s_cl.generation.fetch_add(1);
            tindrel_logf(TD_LOG_INFO, TAG, "scripted pose (%ld, %ld, %ld) yaw=%ld pitch=%ld",
                         (long)v[0], (long)v[1], (long)v[2], (long)v[3], (long)v[4]);
        }
    }
    const char *on = env_switch_text(ENV_CAMLOCK);
    // A scripted pose has already engaged the lock and bumped the generation, so this switch then
    // adds nothing. Only the first character decides: "0" is off, "1" is on.
    if (!s_cl.active && on && *on && *on != '0') {
        s_cl.active = true;
        s_cl.generation.fetch_add(1);
    }
}

int camlock_active(void)
{
    camlock_load_env();
    return s_cl.active ? 1 : 0;
}

int camlock_toggle(void)
{
    // Must come before the flip: with TINDREL_CAMLOCK=1 still unread, the first toggle turns the
    // lock off, and a later read would turn it back on.
    camlock_load_env();
    s_cl.active = !s_cl.active;
    s_cl.generation.fetch_add(1);
    if (s_cl.active) {
        s_cl.held = s_cl.moved = false;
        tindrel_logf(TD_LOG_INFO, TAG,
                     "ON — view locked; WASD move, arrows look, Space/LShift up/down, [ ] speed. "
                     "Sim continues underneath (render-only).");
    } else {
        tindrel_logf(TD_LOG_INFO, TAG, "OFF — camera returned to the game");
    }
    return s_cl.active ? 1 : 0;
}

int camlock_has_pose(void)
{
    return s_cl.held ? 1 : 0;
}
int camlock_pose_moved(void)
{
    return s_cl.moved ? 1 : 0;
}
uint32_t camlock_generation(void)
{
    return s_cl.generation.load();
}

void camlock_set_pose(double x, double y, double z, double yaw, double pitch)
{
    s_cl.pose = {x, y, z, yaw, pitch};
    s_cl.held = true;
}

void camlock_get_pose(double *x, double *y, double *z, double *yaw, double *pitch)
{
    if (x) *x = s_cl.pose.x;
    if (y) *y = s_cl.pose.y;
    if (z) *z = s_cl.pose.z;
    if (yaw) *yaw = s_cl.pose.yaw;
    if (pitch) *pitch = s_cl.pose.pitch;
}

void camlock_update(double elapsed)
{
    if (!s_cl.active || !s_cl.held) return;
    const FreecamInput in = freecam_get_input();
    int64_t dx = 0, dy = 0;
    freecam_mouse_step(&s_cl.mouse, camlock_generation(), &dx, &dy);
    if (in.forward == 0 && in.strafe == 0 && in.up == 0 && in.look_yaw == 0 && in.look_pitch == 0 &&
        dx == 0 && dy == 0)
        return;
    // A long gap between presents moves the camera by at most 4 ticks: elapsed 6 counts as 4.
    const double t = elapsed < 0 ? 0 : elapsed > 4 ? 4 : elapsed;
    const int k = freecam_speed_step();
    CamlockPose &p = s_cl.pose;
    // Keys scale with time and the speed step; mouse counts are added as they are, since they
    // already measure a distance.
    p.yaw -= in.look_yaw * t * CAMERA_LOOK_SPEEDS[k] + (double)dx;
    p.pitch -= in.look_pitch * t * CAMERA_LOOK_SPEEDS[k] + (double)dy;
    if (p.pitch < -PITCH_LIMIT || p.pitch > PITCH_LIMIT) {
        p.pitch = p.pitch < 0 ? -PITCH_LIMIT : PITCH_LIMIT;
        freecam_mouse_rebase_y(&s_cl.mouse);
    }
    if (dx || dy)
        freecam_mouse_probe(TAG, "mouse apply dx=%lld dy=%lld -> yaw=%.0f pitch=%.0f",
                            (long long)dx, (long long)dy, p.yaw, p.pitch);
    s_cl.moved = true;
    const double a = p.yaw * 2 * M_PI / 4096, b = p.pitch * 2 * M_PI / 4096;
    const double speed = CAMERA_MOVE_SPEEDS[k] * t;
    // At step 2 with t = 1, full forward at yaw 0 and pitch 0 adds 300 to x; at yaw 1024 it adds
    // 300 to y. Strafing ignores pitch, so it stays level.
    p.x += (std::cos(a) * std::cos(b) * in.forward + std::cos(a - M_PI / 2) * in.strafe) * speed;
    p.y += (std::sin(a) * std::cos(b) * in.forward + std::sin(a - M_PI / 2) * in.strafe) * speed;
    p.z += (-std::sin(b) * in.forward + in.up) * speed;
}

void camlock_reset_for_tests(void)
{
    s_cl.env_read = s_cl.active = s_cl.held = s_cl.moved = false;
    s_cl.pose = {};
    s_cl.generation.store(0);
    s_cl.mouse = {};
}
