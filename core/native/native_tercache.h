// core/native/native_tercache.h: what the native renderer uses of the retained terrain cache
// (the terrain GPU cache of the world render paths), as the table the program registers once
// at boot. Without a table, or for a null entry, the cache is off: init leaves it off, it is
// never enabled or selected, its state is "off" (nonempty -1, kind 0), the census counts
// nothing, the dumps write nothing, and draw, select and the arena service do nothing.
// Display-owner thread, except the headless arena service (the host's thread).
#pragma once
#include "core/native/native_layout.h"
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct OpsIdleList;

struct TercacheOps {
    // Bring-up and shutdown: init builds the cache's pipelines and arenas, 1 when the cache is
    // on; shutdown tears it down; enabled: initialised and on.
    int (*tercache_init)(rhi_device *dev);
    void (*tercache_shutdown)(rhi_device *dev);
    int (*tercache_enabled)(void);
    // Per frame: the arena service (right after a frame began; once per host frame headless)
    // and the selection of the draw state for a scene stamp.
    void (*tercache_level_arenas)(void);
    void (*tercache_select_state)(uint32_t stamp);
    // The selected state: selected (non-zero), nonempty (-1 off, 0 none or empty, 1), kind
    // (1 ring, 2 live, 3 staged, 0 none).
    int (*tercache_state_selected)(void);
    int (*tercache_state_nonempty)(void);
    int (*tercache_state_kind)(void);
    // Diagnostics: the census of the selected state's sector entries (outputs zeroed first),
    // its valid sector entries as " index:flags", its camera and fog (the length written).
    void (*tercache_sector_census)(int32_t *valid, int32_t *flag2, int32_t *flag4,
                                   int32_t *flag0x200, int32_t bins[8]);
    void (*tercache_dump_sectors)(char *buffer, int32_t size);
    int32_t (*tercache_dump_camera)(char *buffer, int32_t size);
    // Draws one pass kind inside the caller's open pass: 0 main, 1-3 the blend classes, 4 the
    // hole fill, 5 the depth pre-pass, 6 the key cache; the layout block, the VRAM image, the
    // key targets (or null) and the stencil flag of the main and hole-fill passes.
    void (*tercache_draw)(uint32_t kind, const NativeLayoutParams *block, rhi_texture *vram,
                          rhi_texture *key1, rhi_texture *key2, int stencil);
};
// Copies the table; null entries (or a null table) take the idle answers.
void native_tercache_set_ops(const TercacheOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void native_tercache_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const TercacheOps *native_tercache(void);
