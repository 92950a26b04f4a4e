/* The terrain stage (level 12): the generated terrain under a camera flying along it, drawn
   only through the terrain hook 0x800258F0, in five views of 200 frames (LP alone, HP alone,
   the LOD band between them, the near view, HP alone again over the animated terrain); no HUD.
   Select goes back to the title, the end of the path on to the second terrain level (level 13);
   leaving clears the terrain words, so no other scene has a terrain of this level's. */
#include "demo/src/terrain.h"
#include "demo/src/terrain_anim.h"

static int step(Game *g);
static int selftest(void);

__attribute__((section(".ovl_header"), used))
const OverlayHeader k_terrain_header = {DEMO_MAGIC_LEVEL_12, step, selftest};

#define PATH_FRAMES 1000     /* the camera's path, one step a frame */
#define PATH_START_X (-6400) /* world units */
#define PATH_STEP 24
#define PATH_Y 15360
#define PATH_Z 9600
#define PATH_PITCH 24        /* 256ths of a turn, the first matrix only */
#define VIEW_FRAMES 200      /* the views, each its own LOD word */
/* The near view: back over the first sector columns, slowly, with HP everywhere, so the
   textured cells in the near rows are drawn as near HQ cells. */
#define NEAR_FROM 600
#define NEAR_START_X (-1600)
#define NEAR_STEP 12
#define ANIM_FROM 800        /* the anim view: the hp view's flight again, animated */

/* The LOD word of each view: LP alone (threshold 16, nearer than any visible sector), HP alone (a threshold past every visible
   sector) and the band between them (a threshold inside the terrain). */
static const s32 k_lod_words[5] = {16 << 4, 8000 << 4, 900 << 4, 8000 << 4, 8000 << 4};

static u32 s_frames;   /* zeroed storage: cleared on entry, the loader does not */
extern u8 __ovl_bss_start[], __ovl_bss_end[];

static int selftest(void)
{
    return PATH_FRAMES * PATH_STEP == 24000 && k_lod_words[2] == 14400 ? 0x1000 + DEMO_MAGIC_LEVEL_12
                                                                         : 0;
}

/* A yaw swinging between -6 and 6 (256ths of a turn), one step every four frames. */
static int camera_yaw(u32 frame)
{
    const int t = (int)(frame / 4 % 24);
    return (t < 12 ? t : 24 - t) - 6;
}

static int leave(void)
{
    terrain_clear();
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
        DEMO_STATE_WORD = DEMO_STATE_PLAY;
    } else {
        s_frames++;
    }
    if (g->pressed & PAD_SELECT)
        return leave();
    if (s_frames >= PATH_FRAMES) {
        terrain_clear();
        return SCENE_LEVEL_13;
    }
    gfx_begin(0x30, 0x40, 0x60);
    terrain_begin_frame(g->frame);
    g_terrain.lod_word = k_lod_words[s_frames / VIEW_FRAMES % 5];
    if (s_frames == ANIM_FROM)
        terrain_anim_start(s_frames);
    if (s_frames >= NEAR_FROM && s_frames < ANIM_FROM) {
        terrain_follow_camera(NEAR_START_X + NEAR_STEP * (s32)(s_frames - NEAR_FROM), PATH_Y, PATH_Z,
                           camera_yaw(s_frames), PATH_PITCH);
    } else {
        const u32 at = s_frames >= ANIM_FROM ? s_frames - 3 * VIEW_FRAMES : s_frames;
        terrain_follow_camera(PATH_START_X + PATH_STEP * (s32)at, PATH_Y, PATH_Z, camera_yaw(at),
                           PATH_PITCH);
    }
    terrain_anim_frame(s_frames);
    terrain_hook(0);
    return SCENE_STAY;
}
