/* The dense scene: while Circle is held, the frame's last step fills what is left of the
   primitive buffer with idle packets (never linked into the ordering table) and goes on
   DENSE_OVERRUN bytes past its end, as the game's renderer does in its densest scenes. The
   overrun lands in the spill after each buffer (gfx.c, terrain.h); nothing reads it. */
#include "demo/src/demo.h"

#define DENSE_PACKET_WORDS 13
#define DENSE_OVERRUN (20 * DENSE_PACKET_WORDS * 4)

void dense_frame(void)
{
    if (!(g_game.buttons & PAD_CIRCLE) || !g_prim_cursor || !g_prim_end ||
        g_prim_cursor > g_prim_end)
        return;
    u32 *p = (u32 *)g_prim_cursor;
    const u32 *stop = (const u32 *)(g_prim_end + DENSE_OVERRUN);
    while (p < stop) {
        p[0] = ((u32)(DENSE_PACKET_WORDS - 1) << 24) | 0x00FFFFFF;
        for (int i = 1; i < DENSE_PACKET_WORDS; i++)
            p[i] = 0;
        p += DENSE_PACKET_WORDS;
    }
    g_prim_cursor = (u8 *)p;
}
