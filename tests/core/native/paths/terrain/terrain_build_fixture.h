// The frame-build tests' level: an identity camera at world/16 (0, 1000, 1000) with OFX 256,
// OFY 120, H 256 (view = (1000 - y, 1000 - z, x)), an LOD word giving the threshold L = 4000,
// no cull word, and sectors whose centre lies on the view axis at a chosen depth, with grids of
// front-facing LP and HP quads.
#pragma once
#include "core/native/game_profile.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include <cstdint>
#include <vector>

enum : int32_t { TB_THRESHOLD = 4000 };

inline void tb_level(void)
{
    const GameProfile &gp = game_profile();
    const int16_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    const int32_t pos[3] = {0, 1000 * 16, 1000 * 16};
    gf_camera(id, id, pos, 0);
    gf_gte_screen(256 << 16, 120 << 16, 256);
    gf_write32(gp.terrain_lod_distance, (uint32_t)TB_THRESHOLD << 4);
    gf_write32(gp.terrain_cull_distance, 0);
}

// An n x n grid of vertices spanning 20 units a step around the view axis, at depth offset dz
// from the origin (the origin lies 50 units before the centre). shift moves every vertex.
inline std::vector<GfTerrainVertex> tb_grid(uint32_t n, uint32_t shift = 0)
{
    std::vector<GfTerrainVertex> v;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = 0; j < n; j++)
            v.push_back({50 + shift, 100 - 20 * j, 100 - 20 * i});
    return v;
}

// count quads over the grid's cells, cycling through them again when count exceeds them.
inline std::vector<uint32_t> tb_quads(uint32_t n, uint32_t count)
{
    std::vector<uint32_t> q;
    const uint32_t cells = (n - 1) * (n - 1);
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t c = k % cells, a = (c / (n - 1)) * n + c % (n - 1);
        q.insert(q.end(), {a, a + 1, a + n, a + n + 1});
    }
    return q;
}

// A sector centred at depth cbin with the radius, lp and hp quads on n x n grids, the flags
// (0x2000 no LP, 0x4000 no HP, 0x8000 forced LP).
inline GfTerrainSector tb_sector(uint32_t cbin, uint32_t radius, uint32_t lp, uint32_t hp,
                                 uint32_t flags = 0, uint32_t n = 6, uint32_t shift = 0)
{
    GfTerrainSector s = {};
    s.centre_x = cbin;
    s.centre_y = s.centre_z = 1000;
    s.radius = radius;
    s.flags = flags;
    s.origin_x = cbin - 50;
    s.origin_y = s.origin_z = 1000 - 50;
    s.hp_offset_words = -1;
    if (lp) {
        s.lp_vertices = tb_grid(n, shift);
        s.lp_colours = {0x102030u, 0x405060u};
        const std::vector<uint32_t> q = tb_quads(n, lp);
        for (size_t k = 0; k < q.size(); k += 4)
            s.lp_faces.push_back({{q[k], q[k + 1], q[k + 2], q[k + 3]}, {0, 1, 0, 1}, 0, 0, 1, 0, 0});
    }
    if (hp) {
        s.hp_vertices = tb_grid(n, shift);
        s.hp_colours_a = {0x0000FFu, 0x00FF00u};
        s.hp_colours_b = {0xFF0000u, 0x808080u};
        const std::vector<uint32_t> q = tb_quads(n, hp);
        for (size_t k = 0; k < q.size(); k += 4) {
            GfHpFace f = {};
            for (int c = 0; c < 4; c++)
                f.v[c] = q[k + (size_t)c];
            f.colour[1] = f.colour[3] = 1;
            f.texture = 0xFF;
            s.hp_faces.push_back(f);
        }
    }
    return s;
}
