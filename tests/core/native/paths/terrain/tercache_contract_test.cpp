// The terrain GPU cache against the CPU walk on lavapipe with validation on: one fixture frame of
// LP and HP sectors (offset origins, depth-cued HP colours, a moved camera) drawn once from the
// CPU walk's triangles and once from the cache's arenas and draw state; at least 99 % of the
// pixels either lit agree within one 5-bit step. Both pictures are saved under
// <build>/test-pictures/tercache_contract/.
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_emit.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_gpu_build.h"
#include "core/native/paths/terrain/terrain_gpu_draw.h"
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/rhi/rhi_vulkan_internal.h"
#include "refcore/refgpu.h"
#include "tests/core/native/paths/terrain/tercache_test_support.h"
#include "tests/support/guest_fixture.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// Draws the same ten quads twice and compares the two pictures pixel by pixel. Fixture turns a
// table of view rectangles into sector records and guest colour arrays. The test hands those
// records first to the CPU walk, whose triangles become a plain vertex buffer, and then to the
// cache's sector build. Both draws share one target, which is cleared for each and read back
// before it is used again. The walk's context and the cache's camera are filled in separately from
// the same constants, so a change to one has to be made in the other as well.
const uint32_t W = 320, H = 240;
// Black matters to the comparison, which takes a pixel whose colour channels sum to zero in both
// pictures as background.
const float CLEAR[4] = {0, 0, 0, 1};
const double CAM[3] = {40, -30, 20}; // camera position / 16
const double OFX = 160, OFY = 120, HEFF = 256;
const int32_t FOG_BASE = 4500;

// A sector of one quad facing the camera: the view rectangle [x0, x1] x [y0, y1] at depth z
// (view units), its origin offset, LP or HP, its colours.
struct SectorCase {
    double x0, y0, x1, y1, z;
    // Kept at zero or above: Fixture stores it as uint16_t and the cache entry passes that on as a
    // float, so -1 would turn into 65535.
    int16_t origin[3];
    bool hp;
    // far_colour is used for HP sectors only; the LP rows leave it 0.
    uint32_t near_colour, far_colour;
};

// Ten rows exactly, as the fixture's arrays, the loops, ctx.count and the check for 20 triangles
// all repeat that number.
const SectorCase kSectorCases[] = {
    {-150, -110, -90, -60, 900, {0, 0, 0}, false, 0x2040c0u, 0},
    {-80, -110, -10, -60, 950, {12, 8, 4}, false, 0xc04020u, 0},
    {0, -110, 70, -60, 700, {20, 6, 10}, true, 0x20c040u, 0x102010u},
    {80, -110, 150, -60, 400, {3, 3, 3}, true, 0xe0e020u, 0x303000u},
    {-150, -40, -70, 20, 900, {30, 0, 12}, true, 0x40a0f0u, 0x081020u},
    {-60, -40, 20, 20, 1000, {0, 9, 0}, false, 0x808080u, 0},
    {30, -40, 150, 20, 600, {5, 5, 25}, true, 0xf08040u, 0x201008u},
    {-150, 30, -40, 100, 880, {7, 0, 0}, false, 0x40f040u, 0},
    {-30, 30, 60, 100, 350, {0, 0, 9}, true, 0xff40ffu, 0x100410u},
    {70, 30, 150, 100, 1000, {16, 16, 16}, true, 0x60c0c0u, 0x040808u},
};

// Guest colour arrays: sector i's LP colours at 0x80180000 + 0x100 i, HP A at + 0x40, B at + 0x80.
uint32_t colours_of(size_t i)
{
    // Sector 9 starts at 0x80180900. The last word used in a block is at + 0x80, so blocks 0x100
    // apart do not overlap.
    return 0x80180000u + 0x100u * (uint32_t)i;
}

// The world/16 vertex whose camera-relative position lands at view (vx, vy, vz) with the
// identity camera: x = depth, y = -vx, z = -vy, minus the sector origin.
TerrainVertex at_view(double vx, double vy, double vz, const int16_t origin[3])
{
    // Sector 1's top-left corner (-80, -110, 950) with origin (12, 8, 4) becomes x = 40 + 950 - 12
    // = 978, y = -30 + 80 - 8 = 42 and z = 20 + 110 - 4 = 126. The table holds whole numbers, so
    // lround loses nothing.
    return TerrainVertex{(int16_t)lround(CAM[0] + vz - origin[0]),
                         (int16_t)lround(CAM[1] - vx - origin[1]),
                         (int16_t)lround(CAM[2] - vy - origin[2])};
}

// The sector records point into verts and faces of this same object, so it has to stay alive and
// in place until both the walk and the cache build have read it.
struct Fixture {
    std::vector<TerrainVertex> verts[10];
    TerrainFace faces[10];
    TerrainHostSector secs[10];
    TerrainSectorBin bins[10];

    Fixture()
    {
        for (size_t i = 0; i < 10; i++) {
            const SectorCase &s = kSectorCases[i];
            TerrainHostSector &sec = secs[i];
            // Zeroing leaves the pointers and counts of the detail level that is not filled below
            // empty.
            memset(&sec, 0, sizeof sec);
            memset(&bins[i], 0, sizeof bins[i]);
            sec.origin_x = (uint16_t)s.origin[0];
            sec.origin_y = (uint16_t)s.origin[1];
            sec.origin_z = (uint16_t)s.origin[2];
            // LP quads top-left, top-right, bottom-left, bottom-right (triangles (0, 1, 2) and
            // (1, 2, 3)); HP quads top-left, top-right, bottom-right, bottom-left (triangles
            // (0, 1, 3) and (1, 3, 2)).
            const double bx = s.hp ? s.x1 : s.x0, by = s.y1;
            const double cx = s.hp ? s.x0 : s.x1;
            verts[i] = {at_view(s.x0, s.y0, s.z, s.origin), at_view(s.x1, s.y0, s.z, s.origin),
                        at_view(bx, by, s.z, s.origin), at_view(cx, by, s.z, s.origin)};
            TerrainFace &f = faces[i];
            memset(&f, 0, sizeof f);
            for (int k = 0; k < 4; k++)
                f.vi[k] = (uint8_t)k;
            f.quad = 1;
            // The walk's triangles are later copied with position and colour alone, so a textured
            // face could not look the same in both pictures.
            f.texture_byte = TERRAIN_UNTEXTURED;
            terrain_native_tex_clear(&f.far_block);
            terrain_native_tex_clear(&f.near_block);
            const uint32_t base = colours_of(i);
            if (s.hp) {
                gf_write32(base + 0x40, s.near_colour);
                gf_write32(base + 0x80, s.far_colour);
                sec.hp_colours_a = base + 0x40;
                sec.hp_colours_b = base + 0x80;
                sec.hp_colour_count = 1;
                sec.hp_vertices = verts[i].data();
                sec.hp_vertex_count = 4;
                sec.hp_faces = &f;
                sec.hp_face_count = 1;
                // The bin has to name the level whose arrays were filled; the other flag stays 0
                // from the memset.
                bins[i].draw_hp = 1;
            } else {
                gf_write32(base, s.near_colour);
                sec.lp_colours = base;
                sec.lp_colour_count = 1;
                sec.lp_vertices = verts[i].data();
                sec.lp_vertex_count = 4;
                sec.lp_faces = &f;
                sec.lp_face_count = 1;
                bins[i].draw_lp = 1;
            }
        }
    }
};

std::vector<uint8_t> read_target(rhi_device *dev, rhi_texture *t, const std::string &name)
{
    std::vector<uint8_t> px((size_t)W * H * 4);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(rhi_read_texture(dev, t, px.data(), px.size(), &w, &h), 1);
    const std::string dir = test_binary_dir() + "/test-pictures/tercache_contract";
    // mkdir makes one level at a time, so the parent comes first. The results are ignored because
    // the directories may remain from an earlier run; a directory that is really missing shows up
    // as a failed PNG write.
    mkdir((test_binary_dir() + "/test-pictures").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(png_write_rgba((dir + "/" + name + ".png").c_str(), px.data(), (int)W, (int)H), 0);
    return px;
}

// The pass clears the target before record runs, so an empty record is a plain clear.
void one_frame(rhi_device *dev, rhi_texture *target, const std::function<void()> &record)
{
    ASSERT_EQ(rhi_begin_frame(dev), 1);
    rhi_begin_target_pass(dev, target, CLEAR[0], CLEAR[1], CLEAR[2], CLEAR[3]);
    record();
    rhi_end_target_pass(dev, target);
    rhi_end_frame(dev);
}

} // namespace

TEST(TercacheContract, CacheMatchesTheCpuWalk)
{
    gf_reset();
    Fixture fx;
    // The CPU walk of the ten sectors.
    std::vector<TerrainTri> tris(TERRAIN_EMIT_CAPACITY);
    // All ten worker calls append to this one buffer, so its count ends as the total for the
    // frame.
    TerrainEmitBuffer buf = {};
    buf.tris = tris.data();
    buf.capacity = TERRAIN_EMIT_CAPACITY;
    TerrainEmitContext ctx = {};
    TerrainHostSector *sectors[10];
    uint16_t index[10];
    uint8_t cache_bytes[10] = {};
    TerrainEmitSpan spans[10];
    for (int i = 0; i < 10; i++) {
        sectors[i] = &fx.secs[i];
        index[i] = (uint16_t)i;
    }
    ctx.cpu = gf_cpu();
    // 4096 on the diagonal stands for one, which gives the identity camera that at_view assumes.
    ctx.matrix[0] = ctx.matrix[4] = ctx.matrix[8] = 4096;
    memcpy(ctx.camera, CAM, sizeof ctx.camera);
    ctx.h = ctx.h_eff = HEFF;
    ctx.ofx = OFX;
    ctx.ofy = OFY;
    ctx.fog_ref_base = FOG_BASE;
    ctx.fog_scale = 1.0;
    ctx.cull = 3;
    ctx.fill_thinpx = 16;
    ctx.nearz = 1.0;
    ctx.count = 10;
    ctx.sector_index = index;
    ctx.sectors = sectors;
    ctx.bins = fx.bins;
    ctx.cache_bytes = cache_bytes;
    ctx.spans = spans;
    ctx.buffers = &buf;
    // Carries the same HEFF, OFX and OFY as the context and is set before the workers run.
    TerrainProjection proj = {HEFF, OFX, OFY, 1.0};
    terrain_native_set_projection(&proj);
    terrain_native_fog_configure(1.0, 1, 0);
    for (uint32_t p = 0; p < 10; p++)
        terrain_native_sector_worker(p, 0, &ctx);

    set_switch("TINDREL_TC_INITIAL_CAP", "16384");
    std::vector<uint8_t> cpu_px, gpu_px;
    // An ASSERT inside this lambda leaves only the lambda, so the checks after it have to cope
    // with pictures that were not read.
    with_device([&](rhi_device *dev) {
        ASSERT_TRUE(rhi_has_shader_float64(dev));
        rhi_texture *target = rhi_create_render_target(dev, W, H);
        rhi_texture *vram = rhi_create_vram_image(dev, 1024, 512);
        rhi_texture *key1 = rhi_create_render_target_sampled_depth(dev, W, H);
        rhi_texture *key2 = rhi_create_render_target_sampled_depth(dev, W, H);
        ASSERT_TRUE(target && vram && key1 && key2);
        std::vector<uint16_t> zero(1024 * 512, 0);
        rhi_update_texture(dev, vram, zero.data());
        // A pass with nothing recorded clears each key target, so the cache draw is given defined
        // contents.
        for (rhi_texture *k : {key1, key2})
            one_frame(dev, k, [] {});

        // The CPU walk's triangles through the scene vertex program.
        std::vector<rhi_vertex> v;
        for (uint32_t t = 0; t < buf.count; t++)
            for (int k = 0; k < 3; k++) {
                const TerrainTri &tr = tris[t];
                rhi_vertex r = {};
                // Pixels to clip space: with W = 320, x = 160 gives 0 and x = 320 gives 1. The y
                // line flips the axis, so row 0 gives 1.
                r.pos[0] = 2.0f * tr.x[k] / (float)W - 1.0f;
                r.pos[1] = 1.0f - 2.0f * tr.y[k] / (float)H;
                const double vz = 16 * tr.z[k];
                // Maps depth into 0 to 1 with nearer points smaller: tr.z = 256 gives vz = 4096
                // and a depth of 0.5.
                r.pos[2] = (float)(vz / (vz + 4096));
                r.color = (tr.rgb[k] & 0xffffff) | 0xff000000u;
                v.push_back(r);
            }
        rhi_buffer *vb = rhi_create_vertex_buffer(dev, v.size() * sizeof(rhi_vertex));
        ASSERT_NE(vb, nullptr);
        rhi_buffer_write(vb, v.data(), v.size() * sizeof(rhi_vertex));
        rhi_pipeline_desc d = {};
        d.vertex_shader = "quad.vert.spv";
        d.fragment_shader = "quad.frag.spv";
        // The quads lie at depths from 350 to 1000, so where two of them meet on screen the nearer
        // has to win whatever the order of the triangles.
        d.depth_test = 1;
        rhi_pipeline *walk = rhi_create_pipeline(dev, &d);
        ASSERT_NE(walk, nullptr);
        one_frame(dev, target, [&] {
            rhi_bind_pipeline(dev, walk);
            rhi_bind_vertex_buffer(dev, vb);
            rhi_draw(dev, (uint32_t)v.size(), 0);
        });
        cpu_px = read_target(dev, target, "cpu_walk");

        // The cache: ranges per sector in slots 0-9, one state with their entries.
        ASSERT_EQ(tercache_init(dev), 1);
        for (uint32_t i = 0; i < 10; i++) {
            TerrainGpuRanges r;
            // The 2 passed here is the number put into the entries' generation bits below; keep
            // the two equal.
            ASSERT_EQ(terrain_native_build_sector(gf_cpu(), i, &fx.secs[i], 0, (int32_t)i, 0, 2,
                                                  &r),
                      TERRAIN_GPU_BUILT);
        }
        TercacheCamera cam = {};
        cam.matrix[0] = cam.matrix[4] = cam.matrix[8] = 4096;
        memcpy(cam.pos, CAM, sizeof cam.pos);
        cam.ofx = OFX;
        cam.ofy = OFY;
        cam.heff = cam.h = HEFF;
        cam.fog_scale = 1.0;
        cam.anim_alpha = 1.0;
        cam.near_z = 1.0;
        cam.lod_base = FOG_BASE;
        cam.cull = 1 << 20;
        cam.variant = 1u << 2 | 1u << 6; // back faces culled as the walk's cull mode 3
        tercache_begin_frame(&cam, 9, 0);
        for (uint32_t i = 0; i < 10; i++) {
            const uint32_t flags = TERRAIN_ENTRY_ON |
                                   (kSectorCases[i].hp ? TERRAIN_ENTRY_HP : TERRAIN_ENTRY_LP) |
                                   2u << TERRAIN_ENTRY_GEN_SHIFT;
            tercache_set_sector((int)i, (float)fx.secs[i].origin_x, (float)fx.secs[i].origin_y,
                                (float)fx.secs[i].origin_z, flags, nullptr);
        }
        tercache_end_state();
        // Has to name the stamp 9 given to tercache_begin_frame, and comes after
        // tercache_end_state has closed that state, because the draw below works from the selected
        // state.
        tercache_select_state(9);
        NativeLayoutParams block = {};
        block.display_w = (float)W;
        block.clip_rows = (float)H;
        block.widen_scale = 1;
        block.capture = 1;
        one_frame(dev, target, [&] { tercache_draw(0, &block, vram, key1, key2, 0); });
        gpu_px = read_target(dev, target, "cache");

        // The GPU may still be using the last frame's resources, so it has to finish before the
        // cache, pipeline, buffer and textures go.
        rhi_wait_idle(dev);
        tercache_shutdown(dev);
        rhi_destroy_pipeline(dev, walk);
        rhi_destroy_buffer(dev, vb);
        for (rhi_texture *t : {target, vram, key1, key2})
            rhi_destroy_texture(dev, t);
    });
    set_switch("TINDREL_TC_INITIAL_CAP", nullptr);
    // If the device block stopped between the two readbacks, one picture is empty; this ends the
    // test before the loop would index past it.
    ASSERT_EQ(cpu_px.size(), gpu_px.size());
    // Over the pixels either picture lit.
    size_t close = 0, lit = 0;
    // Steps over RGBA pixels and leaves alpha out, since the clear sets it to 1 everywhere. Pixels
    // black in both pictures are skipped, or the large background would hide differences in the
    // quads.
    for (size_t p = 0; p < cpu_px.size(); p += 4) {
        if (cpu_px[p] + cpu_px[p + 1] + cpu_px[p + 2] + gpu_px[p] + gpu_px[p + 1] +
                gpu_px[p + 2] ==
            0)
            continue;
        lit++;
        bool same = true;
        // One 5-bit step is 8 of the 256 levels: 0x40 against 0x48 agrees, 0x40 against 0x49 does
        // not. A single channel out of range fails the pixel.
        for (int c = 0; c < 3; c++)
            same = same && std::abs((int)cpu_px[p + c] - (int)gpu_px[p + c]) <= 8;
        close += same;
    }
    // At least a tenth of the 76800 pixels, 7680, must be exceeded. This also catches two empty or
    // black pictures, for which the 99 % check would pass as 0 >= 0.
    EXPECT_GT(lit, (size_t)W * H / 10) << "the walk drew the sectors";
    EXPECT_EQ(buf.count, 20u) << "two triangles a sector";
    // Cross-multiplied to stay in integers: 10000 lit pixels need 9900 that agree.
    EXPECT_GE(close * 100, lit * 99) << close << " of " << lit << " lit pixels agree";
}
