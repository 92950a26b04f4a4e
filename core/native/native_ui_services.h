// core/native/native_ui_services.h: what the native renderer and the render paths use of the
// in-game overlays and developer tools, as the table the program registers once at boot.
// Without a table, or for a null entry, the level table has no rows. Simulation thread.
#pragma once
#include <cstddef>
#include <cstdint>

// One row of the level warp's table of levels.
struct NativeLevelRow {
    const char *slug;
    const char *title;
    int32_t level_id;
};

struct NativeUiServices {
    // The level warp's table of levels and its row count.
    const NativeLevelRow *(*levelwarp_level_table)(size_t *out_count);
};
// Copies the table; null entries (or a null table) take the idle answers.
void native_ui_services_set_ops(const NativeUiServices *ops);
// The registered table with every entry set. Never null.
const NativeUiServices *native_ui_services(void);
