// core/native/native_overlay_lists.h: the draws of the overlays' 2D vertex lists that the
// settings hold: the settings menu's text, the mods' overlay text and the version line. Each
// draws into the pass that is open, on the display-owner thread inside a recorded frame.
#pragma once

// The menu text vertices (at least 3, at most 65,535) as x' = x sx - 1, y' = 1 - y sy, depth
// cleared, the default 2D pipeline. 1 when drawn.
int native_draw_menu_text(float sx, float sy);
// The mods' overlay text of the drawn scene (x in window heights): at least 3 vertices, at most
// 16,384, the default 2D pipeline and a known window size. 1 when drawn.
int native_draw_mod_overlay(void);
// The version line at the frame set-up's alpha and position; nothing at alpha 0. Each draw is
// counted (native_version_lines_drawn). 1 when drawn.
int native_draw_version_line(void);
