// core/packs/mod_textures.h: the mods' own textures: PNGs named by a 16-bit texture id in an asset
// root's "textures/own", registered when the root is, and handed to the native renderer for the
// faces that select their id. Messages are logged under "mods". Registration runs on the thread
// that registers asset roots, lookups on the thread that builds the native scenes; a short lock
// keeps the two apart, and a replaced image that was drawn stays allocated for the run.
#pragma once
#include <cstdint>

// Stores a copy of width x height RGBA8 pixels (1..1024 a side) under id for owner (kept, not
// copied: it must live for the run; may be null). 0, or -1 when the entry or the copy cannot be
// allocated (the previous image stays).
int mod_texture_register(const char *owner, uint16_t id, const uint8_t *pixels, int width, int height);
// Registers every "<hex id>.png" of root's "textures/own" for owner: how many were registered.
int mod_textures_load_own(const char *root, const char *owner);
// The image registered under id and its size (either output may be null), or null (outputs left
// alone). Ids above 0xFFFF are never registered.
const uint8_t *mod_texture_for_draw(uint32_t id, int32_t *width, int32_t *height);
// Moves whenever a registered image is freed or replaced (the HD cache's owner generation).
uint32_t mod_texture_image_generation(void);
// Number of registered ids and of retained superseded images (tests).
int mod_texture_count(void);
int mod_texture_superseded_count(void);
// Frees every image and entry, superseded ones included, and forgets the notices (tests).
void mod_textures_reset_for_test(void);
