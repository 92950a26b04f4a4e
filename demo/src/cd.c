/* Disc access: whole-sector reads by sector number, the WAD table and the overlays it holds. */
#include "demo/src/demo.h"

#define SECTOR 2048u

/* The music's frame count since its start is the game's own state, so a saved state or a
   replayed run restarts it at the same frame. The lengths: 32 groups of 53.3 ms on channel 0
   (51.2 frames), of 213.3 ms on channel 1 (204.8 frames). */
static const u32 k_music_frames[2] = {50, 200};
static int s_music_channel = -1;
static u32 s_music_frames;

static volatile int s_read_done;
static volatile int s_read_status;
static u32 s_wad_table[SECTOR / 4];
static int s_wad_loaded;

static void read_done(int status, u8 *result)
{
    (void)result;
    s_read_status = status;
    s_read_done = 1;
}

/* Reads ceil(bytes / 2048) whole sectors from lba into buf (which must hold them). The read
   completes through the read callback; while it has not, the drive is polled, and every so
   often a VBL passes so that a drive that completes on the VBL gets there. 0, or -1. */
int cd_read(u32 lba, void *buf, u32 bytes)
{
    CdlLOC loc;
    u8 result[8];
    int sectors = (int)((bytes + SECTOR - 1) / SECTOR);
    if (sectors <= 0)
        return -1;
    s_music_channel = -1;
    CdIntToPos((int)lba, &loc);
    if (!CdControl(CdlSetloc, (u8 *)&loc, result))
        return -1;
    s_read_done = 0;
    s_read_status = 0;
    CdReadCallback(read_done);
    if (!CdRead(sectors, (u32 *)buf, CdlModeSpeed)) {
        CdReadCallback(0);
        return -1;
    }
    for (int polls = 0, vbls = 0; !s_read_done; polls++) {
        CdSync(1, result);
        if (polls == 256) {
            polls = 0;
            VSync(0);
            if (++vbls > 600) {
                CdReadCallback(0);
                return -1;
            }
        }
    }
    CdReadCallback(0);
    return s_read_status == CdlComplete ? 0 : -1;
}

static int wad_entry(int position, u32 *offset, u32 *size)
{
    if (!s_wad_loaded) {
        if (cd_read(DEMO_LBA_WAD, s_wad_table, SECTOR) != 0)
            return -1;
        s_wad_loaded = 1;
        /* The game keeps a copy of the level entries where its title looks a level up. */
        volatile u32 *copy = (volatile u32 *)DEMO_WAD_LEVEL_COPY;
        for (unsigned i = 0; i < DEMO_WAD_LEVEL_SLOTS * 4; i++)
            copy[i] = s_wad_table[DEMO_WAD_LEVEL0 / 4 + i];
    }
    *offset = s_wad_table[position / 4];
    *size = s_wad_table[position / 4 + 1];
    return 0;
}

/* Loads a scene's overlay into the overlay window: its WAD entry (a level's from the game's
   copy of the level entries, which the game may have changed since it read the table), whole
   sectors at the window, then the magic must name the scene; the free slot 65 runs the
   overlay of the level the slot routine says it borrows. 0, or -1. */
int overlay_load(int scene)
{
    int position = -1, magic = scene;
    if (scene == SCENE_TITLE) {
        position = DEMO_WAD_TITLESCREEN;
        magic = DEMO_MAGIC_TITLESCREEN;
    } else if (scene == SCENE_CREDITS) {
        position = DEMO_WAD_CREDITS;
        magic = DEMO_MAGIC_CREDITS;
    } else if (scene == SCENE_TUMBRO) {
        position = DEMO_WAD_TUMBRO;
        magic = DEMO_MAGIC_TUMBRO;
    } else if (!(scene >= 10 && scene <= 65 && scene % 10 <= 5)) {
        return -1;
    }
    u32 offset, size;
    if (wad_entry(position < 0 ? DEMO_WAD_LEVEL0 : position, &offset, &size) != 0)
        return -1;
    if (position < 0) {
        const volatile u32 *entry =
            (const volatile u32 *)DEMO_WAD_LEVEL_COPY + 4 * ((scene / 10 - 1) * 6 + scene % 10);
        offset = entry[0];
        size = entry[1];
    }
    u32 room = DEMO_OVERLAY_WINDOW_END - DEMO_OVERLAY_WINDOW;
    if (size == 0 || size > room || ((size + SECTOR - 1) & ~(SECTOR - 1)) > room ||
        offset % SECTOR != 0)
        return -1;
    if (cd_read(DEMO_LBA_WAD + offset / SECTOR, (void *)DEMO_OVERLAY_WINDOW, size) != 0)
        return -1;
    const u32 got = ((const OverlayHeader *)DEMO_OVERLAY_WINDOW)->magic;
    if (scene == 65) {
        const u32 code = func_8005A470();
        printf("demo: level 65 runs level %u's code\n", (unsigned)code);
        return got == code && code != 65 ? 0 : -1;
    }
    return got == (u32)magic ? 0 : -1;
}

void music_play(int channel)
{
    u8 param[4] = {1, (u8)channel, 0, 0};
    u8 result[8];
    CdlLOC loc;
    CdControl(CdlSetfilter, param, result);
    param[0] = CdlModeRT | CdlModeSF;
    CdControl(CdlSetmode, param, result);
    CdIntToPos(DEMO_LBA_MUSIC, &loc);
    CdControl(CdlReadS, (u8 *)&loc, result);
    s_music_channel = channel;
    s_music_frames = 0;
}

/* The restart comes before the sync, so the restarted stream is queued before a VBL passes. */
void music_frame(void)
{
    u8 result[8];
    if (s_music_channel >= 0 && ++s_music_frames >= k_music_frames[s_music_channel])
        music_play(s_music_channel);
    CdSync(1, result);
}
