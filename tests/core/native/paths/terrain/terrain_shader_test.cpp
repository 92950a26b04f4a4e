// The terrain programs drawn through the cache's pipelines and tercache_draw on lavapipe with
// validation on: faces uploaded into an arena, one draw state selected, the picture read back
// (saved under <build>/test-pictures/terrain_shader/). The camera looks down +x of the
// sector's corners: a corner (D, -X, -Y) in world units lands at (32 + 64 X / D, 32 + 64 Y / D).
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_draw.h"
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include "core/rhi/rhi_vulkan_internal.h"
#include "tests/core/native/paths/terrain/tercache_test_support.h"
#include "refcore/refgpu.h"
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

struct Picture {
    std::vector<uint8_t> px; // RGBA, rows packed
    uint32_t w = 0, h = 0;
    const uint8_t *at(uint32_t x, uint32_t y) const { return &px[(y * w + x) * 4]; }
};

struct Vram {
    std::vector<uint16_t> words = std::vector<uint16_t>(1024 * 512, 0);
    uint16_t &at(int x, int y) { return words[(size_t)y * 1024 + x]; }
};

uint16_t c555(int r, int g, int b)
{
    return (uint16_t)(r | g << 5 | b << 10);
}

void target_frame(rhi_device *dev, rhi_texture *target, const float clear[4],
                  const std::function<void()> &record)
{
    ASSERT_EQ(rhi_begin_frame(dev), 1);
    rhi_begin_target_pass(dev, target, clear[0], clear[1], clear[2], clear[3]);
    record();
    rhi_end_target_pass(dev, target);
    rhi_end_frame(dev);
}

// The target's RGBA, saved as <build>/test-pictures/terrain_shader/NAME.png.
Picture read(rhi_device *dev, rhi_texture *target, const std::string &name)
{
    Picture p;
    rhi_texture_size(target, &p.w, &p.h);
    p.px.resize((size_t)p.w * p.h * 4);
    EXPECT_EQ(rhi_read_texture(dev, target, p.px.data(), p.px.size(), &p.w, &p.h), 1);
    const std::string dir = test_binary_dir() + "/test-pictures/terrain_shader";
    mkdir((test_binary_dir() + "/test-pictures").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(png_write_rgba((dir + "/" + name + ".png").c_str(), p.px.data(), (int)p.w,
                             (int)p.h),
              0);
    return p;
}

const uint32_t W = 64, H = 64;
const float CLEAR[4] = {0, 0, 0, 1};

enum : uint32_t {
    SF_VALID = 1, SF_HP = 2, SF_LP = 4, SF_FILL = 32, SF_LADDER = 128,
    FF_LP = 1u << 9, FF_QUAD = 1u << 14, FF_F15 = 1u << 15, FF_NEARCAND = 1u << 17,
    VW_HQ = 1, VW_SECOND = 1u << 13,
    GF_NEAR = 1, GF_LADDER = 2, GF_KEYOFF = 1u << 7,
    MAT_TEXTURED = 1u << 23,
};

uint32_t rgb(int r, int g, int b)
{
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | 0xff000000u;
}

struct Corner {
    double sx, sy, depth;
};

// The quarter-unit corner of a screen point at a depth.
void quarter(const Corner &c, int16_t out[3])
{
    const double X = (c.sx - 32) * c.depth / 64, Y = (c.sy - 32) * c.depth / 64;
    out[0] = (int16_t)lround(4 * c.depth);
    out[1] = (int16_t)lround(-4 * X);
    out[2] = (int16_t)lround(-4 * Y);
}

struct Face {
    Corner c[4];
    uint32_t face = FF_QUAD;
    uint32_t mat[4] = {0, 0, 0, 0};
    uint32_t far = rgb(255, 0, 0), near = rgb(255, 0, 0);
};

// A screen rectangle at one depth per corner (top-left, top-right, bottom-right, bottom-left).
Face rect(double x0, double y0, double x1, double y1, double d0, double d1 = 0, double d2 = 0,
          double d3 = 0)
{
    Face f;
    f.c[0] = {x0, y0, d0};
    f.c[1] = {x1, y0, d1 ? d1 : d0};
    f.c[2] = {x1, y1, d2 ? d2 : d0};
    f.c[3] = {x0, y1, d3 ? d3 : d0};
    return f;
}

TerrainGpuVertex vertex(const Face &f, int corner, uint32_t vw, uint32_t colour)
{
    TerrainGpuVertex v = {};
    quarter(f.c[corner], v.pos);
    v.pos[3] = (int16_t)vw;
    v.col_far = colour ? colour : f.far;
    v.col_near = colour ? colour : f.near;
    memcpy(v.mat, f.mat, sizeof v.mat);
    v.face = f.face;
    for (int i = 0; i < 4; i++)
        quarter(f.c[i], &v.corners[3 * i]);
    return v;
}

// A whole quad's six vertices: triangles (0, 1, 3) and (1, 3, 2) of a normal face, (0, 1, 2) and
// (1, 2, 3) of a low-detail one.
void whole(std::vector<TerrainGpuVertex> &out, const Face &f, uint32_t colour = 0)
{
    const bool lp = f.face & FF_LP;
    const int a[3] = {0, 1, lp ? 2 : 3}, b[3] = {1, lp ? 2 : 3, lp ? 3 : 2};
    for (int i : a)
        out.push_back(vertex(f, i, 0, colour));
    for (int i : b)
        out.push_back(vertex(f, i, VW_SECOND, colour));
}

// The four sub-quads of high-quality vertices: per sub-quad roles (0, 1, 2) then (1, 2, 3).
void subdivided(std::vector<TerrainGpuVertex> &out, const Face &f, uint32_t colour)
{
    for (uint32_t sub = 0; sub < 4; sub++)
        for (uint32_t t = 0; t < 2; t++)
            for (uint32_t role = t; role < t + 3; role++)
                out.push_back(vertex(f, 0, VW_HQ | sub << 1 | role << 3 | (t ? (uint32_t)VW_SECOND : 0u),
                                     colour));
}

struct Scene {
    int arena = 0;
    std::vector<TerrainGpuVertex> verts;
    uint32_t sector_flags = SF_VALID | SF_HP | SF_LP;
    uint32_t variant = 0;
    int32_t fog_ref = 0;
    double fog_scale = 1;
    uint32_t kind = 0;
};

struct Drawn {
    Picture pic;
    std::string out;
};

// Uploads the vertices into the arena, fills and selects one state, draws the kind and reads
// the picture back.
Drawn draw(const Scene &s, const std::string &name, const Vram *vram_words = nullptr)
{
    Drawn r;
    r.out = with_device([&](rhi_device *dev) {
        if (!rhi_has_shader_float64(dev)) {
            ADD_FAILURE() << "no shaderFloat64";
            return;
        }
        ASSERT_EQ(tercache_init(dev), 1);
        uint32_t first = 0;
        int buffer = 0;
        ASSERT_EQ(tercache_range_alloc(s.arena, (int32_t)s.verts.size(), &first, &buffer), 0);
        tercache_upload_vertices(s.arena, buffer, first, s.verts.data(),
                                 (uint32_t)s.verts.size());
        TercacheCamera cam = {};
        cam.matrix[0] = cam.matrix[4] = cam.matrix[8] = 4096;
        cam.ofx = cam.ofy = 32;
        cam.heff = cam.h = 64;
        cam.fog_scale = s.fog_scale;
        cam.near_z = 1;
        cam.lod_base = s.fog_ref;
        cam.cull = 1 << 20;
        cam.variant = s.variant;
        tercache_begin_frame(&cam, 5, 0);
        tercache_set_sector(0, 0, 0, 0, s.sector_flags, nullptr);
        tercache_end_state();
        tercache_select_state(5);
        EXPECT_EQ(tercache_state_kind(), 3);
        Vram empty;
        rhi_texture *vram = rhi_create_vram_image(dev, 1024, 512);
        if (vram)
            rhi_update_texture(dev, vram, (vram_words ? *vram_words : empty).words.data());
        rhi_texture *key1 = rhi_create_render_target_sampled_depth(dev, W, H);
        rhi_texture *key2 = rhi_create_render_target_sampled_depth(dev, W, H);
        rhi_texture *target = rhi_create_render_target(dev, W, H);
        ASSERT_TRUE(vram && key1 && key2 && target);
        for (rhi_texture *k : {key1, key2})
            target_frame(dev, k, CLEAR, [] {});
        NativeLayoutParams block = {};
        block.display_w = (float)W;
        block.clip_rows = (float)H;
        block.widen_scale = 1;
        block.capture = 1;
        target_frame(dev, target, CLEAR, [&] {
            tercache_draw(s.kind, &block, vram, s.kind <= 4 ? key1 : nullptr,
                          s.kind <= 4 ? key2 : nullptr, 0);
        });
        r.pic = read(dev, target, name);
        rhi_wait_idle(dev);
        for (rhi_texture *t : {vram, key1, key2, target})
            rhi_destroy_texture(dev, t);
        tercache_shutdown(dev);
    });
    return r;
}

int lit_pixels(const Picture &p)
{
    int n = 0;
    for (uint32_t y = 0; y < p.h; y++)
        for (uint32_t x = 0; x < p.w; x++) {
            const uint8_t *c = p.at(x, y);
            n += c[0] + c[1] + c[2] > 0;
        }
    return n;
}

std::vector<uint8_t> centre(const Picture &p)
{
    if (p.px.empty())
        return {};
    const uint8_t *c = p.at(W / 2, H / 2);
    return {c[0], c[1], c[2]};
}

using Rgb = std::vector<uint8_t>;

} // namespace

TEST(TerrainShader, StaleGenerationDrawsNothing)
{
    for (uint32_t gen : {0u, 3u}) {
        SCOPED_TRACE(gen);
        Scene s;
        Face f = rect(16, 16, 48, 48, 100);
        f.face |= 3u << 29;
        whole(s.verts, f);
        s.sector_flags |= gen << 12;
        const Drawn r = draw(s, "stale_gen" + std::to_string(gen));
        // A 32 x 32 square: every pixel lit with the right generation, none with a stale one.
        EXPECT_EQ(lit_pixels(r.pic), gen == 3 ? 32 * 32 : 0);
        if (gen == 3) {
            EXPECT_EQ(centre(r.pic), (Rgb{255, 0, 0}));
        }
    }
}

TEST(TerrainShader, FillPassDrawsOpaqueLowDetailFacesBeyondTheFog)
{
    // The fog reference 400 is reached at depth 100 (4 z); the fill pass draws arena 4.
    const struct {
        const char *name;
        double depth;
        uint32_t sector, blend;
        bool lp, drawn;
    } cases[] = {
        {"fill_beyond", 100, SF_FILL, 0, true, true},
        {"fill_one_corner_nearer", 99, SF_FILL, 0, true, false},
        {"fill_sector_without_bit5", 100, 0, 0, true, false},
        {"fill_blended", 100, SF_FILL, 1, true, false},
        {"fill_normal_face", 100, SF_FILL, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.arena = 4;
        s.kind = 4;
        s.fog_ref = 400;
        s.sector_flags |= c.sector;
        Face f = rect(16, 16, 48, 48, 100, 100, 100, c.depth);
        if (c.lp)
            f.face |= FF_LP;
        f.mat[0] = c.blend << 21;
        whole(s.verts, f);
        EXPECT_EQ(lit_pixels(draw(s, c.name).pic) > 0, c.drawn);
    }
}

TEST(TerrainShader, KeyPassNeedsAKeyOffset)
{
    for (uint32_t variant : {0u, (uint32_t)GF_KEYOFF}) {
        SCOPED_TRACE(variant);
        Scene s;
        s.kind = 6;
        s.variant = variant;
        // Far enough that the near test fails and the key offset is the positive depth form.
        whole(s.verts, rect(16, 16, 48, 48, 3000));
        const Picture p = draw(s, variant ? "key_offset" : "key_no_offset").pic;
        EXPECT_EQ(lit_pixels(p), variant ? 32 * 32 : 0);
    }
}

TEST(TerrainShader, NearSubdivisionKeepsExactlyOneVersion)
{
    // The whole face's vertices red, its sub-quads green: near_canonical on four depths of 100
    // holds exactly when flag 15 is clear; with one corner at 50 it holds either way.
    const struct {
        const char *name;
        double d3;
        uint32_t f15;
        bool near;
    } cases[] = {
        {"near_100_f15_clear", 100, 0, true},
        {"near_100_f15_set", 100, FF_F15, false},
        {"near_50_f15_clear", 50, 0, true},
        {"near_50_f15_set", 50, FF_F15, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.variant = GF_NEAR;
        Face f = rect(16, 16, 48, 48, 100, 100, 100, c.d3);
        f.face |= FF_NEARCAND | c.f15;
        whole(s.verts, f, rgb(255, 0, 0));
        subdivided(s.verts, f, rgb(0, 255, 0));
        const Picture p = draw(s, c.name).pic;
        EXPECT_EQ(centre(p), c.near ? (Rgb{0, 255, 0}) : (Rgb{255, 0, 0}));
        // The whole square is covered by one version only, so no pixel mixes the two.
        int red = 0, green = 0;
        for (uint32_t y = 0; y < p.h; y++)
            for (uint32_t x = 0; x < p.w; x++) {
                red += p.at(x, y)[0] > 0;
                green += p.at(x, y)[1] > 0;
            }
        EXPECT_EQ(c.near ? red : green, 0);
    }
}

TEST(TerrainShader, DepthCueEnds)
{
    // Far colour red, near colour green; ir0 = fog reference - depth (fog scale 1).
    const struct {
        const char *name;
        int32_t fog_ref;
        Rgb want;
    } cases[] = {
        {"cue_near_4096", 4196, {0, 255, 0}},
        {"cue_near_above", 9000, {0, 255, 0}},
        {"cue_far_0", 100, {255, 0, 0}},
        {"cue_far_below", 10, {255, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.fog_ref = c.fog_ref;
        Face f = rect(16, 16, 48, 48, 100);
        f.far = rgb(255, 0, 0);
        f.near = rgb(0, 255, 0);
        whole(s.verts, f);
        EXPECT_EQ(centre(draw(s, c.name).pic), c.want);
    }
}

TEST(TerrainShader, FogLadderStepsTheClutOrTakesTheSecondMaterial)
{
    // A 4-bit page at (64, 0) of index 0 texels; CLUT rows 256 (red), 259 (green), 300 (blue).
    // Depths 100, fog scale 1: szsum 400, t0k = 96 - fog reference + 4096.
    Vram vram;
    vram.at(0, 256) = c555(31, 0, 0);
    vram.at(0, 259) = c555(0, 31, 0);
    vram.at(0, 300) = c555(0, 0, 31);
    const uint32_t page = 64 | MAT_TEXTURED;
    const struct {
        const char *name;
        int32_t fog_ref;
        Rgb want;
    } cases[] = {
        {"ladder_t0k_0x300", 96 + 4096 - 0x300, {0, 255, 0}},  // three CLUT rows lower
        {"ladder_t0k_0x0ff", 96 + 4096 - 0xff, {255, 0, 0}},   // no step below 0x100
        {"ladder_t0k_negative", 96 + 4096 + 10, {0, 0, 255}}, // the second material
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.fog_ref = c.fog_ref;
        s.variant = GF_LADDER;
        s.sector_flags |= SF_LADDER;
        Face f = rect(16, 16, 48, 48, 100);
        f.far = f.near = rgb(128, 128, 128);
        f.mat[0] = page;
        f.mat[1] = 256u << 6;
        f.mat[2] = page;
        f.mat[3] = 300u << 6;
        whole(s.verts, f);
        EXPECT_EQ(centre(draw(s, c.name, &vram).pic), c.want);
    }
}

TEST(TerrainShader, DuplicateDrawsAreCapped)
{
    // One arena buffer with vertices in kind 0: DUP_DRAW 20 issues its draw 8 times, 0 once.
    for (const char *dup : {"20", "0"}) {
        SCOPED_TRACE(dup);
        set_switch("TINDREL_TERRAIN_DUP_DRAW", dup);
        Scene s;
        whole(s.verts, rect(16, 16, 48, 48, 100));
        const uint64_t before = tercache_draw_calls();
        EXPECT_EQ(lit_pixels(draw(s, std::string("dup_") + dup).pic), 32 * 32);
        EXPECT_EQ(tercache_draw_calls() - before, std::string(dup) == "20" ? 8u : 1u);
    }
    set_switch("TINDREL_TERRAIN_DUP_DRAW", nullptr);
}
