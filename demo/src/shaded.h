/* The moby stage's shaded objects: level objects whose models carry no texture, only a colour
   table, kept in the game's shaded model format and listed in the game's shaded list, and the
   drawing behind the shaded moby draw 0x80022A2C. The list's words lie in the tail of the
   terrain's second queue region (0x800720F4), which the stage level has no terrain to use.

   A shaded model: its vertex count (byte 0), its face count (byte 1), the address of its
   vertex positions (+4), of its colour table (+8) and of its faces (+12); the positions follow
   the 16-byte header, then the colour table, then the faces. The class table names it with
   bit 31 clear, which tells the draw that the model carries a colour table. A vertex is three
   bytes: with p their little-endian value, x is the signed 9 bits at 7-15 of p, y the signed
   9 bits at 15-23 and z twice the first byte (signed). A face is two words: in the first the
   vertex indices a, b, c, d at bits 23, 16, 9 and 2 (7 bits each; d = c for a triangle) and
   in bit 0 whether it is lit, in the second the corners' byte offsets into the colour table at
   the same places, less their low two bits, or a lit face's normal. */
#pragma once
#include "demo/src/moby.h"

#define SHADED_LIST_MAX 256
/* The list: object addresses, the first word that is not a KSEG0 address ends it. */
u32 *shaded_list(void);

/* The material table 0x8006E3D8, which a lit object's colour word indexes (its top ten bits
   as a byte offset), and the environment block 0x800770C8, whose words 3 to 5 hold the light's
   components in their low halves. */
#define SHADED_MATERIALS 29
#define SHADED_ENV_WORDS 11
#define SHADED_ENV_LIGHT 3
extern u32 g_material_table[SHADED_MATERIALS];
extern u32 g_spec_env[SHADED_ENV_WORDS];

#define SHADED_OBJECTS 6
extern MobyObject g_shaded_objects[SHADED_OBJECTS];
/* A screen-anchored gem (range bit 7: its x and y a screen position, its z a depth), listed
   after the others; then the HUD gem, a gem held in the turning camera's view at the top
   right: the first of the game's HUD objects (0x80077FEC), which the shaded pass routes as a
   HUD object. */
extern MobyObject g_shaded_anchored;
extern MobyObject g_hud_gem;
/* The packets of the last shaded draw: the first and one past the last. */
extern u32 *g_shaded_packets[2];

/* The models behind the class table's entries SHADED_FIRST_CLASS.. */
#define SHADED_FIRST_CLASS 6
#define SHADED_CLASSES 3
/* Two collectables, gems of the classes the program gives an idle wobble of its own while the
   game leaves them still (14, and 83 of 83..87, which wobbles four times as far), each with a
   data record. */
#define SHADED_IDLE_CLASS 14
#define SHADED_IDLE_CLASS_WIDE 83
void shaded_generate(void);
/* One stage frame: the objects turned and listed. */
void shaded_frame(u32 frame);
void shaded_clear(void);
/* The shaded draw: every listed object inside its draw range, its faces turned towards the
   camera drawn as G3 and G4 packets. */
void shaded_draw(void);
