// tests/core/native/native_test_rig.h: the headless native renderer the GPU tests of this
// folder draw with, brought up once per suite on lavapipe with the validation layer on.
#pragma once

// Brings the renderer up headless at 640 x 448 with captures and the console's raster, a mod
// pipeline's build waited for at its first use; a fatal test failure (with what it logged) when
// it does not come up.
void native_rig_bring_up(void);
// Shuts it down; a validation message it logged fails the test.
void native_rig_shut_down(void);
// Notes the game's ordinary layout: a 512 x 240 display clipped to 224 rows (output 640 x 448).
void native_rig_note_layout(void);
// A plain texture (which the RHI does not read back) sampled through the blit program into a
// render target of its size and read: RGBA rows, top first; empty when it could not. A
// validation message fails the test.
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>
#include <vector>
std::vector<uint8_t> native_rig_sample_texture(rhi_texture *tex);
// One frame of the selected scene into the native render target as the screenshot writer draws
// it (VRAM sync and uploads, pre-pass, key passes, the scene), read back into rgba (emptied when
// it could not be read); what it printed. A validation message fails the test.
#include <string>
std::string native_rig_draw_scene_frame(std::vector<uint8_t> *rgba, int32_t *w, int32_t *h);
