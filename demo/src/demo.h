/* The demo game's own interface: what the boot executable offers its overlays (drawing,
   disc, sound, pads, memory card) and the disc layout both sides agree on. */
#pragma once
#include "demo/src/sdk.h"

/* Disc layout, fixed by the build (the disc writer places the files at these sectors). */
#ifndef DEMO_LBA_TEX
#error "DEMO_LBA_TEX comes from the build"
#endif
#ifndef DEMO_LBA_MUSIC
#error "DEMO_LBA_MUSIC comes from the build"
#endif
#define DEMO_OVERLAY_WINDOW 0x8007AA38u
#define DEMO_OVERLAY_WINDOW_END 0x8008EA38u
#define DEMO_WAD_TITLESCREEN 16      /* byte position of the title entry in the WAD table */
#define DEMO_WAD_LEVEL0 72           /* first level entry; level i at 72 + 16 * i */
#define DEMO_WAD_LEVEL_SLOTS 36
#define DEMO_WAD_LEVEL_COPY 0x8007A718u /* the game's copy of the level entries */
#define DEMO_MAGIC_TITLESCREEN 1
#define DEMO_MAGIC_LEVEL_10 10
#define DEMO_MAGIC_LEVEL_11 11   /* the sky stage */
#define DEMO_MAGIC_LEVEL_12 12   /* the terrain stage */
#define DEMO_MAGIC_LEVEL_13 13   /* the second terrain level */
#define DEMO_MAGIC_LEVEL_14 14   /* the portal stage */
#define DEMO_WAD_CREDITS 648         /* the credits entry */
#define DEMO_MAGIC_CREDITS 100
#define DEMO_WAD_TUMBRO 616          /* the Tumbro demo: the slot of level 64 (72 + 16 * 34) */
#define DEMO_MAGIC_TUMBRO 48

/* The hero record the program reads the player's position from: x, y, z as three words. The
   required function 0x80023AC4 stores them there; the title and the level call it each frame. */
#define DEMO_HERO_RECORD 0x80078A58u
void func_80023AC4(s32 x, s32 y, s32 z);

/* The plumbing stage: every required function with a drawing role writes one known packet,
   a flat triangle whose colour names it and whose three vertices sit at (-512, -512), so it
   covers no pixel; plumbing_frame calls them all, once each (the level-transition and portal
   routines reach their parts themselves). Scenes without a stage of their own call it once
   a frame; a scene that draws through some of them itself names those in `own` (PLUMB_*
   bits) and plumbing_frame_except calls only the rest. */
#define PLUMBING_COMMAND 0x205A0000u
#define PLUMBING_VERTEX 0xFE00FE00u
#define PLUMB_ADD_PRIM   0x01u   /* 0x800168DC */
#define PLUMB_TEXT_A     0x02u   /* 0x80017FE4 */
#define PLUMB_TEXT_B     0x04u   /* 0x800181AC */
#define PLUMB_FRAME_MARK 0x08u   /* 0x80018880 */
#define PLUMB_MOBY       0x10u   /* 0x8001F798 */
#define PLUMB_TERRAIN    0x20u   /* 0x800258F0 */
#define PLUMB_SKY        0x40u   /* 0x8004EBA8 */
void plumbing_packet(u32 function);
void plumbing_frame(void);
void plumbing_frame_except(u32 own);
/* The routine that adds one interface primitive: 0 writes the known packet, else the packet
   joins the interface's entry (0) after the ones added before it. The screen-clear routine
   takes a fade mode and colour; the plumbing stage passes mode -1 (no fade). */
void func_800168DC(void *prim);
void func_80017FE4(void);
void func_800181AC(void);
void func_80018880(void);
void func_800189F0(void);
void func_800190D4(int mode, int r, int g, int b);
void func_8001C694(void);
void func_8001F798(void);
void func_80020F34(void);
void func_80022A2C(void);
void func_800258F0(void);
void func_8004EBA8(void);
void func_8004F000(void);
void func_8004F4BC(void);
void func_8004FEA0(void);
void func_80050240(void);
void func_80050BE0(void);
void func_800573C8(void);
void func_800580F4(void);
void func_800584C4(void);
void func_80058864(void);
void func_80058D64(void);
void func_80059A48(void);
void func_80059F8C(void);

/* The record every overlay starts with, at the overlay window. The main loop calls step once
   a frame; step draws the frame, or returns the next scene without drawing one. */
typedef struct Game Game;
typedef struct {
    u32 magic;
    int (*step)(Game *game);  /* SCENE_STAY, or the next scene */
    int (*selftest)(void);    /* 0x1000 + magic when the overlay's code and data are intact */
} OverlayHeader;

enum { SCENE_STAY = -1, SCENE_TITLE = 0, SCENE_LEVEL_10 = 10, SCENE_LEVEL_11 = 11, SCENE_LEVEL_12 = 12,
       SCENE_LEVEL_13 = 13, SCENE_LEVEL_14 = 14, SCENE_TUMBRO = 48, SCENE_CREDITS = 100 };

/* The game words the program reads to know where the game is (the program's game state and
   level words): state 13 on the title, 0 in a level, 1 while a scene is entered, 10 while a
   level exits, 15 during the credits; the level played, the level to enter, 1 once the level
   plays, and the level the credits return to. */
#define DEMO_STATE_WORD (*(volatile u32 *)0x800757D8u)
#define DEMO_LEVEL_WORD (*(volatile u32 *)0x8007596Cu)
#define DEMO_LEVEL_TO_ENTER (*(volatile u32 *)0x800758B4u)
#define DEMO_LEVEL_READY (*(volatile u32 *)0x800756C4u)
#define DEMO_RETURN_LEVEL (*(volatile u32 *)0x80075818u)
enum { DEMO_STATE_PLAY = 0, DEMO_STATE_LOADING = 1, DEMO_STATE_EXIT = 10, DEMO_STATE_TITLE = 13,
       DEMO_STATE_CUTSCENE = 15 };

/* The level entry 0x8003385C (src/level_entry.c), once a frame before the scene's step: it
   enters the scene the state word asks for (the running scene leaves first) and plays a
   level's exit. A scene's step that returns the next scene has left (level_entry_left) and
   asks for it with level_entry_request (0 while an exit runs, which chooses the next level
   itself). The credits routine 0x8002D228 (a0 1 for the full roll) asks for the credits. */
void func_8003385C(void);
/* The level slots and names (src/level_names.c): the slot routine 0x8005A470 answers the level
   whose code the current level runs, the level-word routine 0x8001364C the current level's HUD
   name colour (0x00RRGGBB), and the portal-name routine 0x8003C358 shows the name the
   level-name table holds for a text's level index at (x, y) = (at & 0xFFFF, at >> 16): 1, or 0
   when the table names none. */
typedef struct {
    const u32 *index;  /* the level index the text names */
    u32 colour;        /* 0x00RRGGBB */
} LevelText;
int level_index(u32 level);
u32 func_8005A470(void);
u32 func_8001364C(void);
int func_8003C358(const LevelText *text, u32 at);
u32 level_slot_function(void);
u32 level_word_function(void);
int portal_name_function(const LevelText *text, u32 at);
void func_8002D228(int full);
void level_entry_left(void);
int level_entry_request(int scene);
int level_entry_running(void);
int level_entry_halted(void);
void level_entry_frame(void);
int level_entry_return_level(void);
int credits_full_roll(void);

/* The Tumbro demo (overlays/tumbro.c), a playable demo of another game that runs as an overlay
   of its own: its cheat word (both bits 0x14 once its cheat is entered) and the teardown word,
   whose bit 0x40 holds off the load-and-execute routine 0x80056B28, which otherwise tears the
   demo down to the title; 0x8002BAB8 puts the teardown word back as the title had it when the
   demo leaves. */
#define DEMO_TUMBRO_CHEAT (*(volatile u32 *)0x80077380u)
#define DEMO_TUMBRO_TEARDOWN (*(volatile u32 *)0x800774B4u)
enum { DEMO_TUMBRO_CHEAT_BITS = 0x14, DEMO_TUMBRO_HOLD_TEARDOWN = 0x40 };
void func_80056B28(void);
void func_8002BAB8(void);

/* The title's words as the game keeps them: its transition (3 plays the demo slot's level),
   the menu phase (3 while the menu takes input), the demo slot and each slot's level. The
   program's skip-to-level starts a level through them. */
#define DEMO_TITLE_TRANSITION (*(volatile u32 *)0x80078D78u)
#define DEMO_TITLE_CURSOR (*(volatile u32 *)0x80078D7Cu)
#define DEMO_TITLE_MENU (*(volatile u32 *)0x80078D88u)
#define DEMO_TITLE_MODE (*(volatile u32 *)0x80078D94u)
#define DEMO_SLOT_WORD (*(volatile u32 *)0x800757B8u)
#define DEMO_SLOT_LEVELS ((volatile u32 *)0x8006EE7Cu)
enum { DEMO_TITLE_TO_DEMO = 3, DEMO_TITLE_MENU_UP = 3 };

/* Active-high pad buttons. */
enum {
    PAD_SELECT = 0x0001, PAD_START = 0x0008, PAD_UP = 0x0010, PAD_RIGHT = 0x0020,
    PAD_DOWN = 0x0040, PAD_LEFT = 0x0080, PAD_L2 = 0x0100, PAD_R2 = 0x0200, PAD_L1 = 0x0400,
    PAD_R1 = 0x0800, PAD_TRIANGLE = 0x1000, PAD_CIRCLE = 0x2000, PAD_CROSS = 0x4000,
    PAD_SQUARE = 0x8000,
};

/* The saved record: 128 bytes, one memory-card frame. */
typedef struct {
    char magic[4];     /* "TDSV" */
    u32 saves;
    s32 object_x, object_z;
    s32 cam_yaw, cam_pitch;
    u32 frames_played;
    u8 pad[100];
} SaveRecord;
_Static_assert(sizeof(SaveRecord) == 128, "SaveRecord is one card frame");

struct Game {
    u32 frame;           /* frames submitted */
    u16 buttons;         /* active high, this frame */
    u16 pressed;         /* went down this frame */
    SaveRecord save;
    int card_state;      /* last card result, shown on the HUD */
    int entered;         /* 0 until the scene's first step after its overlay loaded */
    int leaving;         /* set for the one step that must leave the scene and draw nothing */
};

extern Game g_game;
extern volatile u32 g_vbl_count;
extern u32 g_vbls_per_frame;

/* OT depth: entry 0 is drawn last (HUD), OT_LEN - 1 first. The scenes draw at depths below
   OT_LEN; the game's table has OT_ENTRIES entries of {last packet, first packet}, the last
   entry drawn first. */
#define OT_LEN 256
#define OT_ENTRIES 2048

/* The self-tests' one ordering table and primitive buffer (tests.c), shared because the boot
   executable must fit below 0x80100000; each test uses at most TEST_PRIM_WORDS words of it. */
#define TEST_PRIM_WORDS 16384
extern u32 g_test_ot[OT_ENTRIES][2];
extern u32 g_test_prims[TEST_PRIM_WORDS];

/* A draw buffer of the game: its drawing environment first, then its display environment. */
typedef struct {
    DRAWENV draw;
    DISPENV disp;
    u8 spare[20];
} DrawBuffer;
_Static_assert(sizeof(DrawBuffer) == 132, "DrawBuffer is the game's 132-byte record");

/* The game's drawing records at the addresses the program reads them from: the primitive
   cursor (the next packet is written there) and the end of the primitive buffer, the current
   ordering table, the draw buffer being drawn and the two draw buffers. */
extern u8 *g_prim_cursor;
extern u8 *g_prim_end;
extern u32 (*g_ot)[2];
extern DrawBuffer *g_drawbuf;
extern DrawBuffer g_drawbufs[2];

/* graphics: one frame is gfx_begin and drawing (the scene's step), then the main loop's wait
   of two VBLs and gfx_end, which submits the frame */
void gfx_init(void);
void gfx_begin(u8 r, u8 g, u8 b);
void gfx_end(void);
void *gfx_alloc(unsigned bytes);
void gfx_add(int depth, void *prim, int words);
void gfx_link(int entry, void *prim, int words);
u32 *gfx_chain(void);
void gfx_text(int x, int y, const char *text, u8 r, u8 g, u8 b);
void gfx_hud_link(void *prim);
void gfx_hud_text(int x, int y, const char *text, u8 r, u8 g, u8 b);
void gfx_number(char *out, u32 value);
int gfx_load_tim(const u8 *tim, unsigned size, u16 *tpage_out);

/* The per-frame routine 0x80016784, first in every frame, while the last frame's primitives
   still stand; dense_frame, after the scene's step, plays the game's dense scene while Circle
   is held: its primitives run past the buffer's end (src/dense.c). */
void func_80016784(void);
void dense_frame(void);

/* fixed-point maths: angles in 256ths of a turn, results in 4096ths */
int isin(int angle);
int icos(int angle);
void rot_matrix(int yaw, int pitch, int roll, MATRIX *m);
/* the same in 4096ths of a turn, the camera block's angle unit */
int isin_fine(int angle);
int icos_fine(int angle);
void rot_matrix_fine(int yaw, int pitch, int roll, MATRIX *m);
void apply_matrix(const MATRIX *m, const s32 in[3], s32 out[3]);
/* the integer square root (rounded down) */
u32 isqrt(u32 v);
/* the direction of (x, y) from the x axis towards the y axis, in 2^19ths of a turn
   (-2^18..2^18; 0 for (0, 0)), within 3 of the exact angle */
s32 iatan2(s32 y, s32 x);

/* disc: a plain read ends the music; music_play streams the XA channel (0 the title's
   stereo tones, 1 the level's mono tone) of MUSIC.XA and music_frame, called once a frame,
   lets the drive stream it and restarts it from the start just before its end */
int cd_read(u32 lba, void *buf, u32 bytes);
int overlay_load(int scene);
void music_play(int channel);
void music_frame(void);

/* pads, sound, card: the game's pad-read routine 0x80053C68, once a frame after the level
   entry, reads the pads by pad_update (src/required.S) */
void func_80053C68(void);
void pad_update(void);
void sound_init(void);
void sound_play(int pitch);
int card_save(const SaveRecord *rec);
int card_load(SaveRecord *rec);

void *memset(void *dst, int value, __SIZE_TYPE__ n);
