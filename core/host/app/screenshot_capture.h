// core/host/app/screenshot_capture.h: the reference screenshots the display takes at the
// frames the options name. Simulation thread (the reference renderer's GL thread).
#pragma once
#include <cstdint>

struct HostOptions;

// Takes the --screenshot-on-frame targets (frame- or tick-keyed) and the output template.
void screenshot_targets_init(const HostOptions *opts);
// At a canonical present, with the frame counter and the tick counter: each target not yet
// taken that the key (tick when tick-keyed, else frame) has reached is armed, and taken at the
// next canonical present through the reference renderer. Returns the count written.
int screenshot_canonical_present(uint32_t frame, uint32_t tick);
// Targets not yet taken.
int screenshot_targets_pending(void);
