// core/native/native_freeze.h: the freeze snapshot, a copy of a keepable scene rendered off
// screen that later scenes with their freeze word set show behind the frozen picture, and the
// scene probe lines captures print. Display-owner thread.
#pragma once
#include <cstdint>

struct rhi_texture;

// When the renderer is active and the selected scene is keepable: renders it at the output size
// (width times max(1, wf)) into the freeze snapshot target in a frame of its own. A declined
// frame or a failed target leaves the snapshot as it was (not ready after a new target).
void native_render_freeze_snapshot(float wf);
// The snapshot when one is ready, else null.
rhi_texture *native_freeze_snapshot(void);
// The screenshot's scene lines: TINDREL_FREEZE_LEG_PROBE's "[dumpscene" line and one "[2dtri"
// line per 2D triangle of the selected scene (capture: the capture flag printed as lag).
void native_freeze_leg_probe_capture(int capture);
// Destroys the target (shutdown, before the device goes).
void native_freeze_shutdown(void);
