// The safe writer: whole replacement through an exclusive temporary, links kept, nothing left
// behind on any outcome.
#include "core/platform/safe_write.h"
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The tests write files in a new folder through the safe writer, either in one call or by opening,
// writing to the stream and then committing or aborting. Afterwards they read the target back and
// list the folder's other entries to find leftover temporaries. The target keeps its old content
// until a commit, and an abort leaves it as it was. The folder is removed after each test.
class SafeWrite : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/safe-write-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;

    std::string path(const char *name) const { return dir + "/" + name; }
    static std::string read(const std::string &p)
    {
        // A file that cannot be opened gives an empty string here, not an error.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string &p, const std::string &text)
    {
        std::ofstream(p, std::ios::binary) << text;
    }
    // The folder's entries besides the ones named: temporaries left behind.
    std::vector<std::string> others(std::initializer_list<const char *> known) const
    {
        // Lists the top level only, and names links without following them, so entries inside a
        // subfolder do not appear.
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            bool listed = false;
            for (const char *k : known) listed |= name == k;
            if (!listed) out.push_back(name);
        }
        return out;
    }
};

TEST_F(SafeWrite, NewAndReplacedFilesAreWholeWithTheirModeAndNoTemporaryLeft)
{
    const std::string p = path("card1.mcr");
    ASSERT_EQ(plat_safe_write_file(p.c_str(), "first", 5), 0);
    EXPECT_EQ(read(p), "first");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Sets a mode that differs from the 0644 of a new file, so the check below can tell a kept
    // mode from a default one.
    ASSERT_EQ(chmod(p.c_str(), 0600), 0);
    ASSERT_EQ(plat_safe_write_file(p.c_str(), "second, longer", 14), 0);
    EXPECT_EQ(read(p), "second, longer");
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's mode stays";
    EXPECT_TRUE(others({"card1.mcr"}).empty());

    ASSERT_EQ(plat_safe_write_file(p.c_str(), "", 0), 0);
    EXPECT_EQ(read(p), "") << "an empty file is a file too";
}

TEST_F(SafeWrite, LinksAtThePathKeepPointingAtTheFileTheyName)
{
    fs::create_directory(path("saves"));
    write(path("saves/real.state"), "old");
    // The order matters: chain.state points at rel.state, which the first case creates. A null
    // target stands for the absolute path, which is known only at run time.
    const struct {
        const char *what, *link, *to;
    } cases[] = {
        {"relative link", "rel.state", "saves/real.state"},
        {"absolute link", "abs.state", nullptr},
        {"link to a link", "chain.state", "rel.state"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string to = c.to ? c.to : path("saves/real.state");
        fs::create_symlink(to, path(c.link));
        // The round number makes each text new ("through rel.state0", then "through abs.state1"),
        // so content left by an earlier case cannot pass for this one.
        const std::string text = "through " + std::string(c.link) + std::to_string(round++);
        ASSERT_EQ(plat_safe_write_file(path(c.link).c_str(), text.data(), text.size()), 0);
        EXPECT_TRUE(fs::is_symlink(path(c.link)));
        EXPECT_EQ(read(path("saves/real.state")), text);
    }
    EXPECT_TRUE(others({"saves", "rel.state", "abs.state", "chain.state"}).empty());

    // Each link names the other, so following them has no end. The first can be made before its
    // target exists, as a link may dangle.
    fs::create_symlink("loop-b", path("loop-a"));
    fs::create_symlink("loop-a", path("loop-b"));
    errno = 0;
    EXPECT_EQ(plat_safe_write_file(path("loop-a").c_str(), "x", 1), -1);
    EXPECT_EQ(errno, ELOOP);
}

// A link planted where a fixed temporary name used to be is never written through, and the
// missing folder or an abort leave nothing behind.
TEST_F(SafeWrite, PlantedLinksAbortsAndMissingFoldersChangeNothing)
{
    const std::string p = path("slot1.state");
    write(p, "kept");
    write(path("victim"), "victim");
    // Writing through this link would overwrite the victim file, whose content is checked after
    // the write.
    fs::create_symlink(path("victim"), p + ".tmp");
    ASSERT_EQ(plat_safe_write_file(p.c_str(), "new", 3), 0);
    EXPECT_EQ(read(path("victim")), "victim");
    EXPECT_EQ(read(p), "new");

    PlatSafeFile sf;
    ASSERT_EQ(plat_safe_open(&sf, p.c_str()), 0);
    fputs("half a state", sf.f);
    plat_safe_abort(&sf);
    // A second abort of the same writer must be harmless, so cleanup code may call it without
    // tracking whether it ran.
    plat_safe_abort(&sf);
    EXPECT_EQ(read(p), "new");
    // The planted link is listed as known, since the writer must neither use nor remove it.
    EXPECT_TRUE(others({"slot1.state", "victim", "slot1.state.tmp"}).empty());

    errno = 0;
    EXPECT_EQ(plat_safe_write_file(path("no/such/folder/x").c_str(), "x", 1), -1);
    EXPECT_EQ(errno, ENOENT);
    // The writer was aborted above, so there is no stream or temporary left to put in place.
    EXPECT_EQ(plat_safe_commit(&sf), -1) << "a closed writer commits nothing";
}

// Two writers of one file at once have temporaries of their own; the file ends as one of them
// wrote it, whole.
TEST_F(SafeWrite, TwoWritersAtOnceNeverShareATemporary)
{
    const std::string p = path("config.toml");
    PlatSafeFile a, b;
    ASSERT_EQ(plat_safe_open(&a, p.c_str()), 0);
    ASSERT_EQ(plat_safe_open(&b, p.c_str()), 0);
    EXPECT_STRNE(a.tmp, b.tmp);
    const std::string ta(5000, 'a'), tb(3000, 'b');
    fwrite(ta.data(), 1, ta.size(), a.f);
    fwrite(tb.data(), 1, tb.size(), b.f);
    // The commit order decides the result, not the order of opening: b goes first and a replaces
    // it, so the file ends as 5000 bytes of a, with nothing of b's 3000.
    ASSERT_EQ(plat_safe_commit(&b), 0);
    ASSERT_EQ(plat_safe_commit(&a), 0);
    EXPECT_EQ(read(p), ta);
    EXPECT_TRUE(others({"config.toml"}).empty());
}

TEST_F(SafeWrite, TemporaryFoldersAreNewEachTime)
{
    char one[PLAT_SAFE_PATH_MAX], two[PLAT_SAFE_PATH_MAX];
    const std::string prefix = path("mod.partial-");
    // The prefix is a path whose end gets a unique addition, so the same prefix gives two
    // different folders, both created by the call.
    ASSERT_EQ(plat_safe_temp_dir(prefix.c_str(), one, sizeof one), 0);
    ASSERT_EQ(plat_safe_temp_dir(prefix.c_str(), two, sizeof two), 0);
    EXPECT_STRNE(one, two);
    struct stat st;
    ASSERT_EQ(stat(one, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Wider than the 0700 that mkdtemp gives, so other users can read and enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Eight bytes cannot hold even the prefix, so the call must fail instead of cutting the path
    // short.
    char small[8];
    EXPECT_EQ(plat_safe_temp_dir(prefix.c_str(), small, sizeof small), -1);
}

} // namespace
