// tests/core/mods/mods_build_test.cpp: the build key, compiles with the host compiler against a
// private copy of the SDK, and zipped mods made with libzip.
#include "core/host/base/env_switches.h"
#include "core/mods/mod_build.h"
#include "core/mods/mod_zip.h"
#include "core/mods/mod_select.h"
#include "core/mods/mods.h"
#include "core/platform/fs.h"
#include "tests/core/mods/mods_test_util.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

// The smallest mod that builds. It includes the SDK header, so compiling it also needs the SDK
// folder on the include path.
const char ENTRY_C[] = "#include \"tindrel_mod_api.h\"\n"
                       "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }\n";

// A program folder of its own with a copy of the SDK (so a test may edit it).
std::string program_with_sdk(void)
{
    const std::string dir = test_make_dir("program");
    test_copy_sdk(dir + "/sdk");
    return dir;
}

// A compiler wrapper whose --version line is version, running the host compiler otherwise.
std::string compiler_wrapper(const std::string &version)
{
    const std::string path = test_make_dir("cc") + "/cc";
    test_write_file(path, "#!/bin/sh\n[ \"$1\" = --version ] && { echo '" + version + "'; exit 0; }\nexec " +
                              TD_HOST_CC + " \"$@\"\n");
    // The script is run directly as the compiler, so it needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The 65 bytes hold 64 characters and the terminator. It uses EXPECT because googletest's ASSERT
// macros need a function returning void, so a failure carries on and returns whatever the buffer
// then holds.
std::string key_of(const std::string &mod, const std::string &sdk)
{
    char key[65] = "";
    EXPECT_EQ(mod_build_key(mod.c_str(), sdk.c_str(), key), 0);
    return key;
}

// Each test gets a private SDK copy and a wrapper compiler. A change to the environment counts
// only once env_switches_reread has run, so each setenv or unsetenv is followed by one before the
// build code is called again.
class ModBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = program_with_sdk();
        sdk = program + "/sdk";
        // mod_build_decide is given a record and no SDK path, so the program folder has to be set
        // beforehand.
        mods_set_program_dir(program.c_str());
        setenv("TINDREL_MOD_CC", compiler_wrapper("cc version A").c_str(), 1);
        env_switches_reread();
    }
    void TearDown() override
    {
        unsetenv("TINDREL_MOD_CC");
        env_switches_reread();
    }
    std::string program, sdk;
};

TEST_F(ModBuild, SourcesAreDotCFilesOnly)
{
    // count is the number of sources expected. A folder with none must also fail to produce a key,
    // which the loop checks with the same number.
    const struct {
        const char *what;
        std::vector<const char *> files;
        int count;
    } cases[] = {
        {"upper-case .C", {"main.C"}, 0},
        {"named just .c", {".c"}, 0},
        {"a header only", {"a.h"}, 0},
        {"x.c and b.c sorted", {"x.c", "b.c", "notes.txt"}, 2},
        {"a .c folder is no source", {"dir.c/inner"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mod = test_make_dir("mod");
        for (const char *f : c.files) test_write_file(mod + "/src/" + f, "int x;\n");
        std::vector<std::string> list;
        EXPECT_EQ(mod_list_sources(mod.c_str(), &list), c.count);
        char key[65];
        EXPECT_EQ(mod_build_key(mod.c_str(), sdk.c_str(), key), c.count ? 0 : -1);
        // x.c is written first and b.c is listed first, so the order comes from sorting and not
        // from creation. The entries are full paths.
        if (c.count == 2) { EXPECT_EQ(list, (std::vector<std::string>{mod + "/src/b.c", mod + "/src/x.c"})); }
    }
    // A mod with no src folder gives -1, unlike the 0 for a src folder that holds no sources. A
    // null list is accepted here.
    EXPECT_EQ(mod_list_sources(test_make_dir("nosrc").c_str(), nullptr), -1);

    const std::string upper = test_make_dir("mods");
    make_mod(upper, "up");
    test_write_file(upper + "/up/src/main.C", ENTRY_C);
    // Folder and id are filled in by hand and the rest stays zero, which is enough for
    // mod_build_decide without loading the mod.
    ModRecord rec = {};
    snprintf(rec.folder, sizeof rec.folder, "%s/up", upper.c_str());
    snprintf(rec.id, sizeof rec.id, "up");
    std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_build_decide(&rec), -1); });
    EXPECT_TRUE(has(log, "up: no .c sources in src/")) << log;
}

// Source and header edits are undone and the key checked against base again before the next one,
// so each difference has a single cause.
TEST_F(ModBuild, KeyFollowsWhatChangesTheObject)
{
    const std::string mod = test_make_dir("mod");
    test_write_file(mod + "/src/a.c", "int a;\n");
    test_write_file(mod + "/src/b.c", "int b;\n");
    const std::string base = key_of(mod, sdk);
    // A failed key would be an empty string, and two empty strings would compare equal. Asserting
    // the length keeps the later comparisons meaningful.
    ASSERT_EQ(base.size(), 64u);
    EXPECT_EQ(key_of(mod, sdk), base) << "stable";

    // a.c, b.c becomes a.c, c.c, so the same contents are read in the same order. The key
    // therefore depends on the contents and their order and not on the file names.
    fs::rename(mod + "/src/b.c", mod + "/src/c.c");
    EXPECT_EQ(key_of(mod, sdk), base) << "a rename that keeps the order keeps the key";
    fs::rename(mod + "/src/c.c", mod + "/src/b.c");

    test_write_file(mod + "/src/b.c", "int c;\n");
    EXPECT_NE(key_of(mod, sdk), base) << "a source byte";
    test_write_file(mod + "/src/b.c", "int b;\n");
    EXPECT_EQ(key_of(mod, sdk), base);

    test_write_file(mod + "/src/inc.h", "#define X 1\n");
    // Kept so that the edit below is compared with a key that already includes the header. That
    // separates a changed header from one that was merely added.
    const std::string with_header = key_of(mod, sdk);
    EXPECT_NE(with_header, base) << "a header in src/";
    test_write_file(mod + "/src/inc.h", "#define X 2\n");
    EXPECT_NE(key_of(mod, sdk), with_header) << "a header edit";
    fs::remove(mod + "/src/inc.h");
    EXPECT_EQ(key_of(mod, sdk), base);

    test_write_file(sdk + "/tindrel_game_structs.h", test_read_file(sdk + "/tindrel_game_structs.h") + " ");
    EXPECT_NE(key_of(mod, sdk), base) << "an SDK byte";
    // The SDK edit is not undone, so the compiler check needs this key as its reference; compared
    // with base it would pass because of the SDK alone.
    const std::string sdk_changed = key_of(mod, sdk);

    setenv("TINDREL_MOD_CC", compiler_wrapper("cc version B").c_str(), 1);
        env_switches_reread();
    EXPECT_NE(key_of(mod, sdk), sdk_changed) << "another compiler version line";
}

TEST_F(ModBuild, FingerprintSeesSizes)
{
    const uint64_t before = mod_sdk_fingerprint(sdk.c_str());
    EXPECT_EQ(mod_sdk_fingerprint(sdk.c_str()), before);
    // One added newline makes the file a byte longer, which is enough to move the fingerprint.
    test_write_file(sdk + "/tindrel_mod_ui.h", test_read_file(sdk + "/tindrel_mod_ui.h") + "\n");
    EXPECT_NE(mod_sdk_fingerprint(sdk.c_str()), before);
    EXPECT_NE(mod_sdk_fingerprint((program + "/none").c_str()), before);
}

// Follows one mod through a good build, a broken source and a repair. The .hash file beside the
// object holds the key it was built from, and that file decides whether a later load compiles.
TEST_F(ModBuild, CompileCachesAndAFailureCompilesAgain)
{
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "good");
    test_write_file(dir + "/good/src/main.c", ENTRY_C);
    const std::string key = key_of(dir + "/good", sdk);
    char object[1024] = "";
    std::string log = test_capture_stderr([&] {
        EXPECT_EQ(mod_compile((dir + "/good").c_str(), "good", sdk.c_str(), key.c_str(), object, sizeof object, 1), 0);
    });
    EXPECT_TRUE(has(log, "good: compiling 1 source file\n")) << log;
    EXPECT_EQ(std::string(object), dir + "/good/.build/good.so");
    // The hash file is the key and a newline, written by a compile that succeeded.
    EXPECT_EQ(test_read_file(dir + "/good/.build/good.hash"), key + "\n");
    EXPECT_EQ(mod_build_up_to_date((dir + "/good").c_str(), "good", key.c_str()), 1);
    // The object on disk has not changed between these two calls; a different key alone makes it
    // stale.
    EXPECT_EQ(mod_build_up_to_date((dir + "/good").c_str(), "good", std::string(64, '0').c_str()), 0);

    // Now broken: the compile fails, the hash goes, and the load compiles (and fails) again.
    test_write_file(dir + "/good/src/main.c", "int x = ;\n");
    const std::string broken = key_of(dir + "/good", sdk);
    log = test_capture_stderr([&] {
        // The object path is optional: a null buffer of size 0 is accepted.
        EXPECT_EQ(mod_compile((dir + "/good").c_str(), "good", sdk.c_str(), broken.c_str(), nullptr, 0, 1), -1);
    });
    EXPECT_TRUE(has(log, "good: compile failed (see " + dir + "/good/.build/compile.log) — disabled")) << log;
    EXPECT_FALSE(fs::exists(dir + "/good/.build/good.hash"));
    EXPECT_TRUE(has(test_read_file(dir + "/good/.build/compile.log"), "error")) << "the compiler's own output";
    // Even the key of the earlier good build no longer counts as current, because the failed
    // compile removed the hash file.
    EXPECT_EQ(mod_build_up_to_date((dir + "/good").c_str(), "good", key.c_str()), 0);

    ModRecord rec = {};
    snprintf(rec.folder, sizeof rec.folder, "%s/good", dir.c_str());
    snprintf(rec.id, sizeof rec.id, "good");
    // With no hash to match, the load compiles once more. A failure is not cached, so the mod is
    // tried again at each load until it builds.
    log = test_capture_stderr([&] { EXPECT_EQ(mod_build_decide(&rec), -1); });
    EXPECT_TRUE(has(log, "good: compiling 1 source file")) << log;
    EXPECT_TRUE(has(log, "good: compile failed")) << log;

    // Fixed: compiled once at load, then cached.
    test_write_file(dir + "/good/src/main.c", ENTRY_C);
    log = test_capture_stderr([&] { EXPECT_EQ(mod_build_decide(&rec), MOD_BUILD_OBJECT); });
    EXPECT_TRUE(has(log, "good: compiling 1 source file")) << log;
    // Nothing changed since the line above, so the hash matches and the object is used without
    // starting the compiler.
    log = test_capture_stderr([&] { EXPECT_EQ(mod_build_decide(&rec), MOD_BUILD_OBJECT); });
    EXPECT_FALSE(has(log, "compiling")) << log;
    EXPECT_EQ(std::string(rec.object_path), dir + "/good/.build/good.so");
}

// Walks through three results without a compiler: no object at all is an error, an object with a
// foreign hash is loaded with a warning, and the compile before boot queues nothing.
TEST_F(ModBuild, NoCompiler)
{
    unsetenv("TINDREL_MOD_CC");
    const char *saved = getenv("TINDREL_CC");
    // Copied into a string because the pointer from getenv may not survive the unsetenv below.
    // Afterwards saved serves only as a flag that the variable was set.
    const std::string keep = saved ? saved : "";
    unsetenv("TINDREL_CC");
    env_switches_reread();
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "m");
    test_write_file(dir + "/m/src/main.c", ENTRY_C);
    ModRecord rec = {};
    snprintf(rec.folder, sizeof rec.folder, "%s/m", dir.c_str());
    snprintf(rec.id, sizeof rec.id, "m");
    std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_build_decide(&rec), -1); });
    EXPECT_TRUE(has(log, "m: no compiler and no prebuilt " + dir +
                             "/m/.build/m.so — install the packaged toolchain (recomp/tools/), set TINDREL_MOD_CC, "
                             "or build the DLL with e.g. cc -shared -fPIC -O2 -I<sdk> — disabled")) << log;
    // The content need not be a real library, since mod_build_decide chooses the object here and
    // does not open it.
    test_write_file(dir + "/m/.build/m.so", "old");
    // A well-formed hash that does not match the sources, which brings up the warning about
    // different sources.
    test_write_file(dir + "/m/.build/m.hash", std::string(64, 'a') + "\n");
    log = test_capture_stderr([&] { EXPECT_EQ(mod_build_decide(&rec), MOD_BUILD_OBJECT); });
    EXPECT_TRUE(has(log, "was built from DIFFERENT sources/SDK than what is on disk — loading it anyway")) << log;
    ModsRequest req = {dir.c_str(), nullptr, 1, "kelto-1", program.c_str()};
    // The mod is out of date, yet the result is 0, as there is nothing to compile it with.
    EXPECT_EQ(mods_compile_stale_before_boot(&req, nullptr, nullptr), 0);
    // TearDown takes care of TINDREL_MOD_CC alone, so this variable has to be put back here for
    // the tests that run later in the process.
    if (saved) setenv("TINDREL_CC", keep.c_str(), 1);
    env_switches_reread();
}

std::vector<std::string> g_progress;
// Flattens each report to text such as "COMPILING MODS 1/2", so the whole sequence can be compared
// in one go.
void note_progress(const char *text, int done, int total)
{
    g_progress.push_back(std::string(text) + " " + std::to_string(done) + "/" + std::to_string(total));
}
int g_tasks;
// Runs the job at once on the calling thread and counts it. A count of 1 for two mods shows that
// the batch is handed over as a single task.
int run_inline(ModsTaskJobFn job, void *user)
{
    g_tasks++;
    return job(user);
}

TEST_F(ModBuild, StaleCompileBeforeBoot)
{
    const std::string dir = test_make_dir("mods");
    for (const char *id : {"a", "b"}) {
        make_mod(dir, id);
        test_write_file(dir + "/" + id + "/src/main.c", ENTRY_C);
    }
    // Has no sources, so it must not be counted among the stale mods.
    make_mod(dir, "plain");
    test_write_file(dir + "/enabled.txt", "a\n"); // b loads disabled and compiles too
    ModsRequest req = {dir.c_str(), nullptr, 0, "kelto-1", program.c_str()};
    // These two are globals and the fixture does not reset them.
    g_progress.clear();
    g_tasks = 0;
    int queued = 0;
    std::string log = test_capture_stderr([&] { queued = mods_compile_stale_before_boot(&req, note_progress, run_inline); });
    EXPECT_EQ(queued, 2) << log;
    EXPECT_EQ(g_tasks, 1);
    EXPECT_TRUE(has(log, "2 mods stale — compiling before boot")) << log;
    // One report comes before any work and one after each mod, so two mods give three lines.
    EXPECT_EQ(g_progress, (std::vector<std::string>{"COMPILING MODS 0/2", "COMPILING MODS 1/2", "COMPILING MODS 2/2"}));
    // The first run left hashes that match the sources, so now nothing is queued and the word
    // "stale" does not appear.
    log = test_capture_stderr([&] { queued = mods_compile_stale_before_boot(&req, note_progress, run_inline); });
    EXPECT_EQ(queued, 0);
    EXPECT_FALSE(has(log, "stale")) << log;
}

// ---- zipped mods ----

struct Entry {
    std::string name;
    std::string data; // a directory when the name ends in '/'
    // Most entries leave this out of their braces, which makes it false.
    bool symlink;
};

// Builds the archive entry by entry; libzip writes the file when zip_close runs. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void make_zip(const std::string &path, const std::vector<Entry> &entries)
{
    int err = 0;
    // ZIP_TRUNCATE discards an archive already at the path, so a test can replace z.zip with new
    // contents.
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const Entry &e : entries) {
        zip_int64_t at;
        if (!e.name.empty() && e.name.back() == '/') {
            at = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // libzip takes (and frees) only a buffer with bytes in it.
            zip_source_t *src =
                e.data.empty() ? zip_source_buffer(za, nullptr, 0, 0)
                               : zip_source_buffer(za, strdup(e.data.c_str()), e.data.size(), 1);
            // libzip reads the buffer at zip_close and not here, so the data has to live until
            // then. The strdup copy does, and the final 1 passes it to libzip, which releases it
            // with free.
            at = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        ASSERT_GE(at, 0) << e.name << ": " << zip_strerror(za);
        // 0120777 is the Unix mode of a symbolic link (type 0120000, permissions 0777), and zip
        // keeps that mode in the upper 16 bits of the external attributes. The entry's data is
        // then the link's target.
        if (e.symlink)
            zip_file_set_external_attributes(za, (zip_uint64_t)at, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    }
    ASSERT_EQ(zip_close(za), 0);
}

const char MANIFEST[] = "[mod]\nid = \"z\"\nversion = \"1\"\n";

struct Unpack {
    int listed;
    std::string log;
};
// Captures the log together with the result: listed is 1 when the archive is accepted and 0 when
// it is refused.
Unpack unpack(const std::string &dir, const char *id = "z")
{
    Unpack u = {};
    u.log = test_capture_stderr([&] { u.listed = mod_zip_unpack(dir.c_str(), id); });
    return u;
}

TEST(ModZip, Archives)
{
    const std::string big_dot(10, '.');
    // Each case gives the archive, whether it should be accepted, the files to find afterwards and
    // one line of the log. In "at the root" the data/ entry is a directory, so three entries count
    // as 2 files.
    const struct {
        const char *what;
        std::vector<Entry> entries;
        bool listed;
        std::vector<const char *> files; // below .unpacked/z when listed
        const char *line;
    } cases[] = {
        {"a wrapper directory is stripped", {{"w/mod.toml", MANIFEST}, {"w/src/a.c", "int a;"}}, true,
         {"mod.toml", "src/a.c"}, "z.zip: stripping wrapper directory \"w/\""},
        {"a wrapper with a root file is not stripped", {{"w/mod.toml", MANIFEST}, {"readme.txt", "x"}}, false, {},
         "z.zip: no mod.toml at the archive root (or inside a single wrapper directory) — skipped"},
        {"at the root", {{"mod.toml", MANIFEST}, {"data/", ""}, {"data/x.bin", "1"}}, true, {"mod.toml", "data/x.bin"},
         "z: unpacked 2 files from z.zip"},
        {"a leading slash", {{"mod.toml", MANIFEST}, {"/x", "1"}}, false, {},
         "z.zip: unsafe entry path \"/x\" — skipped archive"},
        {"a parent step", {{"mod.toml", MANIFEST}, {"../x", "1"}}, false, {},
         "z.zip: unsafe entry path \"../x\" — skipped archive"},
        {"a backslash", {{"mod.toml", MANIFEST}, {"a\\b", "1"}}, false, {},
         "z.zip: unsafe entry path \"a\\b\" — skipped archive"},
        {"a symbolic link", {{"mod.toml", MANIFEST}, {"link", "/etc/passwd", true}}, false, {},
         "z.zip: unsafe entry path \"link\" — skipped archive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test_make_dir("mods");
        make_zip(dir + "/z.zip", c.entries);
        const Unpack u = unpack(dir);
        EXPECT_EQ(u.listed, c.listed ? 1 : 0) << u.log;
        EXPECT_TRUE(has(u.log, c.line)) << u.log;
        // Paths are given as they should land: with the wrapper stripped, w/src/a.c is looked for
        // at .unpacked/z/src/a.c.
        for (const char *f : c.files) EXPECT_TRUE(fs::exists(dir + "/.unpacked/z/" + f)) << f;
        // The digest exists exactly when the archive was accepted; a refused one must not look as
        // if it had been unpacked.
        EXPECT_EQ(fs::exists(dir + "/.unpacked/z.hash"), c.listed);
        if (!c.listed) { EXPECT_FALSE(fs::exists(dir + "/.unpacked/z")) << "a stopped archive leaves nothing"; }
        EXPECT_FALSE(fs::exists(dir + "/x")) << "nothing outside the target";
        EXPECT_FALSE(fs::exists(dir + "/.unpacked/z.partial"));
    }
}

// The digest normally decides whether to unpack again. The steps cover an unchanged zip, a damaged
// target, a new version and a refused version, all on the same folder.
TEST(ModZip, OnceUntilChanged)
{
    const std::string dir = test_make_dir("mods");
    make_zip(dir + "/z.zip", {{"mod.toml", MANIFEST}, {"old.txt", "o"}, {"keep.txt", "k"}});
    EXPECT_TRUE(has(unpack(dir).log, "z: unpacked 3 files from z.zip"));
    const Unpack again = unpack(dir);
    EXPECT_EQ(again.listed, 1);
    EXPECT_EQ(again.log, "") << "an unchanged zip is not extracted again";

    // The zip and its digest still match at this point, so it is the missing manifest that forces
    // a full unpack of all 3 files.
    fs::remove(dir + "/.unpacked/z/mod.toml");
    EXPECT_TRUE(has(unpack(dir).log, "z: unpacked 3 files from z.zip")) << "a deleted mod.toml forces it";

    // The new archive has no old.txt. The target is replaced as a whole and not merged, or the
    // file would still be there.
    make_zip(dir + "/z.zip", {{"mod.toml", MANIFEST}, {"keep.txt", "k2"}});
    EXPECT_TRUE(has(unpack(dir).log, "z: unpacked 2 files from z.zip"));
    EXPECT_FALSE(fs::exists(dir + "/.unpacked/z/old.txt")) << "a file dropped from the zip is gone";
    EXPECT_EQ(test_read_file(dir + "/.unpacked/z/keep.txt"), "k2");

    // A broken update keeps no digest, so the next start tries again.
    make_zip(dir + "/z.zip", {{"mod.toml", MANIFEST}, {"../evil", "e"}});
    EXPECT_EQ(unpack(dir).listed, 0);
    // The digest of the previous good version has to go as well.
    EXPECT_FALSE(fs::exists(dir + "/.unpacked/z.hash"));
    test_write_file(dir + "/junk.zip", "not a zip at all");
    EXPECT_TRUE(has(unpack(dir, "junk").log, "junk.zip: not a readable zip — skipped"));
}

TEST(ModZip, TooManyEntries)
{
    const std::string dir = test_make_dir("mods");
    std::vector<Entry> entries = {{"mod.toml", MANIFEST}};
    // Together with mod.toml this makes 65537 entries. They are empty, so it is their number and
    // not their size that gets the archive refused. The names must differ, because make_zip
    // overwrites an entry of the same name.
    for (int i = 0; i < 65536; i++) entries.push_back({"f" + std::to_string(i), ""});
    make_zip(dir + "/z.zip", entries);
    const Unpack u = unpack(dir);
    EXPECT_EQ(u.listed, 0);
    EXPECT_TRUE(has(u.log, "z.zip: archive too large — skipped archive")) << u.log;
    EXPECT_FALSE(fs::exists(dir + "/.unpacked/z"));
}

TEST(ModZip, ScanListsUnpackedMods)
{
    const std::string dir = test_make_dir("mods");
    // Uses a wrapper directory, so the scan is also shown to find a manifest that sits one level
    // down in the archive.
    make_zip(dir + "/z.zip", {{"pack/mod.toml", MANIFEST}});
    // Must not be listed: the scan below returns 1 although there are two zips in the folder.
    make_zip(dir + "/.hidden.zip", {{"mod.toml", MANIFEST}});
    ModVec ids;
    mod_vec_init(&ids, sizeof(ModId), 4, nullptr, 0);
    test_capture_stderr([&] { EXPECT_EQ(mods_scan(dir.c_str(), "kelto-1", &ids), 1); });
    EXPECT_STREQ(((ModId *)mod_vec_get(&ids, 0))->id, "z");
    ModSelectionRow row = {};
    // The row has to point at the unpacked copy, since there is no plain z folder next to the
    // archive.
    mod_locate(dir.c_str(), "z", &row);
    EXPECT_EQ(std::string(row.folder), dir + "/.unpacked/z");
    mod_vec_free(&ids);
}

// The archive at path with every file entry's uncompressed size, in its local header and its
// central directory record, set to the given claims in entry order (the bytes stay as they are).
void claim_sizes(const std::string &path, const std::vector<uint32_t> &claims)
{
    std::string z = test_read_file(path);
    for (const char *sig : {"PK\x03\x04", "PK\x01\x02"}) {
        // The third signature byte tells the two records apart: 3 marks a local header, with the
        // uncompressed size at offset 22, and 1 a central directory record, with it at offset 24.
        const size_t field = sig[2] == 3 ? 22 : 24;
        size_t at = 0;
        for (uint32_t claim : claims) {
            at = z.find(sig, at);
            ASSERT_NE(at, std::string::npos);
            // Zip stores the field as four little-endian bytes, so this raw copy relies on a
            // little-endian host.
            memcpy(&z[at + field], &claim, 4);
            // Steps past the signature just handled; without it the next search would find the
            // same record again.
            at += 4;
        }
    }
    test_write_file(path, z);
}

// Declared sizes are read before anything is written: an entry past the limit, or entries past
// it together, refuse the archive with the entry's size named, and no folder is made.
TEST(ModZip, DeclaredSizesAreCheckedBeforeWriting)
{
    // The limit is 1 GiB, 1073741824 bytes. 0x80000000 is 2147483648 and breaks it alone.
    // 0x30000000 is 805306368, which fits once, but two of them come to 1610612736 and do not.
    const struct {
        const char *what;
        std::vector<uint32_t> claims; // mod.toml's first
        const char *line;
    } cases[] = {
        {"a 2 GiB entry", {30, 0x80000000u},
         "z.zip: entry \"big.bin\" unpacks to 2147483648 bytes, over the 1073741824 an archive may unpack \xe2\x80\x94 "
         "skipped archive"},
        {"two entries of 768 MiB", {30, 0x30000000u, 0x30000000u},
         "z.zip: the entries unpack to more than the 1073741824 bytes an archive may unpack \xe2\x80\x94 skipped archive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test_make_dir("mods");
        std::vector<Entry> entries = {{"mod.toml", MANIFEST}, {"big.bin", "0123456789abcdef"}};
        // claim_sizes needs one entry for each claim, so the third entry is added only for the
        // case with three.
        if (c.claims.size() > 2) entries.push_back({"more.bin", "0123456789abcdef"});
        make_zip(dir + "/z.zip", entries);
        claim_sizes(dir + "/z.zip", c.claims);
        const Unpack u = unpack(dir);
        EXPECT_EQ(u.listed, 0);
        EXPECT_TRUE(has(u.log, c.line)) << u.log;
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(dir + "/.unpacked")) left.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        // What remains is the lock and the note of the refusal, with no folder for z, finished or
        // partial.
        EXPECT_EQ(left, (std::vector<std::string>{".lock", "z.refused"})) << "nothing unpacked";
    }
}

// A refusal for what the archive holds is remembered by its digest: the same bytes are neither
// unpacked nor said again, the selection names the cause, and new bytes are judged afresh.
TEST(ModZip, RefusalsAreRememberedByDigest)
{
    const std::string dir = test_make_dir("mods");
    make_zip(dir + "/z.zip", {{"mod.toml", MANIFEST}, {"../x", "1"}});
    const std::string line = "z.zip: unsafe entry path \"../x\" \xe2\x80\x94 skipped archive";
    EXPECT_TRUE(has(unpack(dir).log, line));
    // Deleted so that its absence after the second call proves that call did not go as far as
    // taking the lock.
    fs::remove(dir + "/.unpacked/.lock");
    const Unpack again = unpack(dir);
    EXPECT_EQ(again.listed, 0);
    EXPECT_EQ(again.log, "") << "said once per process";
    EXPECT_FALSE(fs::exists(dir + "/.unpacked/.lock")) << "not opened for unpacking again";
    char cause[400];
    ASSERT_EQ(mod_zip_refusal(dir.c_str(), "z", cause, sizeof cause), 1);
    // The stored cause is the log line without the "z.zip: " in front and the "skipped archive" at
    // the end, ready to be quoted in another message.
    EXPECT_STREQ(cause, "unsafe entry path \"../x\"");
    EXPECT_EQ(mod_zip_refusal(dir.c_str(), "other", cause, sizeof cause), 0);

    make_mod(dir, "plain");
    // Names z explicitly, as --mods would, so the selection has to explain why that mod is not
    // there.
    ModsRequest req = {dir.c_str(), "z", 1, "kelto-1", nullptr, nullptr, 0};
    ModVec rows;
    mod_vec_init(&rows, sizeof(ModSelectionRow), 4, nullptr, 0);
    const std::string log = test_capture_stderr([&] { mods_select_enabled(&req, dir.c_str(), &rows, nullptr); });
    mod_vec_free(&rows);
    EXPECT_TRUE(has(log, "--mods names \"z\" but z.zip did not unpack (unsafe entry path \"../x\") \xe2\x80\x94 skipped"))
        << log;
    // The general message for an unknown name must give way to the one that quotes the refusal.
    EXPECT_FALSE(has(log, "there is no mods/z/ folder")) << log;

    // Different bytes give a different digest, so the remembered refusal no longer applies and the
    // archive is unpacked.
    make_zip(dir + "/z.zip", {{"mod.toml", MANIFEST}, {"ok.txt", "1"}});
    EXPECT_EQ(unpack(dir).listed, 1);
    EXPECT_FALSE(fs::exists(dir + "/.unpacked/z.refused")) << "a good archive ends the record";
}

// The partial and old folders a killed run left are swept at the next scan, unless a program
// is unpacking (it holds the folder's lock).
TEST(ModZip, StalePartialsAreSweptAtTheNextScan)
{
    const std::string dir = test_make_dir("mods");
    const std::string unpacked = dir + "/.unpacked";
    test_write_file(unpacked + "/z.partial-a1b2c3/big.bin", "half");
    test_write_file(unpacked + "/z.old-d4e5f6/mod.toml", MANIFEST);
    test_write_file(unpacked + "/keep/mod.toml", MANIFEST);
    ModVec ids;
    mod_vec_init(&ids, sizeof(ModId), 4, nullptr, 0);
    // Holding the lock here plays the part of another program that is busy unpacking, so the first
    // scan must leave the leftovers alone.
    const int held = plat_lock_file_shared((unpacked + "/.lock").c_str());
    ASSERT_GE(held, 0);
    std::string log = test_capture_stderr([&] { mods_scan(dir.c_str(), "kelto-1", &ids); });
    EXPECT_TRUE(fs::exists(unpacked + "/z.partial-a1b2c3")) << "another program is unpacking";
    // Released between the scans. Nothing else changes, so the lock is what held the sweep back.
    plat_unlock_file(held);
    log = test_capture_stderr([&] { mods_scan(dir.c_str(), "kelto-1", &ids); });
    mod_vec_free(&ids);
    // The 2 are the .partial- and the .old- folder. "keep" has neither mark in its name and must
    // survive.
    EXPECT_TRUE(has(log, unpacked + ": removed 2 unfinished unpacks a stopped run left")) << log;
    EXPECT_FALSE(fs::exists(unpacked + "/z.partial-a1b2c3"));
    EXPECT_FALSE(fs::exists(unpacked + "/z.old-d4e5f6"));
    EXPECT_TRUE(fs::exists(unpacked + "/keep/mod.toml"));
}

} // namespace
