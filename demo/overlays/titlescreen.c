/* The title screen over channel 0 of the music, laid out in the game's records
   (src/title_scene.c): the gradient a band of sky sectors through the sky draw, the spinning
   star a level object and the title's lines text mobys through the regular moby draw; Start
   moves on to level 10, and so does waiting five seconds; Select to the sky stage; holding L1
   to the terrain stage; holding L2 to the portal stage; R1 to the Tumbro demo; the transition
   word set to 3 to the demo slot's level. Leaving clears the scene's records. */
#include "demo/src/title_scene.h"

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

static int leave(int scene)
{
    DEMO_TITLE_MENU = 0;
    DEMO_TITLE_TRANSITION = 0;
    title_scene_leave();
    return scene;
}

static int step(Game *g)
{
    /* The level entry replaces the scene: leave it as the scene's own way out does. */
    if (g->leaving)
        return g->entered ? leave(SCENE_TITLE) : SCENE_TITLE;
    if (!g->entered) {
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        DEMO_LEVEL_WORD = 0;
        DEMO_STATE_WORD = DEMO_STATE_TITLE;
        music_play(0);
        title_scene_enter();
        DEMO_TITLE_TRANSITION = 0;
        DEMO_TITLE_CURSOR = 0;
        DEMO_TITLE_MODE = 0;
        DEMO_TITLE_MENU = DEMO_TITLE_MENU_UP;
    } else {
        s_frames++;
    }
    if (DEMO_TITLE_TRANSITION == DEMO_TITLE_TO_DEMO) {
        const u32 level = DEMO_SLOT_LEVELS[DEMO_SLOT_WORD];
        if (level >= 10 && level <= 65 && level % 10 <= 5)
            return leave((int)level);
        DEMO_TITLE_TRANSITION = 0;
    }
    if (g->pressed & PAD_START) {
        sound_play(0x1000);
        return leave(SCENE_LEVEL_10);
    }
    if (g->pressed & PAD_SELECT)
        return leave(SCENE_LEVEL_11);
    if (g->buttons & PAD_L1)
        return leave(SCENE_LEVEL_12);
    if (g->pressed & PAD_R1)
        return leave(SCENE_TUMBRO);
    if (g->buttons & PAD_L2)
        return leave(SCENE_LEVEL_14);
    if (g->buttons)
        s_frames = 0;
    if (s_frames >= TIMEOUT_FRAMES)
        return leave(SCENE_LEVEL_10);
    gfx_begin(0, 0, 32);
    title_scene_frame(s_frames, (s_frames / 15) % 2 == 0);
    func_80023AC4(0, 0, 0);
    plumbing_frame_except(PLUMB_SKY | PLUMB_MOBY | PLUMB_TEXT_A | PLUMB_TEXT_B | PLUMB_FRAME_MARK);
    return SCENE_STAY;
}
