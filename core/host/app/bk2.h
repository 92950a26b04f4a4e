// core/host/app/bk2.h: BizHawk movies (".bk2": a ZIP archive holding "Header.txt" and "Input
// Log.txt" in the text layout of BizHawk's PSX core). Reading one into per-frame pad samples of
// one or two players, the log row format, and recording the run's input log into an archive
// with its ".args" sidecar. Archives are read into memory only; nothing is extracted to disk.
// Messages under "bk2" (reading) and "bk2-record" (recording). Simulation thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct PsxPadRecord;

// "Input Log.txt" is refused above this size (declared or inflated); "Header.txt" is read up
// to its cap and the rest ignored.
constexpr uint64_t BK2_INPUT_LOG_MAX_BYTES = 256ull << 20;
constexpr uint64_t BK2_HEADER_MAX_BYTES = 64ull << 10;
// A formatted row of two players (console, two pads, line feed) and a little room.
enum { BK2_ROW_MAX_BYTES = 128, BK2_BUTTONS = 16 };

// One player's sample of one frame: buttons active low (0xFFFF none), sticks in the PSX pad
// record's order (right x, right y, left x, left y; 0x80 centred).
struct PadFrame {
    uint16_t buttons;
    uint8_t sticks[4];
};
static_assert(sizeof(PadFrame) == 6, "a movie pad sample is 6 bytes");

// A loaded movie, owned by the caller (bk2_free). Counts in 64 bits.
struct Bk2Movie {
    PadFrame *p1, *p2;         // frame_count samples each
    int64_t frame_count;
    int64_t first_input_frame; // the first frame whose player 1 is not neutral, else frame_count
    int second_player;         // 2 when a frame carried a second player that parsed, else 0
    int load_delay;            // VBLs per level load from "Header.txt", 0 when absent
};

// Loads the archive at path (or an archive in memory, name standing for it in messages) into
// out, which is zeroed first: 0, also when malformed frames were replayed neutral; -1 with a
// line (level error) and out zeroed, among others when more than half the frames are
// malformed, the header names a platform other than PSX or a savestate start, or its LoadDelay
// is not a whole number 0..INT_MAX (another core is only warned about).
int bk2_load(const char *path, Bk2Movie *out);
int bk2_load_buffer(const void *data, size_t size, const char *name, Bk2Movie *out);
// Frees both arrays and zeroes the record; harmless on a zeroed one.
void bk2_free(Bk2Movie *movie);
// The "Input Log.txt" text into out (zeroed first): 0, also when malformed frames were skipped
// (each replayed neutral, the first three logged, then the total); -1 without frames or memory,
// or with more than half the frames malformed (logged).
int bk2_parse_input_log(const char *text, size_t len, Bk2Movie *out);
// One player field ("rx, ry, lx, ly,BUTTONS..."): 0 with the sample, -1 (out neutral) when the
// four numbers or the 16 button characters are missing, or a button character is neither "."
// nor a letter. Values are clamped to 0..255.
int bk2_parse_pad(const char *text, size_t len, PadFrame *out);
// Writes one log row of an input-log entry (the four ports' records; players 1 or 2 of them)
// into out (at least BK2_ROW_MAX_BYTES): the row's length including its line feed.
size_t bk2_format_row(char *out, const PsxPadRecord entry[4], int players);
// The buttons whose bits are set in mask, in column order, as their letters ("UDLRsSQTOXlrLRLR")
// or (names 1) their names separated by blanks ("Up Cross"). Always terminated.
void bk2_button_list(char *out, size_t size, uint16_t mask, int names);
// The movie of frames input-log entries (four records each, consecutive) written to path: the
// header (with "LoadDelay" when load_delay > 0), the log and, for two players,
// "SyncSettings.json". Written under a temporary name and renamed at the end, so a failure
// leaves no archive. 0, or -1 with the failed step's line.
int bk2_write(const char *path, const PsxPadRecord *entries, int64_t frames, int load_delay);

// ---- recording (the frame loop's) ----

// Starts recording the input log from its current end into path, with the launch-arguments
// text to write beside it (may be null). Subscribes to state discontinuities, which finalize
// early. 0, or -1 (a second call, no memory; logged).
int bk2_record_begin(const char *path, const char *args_text);
// After each tick's input-log append: logs a change of player 1's buttons (index: the new
// entry's index in the input log).
void bk2_record_frame(uint16_t buttons, int64_t index);
// Writes the recorded ticks and then the ".args" sidecar, and clears the recording in every
// case: 0, or -1 (logged; not recording, or a failed step).
int bk2_finalize(void);
// Finalizes when a recording runs (0 when none does).
int bk2_finalize_if_recording(void);
int bk2_recording(void);
// Forgets a recording without writing it (tests, a second run in one process).
void bk2_record_reset(void);
