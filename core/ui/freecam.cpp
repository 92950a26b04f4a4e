// core/ui/freecam.cpp: the free camera and the camera lock, inactive in this program, and
// their shared mouse-look scale.
#include "core/ui/freecam.h"
#include <atomic>

struct FreecamState {              // any thread
    std::atomic<float> sensitivity;
    std::atomic<int> movie_lock;
};
static FreecamState s_freecam = {{1.0f}, {0}};

int freecam_active(void) { return 0; }
int freecam_toggle(void) { return 0; }
int camlock_active(void) { return 0; }
int camlock_toggle(void) { return 0; }

void freecam_set_movie_lock(int on) { s_freecam.movie_lock.store(on ? 1 : 0); }
int freecam_movie_locked(void) { return s_freecam.movie_lock.load(); }

void freecam_set_mouse_sensitivity(float scale)
{
    if (scale >= 0) s_freecam.sensitivity.store(scale);
}
float freecam_mouse_sensitivity(void) { return s_freecam.sensitivity.load(); }
