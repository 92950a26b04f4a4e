// core/runtime/mods_standin.cpp: the mod system and the asset packs are still to come: no mod
// runs (the empty mod-set tag), no sound pack caches keys and no music override plays.
#include "core/runtime/mods_services.h"

const char *mods_modset_tag(void) { return ""; }
void sfxpack_reset_cache(void) {}
void sfxpack_invalidate_range(uint32_t spu_addr, uint32_t size) {}
void musicwav_set_volume(float gain) {}
int musicwav_start_track(int track, uint32_t sector) { return 0; }
int musicwav_start_named(const char *song, uint32_t sector) { return 0; }
void musicwav_stop(void) {}
void musicwav_pump_if_active(void) {}
void wadmod_setloc(uint32_t sector) {}
void wadmod_overlay_read(uint8_t *host_buffer, uint32_t sectors) {}
const char *custom_level_totals(int level, double *loop_seconds)
{
    if (loop_seconds) *loop_seconds = 0.0;
    return nullptr;
}
