// core/host/app/level_ops.h: this game's records for the content registry: the LevelApi (where
// the game enters a level, which level is ready, which object classes are loaded) and the nine
// GameOps (the free level slot, a level's data size, title, target totals and portal sky, warps,
// stock level data, levels by name), the two guest overrides they need (the free slot borrowing
// its donor's identity, portal name text with digits) and the snapshot of the stock target
// totals. Guest words only through the CPU context's callbacks; simulation thread.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

// Hand the records to the content registry. Main thread, before mods load.
void kelto_register_level_api(void);
void kelto_register_game_ops(void);
// Copies the three target tables once the boot executable is in guest RAM (once per run).
void kelto_capture_stock_level_totals(CPUState *cpu);

// The operations, in the GameOps table's order.
int32_t kelto_enter_free_slot(CPUState *cpu, int32_t donor);            // 65, or 0
int32_t kelto_repoint_free_slot(CPUState *cpu, int32_t donor);          // 0 or -1
int32_t kelto_set_level_data_size(CPUState *cpu, int32_t level, uint32_t size); // 0 or -1
int32_t kelto_level_by_name(const char *text);                          // id or -1
int32_t kelto_warp_to_level(CPUState *cpu, int32_t level);              // 0 or -1
int32_t kelto_read_level_data(int32_t level, void *buffer, uint32_t capacity); // size or -1
int32_t kelto_set_level_title(CPUState *cpu, int32_t level, const char *title); // 0 or -1
int32_t kelto_set_level_totals(CPUState *cpu, int32_t level, int32_t dragons, int32_t gems,
                               int32_t eggs);                           // bytes changed, or -1
int32_t kelto_set_portal_sky(CPUState *cpu, int32_t donor, const char *mod_dir, const char *stem,
                             int32_t active);                           // 0 or -1

// The LevelApi's readers.
int32_t kelto_current_level(CPUState *cpu);
int32_t kelto_list_loaded_classes(CPUState *cpu, uint16_t *out, int32_t capacity);

// The sky block of a level's .wad in memory: the block at byte 8's offset, five blocks on (each
// block starts with its size, counting itself). 1 with its offset and size when it holds its
// first word, a sector count n with 12 + 4n inside the block, and n offsets inside its content.
int kelto_sky_block_find(const uint8_t *wad, size_t size, uint32_t *offset, uint32_t *block_size);
// A custom level's sky block parked in the guest arena: 1 with the sector count, the guest
// address of the content and its first word; 0 when it cannot be parked (cached either way).
int kelto_portal_sky_park(const char *mod_dir, const char *stem, uint32_t *sectors, uint32_t *addr,
                          uint32_t *first_word);

// Forgets the slot, snapshot, caches, claims and installed overrides (tests).
void kelto_level_ops_reset(void);
