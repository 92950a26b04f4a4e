// The occlusion grid: the test's rules over fed grids (a wall at view depth 1000 over the left
// half), the 24-bit decode, the camera queue's read-back bookkeeping, the counters' order and the
// camera debug lines; then on a headless lavapipe device with the validation layer on, the grid
// drawn from the real pre-pass of the frame function. The grid picture lands in
// <build>/test-pictures/native-occlusion/.
#include "core/host/base/env_switches.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "refcore/refgpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

const int GW = NATIVE_OCCL_GRID_W, GH = NATIVE_OCCL_GRID_H;
// The names the moby feeder's census prints the counters under, in the order they are copied.
const char *const COUNTER_NAMES[NATIVE_OCCL_COUNTERS] = {"nogrid", "susp", "stale",  "near", "edge",
                                                         "vis",    "cull", "offscr", "moved"};

// The 24-bit depth the downsampling program writes for a view depth ((W - 1) / W).
uint32_t encode(double view_depth)
{
    if (view_depth <= 0) return 0xFFFFFFu;
    return (uint32_t)std::lround((view_depth - 1) / view_depth * 16777215.0);
}

// A read-back of cells given by their view depth (0: nothing drawn there).
std::vector<uint8_t> readback(const std::function<double(int col, int row)> &depth)
{
    std::vector<uint8_t> px(NATIVE_OCCL_READBACK_BYTES);
    for (int r = 0; r < GH; r++)
        for (int c = 0; c < GW; c++) {
            const uint32_t d = encode(depth(c, r));
            uint8_t *t = &px[(size_t)(r * GW + c) * 4];
            t[0] = (uint8_t)(d >> 16);
            t[1] = (uint8_t)(d >> 8);
            t[2] = (uint8_t)d;
            t[3] = 255;
        }
    return px;
}

double wall(int col, int)
{
    return col < GW / 2 ? 1000.0 : 0.0;
}

// The console's 512 x 224 picture onto the grid's unit square.
NativePrepassResult mapping(void)
{
    NativePrepassResult m = {};
    m.valid = 1;
    m.u_scale = 1.0f / 512;
    m.v_scale = 1.0f / 224;
    return m;
}

// A camera at (x, 0, 0) turned by the angle (degrees) about the vertical axis.
NativeOcclCamera camera(float x, double turn_deg, int valid = 1)
{
    const double a = turn_deg * M_PI / 180.0;
    const float c = (float)cos(a), s = (float)sin(a);
    NativeOcclCamera cam = {{x, 0, 0, c, 0, s, 0, 1, 0, -s, 0, c}, valid};
    return cam;
}

// One grid taken as the frame function takes it: this frame's camera queued, then the read-back.
void feed(const std::function<double(int, int)> &depth, const NativeOcclCamera &cam)
{
    native_set_scene_camera(cam.valid ? cam.v : nullptr);
    const NativePrepassResult m = mapping();
    native_occl_queue_camera(&m, 1);
    const std::vector<uint8_t> px = readback(depth);
    native_occl_take_readback(1, px.data(), GW, GH);
}

class NativeOcclusion : public ::testing::Test {
  protected:
    void SetUp() override
    {
        env_switches_reread();
        native_occl_reset_for_tests();
        native_settings_reset_for_tests();
    }
    void TearDown() override
    {
        for (const char *v : {"TINDREL_OCCL_CAM_TURN", "TINDREL_OCCL_CAM_MOVE",
                              "TINDREL_MOBY_OCCL_SLACK", "TINDREL_OCCL_CAMDBG"})
            test_setenv(v, nullptr);
        env_switches_reread();
        native_occl_reset_for_tests();
        native_settings_reset_for_tests();
    }
};

TEST_F(NativeOcclusion, DecodeTable)
{
    const struct {
        uint32_t d24;
        double depth;
    } rows[] = {
        {0, 1.0},           {encode(1000), 1000.0},
        {0x800000, 2.0},    {0xFFFFEF, 16777215.0 / 16.0}, // the last finite depth
        {0xFFFFF0, 3.4e38}, {0xFFFFFF, 3.4e38},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.d24);
        EXPECT_NEAR(native_occl_decode(r.d24), r.depth, r.depth * 1e-3);
    }
}

// Each rule with the one next to it: the first matching rule answers and is counted. The grid
// camera is at the origin; the rectangle is over the wall (columns 2..12, rows 10..21) unless
// the row moves it.
TEST_F(NativeOcclusion, RulesAsATable)
{
    struct Row {
        const char *what;
        int grid;  // 0 none, 1 the wall, 2 the wall with a deeper margin cell
        int ticks; // presents after the grid's frame
        float x0, x1, depth;
        float move, turn; // the caller's camera
        int camera_valid;
        const char *turn_env;
        int hidden;
        int counter; // index into the copied counters
    };
    const Row rows[] = {
        {"no grid", 0, 0, 20, 100, 5000, 0, 0, 1, nullptr, 0, 0},
        {"age 9 is stale", 1, 9, 20, 100, 5000, 0, 0, 1, nullptr, 0, 2},
        {"age 8 proceeds", 1, 8, 20, 100, 5000, 0, 0, 1, nullptr, 1, 6},
        {"wholly left of the screen at 300", 1, 0, -100, -50, 300, 0, 0, 0, nullptr, 1, 7},
        {"wholly left at 200 goes on to the gate", 1, 0, -100, -50, 200, 0, 0, 0, nullptr, 0, 8},
        {"behind the wall", 1, 0, 20, 100, 5000, 0, 0, 1, nullptr, 1, 6},
        {"caller's camera invalid", 1, 0, 20, 100, 5000, 0, 0, 0, nullptr, 0, 8},
        {"camera 25 away", 1, 0, 20, 100, 5000, 25, 0, 1, nullptr, 0, 8},
        {"camera 24 away", 1, 0, 20, 100, 5000, 24, 0, 1, nullptr, 1, 6},
        {"turned 0.36 degree", 1, 0, 20, 100, 5000, 0, 0.36f, 1, nullptr, 0, 8},
        {"turned 0.34 degree", 1, 0, 20, 100, 5000, 0, 0.34f, 1, nullptr, 1, 6},
        {"turn threshold 1 degree, turned 0.9", 1, 0, 20, 100, 5000, 0, 0.9f, 1, "1", 1, 6},
        {"turn threshold 1 degree, turned 1.1", 1, 0, 20, 100, 5000, 0, 1.1f, 1, "1", 0, 8},
        {"a threshold that is no number keeps the default", 1, 0, 20, 100, 5000, 0, 0.34f, 1, "abc", 1, 6},
        {"an empty threshold keeps the default", 1, 0, 20, 100, 5000, 0, 0.36f, 1, "", 0, 8},
        {"depth 1500 is near", 1, 0, 20, 100, 1500, 0, 0, 1, nullptr, 0, 3},
        {"depth 2490: cells at 1000 within reach", 1, 0, 20, 100, 2490, 0, 0, 1, nullptr, 0, 5},
        {"over the far half", 1, 0, 300, 400, 5000, 0, 0, 1, nullptr, 0, 5},
        {"one margin cell deeper", 2, 0, 20, 100, 5000, 0, 0, 1, nullptr, 0, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.turn_env)
            test_setenv("TINDREL_OCCL_CAM_TURN", r.turn_env);
        else
            test_setenv("TINDREL_OCCL_CAM_TURN", nullptr);
        env_switches_reread();
        native_occl_reset_for_tests();
        const NativeOcclCamera origin = camera(0, 0);
        // Column 13 is the margin right of the rectangle's columns 2..12.
        if (r.grid == 1) feed(wall, origin);
        if (r.grid == 2)
            feed([](int c, int row) { return c == 13 && row == 15 ? 5000.0 : wall(c, row); },
                 origin);
        for (int i = 0; i < r.ticks; i++)
            native_occl_tick();
        const NativeOcclCamera cam = camera(r.move, r.turn, r.camera_valid);
        EXPECT_EQ(native_occlusion_test(r.x0, 50, r.x1, 100, r.depth, &cam), r.hidden);
        uint32_t c[NATIVE_OCCL_COUNTERS];
        native_occl_counters(c);
        for (int i = 0; i < NATIVE_OCCL_COUNTERS; i++)
            EXPECT_EQ(c[i], i == r.counter ? 1u : 0u) << COUNTER_NAMES[i];
    }
}

TEST_F(NativeOcclusion, HiddenRemembersTheDeepestCellAndNullCameraIsGated)
{
    feed([](int c, int r) { return c == 5 && r == 12 ? 1200.0 : wall(c, r); }, camera(0, 0));
    const NativeOcclCamera cam = camera(0, 0);
    ASSERT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 1);
    EXPECT_NEAR(native_occl_last_depth(), 1200.0, 1.0);
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, nullptr), 0);
    EXPECT_NEAR(native_occl_last_depth(), 1200.0, 1.0) << "a visible answer keeps it";
    // A grid whose own camera was invalid is never trusted.
    feed(wall, camera(0, 0, 0));
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 0);
    uint32_t c[NATIVE_OCCL_COUNTERS];
    native_occl_counters(c);
    EXPECT_EQ(c[6], 1u);
    EXPECT_EQ(c[8], 2u);
}

TEST_F(NativeOcclusion, SlackAndMoveSwitches)
{
    test_setenv("TINDREL_MOBY_OCCL_SLACK", "100");
    test_setenv("TINDREL_OCCL_CAM_MOVE", "40");
    env_switches_reread();
    native_occl_reset_for_tests();
    feed(wall, camera(0, 0));
    const NativeOcclCamera moved = camera(39, 0);
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 1500, &moved), 1)
        << "1500 - 100 lies behind cells at 1000; a camera 39 away stays inside 40";
}

// A field-of-view change holds the grid for two presents; the same value again holds nothing.
TEST_F(NativeOcclusion, HoldAfterAFieldOfViewChange)
{
    const NativeOcclCamera cam = camera(0, 0);
    native_set_fov(75);
    feed(wall, cam);
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 0);
    native_occl_tick();
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 0);
    native_occl_tick();
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 1);
    native_set_fov(75);
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 1) << "the same FOV";
    native_occl_hold(5);
    native_occl_hold(1); // never lowers it
    EXPECT_EQ(native_occl_hold_frames(), 5);
    uint32_t c[NATIVE_OCCL_COUNTERS];
    native_occl_counters(c);
    EXPECT_EQ(c[1], 2u);
    EXPECT_EQ(c[6], 2u);
}

// One present as the grid update runs it: the counter, the read-back this frame slot recorded
// two presents ago (nothing: delivered 0), then this frame's camera and whether it drew a grid.
void present(const std::vector<uint8_t> *delivered, int drawn, uint32_t width = GW)
{
    const NativePrepassResult m = mapping();
    native_occl_tick();
    native_occl_take_readback(delivered ? 1 : 0, delivered ? delivered->data() : nullptr,
                              delivered ? width : 0, delivered ? (uint32_t)GH : 0);
    native_occl_queue_camera(&m, drawn);
}

// A read-back that is not 64 x 48, or none, leaves the grid; the newest entry stays queued for
// the copy the other frame slot recorded, and the older ones are dropped.
TEST_F(NativeOcclusion, ReadbackOfAnotherSizeOrNoneKeepsTheNewestEntry)
{
    const std::vector<uint8_t> px = readback(wall);
    present(nullptr, 1); // present 1
    present(nullptr, 1);
    present(&px, 1, 32); // present 3: present 1's copy, of another size
    EXPECT_EQ(native_occl_grid_age(), -1) << "no grid yet";
    present(&px, 1); // present 4: present 2's copy
    EXPECT_EQ(native_occl_grid_age(), 2) << "present 2's camera";
    EXPECT_NEAR(native_occl_cell(0, 0), 1000.0, 1.0);
    EXPECT_GT(native_occl_cell(GW - 1, GH - 1), 1e38f);
    present(nullptr, 1); // present 5: present 3's copy lost; present 4's still to come
    present(&px, 1);     // present 6
    EXPECT_EQ(native_occl_grid_age(), 2) << "present 4's camera";
}

// The first presents of a run (or after a savestate load): the first two frames drew no grid
// and their frame slots had no read-back yet; the third drew one. The read-back of the second
// frame's undrawn target (zero texels: depth 1 in every cell) must not become a grid under the
// third frame's camera, which hid every sector of the terrain in front of it.
TEST_F(NativeOcclusion, AReadbackPairsWithTheFrameThatRecordedIt)
{
    const std::vector<uint8_t> undrawn(NATIVE_OCCL_READBACK_BYTES, 0), px = readback(wall);
    const NativeOcclCamera cam = camera(0, 0);
    native_set_scene_camera(cam.v);
    present(nullptr, 0);  // present 1
    present(nullptr, 0);  // present 2
    present(&undrawn, 1); // present 3: present 1's copy
    present(&undrawn, 1); // present 4: present 2's copy
    EXPECT_EQ(native_occl_grid_age(), -1);
    EXPECT_EQ(native_occlusion_test(300, 50, 400, 100, 5000, &cam), 0);
    present(&px, 1); // present 5: present 3's copy, the first drawn
    EXPECT_EQ(native_occl_grid_age(), 2);
    EXPECT_EQ(native_occlusion_test(300, 50, 400, 100, 5000, &cam), 0) << "over the far half";
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 1) << "behind the wall";
}

// A frame whose pre-pass did not run (a scene of cached terrain alone, a frozen one) draws no
// grid, yet its camera is queued and the target read back. The undrawn target's zero texels
// decode as depth 1: taken as a grid they would hide every rectangle in front of the camera.
// Such a read-back is consumed and the grid in force ages on.
TEST_F(NativeOcclusion, AFrameThatDrewNoGridLeavesTheGrid)
{
    const NativePrepassResult m = mapping();
    const std::vector<uint8_t> undrawn(NATIVE_OCCL_READBACK_BYTES, 0);
    const NativeOcclCamera cam = camera(0, 0);
    native_set_scene_camera(cam.v);
    native_occl_tick();
    native_occl_queue_camera(&m, 0);
    native_occl_take_readback(1, undrawn.data(), GW, GH);
    EXPECT_EQ(native_occl_grid_age(), -1) << "no grid from a frame that drew none";
    EXPECT_EQ(native_occlusion_test(300, 50, 400, 100, 5000, &cam), 0);

    feed(wall, cam);
    ASSERT_EQ(native_occl_grid_age(), 0);
    native_occl_tick();
    native_occl_queue_camera(&m, 0);
    native_occl_take_readback(1, undrawn.data(), GW, GH);
    EXPECT_EQ(native_occl_grid_age(), 1) << "the wall's grid, one present older";
    EXPECT_GT(native_occl_cell(GW - 1, GH - 1), 1e38f) << "its far half is still far";
    EXPECT_EQ(native_occlusion_test(300, 50, 400, 100, 5000, &cam), 0) << "over the far half";
    EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &cam), 1) << "behind the wall";
    // The queue stays in step: the next drawn frame's read-back carries its own camera.
    native_occl_tick();
    native_occl_queue_camera(&m, 1);
    native_occl_take_readback(1, readback(wall).data(), GW, GH);
    EXPECT_EQ(native_occl_grid_age(), 0);
}

// More than 15 submissions outstanding: the oldest is dropped so that the queue never reads an
// entry the ring has already overwritten twice.
TEST_F(NativeOcclusion, MoreThanFifteenOutstandingDropsTheOldest)
{
    const NativePrepassResult m = mapping();
    const std::vector<uint8_t> px = readback(wall);
    for (int i = 0; i < 17; i++) {
        native_occl_tick(); // present i + 1
        native_occl_queue_camera(&m, 1);
    }
    native_occl_take_readback(1, px.data(), GW, GH); // entry 0, 16 left outstanding: one dropped
    native_occl_take_readback(1, px.data(), GW, GH);
    EXPECT_EQ(native_occl_grid_age(), 17 - 3) << "entry 2 (present 3), entry 1 dropped";
}

TEST_F(NativeOcclusion, CameraDebugLines)
{
    test_setenv("TINDREL_OCCL_CAMDBG", "1");
    env_switches_reread();
    native_occl_reset_for_tests();
    NativeOcclCamera cam = camera(10, 0);
    cam.v[1] = 20;
    cam.v[2] = 30;
    native_occl_tick();
    const std::string fed = test_capture_stderr([&] { feed(wall, cam); });
    NativeOcclCamera near_cam = cam;
    near_cam.v[0] += 3;
    near_cam.v[2] += 4;
    const std::string tested = test_capture_stderr(
        [&] { EXPECT_EQ(native_occlusion_test(20, 50, 100, 100, 5000, &near_cam), 1); });
    const unsigned f = (unsigned)native_scene_frame();
    char q[160], g[160], in[200];
    snprintf(q, sizeof q, "[occl-queue] sframe=%u present=1 slot=0 valid=1 qcam=(10,20,30)\n", f);
    snprintf(g, sizeof g, "[occl-grid] sframe=%u present=1 stamp=1 age=0 valid=1 gcam=(10,20,30)\n",
             f);
    snprintf(in, sizeof in,
             "[occl-inbound] sframe=%u age=0 d=5.0 tr=3.00000 gcam=(10,20,30) qcam=(13,20,34)\n",
             f);
    EXPECT_NE(fed.find(q), std::string::npos) << fed;
    EXPECT_NE(fed.find(g), std::string::npos) << fed;
    EXPECT_LT(fed.find(q), fed.find(g)) << "queued before taken";
    EXPECT_EQ(tested, in);

    test_setenv("TINDREL_OCCL_CAMDBG", nullptr);
    env_switches_reread();
    native_occl_reset_for_tests();
    const std::string quiet = test_capture_stderr([&] {
        feed(wall, cam);
        native_occlusion_test(20, 50, 100, 100, 5000, &cam);
    });
    EXPECT_EQ(quiet, "");
}

// ---- through the real pre-pass ----

class NativeOcclusionGpu : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { native_rig_bring_up(); }
    static void TearDownTestSuite() { native_rig_shut_down(); }
    void SetUp() override
    {
        native_scene_reset_for_tests();
        native_prepass_reset_for_tests();
        native_frame_reset_for_tests();
        native_occl_reset_for_tests();
        native_rig_note_layout();
    }
    int32_t frame_ = 0;
};

// Two triangles of opaque world over the PSX rectangle at one view depth.
void add_wall(float x, float y, float w, float h, float depth)
{
    const float xy[2][3][2] = {{{x, y}, {x + w, y}, {x, y + h}},
                               {{x + w, y}, {x + w, y + h}, {x, y + h}}};
    for (const auto &tri : xy) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++) {
            t.v[k].x = tri[k][0];
            t.v[k].y = tri[k][1];
            t.v[k].z = depth / (depth + 4096.0f);
            t.v[k].w = depth;
            t.v[k].rgba = 0xFF808080u;
        }
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    }
}

void save_grid(const char *name)
{
    std::vector<uint8_t> px((size_t)GW * GH * 4);
    for (int r = 0; r < GH; r++)
        for (int c = 0; c < GW; c++) {
            const float d = native_occl_cell(c, r);
            const uint8_t v = d > 1e38f ? 255 : (uint8_t)fminf(254.0f, d / 4096.0f * 255.0f);
            uint8_t *t = &px[(size_t)(r * GW + c) * 4];
            t[0] = t[1] = t[2] = v;
            t[3] = 255;
        }
    const std::string dir = test_binary_dir() + "/test-pictures/native-occlusion";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/" + name + ".png").c_str(), px.data(), GW, GH);
}

TEST_F(NativeOcclusionGpu, WallOverTheLeftHalfHidesWhatIsBehindIt)
{
    const NativeOcclCamera cam = camera(0, 0);
    native_set_scene_camera(cam.v);
    // The display's 224 clip rows start at y 8: the wall covers the picture's left half.
    std::string out;
    for (int i = 0; i < 6; i++) {
        native_scene_begin_frame(++frame_);
        add_wall(0, 8, 256, 224, 1000);
        out += test_capture_stderr([] { native_render_frame(0, 0); });
    }
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    ASSERT_GE(native_occl_grid_age(), 0) << "a read-back arrived within six frames";
    EXPECT_LE(native_occl_grid_age(), 8);
    save_grid("wall-left-half");
    for (int r = 0; r < GH; r++) {
        SCOPED_TRACE(r);
        EXPECT_NEAR(native_occl_cell(0, r), 1000.0, 5.0);
        EXPECT_NEAR(native_occl_cell(GW / 2 - 2, r), 1000.0, 5.0);
        EXPECT_GT(native_occl_cell(GW / 2 + 1, r), 1e38f);
        EXPECT_GT(native_occl_cell(GW - 1, r), 1e38f);
    }
    EXPECT_EQ(native_occlusion_test(40, 60, 120, 140, 5000, &cam), 1);
    EXPECT_NEAR(native_occl_last_depth(), 1000.0, 5.0);
    EXPECT_EQ(native_occlusion_test(340, 60, 420, 140, 5000, &cam), 0);
}

} // namespace
