/* The hero stage: the game's hero records at the addresses the program's game profile gives
   them (layout/profile.txt), the two-part hero the demo generates into its own memory, and the
   drawing behind the hero draw 0x80023AC4. The hero draws only while the class table's entry
   0 names the hero's class record (the sky stage); elsewhere the function stores its position
   and writes the plumbing stage's known packet. */
#pragma once
#include "demo/src/demo.h"

/* The hero record g_Kelto (676 bytes). */
typedef struct {
    s32 pos[3];          /* +0x00 x (forward), y (left), z (up) */
    u32 angles[3];       /* +0x0C packed angle words of the body, head, tail: Y in bits 16-23
                            (the body's byte +0x0E is the heading), X in 8-15, Z in 0-7 */
    u8 anim[6];          /* +0x18 animation bytes of the body, head, tail (one every two bytes) */
    u8 keyframe;         /* +0x1E the keyframe the animation is at */
    u8 spare0[5];
    u16 blend;           /* +0x24 4.12 fraction towards the next keyframe */
    u8 spare1;
    s8 depth_bias;       /* +0x27 */
    u32 colour_filter;   /* +0x28 above 0xFFFFFF: the colour block instead of the model's */
    u32 spare2;
    u32 emit_mode;       /* +0x30 */
    u8 rest[676 - 0x34];
} HeroRecord;
_Static_assert(sizeof(HeroRecord) == 676, "the hero record is 676 bytes");

/* A model-part table entry (68 bytes): the frame word, the part's translation and matrix as
   the hero draw leaves them, and the animation headers of the keyframe and the next one
   (their word stream, byte stream and half-word stream). The frame word holds the blend
   fraction (bits 0-11), the stream modes of the two keyframes (bits 12, 13), four times the
   vertices up to and with this part (bits 14-23) and the own-matrix bit (31); 0 ends the
   list. */
typedef struct {
    u32 frame;
    s32 trans[3];
    s16 m[3][3];
    s16 pad;
    u32 hdr_a[3];
    u32 spare_a;
    u32 hdr_b[3];
    u32 spare_b;
} HeroPart;
_Static_assert(sizeof(HeroPart) == 68, "a model-part entry is 68 bytes");

#define HERO_PARTS 3
#define HERO_FRAME_MODE_A (1u << 12)
#define HERO_FRAME_MODE_B (1u << 13)
#define HERO_FRAME_OWN_MATRIX 0x80000000u
#define HERO_FRAME_BLEND 0xFFFu

extern HeroRecord g_Kelto;
extern HeroPart g_hero_parts[HERO_PARTS];     /* 0x800715F4 */
extern s16 g_sine_table[320];                 /* 0x8006CBF8: step i's sine, cosine at i + 64 */
extern u32 g_delta_table[128];                /* 0x8006D614 */
extern u32 g_hero_colour_block[192];          /* 0x800719F4 */

/* A stream reader: the three cursors, the running vertex and the mode. */
typedef struct {
    const u32 *words;
    const u8 *bytes;
    const u16 *halves;
    s32 c[3];
    int mode;
} HeroStream;
void hero_stream_open(HeroStream *s, const u32 hdr[3], int mode);
void hero_stream_next(HeroStream *s);
/* The vertices of a part from its frame word and the counter of the parts before it. */
int hero_frame_step(u32 frame, u32 *previous);
/* base x Ry x Rx x Rz for the packed angle word, from the sine table. */
void hero_rotate(const s16 base[3][3], u32 angles, s16 out[3][3]);

/* The stage: the tables, the model and its keyframes generated (sets the class entry 0 and
   the records), the stage's hero for one stage frame (records, then the hero draw called with
   its position), and the records cleared. */
void hero_generate(void);
void hero_frame(u32 frame);
void hero_clear(void);
/* The stage's counts so far: vertex pairs sharing a screen word, cap slivers. */
void hero_report(void);

/* The hero draw's entry, reached from src/required.S after the position is stored. */
void hero_function(void);
