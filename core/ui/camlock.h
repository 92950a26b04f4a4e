// core/ui/camlock.h: the camera lock: the presented view held at a pose while the simulation
// runs on, flown with the free camera's keys and the mouse. Render-only: nothing of it reaches
// guest memory. The canonical frame hook latches, flies and renders the pose once per present.
// Simulation thread, except camlock_generation (any thread).
#pragma once
#include <cstdint>

// A held view: world units; yaw and pitch in 4096ths of a turn, pitch within -992..992.
struct CamlockPose {
    double x, y, z;
    double yaw, pitch;
};

// Reads TINDREL_CAMLOCK_POSE and TINDREL_CAMLOCK once (the first use of camlock_active or
// camlock_toggle does it).
void camlock_load_env(void);
int camlock_active(void);
// Flips the lock; returns the new state. Engaging drops the held pose, so the frame hook
// latches a new one from the game's camera.
int camlock_toggle(void);
int camlock_has_pose(void);
// 1 once input or a script moved the pose away from the latched camera.
int camlock_pose_moved(void);
// Bumped by every toggle and by a scripted pose. Any thread.
uint32_t camlock_generation(void);
// Holds the pose (the moved flag stays as it is).
void camlock_set_pose(double x, double y, double z, double yaw, double pitch);
// Each output may be null.
void camlock_get_pose(double *x, double *y, double *z, double *yaw, double *pitch);
// One flight step for a present, elapsed ticks since the previous one (clamped to 0..4).
void camlock_update(double elapsed);

// The look and move speeds of the free camera's speed steps 0..4 (angle units and world units
// per tick), shared by both cameras.
extern const double CAMERA_LOOK_SPEEDS[5];
extern const double CAMERA_MOVE_SPEEDS[5];

// Tests: forgets the state and the environment read.
void camlock_reset_for_tests(void);
