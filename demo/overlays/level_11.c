/* The sky stage (level 11): the band of sky sectors under a camera turning every frame, drawn
   only through the sky draw 0x8004EBA8, under a HUD of two sprite text lines, then the exit:
   two frames of the edge fill, the level-transition routine's cross-fade (phase 1, the fade
   level rising to 40) and freeze (phase 0, the level falling from 31 to 0), then the title.
   Select goes back to the title at any time. Leaving clears the stage's words, so no other
   scene has a sky. Under the sky the hero walks, turns and moves through its keyframes,
   drawn through the hero draw 0x80023AC4, its flame beyond it through the flame routine
   0x80058D64; leaving clears their records too. Round them the stage's effects: a fountain of
   particles, two glows, sparkles, a turning star and comets high ahead, drawn through the
   particle, glow, sparkle, star and tracer routines; they stop when the exit begins. */
#include "demo/src/sky.h"
#include "demo/src/camera.h"
#include "demo/src/hero.h"
#include "demo/src/shadow.h"
#include "demo/src/flame.h"
#include "demo/src/moby.h"
#include "demo/src/effects.h"

static int step(Game *g);
static int selftest(void);

__attribute__((section(".ovl_header"), used))
const OverlayHeader k_sky_header = {DEMO_MAGIC_LEVEL_11, step, selftest};

#define SKY_FRAMES 300        /* the sky alone, then the exit */
#define EXIT_FILL_FRAMES 2    /* the edge fill called by the level itself */
#define CROSS_FADE_FRAMES 20  /* phase 1: the fade level 2, 4, ... 40 */
#define FREEZE_FRAMES 32      /* phase 0: the fade level 31 down to 0 */
#define GROUP_FRAMES 25       /* the sky call's group: all, 0, 1, 2 in turn */

static const u8 k_schedule[3] = {EXIT_FILL_FRAMES, CROSS_FADE_FRAMES, FREEZE_FRAMES};
static u32 s_frames;   /* zeroed storage: cleared on entry, the loader does not */
static CameraSubject s_subject;
extern u8 __ovl_bss_start[], __ovl_bss_end[];

static int selftest(void)
{
    u32 sum = 0;
    for (int i = 0; i < 3; i++)
        sum += k_schedule[i];
    return sum == 54 ? 0x1000 + DEMO_MAGIC_LEVEL_11 : 0;
}

/* A yaw swinging between -8 and 8 (256ths of a turn), one step a frame. */
static int camera_yaw(u32 frame)
{
    const int t = (int)(frame % 32);
    return (t < 16 ? t : 32 - t) - 8;
}

/* The stage's HUD: a grey title line and a lilac counter of the stage's frames, added as the
   game adds its interface primitives. */
static void hud(void)
{
    char line[16] = "FRAME ";
    gfx_number(line + 6, s_frames);
    gfx_hud_text(16, 16, "SKY STAGE", 0x60, 0x60, 0x60);
    gfx_hud_text(16, 32, line, 0x78, 0x58, 0x80);
}

static int leave(void)
{
    hero_report();
    hero_clear();
    shadow_clear();
    flame_clear();
    moby_clear();
    effects_clear();
    sky_clear();
    return SCENE_TITLE;
}

static int step(Game *g)
{
    /* The level entry replaces the scene: leave it as the scene's own way out does. */
    if (g->leaving)
        return g->entered ? leave() : SCENE_TITLE;
    if (!g->entered) {
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        sky_generate();
        hero_generate();
        shadow_generate();
        flame_generate();
        moby_generate();
        effects_generate();
        DEMO_STATE_WORD = DEMO_STATE_PLAY;
    } else {
        s_frames++;
    }
    if (g->pressed & PAD_SELECT)
        return leave();
    const u32 bg = g_Cyclorama.back_colour;
    gfx_begin((u8)bg, (u8)(bg >> 8), (u8)(bg >> 16));
    camera_subject(&s_subject, 0, 0, SHADOW_CAMERA_Z, camera_yaw(s_frames), 0);
    func_80037BD4(&s_subject);
    camera_matrices(0);
    if (s_frames < SKY_FRAMES) {
        sky_call((int)(s_frames / GROUP_FRAMES % 4) - 1);
        hero_frame(s_frames);
        shadow_frame(s_frames);
        flame_frame(s_frames);
        moby_frame(s_frames);
        effects_frame(s_frames);
        hud();
        return SCENE_STAY;
    }
    u32 k = s_frames - SKY_FRAMES;
    if (k == 0) {
        moby_clear();
        effects_clear();
    }
    if (k < EXIT_FILL_FRAMES) {
        func_8004F000();
        hud();
        return SCENE_STAY;
    }
    k -= EXIT_FILL_FRAMES;
    if (k < CROSS_FADE_FRAMES) {
        g_freeze_phase = 1;
        g_fade_level = 2 * (k + 1);
    } else if (k < CROSS_FADE_FRAMES + FREEZE_FRAMES) {
        g_freeze_phase = 0;
        g_fade_level = 31 - (k - CROSS_FADE_FRAMES);
    } else {
        return leave();
    }
    g_sky_fade = (g_fade_level < 31 ? g_fade_level : 31) * 128;
    func_8001C694();
    hud();
    return SCENE_STAY;
}
