// core/ui/names/cheat_names.h: the names of the game's own two cheats and the --cheats check.
#pragma once

// CheatMask bits.
enum { CHEAT_99_LIVES = 1, CHEAT_UNLOCK_ALL_LEVELS = 2 };

// Reads a list of cheat names separated by commas and blanks (case ignored, "-" read as "_")
// into *out_mask. 0, or -1 after printing the unknown name and the valid names to stderr.
int cheats_parse(const char *text, unsigned *out_mask);
// The command-line check of --cheats: 0 when the text names at least one cheat, else -1 after
// printing one "tindrel: --cheats: ..." line and the valid names to stderr.
int cheats_option(const char *text);
// "valid --cheats names:" and one line per cheat (name, description), to stderr.
void cheats_print_names(void);
