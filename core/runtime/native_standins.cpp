// core/runtime/native_standins.cpp: the idle answers of the native renderer and its render
// paths for the GPU replacements and the game hooks (see native_services.h). Each owning
// subsystem replaces its lines under the same names.
#include "core/runtime/native_services.h"

// No native path isolates, so every packet of the ordering table is kept.
int render_path_isolating_for_ot(void)
{
    return 0;
}
int render_path_filter_prim(uint32_t)
{
    return 1;
}

void native_note_display_env(int, int, int, int) {}
void native_note_draw_env(int, int, int, int) {}
void fbsnap_note_draw_env(int, int, int, int, int, int, int) {}
void native_scene_set_drawenv_clear(int, int, int, int) {}

void moby_native_rank_begin(uint32_t) {}
void moby_native_rank_record(uint32_t, const uint32_t *, uint32_t) {}
void moby_native_rank_end(void) {}

void ui_sprite_native_drawotag_check(void) {}
void ui_sprite_native_drawotag_feed(void) {}
