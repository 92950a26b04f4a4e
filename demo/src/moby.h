/* The moby stage of level 11: level objects kept in the game's moby record formats, their
   class models, animation headers, vertex streams, face lists and colour tables (generated on
   the host by demo-mobys into moby_content.c), and the drawing behind the regular moby draw
   0x8001F798. The game's words sit at the addresses the program's game profile gives them
   (layout/profile.txt): the draw list, the pool pointer and the fog word; the class table's
   entries 1..3 name the stage's classes (level 10 sets its own pool and entry 5). While the
   pool pointer is 0 the three moby functions write the plumbing stage's known packet instead. */
#pragma once
#include "demo/src/demo.h"

/* A frame entry of an animation header: the vertex stream, then a word whose top byte counts
   the stream's full vertex words (the 16-bit delta codes follow them). */
typedef struct {
    const u32 *stream;
    u32 words;
} MobyFrame;

#define MOBY_MAX_FRAMES 4

/* An animation header. The scale exponent s: model units to world units is 2^s / 4; the
   stream shift: delta codes are shifted left by shift + 1; the radius in units of 16; the
   vertex counts of the near and the far model; the near and far face lists and colour
   tables; the frame table. */
typedef struct {
    u16 frames;          /* +0 */
    u16 colours;         /* +2 */
    u8 spare0;           /* +4 */
    u8 scale;            /* +5 */
    u8 shift;            /* +6 */
    u8 radius;           /* +7 */
    u8 verts;            /* +8 */
    u8 far_verts;        /* +9 */
    u8 spare1[6];
    u32 spare2;          /* +16 */
    const u32 *near_faces;    /* +20 */
    const u32 *near_colours;  /* +24 */
    const u32 *far_faces;     /* +28 */
    const u32 *far_colours;   /* +32 */
    MobyFrame frame[MOBY_MAX_FRAMES];  /* +36 */
} MobyAnimHeader;
_Static_assert(__builtin_offsetof(MobyAnimHeader, frame) == 36, "frames at +36");

/* A class model: a first word with bit 31 clear (a plain model), the animation headers from
   +56 on. */
#define MOBY_MAX_ANIMS 2
typedef struct {
    u32 word0;
    u32 spare[13];
    const MobyAnimHeader *anims[MOBY_MAX_ANIMS];
} MobyClassModel;
_Static_assert(__builtin_offsetof(MobyClassModel, anims) == 56, "animations at +56");

/* A level object (88 bytes). */
typedef struct {
    u32 data;            /* +0 the object's data record (none here) */
    u32 spare0[2];
    s32 pos[3];          /* +12 x (forward), y (left), z (up), in quarter units */
    u8 spare1[30];
    u16 cls;             /* +54 */
    u8 spare2[4];
    u8 anim[5];          /* +60 animation A, B, frame in A, frame in B, blend (64ths) */
    u8 spare3[3];
    u32 angles;          /* +68 Y in bits 16-23, X in 8-15, Z in 0-7, depth offset in 24-31 */
    u8 state;            /* +72 0xFF ends the pool, bit 7: dead */
    u8 sub_state;        /* +73 */
    u8 spare4;
    u8 lod;              /* +75 near-model distance in units of 256 (low 6 bits) */
    u32 colour;          /* +76 */
    u8 range;            /* +80 draw range in units of 256 */
    u8 flags;            /* +81 bit 0: 512 more range */
    u8 wake;             /* +82 */
    u8 spare5[4];
    u8 scale;            /* +87 scale byte: 32 draws the model at its size */
} MobyObject;
_Static_assert(sizeof(MobyObject) == 88, "a level object is 88 bytes");
_Static_assert(__builtin_offsetof(MobyObject, cls) == 54, "class at +54");
_Static_assert(__builtin_offsetof(MobyObject, anim) == 60, "animation bytes at +60");
_Static_assert(__builtin_offsetof(MobyObject, state) == 72, "state at +72");
_Static_assert(__builtin_offsetof(MobyObject, colour) == 76, "colour at +76");

/* A draw-list record (56 bytes): the flags word (scale byte, blend << 8, depth offset << 16;
   0 ends the list), the header, both keyframes, the view translation, the model-view matrix
   (five words; the fifth's high half is zsf4), the object's colour word and the object. */
typedef struct {
    u32 flags;           /* +0 */
    const MobyAnimHeader *header;  /* +4 */
    const MobyFrame *key_a;        /* +8 */
    const MobyFrame *key_b;        /* +12 */
    s32 pos[3];          /* +16 */
    s16 m[3][3];         /* +28 */
    s16 zsf4;            /* +46 */
    u32 colour;          /* +48 */
    const MobyObject *object;      /* +52 */
} MobyDrawRecord;
_Static_assert(sizeof(MobyDrawRecord) == 56, "a draw-list record is 56 bytes");

/* The draw list: it ends short of the hero's model-part table, so it holds at most
   MOBY_LIST_RECORDS live records and the terminator word. */
#define MOBY_LIST_RECORDS 13
typedef struct {
    MobyDrawRecord rec[MOBY_LIST_RECORDS];
    u32 end;
} MobyDrawList;

extern MobyDrawList g_moby_list;          /* 0x800712F4 */
extern MobyObject *g_moby_pool;           /* 0x80075828 */
extern s32 g_moby_fog;                    /* 0x8007591C: above 0 fades far objects to the fog */

/* A decoded face. */
typedef struct {
    u16 i[4];            /* vertex indices (i[3] for quads) */
    u16 c[4];            /* byte offsets into the colour table */
    u8 quad, two_sided, textured, semi;
    u8 special;          /* a triangle of the metal or environment-mapped treatment */
    u32 t[3];            /* texture words: u0 v0 CLUT, u1 v1 page, u2 v2 u3 v3 */
} MobyFace;

/* The stream reader: the word and half-word cursors, the running vertex, the continue flag
   (the next vertex is a delta code) and the shift of the delta codes. */
typedef struct {
    const u32 *words;
    const u16 *halves;
    s32 c[3];
    int more;
    int shift;
} MobyStream;

void moby_stream_open(MobyStream *s, const MobyFrame *frame, int shift);
void moby_stream_next(MobyStream *s, int first);
/* The faces of a face list (its byte length, itself included, then the records) into out:
   their count, at most max; special quad records and skipped records take their room but give
   no face; a triangle record with bit 2 set is a special face. */
int moby_faces_walk(const u32 *list, MobyFace *out, int max);

/* The generated content (moby_content.c). */
#define MOBY_CLASSES 4
#define MOBY_FIRST_CLASS 1
extern const MobyClassModel *const g_moby_models[MOBY_CLASSES];
/* The generator's own decode of every keyframe and face list, for the self-tests. */
typedef struct {
    const MobyAnimHeader *header;
    u8 frame, count, full, delta;    /* vertices decoded; full words and delta codes in it */
    u16 first;                       /* its first vertex in g_moby_check_verts */
} MobyKeyCheck;
typedef struct {
    const u32 *list;
    u16 count, first;                /* faces, the first in g_moby_check_faces */
} MobyFaceCheck;
extern const MobyKeyCheck g_moby_key_checks[];
extern const int g_moby_key_check_count;
extern const s16 g_moby_check_verts[][3];
extern const MobyFaceCheck g_moby_face_checks[];
extern const int g_moby_face_check_count;
extern const MobyFace g_moby_check_faces[];
/* The 4-bit texture (32 x 32 texels, 8 x 32 VRAM pixels) and its eight CLUT rows, each a
   step further towards the far colours. */
#define MOBY_TEX_X 1000
#define MOBY_TEX_Y 256
#define MOBY_CLUT_X 1008
#define MOBY_CLUT_Y 480
extern const u16 g_moby_texture[8 * 32];
extern const u16 g_moby_cluts[8][16];

/* The stage: the pool, the class entries, the texture and the words laid out; one stage
   frame (the objects moved along their paths, then the three moby functions called); the
   words cleared. P is the period of every path, in stage frames. */
#define MOBY_PERIOD 32
void moby_generate(void);
void moby_frame(u32 frame);
void moby_clear(void);
/* The stage's pool (eleven objects and the end marker, the last two the special draw's) and
   its probe, the seventh: drawn only inside the 4:3 view, except in every second period. */
#define MOBY_STAGE_OBJECTS 11
extern MobyObject g_moby_objects[MOBY_STAGE_OBJECTS + 1];
extern MobyObject moby_probe;
void moby_set_probe_cull(int on);
/* The direction from the camera to the object in steps of 256 a turn, as the yaw that turns
   the model's depth axis along it. */
u32 moby_bearing(const MobyObject *o);
/* Places the object at view position v of the turning camera: its world position follows the
   camera. */
void moby_place_in_view(MobyObject *o, const s32 v[3]);

/* The packets of the last regular draw and of the last special draw: the first and one past
   the last; and the draw list as the regular draw left it (the special draw fills it afresh). */
extern u32 *g_moby_packets[2];
extern u32 *g_moby_spec_packets[2];
extern MobyDrawList g_moby_regular_list;
/* Where the last regular draw stopped with its list full (the next object to draw), or 0
   when it walked the whole pool: a scene with more objects than the list holds calls the
   draw again from there. */
extern MobyObject *g_moby_resume;
/* A glyph model (the class table's 3D text models, first word negative) names in this word
   the class model the regular draw draws its text mobys with (0: none). */
#define MOBY_GLYPH_FORM_WORD 2

/* Level 10's cube (demo-mobys, like the stage's classes): the class at entry
   MOBY_CUBE_CLASS, its 64 x 64 4-bit texture (16 x 64 VRAM pixels) and its CLUT row. */
#define MOBY_CUBE_CLASS 5
#define MOBY_CUBE_TEX_X 704
#define MOBY_CUBE_TEX_Y 0
#define MOBY_CUBE_CLUT_X 704
#define MOBY_CUBE_CLUT_Y 64
extern const MobyClassModel g_level10_cube;
extern const u16 g_level10_cube_texture[16 * 64];
extern const u16 g_level10_cube_clut[16];
/* Its angle words over one period of its spin: entry i turns it by i and, half as fast, i / 2
   (256ths of a turn), as the level turned it before it was a level object. */
extern const u32 g_level10_cube_turns[512];
/* A pool of regular objects only (the title, level 10): while it is set the special draw ends the list
   and writes its known packet, and the shaded draw writes its known packet. */
void moby_set_regular_only(int on);

/* The three moby functions' entries, reached from src/required.S. */
void moby_function(void);
void moby_spec_function(void);
void moby_shaded_function(void);
