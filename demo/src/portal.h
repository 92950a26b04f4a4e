/* The portal stage: the game's portal records, its portal count and pointer table, the clip
   rectangle, the OT depth word and the yaw and pitch words at the addresses the program's
   portal path reads them from (layout/profile.txt), the stage's three gates and their
   destinations' sky records, and the portal renderer 0x80050BE0 with its three draws: the
   close 0x8004FEA0, the secondary 0x8004F4BC and the blended 0x80050240. While the portal
   count is 0 (every scene but the portal stage) the four write the plumbing stage's known
   packets instead. */
#pragma once
#include "demo/src/terrain.h"

/* A portal record: the destination's sky record, the outline's point count (3..16), the
   destination level at +28 and the outline from +32, world units a point. */
#define PORTAL_MAX_POINTS 16
typedef struct {
    u32 skybox;
    u32 npts;
    u32 spare[5];
    u32 level;
    s32 pts[PORTAL_MAX_POINTS][3];
} PortalRecord;
_Static_assert(__builtin_offsetof(PortalRecord, level) == 28, "the level is at +28");
_Static_assert(__builtin_offsetof(PortalRecord, pts) == 32, "the outline is at +32");

/* A destination's sky record: the sky's sector count and table (format-0 sky sectors, as
   g_Cyclorama's), its background colour at +16 and its preview colour at +24. */
typedef struct {
    u32 count;
    u32 sectors;
    u32 spare[2];
    u32 back_colour;
    u32 spare2;
    u32 preview_colour;
} PortalSky;
_Static_assert(sizeof(PortalSky) == 28, "the preview colour is the last word, at +24");

#define PORTAL_TABLE_SIZE 6
extern u32 g_PortalCount;
extern u32 g_portal_table[PORTAL_TABLE_SIZE];
/* Bits 16-31 of the four words: y0, y1, x0, x1 in screen pixels. */
extern u32 g_portal_clip[4];
/* The OT band of the portal being drawn: its outline's mean view depth / 128 (64 more past
   255), 1..2047; the portal's packets go to that ordering-table entry. */
extern u32 g_portal_ot_depth;
extern s32 g_portal_yaw;
extern s32 g_portal_pitch;

/* What each draw call of the last RenderPortals did, for the tests: the draw function, its
   a0, the clip rectangle's words, the OT depth word, the GTE rotation it left (five words),
   its packets [first, end) in the primitive buffer and how many of them fill the opening
   (the rest are the dome's). */
#define PORTAL_MAX_CALLS 8
typedef struct {
    u32 fn, a0, clip[4], ot, rot[5], first, end, flat;
} PortalCall;
typedef struct {
    u32 count;
    PortalCall call[PORTAL_MAX_CALLS];
} PortalCalls;
extern PortalCalls g_portal_calls;

/* The stage's gates and their destinations into the records; portal_stage_clear zeroes every
   portal word again. */
#define PORTAL_STAGE_GATES 3
void portal_stage_enter(void);
void portal_stage_clear(void);
/* The negative control: one bit of the near gate's first point changed after its packets were
   written (the next frame lays the records out again). */
void portal_stage_flip_bit(void);

/* The required functions' bodies, reached from src/required.S (a0 as it came). */
void portal_render_function(void);
void portal_close_function(u32 a0);
void portal_secondary_function(u32 a0);
void portal_blended_function(u32 a0);
