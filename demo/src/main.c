/* The demo game: start-up, then scene after scene, each played by its overlay. */
#include "demo/src/demo.h"

Game g_game;
volatile u32 g_vbl_count;
/* Two VBLs a frame; a variable, so the compiler keeps the wait one loop around one call site. */
u32 g_vbls_per_frame = 2;

static void vsync_tick(void) { g_vbl_count++; }

/* The frame shown for good when a scene cannot be loaded. */
static void halt_frame(void)
{
    gfx_begin(64, 0, 0);
    gfx_text(40, 110, "CANNOT LOAD SCENE FROM DISC", 255, 255, 255);
}

/* The game's options as its options load leaves them: music and sound effects at 10, each
   slider with the words the game derives from it. */
static void options_load(void)
{
    *(volatile u32 *)0x80075748u = 10;              /* music slider */
    *(volatile u32 *)0x80076224u = 10 * 2048;
    *(volatile u32 *)0x80075F18u = 10 * 0x08000800u; /* 10 * 2048 in both halves */
    *(volatile u32 *)0x80075754u = 10;              /* sound-effect slider */
    *(volatile u32 *)0x80076228u = 16383;
    *(volatile u32 *)0x8007622Cu = 4096;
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
    options_load();
    MemCardInit(0);
    MemCardStart();
    gfx_init();
    srand(1);

    /* Every frame of every scene waits here, at one VSync call site: the program can load a
       saved state only where the game waits where it waited when the state was saved. */
    level_entry_request(SCENE_TITLE);
    for (;;) {
        func_80016784();
        /* The pads are read after a scene is loaded, so the scene's first step sees them as
           they are after the load's wait. */
        func_8003385C();
        func_80053C68();
        if (level_entry_halted()) {
            halt_frame();
        } else if (level_entry_running()) {
            const int next = ((const OverlayHeader *)DEMO_OVERLAY_WINDOW)->step(&g_game);
            if (next != SCENE_STAY) {
                level_entry_left();
                if (level_entry_request(next))
                    continue;
                gfx_begin(0, 0, 0);
            }
        } else {
            gfx_begin(0, 0, 0);
        }
        level_entry_frame();
        music_frame();
        dense_frame();
        DrawSync(0);
        for (u32 v = 0; v < g_vbls_per_frame; v++)
            VSync(0);
        gfx_end();
    }
}
