// tests/core/native/paths/moby/moby_pass_fixture.h: one small moby scene on the kit's guest image for
// the moby pass tests: class 5's three-vertex model (one two-sided triangle in its near list),
// level objects at world (1000 + 4 k, y, 0) in front of the camera at the origin (identity
// matrix, H 256, screen centre (256, 120)), the game's draw list naming them, and fake game draw
// functions at the three hook addresses that write one FT4 through the primitive cursor.
#pragma once
#include "core/native/game_profile.h"
#include "core/native/canon_registry.h"
#include "core/native/interp_objects.h"
#include "core/native/native_scene.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_inter.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pass.h"
#include "core/native/paths/verify/moby_pass_diag.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/verify/moby_verify.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/native/paths/render_paths.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include "tests/support/guest_fixture_objects.h"
#include <cstdint>
#include <vector>

namespace moby_pass_fixture {

// Every moby module's state, the path registry, the canonical registry, the scene and the
// object tracker back to their start.
inline void reset_moby_state(void)
{
    moby_native_set_ops_for_test(nullptr);
    moby_native_capture_reset_for_test();
    moby_native_pass_reset_for_test();
    moby_native_inter_reset_for_test();
    moby_native_diag_reset_for_test();
    moby_native_tables_reset();
    moby_native_drawlist_reset_for_test();
    moby_native_helpers_reset_for_test();
    moby_native_idle_reset_for_test();
    moby_native_occl_reset_for_test();
    moby_native_reveal_reset_for_test();
    moby_native_pull_reset_for_test();
    moby_native_walk_reset_for_test();
    moby_native_feed_reset_for_test();
    moby_native_services_reset_for_test();
    moby_native_shaded_reset_for_test();
    moby_native_verify_reset_for_test();
    render_path_reset_for_test();
    canon_registry_reset_for_tests();
    native_scene_reset_for_tests();
    interp_obj_reset_for_tests();
}

const uint32_t POOL = 0x80100000u, MODEL = 0x80120000u, HEADER = 0x80121000u;
const uint32_t HEADER_B = 0x80122000u, STREAM = 0x80124000u, STREAM_B = 0x80124800u;
const uint32_t NEAR = 0x80125000u, FAR = 0x80126000u, PRIMS = 0x80180000u, PRIMS_END = 0x801C0000u;
const uint32_t KEY = HEADER + 36, KEY_B = HEADER_B + 36;
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};

inline uint32_t vword(int32_t x, int32_t y, int32_t z)
{
    return ((uint32_t)z & 0x7FFu) << 21 | ((uint32_t)x & 0x7FFu) << 11 | ((uint32_t)(y / 2) & 0xFFFu);
}

// A face list of one two-sided plain triangle over vertices 0, 1, 2.
inline void face_list(uint32_t at)
{
    gf_write32(at, 8);
    gf_write32(at + 4, 0u << 22 | 1u << 13 | 2u << 4 | 1u);
    gf_write32(at + 8, 0u << 17 | 4u << 8 | 8u >> 1);
}

inline uint32_t object_at(uint32_t k)
{
    return POOL + 88 * k;
}

inline GfLevelObject level_object(int32_t y = 0, uint32_t k = 0)
{
    GfLevelObject o = {};
    o.pos[0] = 1000 + 4 * (int32_t)k;
    o.pos[1] = y;
    o.cls = 5;
    o.range = 8;
    return o;
}

// The draw record of object k (view-space translation (0, 0, 250 + k)).
inline GfDrawRecord draw_record(uint32_t k, uint32_t header = HEADER, uint32_t key = KEY)
{
    GfDrawRecord r = {};
    r.flags = 0x100;
    r.header = header;
    r.keyframe_a = r.keyframe_b = key;
    r.pos[2] = 250 + (int32_t)k;
    r.matrix[0] = r.matrix[4] = r.matrix[8] = 4096;
    r.zsf4 = 2000;
    r.object = object_at(k);
    return r;
}

// The game's draw list at the profile's address: records for the objects named, then the end.
inline void draw_list(const std::vector<uint32_t> &objects)
{
    const GameProfile &gp = game_profile();
    for (size_t i = 0; i < objects.size(); i++)
        gf_draw_record(gp.draw_list + gp.draw_stride * (uint32_t)i, draw_record(objects[i]));
    gf_write32(gp.draw_list + gp.draw_stride * (uint32_t)objects.size(), 0);
}

inline void write_ft4(CPUState *, uint32_t)
{
    const GfVertex q[4] = {{250, 110, 0, 0, 0x808080}, {262, 110, 8, 0, 0},
                           {250, 122, 0, 8, 0},        {262, 122, 8, 8, 0}};
    gf_poly(GF_TEXTURED | GF_QUAD, q, 0x7C05, 0x0012);
}
inline void write_nothing(CPUState *, uint32_t) {}

// The scene: camera, screen, sine table, class 5 (header A three vertices, header B the same
// triangle grown by 2), the primitive buffer and the fake draw functions writing one FT4 each.
inline void build_scene(uint32_t objects = 1)
{
    const GameProfile &gp = game_profile();
    gf_sine_table();
    gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
    gf_gte_screen(256 << 16, 120 << 16, 256);
    gf_prim_buffer(PRIMS, PRIMS_END);
    gf_anim_header(HEADER, {1, 0, 1, 4, 3, NEAR, FAR, 2});
    gf_model(KEY, STREAM, {vword(0, 0, 0), vword(64, 0, 0), vword(0, 32, 8)}, {});
    gf_anim_header(HEADER_B, {1, 0, 1, 4, 4, NEAR, FAR, 2});
    gf_model(KEY_B, STREAM_B, {vword(0, 0, 0), vword(128, 0, 0), vword(0, 64, 8), vword(8, 8, 8)}, {});
    gf_class_model(5, MODEL, {HEADER, HEADER_B});
    face_list(NEAR);
    face_list(FAR);
    std::vector<GfLevelObject> pool;
    std::vector<uint32_t> list;
    for (uint32_t k = 0; k < objects; k++) {
        pool.push_back(level_object(0, k));
        list.push_back(k);
    }
    gf_level_pool(POOL, pool);
    draw_list(list);
    gf_fake_function(gp.moby_reveal_hook, write_ft4);
    gf_fake_function(gp.moby_spec_hook, write_ft4);
    gf_fake_function(gp.moby_shaded_hook, write_ft4);
}

} // namespace moby_pass_fixture
