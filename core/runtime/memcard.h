// core/runtime/memcard.h: the two memory-card slots, each backed by a 128 KiB card image
// ("card1.mcr", "card2.mcr") with a ".modset" sidecar holding the mod-set tag of the run that
// last wrote it. Images load on first use, are created when missing, and are written back
// whole (to a temporary file renamed over the card) after every change. Simulation thread.
#pragma once
#include <cstdint>

enum {
    MEMCARD_BYTES = 131072,    // 16 blocks of 8192 bytes, 1024 frames of 128 bytes
    MEMCARD_BLOCK_BYTES = 8192,
    MEMCARD_FRAME_BYTES = 128,
    MEMCARD_FRAMES = 1024,
    MEMCARD_NAME_MAX = 20,
};

// The SDK's card results.
enum {
    MEMCARD_DONE = 0,
    MEMCARD_NO_CARD = 1,
    MEMCARD_NEW_CARD = 3,
    MEMCARD_NOT_FORMATTED = 4,
    MEMCARD_NO_FILE = 5,       // also a range outside the file or a damaged block chain
    MEMCARD_FILE_EXISTS = 6,
    MEMCARD_NO_SPACE = 7,
};

// ---- Set-up from the options (boot), before memcard_check_tags_at_boot ----
// The card directory override; null or "" clears it.
void memcard_set_dir(const char *dir);
// Explicit image paths (null or "" = none); each given path also inserts its card.
void memcard_set_paths(const char *path1, const char *path2);
// Inserts or removes card 0 or 1 (other slots are ignored). Both start inserted.
void memcard_set_inserted(int slot, int inserted);
void memcard_set_adopt(int adopt);
void memcard_set_provision_unformatted(int unformatted);
// A run that must leave the player's cards alone (a movie replay, a run the virtual gamepad
// plays; call before memcard_check_tags_at_boot): each card is copied, with its sidecar, into a
// scratch folder of the cache ("replay-cards/<pid>") when it is first claimed, and the copy is
// what the run reads and writes, so the player's cards never change. run names the run in the
// log ("replay"); null turns the copies off.
void memcard_set_scratch(const char *run);
// For each inserted card: claims it (its lock beside the image, "<image>.lock", or the replay's
// copy), then, when its image exists, the load-time mod-set tag check (once). A card whose lock
// another running program holds is read-only for this run (said in the log): it loads, and
// every save to it is refused (the game is told there is no card) before the card changes.
void memcard_check_tags_at_boot(void);
// Raised by the frame loop while run-ahead speculates: changes stay in memory, no file is
// written.
void memcard_set_speculating(int on);
// Back to a fresh process: nothing loaded, locks released, both cards inserted, no overrides
// (tests).
void memcard_reset(void);

// ---- The SDK's card library (channel: bit 4 selects the slot) ----
void memcard_sdk_init(void);
void memcard_sdk_stop(void);
// 1 for an inserted card (result in the sync record), 0 for an empty slot (result 1).
int memcard_sdk_exist(int channel);
int memcard_sdk_accept(int channel);
// The result code. buf may be null (refused as out of range); count and offset in bytes.
int memcard_sdk_read_file(int channel, const char *name, uint8_t *buf, int32_t offset,
                          int32_t count);
int memcard_sdk_write_file(int channel, const char *name, const uint8_t *buf, int32_t offset,
                           int32_t count);
int memcard_sdk_create_file(int channel, const char *name, int32_t blocks);
int memcard_sdk_format(int channel);
// The last command (1 exist, 2 accept, 3 read, 4 write) and its result, each written only when
// there is one; returns the done flag (-1 before any command).
int memcard_sdk_sync(int channel, int32_t *cmd, int32_t *result);

// ---- The BIOS's frame access (port 0 or 1, or the 0x00/0x10 channel form) ----
int memcard_card_present(int port);
// 0 after copying frame 0..1023 out of / into the card; -1 for an empty slot, a null buffer
// or a frame above 1023. A write flushes the card.
int memcard_read_frame(int port, uint32_t frame, uint8_t out[MEMCARD_FRAME_BYTES]);
int memcard_write_frame(int port, uint32_t frame, const uint8_t in[MEMCARD_FRAME_BYTES]);

// The slot's image in memory after making it ready (null for an empty slot); tests and tools.
const uint8_t *memcard_image(int slot);
