// Paths: per-user and portable folders, the probe decision, the migration notice, joins.
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Exercises how the program picks its folders: beside the executable in portable mode, under the
// XDG or home directories otherwise. The portable request and the forced probe result persist
// between calls, so tests set what they need and the fixture clears both afterwards. Folder
// lookups come back as strings and are compared with paths built from the executable's folder and
// the test home. Warnings are checked by capturing stderr around the call that should print them.
std::string exe_dir()
{
    char buf[1024];
    EXPECT_EQ(paths_exe_dir(buf, sizeof buf), 0);
    return buf;
}

// A failed lookup becomes a marker string that equals no expected path, so the comparison in the
// calling test fails and shows it. The writable flag selects the lookup that may prefer a folder
// beside the program even in per-user mode.
std::string dir_for(const char *kind, int create, bool writable = false)
{
    char buf[1024];
    int rc = writable ? paths_writable_dir_for(kind, buf, sizeof buf, create)
                      : paths_dir_for(kind, buf, sizeof buf, create);
    return rc == 0 ? std::string(buf) : std::string("<failed>");
}

// Setting both overrides back to -1 returns to the automatic mode and the real probe, so a forced
// value cannot leak into the next test, even after a failed assertion.
struct PathsTest : testing::Test {
    void TearDown() override
    {
        paths_set_portable(-1);
        paths_set_probe_result_for_test(-1);
    }
};

} // namespace

TEST_F(PathsTest, EachKindInBothModes)
{
    const std::string user = test_home() + "/xdg/data/tindrel";
    const char *kinds[] = {"cards", "states", "logs", "cache"};
    paths_set_portable(0);
    for (const char *k : kinds) {
        SCOPED_TRACE(k);
        EXPECT_EQ(dir_for(k, 1), user + "/" + k);
        EXPECT_TRUE(fs::is_directory(user + "/" + k));
    }
    paths_set_portable(1);
    // Forcing the probe makes this half independent of whether the executable's folder can really
    // be written.
    paths_set_probe_result_for_test(1);
    for (const char *k : kinds) {
        SCOPED_TRACE(k);
        EXPECT_EQ(dir_for(k, 0), exe_dir() + "/" + k);
    }
    for (const char *k : {"library", "mods", "assets", "bk2", "screenshots"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(dir_for(k, 0, true), exe_dir() + "/" + k);
    }
}

TEST_F(PathsTest, PortableDecision)
{
    // The request is 0 for off, 1 for on and -1 for automatic. Portable mode needs both a request
    // other than 0 and a successful probe, so asking for it explicitly does not override a
    // read-only folder.
    const struct {
        const char *what;
        int request, probe, expect;
    } cases[] = {
        {"off beside a writable program", 0, 1, 0},
        {"automatic, writable", -1, 1, 1},
        {"automatic, read-only", -1, 0, 0},
        {"on, read-only", 1, 0, 0},
        {"on, writable", 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        paths_set_probe_result_for_test(c.probe);
        paths_set_portable(c.request);
        std::string err = test_capture_stderr([&] { EXPECT_EQ(paths_portable(), c.expect); });
        bool warned = err.find("is not writable; config, cards and savestates go to the "
                               "per-user directories instead") != std::string::npos;
        // The warning is due whenever portable mode was wanted but the probe failed, and that
        // includes the automatic setting. With the request at 0 it must stay silent.
        EXPECT_EQ(warned, c.request != 0 && c.probe == 0) << err;
    }
}

namespace {
int probe_files(const std::string &dir)
{
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test; the resulting bool adds 0 or 1.
    for (auto &e : fs::directory_iterator(dir))
        n += e.path().filename().string().rfind(".tindrel-write-probe", 0) == 0;
    return n;
}
} // namespace

TEST_F(PathsTest, RealProbeLeavesNoFile)
{
    const std::string dir = exe_dir();
    // The count is compared before and after instead of with zero, so probe files that were
    // already in the folder do not fail the test.
    const int before = probe_files(dir);
    paths_set_portable(-1);
    EXPECT_EQ(paths_portable_probe(), 1); // the build tree is writable
    EXPECT_EQ(probe_files(dir), before);
}

// A probe file another instance holds right now, or one a crash left, is not ours: the folder
// stays writable and the other file stays where it is.
TEST_F(PathsTest, ForeignProbeFileKeepsPortableMode)
{
    const std::string dir = exe_dir();
    const std::string pid = std::to_string(getpid());
    // Covers the bare name and the first two numbered names for this process id, so the probe has
    // to cope with a name it might pick itself being taken.
    const std::vector<std::string> names = {".tindrel-write-probe",
                                            ".tindrel-write-probe-" + pid + "-0",
                                            ".tindrel-write-probe-" + pid + "-1"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        test_write_file(dir + "/" + name, "held");
        paths_set_portable(-1);
        std::string err = test_capture_stderr([&] { EXPECT_EQ(paths_portable(), 1); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(test_read_file(dir + "/" + name), "held");
        fs::remove(dir + "/" + name);
    }
}

TEST_F(PathsTest, WritableFolderBesideProgramWinsInPerUserMode)
{
    paths_set_portable(0);
    const std::string beside = exe_dir() + "/mods";
    // The folder's existence decides: while it is there it wins over the per-user one, and once
    // removed the same call with create set goes to the per-user folder instead of making it
    // again.
    fs::create_directories(beside);
    EXPECT_EQ(dir_for("mods", 1, true), beside);
    fs::remove_all(beside);
    EXPECT_EQ(dir_for("mods", 1, true), test_home() + "/xdg/data/tindrel/mods");
}

TEST_F(PathsTest, MigrationNoticeOncePerKind)
{
    // The old per-user folder has to exist for there to be something to report. The portable
    // folder is removed before both calls, so the second starts from the same state and its
    // silence comes from the notice having been given.
    fs::create_directories(test_home() + "/xdg/data/tindrel/states");
    paths_set_portable(1);
    paths_set_probe_result_for_test(1);
    const std::string portable = exe_dir() + "/states";
    fs::remove_all(portable);
    std::string first = test_capture_stderr([] { dir_for("states", 1); });
    fs::remove_all(portable);
    std::string second = test_capture_stderr([] { dir_for("states", 1); });
    EXPECT_NE(first.find("states now live in " + portable), std::string::npos) << first;
    EXPECT_EQ(second.find("now live in"), std::string::npos) << second;
    EXPECT_TRUE(fs::is_directory(portable));
    fs::remove_all(portable);
}

TEST_F(PathsTest, ConfigBaseFallsBackToHome)
{
    // Expects the variable to be set on entry. The value is copied because the pointer from getenv
    // may not survive the unsetenv below.
    std::string saved = getenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_HOME");
    char buf[1024];
    ASSERT_EQ(paths_user_config_base(buf, sizeof buf, 1), 0);
    EXPECT_EQ(std::string(buf), test_home() + "/.config/tindrel");
    EXPECT_TRUE(fs::is_directory(buf));
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST_F(PathsTest, TooLongPathFails)
{
    paths_set_portable(0);
    char small[8];
    std::string err = test_capture_stderr([&] { EXPECT_EQ(paths_dir_for("cards", small, sizeof small, 0), -1); });
    EXPECT_NE(err.find("cards-dir path too long"), std::string::npos) << err;
}

TEST(PathsJoin, Separators)
{
    const struct {
        const char *dir, *name, *want;
    } cases[] = {{"/a/b", "c", "/a/b/c"}, {"/a/b/", "c", "/a/b/c"}, {"", "c", "/c"}};
    for (const auto &c : cases) {
        char buf[64];
        paths_join(buf, sizeof buf, c.dir, c.name);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(Paths, PlainNameIsOneFoldersFile)
{
    const struct {
        const char *name;
        int plain;
    } cases[] = {{"theme.wav", 1}, {"a.b.c", 1}, {"sub/x.wav", 0}, {"sub\\x.wav", 0}, {"..", 0}, {"x..wav", 0}};
    for (const auto &c : cases) EXPECT_EQ(paths_plain_name(c.name), c.plain) << c.name;
}

TEST(Version, TextAndMarks)
{
    // These are fixed expectations, so a change of version or build marks has to be made here as
    // well.
    EXPECT_STREQ(tindrel_version(), "v0.4.1");
    EXPECT_EQ(tindrel_build_is_release(), 1);
    EXPECT_EQ(tindrel_build_is_shared(), 1);
}
