// The first boot as a user meets it: the demo disc ingested into an empty library, its game
// module built and registered in one run; the next start loads it without rebuilding; a
// changed recompiler changes the codegen stamp and rebuilds.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string stamp_of(const std::string &output)
{
    std::smatch m;
    static const std::regex re("recomp module registered \\(codegen=(fnv1a-[0-9a-f]{16}-O2) rom=");
    return std::regex_search(output, m, re) ? m[1].str() : "";
}

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

} // namespace

TEST(FirstBoot, IngestBuildAndReuseTheModule)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string home = test_make_dir("firstboot");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"TINDREL_PSYQ_STUB_CONTINUE=1"};

    RunResult first = test_run({program, "--headless", "--frame-limit", "30", "--ingest", cue}, home, env);
    EXPECT_TRUE(has(first.output, "[library] added demo.bin (")) << first.output;
    EXPECT_TRUE(std::regex_search(first.output, std::regex("recomp inputs: PSX\\.EXE \\+ 8/8 overlays -> ")))
        << first.output;
    EXPECT_TRUE(has(first.output, "[first-boot] recompiling MIPS -> C (9 binaries)...")) << first.output;
    EXPECT_TRUE(has(first.output, "recomp-build: module built: ")) << first.output;
    const std::string stamp = stamp_of(first.output);
    ASSERT_FALSE(stamp.empty()) << first.output;

    RunResult second = test_run({program, "--headless", "--frame-limit", "30"}, home, env);
    EXPECT_FALSE(has(second.output, "module built")) << second.output;
    EXPECT_EQ(stamp_of(second.output), stamp) << second.output;

    // The library names the disc for the configuration: its SYSTEM.CNF id and the SHA-256 of
    // the library entry, each with its own table.
    std::smatch sha;
    ASSERT_TRUE(std::regex_search(first.output, sha, std::regex("added demo\\.bin \\(([0-9a-f]{64})\\)")));
    test_write_file(fs::path(program).parent_path().string() + "/tindrel.toml",
                    "fov = 80\n[game.kelto-1]\nssaa = 3\n[disc.KLTV-50613]\nlod = \"original\"\n[disc." +
                        sha[1].str() + "]\nfov = 70\n");
    RunResult report = test_run({program, "--config-report"}, home, env);
    EXPECT_EQ(report.exit_code, 0);
    EXPECT_TRUE(has(report.output, "scope: game=kelto-1 serial=KLTV-50613 sha=" + sha[1].str())) << report.output;
    EXPECT_TRUE(std::regex_search(report.output, std::regex("fov +70 +disc\\." + sha[1].str() + " +global\\(80\\)")))
        << report.output;
    EXPECT_TRUE(std::regex_search(report.output, std::regex("lod +original +disc\\.KLTV-50613"))) << report.output;
    EXPECT_TRUE(std::regex_search(report.output, std::regex("ssaa +3 +game\\.kelto-1"))) << report.output;
    fs::remove(fs::path(program).parent_path() / "tindrel.toml");

    // The bundled recompiler removed and a changed copy named by TINDREL_PSXRECOMP.
    const fs::path tools = fs::path(program).parent_path() / "recomp" / "tools";
    const std::string changed = home + "/PSXRecomp-changed";
    fs::copy_file(tools / "PSXRecomp", changed);
    fs::remove(tools / "PSXRecomp");
    test_write_file(changed + ".tail", "x");
    {
        std::string bytes = test_read_file(changed);
        bytes.push_back('\n');
        test_write_file(changed, bytes);
        fs::permissions(changed, fs::perms::owner_all);
    }
    std::vector<std::string> env2 = env;
    env2.push_back("TINDREL_PSXRECOMP=" + changed);
    RunResult third = test_run({program, "--headless", "--frame-limit", "30"}, home, env2);
    EXPECT_TRUE(has(third.output, "module built")) << third.output;
    const std::string stamp3 = stamp_of(third.output);
    EXPECT_FALSE(stamp3.empty());
    EXPECT_NE(stamp3, stamp);
}
