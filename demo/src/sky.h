/* The sky stage: the game's sky record g_Cyclorama and the words its sky and exit sequence
   use, at the addresses the program's game profile gives them (layout/profile.txt), the band
   of sky sectors the demo generates into them, and the drawing behind the three required
   functions that have a stage role: the sky draw 0x8004EBA8, the edge fill 0x8004F000 and the
   level-transition routine 0x8001C694. While the sky count is 0 (the title, level 10) they
   write the plumbing stage's known packet instead. */
#pragma once
#include "demo/src/demo.h"

/* A sky sector, format 0 (SKY_HEADER_BYTES of header, then one word per vertex, one per
   colour and two per face):
     +0  centre x (bits 0-15), centre y (16-31)      +4  radius (0-15), centre z (16-31)
     +8  base x (0-15), base y (16-31)               +12 vertex count (0-15), base z (16-31)
     +16 face count (0-12), colour count (16-31)     +20 spare
   A vertex word is (base x - bits 10-20, base y - bits 0-9, base z + bits 21-31); a colour
   word is 24-bit RGB; a face is its three vertex indices at bits 22-31, 12-19 and 2-9 of its
   first word and its three colour indices at the same bits of its second. */
#define SKY_HEADER_BYTES 24
#define SKY_NO_GROUP (-1)

typedef struct {
    u32 count;        /* sky sectors */
    u32 sectors;      /* address of the table of sector pointers */
    u32 occl_count;   /* occlusion groups */
    u32 occl_groups;  /* address of the table of group lists (bytes, 0xFF ends one) */
    u32 back_colour;  /* 24-bit RGB behind the sky */
} Cyclorama;

/* A camera matrix as the game keeps it: nine 4.12 elements, row-major, and a spare half. */
typedef struct { s16 m[3][3]; s16 spare; } SkyMatrix;

/* The game's camera block: the two matrices, the position, the angle words (roll, pitch and
   yaw in 4096ths of a turn, which the camera routine writes and the scenes build the matrices
   from, src/camera.c), the hold word, the rest of the record. */
typedef struct {
    SkyMatrix a, b;
    s32 pos[3];
    u8 spare[24];
    s16 roll, pitch, yaw;
    s16 spare2;
    s32 hold;    /* +84: -1 while a free camera holds the camera, the routine's 0 otherwise */
    u8 rest[184];
} Camera;
_Static_assert(sizeof(Camera) == 272, "the camera block is 272 bytes");

#define SKY_CAMERA_A 0x80076DD0u
#define SKY_CAMERA_B 0x80076DE4u

extern Cyclorama g_Cyclorama;
extern Camera g_Camera;
extern u32 g_sky_fade;       /* 4.12 fade towards the far colour: 0 none, 4096 all */
extern u32 g_far_colour;     /* 24-bit RGB */
extern u32 g_freeze_phase;   /* 1 while the exit's cross-fade colour applies, 0 after */
extern u32 g_fade_level;     /* the exit's fade level, counted up to 31 */

/* The stage's band: SKY_BAND_SECTORS sectors in front of the camera and one behind it, the
   occlusion groups, the background and far colours; sets g_Cyclorama. */
#define SKY_BAND_SECTORS 12
#define SKY_SECTORS (SKY_BAND_SECTORS + 1)
#define SKY_GROUPS 3
#define SKY_BACK_COLOUR 0x502810u
#define SKY_FAR_COLOUR 0xA09080u
void sky_generate(void);
/* The stage's words cleared: no sky, no fade, phase 0. */
void sky_clear(void);
/* A camera turned by yaw (256ths of a turn), both matrices alike. */
void sky_set_camera(int yaw);

/* The sky draw (0x8004EBA8 on the stage): the sectors of group (or all with SKY_NO_GROUP),
   each culled when its radius reaches its centre's depth under cull, rotated by rot and put
   through RTPT; a face left of, right of, above or below the screen is dropped; a face whose
   colour indices are equal is an F3, else a G3. */
void sky_draw(int group, const SkyMatrix *cull, const SkyMatrix *rot);
/* The edge fill (0x8004F000 on the stage): every sector faded towards the far colour, over a
   3 x 3 grid around the sky's extent coloured from its four corners, or in the freeze colour
   when the level-transition routine called it in its cross-fade phase. */
void sky_edge_fill(void);
/* Around the transition routine's call of the edge fill. */
void sky_freeze_enter(void);
void sky_freeze_leave(void);

/* The OT entries: the fill behind the sky, both behind everything else. */
#define SKY_FILL_ENTRY (OT_ENTRIES - 1)
#define SKY_ENTRY (OT_ENTRIES - 2)

/* Set by a scene whose sky only the sky draw draws (the title): the edge fill and the
   level-transition routine then write their known packets. */
void sky_set_draw_only(int on);

/* The required functions' stage entries, reached from src/required.S with their arguments. */
void sky_function(int group, u32 cull, u32 rot);
void sky_fill_function(void);

/* A call of the sky draw 0x8004EBA8 as the game makes it: the group (or SKY_NO_GROUP), the
   second camera matrix for the cull and the first for the rotation. */
void sky_draw_call(int group, u32 cull, u32 rot) __asm__("func_8004EBA8");
static inline void sky_call(int group) { sky_draw_call(group, SKY_CAMERA_B, SKY_CAMERA_A); }
