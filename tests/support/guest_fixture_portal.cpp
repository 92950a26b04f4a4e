// tests/support/guest_fixture_portal.cpp: the portal path's records on the fixture image.
#include "tests/support/guest_fixture_portal.h"
#include "core/native/paths/portal/path_portal.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"

namespace {

// Writes the portal path's records and globals, and replaces the game's portal render functions
// with fakes. gf_portal_render_fn stores a call list and a hook, then registers the fakes. When
// the render function runs, fake_render goes through the list, setting the clip rectangle and a0
// for each call before its draw. A draw the hook doesn't take leaves its function address at the
// primitive cursor, so guest memory shows which draws ran and in what order.
std::vector<GfPortalCall> s_calls;
GfPortalHook s_hook;

void fake_draw(CPUState *, uint32_t addr)
{
    const uint32_t cursor = gf_read32(PORTAL_PRIM_POINTER);
    // A zero cursor means no buffer is set, so nothing is recorded.
    if (cursor) {
        gf_write32(cursor, addr);
        gf_write32(PORTAL_PRIM_POINTER, cursor + 4u);
    }
}

void fake_render(CPUState *cpu, uint32_t)
{
    for (const GfPortalCall &c : s_calls) {
        gf_portal_clip(c.y0, c.y1, c.x0, c.x1);
        cpu->gpr[4] = c.a0;
        // The hook gets the first go and returns true when it has handled the draw; an empty hook
        // or a false result falls back to the address marker.
        if (!s_hook || !s_hook(cpu, c.fn)) fake_draw(cpu, c.fn);
    }
}

} // namespace

// npts is written as given, apart from points.size(), so a record can claim another count than it
// holds. Points take 12 bytes from offset 32, the second at addr + 44.
void gf_portal(uint32_t addr, uint32_t skybox, int32_t npts, int32_t level,
               const std::vector<GfPortalPoint> &points)
{
    gf_write32(addr, skybox);
    gf_write32(addr + 4u, (uint32_t)npts);
    gf_write32(addr + 28u, (uint32_t)level);
    for (size_t i = 0; i < points.size(); i++) {
        const uint32_t at = addr + 32u + 12u * (uint32_t)i;
        gf_write32(at, (uint32_t)points[i].x);
        gf_write32(at + 4u, (uint32_t)points[i].y);
        gf_write32(at + 8u, (uint32_t)points[i].z);
    }
}

void gf_portal_sky(uint32_t addr, uint32_t count, uint32_t table, uint32_t background,
                   uint32_t preview)
{
    gf_write32(addr, count);
    gf_write32(addr + 4u, table);
    gf_write32(addr + 16u, background);
    gf_write32(addr + 24u, preview);
}

void gf_portal_table(uint32_t count, const std::vector<uint32_t> &portals)
{
    gf_write32(PORTAL_COUNT_WORD, count);
    // Every slot is written, so entries from an earlier test become 0; portals past the table's
    // size are left out.
    for (uint32_t i = 0; i < (uint32_t)PORTAL_TABLE_SIZE; i++)
        gf_write32(PORTAL_TABLE + 4u * i, i < portals.size() ? portals[i] : 0u);
}

void gf_portal_clip(int16_t y0, int16_t y1, int16_t x0, int16_t x1)
{
    const int16_t v[4] = {y0, y1, x0, x1};
    // Each edge sits in the high half of its word with the low half 0: 240 is stored as
    // 0x00F00000.
    for (uint32_t i = 0; i < 4; i++)
        gf_write32(PORTAL_CLIP_RECT + 4u * i, (uint32_t)(uint16_t)v[i] << 16);
}

void gf_portal_ot_depth(uint32_t value)
{
    gf_write32(PORTAL_OT_DEPTH, value);
}

void gf_portal_angles(int32_t yaw, int32_t pitch, int16_t c4c, int16_t c4e, int16_t c50)
{
    gf_write32(PORTAL_YAW, (uint32_t)yaw);
    gf_write32(PORTAL_PITCH, (uint32_t)pitch);
    gf_write32(PORTAL_CAMERA_ANGLES, (uint32_t)(uint16_t)c4c | (uint32_t)(uint16_t)c4e << 16);
    // The third angle shares its word with another half-word, which is read first and written back
    // unchanged.
    const uint32_t w = gf_read32(PORTAL_CAMERA_ANGLES + 4u);
    gf_write32(PORTAL_CAMERA_ANGLES + 4u, (w & 0xFFFF0000u) | (uint16_t)c50);
}

void gf_portal_render_fn(const std::vector<GfPortalCall> &calls, GfPortalHook hook)
{
    s_calls = calls;
    s_hook = hook;
    gf_fake_function(PORTAL_RENDER_FN, fake_render);
    gf_fake_function(PORTAL_CLOSE_FN, fake_draw);
    gf_fake_function(PORTAL_SECONDARY_FN, fake_draw);
    gf_fake_function(PORTAL_BLENDED_FN, fake_draw);
}
