/* Tumbro, the playable demo of another game that the disc carries, run from the title (R1) as
   an overlay of its own over a dark screen with its title; Start returns to the title. The
   game state stays the title's (13) and the title's menu word reads 3 while it runs. Its cheat is Left, Right, Left, Right, Square: the
   cheat word gains both bits 0x14 for CHEAT_FRAMES frames (entering it again starts them over),
   the sound routine 0x8007AAD4 plays blip 9 and the load-and-execute routine tears the demo
   down to the title (src/tumbro_exec.c). Leaving clears the cheat word and calls the restore. */
#include "demo/src/demo.h"

#define CHEAT_FRAMES 60
#define BLIP_CHEAT 9

int tumbro_step(Game *g);
int tumbro_selftest(void);
void tumbro_sound(int sound);
void func_8007AAD4(int sound);

static const char k_title[] = "TUMBRO";
static const u16 k_cheat[] = {PAD_LEFT, PAD_RIGHT, PAD_LEFT, PAD_RIGHT, PAD_SQUARE};
static u32 s_progress;       /* presses of the cheat so far */
static u32 s_cheat_frames;   /* frames the cheat state still lasts */
extern u8 __ovl_bss_start[], __ovl_bss_end[];

int tumbro_selftest(void)
{
    u32 sum = 0;
    for (const char *p = k_title; *p; p++)
        sum += (u8)*p;
    return sum == 473 ? 0x1000 + DEMO_MAGIC_TUMBRO : 0;
}

/* A sound of the demo: the sample at a pitch of its own, 9 the cheat's blip. */
void tumbro_sound(int sound) { sound_play(0x400 + 0x100 * sound); }

static int leave(int scene)
{
    DEMO_TUMBRO_CHEAT = 0;
    DEMO_TITLE_MENU = 0;
    func_8002BAB8();
    return scene;
}

static void cheat_press(u16 pressed)
{
    if (!pressed)
        return;
    if (pressed == k_cheat[s_progress])
        s_progress++;
    else
        s_progress = pressed == k_cheat[0] ? 1 : 0;
    if (s_progress < sizeof k_cheat / sizeof k_cheat[0])
        return;
    s_progress = 0;
    s_cheat_frames = CHEAT_FRAMES;
    DEMO_TUMBRO_CHEAT |= DEMO_TUMBRO_CHEAT_BITS;
    printf("demo: tumbro cheat entered\n");
    func_8007AAD4(BLIP_CHEAT);
    func_80056B28();
}

int tumbro_step(Game *g)
{
    if (g->leaving)
        return g->entered ? leave(SCENE_TITLE) : SCENE_TITLE;
    if (!g->entered) {
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        DEMO_STATE_WORD = DEMO_STATE_TITLE;
        DEMO_TUMBRO_CHEAT = 0;
        DEMO_TITLE_MENU = DEMO_TITLE_MENU_UP;
    }
    if (g->pressed & PAD_START)
        return leave(SCENE_TITLE);
    if (s_cheat_frames && --s_cheat_frames == 0)
        DEMO_TUMBRO_CHEAT &= ~(u32)DEMO_TUMBRO_CHEAT_BITS;
    cheat_press(g->pressed);
    gfx_begin(0, 16, 24);
    gfx_hud_text(136, 80, k_title, 255, 200, 60);
    gfx_hud_text(108, 100, "PLAYABLE DEMO", 200, 200, 200);
    if (DEMO_TUMBRO_CHEAT & DEMO_TUMBRO_CHEAT_BITS)
        gfx_hud_text(140, 130, "WOAH!", 120, 255, 120);
    gfx_hud_text(84, 220, "START RETURNS TO THE TITLE", 160, 160, 255);
    return SCENE_STAY;
}
