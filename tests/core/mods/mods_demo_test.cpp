// tests/core/mods/mods_demo_test.cpp: the demo's example mods (demo/mods) and a few broken ones
// in a private mods folder, through two headless starts of the demo disc.
#include "tests/core/mods/mods_test_util.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(ModsDemo, BootLinesAndTheStaleCompileOnce)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string home = test_make_dir("home");
    const std::string program = test_install_program(home);
    const std::string mods = test_make_dir("mods");
    fs::copy(test_source_dir() + "/demo/mods", mods, fs::copy_options::recursive);
    make_mod(mods, "cyc_a", "", "deps = [\"cyc_b\"]\n");
    make_mod(mods, "cyc_b", "", "deps = [\"cyc_a\"]\n");
    make_mod(mods, "future", "", "api = 13\n");
    test_write_file(mods + "/enabled.txt", "hello\ntint\ncyc_a\ncyc_b\nfuture\nmissing\n");
    const std::vector<std::string> env = {"TINDREL_PSYQ_STUB_CONTINUE=1", "TINDREL_MOD_TABLE_CENSUS=1"};

    const RunResult first =
        test_run({program, "--headless", "--frame-limit", "30", "--mods-dir", mods, "--ingest", cue}, home, env);
    const std::string &out = first.output;
    EXPECT_EQ(first.exit_code, 0) << out;
    EXPECT_EQ(occurrences(out, "1 mod stale — compiling before boot"), 1) << out;
    EXPECT_TRUE(has(out, "hello: compiling 1 source file")) << out;
    EXPECT_TRUE(has(out, "enabled.txt names \"missing\" but there is no mods/missing/ folder (or <id>.zip) here — skipped (mods dir: " + mods + ")")) << out;
    EXPECT_TRUE(has(out, "dependency cycle through \"cyc_a\" — disabled")) << out;
    EXPECT_TRUE(has(out, "mod \"future\" needs api 13, engine has 12 — disabled")) << out;
    EXPECT_TRUE(has(out, "hello: code mods are not loaded by this build yet — disabled")) << out;
    EXPECT_TRUE(has(out, "loaded tint v1.0 (declarative)")) << out;
    EXPECT_TRUE(has(out, "/tint/mod.toml: 1 declarative material row(s)")) << out;
    EXPECT_TRUE(has(out, "1 mod active (dir: " + mods + ")")) << out;
    EXPECT_TRUE(has(out, "mod-table: mods count=1")) << out;
    EXPECT_TRUE(fs::exists(mods + "/hello/.build/hello.so"));

    const RunResult second = test_run({program, "--headless", "--frame-limit", "30", "--mods-dir", mods}, home, env);
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_FALSE(has(second.output, "stale")) << second.output;
    EXPECT_TRUE(has(second.output, "loaded tint v1.0 (declarative)")) << second.output;
}
