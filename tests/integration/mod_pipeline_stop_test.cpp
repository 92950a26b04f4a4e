// A mod's post-effect pass on the demo in the native window (Xvfb, lavapipe with the validation
// layer), its pipeline build made slow by the test switch TINDREL_MOD_PIPELINE_TEST_DELAY_MS as
// a driver's can be: the game plays on while it builds; a build past its budget is refused with
// one line naming the mod and the shader, and the pass stays off; a quit while the build is
// still in the driver ends the run as a quit ends a playing one, without waiting for it; a
// post-effect the GPU cannot finish a frame of (a generated shader, lavapipe on one thread) is
// refused within the same budget while the game plays on. Every wait is for a line or the exit.
// Pictures land in <build>/test-pictures/mod-pipeline-stop.
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_proc.h"
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char REFUSAL[] = "mod:tint: tint: shader shaders/tint.frag: pipeline build did not finish within 1 s — refused";
const char LEFT_TO_EXIT[] = "[rhi/vk] 1 pipeline build(s) still in the driver: the device is left to the process exit";
const char DELAYED[] = "[rhi/vk] pipeline build waits ";
const char GPU_REFUSAL[] =
    "mod:heavy: heavy: shader shaders/heavy.frag: a frame drawing it was not done on the GPU within 1 s — refused";
const char HELD[] = "[rhi/vk] a frame was not done on the GPU within 1.0 s: it is held";

// A valid post-effect that no driver finishes in any time a test could wait: every pixel runs
// lines of sin and cos a trillion times.
std::string heavy_shader(void)
{
    std::string body;
    for (int i = 0; i < 64; i++) body += "            a = sin(a + float(j)) * cos(a * 1." + std::to_string(i) + ");\n";
    return "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
           "#include \"tindrel_shader_api.glsl\"\n"
           "void main()\n{\n    vec4 c = texture(td_prev_pass, td_uv);\n    float a = c.r;\n"
           "    for (int i = 0; i < 1000000; i++)\n        for (int j = 0; j < 1000000; j++) {\n" +
           body + "        }\n    td_color = vec4(a, c.g, c.b, 1.0);\n}\n";
}

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string exit_reason(const std::string &out)
{
    const char key[] = "tindrel-exit: reason=";
    const size_t at = out.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + strlen(key);
    return out.substr(from, out.find(' ', from) - from);
}

// The share of the picture's pixels that are the pass's pure red.
double red_share(const std::string &png)
{
    Picture p;
    if (!p.load(png)) return -1;
    size_t red = 0;
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) red += p.at(x, y)[0] > 240 && p.at(x, y)[1] < 16 && p.at(x, y)[2] < 16;
    return (double)red / ((double)p.w * p.h);
}

// A source mod id whose entry registers shaders/<id>.frag (text) as a post-effect, enabled.
void write_postfx_mod(const std::string &mods, const std::string &id, const std::string &text)
{
    const std::string mod = mods + "/" + id;
    fs::create_directories(mod + "/src");
    fs::create_directories(mod + "/shaders");
    test_write_file(mod + "/mod.toml", "[mod]\nid = \"" + id + "\"\nversion = \"1.0\"\n");
    test_write_file(mod + "/src/" + id + ".c",
                    "#include \"tindrel_mod_api.h\"\n"
                    "int tindrel_mod_entry(const ModApi *api, ModRecord *mod)\n{\n"
                    "    const int32_t shader = api->shader_register(mod, \"shaders/" + id + ".frag\");\n"
                    "    const int32_t pass = shader >= 0 ? api->postfx_register(mod, shader, 0, 0) : -1;\n"
                    "    return pass >= 0 && api->postfx_set_enabled(mod, pass, 1) == 0 ? 0 : 1;\n}\n");
    test_write_file(mod + "/shaders/" + id + ".frag", text);
}

class ModPipelineStop : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("mod-pipeline-stop", &s_home, &s_program, &failure)) << failure;
        s_mods = s_home + "/mods";
        write_postfx_mod(s_mods, "tint",
                         "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                         "#include \"tindrel_shader_api.glsl\"\n"
                         "void main() { td_color = vec4(1.0, 0.0, 0.0, 1.0) + 0.0 * texture(td_prev_pass, td_uv); }\n");
        write_postfx_mod(s_mods, "heavy", heavy_shader());
        const RunResult built = test_run({s_program, "--mods-dir", s_mods, "--compile-mods"}, s_home);
        ASSERT_EQ(built.exit_code, 0) << built.output;
        s_pictures = test_binary_dir() + "/test-pictures/mod-pipeline-stop";
        fs::create_directories(s_pictures);
    }
    static std::vector<std::string> args(std::vector<std::string> more, const char *mod = "tint")
    {
        std::vector<std::string> a = {"--renderer", "vk", "--perf-stats", "off", "--version-osd", "off",
                                      "--window", "640x480", "--mods-dir", s_mods, "--mods", mod};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    static std::vector<std::string> env(std::vector<std::string> more)
    {
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_PSYQ_STUB_CONTINUE=1"};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    static std::string s_home, s_program, s_mods, s_pictures;
};
std::string ModPipelineStop::s_home, ModPipelineStop::s_program, ModPipelineStop::s_mods,
    ModPipelineStop::s_pictures;

} // namespace

// A quick build turns the pass on while the game plays; one past its budget is refused once
// and the picture stays the game's. Either run ends at its frame limit.
TEST_F(ModPipelineStop, ABuildPastItsBudgetIsRefusedAndThePassStaysOff)
{
    const struct {
        const char *what, *stem;
        std::vector<std::string> env;
        bool refused;
    } cases[] = {
        {"a quick build", "quick", {}, false},
        {"a build past its budget", "slow",
         {"TINDREL_MOD_PIPELINE_SECONDS=1", "TINDREL_MOD_PIPELINE_TEST_DELAY_MS=3000"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shot = s_pictures + "/" + c.stem + "-200-vk.png";
        fs::remove(shot);
        std::vector<std::string> argv = {s_program};
        for (const std::string &a :
             args({"--frame-limit", "240", "--screenshot-on-frame", "200", "--screenshot-output",
                   s_pictures + "/" + c.stem + "-{n}.png"}))
            argv.push_back(a);
        const RunResult run = test_run(argv, s_home, env(c.env));
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(exit_reason(run.output), "frame-limit") << run.output;
        EXPECT_TRUE(has(run.output, "loaded tint v1.0")) << run.output;
        EXPECT_EQ(occurrences(run.output, REFUSAL), c.refused ? 1 : 0) << run.output;
        EXPECT_FALSE(has(run.output, "pipeline build FAILED")) << run.output;
        EXPECT_FALSE(has(run.output, "[rhi/vk] validation:")) << run.output;
        const double red = red_share(shot);
        ASSERT_GE(red, 0) << shot << "\n" << run.output;
        if (c.refused)
            EXPECT_LT(red, 0.05) << "the game's own picture";
        else
            EXPECT_GT(red, 0.95) << "the pass paints the whole picture";
    }
}

// A termination signal or the run's time limit while the driver still builds (the switch holds
// the build far longer than the test runs) ends the run at once with the quit's reason; the
// device is left to the process exit.
TEST_F(ModPipelineStop, AQuitDoesNotWaitForABuildInTheDriver)
{
    const struct {
        const char *what;
        std::vector<std::string> extra;
        bool signal;
        const char *reason;
    } cases[] = {
        {"termination signal", {}, true, "user-quit"},
        {"--max-runtime-seconds", {"--max-runtime-seconds", "4"}, false, "max-runtime-seconds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> run_env = test_proc_inherited_env();
        const std::vector<std::string> extra = env({"TINDREL_MOD_PIPELINE_TEST_DELAY_MS=3600000"});
        run_env.insert(run_env.end(), extra.begin(), extra.end());
        TestProc p = test_proc_start(s_program, args(c.extra), s_home, run_env);
        ASSERT_TRUE(test_proc_wait_until([&] { return has(test_proc_output(p), DELAYED); })) << test_proc_output(p);
        // The build is held for an hour: a quit that waited for it would not end the run
        // before the wait gives up.
        if (c.signal) kill(p.pid, SIGTERM);
        const int code = test_proc_wait_exit(p);
        const std::string out = test_proc_output(p);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(exit_reason(out), c.reason) << out;
        EXPECT_TRUE(has(out, LEFT_TO_EXIT)) << out;
        EXPECT_TRUE(has(out, "a mod pipeline build is still in the driver: not waiting for it")) << out;
        EXPECT_FALSE(has(out, REFUSAL)) << out;
        EXPECT_FALSE(has(out, "[rhi/vk] validation:")) << out;
    }
}

// A frame drawing a new mod pipeline must be done on the GPU within the pipeline's budget: one
// that is not is held, never handed to the driver's present or waited for, and the effect is
// refused once, naming the mod and the shader. The game plays on (its frames come while the
// driver still works), and the quit leaves the device to the process exit.
TEST_F(ModPipelineStop, AFrameTheGpuCannotFinishRefusesTheEffect)
{
    std::vector<std::string> run_env = test_proc_inherited_env();
    const std::vector<std::string> extra = env({"TINDREL_MOD_PIPELINE_SECONDS=1", "LP_NUM_THREADS=1"});
    run_env.insert(run_env.end(), extra.begin(), extra.end());
    TestProc p = test_proc_start(s_program, args({}, "heavy"), s_home, run_env);
    ASSERT_TRUE(test_proc_wait_until([&] { return has(test_proc_output(p), GPU_REFUSAL); })) << test_proc_output(p);
    // A progress line of the frame loop after the refusal: the game went on.
    ASSERT_TRUE(test_proc_wait_until([&] {
        const std::string out = test_read_file(p.err);
        const size_t at = out.find(GPU_REFUSAL);
        return at != std::string::npos && out.find("loop: frame=", at) != std::string::npos;
    })) << test_proc_output(p);
    kill(p.pid, SIGTERM);
    const int code = test_proc_wait_exit(p);
    const std::string out = test_proc_output(p);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(exit_reason(out), "user-quit") << out;
    EXPECT_EQ(occurrences(out, GPU_REFUSAL), 1) << out;
    EXPECT_TRUE(has(out, HELD)) << out;
    EXPECT_TRUE(has(out, "a frame past its GPU budget is still in the driver: not waiting for it")) << out;
    EXPECT_FALSE(has(out, "[rhi/vk] validation:")) << out;
}
