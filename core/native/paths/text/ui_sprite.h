// core/native/paths/text/ui_sprite.h: the game's 2D interface drawn natively ("ui_sprite_native").
// The hook on the game's primitive-add routine classifies each interface primitive and queues a
// claim on it (address, identity, first vertex); DrawOTag, the canonical frame and the scene
// close release the queue: each claimed primitive is read again and turned into 2D triangles of
// the native scene, ranked by its place in the game's ordering-table chains. The hook on the
// screen-clear routine passes its fade colour on; a check at DrawOTag counts primitives changed
// after their release, and the frame end keeps a retained backdrop for a title drawn without
// clearing. The dormant text-sprite feature feeds the sprites a text routine appends. All of it
// runs on the simulation thread (the hooks on the game fiber); nothing locks.
#pragma once
#include <cstdint>

struct CPUState;
struct FeatureHook;
struct HostOptions;

enum : uint32_t {
    UI_SPRITE_QUEUE_MAX = 2048,
    UI_SPRITE_FED_MAX = 2048,
    UI_SPRITE_RANK_MAX = 16384,
    UI_SPRITE_WALK_MAX = 16384,
    UI_SPRITE_PRIMS_MAX = 4096,
};

// Claim types, by the primitive's code byte.
enum UiClaimType : uint8_t {
    UI_CLAIM_FT4 = 0,    // textured quad 0x2C / 0x2E
    UI_CLAIM_PANEL = 1,  // the backdrop panel
    UI_CLAIM_MODE = 2,   // draw mode 0xE1
    UI_CLAIM_F4 = 3,     // flat quad 0x28
    UI_CLAIM_F4_SEMI = 4, // semi-transparent flat quad 0x2A outside the clear routine
    UI_CLAIM_LINE_G = 5, // shaded line 0x50
    UI_CLAIM_SPRT = 6,   // sprite 0x64..0x67
    UI_CLAIM_POLY_G = 7, // shaded polygon
    UI_CLAIM_LINE_F = 8, // flat line 0x40 / 0x41
};

// The totals the census prints.
struct UiSpriteStats {
    uint32_t fed, sprites, mutated, lost, verified, stale, refused;
    uint32_t canon_releases, close_releases, border_dropped, fade;
    uint32_t splits;
    uint32_t last_chain, last_ranked; // of the latest release
};

// ---- The "ui_sprite_native" row ----

// The hook list from the binding: the two primitive-add routines and the clear routine, each
// only when its address is non-zero, ended by a zero row. Lives for the run.
const FeatureHook *ui_sprite_native_hooks(void);
// With the binding's retained-backdrop flag: the scene's latch hold and the exit line.
void ui_sprite_native_init(const HostOptions *opts);
// 0 when the native renderer does not own the display or the hook is busy (the game's routine
// then runs as usual); else the primitive at a0 is claimed and the game's routine run here: 1.
int ui_sprite_native_hook(CPUState *cpu, uint32_t addr);
int ui_sprite_native_clear_hook(CPUState *cpu, uint32_t addr);
// Releases the first count claims (callers pass the whole queue).
void ui_sprite_native_feed(uint32_t count);
// DrawOTag's two observers, in this order, before the table is walked.
void ui_sprite_native_drawotag_check(void);
void ui_sprite_native_drawotag_feed(void);
// The frame end's retained-backdrop check.
void ui_sprite_native_backdrop_check(void);
// FNV-1a over the length byte and the nine words at +4..+36 (the link left out).
uint32_t ui_sprite_prim_hash(CPUState *cpu, uint32_t prim);
// Feed one primitive at once (the text-sprite feature).
void ui_sprite_native_feed_sprt(CPUState *cpu, uint32_t prim, uint32_t tpage);
void ui_sprite_native_feed_ft4(CPUState *cpu, uint32_t prim);

// ---- The dormant text-sprite feature (not in the built-in list) ----

// One hook per non-zero text routine of the binding, with its condition; zero-terminated.
const FeatureHook *text_sprt_native_hooks(void);
void text_sprt_native_init(const HostOptions *opts);
int text_sprt_native_hook(CPUState *cpu, uint32_t addr);

// ---- Readers and tests ----

UiSpriteStats ui_sprite_stats(void);
uint32_t ui_sprite_queue_length(void);
// The current texture page (11 bits) and blend code from the last draw mode.
void ui_sprite_draw_mode(uint32_t *tpage, uint32_t *abr);
// Back to a fresh process: queue, tables, counters, saved context, switches.
void ui_sprite_reset_for_test(void);
