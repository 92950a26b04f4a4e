// core/native/canon_curves_internal.h: the position table's present state, owned by the
// canonical frame hook (the interpolation-on flag and the per-present reset) and by the camera
// swap of the capture registry (the camera-swapped flag). Simulation thread only.
#pragma once

// 1 while a present interpolates: canon_lookup_position answers only then.
void canon_set_interp_on(int on);
// 1 while a saved camera is swapped in over the live one: the camera's key is not looked up.
void canon_set_camera_swapped(int swapped);
// Empties the position table (the start of every present).
void canon_positions_clear(void);
