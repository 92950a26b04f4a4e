/* The object shadows of the hero stage: the game's shadow descriptor and its list of shadowed
   objects at the addresses the program's game profile gives them, four objects of the demo's
   own walking round the hero, and the drawing behind the object-shadow routine 0x80059F8C.
   The shadows draw only on the hero stage (the class table's entry 0 set); elsewhere the
   routine writes the plumbing stage's known packet. */
#pragma once
#include "demo/src/demo.h"

/* The descriptor (12 bytes): the texture words, then the address one past the list's last entry. */
typedef struct {
    u32 uv0;             /* ua, va, the CLUT word in bits 16-31 */
    u32 uv1;             /* ub, vb, the texture-page word in bits 16-31 */
    u32 end;
} ShadowDesc;

/* A list entry: the object, the size word (radius low half, corner 1's height high half). */
typedef struct {
    u32 object;
    u32 size;
} ShadowEntry;

/* A shadowed object: the position at +12, the ground word at +28 (height in bits 0-15, 0 for
   none; tilt B in 16-21, tilt A in 22-27). */
typedef struct {
    u32 spare[3];
    s32 pos[3];
    u32 spare2;
    u32 ground;
} ShadowObject;
_Static_assert(sizeof(ShadowObject) == 32, "a shadowed object is 32 bytes");

#define SHADOW_OBJECTS 4
#define SHADOW_CAMERA_Z 4000   /* the stage camera's height: the ground lies below it */

extern ShadowDesc g_shadow_desc;                      /* 0x80075EF8 */
extern ShadowEntry g_shadow_list[SHADOW_OBJECTS];     /* 0x800724F4 */

/* The shadow texture, the descriptor and the camera's height; the objects for one stage frame
   and the routine called; everything cleared. */
void shadow_generate(void);
void shadow_frame(u32 frame);
void shadow_clear(void);
/* The camera matrix turned for one object's tilt indices, as the game turns it. */
void shadow_tilt(const MATRIX *m, u32 ground, MATRIX *out);

void moby_shadow_function(void);
void func_80059F8C(void);
