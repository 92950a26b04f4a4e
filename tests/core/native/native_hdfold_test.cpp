// The hdfold atlas against a texture-pack double: the enabled rule, placements and the shelf
// packer, every "cannot place" answer, a record worked by hand, the failed atlas creation; then
// on a headless lavapipe device with the validation layer on, the bring-up's primed atlas, the
// upload queue drained 96 tiles a frame by the frame function, and the atlas sampled into a
// render target against the tiles' bytes (picture under <build>/test-pictures/native-hdfold/).
#include "core/host/base/env_switches.h"
#include "core/native/native_frame.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "refcore/refgpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The pack double: face n (its texture page x) has image n, or none; the key's texel x, y and
// the entry's rectangle are fixed so that the record's origin can be worked by hand.
struct PackDouble {
    int active = 1;
    struct Image {
        std::vector<uint8_t> pixels;
        int32_t width, height, w, h;
    };
    std::vector<Image> images;
    int grade = 0, fog_fit = 0;
    float grade_gain[3], grade_offset[3], fog_gain[3], fog_offset[3];
    int add(int32_t width, int32_t height, int32_t id_w = 16, int32_t id_h = 16)
    {
        Image im{std::vector<uint8_t>((size_t)width * height * 4), width, height, id_w, id_h};
        for (size_t i = 0; i < im.pixels.size(); i++)
            im.pixels[i] = (uint8_t)(i * 7 + images.size() * 31 + 1);
        images.push_back(std::move(im));
        return (int)images.size() - 1;
    }
};
PackDouble *s_pack = nullptr;

void use_pack(PackDouble *p)
{
    s_pack = p;
    if (!p) {
        native_mod_services_set_ops(nullptr);
        return;
    }
    NativeModServices ops = {};
    ops.texpack_active = [] { return s_pack->active; };
    ops.texpack_resolve_draw = [](int tp_x, int, int, int, int, int, int, int, int, TexKey *out) {
        if (tp_x < 0 || tp_x >= (int)s_pack->images.size()) return 0;
        out->thash = (uint64_t)tp_x + 1;
        out->x = 10;
        out->y = 20;
        return 1;
    };
    ops.texpack_lookup_image = [](const TexKey *key, TexPackImage *out) {
        const PackDouble::Image &im = s_pack->images[key->thash - 1];
        *out = {im.pixels.data(), im.width, im.height, 4, 5, im.w, im.h};
        return 1;
    };
    ops.texpack_grade_fit = [](const TexKey *, const TexPackImage *, int, int, int, int, int, int,
                               int, float gain[3], float offset[3]) {
        if (!s_pack->grade) return 0;
        memcpy(gain, s_pack->grade_gain, 12);
        memcpy(offset, s_pack->grade_offset, 12);
        return 1;
    };
    ops.texpack_get_fog_fit = [](float gain[3], float offset[3]) {
        if (!s_pack->fog_fit) return 0;
        memcpy(gain, s_pack->fog_gain, 12);
        memcpy(offset, s_pack->fog_offset, 12);
        return 1;
    };
    ops.texpack_get_fog_range = [](float *n, float *f) {
        *n = 100;
        *f = 900;
        return 1;
    };
    native_mod_services_set_ops(&ops);
}

const float U[3] = {20, 36, 20}, V[3] = {30, 30, 46};

int resolve(int face, int clut_y = 100)
{
    return native_hdfold_resolve_face(face, 0, 32, clut_y, 4, U, V);
}

const NativeHdfoldRecord &record(int n)
{
    return native_hdfold_slots(nullptr, nullptr)[n - 1];
}

class NativeHdfold : public ::testing::Test {
  protected:
    void SetUp() override
    {
        env_switches_reread();
        native_hdfold_reset_for_tests();
        use_pack(&pack_);
    }
    void TearDown() override
    {
        for (const char *v :
             {"TINDREL_TERRAIN_HDFOLD", "TINDREL_TEXPACK_FOG_CONT", "TINDREL_TEXPACK_FOG_FIT"})
            test_setenv(v, nullptr);
        env_switches_reread();
        native_hdfold_reset_for_tests();
        use_pack(nullptr);
        native_vram_reset_for_tests();
    }
    PackDouble pack_;
};

TEST_F(NativeHdfold, EnabledRule)
{
    struct Row {
        const char *env, *value;
        int active, on;
    };
    const Row rows[] = {
        {nullptr, nullptr, 1, 1},
        {"TINDREL_TERRAIN_HDFOLD", "1", 1, 1},
        {"TINDREL_TERRAIN_HDFOLD", "0", 1, 0},
        {"TINDREL_TERRAIN_HDFOLD", "", 1, 1},
        {"TINDREL_TEXPACK_FOG_CONT", "0", 1, 0},
        {"TINDREL_TEXPACK_FOG_FIT", "0", 1, 0},
        {nullptr, nullptr, 0, 0}, // packs inactive
    };
    pack_.add(16, 16);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.env ? r.env : "none") + "=" + (r.value ? r.value : ""));
        if (r.env) test_setenv(r.env, r.value);
        env_switches_reread();
        native_hdfold_reset_for_tests();
        pack_.active = r.active;
        EXPECT_EQ(native_hdfold_enabled(), r.on);
        EXPECT_EQ(resolve(0), r.on ? 1 : 0);
        if (r.env) test_setenv(r.env, nullptr);
    }
    // Decided once: the switch read later changes nothing.
    pack_.active = 1;
    env_switches_reread();
    native_hdfold_reset_for_tests();
    EXPECT_EQ(native_hdfold_enabled(), 1);
    test_setenv("TINDREL_TERRAIN_HDFOLD", "0");
    env_switches_reread();
    EXPECT_EQ(native_hdfold_enabled(), 1);
}

TEST_F(NativeHdfold, SameFaceTwiceIsOnePlacementAndOneUpload)
{
    pack_.add(16, 16);
    pack_.add(16, 16);
    EXPECT_EQ(resolve(0), 1);
    const uint32_t epoch = native_hdfold_epoch();
    EXPECT_EQ(resolve(0), 1);
    EXPECT_EQ(native_hdfold_queued(), 1);
    EXPECT_EQ(native_hdfold_epoch(), epoch) << "no new placement";
    EXPECT_EQ(resolve(0, 101), 2) << "another CLUT row is another placement of the same image";
    EXPECT_EQ(resolve(1), 3);
    EXPECT_EQ(resolve(7), 0) << "no pack entry";
    int32_t count = 0;
    float range[2] = {};
    native_hdfold_slots(&count, range);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(range[0], 100.0f);
    EXPECT_EQ(range[1], 900.0f);
    EXPECT_EQ(native_hdfold_queued(), 3);
}

TEST_F(NativeHdfold, ShelfPacking)
{
    pack_.add(1000, 100);
    pack_.add(1000, 300);
    pack_.add(1000, 50);
    for (int f = 0; f < 3; f++)
        ASSERT_EQ(resolve(f), f + 1);
    EXPECT_EQ(record(1).atlas_x, 0.0f);
    EXPECT_EQ(record(2).atlas_x, 1001.0f);
    EXPECT_EQ(record(2).atlas_y, 0.0f);
    EXPECT_EQ(record(3).atlas_x, 0.0f) << "1001 + 1000 + 1000 is past 2048: a new row";
    EXPECT_EQ(record(3).atlas_y, 301.0f) << "below the taller image and its gap";
    // Reset forgets the shelves: the next placement starts at the corner again.
    native_hdfold_reset();
    EXPECT_EQ(native_hdfold_queued(), 0);
    ASSERT_EQ(resolve(2), 1);
    EXPECT_EQ(record(1).atlas_y, 0.0f);
}

// Every placement queues its tile and a reset empties both, so the queue (512) never fills
// before the table (416) does.
TEST_F(NativeHdfold, CannotPlace)
{
    struct Row {
        const char *what;
        int32_t w, h;
        int fill; // 0 nothing, 1 416 placements, 2 eight rows of 2048 x 227 (224 texels left)
    };
    const Row rows[] = {
        {"an image wider than 2048", 2049, 16, 0},
        {"an image taller than 2048", 16, 2049, 0},
        {"the 417th placement", 1, 1, 1},
        {"a full atlas", 16, 225, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        native_hdfold_reset();
        pack_.images.clear();
        const int fill = r.fill == 1 ? NATIVE_HDFOLD_PLACEMENTS : r.fill == 2 ? 8 : 0;
        for (int i = 0; i < fill; i++) {
            if (r.fill == 1)
                pack_.add(1, 1);
            else
                pack_.add(2048, 227);
            ASSERT_EQ(resolve(i), i + 1);
        }
        const int f = pack_.add(r.w, r.h);
        EXPECT_EQ(resolve(f), -1);
        int32_t count = 0;
        native_hdfold_slots(&count, nullptr);
        EXPECT_EQ(count, fill);
        EXPECT_EQ(native_hdfold_queued(), fill);
    }
    // The full atlas's row change stays: a smaller image goes on the new row.
    const int small = pack_.add(16, 100);
    ASSERT_EQ(resolve(small), 9);
    EXPECT_EQ(record(9).atlas_x, 0.0f);
    EXPECT_EQ(record(9).atlas_y, 8.0f * 228.0f);
}

// The record of a face from CLUT row 100 whose fog row (15 below) is half as bright plus 8:
// gain 0.5 and offset 8/31 in every channel.
TEST_F(NativeHdfold, RecordWorkedByHand)
{
    uint16_t *m = vram_shadow();
    for (int i = 0; i < 16; i++) {
        const int s = 2 + 2 * (i % 15), t = s / 2 + 8;
        m[100 * 1024 + 32 + i] = (uint16_t)(s | s << 5 | s << 10);
        m[115 * 1024 + 32 + i] = (uint16_t)(t | t << 5 | t << 10);
    }
    const float g = 0.5f, o = 8.0f / 31.0f;
    pack_.add(64, 64, 16, 16); // an exact multiple
    pack_.add(40, 64, 16, 16); // 2.5 times across
    pack_.grade_gain[0] = pack_.grade_gain[1] = pack_.grade_gain[2] = 2.0f;
    const float grade_off[3] = {0.1f, 0.2f, 0.3f};
    memcpy(pack_.grade_offset, grade_off, 12);
    pack_.fog_gain[0] = pack_.fog_gain[1] = pack_.fog_gain[2] = 3.0f;
    const float fog_off[3] = {51, 102, 153};
    memcpy(pack_.fog_offset, fog_off, 12);

    pack_.grade = 1;
    pack_.fog_fit = 1; // the grade fit wins
    ASSERT_EQ(resolve(0), 1);
    const NativeHdfoldRecord &a = record(1);
    // min u 20 minus (key texel x 10 - entry texel x 4); v likewise with 30, 20 and 5.
    EXPECT_EQ(a.u_origin, 14.0f);
    EXPECT_EQ(a.v_origin, 15.0f);
    EXPECT_EQ(a.id_w, 16.0f);
    EXPECT_EQ(a.id_h, 16.0f);
    EXPECT_EQ(a.image_w, 64.0f);
    EXPECT_EQ(a.image_h, 64.0f);
    EXPECT_EQ(a.non_integer_scale, 0.0f);
    EXPECT_EQ(a.zero, 0.0f);
    for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(a.fog_gain[c], g, 1e-5);
        EXPECT_NEAR(a.fog_offset[c], o * 2.0f + (1 - g) * grade_off[c], 1e-5);
    }

    pack_.grade = 0;
    ASSERT_EQ(resolve(1), 2);
    const NativeHdfoldRecord &b = record(2);
    EXPECT_EQ(b.non_integer_scale, 1.0f);
    EXPECT_EQ(b.atlas_x, 65.0f);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(b.fog_offset[c], o * 3.0f + fog_off[c] / 255.0f * (1 - g), 1e-5);

    pack_.fog_fit = 0;
    ASSERT_EQ(resolve(pack_.add(16, 16)), 3);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(record(3).fog_offset[c], o, 1e-5) << "no fit: o";
    ASSERT_EQ(resolve(2, 101), 4);
    EXPECT_NEAR(record(4).fog_gain[0], 1.0f, 1e-6) << "row 101's fog row is empty: no fit";
    EXPECT_NEAR(record(4).fog_offset[0], 0.0f, 1e-6);
}

// The upload with the renderer active but no device: the atlas cannot be made and the queue
// is dropped rather than kept for a retry every frame. A dropped tile is queued again, once, at
// the next resolve of its face; a tile that was not dropped is not.
TEST_F(NativeHdfold, FailedAtlasCreationDropsTheQueueAndTheNextResolveQueuesAgain)
{
    pack_.add(16, 16);
    pack_.add(8, 8);
    ASSERT_EQ(resolve(0), 1);
    const uint32_t epoch = native_hdfold_epoch();
    native_hdfold_upload();
    EXPECT_EQ(native_hdfold_queued(), 1) << "an inactive renderer uploads nothing";
    g_native.active = 1;
    native_hdfold_upload();
    g_native.active = 0;
    EXPECT_EQ(native_hdfold_queued(), 0);
    EXPECT_EQ(native_hdfold_atlas(), nullptr);
    EXPECT_EQ(native_hdfold_epoch(), epoch);

    EXPECT_EQ(resolve(1), 2);
    EXPECT_EQ(native_hdfold_queued(), 1);
    EXPECT_EQ(resolve(1), 2);
    EXPECT_EQ(native_hdfold_queued(), 1) << "a queued tile is not queued twice";
    EXPECT_EQ(resolve(0), 1);
    EXPECT_EQ(native_hdfold_queued(), 2) << "the dropped tile is queued again";
    EXPECT_EQ(resolve(0), 1);
    EXPECT_EQ(native_hdfold_queued(), 2);
    int32_t count = 0;
    native_hdfold_slots(&count, nullptr);
    EXPECT_EQ(count, 2) << "the placement is kept, not made anew";
}

// ---- on the device ----

class NativeHdfoldGpu : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        env_switches_reread();
        native_hdfold_reset_for_tests();
        s_suite_pack = new PackDouble;
        use_pack(s_suite_pack);
        s_bring_up = test_capture_stderr([] {
            NativeOptions opts = {};
            opts.renderer = 1;
            opts.headless = 1;
            opts.wants_captures = 1;
            opts.raster_quantize = -1;
            native_bring_up(&opts, 640, 448);
        });
    }
    static void TearDownTestSuite()
    {
        native_rig_shut_down();
        use_pack(nullptr);
        delete s_suite_pack;
        native_hdfold_reset_for_tests();
    }
    void SetUp() override
    {
        ASSERT_TRUE(g_native.active) << s_bring_up;
        native_scene_reset_for_tests();
        native_frame_reset_for_tests();
        native_rig_note_layout();
        native_hdfold_reset();
        s_suite_pack->images.clear();
    }
    std::string frame()
    {
        native_scene_begin_frame(++frame_);
        const std::string out = test_capture_stderr([] { native_render_frame(0, 0); });
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
        return out;
    }
    static PackDouble *s_suite_pack;
    static std::string s_bring_up;
    int32_t frame_ = 0;
};
PackDouble *NativeHdfoldGpu::s_suite_pack = nullptr;
std::string NativeHdfoldGpu::s_bring_up;

TEST_F(NativeHdfoldGpu, PrimedAtBringUpWithAPack)
{
    EXPECT_NE(s_bring_up.find("hdfold atlas primed (2048x2048)"), std::string::npos) << s_bring_up;
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(rhi_texture_size(native_hdfold_atlas(), &w, &h));
    EXPECT_EQ(w, 2048u);
    EXPECT_EQ(h, 2048u);
}

TEST_F(NativeHdfoldGpu, QueueDrainsNinetySixAFrame)
{
    for (int i = 0; i < 200; i++)
        s_suite_pack->add(8, 8);
    const uint32_t before = native_hdfold_epoch();
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(resolve(i), i + 1);
    EXPECT_EQ(native_hdfold_epoch(), before + 200) << "one step per placement";
    rhi_texture *atlas = native_hdfold_atlas();
    const int32_t left[3] = {104, 8, 0};
    for (int f = 0; f < 3; f++) {
        SCOPED_TRACE(f);
        frame();
        EXPECT_EQ(native_hdfold_queued(), left[f]);
        EXPECT_EQ(native_hdfold_epoch(), before + 200 + (f == 2 ? 1 : 0))
            << "one step when the queue empties";
    }
    frame();
    EXPECT_EQ(native_hdfold_epoch(), before + 201) << "an empty queue moves nothing";
    native_hdfold_reset();
    EXPECT_EQ(native_hdfold_atlas(), atlas) << "reset keeps the atlas";
}

// A capture renders until the queue is drained (at most 9 frames), so the picture has every
// placed tile.
TEST_F(NativeHdfoldGpu, CaptureWaitsForTheQueue)
{
    for (int i = 0; i < 200; i++) s_suite_pack->add(8, 8);
    for (int i = 0; i < 200; i++) ASSERT_EQ(resolve(i), i + 1);
    uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    const std::string out =
        test_capture_stderr([&] { EXPECT_EQ(native_capture_rgba(&px, &w, &h), 0); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    free(px);
    EXPECT_EQ(native_hdfold_queued(), 0);
}

// The atlas through the blit program into a render target of its size: the tiles' bytes where
// they were placed.
TEST_F(NativeHdfoldGpu, AtlasSampledEqualsTheTiles)
{
    s_suite_pack->add(40, 24);
    s_suite_pack->add(17, 33);
    ASSERT_EQ(resolve(0), 1);
    ASSERT_EQ(resolve(1), 2);
    frame();
    ASSERT_EQ(native_hdfold_queued(), 0);
    const uint32_t S = NATIVE_HDFOLD_ATLAS_SIZE;
    const std::vector<uint8_t> px = native_rig_sample_texture(native_hdfold_atlas());
    ASSERT_EQ(px.size(), (size_t)S * S * 4);

    const int32_t crop_w = 64, crop_h = 40;
    std::vector<uint8_t> crop((size_t)crop_w * crop_h * 4);
    for (int32_t y = 0; y < crop_h; y++)
        memcpy(&crop[(size_t)y * crop_w * 4], &px[(size_t)y * S * 4], (size_t)crop_w * 4);
    for (size_t i = 3; i < crop.size(); i += 4)
        crop[i] = 255;
    const std::string dir = test_binary_dir() + "/test-pictures/native-hdfold";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/atlas-corner.png").c_str(), crop.data(), crop_w, crop_h);

    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        const NativeHdfoldRecord &r = record(n);
        const PackDouble::Image &im = s_suite_pack->images[(size_t)n - 1];
        int mismatches = 0;
        for (int32_t y = 0; y < im.height; y++)
            for (int32_t x = 0; x < im.width; x++) {
                const uint8_t *got =
                    &px[((size_t)(r.atlas_y + y) * S + (size_t)(r.atlas_x + x)) * 4];
                const uint8_t *want = &im.pixels[((size_t)y * im.width + x) * 4];
                if (memcmp(got, want, 3) != 0) mismatches++;
            }
        EXPECT_EQ(mismatches, 0);
    }
}

} // namespace
