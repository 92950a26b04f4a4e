// The native display on the demo disc under Xvfb on lavapipe: the native window shows the demo's
// scenes drawn by the native paths, with no Vulkan call or mapped write while the guest runs; its
// screenshots (-vk) are compared with RefCore's (-og) of the same targets. Without a Vulkan driver
// RefCore's own window is shown instead; with --renderer refcore the native window shows the
// reference picture; when nothing asks for RefCore's picture it draws none. The pace log of the
// first run carries the device's stall times. Pictures land in <build>/test-pictures/native-display.
#include "tests/support/terrain_pictures.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

class NativeDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("native-display");
        s_program = test_install_program(s_home);
        s_mods = test_make_dir("native-display-mods");
        s_pictures = test_binary_dir() + "/test-pictures/native-display";
        fs::create_directories(s_pictures);
    }
    static RunResult run(const std::string &stem, const std::vector<std::string> &extra,
                         const std::vector<std::string> &env)
    {
        std::vector<std::string> argv = {s_program,  test_demo_dir() + "/demo.cue",
                                         "--mods-dir", s_mods,
                                         "--window", "640x480",
                                         "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        e.insert(e.end(), env.begin(), env.end());
        return test_run(argv, s_home, e);
    }
    static std::string picture(const std::string &stem, int frame, const char *kind)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(frame) + "-" + kind + ".png";
    }
    static void clear(const std::string &stem, const std::vector<int> &frames)
    {
        for (int f : frames)
            for (const char *k : {"og", "vk"}) fs::remove(picture(stem, f, k));
    }
    static std::string s_home, s_program, s_mods, s_pictures;
};
std::string NativeDisplay::s_home, NativeDisplay::s_program, NativeDisplay::s_mods,
    NativeDisplay::s_pictures;

TEST_F(NativeDisplay, TheNativeWindowShowsTheScene)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    clear("vk", {120, 400});
    const std::string pace_log = s_pictures + "/vk.tdpl";
    fs::remove(pace_log);
    const RunResult r = run("vk",
                            {"--renderer", "vk", "--frame-limit", "500", "--screenshot-on-frame",
                             "120,400", "--pace-log", pace_log},
                            {"TINDREL_PRESENT_TRACE=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up (640x480, device='llvmpipe")) << r.output;
    EXPECT_TRUE(has(r.output, "RefCore OT rasterization: ON (renderer=1 native=1)")) << r.output;
    EXPECT_TRUE(has(r.output, " shows=scene ")) << r.output;
    EXPECT_TRUE(has(r.output, "mapped-buffer writes during guest execution: 0 (0 bytes)")) << r.output;
    EXPECT_TRUE(has(r.output, "no Vulkan calls during guest execution")) << r.output;
    EXPECT_TRUE(has(r.output, "swapchain: ")) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan native renderer window shut down")) << r.output;
    EXPECT_FALSE(has(r.output, "native display unavailable")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    EXPECT_FALSE(has(r.output, "SEAM")) << r.output;

    // The renderer's pace counters are the native display's: the present records carry the
    // stall totals the device measured (the idle counters give none).
    const std::string log = test_read_file(pace_log);
    ASSERT_GE(log.size(), 64u);
    uint32_t first = 0;
    memcpy(&first, log.data() + 8, 4);
    uint64_t presents = 0, stalled = 0;
    for (size_t at = first; at + 64 <= log.size(); at += 64) {
        if (log[at] != 2) continue;
        presents++;
        int64_t f[4];
        memcpy(f, log.data() + at + 16, sizeof f);
        stalled += f[0] + f[1] + f[2] + f[3] > 0;
    }
    EXPECT_GT(presents, 100u);
    EXPECT_GT(stalled, 0u) << "no present record carries the device's stall times";

    // The native picture against RefCore's of the same target: on the title and in the level
    // most pixels agree.
    for (int frame : {120, 400}) {
        SCOPED_TRACE(frame);
        Picture og, vk;
        ASSERT_TRUE(og.load(picture("vk", frame, "og"))) << picture("vk", frame, "og");
        ASSERT_TRUE(vk.load(picture("vk", frame, "vk"))) << picture("vk", frame, "vk");
        const double share = share_within_8(og, vk);
        printf("frame %d: %.1f%% of the -og pixels within 8 levels of the -vk picture\n", frame,
               share * 100);
        EXPECT_GE(share, 0.80);
    }
}

// When the native scene is the picture and nothing asks for RefCore's, RefCore draws no picture
// and the native renderer reads none back; native-only screenshots do not ask for it.
TEST_F(NativeDisplay, NothingAskedForDrawsNoReferencePicture)
{
    const struct {
        const char *stem;
        std::vector<std::string> args;
    } cases[] = {
        {"noref", {}},
        {"nativeonly", {"--screenshot-on-frame", "120", "--screenshot-native-only"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stem);
        clear(c.stem, {120});
        std::vector<std::string> args = {"--renderer", "vk", "--frame-limit", "160"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run(c.stem, args, {"TINDREL_PRESENT_TRACE=1"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "RefCore OT rasterization: OFF (the native scene is the picture) "
                                  "(renderer=1 native=1)"))
            << r.output;
        EXPECT_TRUE(has(r.output, "pictures: 0 drawn, 0 replaced unseen; display read-backs: 0 (0 from the GPU)"))
            << r.output;
        EXPECT_TRUE(has(r.output, " shows=scene ")) << r.output;
        EXPECT_FALSE(has(r.output, "reference FBO size")) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        EXPECT_FALSE(fs::exists(picture(c.stem, 120, "og")));
    }
    EXPECT_TRUE(fs::exists(picture("nativeonly", 120, "vk")));
}

// TINDREL_GPU_AUDIT_SELFTEST: the first render is made as if the guest ran, and the audit
// reports its Vulkan calls.
TEST_F(NativeDisplay, GpuAuditSelfTestIsCaught)
{
    const RunResult r = run("audit", {"--renderer", "vk", "--frame-limit", "60"},
                            {"TINDREL_GPU_AUDIT_SELFTEST=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, " Vulkan calls during guest execution (")) << r.output;
    EXPECT_FALSE(has(r.output, "no Vulkan calls during guest execution")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
}

TEST_F(NativeDisplay, WithoutVulkanRefCoresWindowIsShown)
{
    clear("novk", {120});
    const RunResult r = run("novk",
                            {"--renderer", "vk", "--frame-limit", "160", "--screenshot-on-frame", "120"},
                            {"VK_ICD_FILENAMES=/nonexistent/no-driver.json"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "native display unavailable — showing RefCore's own GL window instead"))
        << r.output;
    EXPECT_TRUE(has(r.output, "RefCore OT rasterization: ON (renderer=1 native=0)")) << r.output;
    EXPECT_TRUE(fs::exists(picture("novk", 120, "og")));
    EXPECT_FALSE(fs::exists(picture("novk", 120, "vk")));
}

TEST_F(NativeDisplay, RefcoreRendererShowsTheReferencePicture)
{
    const RunResult r = run("ref", {"--renderer", "refcore", "--frame-limit", "160", "--aspect", "16:9"},
                            {"TINDREL_PRESENT_TRACE=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "--aspect is native-renderer-only")) << r.output;
    EXPECT_TRUE(has(r.output, "RefCore OT rasterization: ON (renderer=0 native=1)")) << r.output;
    EXPECT_TRUE(has(r.output, " kind=inline shows=refcore-ref ")) << r.output;
    EXPECT_FALSE(has(r.output, "shows=vram-fb")) << r.output;
    EXPECT_FALSE(has(r.output, "native display unavailable")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
}

} // namespace
