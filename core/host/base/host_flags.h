// core/host/base/host_flags.h: the frame loop's flags that the layers below the program read
// (the program sets them; core/packs, core/native and core/ui only ask). Any thread.
#pragma once
#include <cstdint>

// 1 while run-ahead, a rewind step or a stress mode runs frames off the committed timeline.
int host_speculating(void);
void host_set_speculating(int on);
// 1 while a rewind step replays the frame it then shows: that frame is the committed one again.
void host_set_replay_shown(int on);
// Whether the picture being drawn is one the window never shows as a committed frame (run-ahead's
// led frames, a rewind's frames before the one it shows): the render paths keep no canonical
// capture, claim nothing and record for the led timeline while it is 1.
int host_picture_speculative(void);
// While run-ahead runs the led frame the window shows (the last demo frame of its lead), the
// number of that led frame among the run's (1, 2, ...), else 0. The render paths take that
// frame's captures as the picture's, kept apart from the committed frame's, and the picture's 2D
// is that frame's alone.
uint32_t host_led_picture(void);
// Raises (1) or lowers (0) the led frame; each raise numbers a new one. Frame loop.
void host_set_led_picture(int on);
// 1 when the render paths keep the captures of the frame being drawn: a committed frame, or the
// led frame (whose captures go apart).
int host_frame_captured(void);

// The capture time the frame loop chose for the tick it captures (pacer ns); 0 before the first.
int64_t host_tick_capture_ns(void);
void host_set_tick_capture_ns(int64_t ns);

// 1 while the frame loop produces an in-between present, 0 for a canonical one (the overlay
// interpolation names its leg by it).
int host_in_between_present(void);
void host_set_in_between_present(int on);
// 1 while a canonical present is produced.
int host_canon_present(void);

// 1 for the first present after a run-ahead re-simulation (the frame loop raises it when a
// re-simulation completes and lowers it after the next present).
int host_ra_rebase_present(void);
void host_set_ra_rebase_present(int on);
