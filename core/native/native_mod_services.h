// core/native/native_mod_services.h: what the native renderer uses of the mod system and the
// asset packs (materials and texture packs), as the table the program registers once at boot.
// Without a table, or for a null entry, no material applies, every texture-pack query answers
// "none" and the packs' hooks do nothing. Simulation thread, except where an entry says so.
#pragma once
#include <cstdint>

struct NativeModServices {
    // Materials: a new scene's per-frame instances; the material of a draw tag or -1.
    void (*material_instances_begin_frame)(void);
    int (*material_resolve_draw)(uint32_t tag);
    // Texture packs: start-up, and the VRAM changes the mirror applied (clipped rectangles; the
    // load's source pitch is src_w pixels).
    void (*texpack_init)(void);
    void (*texpack_on_load_locked)(int x, int y, int w, int h, const uint16_t *pixels, int src_w);
    void (*texpack_on_move_locked)(int sx, int sy, int w, int h, int dx, int dy);
    void (*texpack_on_clear_locked)(int x, int y, int w, int h);
};
// Copies the table; null entries (or a null table) take the idle answers.
void native_mod_services_set_ops(const NativeModServices *ops);
// The registered table with every entry set. Never null.
const NativeModServices *native_mod_services(void);
