/* The demo game: start-up, then scene after scene, each played by its overlay. */
#include "demo/src/demo.h"

Game g_game;
volatile u32 g_vbl_count;

static void vsync_tick(void) { g_vbl_count++; }

static void halt_with(const char *line)
{
    for (;;) {
        pad_update();
        gfx_begin(64, 0, 0);
        gfx_text(40, 110, line, 255, 255, 255);
        gfx_end();
    }
}

int main(void)
{
    ResetGraph(0);
    SetGraphDebug(0);
    InitGeom();
    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    VSyncCallback(vsync_tick);
    CdInit();
    SpuInit();
    sound_init();
    MemCardInit(0);
    MemCardStart();
    gfx_init();
    srand(1);

    int scene = SCENE_TITLE;
    for (;;) {
        printf("demo: scene %d\n", scene);
        if (overlay_load(scene) != 0)
            halt_with("CANNOT LOAD SCENE FROM DISC");
        scene = ((const OverlayHeader *)DEMO_OVERLAY_WINDOW)->run(&g_game);
    }
}
