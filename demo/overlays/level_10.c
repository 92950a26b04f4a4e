/* Level 10: a textured cube turning over a gouraud floor, both in the game's records: the
   floor terrain sectors drawn by the terrain hook 0x800258F0 (src/terrain_level10.c), the cube
   a level object of a 4-bit textured class drawn by the regular moby draw 0x8001F798, the HUD
   UI sprites through the routine that adds one interface primitive 0x800168DC. The d-pad turns
   the camera, L1/R1 and L2/R2 move the cube, Cross plays a sound, Triangle saves and Square
   loads the record on the memory card, Select goes back to the title; leaving clears the
   terrain and moby words. The camera and the background come from the level file on the disc,
   which, with the texture file, must read back whole. */
#include "demo/src/demo.h"
#include "demo/src/hero.h"
#include "demo/src/moby.h"
#include "demo/src/terrain_level10.h"

static int step(Game *g);
static int selftest(void);

__attribute__((section(".ovl_header"), used))
const OverlayHeader k_level_header = {DEMO_MAGIC_LEVEL_10, step, selftest};

/* The level file: a header, vertices, vertex normals and faces. */
typedef struct {
    char magic[4];         /* "TDLV" */
    u16 version, vertex_count, face_count, reserved;
    s16 start_yaw, start_pitch;
    s32 camera_distance;
    u8 bg_r, bg_g, bg_b, pad;
} LevelHeader;
typedef struct { u16 v[3]; u8 uv[6]; u8 r, g, b, pad; } LevelFace;
_Static_assert(sizeof(LevelHeader) == 24 && sizeof(LevelFace) == 16, "level file layout");

#define MAX_VERTICES 64
#define MAX_FACES 128
#define LEVEL_BYTES 4096
#define TEX_BYTES 16384

static u32 s_level_file[LEVEL_BYTES / 4];
static u32 s_tex_file[TEX_BYTES / 4];
static const LevelHeader *s_level;
static u16 s_tpage;
static s32 s_yaw, s_pitch, s_spin, s_obj_x, s_obj_z;
static int s_card_text;   /* 0 none, else the last card result + 1 */
static int s_unreadable;  /* the level's files could not be read */
/* The pool: the cube, then the end marker. */
static MobyObject s_pool[2];
extern u8 __ovl_bss_start[], __ovl_bss_end[];
extern void *g_class_table[452];

#define CUBE_LOD 20       /* near model within 5120 view units, unfaded: the whole level */
#define CUBE_RANGE 16
#define CUBE_SCALE 32     /* drawn at its size */

static int selftest(void)
{
    return terrain_level10_colour(0, 0) == 0x203020 && terrain_level10_colour(25, 0) == 0x406040 &&
                   terrain_level10_colour(25, 25) == 0x80C080
               ? 0x1000 + DEMO_MAGIC_LEVEL_10
               : 0;
}

static int level_load(void)
{
    if (cd_read(DEMO_LBA_LEVEL, s_level_file, sizeof s_level_file) != 0)
        return -1;
    const LevelHeader *h = (const LevelHeader *)s_level_file;
    if (h->magic[0] != 'T' || h->magic[1] != 'D' || h->magic[2] != 'L' || h->magic[3] != 'V' ||
        h->version != 1 || h->vertex_count == 0 || h->vertex_count > MAX_VERTICES ||
        h->face_count == 0 || h->face_count > MAX_FACES)
        return -1;
    u32 need = sizeof *h + 16u * h->vertex_count + sizeof(LevelFace) * h->face_count;
    if (need > sizeof s_level_file)
        return -1;
    const LevelFace *faces = (const LevelFace *)((const u8 *)s_level_file + sizeof *h +
                                                 16u * h->vertex_count);
    for (int f = 0; f < h->face_count; f++)
        for (int k = 0; k < 3; k++)
            if (faces[f].v[k] >= h->vertex_count)
                return -1;
    s_level = h;

    if (cd_read(DEMO_LBA_TEX, s_tex_file, sizeof s_tex_file) != 0)
        return -1;
    return gfx_load_tim((const u8 *)s_tex_file, sizeof s_tex_file, &s_tpage);
}

/* The level draws without dithering, so the native picture, which has none, keeps to the
   console's within a step; the other scenes dither. */
static void set_dither(int on)
{
    g_drawbufs[0].draw.dtd = g_drawbufs[1].draw.dtd = (u8)on;
}

/* The cube's class, texture and pool, and the sine table the object's rotation is read
   from: entry 0 (the hero's) stays 0. */
static void cube_generate(void)
{
    hero_sine_fill();
    g_class_table[MOBY_CUBE_CLASS] = (void *)&g_level10_cube;
    RECT tex = {MOBY_CUBE_TEX_X, MOBY_CUBE_TEX_Y, 16, 64};
    LoadImage(&tex, (u32 *)g_level10_cube_texture);
    RECT clut = {MOBY_CUBE_CLUT_X, MOBY_CUBE_CLUT_Y, 16, 1};
    LoadImage(&clut, (u32 *)g_level10_cube_clut);
    DrawSync(0);
    memset(s_pool, 0, sizeof s_pool);
    s_pool[1].state = 0xFF;
    memset(&g_moby_list, 0, sizeof g_moby_list);
    g_moby_fog = 0;
    moby_set_regular_only(1);
    g_moby_pool = s_pool;
}

static void cube_clear(void)
{
    g_moby_pool = 0;
    moby_set_regular_only(0);
    memset(&g_moby_list, 0, sizeof g_moby_list);
    g_class_table[MOBY_CUBE_CLASS] = 0;
    memset(g_sine_table, 0, sizeof g_sine_table);
}

static int leave(void)
{
    if (!s_unreadable) {
        terrain_clear();
        cube_clear();
        set_dither(1);
    }
    return SCENE_TITLE;
}

/* The cube at level 10's (x, 0, z) in the game's world, turning about its y axis and, half
   as fast, its x axis. */
static void cube_frame(void)
{
    MobyObject *o = &s_pool[0];
    o->cls = MOBY_CUBE_CLASS;
    o->lod = CUBE_LOD;
    o->range = CUBE_RANGE;
    o->scale = CUBE_SCALE;
    o->state = 1;
    o->pos[0] = L10_ORIGIN_X + L10_SCALE * s_obj_z;
    o->pos[1] = L10_ORIGIN_Y - L10_SCALE * s_obj_x;
    o->pos[2] = L10_ORIGIN_Z;
    o->angles = g_level10_cube_turns[s_spin & 511];
}

static void draw_hud(const Game *g)
{
    char line[32] = "FRAME ";
    gfx_number(line + 6, g->frame);
    /* The level's name: the level-name table's when the program retitled the level, else the
       overlay's own line, in the level's colour. */
    const u32 colour = func_8001364C();
    const int index = level_index(DEMO_LEVEL_WORD);
    const u32 at = index < 0 ? 0 : (u32)index;
    const LevelText name = {&at, colour};
    if (index < 0 || !func_8003C358(&name, 8u << 16 | 8u))
        gfx_hud_text(8, 8, "LEVEL 10", (u8)(colour >> 16), (u8)(colour >> 8), (u8)colour);
    gfx_hud_text(8, 22, line, 200, 200, 200);
    char saves[32] = "SAVES ";
    gfx_number(saves + 6, g->save.saves);
    gfx_hud_text(8, 36, saves, 200, 200, 200);
    if (s_card_text)
        gfx_hud_text(200, 8, s_card_text == 1 ? "CARD OK" : "CARD ERROR", 120, 255, 120);
    /* Button names, never letters: the keyboard's X is Square. */
    gfx_hud_text(4, 220, "CROSS SOUND  TRIANGLE SAVE  SQUARE LOAD", 160, 160, 255);
}

static int step(Game *g)
{
    /* The level entry replaces the scene: leave it as the scene's own way out does. */
    if (g->leaving)
        return g->entered ? leave() : SCENE_TITLE;
    if (!g->entered) {
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        s_unreadable = level_load() != 0;
        if (!s_unreadable) {
            s_yaw = s_level->start_yaw;
            s_pitch = s_level->start_pitch;
            terrain_level10_generate();
            cube_generate();
            set_dither(0);
                DEMO_STATE_WORD = DEMO_STATE_PLAY;
            music_play(1);
        }
    }
    if (s_unreadable) {
        if (g->pressed & PAD_SELECT)
            return SCENE_TITLE;
        gfx_begin(64, 0, 0);
        gfx_hud_text(60, 110, "LEVEL DATA UNREADABLE", 255, 255, 255);
        return SCENE_STAY;
    }
    u16 b = g->buttons, p = g->pressed;
    if (p & PAD_SELECT)
        return leave();
    if (b & PAD_LEFT) s_yaw -= 2;
    if (b & PAD_RIGHT) s_yaw += 2;
    if (b & PAD_UP && s_pitch < 40) s_pitch += 1;
    if (b & PAD_DOWN && s_pitch > -40) s_pitch -= 1;
    if (b & PAD_L1 && s_obj_x > -400) s_obj_x -= 8;
    if (b & PAD_R1 && s_obj_x < 400) s_obj_x += 8;
    if (b & PAD_L2 && s_obj_z > -400) s_obj_z -= 8;
    if (b & PAD_R2 && s_obj_z < 400) s_obj_z += 8;
    if (p & PAD_CROSS)
        sound_play(0x800 + (rand() & 0x7FF));
    if (p & PAD_TRIANGLE) {
        g->save.magic[0] = 'T'; g->save.magic[1] = 'D';
        g->save.magic[2] = 'S'; g->save.magic[3] = 'V';
        g->save.saves++;
        g->save.object_x = s_obj_x;
        g->save.object_z = s_obj_z;
        g->save.cam_yaw = s_yaw;
        g->save.cam_pitch = s_pitch;
        g->save.frames_played = g->frame;
        s_card_text = card_save(&g->save) == 0 ? 1 : 2;
    }
    if (p & PAD_SQUARE) {
        int r = card_load(&g->save);
        if (r == 0) {
            s_obj_x = g->save.object_x;
            s_obj_z = g->save.object_z;
            s_yaw = g->save.cam_yaw;
            s_pitch = g->save.cam_pitch;
        }
        s_card_text = r == 0 ? 1 : 2;
    }
    s_spin++;

    gfx_begin(s_level->bg_r, s_level->bg_g, s_level->bg_b);
    terrain_begin_frame(g->frame);
    func_80023AC4(s_obj_x, 0, s_obj_z);
    terrain_level10_camera(s_yaw, s_pitch, L10_SCALE * s_level->camera_distance);
    terrain_hook(0);
    cube_frame();
    func_8001F798();
    draw_hud(g);
    plumbing_frame_except(PLUMB_TERRAIN | PLUMB_MOBY | PLUMB_ADD_PRIM | PLUMB_TEXT_A | PLUMB_TEXT_B |
                          PLUMB_FRAME_MARK);
    return SCENE_STAY;
}
