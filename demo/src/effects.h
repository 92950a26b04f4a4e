/* The effects on the sky stage: the game's particle list, particle class frames, glow,
   sparkle, star-effect and tracer records at the addresses the program's game profile gives
   them (layout/profile.txt), a fountain, glows, sparkles, a star and comet tracers of the
   demo's own, and the drawing behind the particle routine 0x800573C8, the glow routine
   0x800580F4, the sparkle routine 0x800584C4, the star routine 0x80058864 and the tracer
   routine 0x800189F0. They draw only while the particle class table's first entry is set (the
   stage); elsewhere each routine writes the plumbing stage's known packet. While R1 is held
   on the stage the particle routine changes one bit of a record it has drawn: the negative
   control of the checks that rebuild the effects from the records. */
#pragma once
#include "demo/src/demo.h"

/* A particle (32 bytes): word 0 the class (byte 0), selector (1), life (2) and a spare byte;
   the rest by selector. Selector 0 a dot, 1 a streak from its head to its tail, 2 a sprite
   turned by its angle, 3 an upright sprite; 0xFF ends the list. Positions are in 4-unit steps
   (16 bits each, unsigned). */
typedef struct {
    u32 w[8];
} Particle;
_Static_assert(sizeof(Particle) == 32, "a particle is 32 bytes");

#define PARTICLE_END 0xFFu
#define PARTICLE_CLASSES 16

/* A glow slot (36 bytes): its outline (count points of dx, dy pairs) round its owner's
   position plus the offset, the centre's colour, the size (4096 ths of the outline at depth
   size), a depth bias. */
typedef struct {
    s32 count;
    u32 outline;      /* address of the outline's pairs */
    u32 owner;        /* address of the owner's x, y, z */
    u32 colour;       /* 24-bit RGB, red low */
    s32 size;
    s32 offset[3];
    s32 bias;
} Glow;
_Static_assert(sizeof(Glow) == 36, "a glow slot is 36 bytes");
#define GLOW_SLOTS 16

/* A sparkle slot (24 bytes): its position in world units; life, speed (the life it starts
   from), angle and type bytes; the colour (bits 24-27 the shape, 28-31 a colour index); the
   brightness and size bytes. */
typedef struct {
    s32 pos[3];
    u8 life, speed, angle, type;
    u32 colour;
    u8 brightness, size, spare[2];
} Sparkle;
_Static_assert(sizeof(Sparkle) == 24, "a sparkle slot is 24 bytes");
#define SPARKLE_SLOTS 8

/* The star effect (44 bytes): active, its centre in world units, the matrix that lays its
   points out in camera space, the radius of its short points (the long ones are four times
   longer) and the grey level in byte 3 of the last word. */
typedef struct {
    s32 active;
    s32 centre[3];
    s16 m[3][3];
    s16 pad;
    s32 radius;
    u32 grey;
} StarEffect;
_Static_assert(sizeof(StarEffect) == 44, "the star effect is 44 bytes");

/* A tracer point (28 bytes): world position and age. */
typedef struct {
    s32 pos[3];
    u32 spare[3];
    s32 age;
} TracerPoint;
_Static_assert(sizeof(TracerPoint) == 28, "a tracer point is 28 bytes");
#define TRACER_ENTRIES 16
#define TRACER_MAX_POINTS 72
#define TRACER_MAX_AGE 80

extern u32 g_particle_list;                       /* 0x80075824: the list's address */
extern u32 g_particle_classes[PARTICLE_CLASSES]; /* 0x80076278: frame tables, 0 untextured */
extern Glow g_glows[GLOW_SLOTS];                 /* 0x80078800 */
extern Sparkle g_sparkles[SPARKLE_SLOTS];        /* 0x80077108 */
extern StarEffect g_star_effect;                 /* 0x80076248 */
extern s32 g_tracer_count;                       /* 0x80075684: tracer entries */
extern u32 g_tracer_points[TRACER_ENTRIES];      /* 0x80078658: each entry's point array */
/* Each entry's point count, at 0x800772C8: the tail of the terrain's visibility bytes, which
   the terrain levels use and the sky stage leaves alone. */
s32 *effects_tracer_lengths(void);
/* Where the tracer routine's packets of its last call begin and end (the ribbons' G4 quads and
   their drawing modes), for the checks that read the stage's memory. */
extern u32 g_tracer_packets[2];

/* The stage: the texture and the class frames; the effects for one stage frame and the five
   routines called; everything cleared. */
void effects_generate(void);
void effects_frame(u32 frame);
void effects_clear(void);

void particle_function(void);
void glow_function(void);
void sparkle_function(void);
void star_function(void);
void tracer_function(void);
