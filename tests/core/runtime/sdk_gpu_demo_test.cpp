// The demo's own checks of the GPU replacements (ordering tables, drawing environment packets,
// draw modes, image transfers), run in the program through its test mode on the demo disc.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// The guest address of a function of the demo's boot executable, as hexadecimal text.
std::string demo_symbol(const std::string &home, const char *name)
{
    const RunResult r =
        test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"}, home);
    std::istringstream in(r.output);
    for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
        if (sym == name) return "0x" + addr.substr(addr.size() - 8);
    ADD_FAILURE() << "no symbol " << name << " in demo.elf";
    return "0";
}

TEST(GpuDemo, OrderingTablesAndImagesPassTheDemosChecks)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(std::filesystem::exists(cue)) << "the demo disc is built by the normal build";
    const std::string home = test_make_dir("gpudemo");
    const std::string program = test_install_program(home);
    const RunResult ingest =
        test_run({program, "--headless", "--frame-limit", "1", "--ingest", cue}, home,
                 {"TINDREL_PSYQ_STUB_CONTINUE=1"});
    ASSERT_EQ(ingest.exit_code, 0) << ingest.output;
    for (const char *fn : {"test_ot", "test_image"}) {
        SCOPED_TRACE(fn);
        const RunResult r = test_run({program, "--headless", "--disc", cue, "--test-recomp-call",
                                      demo_symbol(home, fn), "--test-recomp-expect-v0", "0x600D"},
                                     home);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("tindrel-exit: reason=recomp-smoke-test v0=0x0000600D code=0"),
                  std::string::npos)
            << r.output;
    }
}

} // namespace
