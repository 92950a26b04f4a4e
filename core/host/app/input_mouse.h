// core/host/app/input_mouse.h: the host mouse layer. For now only its channel switch: whether
// the game, the free camera and mods may see the mouse (the --mouse option, set at boot, and
// the settings' Mouse row). Any thread.
#pragma once

void input_mouse_set_enabled(int on);
// 1 while the mouse is enabled (on until switched off).
int input_mouse_enabled(void);
