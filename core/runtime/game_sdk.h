// core/runtime/game_sdk.h: the rest of the game's side of the SDK replacements (the pad, card,
// seed, start-up, stack-residue and sound hooks are in sdk_internal.h): the graphics library's
// variables, the VSync-callback word and the per-VBL fix, the CD and music hooks, the
// object-ranking bracket of DrawOTag and the CD-scheduling questions this game answers with
// "none". Guest writes go through the context's write callbacks. Simulation thread.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

// Stack-residue indices of the GPU calls (game_stack_residue).
enum {
    GAME_RESIDUE_RESETGRAPH = 1,
    GAME_RESIDUE_SETDISPMASK = 2,
    GAME_RESIDUE_SETGRAPHDEBUG = 3,
    GAME_RESIDUE_DRAWSYNC = 4,
    GAME_RESIDUE_CLEARIMAGE = 5,
    GAME_RESIDUE_PUTDISPENV = 6,
    GAME_RESIDUE_PUTDRAWENV = 7,
    GAME_RESIDUE_SETDEFDRAWENV = 8,
};

// The graphics-library block (drawing environment copy at +16, display environment copy at
// +108, VRAM width and height as 16-bit values at +4 and +6) and the graphics command buffer.
uint32_t game_graphics_block(void);
uint32_t game_command_buffer(void);
// The graphics library's variables after ResetGraph(mode); nothing unless mode & 7 is 0, 3, 5.
void game_graphics_reset_mirror(CPUState *cpu, int mode);
// ClearImage(rect, r, g, b) as the library queues it in the command buffer; the game's RECT
// is clamped to the VRAM size first (w into 0..width-1, h into 0..height-1).
void game_clear_mirror(CPUState *cpu, uint32_t rect_addr, uint8_t r, uint8_t g, uint8_t b);
// The game's VSync-callback variable after VSyncCallback(handler).
void game_vsync_callback_mirror(CPUState *cpu, uint32_t handler);
// Once per VBL tick: the words the game's interrupt code would have refreshed.
void game_per_vbl_fix(CPUState *cpu);

// A Setloc to the BCD position params (minute, second, frame), and a CD read of sectors into
// host_buffer: the WAD overrides follow the game's reads.
void game_seek(const uint8_t params[3]);
void game_read(uint8_t *host_buffer, uint32_t sectors);

// The music stream's track (-1 none) and an optional custom song with its loop length.
struct GameMusicAnswer {
    int track;
    const char *song; // null: no custom song
    double loop_seconds;
};
// The track and custom song of a music stream starting at sector (passed, not read), from the
// game's track and level words; a custom loop rewrites the game's track table, which is put
// back when the song goes. quiet (the speculative-tick flag) keeps the song line out of the log.
GameMusicAnswer game_music_lookup(CPUState *cpu, uint32_t sector, int quiet);
// After a CD read's guest callback: warns when the game's reading flag is still set.
void game_after_callback_check(CPUState *cpu, uint32_t callback);

// The object ranking's bracket around one DrawOTag call and its polygon records.
void game_rank_begin(uint32_t frame);
void game_rank_record(uint32_t code, const uint32_t *payload, uint32_t bytes);
void game_rank_end(void);

// CD scheduling: this game reports no loads (0), caps no read (0), has no completion CdSync
// caller and no load window (0), no raw-command threshold (0xFFFFFFFF) and no schedule keys.
int game_load_in_progress(void);
uint32_t game_per_read_load_cap(void);
uint32_t game_completion_cdsync_caller(void);
uint32_t game_load_window_address(void);
uint32_t game_raw_command_threshold(void);
uint32_t game_schedule_word_key(uint32_t word);

// This game's CD hooks (its CD state block and overlay load address, the hooks above), for
// cd_game_hooks_set. Never null.
struct CdGameHooks;
const CdGameHooks *game_cd_hooks(void);

// Forgets the remembered track ends (tests, a second run).
void game_sdk_reset(void);
