/* The plumbing stage: the known packet of every required function with a drawing role, and
   the frame step that calls them all. A packet goes to the table's last entry, drawn first,
   through the game's primitive cursor; a buffer without room for it takes nothing. */
#include "demo/src/demo.h"

#define PLUMBING_WORDS 4

void plumbing_packet(u32 function)
{
    u32 *p = gfx_alloc((PLUMBING_WORDS + 1) * 4);
    if (!p)
        return;
    p[1] = PLUMBING_COMMAND | (function & 0xFFFF);
    p[2] = PLUMBING_VERTEX;
    p[3] = PLUMBING_VERTEX;
    p[4] = PLUMBING_VERTEX;
    gfx_link(OT_ENTRIES - 1, p, PLUMBING_WORDS);
}

/* The hero draw 0x80023AC4 takes the hero's position, so the scene calls it itself. */
void plumbing_frame(void)
{
    plumbing_frame_except(0);
}

void plumbing_frame_except(u32 own)
{
    if (!(own & PLUMB_ADD_PRIM))
        func_800168DC(0);
    if (!(own & PLUMB_TEXT_A))
        func_80017FE4();
    if (!(own & PLUMB_TEXT_B))
        func_800181AC();
    if (!(own & PLUMB_FRAME_MARK))
        func_80018880();
    func_800189F0();
    func_800190D4(-1, 0, 0, 0);
    func_8001C694();
    if (!(own & PLUMB_MOBY))
        func_8001F798();
    func_80020F34();
    func_80022A2C();
    if (!(own & PLUMB_TERRAIN))
        func_800258F0();
    if (!(own & PLUMB_SKY))
        func_8004EBA8();
    func_80050BE0();
    func_800573C8();
    func_800580F4();
    func_800584C4();
    func_80058864();
    func_80058D64();
    func_80059A48();
    func_80059F8C();
}
