// core/runtime/savestate_internal.h: what the savestate files and the in-memory copies share:
// the game's table, the CD position words and the reference schedule's refusal.
#pragma once
#include "core/runtime/savestate.h"
#include <cstdint>

// The registered game table with every entry set. Never null.
const SavestateGameOps *savestate_game(void);
// The eight CD position words in file order: RefCore's six, then the streaming read's start
// sector and VBL that the CD replacements record.
void savestate_cd_words_get(uint32_t out[SAVESTATE_CD_WORDS]);
void savestate_cd_words_set(const uint32_t in[SAVESTATE_CD_WORDS]);
// 1 (with the refusal line naming what) while a reference schedule is loaded, else 0.
int savestate_schedule_refuses(const char *what);
