// core/native/canon_path_ops.h: the render paths' entries the interpolation code calls, one
// table filled by each path at its init or bring-up. An entry left null is idle: the callers
// treat it as "nothing drawn, nothing recorded". Simulation thread only.
#pragma once
#include <cstdint>

struct CanonPathOps {
    // The guest addresses of the mobys drawn in the last canonical moby pass and their number;
    // 0 when that pass is 3 or more guest frames old.
    int32_t (*moby_native_drawn_list)(const uint32_t **list);
    // The hero path's per-frame record debugging at a canonical frame end.
    void (*player_recdbg_frame)(void);
};

// The table; its entries start null.
CanonPathOps &canon_path_ops(void);
// The drawn list through the table: 0 and an empty list while the entry is idle.
int32_t canon_drawn_list(const uint32_t **list);
