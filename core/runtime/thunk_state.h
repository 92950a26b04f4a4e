// core/runtime/thunk_state.h: ThunkState, the saved state of every SDK replacement (guest
// callbacks, the CD replacements' words, the pad countdown, the BIOS card block, the scheduled
// CD completion), which savestates carry inside the game's extra section; and its self-test.
// Simulation thread, between fiber switches.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    THUNK_STATE_VERSION = 5,
    THUNK_STATE_BYTES = 172,
    THUNK_STATE_WORDS = 42, // the words after the version
};

// Version 5, little-endian. Older versions are prefixes: 1 = 96 bytes (to dma_callbacks; its
// cd_mode word is a flag, non-zero meaning mode 0xC8, else 0x80), 2 = 100 (setloc_sector),
// 3 = 104 (cd_streaming), 4 = 120 (the deferred-read and load-delay words).
struct __attribute__((packed)) ThunkState {
    uint32_t version;
    uint32_t cd_read_callback;
    uint32_t vsync_callback;
    uint32_t cd_mode;
    uint32_t xa_filter_file;
    uint32_t xa_filter_channel;
    uint32_t interrupt_callbacks[11];
    uint32_t dma_callbacks[7];
    uint32_t setloc_sector;
    uint32_t cd_streaming;
    uint32_t deferred_owed_vbls;
    uint32_t deferred_pending;
    uint32_t load_delay_budget;
    uint32_t load_open;
    uint32_t pad_countdown;
    uint8_t bios_card[28];
    uint32_t pad_countdown_start;
    uint32_t sched_record;
    uint32_t sched_vbl; // 0 = no scheduled completion
    uint64_t sched_position;
};
static_assert(offsetof(ThunkState, interrupt_callbacks) == 24, "interrupt callbacks at 24");
static_assert(offsetof(ThunkState, dma_callbacks) == 68, "DMA callbacks at 68");
static_assert(offsetof(ThunkState, setloc_sector) == 96, "setloc_sector at 96");
static_assert(offsetof(ThunkState, cd_streaming) == 100, "cd_streaming at 100");
static_assert(offsetof(ThunkState, pad_countdown) == 120, "pad_countdown at 120");
static_assert(offsetof(ThunkState, bios_card) == 124, "bios_card at 124");
static_assert(offsetof(ThunkState, pad_countdown_start) == 152, "countdown start at 152");
static_assert(offsetof(ThunkState, sched_position) == 164, "sched_position at 164");
static_assert(sizeof(ThunkState) == THUNK_STATE_BYTES, "ThunkState is 172 bytes");

// Fills the record (version 5) from the live state.
void thunk_state_save(ThunkState *out);
// The record size of a version: 96, 100, 104, 120, 172; 0 for any other version.
uint32_t thunk_state_size(uint32_t version);
// Restores the fields a record's version has (later fields cleared): 0, or -1 with nothing
// changed for a size below 96, a version outside 1..5 or a size below the version's size.
int thunk_state_load(const void *record, size_t size);
// The three words of the old game-extra versions: the two callbacks and a packed word (bit 0:
// CD mode 0xC8, else 0x80; bits 8-15 the filter file; bits 16-23 the filter channel).
void thunk_state_load_v3(uint32_t cd_callback, uint32_t vsync_callback, uint32_t packed);

// Saves, scrambles every field, saves, loads the first record and saves again: 1 when the two
// first records differ in every word after the version, the load succeeds and the third equals
// the first. Logs the result line (tag "savestate"). Leaves the live state as it found it when
// it passes.
int thunk_state_selftest(void);
// At the first ResetGraph: with TINDREL_THUNK_STATE_SELFTEST on, runs the self-test and ends
// the process (code 0 when it passed, 3 when not). Later calls do nothing.
void thunk_state_selftest_at_reset(void);
