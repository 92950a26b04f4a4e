/* Level 10: a textured, lit cube turning over a gouraud floor. The d-pad turns the camera,
   L1/R1 and L2/R2 move the cube, Cross plays a sound, Triangle saves and Square loads the
   record on the memory card, Select goes back to the title. The texture and the level's
   geometry come from their own files on the disc. */
#include "demo/src/demo.h"
#include "demo/src/gte.h"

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
static const SVECTOR *s_vertices, *s_normals;
static const LevelFace *s_faces;
static u16 s_tpage;
static s32 s_yaw, s_pitch, s_spin, s_obj_x, s_obj_z;
static int s_card_text;   /* 0 none, else the last card result + 1 */
static int s_unreadable;  /* the level's files could not be read */
extern u8 __ovl_bss_start[], __ovl_bss_end[];

static const SVECTOR k_floor[4] = {
    {-400, 300, -400, 0}, {400, 300, -400, 0}, {-400, 300, 400, 0}, {400, 300, 400, 0},
};

static int selftest(void)
{
    s32 sum = 0;
    for (int i = 0; i < 4; i++)
        sum += k_floor[i].vx + k_floor[i].vy + k_floor[i].vz;
    return sum == 1200 ? 0x1000 + DEMO_MAGIC_LEVEL_10 : 0;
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
    const u8 *base = (const u8 *)s_level_file + sizeof *h;
    s_vertices = (const SVECTOR *)base;
    s_normals = s_vertices + h->vertex_count;
    s_faces = (const LevelFace *)(s_normals + h->vertex_count);
    for (int f = 0; f < h->face_count; f++)
        for (int k = 0; k < 3; k++)
            if (s_faces[f].v[k] >= h->vertex_count)
                return -1;
    s_level = h;

    if (cd_read(DEMO_LBA_TEX, s_tex_file, sizeof s_tex_file) != 0)
        return -1;
    return gfx_load_tim((const u8 *)s_tex_file, sizeof s_tex_file, &s_tpage);
}

static void setup_gte(void)
{
    gte_ctc2(0x155, 29);   /* AVSZ3: a quarter of the average depth */
    /* one light from the upper left front, white, a little ambient */
    MATRIX light = {{{-2365, -2365, -2365}, {0, 0, 0}, {0, 0, 0}}, {0, 0, 0}};
    MATRIX colour = {{{4096, 0, 0}, {4096, 0, 0}, {4096, 0, 0}}, {0, 0, 0}};
    gte_set_light(&light);
    gte_set_color(&colour);
    gte_set_back(0x500, 0x500, 0x500);
}

/* The light follows the cube, so it turns with the object's rotation. */
static void set_object_light(const MATRIX *rot)
{
    static const s32 dir[3] = {-2365, -2365, -2365};
    MATRIX light;
    s32 l[3];
    for (int j = 0; j < 3; j++)
        l[j] = (dir[0] * rot->m[0][j] + dir[1] * rot->m[1][j] + dir[2] * rot->m[2][j]) >> 12;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            light.m[i][j] = 0;
    light.m[0][0] = (s16)l[0];
    light.m[0][1] = (s16)l[1];
    light.m[0][2] = (s16)l[2];
    gte_set_light(&light);
}

/* World to screen: camera rotation times the object's, camera distance along z. */
static void set_transform(const MATRIX *cam, const MATRIX *obj, s32 x, s32 y, s32 z)
{
    MATRIX m;
    MulMatrix0((MATRIX *)cam, (MATRIX *)obj, &m);
    s32 pos[3] = {x, y, z}, t[3];
    apply_matrix(cam, pos, t);
    m.t[0] = t[0];
    m.t[1] = t[1];
    m.t[2] = t[2] + s_level->camera_distance;
    SetTransMatrix(&m);
    gte_set_rot(&m);
}

static void draw_floor(const MATRIX *cam)
{
    MATRIX ident = {{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}, {0, 0, 0}};
    set_transform(cam, &ident, 0, 0, 0);
    static const u8 tris[2][3] = {{0, 1, 2}, {1, 3, 2}};
    static const u32 colours[4] = {0x203020, 0x406040, 0x406040, 0x80C080};
    for (int t = 0; t < 2; t++) {
        gte_ldv3(&k_floor[tris[t][0]], &k_floor[tris[t][1]], &k_floor[tris[t][2]]);
        gte_cmd(GTE_RTPT);
        gte_cmd(GTE_AVSZ3);
        u32 *p = gfx_alloc(7 * 4);
        if (!p)
            return;
        p[1] = 0x30000000 | colours[tris[t][0]];
        p[2] = gte_mfc2(12);
        p[3] = colours[tris[t][1]];
        p[4] = gte_mfc2(13);
        p[5] = colours[tris[t][2]];
        p[6] = gte_mfc2(14);
        gfx_add(OT_LEN - 2, p, 6);
    }
}

static void draw_cube(const MATRIX *cam)
{
    MATRIX obj;
    rot_matrix(s_spin, s_spin / 2, 0, &obj);
    set_transform(cam, &obj, s_obj_x, 0, s_obj_z);
    set_object_light(&obj);
    for (int f = 0; f < s_level->face_count; f++) {
        const LevelFace *face = &s_faces[f];
        gte_ldv3(&s_vertices[face->v[0]], &s_vertices[face->v[1]], &s_vertices[face->v[2]]);
        gte_cmd(GTE_RTPT);
        gte_cmd(GTE_NCLIP);
        if ((s32)gte_mfc2(24) <= 0)
            continue;   /* facing away */
        gte_cmd(GTE_AVSZ3);
        int otz = (int)gte_mfc2(7) >> 1;
        if (otz <= 0 || otz >= OT_LEN - 2)
            continue;
        u32 *p = gfx_alloc(10 * 4);
        if (!p)
            return;
        p[2] = gte_mfc2(12);
        p[5] = gte_mfc2(13);
        p[8] = gte_mfc2(14);
        /* per-vertex light: NCCT over the three vertex normals, the face's colour as base */
        gte_ldv3(&s_normals[face->v[0]], &s_normals[face->v[1]], &s_normals[face->v[2]]);
        gte_ldrgb(0x34000000u | ((u32)face->b << 16) | ((u32)face->g << 8) | face->r);
        gte_cmd(GTE_NCCT);
        p[1] = gte_mfc2(20);
        p[4] = gte_mfc2(21) & 0xFFFFFF;
        p[7] = gte_mfc2(22) & 0xFFFFFF;
        p[3] = (u32)face->uv[0] | ((u32)face->uv[1] << 8);
        p[6] = (u32)face->uv[2] | ((u32)face->uv[3] << 8) | ((u32)s_tpage << 16);
        p[9] = (u32)face->uv[4] | ((u32)face->uv[5] << 8);
        gfx_add(otz, p, 9);
    }
}

static void draw_hud(const Game *g)
{
    char line[32] = "FRAME ";
    gfx_number(line + 6, g->frame);
    gfx_text(8, 8, "LEVEL 10", 255, 255, 0);
    gfx_text(8, 22, line, 200, 200, 200);
    char saves[32] = "SAVES ";
    gfx_number(saves + 6, g->save.saves);
    gfx_text(8, 36, saves, 200, 200, 200);
    if (s_card_text)
        gfx_text(200, 8, s_card_text == 1 ? "CARD OK" : "CARD ERROR", 120, 255, 120);
    /* Button names, never letters: the keyboard's X is Square. */
    gfx_text(4, 220, "CROSS SOUND  TRIANGLE SAVE  SQUARE LOAD", 160, 160, 255);
}

static int step(Game *g)
{
    if (!g->entered) {
        memset(__ovl_bss_start, 0, (unsigned)(__ovl_bss_end - __ovl_bss_start));
        g->entered = 1;
        s_unreadable = level_load() != 0;
        if (!s_unreadable) {
            s_yaw = s_level->start_yaw;
            s_pitch = s_level->start_pitch;
            setup_gte();
            DEMO_LEVEL_WORD = 10;
            DEMO_STATE_WORD = DEMO_STATE_PLAY;
            music_play(1);
        }
    }
    if (s_unreadable) {
        if (g->pressed & PAD_SELECT)
            return SCENE_TITLE;
        gfx_begin(64, 0, 0);
        gfx_text(60, 110, "LEVEL DATA UNREADABLE", 255, 255, 255);
        return SCENE_STAY;
    }
    u16 b = g->buttons, p = g->pressed;
    if (p & PAD_SELECT)
        return SCENE_TITLE;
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
    func_80023AC4(s_obj_x, 0, s_obj_z);
    MATRIX cam;
    rot_matrix(s_yaw, s_pitch, 0, &cam);
    draw_floor(&cam);
    draw_cube(&cam);
    draw_hud(g);
    plumbing_frame();
    return SCENE_STAY;
}
