// tests/core/mods/mods_program_test.cpp: the program's --compile-mods with a private mods folder:
// what it prints, its exit code, the objects it leaves, what makes it compile again, zipped
// mods, and a program without a compiler.
#include "tests/core/mods/mods_test_util.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

// Runs the installed program as a child process and judges it by its exit code, its output and the
// files it leaves in the mods folder. The fixture gives each test a new home, an install in it and
// an empty mods folder; a test fills the folder, calls compile() and compares the output with
// summary(). State on disk carries over from one run to the next within a test, and that is how
// the up-to-date checks work, so the order of the runs matters. This source is the smallest mod
// the tests build, and it pulls in four SDK headers so that each must compile from C.
const char ENTRY_C[] = "#include \"tindrel_mod_api.h\"\n#include \"tindrel_sdk_wrappers.h\"\n"
                       "#include \"tindrel_game_structs.h\"\n#include \"tindrel_mod_ui.h\"\n"
                       "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }\n";

class ModsProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = test_make_dir("home");
        // Tests change files beside the program, such as an SDK header or the bundled compiler, so
        // the install is made anew for each test.
        program = test_install_program(home);
        mods = test_make_dir("mods");
    }
    RunResult compile(const std::vector<std::string> &env = {})
    {
        return test_run({program, "--compile-mods", "--mods-dir", mods}, home, env);
    }
    // Contains the mods path as well as the three counts, so a run over some other folder would
    // not match.
    std::string summary(int compiled, int up, int failed)
    {
        return "--compile-mods: " + std::to_string(compiled) + " compiled, " + std::to_string(up) +
               " up to date, " + std::to_string(failed) + " failed (" + mods + ")";
    }
    std::string home, program, mods;
};

TEST_F(ModsProgram, CompileModsAndWhatRecompiles)
{
    for (const char *id : {"a", "b", "c"}) {
        make_mod(mods, id);
        test_write_file(mods + "/" + id + "/src/main.c", ENTRY_C);
    }
    // A file name that would be options if a shell or a bare response file saw it.
    test_write_file(mods + "/c/src/q\" -DINJ=1 \".c", "#ifdef INJ\n#error injected\n#endif\nint q;\n");
    make_mod(mods, "broken");
    test_write_file(mods + "/broken/src/x.c", "int x = ;\n");
    make_mod(mods, "plain"); // no sources: not counted

    RunResult r = compile();
    // One broken mod is enough for exit code 1, though the other three still compile. That c is
    // among them shows its odd file name reached the compiler whole: a split name would define INJ
    // and hit the #error.
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(has(r.output, summary(3, 0, 1))) << r.output;
    EXPECT_TRUE(has(test_read_file(mods + "/broken/.build/compile.log"), "error"));
    // A failed build leaves its log but no hash, so nothing marks the mod as built.
    EXPECT_FALSE(fs::exists(mods + "/broken/.build/broken.hash"));
    for (const char *id : {"a", "b", "c"}) {
        SCOPED_TRACE(id);
        const std::string so = mods + "/" + id + "/.build/" + id + ".so";
        // Lists the symbols the object exports. The space before and the line end after each name
        // make the match cover the whole name, not a part of a longer one.
        const RunResult nm = test_run({"/usr/bin/nm", "-D", "--defined-only", so}, home);
        EXPECT_TRUE(has(nm.output, " tindrel_mod_abi\n")) << nm.output;
        EXPECT_TRUE(has(nm.output, " tindrel_mod_entry\n")) << nm.output;
    }
    // With the broken mod gone, the runs below can expect exit code 0 and no failures.
    fs::remove_all(mods + "/broken");

    r = compile();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, summary(0, 3, 0))) << r.output;

    // The cases build on each other: each change is made to the folder as the last run left it,
    // with all three mods up to date. So compiled counts just what this change touched, and 3 -
    // compiled must be up to date; the source byte in b gives 1 and 2.
    const struct {
        const char *what;
        std::function<void()> change;
        int compiled;
        std::vector<std::string> env;
    } cases[] = {
        {"a rename keeps the key", [&] { fs::rename(mods + "/a/src/main.c", mods + "/a/src/entry.c"); }, 0, {}},
        {"a source byte", [&] { test_write_file(mods + "/b/src/main.c", std::string(ENTRY_C) + "int more;\n"); }, 1, {}},
        {"a src/ header", [&] { test_write_file(mods + "/a/src/local.h", "#define L 1\n"); }, 1, {}},
        {"an SDK byte", [&] {
             // The SDK header is shared by the mods, so one more line end in it makes all three
             // compile again.
             const std::string h = fs::path(program).parent_path().string() + "/sdk/tindrel_game_structs.h";
             test_write_file(h, test_read_file(h) + "\n");
         }, 3, {}},
        {"another compiler version line", [&] {
             // The script answers --version with a line of its own and passes other calls on to
             // the bundled compiler. Only the version line can therefore be the reason for
             // compiling again.
             const std::string cc = home + "/cc2";
             test_write_file(cc, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'other cc 9'; exit 0; }\nexec " +
                                     fs::path(program).parent_path().string() + "/recomp/tools/bin/tindrel-cc \"$@\"\n");
             fs::permissions(cc, fs::perms::owner_all);
         }, 3, {"TINDREL_MOD_CC=" + home + "/cc2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        r = compile(c.env);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, summary(c.compiled, 3 - c.compiled, 0))) << r.output;
    }
}

// Writes the entries in the given order; the one named symlink_name becomes a symbolic link with
// its data as the target. It returns void because the ASSERT_ macros leave the function without a
// value.
void make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files,
              const char *symlink_name = nullptr)
{
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto &[name, data] : files) {
        // The last argument 1 hands the buffer to libzip, which releases it with free(), hence the
        // strdup copy. Contents must be text without a zero byte, as strdup stops at the first one
        // while size() counts on.
        zip_source_t *src = zip_source_buffer(za, strdup(data.c_str()), data.size(), 1);
        const zip_int64_t at = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
        ASSERT_GE(at, 0);
        // On Unix the upper 16 bits of the external attributes hold the file mode, and 0120777 is
        // a symbolic link with full permissions.
        if (symlink_name && name == symlink_name)
            zip_file_set_external_attributes(za, (zip_uint64_t)at, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
    // libzip writes the archive only on close, so a failure to write shows up here.
    ASSERT_EQ(zip_close(za), 0);
}

TEST_F(ModsProgram, ZippedMods)
{
    const std::string manifest = "[mod]\nid = \"w\"\nversion = \"1\"\n";
    make_zip(mods + "/w.zip", {{"w-1.0/mod.toml", manifest}, {"w-1.0/src/main.c", ENTRY_C}});
    make_zip(mods + "/up.zip", {{"mod.toml", manifest}, {"../x", "escaped"}});
    make_zip(mods + "/link.zip", {{"mod.toml", manifest}, {"evil", "/etc"}}, "evil");
    RunResult r = compile();
    EXPECT_TRUE(has(r.output, "w.zip: stripping wrapper directory \"w-1.0/\"")) << r.output;
    EXPECT_TRUE(has(r.output, "w: unpacked 2 files from w.zip")) << r.output;
    EXPECT_TRUE(has(r.output, "up.zip: unsafe entry path \"../x\" — skipped archive")) << r.output;
    EXPECT_TRUE(has(r.output, "link.zip: unsafe entry path \"evil\" — skipped archive")) << r.output;
    // One bad entry rejects its whole archive, good manifest included, so only w is counted.
    EXPECT_TRUE(has(r.output, summary(1, 0, 0))) << r.output;
    EXPECT_TRUE(fs::exists(mods + "/.unpacked/w/src/main.c"));
    EXPECT_TRUE(fs::exists(mods + "/.unpacked/w/.build/w.so"));
    // Depending on the folder it is resolved against, "../x" would land in one of three places:
    // .unpacked/x from .unpacked/up, mods/x from .unpacked, or beside the mods folder from mods
    // itself.
    EXPECT_FALSE(fs::exists(mods + "/.unpacked/x") || fs::exists(mods + "/x") ||
                 fs::exists(fs::path(mods).parent_path() / "x"));
    EXPECT_FALSE(fs::exists(mods + "/.unpacked/up.hash") || fs::exists(mods + "/.unpacked/link.hash"));
    EXPECT_FALSE(fs::exists(mods + "/.unpacked/up") || fs::exists(mods + "/.unpacked/link"));

    // The archive is unchanged, so it is neither unpacked nor compiled again.
    r = compile();
    EXPECT_FALSE(has(r.output, "w: unpacked")) << "once: " << r.output;
    EXPECT_TRUE(has(r.output, summary(0, 1, 0))) << r.output;
}

TEST_F(ModsProgram, NoCompilerOrNothingToDo)
{
    RunResult r = compile();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "--compile-mods: nothing to compile in " + mods)) << r.output;

    fs::remove(fs::path(program).parent_path() / "recomp/tools/bin/tindrel-cc");
    r = compile({"TINDREL_CC=", "TINDREL_MOD_CC="});
    // The mods folder is still empty, and the same run gave 0 above, so a missing compiler is an
    // error even with nothing to compile.
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "--compile-mods: no compiler — expected the bundled toolchain at recomp/tools/ "
                              "next to the exe, or set TINDREL_MOD_CC")) << r.output;
}

} // namespace

namespace {

// A manifest's [[binding]] row reaches the key map: the report lists it under [keys.mod.*] with
// the manifest's key and "mod default" as its origin.
TEST_F(ModsProgram, KeysReportListsAManifestBinding)
{
    fs::copy(test_source_dir() + "/demo/mods/hello", mods + "/hello", fs::copy_options::recursive);
    const RunResult r = test_run(
        {program, "--no-config", "--mods-dir", mods, "--mods", "hello", "--keys-report"}, home);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "[keys.mod.*]")) << r.output;
    bool listed = false;
    // The name can occur more than once in the report, so each occurrence is tried until the end;
    // at + 1 moves the search past the last hit.
    for (size_t at = r.output.find("hello.wave"); at != std::string::npos;
         at = r.output.find("hello.wave", at + 1)) {
        // Cuts from the name to the end of its line, so that key and origin must stand in the same
        // row. On a last line without a line end, substr stops at the end of the text.
        const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
        listed = listed || (has(line, " F6 ") && has(line, "mod default"));
    }
    EXPECT_TRUE(listed) << r.output;
    EXPECT_FALSE(has(r.output, "[error]")) << r.output;
}

} // namespace
