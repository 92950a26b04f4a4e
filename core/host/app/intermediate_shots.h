// core/host/app/intermediate_shots.h: the screenshots of in-between presents at the frames
// --screenshot-intermediate-on-frame names. After a canonical present that reached a target, the
// interpolation time is pinned between the latest tick and the next, the present hook builds
// that scene and the native renderer writes it as a capture pass. Loop thread.
#pragma once
#include <cstdint>

struct CPUState;
struct HostOptions;

// Takes the targets and the output template; reads TINDREL_INTERMEDIATE_ALPHA once.
void intermediate_shots_init(const HostOptions *opts);
// After the canonical present of frame, with tick_period_ns the rounded tick: each target not
// yet taken that frame has reached, when the native renderer owns the display and a present
// hook exists. Returns the count written.
int intermediate_shots_step(CPUState *cpu, uint32_t frame, int64_t tick_period_ns);
// The alpha of TINDREL_INTERMEDIATE_ALPHA's text, checked against its row: unset, empty or not
// a number 0.5, negative 0, else the value (above 1 asks for the object horizon).
double intermediate_alpha_from_text(const char *text);
// The exit line under "sub-tick" when any leg ran.
void intermediate_shots_report(void);

struct IntermediateShotStats {
    uint32_t legs, bracketed, unbracketed;
};
void intermediate_shots_stats(IntermediateShotStats *out);
