// core/mods/mod_present.h: the mods' per-present step, their present hooks and the draw service.
// The frame loop calls the step for every present; on a canonical present it drives the mods'
// tick. Texts queued with draw_text during a tick are drawn on every present until the next
// tick; texts queued by a present hook only in that present, on top. Both become overlay
// vertices for the native renderer, at most MOD_OVERLAY_VERTS a present. Simulation thread.
#pragma once
#include "core/host/base/containers.h"
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

struct PresentHookInfo;
typedef void (*ModPresentFunc)(const PresentHookInfo *info);

enum { MOD_OVERLAY_VERTS = 16384, MOD_TEXT_BYTES = 96 };

// The native renderer's 2D overlay vertex: window pixels, depth, RGBA8.
struct ModOverlayVertex {
    float x, y, z;
    uint32_t rgba;
};
static_assert(sizeof(ModOverlayVertex) == 16, "an overlay vertex is 16 bytes");

// Writes the vertices of one text into out (at most room); returns how many it wrote.
typedef int (*ModTextRenderer)(const char *text, float x, float y, float scale, uint32_t colour,
                               ModOverlayVertex *out, int room);

// A queued text; owner is the hook label when it was queued (may be null).
struct DrawTextItem {
    float x, y, scale;
    uint32_t colour;
    const char *owner;
    char text[MOD_TEXT_BYTES];
};

// The per-present step; tick_flag 1 when the game submitted a frame since the last call.
void mods_present_step(CPUState *cpu, int tick_flag);

// A hook row for owner (the owner's id text, or null); starts disabled when owner is a loaded
// mod that is not enabled. 0, or -1 (null function, no memory; logged).
int mod_present_hook_add(ModPresentFunc fn, const char *owner);
void mod_present_hooks_remove_owner(const char *owner);
void mod_present_hooks_set_owner_enabled(const char *owner, int enabled);
// Rows, and the enabled ones (tests and the overlay views).
size_t mod_present_hook_count(void);
size_t mod_present_hook_enabled_count(void);

// Queues a text (null or empty: ignored): into the present list inside a present hook, else
// into the tick list being filled.
void draw_text(float x, float y, float scale, uint32_t colour, const char *text);
void mod_draw_set_text_renderer(ModTextRenderer fn);
// Appends the vertices of list's texts (DrawTextItem) after the verts already in the overlay
// buffer, within the budget; the count afterwards.
int mod_draw_build_overlay(const ModVec *list, int verts);
// The overlay buffer the build writes (MOD_OVERLAY_VERTS vertices).
const ModOverlayVertex *mod_draw_overlay(void);
// The last present step's guest frame, alpha and tick flag (frame -1 before the first).
void mod_present_info(int32_t *frame, float *alpha, int32_t *tick);

// The mod tick counter (the first tick is 1).
uint32_t mods_tick_counter(void);
// Drops the hooks, the texts, the renderer and the counters (tests).
void mod_present_reset(void);
