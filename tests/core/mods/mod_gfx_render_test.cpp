// tests/core/mods/mod_gfx_render_test.cpp: a mod's post-effects and materials drawn by the
// headless native renderer (lavapipe, validation on) through the mod system's real services,
// with shaders the test compiles against the SDK's includes: a SCENE and a COMPOSITE pass over a
// test scene, a terrain material and a per-object callback material on tagged triangles, a
// failed pass pipeline, and a published scene drawn with its snapshot after the next frame
// began. Pictures in <build>/test-pictures/mod-gfx/.
#include "core/mods/mod_materials.h"
#include "core/mods/mod_postfx.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "refcore/refgpu.h"
#include "sdk/tindrel_mod_api.h"
#include "tests/core/mods/mod_gfx_test_util.h"
#include "tests/core/native/native_test_rig.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Draws small scenes of flat rectangles through the headless renderer and compares the pixels read
// back with what a mod's shaders should have made of them. Each test begins a scene, adds
// rectangles under a tag, registers passes or materials on the mod made in SetUp, and calls
// frame(), which renders and reads the screen. The renderer reaches the mod code through the table
// that install() fills. Beginning a scene and rendering it are separate steps, so one scene can be
// drawn twice under different settings. W and H are the size of the picture read back.
const int W = 640, H = 448;

// ---- the mod services as the program registers them ----

int32_t collect(uint32_t point, PostfxPass *out, int32_t capacity)
{
    // The renderer's array is filled in place through the mod side's type, so both structs must be
    // laid out alike; a field added to just one of them would shift what the renderer reads.
    // resolve() depends on the same match.
    return postfx_collect_passes(point, reinterpret_cast<PostFxDraw *>(out), capacity);
}
int resolve(uint32_t tag, MaterialDraw *out) { return material_resolve_draw(tag, reinterpret_cast<ModMaterialDraw *>(out)); }
int32_t take(rhi_pipeline **out, int32_t capacity)
{
    uintptr_t h[64];
    // Asks for no more than h can hold, whatever the caller's capacity is. The handles arrive as
    // integers and become pipeline pointers in the loop.
    const int32_t n = mod_gfx_take_retired(h, capacity < 64 ? capacity : 64);
    for (int32_t i = 0; i < n; i++) out[i] = reinterpret_cast<rhi_pipeline *>(h[i]);
    return n;
}
void install(void)
{
    NativeModServices ms = {};
    ms.material_instances_begin_frame = material_instances_begin_frame;
    ms.material_resolve_draw = resolve;
    ms.material_instance_count = material_instance_count;
    ms.material_instance_params = material_instance_params;
    ms.postfx_collect_passes = collect;
    ms.mod_gfx_lock_frame = mod_gfx_lock_frame;
    ms.mod_gfx_unlock_frame = mod_gfx_unlock_frame;
    ms.mod_gfx_take_retired = take;
    ms.postfx_retire_all = postfx_retire_all;
    ms.materials_retire_all = materials_retire_all;
    native_mod_services_set_ops(&ms);
    // Registering a material reaches the renderer's split switch through this hook; without it the
    // scene would not be divided by tag and a material would have no draws of its own to replace.
    mod_materials_set_split_hook(native_set_tag_split);
}

// ---- scenes and pictures ----

uint32_t rgb(int r, int g, int b) { return 0xFF000000u | (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16; }

// Adds the rectangle as two triangles that share the diagonal from (x1, y0) to (x0, y1). The tag
// is set before the triangles go in and put back to 0 afterwards, so a later rectangle cannot
// inherit it. Tests that want the whole picture covered pass -16..528 by -16..256, which
// overshoots the display on each side.
void add_flat(float x0, float y0, float x1, float y1, uint32_t c, uint32_t tag, int cat = SCENE_CAT_WORLD)
{
    const float xy[2][3][2] = {{{x0, y0}, {x1, y0}, {x0, y1}}, {{x1, y0}, {x1, y1}, {x0, y1}}};
    native_scene_set_tag(tag);
    for (const auto &tri : xy) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++) {
            t.v[k].x = tri[k][0];
            t.v[k].y = tri[k][1];
            t.v[k].z = 0.5f;
            t.v[k].rgba = c;
        }
        native_scene_add_tri(&t, cat, SCENE_KIND_DEFAULT);
    }
    native_scene_set_tag(0);
}

// Packs 2 into the top four bits, the slot from bit 16 and the texture from bit 9. Nothing is
// masked, so a slot must stay below 0x1000 and a texture below 128 to keep out of the next field.
// Texture 5 with slot 0x1FF gives 0x21FF0A00.
uint32_t terrain_tag(int texture, uint32_t slot) { return 2u << 28 | slot << 16 | (uint32_t)texture << 9; }
uint32_t object_tag(int klass, uint32_t slot) { return 1u << 28 | slot << 16 | (uint32_t)klass; }

struct Picture {
    std::vector<uint8_t> px;
    // The pixel over console point (x, y) of the 512 x 224 display.
    const uint8_t *at(int x, int y) const
    {
        const int px_x = x * W / 512, px_y = (y - 8) * H / 224;
        return &px[((size_t)px_y * W + px_x) * 4];
    }
};

bool near(const uint8_t *p, int r, int g, int b, int tol = 3)
{
    // Compares red, green and blue one by one and ignores alpha.
    return abs(p[0] - r) <= tol && abs(p[1] - g) <= tol && abs(p[2] - b) <= tol;
}

void save(const Picture &p, const char *name)
{
    const std::string dir = test_binary_dir() + "/test-pictures/mod-gfx";
    std::error_code ec;
    // The error code overload does not throw, and the result is dropped: the pictures are for
    // looking at, and a test's outcome does not hang on them.
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/" + name + ".png").c_str(), p.px.data(), W, H);
}

// Goes in front of each source that uses an SDK include, since GLSL wants #version first and the
// extension has to be on before the first #include.
const char *INC = "#version 450\n#extension GL_GOOGLE_include_directive : require\n";

// The object callback: the object's value as the red byte.
int32_t object_params(const MaterialParamsQuery *q, void *out, uint32_t)
{
    // An object value of 200 becomes 200/255 in red, which an 8-bit target stores as 200 again;
    // with blue at full the expected pixel is (200, 0, 255). The return value is the number of
    // bytes written, 16.
    const float colour[4] = {(float)q->value0 / 255.0f, 0.0f, 1.0f, 1.0f};
    memcpy(out, colour, sizeof colour);
    return sizeof colour;
}

class ModGfxRender : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { native_rig_bring_up(); }
    static void TearDownTestSuite()
    {
        // The services must still be in place while the rig shuts down, because retiring the mods'
        // pipelines goes through them. They are cleared after that.
        install();
        native_rig_shut_down(); // every mod pipeline retired and destroyed
        native_mod_services_set_ops(nullptr);
        mod_materials_set_split_hook(nullptr);
        native_set_tag_split(0);
    }
    void SetUp() override
    {
        g.begin();
        install();
        // Comes after g.begin(), which empties the mod state and sets the program folder that
        // holds the shader includes.
        mod = g.mod("painter", 0);
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_frame_reset_for_tests();
        native_rig_note_layout();
    }
    void TearDown() override
    {
        // The mod stops: its pipelines go to the renderer, which destroys them at the next frame.
        postfx_remove_mod("painter");
        materials_remove_mod("painter");
        native_scene_reset_for_tests();
        // An empty scene is enough here: the frame is rendered for its side effect of collecting
        // the retired pipelines, and the check below proves that none was left behind.
        begin_scene();
        frame();
        uintptr_t left[4];
        EXPECT_EQ(mod_gfx_take_retired(left, 4), 0);
        native_set_tag_split(0);
        // Repeated here because a test that stops at a failed ASSERT would otherwise leave the
        // shader withheld for the next one.
        rhi_withhold_shader_for_tests(nullptr);
        // Frees the mod records, so it comes after the passes and materials that were registered
        // on them are removed.
        g.end();
    }
    // The counter is static, so frame numbers keep rising from one test to the next and none comes
    // up twice in the suite.
    void begin_scene() { native_scene_begin_frame(++frame_); }
    // Renders whatever scene is current and reads it back, without beginning a new one. A
    // validation message in the captured output fails the test that drew the frame; log, when
    // given, is overwritten with that output.
    Picture frame(std::string *log = nullptr)
    {
        const std::string out = test_capture_stderr([] { native_render_frame(0, 0); });
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
        if (log) *log = out;
        Picture p;
        p.px.resize((size_t)W * H * 4);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(rhi_read_screen(g_native.dev, p.px.data(), p.px.size(), &w, &h), 1);
        return p;
    }
    int32_t pass(const char *name, const std::string &body, int32_t point)
    {
        const int32_t s = GfxMods::shader(mod, name, std::string(INC) + "#include \"tindrel_shader_api.glsl\"\n" + body);
        // EXPECT and not ASSERT, because googletest's fatal checks can only be used in functions
        // that return void.
        EXPECT_GE(s, 0) << name;
        const int32_t p = postfx_register(mod, s, point, 0);
        EXPECT_GE(p, 0) << name;
        postfx_set_enabled(mod, p, 1);
        return p;
    }
    GfxMods g;
    ModRecord *mod = nullptr;
    static int32_t frame_;
};
int32_t ModGfxRender::frame_ = 0;

TEST_F(ModGfxRender, SceneAndCompositePassesCoverThePicture)
{
    begin_scene();
    add_flat(-16, -16, 528, 256, rgb(200, 100, 40), 0);
    add_flat(100, 60, 200, 160, rgb(40, 160, 220), 0);
    const Picture plain = frame();
    // SCENE: green halved by the pass's parameter; COMPOSITE: the picture inverted.
    const int32_t scene = pass("shaders/half.frag",
                               "void main() { vec4 c = texture(td_prev_pass, td_uv);\n"
                               "  td_color = vec4(c.r, c.g * td_param(0), c.b, 1.0); }\n",
                               MOD_POSTFX_SCENE);
    const float half = 0.5f;
    postfx_set_params(mod, scene, &half, sizeof half);
    pass("shaders/invert.frag", "void main() { td_color = vec4(1.0 - texture(td_prev_pass, td_uv).rgb, 1.0); }\n",
         MOD_POSTFX_COMPOSITE);
    const Picture p = frame();
    save(plain, "passes-off");
    save(p, "passes-on");
    for (const auto &pt : {std::pair<int, int>{20, 30}, {150, 110}, {480, 220}}) {
        const uint8_t *a = plain.at(pt.first, pt.second), *b = p.at(pt.first, pt.second);
        // The expected values also pin the order of the passes. A plain green of 100 is halved to
        // 50 and then inverted to 205; inverting first and halving second would give about 77.
        EXPECT_NEAR(b[0], 255 - a[0], 2) << pt.first << "," << pt.second;
        EXPECT_NEAR(b[1], 255 - a[1] / 2, 2) << pt.first << "," << pt.second;
        EXPECT_NEAR(b[2], 255 - a[2], 2) << pt.first << "," << pt.second;
    }
}

TEST_F(ModGfxRender, AFailedPassPipelineIsReportedOnceAndDropped)
{
    begin_scene();
    add_flat(-16, -16, 528, 256, rgb(90, 120, 150), 0);
    const Picture plain = frame();
    pass("shaders/gone.frag", "void main() { td_color = vec4(1.0, 0.0, 0.0, 1.0); }\n", MOD_POSTFX_COMPOSITE);
    // Withheld before the first frame that has the pass, since its pipeline is built while that
    // frame renders.
    rhi_withhold_shader_for_tests("postfx_fs.vert.spv");
    std::string log;
    const Picture p = frame(&log);
    EXPECT_TRUE(has(log, "postfx: pipeline build FAILED for painter — pass disabled")) << log;
    // Compared byte for byte: the failed pass must leave no trace of its red in the picture.
    EXPECT_EQ(p.px, plain.px);
    rhi_withhold_shader_for_tests(nullptr);
    frame(&log);
    EXPECT_FALSE(has(log, "FAILED")) << "said once: " << log;
}

TEST_F(ModGfxRender, MaterialsPaintOnlyTheirDraws)
{
    const std::string paint = std::string(INC) +
                              "#include \"tindrel_psx_material.glsl\"\nlayout(location = 0) out vec4 o;\n"
                              "void main() { o = td_terrain_shade(vec4(td_instance[0].rgb, 1.0)); }\n";
    const int32_t frag = GfxMods::shader(mod, "shaders/paint.frag", paint);
    ASSERT_GE(frag, 0);
    const MaterialSelector terrain = {28, 2, -1, -1, -1, -1, 0};
    const MaterialSelector objects = {28, 1, -1, 7, -1, -1, 0};
    const int32_t m_terrain = mod_material_register(mod, &terrain, -1, frag, nullptr);
    ASSERT_GE(m_terrain, 0);
    const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    material_set_params(mod, m_terrain, green, sizeof green);
    ASSERT_GE(mod_material_register(mod, &objects, -1, frag, object_params), 0);
    ASSERT_TRUE(native_tag_split_enabled()) << "a live material splits the scene by tag";

    begin_scene();
    const uint32_t grey = rgb(128, 128, 128);
    add_flat(-16, -16, 528, 256, grey, 0);
    add_flat(20, 20, 120, 100, grey, terrain_tag(5, 0));     // terrain, chosen by selector
    add_flat(140, 20, 240, 100, grey, terrain_tag(5, 0x1FF)); // terrain, stock
    // The callback gets its value from this instance: 200 is stored here, the slot travels in the
    // triangle's tag, and object_params sees it as value0.
    const uint32_t slot = (uint32_t)material_moby_instance(7, 200);
    ASSERT_GE(slot, 1u);
    add_flat(260, 20, 360, 100, grey, object_tag(7, slot), SCENE_CAT_ACTOR);
    add_flat(380, 20, 480, 100, grey, object_tag(8, (uint32_t)material_moby_instance(8, 5)), SCENE_CAT_ACTOR);
    const Picture p = frame();
    save(p, "materials");
    EXPECT_TRUE(near(p.at(70, 60), 0, 255, 0)) << "the terrain material";
    EXPECT_TRUE(near(p.at(190, 60), 128, 128, 128, 8)) << "slot 0x1FF stays stock";
    EXPECT_TRUE(near(p.at(310, 60), 200, 0, 255)) << "the object's own parameters";
    EXPECT_TRUE(near(p.at(430, 60), 128, 128, 128, 8)) << "class 8 has no material";
    EXPECT_TRUE(near(p.at(250, 180), 128, 128, 128, 8)) << "the untagged world";
}

TEST_F(ModGfxRender, AMaterialArmedLaterAppliesFromTheNextScene)
{
    const MaterialSelector sky = {28, 6, -1, -1, -1, -1, 0};
    const int32_t frag = GfxMods::shader(mod, "shaders/late.frag", solid_frag(1, 1, 0));
    const MaterialSelector other = {28, 5, -1, -1, -1, -1, 0};
    // This material selects something else. It is registered so that splitting is already on when
    // the first scene is built and the sky's tag is looked up with no match.
    ASSERT_GE(mod_material_register(mod, &other, -1, frag, nullptr), 0); // splits the scene by tag
    const uint32_t tag = 6u << 28 | 3u;
    begin_scene();
    add_flat(-16, -16, 528, 256, rgb(128, 128, 128), tag);
    const Picture before = frame();
    EXPECT_TRUE(near(before.at(250, 120), 128, 128, 128, 8)) << "no material selects the sky yet";
    ASSERT_GE(mod_material_register(mod, &sky, -1, frag, nullptr), 0);
    begin_scene();
    add_flat(-16, -16, 528, 256, rgb(128, 128, 128), tag);
    const Picture after = frame();
    save(after, "late-material");
    EXPECT_TRUE(near(after.at(250, 120), 255, 255, 0)) << "the tag's earlier answer is not kept";
}

TEST_F(ModGfxRender, ARingSceneDrawsWithItsSnapshot)
{
    const std::string paint = std::string(INC) +
                              "#include \"tindrel_psx_material.glsl\"\nlayout(location = 0) out vec4 o;\n"
                              "void main() { o = vec4(td_instance[0].rgb, 1.0); }\n";
    const int32_t frag = GfxMods::shader(mod, "shaders/ring.frag", paint);
    const MaterialSelector terrain = {28, 2, -1, -1, -1, -1, 0};
    const int32_t m = mod_material_register(mod, &terrain, -1, frag, nullptr);
    ASSERT_GE(m, 0);
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    material_set_params(mod, m, red, sizeof red);
    begin_scene();
    add_flat(-16, -16, 528, 256, rgb(128, 128, 128), terrain_tag(1, 0));
    auto snap = std::make_unique<MaterialSnapshot>();
    EXPECT_EQ(material_snapshot_capture(snap.get()), 1);
    // The simulation goes on: new parameters and a new frame of instances.
    material_set_params(mod, m, blue, sizeof blue);
    // Without the snapshot, the frame below would read the blue set above. The snapshot has to
    // outlive its use, so it is detached before the second frame and before snap goes out of
    // scope.
    material_instances_begin_frame();
    material_use_snapshot(snap.get());
    const Picture ring = frame();
    material_use_snapshot(nullptr);
    // The same triangles again, with no begin_scene() between: the change from red to blue can
    // come from nothing but the detached snapshot.
    const Picture live = frame();
    save(ring, "ring-snapshot");
    save(live, "ring-live");
    EXPECT_TRUE(near(ring.at(250, 120), 255, 0, 0)) << "the snapshot's parameters";
    EXPECT_TRUE(near(live.at(250, 120), 0, 0, 255)) << "the live parameters";
}

} // namespace
