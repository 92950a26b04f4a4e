// core/native/native_ui_services.cpp: the idle table of the overlays' services and its
// registration.
#include "core/native/native_ui_services.h"

static const NativeLevelRow *no_levels(size_t *out_count)
{
    if (out_count) *out_count = 0;
    return nullptr;
}

static const NativeUiServices IDLE = {
    .levelwarp_level_table = no_levels,
};
static NativeUiServices s_ops = IDLE; // written at boot, before the simulation starts

void native_ui_services_set_ops(const NativeUiServices *ops)
{
    s_ops = IDLE;
    if (ops && ops->levelwarp_level_table) s_ops.levelwarp_level_table = ops->levelwarp_level_table;
}

const NativeUiServices *native_ui_services(void)
{
    return &s_ops;
}
