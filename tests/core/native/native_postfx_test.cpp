// The post-effects chain on a headless lavapipe device with the validation layer and
// synchronisation validation on: the chain off leaves the picture alone, the console dither and
// the raster quantisation (with and without the pre-pass), a double of the mods' passes (order,
// history, a failed build, a build past its budget, the sixteenth pass, the COMPOSITE point
// under the developer overlay, retired pipelines), the ping-pong pairs kept by size, and the
// engine block's values. Pictures land in <build>/test-pictures/native-postfx/.
#include "core/host/base/env_switches.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_material.h"
#include "core/native/native_mod_pipeline.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_postfx.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_ui_services.h"
#include "refcore/refgpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Size of the picture read back from the device. Picture::at, save and display_cell all assume it,
// so frame() checks that the screen really has these dimensions.
const int W = 640, H = 448;

// ---- doubles of the mods' services and the developer overlay ----

struct ModDouble {
    // Indexed by the point number given to dbl_collect. The COMPOSITE test fills entry 0, the
    // other pass tests entry 1. A vector's order is the order in which the passes are handed over.
    std::vector<PostfxPass> passes[2];
    // Latch per point, so that the overflow message is printed once. SetUp clears it.
    int warned[2];
    int32_t capacity_seen[2];
    // Pipelines waiting for the renderer to take them through dbl_take. The double never destroys
    // one itself.
    std::vector<rhi_pipeline *> retired;
    // Running total over the whole suite. SetUp does not clear it, so a test compares against a
    // value read beforehand.
    int32_t handed;
    // Also not cleared by SetUp. OffLeavesThePictureAlone expects exactly 3 of each, so it has to
    // be the first test of the process to render frames.
    int locks, unlocks;
    int32_t frame;
    float alpha;
    int32_t tick;
};
ModDouble s_mods;
// A slot holds 0 before a build, 1 for a refused pass, and otherwise the pipeline pointer. Slots
// are never given back: one run of all the tests here takes 23 of the 64, and a new test adds one
// per mod_pass call.
uintptr_t s_slots[64]; // the double's pipeline slots, kept for the whole run
int s_slot_count;

// Copies the leading passes that fit and drops the tail, so the front of the vector has the
// highest priority. With 16 passes and a capacity of 15 it reports 1 dropped, copies 15 and
// returns 15.
int32_t dbl_collect(uint32_t point, PostfxPass *out, int32_t capacity)
{
    // The per-point arrays have two entries, so a higher point number must leave before it is used
    // as an index.
    if (point > 1) return 0;
    const std::vector<PostfxPass> &v = s_mods.passes[point];
    s_mods.capacity_seen[point] = capacity;
    const int32_t n = (int32_t)v.size();
    if (n > capacity && !s_mods.warned[point]) {
        s_mods.warned[point] = 1;
        fprintf(stderr,
                "postfx point %d: %d enabled passes, the renderer runs %d — the %d "
                "lowest-priority pass(es) are dropped\n",
                (int)point, n, capacity, n - capacity);
    }
    const int32_t k = n < capacity ? n : capacity;
    for (int32_t i = 0; i < k; i++) out[i] = v[(size_t)i];
    return k;
}
// Hands over at most capacity pipelines, last retired first, and forgets them: from here on the
// caller owns them. What does not fit stays for a later call.
int32_t dbl_take(rhi_pipeline **out, int32_t capacity)
{
    int32_t k = 0;
    while (k < capacity && !s_mods.retired.empty()) {
        out[k++] = s_mods.retired.back();
        s_mods.retired.pop_back();
    }
    s_mods.handed += k;
    return k;
}
void dbl_lock(void)
{
    s_mods.locks++;
}
void dbl_unlock(void)
{
    s_mods.unlocks++;
}
// Moves the built pipelines from the slots to the retired list, from which a later dbl_take passes
// them on. Values 0 and 1 are not pointers and are only cleared. s_slot_count stays as it is, so
// old slots are not reused.
void dbl_retire_all(void)
{
    for (int i = 0; i < s_slot_count; i++) {
        if (s_slots[i] > 1) s_mods.retired.push_back((rhi_pipeline *)s_slots[i]);
        s_slots[i] = 0;
    }
}
void dbl_present_info(int32_t *frame, float *alpha, int32_t *tick)
{
    if (frame) *frame = s_mods.frame;
    if (alpha) *alpha = s_mods.alpha;
    if (tick) *tick = s_mods.tick;
}

int s_devui_draws, s_devui_marker;
// The developer overlay's marker, when asked for: a white 20 x 20 square at (10, 10).
void dbl_devui_draw(rhi_device *dev)
{
    // Counted before the marker check, so a test can tell how often the overlay was drawn even
    // when nothing is to be seen.
    s_devui_draws++;
    if (!s_devui_marker) return;
    rhi_bind_pipeline(dev, g_native.pipe_blit);
    rhi_bind_texture(dev, g_native.white_tex, 0);
    rhi_bind_vertex_buffer(dev, g_native.full_quad_vb);
    rhi_set_scissor(dev, 10, 10, 20, 20);
    rhi_draw(dev, 6, 0);
    // The scissor would otherwise keep later draws inside the 20 x 20 square.
    rhi_reset_scissor(dev);
}
int dbl_devui_wants(void)
{
    return 1;
}

std::vector<uint32_t> load_spv(const char *name)
{
    const std::string bytes = test_read_file(std::string(TD_POSTFX_SPV_DIR) + "/" + name);
    // SPIR-V is made of 32-bit words; a remainder of fewer than four bytes is dropped. The copy
    // into a word vector also gives the alignment that the byte string does not promise.
    std::vector<uint32_t> words(bytes.size() / 4);
    memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Keeps pointers to the shader words and the parameters, not copies, so both must outlive the
// frames that use the pass; the tests make them static. A null spv leaves the shader empty, which
// is how the failing pass is made. Each call takes a fresh slot, even for a shader already used.
PostfxPass mod_pass(const std::vector<uint32_t> *spv, const void *params, uint32_t size,
                    const char *name)
{
    PostfxPass p = {};
    if (spv) {
        p.spirv = spv->data();
        p.spirv_words = (uint32_t)spv->size();
    }
    p.params = (const uint8_t *)params;
    p.param_size = size;
    p.pipeline_slot = &s_slots[s_slot_count++];
    p.name = name;
    return p;
}

// Parameter block of the affine shader. The expected values in the tests take it as colour times
// mul plus add for each channel.
struct Affine {
    float mul[4], add[4];
};

// ---- scenes and pictures ----

uint32_t rgb(int r, int g, int b)
{
    // Red sits in the low byte and alpha is opaque: rgb(0x30, 0x60, 0x90) gives 0xFF906030, which
    // lies in little-endian memory as red, green, blue, alpha.
    return 0xFF000000u | (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16;
}

void add_tri(const float xy[3][2], const uint32_t col[3], float z, int cat, int blend)
{
    SceneTri t;
    // Clears the fields not set below, so the triangle is untextured and carries no leftover stack
    // data.
    memset(&t, 0, sizeof t);
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = z;
        t.v[k].rgba = col[k];
    }
    t.blend = blend;
    native_scene_add_tri(&t, cat, SCENE_KIND_DEFAULT);
}

// A quad with a colour per corner (top-left, top-right, bottom-left, bottom-right).
void add_quad(float x0, float y0, float x1, float y1, float z, const uint32_t c[4],
              int cat = SCENE_CAT_WORLD, int blend = 0)
{
    // The two triangles share the diagonal from top right to bottom left. Corner colours 1 and 2
    // therefore appear in both, 0 only in the first and 3 only in the second.
    const float a[3][2] = {{x0, y0}, {x1, y0}, {x0, y1}};
    const uint32_t ca[3] = {c[0], c[1], c[2]};
    const float b[3][2] = {{x1, y0}, {x1, y1}, {x0, y1}};
    const uint32_t cb[3] = {c[1], c[3], c[2]};
    add_tri(a, ca, z, cat, blend);
    add_tri(b, cb, z, cat, blend);
}
void add_flat(float x0, float y0, float x1, float y1, float z, uint32_t c)
{
    const uint32_t cs[4] = {c, c, c, c};
    add_quad(x0, y0, x1, y1, z, cs);
}
// The whole picture in one colour.
void fill_screen(uint32_t c)
{
    // Reaches past the visible area, which display_cell puts at columns 0 to 512 and rows 8 to
    // 232, so that no border pixel keeps the clear colour.
    add_flat(-16, -16, 528, 256, 0.5f, c);
}

struct Picture {
    std::vector<uint8_t> px;
    // Four bytes per pixel, rows top first, without a bounds check. For (320, 224) the offset is
    // (224 * 640 + 320) * 4 = 574720.
    const uint8_t *at(int x, int y) const { return &px[((size_t)y * W + x) * 4]; }
};

void save(const Picture &p, const char *name)
{
    const std::string dir = test_binary_dir() + "/test-pictures/native-postfx";
    // The error code keeps a failed directory creation from throwing. The pictures are for looking
    // at, and a write that fails does not fail the test.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/" + name + ".png").c_str(), p.px.data(), W, H);
}

// The console's 4 x 4 dither matrix.
const int D[16] = {-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2};

// The display pixel under the centre of target pixel (x, y) at the ordinary layout.
void display_cell(int x, int y, int *cx, int *cy)
{
    *cx = (int)floor((x + 0.5) / W * 512.0);
    *cy = (int)floor(8.0 + (y + 0.5) / H * 224.0);
}

// One device serves the whole suite, while SetUp puts the scene, draw and frame state, the doubles
// and the settings back before each test. A test queues geometry, calls frame() and examines the
// pixels; next_scene() starts another scene within the same test.
class NativePostfxGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() { native_rig_bring_up(); }
    static void TearDownTestSuite()
    {
        // The shutdown calls into these doubles, so they are installed afresh in case a test
        // replaced the table. They may be removed only after it.
        set_doubles();
        native_rig_shut_down(); // the double's built pipelines are retired and destroyed here
        // An empty list shows that the pipelines retired during shutdown were also taken over.
        EXPECT_TRUE(s_mods.retired.empty());
        native_mod_services_set_ops(nullptr);
        native_ui_services_set_ops(nullptr);
    }
    static void set_doubles()
    {
        NativeModServices ms = {};
        ms.postfx_collect_passes = dbl_collect;
        ms.mod_gfx_take_retired = dbl_take;
        ms.mod_gfx_lock_frame = dbl_lock;
        ms.mod_gfx_unlock_frame = dbl_unlock;
        ms.postfx_retire_all = dbl_retire_all;
        ms.mod_present_info = dbl_present_info;
        native_mod_services_set_ops(&ms);
        NativeUiServices ui = {};
        ui.devui_draw = dbl_devui_draw;
        ui.devui_wants_frame = dbl_devui_wants;
        native_ui_services_set_ops(&ui);
    }
    void SetUp() override
    {
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_frame_reset_for_tests();
        native_rig_note_layout();
        // The fixture object is new for each test, so frame numbers start at 1 again and rise with
        // each next_scene().
        native_scene_begin_frame(++frame_);
        s_mods.passes[0].clear();
        s_mods.passes[1].clear();
        s_mods.warned[0] = s_mods.warned[1] = 0;
        // Stands for no present step yet; EngineBlock expects it to arrive as tick 0xFFFFFFFF.
        s_mods.frame = -1;
        s_mods.alpha = 0;
        s_mods.tick = 0;
        s_devui_draws = 0;
        s_devui_marker = 0;
        set_doubles();
        // Both settings outlive a test, so each one starts with quantisation and dither off.
        settings(0, 0);
    }
    // The captured text is thrown away, so anything the setters print stays out of the test
    // output.
    static void settings(int quantize, int dither)
    {
        test_capture_stderr([&] {
            native_set_raster_quantize(quantize);
            native_set_dither(dither);
        });
    }
    // One frame with its stderr (no validation line), then the picture.
    Picture frame(std::string *log = nullptr)
    {
        // The validation layer reports on stderr, so capturing it turns a validation line into a
        // test failure. A log passed in is overwritten, not extended, and so holds this frame
        // alone.
        const std::string out = test_capture_stderr([] { native_render_frame(0, 0); });
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
        if (log) *log = out;
        Picture p;
        p.px.resize((size_t)W * H * 4);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(rhi_read_screen(g_native.dev, p.px.data(), p.px.size(), &w, &h), 1);
        EXPECT_EQ(w, (uint32_t)W);
        EXPECT_EQ(h, (uint32_t)H);
        return p;
    }
    // Replaces only the scene. Passes, settings and the renderer's frame state carry over, which
    // the history test needs to see the picture before.
    void next_scene()
    {
        native_scene_reset_for_tests();
        native_rig_note_layout();
        native_scene_begin_frame(++frame_);
    }
    int32_t frame_ = 0;
};

TEST_F(NativePostfxGpu, OffLeavesThePictureAlone)
{
    fill_screen(rgb(0x80, 0x80, 0x80));
    NativePostfxStats before, after;
    native_postfx_stats(&before);
    const Picture a = frame();
    native_postfx_stats(&after);
    EXPECT_EQ(after.chains, before.chains) << "nothing to run: the main pass is not interrupted";
    EXPECT_EQ(a.at(320, 224)[0], 0x80);
    // Dither alone is enough to make the chain run, without any mod pass, hence exactly one more
    // chain below.
    settings(0, 1);
    const Picture b = frame();
    native_postfx_stats(&after);
    EXPECT_EQ(after.chains, before.chains + 1);
    EXPECT_NE(a.px, b.px);
    settings(0, 0);
    const Picture c = frame();
    EXPECT_EQ(a.px, c.px) << "the picture drawn with the chain off is the one without it";
    // Three frames were rendered, and each takes and releases the lock once, whether or not the
    // chain runs.
    EXPECT_EQ(s_mods.locks, 3);
    EXPECT_EQ(s_mods.unlocks, 3);
}

TEST_F(NativePostfxGpu, DitherOnGrey)
{
    fill_screen(rgb(0x80, 0x80, 0x80));
    settings(0, 1);
    const Picture p = frame();
    save(p, "dither-grey");
    int bad = 0;
    std::set<int> levels;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            int cx = 0, cy = 0;
            display_cell(x, y, &cx, &cy);
            // The matrix entry is added before the cut to 5 bits. Grey 128 with -4 gives 124 / 8 =
            // 15, with 0 gives 16 and with 3 gives 131 / 8 = 16, so negative entries fall to 15
            // and the rest stay at 16.
            const int want = (128 + D[(cy & 3) * 4 + (cx & 3)]) / 8;
            const int got = p.at(x, y)[0] >> 3;
            levels.insert(got);
            // The counter rises on each mismatch, but only the first five are printed, so a broken
            // picture does not flood the log.
            if (got != want && bad++ < 5)
                ADD_FAILURE() << "(" << x << ", " << y << ") is " << got << ", not " << want;
            // 640 target pixels cover 512 display columns, so the four columns of the matrix span
            // 5 pixels. Vertically 448 rows cover 224, so its four rows span 8.
            if (x + 5 < W && p.at(x + 5, y)[0] != p.at(x, y)[0] && bad++ < 5)
                ADD_FAILURE() << "no repeat 5 across at (" << x << ", " << y << ")";
            if (y + 8 < H && p.at(x, y + 8)[0] != p.at(x, y)[0] && bad++ < 5)
                ADD_FAILURE() << "no repeat 8 down at (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(levels, (std::set<int>{15, 16}));
}

TEST_F(NativePostfxGpu, DitherKeepsTheEndsAndLimitsARamp)
{
    settings(0, 1);
    // The offsets move white to between 251 and 258 and black to between -4 and 3. The ends hold
    // only if the result is clamped and the top level 31 expands to the full 255.
    const struct {
        const char *what;
        uint32_t colour;
        int want;
    } ends[] = {{"white", rgb(255, 255, 255), 255}, {"black", rgb(0, 0, 0), 0}};
    for (const auto &e : ends) {
        SCOPED_TRACE(e.what);
        next_scene();
        fill_screen(e.colour);
        const Picture p = frame();
        int off = 0;
        for (size_t i = 0; i < p.px.size(); i += 4)
            off += p.px[i] != e.want || p.px[i + 1] != e.want || p.px[i + 2] != e.want;
        EXPECT_EQ(off, 0);
    }
    next_scene();
    const uint32_t ramp[4] = {rgb(0, 0, 0), rgb(255, 255, 255), rgb(0, 0, 0), rgb(255, 255, 255)};
    // The ramp spans exactly the 512 visible columns, so nearly the whole range from 0 to 255 is
    // on the picture.
    add_quad(0, -16, 512, 256, 0.5f, ramp);
    const Picture p = frame();
    save(p, "dither-ramp");
    for (int ch = 0; ch < 3; ch++) {
        std::set<int> levels;
        for (size_t i = 0; i < p.px.size(); i += 4) levels.insert(p.px[i + (size_t)ch]);
        // Five bits allow at most 32 levels. The lower bound of 30 catches a coarser cut while
        // leaving room at the two ends.
        EXPECT_LE(levels.size(), 32u) << "channel " << ch;
        EXPECT_GE(levels.size(), 30u) << "channel " << ch;
    }
}

// A fine gradient: 4 x 4 tiles of 128 x 56 display pixels, red rising across each, green down.
void add_gradient(void)
{
    // A tile covers 160 x 112 target pixels, so red changes by about 1.6 per pixel and green by
    // about 2.3 per row. That is steep enough for neighbours inside one display cell to differ
    // when nothing is quantised.
    for (int ty = 0; ty < 4; ty++) {
        for (int tx = 0; tx < 4; tx++) {
            const uint32_t c[4] = {rgb(0, 0, 64), rgb(255, 0, 64), rgb(0, 255, 64),
                                   rgb(255, 255, 64)};
            add_quad((float)(tx * 128), (float)(8 + ty * 56), (float)(tx * 128 + 128),
                     (float)(8 + ty * 56 + 56), 0.5f, c);
        }
    }
}

// Pixels whose centres fall in one display cell that differ; distinct columns and rows.
struct CellCheck {
    int split_cells, columns, rows;
};
// Compares each pixel with its left and upper neighbour, which is enough because the pixels of a
// cell are adjacent. Only pairs in the same display cell count as split, and there only the three
// colour bytes are compared.
CellCheck cells_of(const Picture &p)
{
    // Columns and rows start at 1 because the loops count changes: n changes make n + 1 distinct
    // strips.
    CellCheck r = {0, 1, 1};
    for (int y = 0; y < H; y++) {
        for (int x = 1; x < W; x++) {
            int a = 0, b = 0, ay = 0, by = 0;
            display_cell(x - 1, y, &a, &ay);
            display_cell(x, y, &b, &by);
            if (a == b && memcmp(p.at(x - 1, y), p.at(x, y), 3) != 0) r.split_cells++;
        }
    }
    for (int y = 1; y < H; y++) {
        for (int x = 0; x < W; x++) {
            int ax = 0, ay = 0, bx = 0, by = 0;
            display_cell(x, y - 1, &ax, &ay);
            display_cell(x, y, &bx, &by);
            if (ay == by && memcmp(p.at(x, y - 1), p.at(x, y), 3) != 0) r.split_cells++;
        }
    }
    for (int x = 1; x < W; x++) {
        int differs = 0;
        // Stops at the first row where the two columns differ, since one difference makes them
        // distinct.
        for (int y = 0; y < H && !differs; y++) differs = memcmp(p.at(x - 1, y), p.at(x, y), 3);
        r.columns += differs != 0;
    }
    for (int y = 1; y < H; y++)
        r.rows += memcmp(p.at(0, y - 1), p.at(0, y), (size_t)W * 4) != 0;
    return r;
}

TEST_F(NativePostfxGpu, RasterQuantizeHoldsEachCell)
{
    add_gradient();
    const CellCheck plain = cells_of(frame());
    EXPECT_GT(plain.split_cells, 1000) << "the gradient changes inside display cells";
    next_scene();
    add_gradient();
    settings(1, 0);
    const Picture q = frame();
    save(q, "quantize-gradient");
    const CellCheck c = cells_of(q);
    EXPECT_EQ(c.split_cells, 0);
    // One value per display cell allows no more than 512 distinct columns and 224 rows. The lower
    // bounds below keep a flat or empty picture from passing.
    EXPECT_LE(c.columns, 512);
    EXPECT_LE(c.rows, 224);
    EXPECT_GT(c.columns, 400);
    EXPECT_GT(c.rows, 200);
}

// A far blue wall with a near red one from display x 100.8 on: display cell 100 (target pixel
// 125) has its centre on the far wall and 4 of its 16 sample points on the near one.
void add_depth_edge(int with_decal)
{
    // Stored depth is d / (d + 4096), which puts the far wall at about 0.880 and the near one at
    // about 0.109; nearer is smaller.
    const float far_z = 30000.0f / (30000.0f + 4096.0f), near_z = 500.0f / (500.0f + 4096.0f);
    add_flat(-16, -16, 528, 256, far_z, rgb(0, 0, 255));
    add_flat(100.8f, -16, 528, 256, near_z, rgb(255, 0, 0));
    if (with_decal) {
        const uint32_t c[4] = {rgb(8, 8, 8), rgb(8, 8, 8), rgb(8, 8, 8), rgb(8, 8, 8)};
        // Lies at the lower right, around target pixels 625 to 630 across and 424 to 432 down,
        // well away from the pixels examined on row 200.
        add_quad(500, 220, 504, 224, near_z, c, SCENE_CAT_SHADOW, 3); // opens the pre-pass
    }
}

TEST_F(NativePostfxGpu, RasterQuantizeFollowsTheNearSurface)
{
    test_setenv("TINDREL_MOBY_OCCLUSION", "0"); // only the decal opens the pre-pass
    settings(1, 0);
    const struct {
        const char *what;
        int prepass;
        int near_wins;
    } rows[] = {{"with the pre-pass", 1, 1}, {"without the pre-pass", 0, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        next_scene();
        add_depth_edge(r.prepass);
        const Picture p = frame();
        save(p, r.prepass ? "quantize-edge-prepass" : "quantize-edge-plain");
        // Confirms that the decal really switched the pre-pass on or off; without this the colour
        // comparison could pass for the wrong reason.
        EXPECT_EQ(native_prepass_result()->valid, r.prepass);
        // The centre of pixel 125 is at display x 125.5 * 0.8 = 100.4, left of the near wall's
        // edge. Red can win here only through the near surface that the pre-pass finds in the
        // cell.
        const uint8_t *px = p.at(125, 200);
        if (r.near_wins)
            EXPECT_GT(px[0], px[2]) << "red " << (int)px[0] << " blue " << (int)px[2];
        else
            EXPECT_LT(px[0], px[2]) << "red " << (int)px[0] << " blue " << (int)px[2];
        // Control pixels at display x 80.4 and 160.4, far from the edge on either side, where each
        // wall must show its own colour unmixed.
        const uint8_t *far = p.at(100, 200), *near = p.at(200, 200);
        EXPECT_EQ(far[2], 255);
        EXPECT_EQ(near[0], 255);
    }
    test_setenv("TINDREL_MOBY_OCCLUSION", nullptr);
}

TEST_F(NativePostfxGpu, ModPassesRunInOrderAndSeeTheHistory)
{
    static const std::vector<uint32_t> affine = load_spv("postfx_affine.frag.spv");
    static const std::vector<uint32_t> history = load_spv("postfx_history.frag.spv");
    ASSERT_FALSE(affine.empty());
    static const Affine half = {{0.5f, 0.5f, 0.5f, 0}, {0, 0, 0, 0}};
    static const Affine lift = {{1, 1, 1, 0}, {0.25f, 0.25f, 0.25f, 0}};
    s_mods.passes[1] = {mod_pass(&affine, &half, sizeof half, "half"),
                        mod_pass(&affine, &lift, sizeof lift, "lift")};
    fill_screen(rgb(102, 102, 102)); // 0.4: half then lift is 0.45, lift then half 0.325
    const Picture p = frame();
    EXPECT_NEAR(p.at(320, 224)[0], 115, 1);

    s_mods.passes[1] = {mod_pass(&history, nullptr, 0, "history")};
    next_scene();
    fill_screen(rgb(255, 0, 0));
    // This picture is not examined; it is drawn to become the history that the next frame reads.
    frame();
    next_scene();
    fill_screen(rgb(51, 0, 0));
    const Picture h = frame();
    save(h, "mod-history");
    EXPECT_EQ(h.at(320, 224)[0], 51);
    EXPECT_EQ(h.at(320, 224)[1], 255) << "green is the previous frame's red";
}

TEST_F(NativePostfxGpu, AFailedPassIsDisabledOnce)
{
    fill_screen(rgb(0x30, 0x60, 0x90));
    const Picture plain = frame();
    // A pass without shader words cannot be built. The picture must then equal the one drawn
    // without passes.
    s_mods.passes[1] = {mod_pass(nullptr, nullptr, 0, "broken")};
    std::string log;
    const Picture p = frame(&log);
    EXPECT_EQ(p.px, plain.px);
    EXPECT_NE(log.find("[native] postfx: pipeline build FAILED for broken — pass disabled\n"),
              std::string::npos)
        << log;
    // The same pass is still in the list, so a second attempt to build it would show up in this
    // frame's log.
    frame(&log);
    EXPECT_EQ(log.find("FAILED"), std::string::npos) << "said once: " << log;
}

// A pass whose build outlasts its budget (the test switch holds the driver's build) is refused
// with one line naming the mod and the shader, and draws nothing; another pass of the same
// shader is refused with it, without a build or a line of its own.
TEST_F(NativePostfxGpu, APassPastItsBuildBudgetIsRefusedWithItsShader)
{
    static const std::vector<uint32_t> affine = load_spv("postfx_affine.frag.spv");
    static const Affine half = {{0.5f, 0.5f, 0.5f, 0}, {0, 0, 0, 0}};
    test_setenv("TINDREL_MOD_PIPELINE_SECONDS", "1");
    // The build is held for 2.5 s against a budget of 1 s, so the time limit is exceeded with a
    // wide margin.
    test_setenv("TINDREL_MOD_PIPELINE_TEST_DELAY_MS", "2500");
    env_switches_reread();
    native_mod_pipelines_shutdown(); // the budget is read again
    // Starts from the installed table so that the other doubles stay in place. The added function
    // knows the shader by the address of its words, which works because the pass points at this
    // same vector.
    NativeModServices ms = *native_mod_services();
    ms.mod_shader_name = [](const uint32_t *words) -> const char * {
        return words == affine.data() ? "shaders/half.frag" : nullptr;
    };
    native_mod_services_set_ops(&ms);
    fill_screen(rgb(0x30, 0x60, 0x90));
    const Picture plain = frame();
    s_mods.passes[1] = {mod_pass(&affine, &half, sizeof half, "slowmod")};
    std::string log;
    const Picture p = frame(&log);
    EXPECT_EQ(p.px, plain.px);
    EXPECT_NE(log.find("mod:slowmod: slowmod: shader shaders/half.frag: pipeline build did not finish within 1 s — refused"),
              std::string::npos)
        << log;
    // 1 marks the slot as refused; dbl_retire_all must not take that value for a pipeline.
    EXPECT_EQ(*s_mods.passes[1][0].pipeline_slot, 1u);
    // The new pass has an untouched slot of its own, so its refusal can come only from what is
    // remembered about the shader.
    s_mods.passes[1].push_back(mod_pass(&affine, &half, sizeof half, "slowmod"));
    const Picture again = frame(&log);
    EXPECT_EQ(again.px, plain.px);
    EXPECT_EQ(log.find("refused"), std::string::npos) << "said once: " << log;
    EXPECT_EQ(log.find("pipeline build waits"), std::string::npos) << "no second build: " << log;
    EXPECT_EQ(*s_mods.passes[1][1].pipeline_slot, 1u);
    // The switches are process-wide, so they are removed and read again before another test builds
    // a pipeline.
    test_setenv("TINDREL_MOD_PIPELINE_SECONDS", nullptr);
    test_setenv("TINDREL_MOD_PIPELINE_TEST_DELAY_MS", nullptr);
    env_switches_reread();
    native_mod_pipelines_shutdown();
    // The refused build's worker sleeps out its delay before its driver call: the suite's end
    // destroys the device only when no build is in the driver, else leaves it to the process
    // exit (the leak checker's find), so the worker is let finish here.
    for (int i = 0; i < 6000 && native_mod_pipelines_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(native_mod_pipelines_running(), 0);
}

TEST_F(NativePostfxGpu, TheSixteenthPassIsDropped)
{
    static const std::vector<uint32_t> affine = load_spv("postfx_affine.frag.spv");
    static const Affine same = {{1, 1, 1, 0}, {0, 0, 0, 0}};
    for (int i = 0; i < 16; i++)
        s_mods.passes[1].push_back(mod_pass(&affine, &same, sizeof same, "same"));
    fill_screen(rgb(0x40, 0x40, 0x40));
    NativePostfxStats before, after;
    native_postfx_stats(&before);
    std::string log;
    frame(&log);
    native_postfx_stats(&after);
    // The counter runs on across tests, hence the difference. All 16 passes are offered, and 15
    // are run.
    EXPECT_EQ(after.passes - before.passes, 15u);
    EXPECT_EQ(s_mods.capacity_seen[1], 15);
    EXPECT_NE(log.find("postfx point 1: 16 enabled passes, the renderer runs 15 — the 1 "
                       "lowest-priority pass(es) are dropped"),
              std::string::npos)
        << log;
}

TEST_F(NativePostfxGpu, CompositeCoversThe2dLayersAndNotTheDeveloperOverlay)
{
    static const std::vector<uint32_t> invert = load_spv("postfx_invert.frag.spv");
    s_mods.passes[0] = {mod_pass(&invert, nullptr, 0, "invert")};
    fill_screen(rgb(0x40, 0x40, 0x40));
    // The corners are fractions of the picture: 0.3 to 0.9 covers about pixels 192 to 576 across
    // and 134 to 403 down. The layer sample at (269, 269) is inside, the scene sample at (600, 50)
    // outside.
    const Native2dVertex quad[6] = {{0.3f, 0.3f, 0, rgb(0, 255, 0)}, {0.9f, 0.3f, 0, rgb(0, 255, 0)},
                                    {0.3f, 0.9f, 0, rgb(0, 255, 0)}, {0.9f, 0.3f, 0, rgb(0, 255, 0)},
                                    {0.9f, 0.9f, 0, rgb(0, 255, 0)}, {0.3f, 0.9f, 0, rgb(0, 255, 0)}};
    native_set_mod_overlay_tris(quad, 6);
    s_devui_marker = 1;
    const Picture p = frame();
    // The overlay is global state and would otherwise appear in the frames that follow.
    native_set_mod_overlay_tris(nullptr, 0);
    save(p, "composite-invert");
    EXPECT_EQ(s_devui_draws, 1) << "drawn once, after the COMPOSITE passes";
    const uint8_t *scene = p.at(600, 50), *layer = p.at(269, 269), *marker = p.at(20, 20);
    // Inversion turns the grey 0x40 into 191 and the green layer into magenta, which shows that
    // both lie under the pass. The marker stays white, where an inverted one would be black.
    EXPECT_EQ(scene[0], 255 - 0x40);
    EXPECT_EQ(layer[0], 255);
    EXPECT_EQ(layer[1], 0);
    EXPECT_EQ(layer[2], 255);
    EXPECT_EQ(marker[0], 255);
    EXPECT_EQ(marker[1], 255);
    EXPECT_EQ(marker[2], 255);

    s_mods.passes[0].clear();
    next_scene();
    fill_screen(rgb(0x40, 0x40, 0x40));
    frame();
    // The counter is not cleared between the two frames, so 2 means one draw in each.
    EXPECT_EQ(s_devui_draws, 2) << "without COMPOSITE passes compose draws it";
}

TEST_F(NativePostfxGpu, RetiredPipelinesAreDestroyed)
{
    rhi_pipeline_desc d = {};
    d.vertex_shader = "postfx_fs.vert.spv";
    d.fragment_shader = "psx_dither.frag.spv";
    d.fullscreen = 1;
    d.uses_set[0] = 1;
    for (int i = 0; i < 2; i++) {
        rhi_pipeline *p = rhi_create_pipeline(g_native.dev, &d);
        ASSERT_NE(p, nullptr);
        // From here the pipeline belongs to the renderer, which collects it through dbl_take; the
        // test must not destroy it as well.
        s_mods.retired.push_back(p);
    }
    fill_screen(rgb(0x40, 0x40, 0x40));
    const int32_t handed = s_mods.handed;
    frame();
    EXPECT_EQ(s_mods.handed - handed, 2);
    EXPECT_TRUE(s_mods.retired.empty());
    // A second frame finds nothing more to take, so the total must not move.
    frame();
    EXPECT_EQ(s_mods.handed - handed, 2);
}

// One frame that runs the SCENE chain on a target of its own.
void chain_on(rhi_texture *t, int32_t w, int32_t h)
{
    // The target is cleared to grey and its pass closed before the chain uses it, so the chain
    // starts with no pass open. The ASSERT inside returns from the lambda alone; the validation
    // check below still runs.
    const std::string out = test_capture_stderr([&] {
        ASSERT_EQ(rhi_begin_frame(g_native.dev), 1);
        rhi_begin_target_pass(g_native.dev, t, 0.5f, 0.5f, 0.5f, 1);
        rhi_end_target_pass(g_native.dev, t);
        native_postfx_chain(POSTFX_POINT_SCENE, t, w, h);
        rhi_begin_main_pass(g_native.dev, 0, 0, 0, 1);
        rhi_end_pass(g_native.dev);
        rhi_end_frame(g_native.dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
}

TEST_F(NativePostfxGpu, PairsKeptBySize)
{
    // There are no mod passes here, so dither is what gives the chain something to run.
    settings(0, 1);
    const struct {
        int32_t w, h;
    } sizes[3] = {{640, 480}, {853, 448}, {320, 240}};
    rhi_texture *t[3];
    for (int i = 0; i < 3; i++) {
        t[i] = rhi_create_render_target(g_native.dev, (uint32_t)sizes[i].w, (uint32_t)sizes[i].h);
        ASSERT_NE(t[i], nullptr);
    }
    NativePostfxStats s0, s;
    native_postfx_stats(&s0);
    // Alternating between two sizes must cost two builds, not five. Ending on 640 x 480 makes 853
    // x 448 the less recently used pair, the one that 320 x 240 then replaces.
    const int order[5] = {0, 1, 0, 1, 0};
    for (int k : order) chain_on(t[k], sizes[k].w, sizes[k].h);
    native_postfx_stats(&s);
    EXPECT_EQ(s.pair_builds - s0.pair_builds, 2u) << "the window's and the capture's pairs stay";
    chain_on(t[2], sizes[2].w, sizes[2].h);
    native_postfx_stats(&s);
    EXPECT_EQ(s.pair_builds - s0.pair_builds, 3u);
    // Looks in both entries, because the test does not depend on which of them holds which size.
    const auto has = [&](int32_t w, int32_t h) {
        return (s.pair_w[0] == w && s.pair_h[0] == h) || (s.pair_w[1] == w && s.pair_h[1] == h);
    };
    EXPECT_TRUE(has(640, 480)) << "the more recently used pair stays";
    EXPECT_TRUE(has(320, 240));
    EXPECT_FALSE(has(853, 448)) << "the older pair was rebuilt";
    chain_on(t[0], sizes[0].w, sizes[0].h);
    native_postfx_stats(&s);
    EXPECT_EQ(s.pair_builds - s0.pair_builds, 3u);
    // The device may still be using the targets from the last frames, so it must be idle before
    // they are destroyed.
    rhi_wait_idle(g_native.dev);
    for (rhi_texture *x : t) rhi_destroy_texture(g_native.dev, x);
}

TEST_F(NativePostfxGpu, ScreenshotsRunTheChain)
{
    fill_screen(rgb(0x80, 0x80, 0x80));
    settings(0, 1);
    uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    test_capture_stderr([&] { ASSERT_EQ(native_capture_rgba(&px, &w, &h), 0); });
    // An ASSERT inside the lambda leaves only the lambda, so the pointer is checked again here
    // before it is read.
    ASSERT_NE(px, nullptr);
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    std::set<int> levels;
    for (int32_t i = 0; i < w * h; i++) levels.insert(px[(size_t)i * 4] >> 3);
    // The captured pixels belong to the caller and are released with free once the levels are
    // collected.
    free(px);
    // The same two levels as for the grey on screen: 124 / 8 = 15 and 128 / 8 = 16.
    EXPECT_EQ(levels, (std::set<int>{15, 16}));
}

td_engine_ubo engine(int32_t w, int32_t h)
{
    // The block is filled as plain bytes and then copied into the struct, which avoids reading it
    // through a misaligned pointer. The struct must not be larger than the block.
    uint8_t block[NATIVE_ENGINE_UBO_BYTES];
    native_fill_engine_ubo(block, w, h);
    td_engine_ubo e;
    memcpy(&e, block, sizeof e);
    return e;
}

TEST_F(NativePostfxGpu, EngineBlock)
{
    // The present information: the mods' last present step without a ring slot.
    td_engine_ubo e = engine(0, 0);
    EXPECT_EQ(e.td_tick, 0xFFFFFFFFu);
    EXPECT_EQ(e.td_canonical, 0u);
    EXPECT_EQ(e.td_alpha, 0.0f);
    s_mods.frame = 77;
    s_mods.alpha = 0.25f;
    s_mods.tick = 1;
    e = engine(0, 0);
    EXPECT_EQ(e.td_tick, 77u);
    EXPECT_EQ(e.td_canonical, 1u);
    EXPECT_EQ(e.td_alpha, 0.25f);

    // A 1920 x 1080 window over the 640 x 448 picture: widened 1.7778 / 1.4286 = 1.2444, the
    // console's 512 columns are the middle 1 / 1.2444 = 0.8036 of the window.
    const int32_t ww = g_native.window_w, wh = g_native.window_h;
    g_native.window_w = 1920;
    g_native.window_h = 1080;
    native_layout_set_window_size(1920, 1080);
    native_update_layout();
    e = engine(0, 0);
    EXPECT_FLOAT_EQ(e.td_resolution[0], 1920);
    EXPECT_FLOAT_EQ(e.td_resolution[1], 1080);
    EXPECT_FLOAT_EQ(e.td_window[0], 1920);
    EXPECT_FLOAT_EQ(e.td_window[1], 1080);
    EXPECT_NEAR(e.td_aspect, 1.7778f, 1e-4);
    // The remaining width is split evenly on both sides: (1 - 0.8036) / 2 = 0.0982.
    EXPECT_NEAR(e.td_scene_rect[0], 0.0982f, 1e-4);
    EXPECT_NEAR(e.td_scene_rect[1], 0.0f, 1e-4);
    EXPECT_NEAR(e.td_scene_rect[2], 0.8036f, 1e-4);
    EXPECT_NEAR(e.td_scene_rect[3], 1.0f, 1e-4);
    EXPECT_FLOAT_EQ(e.td_scene_grid[0], 512);
    EXPECT_FLOAT_EQ(e.td_scene_grid[1], 240);
    EXPECT_FLOAT_EQ(e.td_scene_grid[2], 224);
    EXPECT_NEAR(e.td_scene_grid[3], 1.2444f, 1e-3);

    // A capture widened 1.3333 on its 853 x 448 target: the 4:3 picture is the middle 0.75.
    native_set_capture_widen(1.3333f);
    native_set_capture_mode(1, 1.3333f);
    e = engine(853, 448);
    // The capture state is put back as soon as the block is filled, so a failing expectation below
    // cannot leave it on.
    native_set_capture_mode(0, 1.0f);
    native_set_capture_widen(1.0f);
    EXPECT_FLOAT_EQ(e.td_resolution[0], 853);
    EXPECT_FLOAT_EQ(e.td_resolution[1], 448);
    // The resolution follows the capture target, while the window entry keeps the window's own
    // size. The aspect comes from the target: 853 / 448 = 1.9040.
    EXPECT_FLOAT_EQ(e.td_window[0], 1920);
    EXPECT_NEAR(e.td_aspect, 1.9040f, 1e-4);
    EXPECT_NEAR(e.td_scene_rect[0], 0.125f, 1e-4);
    EXPECT_NEAR(e.td_scene_rect[1], 0.0f, 1e-6);
    EXPECT_NEAR(e.td_scene_rect[2], 0.75f, 1e-4);
    EXPECT_NEAR(e.td_scene_rect[3], 1.0f, 1e-6);
    EXPECT_NEAR(e.td_scene_grid[3], 1.3333f, 1e-4);

    // The window size is shared with the rig, so it is restored together with the layout derived
    // from it.
    g_native.window_w = ww;
    g_native.window_h = wh;
    native_layout_set_window_size(ww, wh);
    native_update_layout();

    // A ring slot being presented gives its own frame, kind and interpolation alpha.
    native_scene_ring_reset_for_tests();
    native_scene_begin_frame(12);
    // The slot has to be published, picked and then selected before the block reads from it. The
    // double still reports frame 77, alpha 0.25 and tick 1, so the values checked below show that
    // a selected slot takes precedence.
    const int slot = native_scene_ring_publish(1000, 1, 0.625, 1);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(native_scene_ring_pick(1000), slot);
    ASSERT_EQ(native_scene_ring_select(slot), 1);
    e = engine(0, 0);
    // Deselects the slot before the ring is reset, so later frames go back to the mods' present
    // information.
    native_scene_ring_select(-1);
    native_scene_ring_reset_for_tests();
    EXPECT_EQ(e.td_tick, 12u);
    EXPECT_EQ(e.td_canonical, 0u) << "an in-between scene";
    EXPECT_EQ(e.td_alpha, 0.625f);
}

} // namespace
