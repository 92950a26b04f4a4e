// core/native/native_ssaa.h: the supersampled scene target and compose's supersampled path:
// the scene drawn at k times the window size into its own target, then resolved into the
// main pass. Display-owner thread.
#pragma once
#include <cstdint>

struct rhi_texture;

// The factor for a setting at a window size: the setting clamped to 1..4, lowered while k x
// width or k x height exceeds the GPU's maximum image dimension (down to 1). Pure.
int native_ssaa_factor(int setting, int32_t window_w, int32_t window_h, uint32_t max_dim);
// The frame set-up's step, outside the recorded frame: (re)creates the target for the SSAA
// setting and the window size (a failed creation tries the next lower factor; at 1 there is no
// target), logging the size it made; without a setting above 1 or a window size, drops it.
void native_ssaa_setup(void);
// The target (null when none), its size and the effective factor (1 without a target).
rhi_texture *native_ssaa_target(int32_t *w, int32_t *h);
int native_ssaa_effective(void);
// Compose's supersampled path, when the target exists and the factor is above 1: key passes at
// the target size, the scene into the target, then the main pass begun (cleared) and the scene
// resolved into it when drawn. 1 when it ran (the main pass is open; *drawn says whether the
// scene drew), 0 when compose draws directly.
int native_ssaa_compose(int *drawn);
// Destroys the target (shutdown, before the device goes).
void native_ssaa_shutdown(void);
