// core/host/settings/config_internal.h: what the configuration's resolver and its [saved] writer share.
#pragma once

// Empties the [saved] store without saving.
void config_saved_reset(void);
// Loads one value of the save target's own [saved] table into the store (at most 64 kept).
void config_saved_load(const char *key, const char *value);
