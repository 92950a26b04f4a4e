/* The credits roll: lines rising over a dark screen for ROLL_FRAMES frames, then back to the
   level the roll was started from (the word at 0x80075818); Start skips it to the title. */
#include "demo/src/demo.h"

#define ROLL_FRAMES 150

static int step(Game *g);
static int selftest(void);

__attribute__((section(".ovl_header"), used))
const OverlayHeader k_credits_header = {DEMO_MAGIC_CREDITS, step, selftest};

static const char *const k_lines[] = {"CREDITS", "TINDREL DEMO", "CODE AND ART", "THE DEMO TEAM",
                                      "THANKS FOR PLAYING"};
/* Zeroed by the entry memset in step, so each roll starts from frame 0. */
static u32 s_frames;
extern u8 __ovl_bss_start[], __ovl_bss_end[];

static int selftest(void)
{
    u32 sum = 0;
    /* The bytes of CREDITS add up to 526, so changing that first line means changing the expected
       sum too. */
    for (const char *p = k_lines[0]; *p; p++)
        sum += (u8)*p;
    return sum == 526 ? 0x1000 + DEMO_MAGIC_CREDITS : 0;
}

static int length(const char *s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}

static int step(Game *g)
{
    if (g->leaving)
        return SCENE_TITLE;
    if (!g->entered) {
        /* Must come before s_frames is first read; the entered flag lives in Game, so the clear
           leaves it alone. */
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        DEMO_STATE_WORD = DEMO_STATE_CUTSCENE;
    } else {
        s_frames++;
    }
    /* Tested before the end of the roll, so Start on the final frame still goes to the title. */
    if (g->pressed & PAD_START) {
        printf("demo: credits skipped at frame %u\n", (unsigned)s_frames);
        return SCENE_TITLE;
    }
    if (s_frames >= ROLL_FRAMES) {
        printf("demo: credits ended\n");
        return level_entry_return_level();
    }
    gfx_begin(0, 0, 24);
    /* Two pixels up a frame: 240 at frame 0, -58 at frame 149, when the fifth line is at 38. */
    const int top = 240 - 2 * (int)s_frames;
    for (unsigned i = 0; i < sizeof k_lines / sizeof k_lines[0]; i++) {
        const int y = top + 24 * (int)i;
        /* Lines outside 0 to 227 are skipped; CREDITS, 7 characters, starts at x 132 to centre on
           160. */
        if (y >= 0 && y < 228)
            gfx_hud_text(160 - 4 * length(k_lines[i]), y, k_lines[i], 255, 220, 120);
    }
    if (credits_full_roll())
        gfx_hud_text(124, 8, "FULL ROLL", 120, 255, 120);
    gfx_hud_text(84, 220, "START SKIPS TO THE TITLE", 160, 160, 255);
    return SCENE_STAY;
}
