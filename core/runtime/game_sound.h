// core/runtime/game_sound.h: the bridges between the SPU voices the game plays and the names
// of its sounds, which the sound packs use to replace sounds by name. They read the game's
// sound tables straight from guest RAM (address & 0x1FFFFF, every read kept inside RAM).
// Simulation thread.
#pragma once
#include <cstdint>

// The names of the sounds whose sample lies at spu_addr, in sound-number order, at most max:
// the count written. 0 while the game's sound tables are not set up.
int32_t kelto_voice_sound_names(uint32_t spu_addr, const char **names, int32_t max);
// The pitch word (1..0x3FFF, 4096 = 1.0) of voice 0..23 in the game's voice table, else 0.
uint32_t kelto_voice_pitch(uint32_t voice);
// The game's sound name of a pack key (exact, case-sensitive), else the key itself.
const char *kelto_sfx_alias(const char *key);
