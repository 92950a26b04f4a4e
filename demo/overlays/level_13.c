/* The second terrain level (level 13), entered at the end of the terrain stage's path: the
   stage's records made over into another ground at the same addresses, drawn through the
   terrain hook 0x800258F0 under the hp view's flight, HP alone; no HUD. Select, or the end of
   the path, goes back to the title; leaving clears the terrain words. */
#include "demo/src/terrain_level13.h"

static int step(Game *g);
static int selftest(void);

__attribute__((section(".ovl_header"), used))
const OverlayHeader k_level13_header = {DEMO_MAGIC_LEVEL_13, step, selftest};

#define PATH_FRAMES 200
#define PATH_FROM 200        /* the terrain stage's hp view: its first step */
#define PATH_START_X (-6400) /* world units, as the terrain stage's path */
#define PATH_STEP 24
#define PATH_Y 15360
#define PATH_Z 9600
#define PATH_PITCH 24
#define LOD_WORD (8000 << 4) /* past every visible sector: HP alone */

static u32 s_frames;   /* zeroed storage: cleared on entry, the loader does not */
extern u8 __ovl_bss_start[], __ovl_bss_end[];

static int selftest(void)
{
    return PATH_FROM + PATH_FRAMES == 400 && LOD_WORD == 128000 ? 0x1000 + DEMO_MAGIC_LEVEL_13 : 0;
}

/* The terrain stage's yaw, swinging between -6 and 6. */
static int camera_yaw(u32 frame)
{
    const int t = (int)(frame / 4 % 24);
    return (t < 12 ? t : 24 - t) - 6;
}

static int step(Game *g)
{
    /* The level entry replaces the scene: leave it as the scene's own way out does. */
    if (g->leaving) {
        if (g->entered)
            terrain_clear();
        return SCENE_TITLE;
    }
    if (!g->entered) {
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        terrain_generate();
        terrain_level13_generate();
        DEMO_STATE_WORD = DEMO_STATE_PLAY;
    } else {
        s_frames++;
    }
    if (g->pressed & PAD_SELECT || s_frames >= PATH_FRAMES) {
        terrain_clear();
        return SCENE_TITLE;
    }
    gfx_begin(0x30, 0x40, 0x60);
    terrain_begin_frame(g->frame);
    g_terrain.lod_word = LOD_WORD;
    const u32 at = PATH_FROM + s_frames;
    terrain_follow_camera(PATH_START_X + PATH_STEP * (s32)at, PATH_Y, PATH_Z, camera_yaw(at),
                       PATH_PITCH);
    terrain_hook(0);
    return SCENE_STAY;
}
