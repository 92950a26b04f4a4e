// tests/support/guest_fixture_portal.h: the portal path's guest records on the fixture kit's
// image: portal records and their destinations' sky records, the count and pointer table, the
// clip rectangle, the OT depth, yaw, pitch and camera angle words, and a fake RenderPortals that
// calls the three draw functions through a hook, as the game's dispatch would. Simulation
// thread, one test at a time.
#pragma once
#include <cstdint>
#include <vector>

struct CPUState;

struct GfPortalPoint {
    int32_t x, y, z;
};
// A portal record at addr: skybox, npts (written as given), levelId, the points.
void gf_portal(uint32_t addr, uint32_t skybox, int32_t npts, int32_t level,
               const std::vector<GfPortalPoint> &points);
// A destination's sky record: sector count and table, background and preview colours.
void gf_portal_sky(uint32_t addr, uint32_t count, uint32_t table, uint32_t background,
                   uint32_t preview);
// g_PortalCount and the six-entry pointer table (missing entries 0).
void gf_portal_table(uint32_t count, const std::vector<uint32_t> &portals);
// The clip rectangle words (each value in bits 16-31).
void gf_portal_clip(int16_t y0, int16_t y1, int16_t x0, int16_t x1);
void gf_portal_ot_depth(uint32_t value);
// The yaw and pitch words and the camera angle halfwords (+0x4c, +0x4e, +0x50).
void gf_portal_angles(int32_t yaw, int32_t pitch, int16_t c4c, int16_t c4e, int16_t c50);

// One draw the fake RenderPortals makes: the function, its a0, the clip rectangle it writes.
struct GfPortalCall {
    uint32_t fn;
    uint32_t a0;
    int16_t y0, y1, x0, x1;
};
typedef int (*GfPortalHook)(CPUState *cpu, uint32_t addr);
// Makes the fake RenderPortals (and the three draw functions, which each write one word to the
// primitive buffer) the game's; each call is offered to hook first (null: none), and runs the
// fake draw function when the hook declines.
void gf_portal_render_fn(const std::vector<GfPortalCall> &calls, GfPortalHook hook);
