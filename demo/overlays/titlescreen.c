/* The title screen: a gradient, a spinning gouraud star and the title over channel 0 of the
   music; Start moves on to level 10, and so does waiting five seconds; Select to the sky
   stage; holding L1 to the terrain stage. */
#include "demo/src/demo.h"

#define TIMEOUT_FRAMES 150   /* five seconds of 30 frames */

static int step(Game *g);
static int selftest(void);

__attribute__((section(".ovl_header"), used))
const OverlayHeader k_title_header = {DEMO_MAGIC_TITLESCREEN, step, selftest};

static const char k_title[] = "TINDREL DEMO";
static u32 s_frames;   /* zeroed storage: cleared on entry, the loader does not */
extern u8 __ovl_bss_start[], __ovl_bss_end[];

static int selftest(void)
{
    u32 sum = 0;
    for (const char *p = k_title; *p; p++)
        sum += (u8)*p;
    return sum == 855 ? 0x1000 + DEMO_MAGIC_TITLESCREEN : 0;
}

static void draw_star(int angle)
{
    static const u32 colours[3] = {0x0000FF, 0x00FF00, 0xFF0000};
    for (int arm = 0; arm < 5; arm++) {
        u32 *p = gfx_alloc(7 * 4);
        if (!p)
            return;
        int a = angle + arm * 51;
        int tip_x = 160 + isin(a) * 40 / 4096, tip_y = 150 - icos(a) * 40 / 4096;
        int l_x = 160 + isin(a - 20) * 12 / 4096, l_y = 150 - icos(a - 20) * 12 / 4096;
        int r_x = 160 + isin(a + 20) * 12 / 4096, r_y = 150 - icos(a + 20) * 12 / 4096;
        p[1] = 0x30000000 | colours[arm % 3];
        p[2] = ((u32)(u16)tip_y << 16) | (u16)tip_x;
        p[3] = colours[(arm + 1) % 3];
        p[4] = ((u32)(u16)l_y << 16) | (u16)l_x;
        p[5] = colours[(arm + 2) % 3];
        p[6] = ((u32)(u16)r_y << 16) | (u16)r_x;
        gfx_add(10, p, 6);
    }
}

static int step(Game *g)
{
    if (!g->entered) {
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        DEMO_LEVEL_WORD = 0;
        DEMO_STATE_WORD = DEMO_STATE_TITLE;
        music_play(0);
    } else {
        s_frames++;
    }
    if (g->pressed & PAD_START) {
        sound_play(0x1000);
        return SCENE_LEVEL_10;
    }
    if (g->pressed & PAD_SELECT)
        return SCENE_LEVEL_11;
    if (g->buttons & PAD_L1)
        return SCENE_LEVEL_12;
    if (g->buttons)
        s_frames = 0;
    if (s_frames >= TIMEOUT_FRAMES)
        return SCENE_LEVEL_10;
    gfx_begin(0, 0, 32);
    gfx_quad_gouraud(OT_LEN - 1, 0, 0, 320, 240, 0x400000, 0x400000, 0x100000, 0x000040);
    draw_star((int)s_frames * 2);
    gfx_text(160 - 6 * 8, 60, k_title, 255, 220, 120);
    if ((s_frames / 15) % 2 == 0)
        gfx_text(160 - 11 * 4, 200, "PRESS START", 200, 200, 200);
    func_80023AC4(0, 0, 0);
    plumbing_frame();
    return SCENE_STAY;
}
