// The CD-ROM replacements as the demo game's own self-tests see them, run from the demo disc
// through the program's test mode: positions, a read with its completion callback, overlays
// loaded into the overlay window (the compiled overlay switched by its magic), and the CdSync
// spin guard ending a CdSync(1) loop that never completes.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

std::string s_home, s_program, s_cue;

std::string demo_symbol(const char *name)
{
    const RunResult r =
        test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"}, s_home);
    std::istringstream in(r.output);
    for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
        if (sym == name) return "0x" + addr.substr(addr.size() - 8);
    ADD_FAILURE() << "no symbol " << name << " in demo.elf";
    return "0";
}

class CdDemo : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(std::filesystem::exists(s_cue))
            << "the normal build makes the demo disc: " << s_cue;
        s_home = test_make_dir("cddemo");
        s_program = test_install_program(s_home);
        const RunResult first =
            test_run({s_program, "--headless", "--frame-limit", "1", "--ingest", s_cue}, s_home,
                     {"TINDREL_PSYQ_STUB_CONTINUE=1"});
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
};

TEST_F(CdDemo, SelfTestsPass)
{
    for (const char *fn : {"test_cd", "test_overlay"}) {
        SCOPED_TRACE(fn);
        const RunResult r =
            test_run({s_program, "--headless", "--disc", s_cue, "--test-recomp-call",
                      demo_symbol(fn), "--test-recomp-expect-v0", "0x600D"},
                     s_home);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("tindrel-exit: reason=recomp-smoke-test v0=0x0000600D code=0"),
                  std::string::npos)
            << r.output;
    }
}

// The title screen's overlay comes from the disc, then level 10's overlay, its level file (2
// sectors) and its texture (8 sectors); each overlay in as many sectors as its image takes.
std::string overlay_read(const char *name)
{
    const auto bytes = std::filesystem::file_size(test_demo_dir() + "/overlays/" + name + ".ovl");
    return "CdRead sectors=" + std::to_string((bytes + 2047) / 2048) + " buf=0x8007AA38";
}

TEST_F(CdDemo, TitleAndLevelLoadFromTheDisc)
{
    const RunResult r = test_run(
        {s_program, "--headless", "--disc", s_cue, "--frame-limit", "600", "--skip-to-level", "10"},
        s_home);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const size_t title = r.output.find(overlay_read("titlescreen"));
    const size_t level = r.output.find("demo: scene 10");
    ASSERT_NE(title, std::string::npos) << overlay_read("titlescreen") << "\n" << r.output;
    ASSERT_NE(level, std::string::npos) << r.output;
    EXPECT_LT(title, level);
    for (const std::string &read : {overlay_read("level_10"), std::string("CdRead sectors=2 buf="),
                                    std::string("CdRead sectors=8 buf=")})
        EXPECT_NE(r.output.find(read, level), std::string::npos) << read << "\n" << r.output;
}

TEST_F(CdDemo, SpinGuardEndsACdSyncLoopWithCodeThree)
{
    const RunResult r = test_run({s_program, "--headless", "--disc", s_cue, "--test-recomp-call",
                                  demo_symbol("fail_cdsync_spin")},
                                 s_home, {"TINDREL_PSYQ_CDSYNC_LIMIT=1000"});
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_NE(r.output.find("psyq_CdSync spin guard: 1001 calls in frame=0 (rc=2"),
              std::string::npos)
        << r.output;
}

} // namespace
