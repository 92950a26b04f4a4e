// core/host/app/frame_loop.h: the simulation's main loop: one console VBL per due pass on the
// game fiber, the frame handed to the installed display, the pacing of the VBL schedule, the
// exit reasons and the exit report; and the game fiber's entry.
#pragma once
#include <cstdint>

struct HostOptions;

// Runs the loop until an exit reason; the loop's result (0; 1 when the game fiber cannot be
// made, or when the boot entry had no compiled body). Prints the exit report and the
// "tindrel-exit:" line. The thread that runs it owns the fibers and calls the display.
int host_frame_loop(const HostOptions *opts);

// The boot's entry for the game fiber, and the gp it overrides (has_gp 0: none).
void host_set_boot_entry(uint32_t entry, int has_gp, uint32_t gp);
// The game fiber's entry: runs the game from the boot entry; never returns.
void host_game_fiber(void);
// 1 once the game's boot function has returned.
int host_game_returned(void);

// Back to a fresh process's values (tests): the session's live values, the boot entry, and the
// environment switches read again.
void host_frame_loop_reset(void);
