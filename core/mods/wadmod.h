// core/mods/wadmod.h: the WAD overlay. The game keeps every level's data part and code-overlay
// part in one archive on the disc; this module keeps its own table of where each part lies,
// follows the CD position the game sets and, after every CD read, overwrites in guest RAM the
// sectors of a part that a custom level or a mod's asset root replaces. It also reads a level's
// stock data part straight from the disc image. Simulation thread.
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_levels.h"
#include <cstdint>

enum {
    WAD_LEVELS = KELTO_LEVELS,
    WAD_TOC_OFFSET = 72,
    WAD_FIRST_SECTOR = kelto_wad_info.first_sector
};
static const uint32_t WAD_SECTOR_BYTES = 2048;

// The --disc text; arms the table's load at the next read unless it is loaded from this text.
void wadmod_set_disc(const char *text);
// The absolute sector the next CD read begins at.
void wadmod_setloc(uint32_t sector);
// After a CD read of sectors into the guest destination dest: moves the cursor and serves the
// replaced sectors.
void wadmod_overlay_read(uint8_t *dest, uint32_t sectors);
uint32_t wadmod_get_read_sector(void);
void wadmod_set_read_sector(uint32_t sector);
// The stock data part of a level from the image: its size (buffer null), the size after filling
// buffer, or -1 (no table, no such part, capacity too small, a sector unreadable).
int32_t wadmod_read_level_data(int32_t level, void *buffer, uint32_t capacity);
// The level ids whose data part the WAD table of contents on the disc the --disc text names
// lists, in table order, at most capacity of them: their count, or -1 (the image cannot be
// resolved, opened or its header sector read; logged). Reads the image itself: works whether
// the overlay's table is loaded or not. Any thread.
int wadmod_disc_levels(const char *disc, int32_t *ids, int capacity);
// One sector's 2048 user bytes from the open image. 0 or -1.
int wadmod_read_sector(uint32_t sector, uint8_t *out);

// Closes the image and forgets the table, the text and the cursor (tests).
void wadmod_reset(void);
