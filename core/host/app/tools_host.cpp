// core/host/app/tools_host.cpp: the picker's and the glitch marks' keys and start switches.
#include "core/host/app/tools_host.h"
#include "core/host/app/overlay.h"
#include "core/host/base/env_switches.h"
#include "core/ui/devui.h"
#include "core/ui/fillpick.h"
#include "core/ui/glitch_mark.h"

// 1 fill, 0 no fill, -1 clear; 2 undo; 3 the preview flipped.
static void fillpick_mark(int verdict)
{
    // Undo and the preview flip are commands, not verdicts, so they are taken out before anything
    // is recorded.
    if (verdict == 2) fillpick_undo();
    else if (verdict == 3) fillpick_set_preview(!fillpick_preview_active());
    else fillpick_record_verdict(verdict);
}

void tools_host_fill_overlay(OverlayOps *ops)
{
    ops->fillpick_active = fillpick_enabled;
    ops->fillpick_toggle = fillpick_toggle;
    ops->fillpick_mark = fillpick_mark;
    ops->glitch_mark_request = glitch_mark_request;
    // The same query serves the key table and the developer overlay, so both see one state.
    devui_set_fillpick_query(fillpick_enabled);
    devui_set_fillpick_draw(fillpick_draw_inspector);
}

int tools_host_fillpick_target(uint32_t *level, int32_t *sector, int32_t *face)
{
    FillPickTarget t;
    // Without a target the outputs stay untouched; with one, each null pointer is simply skipped.
    if (!fillpick_get_target(&t)) return 0;
    if (level) *level = t.level;
    if (sector) *sector = t.sector;
    if (face) *face = t.face;
    return 1;
}

void tools_host_first_tick(void)
{
    // The switches only turn things on; an unset one leaves the current state alone.
    if (env_switch_on(ENV_FILLPICK)) fillpick_set_enabled(1);
    if (env_switch_on(ENV_FILLPICK_PREVIEW)) fillpick_set_preview(1);
}
