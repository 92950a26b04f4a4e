// The first-boot module build with stand-in tools: a recompiler script that writes the files
// the build relies on, and a compiler script that can be told to fail on one file. Checks the
// order of steps, the overlay table, the compile failure path, and the build folder rules.
#include "core/disc/recomp_build.h"
#include "core/disc/disc_tasks.h"
#include "core/host/base/env_switches.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void write_exec(const std::string &path, const std::string &text)
{
    test_write_file(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// The program folder the build looks in is the test executable's own (recomp_exe_dir), so the
// stand-in install tree is staged there.
std::string exe_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}

// A disc holding the boot file and a WAD table whose titlescreen and level_10 entries have data.
std::string make_disc(const std::string &dir)
{
    std::string tree = dir + "/tree";
    test_write_file(tree + "/KLTV_506.13", "boot");
    std::string iso = dir + "/disc.iso";
    EXPECT_EQ(test_run({"/usr/bin/genisoimage", "-quiet", "-o", iso, tree}, test_home()).exit_code, 0);
    std::string img = test_read_file(iso);
    img.resize(48 * 2048, '\0');
    auto put = [&](size_t at, uint32_t off, uint32_t size) {
        for (int i = 0; i < 4; i++) {
            img[37 * 2048 + at + i] = (char)(off >> (8 * i));
            img[37 * 2048 + at + 4 + i] = (char)(size >> (8 * i));
        }
    };
    put(16, 2048, 100);
    put(72, 4096, 200);
    test_write_file(iso, img);
    return iso;
}

struct BuildTest : testing::Test {
    std::string P, log;
    void SetUp() override
    {
        P = exe_dir();
        fs::remove_all(P + "/recomp");
        log = test_make_dir("toollog") + "/calls.txt";
        setenv("TD_TOOL_LOG", log.c_str(), 1);
        unsetenv("TINDREL_PSXRECOMP");
        unsetenv("TINDREL_MODULE_MARCH");
        env_switches_reread();
        test_write_file(P + "/recomp/manifest/manifest.toml",
                        "[[overlay]]\nname = \"titlescreen\"\nmagic = 7\n[[overlay]]\nname = "
                        "\"level_10\"\nmagic = -2\n");
        test_write_file(P + "/recomp/src/psx_runtime.h", "");
        test_write_file(P + "/recomp/src/psx_runtime_internal.h", "");
        test_write_file(P + "/recomp/src/module_main.c", "");
        test_write_file(P + "/recomp/src/overlay_dispatch.c", "");
        // The recompiler writes a dispatch file naming the stem, plus one more source.
        write_exec(P + "/recomp/tools/PSXRecomp",
                   "#!/bin/sh\necho \"recomp $1\" >> \"$TD_TOOL_LOG\"\nstem=$(basename \"$1\")\n"
                   "for a in \"$@\"; do case $a in --output-dir=*) out=${a#--output-dir=};; "
                   "--output-stem=*) stem=${a#--output-stem=};; esac; done\n"
                   "echo 'int psx_dispatch_compiled(void){return 0;} int x_psx_dispatch_compiled;' "
                   "> \"$out/${stem}_dispatch.c\"\necho 'int f;' > \"$out/${stem}_f0.c\"\n");
        // The compiler: records each call, answers --version, fails on the file named by
        // TD_FAIL_ON, writes -o.
        write_exec(P + "/recomp/tools/bin/tindrel-cc",
                   "#!/bin/sh\necho \"cc $*\" >> \"$TD_TOOL_LOG\"\n"
                   "[ \"$1\" = --version ] && { echo 'tindrel-cc 1.0'; exit 0; }\nout=\nprev=\nfor a in \"$@\"; do "
                   "[ \"$prev\" = -o ] && out=$a; prev=$a; case $a in *\"$TD_FAIL_ON\") "
                   "[ -n \"$TD_FAIL_ON\" ] && { echo \"error in $a\" >&2; exit 1; };; esac; done\n"
                   "echo obj > \"$out\"\n");
        unsetenv("TD_FAIL_ON");
        disc_tasks_set_ops(nullptr);
    }
    void TearDown() override { fs::remove_all(P + "/recomp"); }
};

std::vector<std::string> g_progress;
void record_progress(const char *label, int done, int total)
{
    g_progress.push_back(std::string(label) + " " + std::to_string(done) + "/" + std::to_string(total));
}

} // namespace

TEST(RecompRename, WholeIdentifiersOnly)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"int old(void);", "int new(void);"},
        {"(old)", "(new)"},
        {"old_x old1 xold _old", "old_x old1 xold _old"},
        {"old", "new"},
        {"a old\nold;", "a new\nnew;"},
    };
    for (const auto &c : cases) {
        std::string p = test_make_dir("rename") + "/f.c";
        test_write_file(p, c.in);
        ASSERT_TRUE(recomp_rename_identifier(p, "old", "new"));
        EXPECT_EQ(test_read_file(p), c.out) << c.in;
    }
    EXPECT_FALSE(recomp_rename_identifier("/no/such/file.c", "a", "b"));
}

TEST(RecompBuild, JobCount)
{
    EXPECT_EQ(recomp_build_job_count(0), 4u);
    EXPECT_EQ(recomp_build_job_count(1), 1u);
    EXPECT_EQ(recomp_build_job_count(8), 8u);
    EXPECT_EQ(recomp_build_job_count(32), 16u);
}

TEST_F(BuildTest, StepsInOrderAndOverlayTable)
{
    std::string dir = test_make_dir("build");
    std::string disc = make_disc(dir);
    std::string module = dir + "/mods/stamp/kelto1-recomp.so";
    g_progress.clear();
    const DiscTaskOps recording = {record_progress, nullptr};
    disc_tasks_set_ops(&recording);
    std::string err = test_capture_stderr([&] { EXPECT_EQ(kelto1_recomp_build_module(disc.c_str(), module.c_str()), 0); });
    disc_tasks_set_ops(nullptr);
    EXPECT_TRUE(fs::exists(module)) << err;
    const std::string calls = test_read_file(log);
    const size_t t = calls.find("recomp " + dir + "/mods/stamp/build/inputs/titlescreen.ovl");
    const size_t l = calls.find("recomp " + dir + "/mods/stamp/build/inputs/level_10.ovl");
    EXPECT_LT(calls.find("recomp " + dir + "/mods/stamp/build/inputs/PSX.EXE"), t);
    EXPECT_LT(t, l) << "overlays translate in manifest order";
    EXPECT_NE(calls.find("-DTINDREL_CODEGEN_STAMP=\"fnv1a-"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-shared -o " + module), std::string::npos);
    ASSERT_GE(g_progress.size(), 4u);
    EXPECT_EQ(g_progress[0], "READING GAME CODE FROM YOUR DISC 0/0");
    EXPECT_EQ(g_progress[1], "TRANSLATING GAME CODE 0/3");
    EXPECT_EQ(g_progress.back(), "LINKING 0/0");
    // After success only obj/ and link.rsp (and the marker) remain in the build folder.
    EXPECT_FALSE(fs::exists(dir + "/mods/stamp/build/gen"));
    EXPECT_FALSE(fs::exists(dir + "/mods/stamp/build/inputs"));
    EXPECT_TRUE(fs::exists(dir + "/mods/stamp/build/link.rsp"));
    EXPECT_NE(err.find("[first-boot] done: " + module), std::string::npos) << err;
    // The table: rows in manifest order with their signed magics.
    std::string obj_list = test_read_file(dir + "/mods/stamp/build/link.rsp");
    EXPECT_NE(obj_list.find("/obj/kelto_overlay_table.c.o\""), std::string::npos);
    EXPECT_NE(obj_list.find("/obj/module_main.c.o\"\n"), std::string::npos);
}

TEST_F(BuildTest, OverlayTableText)
{
    // Keep the generated folder by failing the link's first compile after translation.
    std::string dir = test_make_dir("table");
    std::string disc = make_disc(dir);
    std::string module = dir + "/m/kelto1-recomp.so";
    setenv("TD_FAIL_ON", "module_main.c", 1);
    test_capture_stderr([&] { EXPECT_EQ(kelto1_recomp_build_module(disc.c_str(), module.c_str()), -1); });
    unsetenv("TD_FAIL_ON");
    EXPECT_EQ(test_read_file(dir + "/m/build/gen/kelto_overlay_table.c"),
              "/* AUTO-GENERATED by the first-boot module build — do not edit. */\n"
              "#include \"kelto_overlay_table.h\"\n\n"
              "extern int psx_dispatch_titlescreen(CPUState* cpu, uint32_t addr);\n"
              "extern int psx_dispatch_level_10(CPUState* cpu, uint32_t addr);\n\n"
              "const kelto_overlay_entry_t kelto_overlay_table[] = {\n"
              "    { 7, \"titlescreen\", psx_dispatch_titlescreen },\n"
              "    { -2, \"level_10\", psx_dispatch_level_10 },\n"
              "};\nconst size_t kelto_overlay_table_count = sizeof(kelto_overlay_table) / "
              "sizeof(kelto_overlay_table[0]);\nconst uint32_t kelto_overlay_window_lo = "
              "0x8007AA38u;\nconst uint32_t kelto_overlay_window_hi = 0x8008EA38u;\n");
    const std::string dispatch = test_read_file(dir + "/m/build/gen/level_10.bin_dispatch.c");
    EXPECT_NE(dispatch.find("int psx_dispatch_level_10(void)"), std::string::npos) << dispatch;
    EXPECT_NE(dispatch.find("x_psx_dispatch_compiled"), std::string::npos);
}

TEST_F(BuildTest, FailingCompileKeepsThePreviousModule)
{
    std::string dir = test_make_dir("fail");
    std::string disc = make_disc(dir);
    std::string module = dir + "/m/kelto1-recomp.so";
    test_write_file(module, "previous module");
    setenv("TD_FAIL_ON", "level_10.bin_f0.c", 1);
    std::string err = test_capture_stderr([&] { EXPECT_EQ(kelto1_recomp_build_module(disc.c_str(), module.c_str()), -1); });
    unsetenv("TD_FAIL_ON");
    EXPECT_EQ(test_read_file(module), "previous module");
    EXPECT_NE(err.find("command failed (1): "), std::string::npos) << err;
    EXPECT_NE(err.find("error in " + dir + "/m/build/gen/level_10.bin_f0.c"), std::string::npos) << err;
    EXPECT_EQ(test_read_file(log).find("-shared"), std::string::npos) << "no link after a failed compile";
}

TEST_F(BuildTest, RefusalsBeforeTouchingFolders)
{
    std::string dir = test_make_dir("refuse");
    std::string err = test_capture_stderr([&] { EXPECT_EQ(kelto1_recomp_build_module(nullptr, (dir + "/m.so").c_str()), -1); });
    EXPECT_EQ(err, "tindrel: first-boot module build needs --disc\n");

    // A folder at the build path that the build did not make is never removed.
    std::string disc = make_disc(dir);
    test_write_file(dir + "/m/build/keep.txt", "mine");
    err = test_capture_stderr([&] { EXPECT_EQ(kelto1_recomp_build_module(disc.c_str(), (dir + "/m/k.so").c_str()), -1); });
    EXPECT_EQ(test_read_file(dir + "/m/build/keep.txt"), "mine");
    EXPECT_NE(err.find("was not made by the module build"), std::string::npos) << err;

    test_write_file(P + "/recomp/manifest/manifest.toml", "[[overlay]]\nname = \"../../x\"\n");
    err = test_capture_stderr([&] { EXPECT_EQ(kelto1_recomp_build_module(disc.c_str(), (dir + "/n/k.so").c_str()), -1); });
    EXPECT_NE(err.find("tindrel: cannot parse " + P + "/recomp/manifest/manifest.toml"), std::string::npos) << err;

    setenv("TINDREL_PSXRECOMP", "", 1);
    env_switches_reread();
    err = test_capture_stderr([&] { EXPECT_EQ(kelto1_recomp_build_module(disc.c_str(), (dir + "/n/k.so").c_str()), -1); });
    unsetenv("TINDREL_PSXRECOMP");
    env_switches_reread();
    EXPECT_EQ(err, "tindrel: PSXRecomp not found (recomp/tools/, $TINDREL_PSXRECOMP, or the repo build)\n");
}
