// core/runtime/savestate.h: savestate files (the whole machine at a VBL boundary: CPU context,
// RAM, scratchpad, VRAM, SPU state and RAM, the CD position words, the game's extra state, the
// mods' arena and the mod-set tag) and the in-memory machine copies of rewind and run-ahead.
// Everything runs on the simulation thread between fiber switches, while the game fiber waits.
// Every refusal of a load leaves the running machine untouched; messages go under "savestate".
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct OpsIdleList;

enum : uint32_t {
    SAVESTATE_MAGIC = 0x31765354u, // "TSv1" read as a little-endian u32
    SAVESTATE_VERSION = 3,
    SAVESTATE_ABI = 8,
    SAVESTATE_HEADER_BYTES = 100,
    SAVESTATE_SLOTS = 10,
    SAVESTATE_PATH_BYTES = 1280,
    SAVESTATE_CPU_BYTES = 528,
    SAVESTATE_CD_WORDS = 8,
    // Bounds on the sizes a file gives for its variable sections, checked before anything is
    // allocated.
    SAVESTATE_GAME_EXTRA_MAX = 4096,
    SAVESTATE_TAG_MAX = 1023,
    SAVESTATE_ARENA_MAX = (8u << 20) + 12u + 92u * 8192u, // the arena's 8 MiB and 8192 ledger rows
};

// The header, little-endian, zero-filled before the fields are set.
struct StateFileHeader {
    uint32_t magic;
    uint32_t version;
    char identity[32]; // 30 lowercase hex digits, then two zero bytes
    uint32_t frame;
    uint32_t cpu_size, ram_size, scratch_size, vram_size;
    uint32_t vbl;
    uint32_t spu_size, spumem_size, cd_size;
    uint32_t game_extra_size, tag_length, arena_size;
    uint8_t reserved[12];
};
static_assert(offsetof(StateFileHeader, frame) == 40, "frame at 40");
static_assert(offsetof(StateFileHeader, vbl) == 60, "VBL counter at 60");
static_assert(offsetof(StateFileHeader, game_extra_size) == 76, "game-extra size at 76");
static_assert(offsetof(StateFileHeader, reserved) == 88, "reserved at 88");
static_assert(sizeof(StateFileHeader) == SAVESTATE_HEADER_BYTES, "the header is 100 bytes");

// ---- The game's side, as the table the program registers once at boot ----
// Without a table, or for a null entry: no game-extra section (size 0), nothing after a load.
struct SavestateGameOps {
    uint32_t (*kelto_game_extra_size)(void);
    // Fills the section (kelto_game_extra_size bytes); reads a section of n bytes.
    void (*kelto_save_game_extra)(uint8_t *section);
    void (*kelto_load_game_extra)(const uint8_t *section, uint32_t n);
    // After any load (file or snapshot): the game's own follow-up (its compiled overlay).
    void (*kelto_after_state_load)(CPUState *cpu);
};
// Copies the table; null entries (or a null table) take the answers above.
void savestate_set_game_ops(const SavestateGameOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void savestate_game_idle_entries(OpsIdleList *out);

// ---- Files ----

// The states directory ("states" through the paths module, created on demand) into buf: 0, or
// -1 (logged) when it cannot be had.
int savestate_dir(char *buf, size_t capacity);
// Slot N's path "<dir>/slotN.state" into out (SAVESTATE_PATH_BYTES): 0, or -1 (logged) for a
// slot above 9, a states directory that cannot be had, or a path that does not fit.
int savestate_slot_path(uint32_t slot, char out[SAVESTATE_PATH_BYTES]);
// 1 when the slot's path can be formed and names an existing regular file, else 0.
int savestate_slot_exists(uint32_t slot);
// This build's identity field (the module's stamps and the state ABI, hashed).
void savestate_identity(char out[32]);

// Writes the machine to path through a temporary file renamed over it, so a failed or killed
// save keeps the old file: 0, or -1 (logged).
int savestate_save_file(const char *path, CPUState *cpu, uint32_t frame);
int savestate_save_slot(uint32_t slot, CPUState *cpu, uint32_t frame);
// Checks the whole file, then restores the machine: 0 with the saved frame through out_frame
// (when given), or -1 with nothing changed (logged). The caller sets its frame counter. A file
// held still has RAM, VRAM and SPU RAM read straight into place once everything else is read
// and checked; should such a read fail even so (a disk error), -1 comes with a line that the
// machine holds part of the state.
int savestate_load_file(const char *path, CPUState *cpu, uint32_t *out_frame);
// As savestate_load_file; an empty slot is -1 with an info line.
int savestate_load_slot(uint32_t slot, CPUState *cpu, uint32_t *out_frame);
// The same checks and restore over a whole file held in memory (name used in messages).
int savestate_load_bytes(const char *name, const uint8_t *bytes, size_t size, CPUState *cpu,
                         uint32_t *out_frame);

// 0 when a restore may replace the live CPU state: the game must wait at the return address
// and stack pointer it waited at when the state was taken (the compiled code's return chain
// is not part of a state). Else -1 with the refusal line naming what (the path, or the kind
// of in-memory load).
int savestate_check_waits(const char *what, const uint8_t saved_cpu[SAVESTATE_CPU_BYTES],
                          const CPUState *live);

// ---- In-memory copies (rewind, run-ahead, stress) ----

struct StateSnapshot;
// A new snapshot with its fixed buffers, not yet valid; null when an allocation fails.
StateSnapshot *savestate_mem_new(void);
void savestate_mem_free(StateSnapshot *s); // null is ignored
// Touches up to budget more bytes of a new snapshot's large buffers, so its first capture does
// not stall on the pages' first use: 1 once every byte has been touched, else 0.
int savestate_mem_prepare(StateSnapshot *s, size_t budget);
// 1 after a completed capture.
int savestate_mem_valid(const StateSnapshot *s);
uint32_t savestate_mem_frame(const StateSnapshot *s);
// Captures the machine: 0, or -1 (the snapshot is then not valid).
int savestate_mem_save(StateSnapshot *s, CPUState *cpu, uint32_t frame);
// Restores a valid snapshot: 0 with its frame through out_frame, or -1 with nothing changed
// (refused under a reference schedule or where the game now waits elsewhere). A speculative
// restore keeps sound sources playing and notifies nobody; the others run the game's
// after-load hook and notify the discontinuity subscribers.
int savestate_mem_load(StateSnapshot *s, CPUState *cpu, uint32_t *out_frame, int speculative);
