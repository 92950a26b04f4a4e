// The boot, the frame loop and the test modes on the demo disc, through the whole road: the
// disc ingested and its module built once, then the demo's self-tests run one at a time, and
// the game itself runs headless to its frame limit (the SDK calls without a replacement yet
// continue: TINDREL_PSYQ_STUB_CONTINUE).
#include "tests/support/test_env.h"
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Demo {
    std::string home, program;
};
Demo s_demo;

const std::vector<std::string> CONTINUE = {"TINDREL_PSYQ_STUB_CONTINUE=1"};

// The guest address of a function of the demo's boot executable, as hexadecimal text.
std::string demo_symbol(const char *name)
{
    const RunResult r = test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"},
                                 s_demo.home);
    std::istringstream in(r.output);
    for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
        if (sym == name) return "0x" + addr.substr(addr.size() - 8);
    ADD_FAILURE() << "no symbol " << name << " in demo.elf: " << r.output;
    return "0";
}

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

class BootDemo : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        const std::string cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
        s_demo.home = test_make_dir("bootdemo");
        s_demo.program = test_install_program(s_demo.home);
        const RunResult first = test_run(
            {s_demo.program, "--headless", "--frame-limit", "1", "--ingest", cue}, s_demo.home,
            CONTINUE);
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
};

TEST_F(BootDemo, SelfTestsPassThroughTheTestMode)
{
    for (const char *fn : {"test_memmap", "test_alu", "test_vsync_callback"}) {
        SCOPED_TRACE(fn);
        const RunResult r = test_run({s_demo.program, "--headless", "--test-recomp-call",
                                      demo_symbol(fn), "--test-recomp-expect-v0", "0x600D"},
                                     s_demo.home);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "tindrel-exit: reason=recomp-smoke-test v0=0x0000600D code=0"))
            << r.output;
    }
    const RunResult wrong = test_run({s_demo.program, "--headless", "--test-recomp-call",
                                      demo_symbol("test_alu"), "--test-recomp-expect-v0", "0xBAD"},
                                     s_demo.home);
    EXPECT_EQ(wrong.exit_code, 2) << wrong.output;
    EXPECT_TRUE(has(wrong.output, "v0 mismatch: got=0x0000600D expected=0x00000BAD")) << wrong.output;
}

// With the disc cache, and without it (the CD emulation then reads the image file itself).
TEST_F(BootDemo, HeadlessRunReachesTheFrameLimit)
{
    const struct {
        const char *env, *log;
    } cases[] = {
        {"TINDREL_DISC_CACHE=1", "disc cache: "},
        {"TINDREL_DISC_CACHE=0", "RefX_CDFS_Init: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        std::vector<std::string> env = CONTINUE;
        env.push_back(c.env);
        const RunResult r =
            test_run({s_demo.program, "--headless", "--frame-limit", "600"}, s_demo.home, env);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "fast-boot ended at vbl=")) << r.output;
        EXPECT_TRUE(has(r.output, c.log)) << r.output;
        EXPECT_TRUE(has(r.output, "tindrel-exit: reason=frame-limit frames=600 ms=")) << r.output;
    }
}

// A paced run on the demo disc ends at its frame limit. The rate itself is checked exactly on
// the virtual pacer clock (frame_loop_paced_test); a wall-clock rate depends on the machine's
// load, so it is only printed here.
TEST_F(BootDemo, ForcedPacingRunsToTheFrameLimit)
{
    std::vector<std::string> env = CONTINUE;
    env.push_back("TINDREL_FORCE_PACING=1");
    const RunResult r =
        test_run({s_demo.program, "--headless", "--frame-limit", "600"}, s_demo.home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "legacy pacer: sim=16.715111 ms NTSC")) << r.output;
    const size_t at = r.output.find("tindrel-exit: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    unsigned frames = 0, ms = 0;
    ASSERT_EQ(sscanf(r.output.c_str() + at, "tindrel-exit: reason=frame-limit frames=%u ms=%u",
                     &frames, &ms), 2) << r.output;
    EXPECT_EQ(frames, 600u);
    EXPECT_GE(ms, 10000u) << "600 paced VBLs take at least 600 periods of 16.715 ms";
    printf("paced demo run: %u frames in %u ms = %.4f of the console's VBL rate\n", frames, ms,
           frames * 1000.0 / ms / (2250000.0 / 37609.0));
}

TEST_F(BootDemo, TestSegvDiesBySegv)
{
    // AddressSanitizer would turn the fault into its own report and exit 1.
    const RunResult r = test_run({s_demo.program, "--headless", "--test-segv"}, s_demo.home,
                                 {"ASAN_OPTIONS=handle_segv=0:detect_leaks=0"});
    EXPECT_EQ(r.exit_code, 128 + SIGSEGV) << r.output;
}

} // namespace
