/* The title's scene in the game's records, linked into the title screen's overlay: a band of
   format-0 sky sectors behind everything (the gradient, wide enough for a 16:9 window), the
   spinning star as a level object of its own class and the title's two lines as text mobys,
   all under the unturned camera at the origin. While the title runs it sets the sky record,
   the camera block, the sine table, the moby pool, the text cursor, the star's class entry
   and every glyph model's moby form; leaving clears them. */
#pragma once
#include "demo/src/demo.h"

#define TITLE_STAR_CLASS 4
#define TITLE_BACK_COLOUR 0x200000u   /* the clear colour, 0, 0, 32 */

void title_scene_enter(void);
/* One frame: the sky draw, the text frame mark and prints ("PRESS START" only when press),
   the star turned by frame, then the regular moby draw over the pool. */
void title_scene_frame(u32 frame, int press);
void title_scene_leave(void);
