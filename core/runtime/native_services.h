// core/runtime/native_services.h: what the GPU replacements and the game hooks tell or ask the
// native renderer and its render paths, as the table the native renderer registers once at
// boot. Without a table (no native renderer yet), or for a null entry, the answers are those of
// an idle renderer: no path isolates, nothing is ranked or noted. Simulation thread.
#pragma once
#include <cstdint>

struct OpsIdleList;

struct NativeServices {
    // Render-path registry: whether an isolating native path is active, and whether a drawing
    // packet at a guest address is kept (1 unless a native path already drew it).
    int (*render_path_isolating_for_ot)(void);
    int (*render_path_filter_prim)(uint32_t guest_addr);

    // The game's display and drawing areas, an off-screen drawing area for the framebuffer
    // snapshots, and the drawing environment's background clear for the scene.
    void (*native_note_display_env)(int x, int y, int w, int h);
    void (*native_note_draw_env)(int x, int y, int w, int h);
    void (*fbsnap_note_draw_env)(int x, int y, int w, int h, int ofs_x, int ofs_y, int isbg);
    void (*native_scene_set_drawenv_clear)(int isbg, int r, int g, int b);

    // Object ranking: one capture per DrawOTag call; each walked polygon packet is recorded.
    void (*moby_native_rank_begin)(uint32_t frame);
    void (*moby_native_rank_record)(uint32_t code, const uint32_t *payload, uint32_t bytes);
    void (*moby_native_rank_end)(void);

    // UI-sprite observers run at the start of every DrawOTag call: the stale check, then the
    // feed.
    void (*ui_sprite_native_drawotag_check)(void);
    void (*ui_sprite_native_drawotag_feed)(void);
};
// Copies the table; null entries (or a null table) take the idle answers.
void native_services_set_ops(const NativeServices *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void native_services_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const NativeServices *native_services(void);
