/* The game's 3D text: the text functions 0x80017FE4 (character table A) and 0x800181AC
   (character table B) spawn one level object per non-space character of a string below the
   allocation cursor 0x80075710 (88-byte records, growing downward), its class word the
   character's glyph model number, for the regular moby draw to draw; the frame mark 0x80018880
   frees the last frame's characters and puts the cursor back at the top of the text area.
   While the cursor is 0 (every scene but the title) the three write the plumbing stage's known
   packet instead. */
#pragma once
#include "demo/src/moby.h"

/* At most this many characters of a string are walked (spaces included). */
#define TEXT_MAX_CHARS 128

extern MobyObject *g_text_cursor;   /* 0x80075710: the next character goes just below it */

/* The text area: slots records below top, all free; the cursor at top. */
void text_area_set(MobyObject *top, int slots);
/* No text area: the cursor 0. */
void text_area_clear(void);

/* A character's glyph model number in character table A (variant 0) or B (variant 1). */
int text_model(int variant, char c);

/* A string printed: the first character at world position pos, each further one step world
   units along -y (to the right under the unturned camera), spaces advancing without a
   character; each character's animation byte (the look of its glyph's class) is anim. */
void text_print_a(const char *text, const s32 pos[3], s32 step, u32 anim) __asm__("func_80017FE4");
void text_print_b(const char *text, const s32 pos[3], s32 step, u32 anim) __asm__("func_800181AC");
void text_frame_mark(void) __asm__("func_80018880");

/* The required functions' entries, reached from src/required.S with their arguments. */
void text_function_a(const char *text, const s32 pos[3], s32 step, u32 anim);
void text_function_b(const char *text, const s32 pos[3], s32 step, u32 anim);
void text_mark_function(void);
