/* The text functions and the frame mark (see text.h). */
#include "demo/src/text.h"

/* Takes one record per visible character from a caller-supplied array, working downward, and
   releases them all together. The cursor and both bounds are shared: setting an area fills them,
   printing lowers the cursor, and the mark raises it to the top again, so later text reuses the
   same records. */
MobyObject *g_text_cursor __attribute__((section(".profile_80075710")));
static MobyObject *s_top, *s_floor;

void text_area_set(MobyObject *top, int slots)
{
    s_top = top;
    s_floor = top - slots;
    /* The record at top lies outside the area and is left untouched. */
    for (MobyObject *m = s_floor; m < s_top; m++) {
        memset(m, 0, sizeof *m);
        m->state = 0x80;
    }
    g_text_cursor = top;
}

void text_area_clear(void)
{
    g_text_cursor = 0;
    s_top = s_floor = 0;
}

int text_model(int variant, char c)
{
    /* '0' (48) gives 260 and 'A' (65) gives 426; both ranges run consecutively. */
    if (c >= '0' && c <= '9')
        return c + 212;
    if (c >= 'A' && c <= 'Z')
        return c + 361;
    if (variant) {
        switch (c) {
        case '.': return 327;
        case '?': return 278;
        case '!': return 75;
        default: return 76;
        }
    }
    switch (c) {
    case '/': return 277;
    case '%': return 272;
    case '+': return 317;
    case '?': return 278;
    case '^': return 321;
    default: return 327;
    }
}

static void print(int variant, const char *text, const s32 pos[3], s32 step, u32 anim)
{
    if (!g_text_cursor) {
        plumbing_packet(variant ? 0x800181ACu : 0x80017FE4u);
        return;
    }
    if (!text || !pos)
        return;
    MobyObject *m = g_text_cursor;
    for (int i = 0; i < TEXT_MAX_CHARS && text[i]; i++) {
        if (text[i] == ' ')
            continue;
        /* A full area drops the rest of the string; characters already placed stay. */
        if (m <= s_floor)
            break;
        m--;
        memset(m, 0, sizeof *m);
        m->cls = (u16)text_model(variant, text[i]);
        m->pos[0] = pos[0];
        /* i counts spaces too: in "A B" with step 10, B lands at pos[1] - 20 although its record
           adjoins A's. */
        m->pos[1] = pos[1] - i * step;
        m->pos[2] = pos[2];
        m->anim[0] = (u8)anim;
        m->state = 1;
        m->lod = 63;      /* the near model at any depth */
        m->range = 16;
        m->scale = 32;
    }
    g_text_cursor = m;
}

void text_function_a(const char *text, const s32 pos[3], s32 step, u32 anim)
{
    print(0, text, pos, step, anim);
}

void text_function_b(const char *text, const s32 pos[3], s32 step, u32 anim)
{
    print(1, text, pos, step, anim);
}

void text_mark_function(void)
{
    if (!g_text_cursor) {
        plumbing_packet(0x80018880u);
        return;
    }
    /* Changing the state is enough, since print zeroes a record before reusing it. */
    for (MobyObject *m = g_text_cursor; m < s_top; m++)
        m->state = 0x80;
    g_text_cursor = s_top;
}
