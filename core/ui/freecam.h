// core/ui/freecam.h: the free camera and the camera lock. Neither can engage in this program
// (there is no camera to detach or view to hold): both stay inactive and their toggles change
// nothing. The mouse-look scale they share is stored. Any thread.
#pragma once

// 1 while the free camera is engaged: always 0 here.
int freecam_active(void);
// Engages or releases the free camera; returns the new state (0: nothing engages here).
int freecam_toggle(void);
// 1 while the camera lock holds the presented view: always 0 here.
int camlock_active(void);
// Toggles the camera lock; returns the new state (0: nothing engages here).
int camlock_toggle(void);
// Records whether a movie replays or records (engaging is refused then). Any thread.
void freecam_set_movie_lock(int on);
int freecam_movie_locked(void);
// The mouse-look scale (1.0 until set); negative values are ignored.
void freecam_set_mouse_sensitivity(float scale);
float freecam_mouse_sensitivity(void);
