// core/native/canon_hook.h: the canonical frame hook. Every present of the native renderer,
// canonical or in-between, is produced from guest state inside the sub-tick view: the hook
// takes the last tick snapshots, decides on camera cuts, writes the interpolated camera, hero,
// flame and shadow into (staged) guest memory, installs the canonical frame's captures, runs
// every render path's in-between leg in a fixed order, then restores what it wrote directly
// and checks that gameplay memory is unchanged. Simulation thread only.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

// Registers canon_frame_hook as the present hook's frame hook. Once at start-up.
void canon_register_frame_hook(void);
void canon_frame_hook(CPUState *cpu);

// The alpha and flags of the last present (tests and the census).
struct CanonPresentInfo {
    double alpha;
    int paired, interp, cut, hermite, rebased;
    double lag_alpha; // the hero records' alpha (the present's alpha without records)
};
CanonPresentInfo canon_last_present(void);

// Tests: the run's anchors, statistics and cached switches back to the start.
void canon_hook_reset_for_tests(void);
