/* The portal stage (level 14), entered by holding L2 at the title: the terrain stage's ground
   under a camera creeping forwards, and on it three gates in the game's portal records drawn
   by the portal renderer 0x80050BE0 and its draws (src/portal.c): the near gate ahead, the far
   gate behind its left edge and a long gate along the right whose near end lies behind the
   eye. No HUD. R2 held is the negative control (one bit of the near gate's record changed
   after its packets were written). Select, or the end of the path, goes back to the title;
   leaving clears the terrain and portal words. */
#include "demo/src/portal.h"
#include "demo/src/terrain.h"

static int step(Game *g);
static int selftest(void);

__attribute__((section(".ovl_header"), used))
const OverlayHeader k_portal_header = {DEMO_MAGIC_LEVEL_14, step, selftest};

#define PATH_FRAMES 300
#define PATH_START_X (-4000) /* world units */
#define PATH_STEP 8
#define PATH_Y 15360
#define PATH_Z 6400
#define PATH_PITCH 8         /* 256ths of a turn, the first matrix only */
#define LOD_WORD (16 << 4)   /* LP alone */
#define SKY_FADE 1024        /* the blended gate's fade, a quarter */
#define FAR_COLOUR 0x405070u

static u32 s_frames;   /* zeroed storage: cleared on entry, the loader does not */
extern u8 __ovl_bss_start[], __ovl_bss_end[];

static int selftest(void)
{
    return PATH_FRAMES * PATH_STEP == 2400 && LOD_WORD == 256 ? 0x1000 + DEMO_MAGIC_LEVEL_14 : 0;
}

/* A yaw swinging between -3 and 3 (256ths of a turn), one step every eight frames. */
static int camera_yaw(u32 frame)
{
    const int t = (int)(frame / 8 % 12);
    return (t < 6 ? t : 12 - t) - 3;
}

static int leave(void)
{
    terrain_clear();
    portal_stage_clear();
    g_sky_fade = 0;
    g_far_colour = 0;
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
        terrain_generate();
        portal_stage_enter();
        g_sky_fade = SKY_FADE;
        g_far_colour = FAR_COLOUR;
        DEMO_STATE_WORD = DEMO_STATE_PLAY;
    } else {
        s_frames++;
    }
    if (g->pressed & PAD_SELECT || s_frames >= PATH_FRAMES)
        return leave();
    gfx_begin(0x30, 0x40, 0x60);
    terrain_begin_frame(g->frame);
    g_terrain.lod_word = LOD_WORD;
    terrain_follow_camera(PATH_START_X + PATH_STEP * (s32)s_frames, PATH_Y, PATH_Z, camera_yaw(s_frames),
                          PATH_PITCH);
    terrain_hook(0);
    portal_stage_enter();
    func_80050BE0();
    if (g->buttons & PAD_R2)
        portal_stage_flip_bit();
    return SCENE_STAY;
}
