// core/native/native_window_fit.h: the window a fixed aspect sizes. A new window size is asked
// by any thread and made by the thread that owns the window; a window sized from the aspect
// (not by the player) follows the picture's shape once the output size is known, so the
// widened picture fills it.
#pragma once
#include <cstdint>

// Starts the fit at bring-up with the window's size: tracking is 1 when the program chose that
// size from the aspect (no size of the player's). Bring-up thread, before the first frame.
void native_window_fit_start(int tracking, int32_t w, int32_t h);
// Asks for a window of w x h (both > 0; anything else is ignored); the window's thread makes
// it at its next native_window_fit_apply. The window then counts as sized by the program. Any
// thread.
void native_window_fit_request(int32_t w, int32_t h);
// The window takes the aspect's shape at the next frame's set-up, whoever sized it last (the
// settings menu's aspect row). Any thread.
void native_window_fit_follow(void);
// Makes the size last asked, when one is pending, on a window that is not fullscreen (logs the
// change). The thread that owns the window: the main thread under the thread split, else the
// loop's.
void native_window_fit_apply(void);
// The frame set-up adopted a window size: a size other than the one the program chose is the
// player's, and ends the tracking until the program sizes the window again. Display-owner
// thread.
void native_window_fit_note_window(int32_t w, int32_t h);
// The output size (the picture at 4:3 before widening) of the frame being set up: with a fixed
// aspect (> 0) and a tracked window of win_w x win_h, asks for the width whose shape is the
// widened picture's when it differs from the window's; a follow asked before makes the window
// tracked first. Display-owner thread.
void native_window_fit_output(float aspect, int32_t out_w, int32_t out_h, int32_t win_w,
                              int32_t win_h);
// The window width that shows the picture of out_w x out_h widened to aspect at full height
// win_h: win_h x out_w x max(1, aspect / (4/3)) / out_h, rounded; without an output size the
// game's picture (15/14, the display height over its clip rows) stands in. Pure.
int32_t native_window_fit_width(float aspect, int32_t out_w, int32_t out_h, int32_t win_h);
