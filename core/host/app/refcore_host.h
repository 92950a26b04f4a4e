// core/host/app/refcore_host.h: the reference renderer as the program's display: its window at
// boot, the pads it fills in each pass, the frame-keyed screenshots and the end of each
// reference frame, all reached by the frame loop through host_refcore_display. Simulation
// thread (the GL thread), except the event entry, which the main thread calls under the
// thread split.
#pragma once
#include "core/host/app/display.h"
#include <cstdint>

struct HostOptions;

// The reference renderer's display table.
extern const DisplayOps host_refcore_display;

// 1 when RefCore runs without a window or GL (null-GPU): the renderer is vk, the run is not
// headless, and neither --screenshot-on-frame targets nor --screenshot-presents-start ask for
// RefCore's picture. The native window is then the only display.
int host_refcore_null_gpu(const HostOptions *opts);
// Starts RefCore with a w x h window (hidden when asked), on SDL's offscreen driver when
// headless without a display server. 0, or 1 when RefCore cannot start (logged).
int host_refcore_open(const HostOptions *opts, int w, int h, int hidden);
// The display's start: sizes and opens RefCore's window (hidden when headless), shows it as
// the display while no native display exists, sets ordering-table rasterisation, attaches the
// diagnostic virtual gamepads and arms the screenshot targets. 0, or 1 when RefCore cannot
// start (logged).
int host_refcore_start(const HostOptions *opts);
// The start in its three steps, for a display that brings the native renderer up between
// them: RefCore with the pads and the mapping databases, and its hidden w x h window with the
// window icon unless it runs null-GPU (0, or 1 when RefCore cannot start); RefCore's window
// shown as the display with the "native display unavailable" warning (nothing when headless
// or without a window); ordering-table rasterisation (with the "no display path" warning when
// RefCore is null-GPU and the native renderer is down), the virtual gamepads and the
// screenshot targets.
int host_refcore_begin(const HostOptions *opts, int w, int h);
// When the native renderer did not come up after a null-GPU start: RefCore opens its hidden
// w x h window after all (with the icon), so that it can be shown as the display; nothing when
// headless or when RefCore has its window. A failure leaves RefCore a library (logged).
void host_refcore_take_display(const HostOptions *opts, int w, int h);
void host_refcore_show_window(const HostOptions *opts);
void host_refcore_finish(const HostOptions *opts, int native_up);
// 1 when RefCore rasterises the ordering tables: never while it is null-GPU (no window); else unless the native
// renderer is up as the picture (renderer vk) and neither reference screenshots
// (--screenshot-on-frame without --screenshot-native-only) nor --screenshot-presents-start ask
// for RefCore's picture.
int host_refcore_rasterises(const HostOptions *opts, int native_up);
// 1 once host_refcore_start succeeded (until the display's shutdown).
int host_refcore_started(void);
// RefCore's window (null before the start, or when it has none, null-GPU).
struct SDL_Window;
SDL_Window *host_refcore_window(void);
// Ticks (frames the game submitted) so far.
uint32_t host_refcore_ticks(void);
// Toggles borderless desktop fullscreen of RefCore's window while it is shown (logged; a hidden
// window is left alone). The thread that owns the window.
void host_refcore_toggle_fullscreen(void);
