/* tindrel_game_structs.h: the game's own records that mods read through the guest() service,
 * with their guest addresses. */
#ifndef TINDREL_GAME_STRUCTS_H
#define TINDREL_GAME_STRUCTS_H
#include <stdint.h>

/* The hero record: its first three words are the hero's position. */
#define TD_GAME_HERO_ADDRESS 0x80078A58u
typedef struct TdGameHero {
    int32_t x, y, z;
} TdGameHero;

/* The game's 36 level ids run 10-15, 20-25, ... 60-65; id 65 is the free slot. */
#define TD_GAME_LEVEL_INDEX(id) (((id) % 10) + 6 * ((id) / 10) - 6)
#define TD_GAME_LEVEL_ID(index) (10 * ((index) / 6) + 10 + ((index) % 6))

#endif
