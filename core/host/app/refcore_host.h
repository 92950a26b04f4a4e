// core/host/app/refcore_host.h: the reference renderer's part of the boot and of each frame-loop
// pass while it is the program's display: its window, the pads it fills, the frame-keyed
// screenshots and the end of each reference frame. Simulation thread (the GL thread), except
// host_refcore_handle_event.
#pragma once
#include <cstdint>

struct HostOptions;
union SDL_Event;

// Starts RefCore with a w x h window (hidden when asked), on SDL's offscreen driver when
// headless without a display server. 0, or 1 when RefCore cannot start (logged).
int host_refcore_open(const HostOptions *opts, int w, int h, int hidden);
// Boot: sizes and opens RefCore's window (hidden when headless), shows it as the display while
// no native display exists, sets ordering-table rasterisation, attaches the diagnostic virtual
// gamepads and arms the screenshot targets. 0, or 1 when RefCore cannot start (logged).
int host_refcore_start(const HostOptions *opts);
// 1 once host_refcore_start succeeded.
int host_refcore_started(void);
// The input step of a pass that runs a VBL: without the thread split, drains SDL's events into
// the quit filter and RefCore; drives the virtual gamepads; fills the pad buffers.
void host_refcore_input(uint32_t frame);
// One event pumped on the main thread (thread split): hot-plug and RefCore's keys.
void host_refcore_handle_event(const SDL_Event *ev);
// At a canonical present: advances the tick counter, takes the frame-keyed screenshots and
// ends RefCore's scene (the picture reaches the window).
void host_refcore_canonical_present(uint32_t frame);
// Ticks (frames the game submitted) so far.
uint32_t host_refcore_ticks(void);
