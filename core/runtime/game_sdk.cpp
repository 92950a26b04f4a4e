// core/runtime/game_sdk.cpp: this game's answers to the SDK replacements' hooks of game_sdk.h.
#include "core/runtime/game_sdk.h"
#include "core/runtime/cd.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_levels.h"
#include "core/host/base/log.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/native_services.h"

// Keeps the guest's own library variables right while host code does the library's work: the
// mirror functions write into guest memory what the graphics and VSync calls would have left
// there, and the rest pass events on or answer questions. CD code reaches the seek, read, music
// and load answers through the one table that game_cd_hooks returns. game_clear_mirror reads the
// VRAM size and drawing environment from the block that game_graphics_reset_mirror fills, so the
// two must agree on its layout. The remembered track ends in s_sdk are the only state held on the
// host side, and game_music_lookup needs them to undo a custom loop.
enum : uint32_t {
    GFX_BLOCK = kelto_gfx_block_address,
    GFX_CMD_BUFFER = kelto_gfx_command_buffer,
    VSYNC_CALLBACK_WORD = kelto_vsync_callback_address,
    CD_READING_FLAG = kelto_cd_reading_flag_address,
    MUSIC_TRACK_WORD = kelto_music_track_address,
    MUSIC_LEVEL_WORD = kelto_next_level_address,
    LEVEL_WORD = kelto_level_address,
    TRACK_TABLE = kelto_track_table_address, // two words per track: start and end sector
    TRACK_LOOP_WORD = kelto_track_loop_address,
    TRACK_COUNT = 48,
};

// Holds what is needed to put the guest's track table back. track_end[i] means something only once
// track_seen[i] is 1, since 0 could also be a real end word.
struct GameSdkState { // simulation thread
    uint8_t track_seen[TRACK_COUNT];
    uint32_t track_end[TRACK_COUNT]; // the game's own end word, remembered when first seen
};
static GameSdkState s_sdk;

void game_sdk_reset(void)
{
    // The next lookup of a track remembers whatever end word the guest table holds at that moment,
    // so the table should hold the game's own words again by then.
    s_sdk = GameSdkState{};
}

void game_graphics_reset_mirror(CPUState *cpu, int mode)
{
    // Only the low three bits choose, so mode 8 acts as 0 and mode 11 as 3.
    const int m = mode & 7;
    if (m != 0 && m != 3 && m != 5) return;
    const uint32_t block_last = GFX_BLOCK + 0x7Cu; // the block's last word
    // The whole block is zeroed first, because the narrower writes below set single bytes and
    // halves and rely on the rest of their words being 0.
    for (uint32_t a = GFX_BLOCK; a <= block_last; a += 4)
        cpu->write32(cpu, a, 0);
    cpu->write8(cpu, GFX_BLOCK, 0);
    cpu->write8(cpu, GFX_BLOCK + 1, 1);
    // 0x400 is a width of 1024 and 0x200 a height of 512; game_clear_mirror reads both back for
    // its clamp.
    cpu->write16(cpu, GFX_BLOCK + 4, 0x400);
    cpu->write16(cpu, GFX_BLOCK + 6, 0x200);
    cpu->write8(cpu, GFX_BLOCK + 8, 1);
    // From +0x10 to +0x7C this sets 28 words to all ones, covering the copies of the drawing and
    // display environments. The fields below +0x10 keep the values just written.
    for (uint32_t a = GFX_BLOCK + 0x10u; a <= block_last; a += 4)
        cpu->write32(cpu, a, 0xFFFFFFFFu);
    static const uint32_t words[][2] = {
        {0x80073924u, 1},           {0x80073928u, 0x8005E560u}, {0x80073934u, 0x8005E680u},
        {0x80073954u, 13},          {0x8007395Cu, 0x8005DFC8u}, {0x80073960u, 0x8007493Cu},
        {0x80073964u, 0x801FFFF8u}, {0x80073968u, 0x80073924u}, {0x80073970u, 1},
        {0x80073988u, 0x80075264u}, {0x80074990u, 0x8005E804u}, {0x800749A0u, 0x8005E5D8u},
        {0x80074B70u, 13},          {0x80074B78u, 9},           {0x80075978u, 0x05FFFFFFu},
        {0x8007597Cu, 0xE6000000u}, {0x80075980u, 0xE1000000u}, {0x80075984u, 0x02000000u},
        {0x8007598Cu, 0x01FF0200u},
    };
    for (const auto &w : words)
        cpu->write32(cpu, w[0], w[1]);
}

void game_vsync_callback_mirror(CPUState *cpu, uint32_t handler)
{
    cpu->write32(cpu, VSYNC_CALLBACK_WORD, handler);
}

void game_per_vbl_fix(CPUState *cpu)
{
    cpu->write32(cpu, 0x80078E50u, 255);
    cpu->write32(cpu, 0x80078E54u, 0);
    cpu->write32(cpu, 0x80078E9Cu, 400);
}

static int from_bcd(uint8_t v)
{
    // Each nibble is one decimal digit: 0x25 gives 2 * 10 + 5 = 25.
    return (v >> 4) * 10 + (v & 0x0F);
}

void game_seek(const uint8_t p[3])
{
    if (!p) return;
    // A second has 75 sectors and the disc's sector 0 sits at 00:02:00, hence the 150. For
    // 00:02:16 the sum is (0 + 2) * 75 + 16 - 150 = 16.
    const int sector = (from_bcd(p[0]) * 60 + from_bcd(p[1])) * 75 + from_bcd(p[2]) - 150;
    mods_services()->wadmod_setloc((uint32_t)sector);
}

void game_read(uint8_t *host_buffer, uint32_t sectors)
{
    // No sector number goes along with the read; the position was passed on earlier by game_seek.
    mods_services()->wadmod_overlay_read(host_buffer, sectors);
}

uint32_t game_graphics_block(void)
{
    return GFX_BLOCK;
}
uint32_t game_command_buffer(void)
{
    return GFX_CMD_BUFFER;
}

static uint32_t pair16(int lo, int hi)
{
    // The casts to 16 bits stop a negative lo from spreading its sign into the upper half: lo =
    // -1, hi = 2 gives 0x0002FFFF.
    return (uint32_t)(uint16_t)lo | (uint32_t)(uint16_t)hi << 16;
}

void game_clear_mirror(CPUState *cpu, uint32_t rect, uint8_t r, uint8_t g, uint8_t b)
{
    if (!rect) return;
    int vram_w = (int16_t)cpu->read16(cpu, GFX_BLOCK + 4);
    int vram_h = (int16_t)cpu->read16(cpu, GFX_BLOCK + 6);
    // Before the first ResetGraph the block is still zero: take the console's VRAM size.
    if (vram_w <= 0) vram_w = 1024;
    if (vram_h <= 0) vram_h = 512;
    const int x = (int16_t)cpu->read16(cpu, rect), y = (int16_t)cpu->read16(cpu, rect + 2);
    int w = (int16_t)cpu->read16(cpu, rect + 4), h = (int16_t)cpu->read16(cpu, rect + 6);
    // The limit is one less than the VRAM size, so a full-width clear of 1024 becomes 1023; a
    // negative size becomes 0.
    w = w < 0 ? 0 : w > vram_w - 1 ? vram_w - 1 : w;
    h = h < 0 ? 0 : h > vram_h - 1 ? vram_h - 1 : h;
    // The clamped size goes back into the caller's own RECT, so the game sees the change after the
    // call.
    cpu->write16(cpu, rect + 4, (uint32_t)w);
    cpu->write16(cpu, rect + 6, (uint32_t)h);

    const uint32_t c = r | (uint32_t)g << 8 | (uint32_t)b << 16;
    uint32_t words[13];
    uint32_t n = 0;
    // The GPU's fill command works in steps of 64 pixels here, so x and w must both be multiples
    // of 64. x = 64, w = 128 takes this path; a width clamped to 1023 does not and is drawn as a
    // tile.
    if ((x & 0x3F) == 0 && (w & 0x3F) == 0) {
        const uint32_t fill[6] = {0x05FFFFFFu,     0xE6000000u,  0xE1000000u,
                                  0x02000000u | c, pair16(x, y), pair16(w, h)};
        for (uint32_t v : fill)
            words[n++] = v;
    } else {
        const uint32_t env = GFX_BLOCK + 16; // the last drawing environment's copy
        const int cx = (int16_t)cpu->read16(cpu, env), cy = (int16_t)cpu->read16(cpu, env + 2);
        const int cw = (int16_t)cpu->read16(cpu, env + 4), ch = (int16_t)cpu->read16(cpu, env + 6);
        const int ox = (int16_t)cpu->read16(cpu, env + 8), oy = (int16_t)cpu->read16(cpu, env + 10);
        // Two linked packets. The first, of 8 words, opens the drawing area fully, zeroes the
        // offset and draws a flat tile at absolute VRAM coordinates; its link points 36 bytes on,
        // past its own 9 words. The second, of 3 words, restores the area and offset from the
        // environment copy, without which later drawing would ignore the game's clip. The area's
        // far corner is inclusive, so cx = 0, cw = 320 gives 319.
        const uint32_t tile[13] = {
            0x08000000u | ((GFX_CMD_BUFFER + 36) & 0xFFFFFFu),
            0xE3000000u,
            0xE4FFFFFFu,
            0xE5000000u,
            0xE6000000u,
            0xE1000000u,
            0x60000000u | c,
            pair16(x, y),
            pair16(w, h),
            0x03FFFFFFu,
            0xE3000000u | (uint32_t)(cy & 0x3FF) << 10 | (uint32_t)(cx & 0x3FF),
            0xE4000000u | (uint32_t)((cy + ch - 1) & 0x3FF) << 10 |
                (uint32_t)((cx + cw - 1) & 0x3FF),
            0xE5000000u | (uint32_t)(oy & 0x7FF) << 11 | (uint32_t)(ox & 0x7FF),
        };
        for (uint32_t v : tile)
            words[n++] = v;
    }
    for (uint32_t i = 0; i < n; i++)
        cpu->write32(cpu, GFX_CMD_BUFFER + 4 * i, words[i]);
}

// A plain range, not the level-id rule: any word from the first level to the free slot counts.
static int in_level_range(int32_t level)
{
    return level >= KELTO_FIRST_LEVEL && level <= KELTO_SLOT_LEVEL;
}

static const char *ask_song(int level, int quiet, double *loop)
{
    const char *song = mods_services()->custom_level_music(level, loop);
    if (song && !quiet)
        tindrel_logf(TD_LOG_INFO, "music", "custom-level song for level %d: %s (%.1fs loop)", level,
                     song, *loop);
    return song;
}

GameMusicAnswer game_music_lookup(CPUState *cpu, uint32_t, int quiet)
{
    const uint32_t index = cpu->read32(cpu, MUSIC_TRACK_WORD);
    // The music level word wins while it is in range; otherwise the current level word is used,
    // with no range check.
    const int32_t music_level = (int32_t)cpu->read32(cpu, MUSIC_LEVEL_WORD);
    const int level =
        in_level_range(music_level) ? music_level : (int32_t)cpu->read32(cpu, LEVEL_WORD);
    // The index is unsigned, so a negative guest word also fails the test and gives track -1. A
    // custom song can still be returned with that track.
    GameMusicAnswer a = {index < TRACK_COUNT ? (int)index : -1, nullptr, 0.0};
    // Starts at 0 so that a song whose service sets no length counts as having no custom loop.
    double loop = 0.0;
    a.song = ask_song(level, quiet, &loop);
    if (a.song) a.loop_seconds = loop;
    if (a.track < 0) return a;

    // A table row is 8 bytes: track 5 has its start word at +40 and its end word at +44.
    const uint32_t start_addr = TRACK_TABLE + 8 * index, end_addr = start_addr + 4;
    const uint32_t end = cpu->read32(cpu, end_addr);
    // Must come before the rewrite below, or the custom end would be remembered as the game's own.
    if (!s_sdk.track_seen[index]) {
        s_sdk.track_seen[index] = 1;
        s_sdk.track_end[index] = end;
    }
    if (a.song && loop > 0.0) {
        // The stream plays 150 sectors a second: the game loops after the song's length.
        const uint32_t start = cpu->read32(cpu, start_addr);
        // A 10-second song is 1500 sectors, so a track starting at 1000 ends at 2500. Adding 0.5
        // rounds to the nearest sector.
        cpu->write32(cpu, end_addr, start + (uint32_t)(loop * 150.0 + 0.5));
        cpu->write32(cpu, TRACK_LOOP_WORD, 0x7FFFFFFFu);
    } else if (end != s_sdk.track_end[index]) {
        // Reached when there is no song or its loop is 0, and the table still holds an end that
        // differs from the remembered one.
        cpu->write32(cpu, end_addr, s_sdk.track_end[index]);
    }
    return a;
}

void game_after_callback_check(CPUState *cpu, uint32_t callback)
{
    const uint32_t reading = cpu->read32(cpu, CD_READING_FLAG);
    if (reading)
        tindrel_logf(TD_LOG_WARN, "thunks",
                     "CdRead: m_IsReading still set after callback (after=%u cb=0x%08X)", reading,
                     callback);
}

// psyq_DrawOTag calls this before its walk and game_rank_end after it; the records in between come
// from polygon packets the walk kept.
void game_rank_begin(uint32_t frame)
{
    native_services()->moby_native_rank_begin(frame);
}

void game_rank_record(uint32_t code, const uint32_t *payload, uint32_t bytes)
{
    native_services()->moby_native_rank_record(code, payload, bytes);
}

void game_rank_end(void)
{
    native_services()->moby_native_rank_end();
}

int game_load_in_progress(void)
{
    return 0;
}
uint32_t game_per_read_load_cap(void)
{
    return 0;
}
uint32_t game_completion_cdsync_caller(void)
{
    return 0;
}
uint32_t game_load_window_address(void)
{
    return 0;
}
uint32_t game_raw_command_threshold(void)
{
    return 0xFFFFFFFFu;
}
uint32_t game_schedule_word_key(uint32_t)
{
    return 0;
}

static const CdGameHooks GAME_CD_HOOKS = {
    .cd_state_address = kelto_cd_state_address,
    .overlay_load_address = kelto_overlay_load_address,
    .cd_callback_address = kelto_cd_callback_address,
    .seek = game_seek,
    .read = game_read,
    .music_lookup = game_music_lookup,
    .after_callback = game_after_callback_check,
    .load_in_progress = game_load_in_progress,
    .load_cap = game_per_read_load_cap,
    .completion_cdsync_caller = game_completion_cdsync_caller,
    .load_window_address = game_load_window_address,
    .raw_threshold = game_raw_command_threshold,
};

// The table has static storage, so the pointer stays valid for the whole run.
const CdGameHooks *game_cd_hooks(void)
{
    return &GAME_CD_HOOKS;
}
