/* The game's level entry 0x8003385C, called once a frame before the scene's step: every scene
   change goes through it. The game-state word says what it does: 1 enters the level named by
   the word at 0x800758B4 (else the title or the credits the demo asked for), after the running
   scene has left; 10 plays the exit, a fade of EXIT_FRAMES frames, and then asks for the next
   level (state 1, the title unless the level to enter is changed before the next frame); 0 in
   a level marks the level ready. The credits routine 0x8002D228 asks for the credits roll. */
#include "demo/src/demo.h"
#include "demo/src/sky.h"

#define EXIT_FRAMES 16

static int s_scene = SCENE_TITLE;  /* the scene asked for when the level word names none */
static int s_on;                   /* a scene's overlay runs and has not left */
static int s_halted;
static u32 s_exit_frames;
static int s_exit_done;            /* the exit ended and its level is still to be entered */
static int s_credits_full;

static int is_level(u32 level) { return level >= 10 && level <= 65 && level % 10 <= 5; }

static void enter(void)
{
    const u32 level = DEMO_LEVEL_TO_ENTER;
    const int scene = is_level(level) ? (int)level : s_scene;
    if (s_on) {
        g_game.leaving = 1;
        ((const OverlayHeader *)DEMO_OVERLAY_WINDOW)->step(&g_game);
        g_game.leaving = 0;
        s_on = 0;
    }
    printf("demo: scene %d\n", scene);
    DEMO_LEVEL_READY = 0;
    if (is_level(level))
        DEMO_LEVEL_WORD = level;
    g_game.entered = 0;
    s_exit_done = 0;
    s_halted = overlay_load(scene) != 0;
    /* The overlay sets the state once it plays; until then the scene is still being entered. */
    s_on = !s_halted;
}

static void exit_step(void)
{
    s_exit_frames++;
    g_freeze_phase = 1;
    g_fade_level = 2 * s_exit_frames;
    if (s_exit_frames >= EXIT_FRAMES) {
        g_freeze_phase = 0;
        g_fade_level = 0;
        s_exit_frames = 0;
        s_exit_done = 1;
        DEMO_LEVEL_TO_ENTER = 0;
        s_scene = SCENE_TITLE;
        DEMO_STATE_WORD = DEMO_STATE_LOADING;
    }
}

void level_entry_function(void)
{
    const u32 state = DEMO_STATE_WORD;
    if (state != DEMO_STATE_EXIT)
        s_exit_frames = 0;
    if (state == DEMO_STATE_LOADING && !s_halted)
        enter();
    else if (state == DEMO_STATE_EXIT)
        exit_step();
    else if (state == DEMO_STATE_PLAY && DEMO_LEVEL_WORD != 0)
        DEMO_LEVEL_READY = 1;
}

void level_entry_left(void) { s_on = 0; }

int level_entry_request(int scene)
{
    if (DEMO_STATE_WORD == DEMO_STATE_EXIT)
        return 0;
    DEMO_LEVEL_TO_ENTER = is_level((u32)scene) ? (u32)scene : 0;
    s_scene = scene;
    DEMO_STATE_WORD = DEMO_STATE_LOADING;
    return 1;
}

int level_entry_running(void) { return s_on; }
int level_entry_halted(void) { return s_halted; }

/* Over the frame the scene drew, the exit's fade: a subtractive tile over the whole screen
   after its draw mode (two packets: the mode is linked last, so it is drawn first). */
void level_entry_frame(void)
{
    if (DEMO_STATE_WORD != DEMO_STATE_EXIT && !(DEMO_STATE_WORD == DEMO_STATE_LOADING && s_exit_done))
        return;
    const u32 grey = DEMO_STATE_WORD == DEMO_STATE_EXIT ? 16 * s_exit_frames : 255;
    const u32 level = grey > 255 ? 255 : grey;
    u32 *tile = gfx_alloc(4 * 4), *mode = gfx_alloc(2 * 4);
    if (!tile || !mode)
        return;
    tile[1] = 0x62000000u | level << 16 | level << 8 | level;
    tile[2] = 0;
    tile[3] = 240u << 16 | 320u;
    gfx_link(0, tile, 3);
    mode[1] = 0xE1000000u | 0x400u | (2u << 5);
    gfx_link(0, mode, 1);
}

/* The credits routine: a0 1 for the full roll. The roll is the credits overlay; it returns to
   the level at 0x80075818, or to the title when skipped. */
void credits_function(int full)
{
    s_credits_full = full != 0;
    printf("demo: credits (%s roll) from level %u\n", full ? "full" : "short",
           (unsigned)DEMO_RETURN_LEVEL);
    level_entry_request(SCENE_CREDITS);
}

int credits_full_roll(void) { return s_credits_full; }
int level_entry_return_level(void)
{
    const u32 level = DEMO_RETURN_LEVEL;
    return is_level(level) ? (int)level : SCENE_TITLE;
}
