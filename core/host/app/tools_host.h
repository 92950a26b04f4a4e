// core/host/app/tools_host.h: the developer tools of core/ui wired into the run: the fill-tag
// picker's keys and inspector, the glitch marks' key, and their entries of the renderer's
// ui services.
#pragma once
#include <cstdint>

struct OverlayOps;
struct FillPickTarget;

// Fills the overlay table's picker and glitch-mark entries and hands the developer overlay the
// picker's query and inspector. Boot, before the table is installed.
void tools_host_fill_overlay(OverlayOps *ops);
// The ui services' view of the picker's target: level, sector and face (1), or 0 without one.
int tools_host_fillpick_target(uint32_t *level, int32_t *sector, int32_t *face);
// The first game tick: TINDREL_FILLPICK and TINDREL_FILLPICK_PREVIEW.
void tools_host_first_tick(void);
