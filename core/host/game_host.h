// core/host/game_host.h: what the host knows of the game it runs: its identity and the
// converters for level and cutscene names.
#pragma once

// "kelto-1": the configuration's [game.ID] table.
const char *kelto_game_id(void);
// The game's title as shown to users.
const char *kelto_game_title(void);
// "KLTV_506.13": the boot executable's name on the disc.
const char *kelto_disc_serial(void);
// Level and cutscene names or numbers to their ids; -1 when unknown.
int kelto_parse_level(const char *text);
int kelto_parse_cutscene(const char *text);
