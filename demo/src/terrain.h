/* The terrain stage: the game's terrain state, its visibility bytes and list heads at the
   addresses the program's game profile gives them (layout/profile.txt), the terrain file the
   stage generates into free RAM above them, and the terrain draw behind the terrain hook
   0x800258F0. While the sector count is 0 (the title, level 11) the hook writes the plumbing
   stage's known packet instead; level 10 lays out a floor of its own (terrain_level10.h). */
#pragma once
#include "demo/src/sky.h"

/* The terrain state block at 0x800785A8, 44 bytes. */
typedef struct {
    u32 sectors;       /* address of the sector pointer table */
    u32 count;         /* sectors */
    u32 occl_groups;   /* address of the occlusion-group pointer table */
    u32 occl_count;    /* occlusion groups */
    u32 spare[2];
    u32 lq_table;      /* LQ texture table (16 bytes a tile) */
    u32 hq_table;      /* HQ texture table (168 bytes a tile) */
    u32 tile_count;    /* texture tiles */
    s32 lod_word;      /* LOD distance: threshold = word >> 4, in world/16 units */
    s32 cull_word;     /* far cull: threshold = word >> 7, on sums of four depths / 32 */
} TerrainState;
_Static_assert(sizeof(TerrainState) == 44, "the terrain state block is 44 bytes");

/* A list head: a count word, then the address of an array of descriptor pointers. */
typedef struct { u32 count, list; } TerrainListHead;

/* The terrain file: where the generator lays it out, and its shape. A sector is a 28-byte
   header, then TERRAIN_SIDE_VERTS^2 vertex words, as many colour words and TERRAIN_CELLS^2
   LP faces of two words, then the HP block: the same grid's vertex words, colour arrays A and
   B and faces of four words. */
#define TERRAIN_FILE 0x80140000u
#define TERRAIN_FILE_BYTES 0x30000u
#define TERRAIN_GRID 8            /* sectors a side */
#define TERRAIN_CELLS 7           /* quads a sector side */
#define TERRAIN_SIDE_VERTS (TERRAIN_CELLS + 1)
#define TERRAIN_CELL 32           /* world/16 units a cell */
#define TERRAIN_SPAN (TERRAIN_CELLS * TERRAIN_CELL)
#define TERRAIN_RADIUS 170
#define TERRAIN_LOD_WORD (512 << 4)
#define TERRAIN_CULL_WORD (400 << 7)
/* The LQ texture table (16 bytes a tile: far record, near record) at the file's end. */
#define TERRAIN_TILES 4
#define TERRAIN_LQ_TABLE (TERRAIN_FILE + TERRAIN_FILE_BYTES - 16 * TERRAIN_TILES)
/* The HQ texture table (168 bytes a tile: a record, then the four 8-bit quadrant records of
   its 64 x 64 tile) before it, with room left between them for the two tiles the animation
   adds: their HQ records and the grown LQ table (terrain_anim.c). */
#define TERRAIN_HQ_STRIDE 168
#define TERRAIN_SPARE_TILES 2
#define TERRAIN_HQ_TABLE                                                                      \
    (TERRAIN_LQ_TABLE - (16 + TERRAIN_HQ_STRIDE) * (TERRAIN_TILES + TERRAIN_SPARE_TILES))

/* The face UV pattern table at 0x8006D058: two words at each byte offset a record names. */
#define TERRAIN_UV_WORDS 34
extern u32 g_terrain_uv_table[TERRAIN_UV_WORDS];

/* The queue regions at 0x80071AF4 and 0x80071CF4: the HP faces the last call drew as near HQ
   cells, in groups of a positive header word (the group's cell count) and the faces'
   addresses, each region zero-ended. */
#define TERRAIN_QUEUE_B_WORDS 128
#define TERRAIN_QUEUE_A_WORDS 512
extern u32 g_terrain_queue_b[TERRAIN_QUEUE_B_WORDS];
extern u32 g_terrain_queue_a[TERRAIN_QUEUE_A_WORDS];

extern TerrainState g_terrain;
/* One byte a sector, 0xFF visible; the music's words follow them, so at most this many. */
#define TERRAIN_VIS_BYTES 744
extern u8 g_terrain_vis[TERRAIN_VIS_BYTES];

/* The HP sector list at 0x800718F4: the sectors whose HP geometry the last call drew, by
   address, zero-ended. */
#define TERRAIN_HP_LIST 64
extern u32 g_terrain_hp_list[TERRAIN_HP_LIST];

/* The stage's two primitive buffers, one a frame, above the terrain file; each ends in a spill
   the dense scene's overrun lands in (src/dense.c). */
#define TERRAIN_PRIMS 0x80170000u
#define TERRAIN_PRIM_BYTES 0x30000u
#define TERRAIN_PRIM_SPILL 0x800u

/* Lays the terrain file out and points the state at it; terrain_clear zeroes every terrain
   word again. */
void terrain_generate(void);
void terrain_clear(void);
/* Points the primitive cursor at the frame's buffer (after gfx_begin). */
void terrain_begin_frame(u32 frame);

/* The stage's camera: position in world units, yaw for both matrices, pitch for the first
   (256ths of a turn), written into the camera block. */
void terrain_set_camera(s32 x, s32 y, s32 z, int yaw, int pitch);
/* The same through the camera routine, once a frame: the matrices come from what the block
   holds after it (the free camera's view while it flies). */
void terrain_follow_camera(s32 x, s32 y, s32 z, int yaw, int pitch);

/* The terrain hook 0x800258F0 as the stage calls it, with the group in a0, and its body. */
void terrain_hook(int group) __asm__("func_800258F0");
void terrain_function(int group);

/* The texture words' UV halfwords (U | V << 8) of a face with the LQ record rec, in packet
   order: a quad (rotation -1) in the strip order 0, 1, 3, 2, vertex k taking the record's
   corner k; a triangle's vertex k the corner its UV rotation gives (uv[3] is 0). The
   corners are (U0, V0), (U1, V1), (U0, V0 + 31) and (U0 + 31, V0 + 31), each kept to 8 bits. */
void terrain_face_uv(const u32 rec[2], int rotation, u32 uv[4]);

/* A texture record's four corners (U | V << 8): the defaults as above, or, when its word 1
   names a pattern offset o (bits 25-31), the 16-bit sums word 0 + e1, word 1 + (e1 >> 16),
   word 0 + e2 and word 0 + (e2 >> 16) of the table's two words e1, e2 at o. */
void terrain_record_corners(const u32 rec[2], u32 corner[4]);

typedef long long s64;

/* The HQ face test on four depths (65536ths of world/16 units) and the face's word 3: each
   depth times 4, 0 when not positive; the sum below 8192 and no bit 7, then either the
   smallest below 320 or no bit 6. */
int terrain_hq_face(const s64 z[4], u32 w3);

/* The CLUT fog row (0-15) of a textured HP face at fog scale 4, from its four depths
   (65536ths of world/16 units; a triangle's third twice) and its fog reference:
   L = (the sum of four times each depth, truncated) / 128 x 32 - the reference + 4096;
   row 0 up to L = 255, then L / 256, at most 15. */
int terrain_fog_level(s64 z0, s64 z1, s64 z2, s64 z3, s32 ref);

/* Faces the last call wrote, and how many packets. */
extern u32 g_terrain_packets;
/* Near HQ cells the last call queued (each four GT4 packets). */
extern u32 g_terrain_near;
