// core/ui/cheats.h: the game's own two cheats (99 lives; every level visited and every homeworld
// unlocked), applied by writing the guest words the game's cheat codes write. Armed from
// --cheats (re-applied after every visit to the title screen) or queued by the two settings
// rows' buttons; the names and the --cheats check are in core/ui/names/cheat_names.h. The
// feature module "cheats"; simulation thread (the settings rows on the menus' thread).
#pragma once
#include "core/ui/names/cheat_names.h"
#include <cstddef>

struct HostOptions;

// Clears the masks, sets the re-arm flag, adds the two settings rows and arms the cheats the
// options' --cheats text names (a text that does not parse arms nothing), logging each one.
void cheats_init(const HostOptions *opts);
// Once per game tick (nothing while run-ahead speculates).
void cheats_tick(void);
// The rows' setter: queues the cheat of key ("cheat_99_lives", "cheat_unlock_all_levels"); 0,
// or -1 for any other key.
int cheats_button_press(const char *key);
// The rows' status: "queued", "not in a level", "applied" or "".
void cheats_button_status(const char *key, char *buf, size_t size);
// 1 while the last tick was in a level.
int cheats_in_level(void);
