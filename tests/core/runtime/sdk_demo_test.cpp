// The BIOS and the sound, pad, card and C-library replacements as the demo game's own
// self-tests see them: the demo disc ingested and its module built once, then each self-test
// run through the program's test mode.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

struct Demo {
    std::string home, program;
};
Demo s_demo;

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

class SdkDemo : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(std::filesystem::exists(cue)) << "the normal build makes the demo disc: " << cue;
        s_demo.home = test_make_dir("sdkdemo");
        s_demo.program = test_install_program(s_demo.home);
        const RunResult first =
            test_run({s_demo.program, "--headless", "--frame-limit", "1", "--ingest", cue},
                     s_demo.home, {"TINDREL_PSYQ_STUB_CONTINUE=1"});
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
};

TEST_F(SdkDemo, SelfTestsPass)
{
    for (const char *fn : {"test_bios", "test_events", "test_vsync_callback", "test_pad",
                           "test_card", "test_spu", "test_printf", "test_memmap", "test_alu",
                           "test_gte", "test_plumbing", "test_patch_points", "test_sky",
                           "test_transition", "test_terrain_layout", "test_terrain_draw",
                           "test_hero", "test_shadow", "test_flame", "test_moby_stream",
                           "test_moby_faces", "test_moby_draw", "test_shaded_draw", "test_terrain_anim",
                           "test_text_moby", "test_effects"}) {
        SCOPED_TRACE(fn);
        const RunResult r = test_run({s_demo.program, "--headless", "--test-recomp-call",
                                      demo_symbol(fn), "--test-recomp-expect-v0", "0x600D"},
                                     s_demo.home);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("tindrel-exit: reason=recomp-smoke-test v0=0x0000600D code=0"),
                  std::string::npos)
            << r.output;
    }
}

} // namespace
