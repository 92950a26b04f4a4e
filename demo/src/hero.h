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
    u8 anim[6];          /* +0x18 animation bytes: the body's keyframe A and B animations, the
                            head's, the tail's */
    u8 keyframe[2];      /* +0x1E the keyframes of animations A and B */
    u8 spare0[4];
    u8 blend;            /* +0x24 sixteenths of the way from keyframe A to B */
    u8 spare1[2];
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

/* The hero's shadow record g_KeltoShadow (40 bytes). */
typedef struct {
    s8 heights[8];       /* per-direction height offsets */
    u32 shrink[2];       /* either non-zero: radii and offsets at 3/4 */
    s32 pos[3];          /* +0x10 the shadow's centre */
    u32 spare;
    u32 spare2;
    s32 over_water;      /* +0x24 above 0: no shadow */
} HeroShadow;
_Static_assert(sizeof(HeroShadow) == 40, "the hero shadow record is 40 bytes");

extern HeroRecord g_Kelto;
extern HeroShadow g_KeltoShadow;              /* 0x8007AA10 */
extern u32 g_shadow_ring[16];                 /* 0x8006E268: X low half, Y high, 1024 = 1 */
extern HeroPart g_hero_parts[HERO_PARTS];     /* 0x800715F4 */
extern s16 g_sine_table[320];                 /* 0x8006CBF8: step i's sine, cosine at i + 64 */
/* Fills the sine table, which the game's object rotations read. */
void hero_sine_fill(void);
extern u32 g_delta_table[128];                /* 0x8006D614 */
extern u32 g_hero_colour_block[64];          /* 0x800719F4 */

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
/* The stage's counts so far: vertex pairs sharing a screen word, cap slivers (the flame adds
   its own and reads the total back). */
void hero_report(void);
int hero_count_slivers(int n);

/* The hero draw's entry, reached from src/required.S after the position is stored, and the
   hero shadow's (0x80059A48): 16 subtractive G3 round the shadow's centre. */
void hero_function(void);
/* The game's player reset 0x8003DFA4, after something placed the hero (the program's free camera
   teleport): the stage walks the hero on from the position its record holds. */
void hero_reset_function(void);
void hero_shadow_function(void);
void func_80059A48(void);
