// core/host/base/game_identity.h: the identity of the game this program runs, as the
// configuration, the disc side and the windows name it. Constant strings: any thread.
#pragma once

// "kelto-1": the configuration's [game.ID] table.
const char *kelto_game_id(void);
// The game's title as shown to users.
const char *kelto_game_title(void);
// "KLTV_506.13": the boot executable's name on the disc.
const char *kelto_disc_serial(void);
