// core/host/app/input_phase.h: the frame loop's input phase, around its one fiber switch per
// VBL: neutral input while the settings menu or the developer overlay holds the input, the key
// map's update, the menu and overlay keys, the hotkeys (pause and frame step among them), pad
// staging with the synthetic pad pattern (TINDREL_SYNTH_PADS), and after each VBL the port-0
// readback check, the pad-slot counts and the input log. Loop thread.
#pragma once
#include "core/host/app/inputlog.h"
#include <cstdint>

struct HostOptions;

// Before the first pass: the key indices, the synthetic-pad level; the input log is emptied.
void input_phase_setup(const HostOptions *opts);
// Every pass, before the savestate keys: neutral input for the menu and the overlay, the key
// map's update, the menu and overlay keys. split: the main thread pumps.
void input_phase_begin(const HostOptions *opts, bool split);
// Every pass, after the savestate keys: pause, frame step, screenshot, interpolation and LOD
// toggles, fill-tag picker, glitch mark, free camera and camlock, fullscreen.
void input_phase_hotkeys(bool split);
// Every pass, after the latch: the four pad records of this VBL.
void input_phase_stage(uint32_t frame);
// Whether a due VBL runs the fiber: not rewound this pass, and not paused unless a step is
// requested.
bool input_phase_fiber_runs(bool vbl_due, bool rewound);
// After a fiber switch: the frames it advanced (0 clears the step request); for each the
// readback check, the slot counts and one input log entry.
void input_phase_after_vbl(uint32_t frames_advanced);
// A frame replayed from the input log (a rewind): its four pads staged and port 0's put into
// the pad-0 latch and RefCore's pads; the synthetic pattern checked against it.
void input_phase_replay(const InputLogEntry *entry, uint32_t frame);

// The loop's state, for the loop and its services.
int input_phase_paused(void);
int input_phase_step_requested(void);
// The fast-forward key is held (at the last key map update).
int input_phase_turbo_held(void);
// Reads and clears the player screenshot request: 0 none, 1 a mouse script's, 2 the
// screenshot key's.
int input_phase_shot_take(void);
// After the request's capture (failed: its result): the key's request posts what became of it.
void input_phase_shot_done(int shot, int failed);
// The exit report's input-log and rumble lines.
void input_phase_report(void);
// After the "tindrel-exit:" line, when the input lock is on or a mouse script is loaded: the
// "tindrel-input:" line on standard output.
void input_phase_exit_lines(void);
// Back to a fresh process (tests).
void input_phase_reset(void);
