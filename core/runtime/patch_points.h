// core/runtime/patch_points.h: what the program and tests use of the patch points beside their
// exports (recomp/src/psx_runtime.h).
#pragma once

// The environment-vertex log back to a fresh process's: closed, its switches read again at the
// next probe. For tests.
void envvert_probe_reset(void);
