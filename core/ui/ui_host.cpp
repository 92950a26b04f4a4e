// core/ui/ui_host.cpp: the program's table for core/ui and its idle entries.
#include "core/ui/ui_host.h"
#include "core/host/base/log.h"

static void idle_skip_to_level(int level)
{
    tindrel_logf(TD_LOG_INFO, "levelwarp", "no host: skip to level %d dropped", level);
}

static const UiHostOps IDLE = {idle_skip_to_level};
static UiHostOps s_ops = IDLE;

void ui_host_set_ops(const UiHostOps *ops)
{
    s_ops = IDLE;
    if (!ops) return;
    if (ops->kelto_skip_to_level) s_ops.kelto_skip_to_level = ops->kelto_skip_to_level;
}

const UiHostOps *ui_host(void) { return &s_ops; }
