// Disc library: ingest into a temporary library, meta.toml and disc.cue, repeated and
// concurrent ingests, an interrupted ingest, the choice of entry, the disc identity and the
// program's progress and task table.
#include "core/disc/disc_tasks.h"
#include "core/disc/library.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/paths.h"
#include "core/host/base/sha256.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;
namespace fs = std::filesystem;

namespace {

std::string sha_hex(const std::string &bytes)
{
    Sha256Ctx c;
    sha256_init(&c);
    sha256_update(&c, bytes.data(), bytes.size());
    uint8_t d[32];
    sha256_final(&c, d);
    char hex[65];
    sha256_hex(d, hex);
    return hex;
}

// A small plain ISO made by genisoimage holding SYSTEM.CNF, wrapped into raw 2352-byte
// sectors (sync, header, subheader, data; the reader ignores EDC/ECC).
std::string make_raw_disc(const std::string &dir, const std::string &name, const std::string &tag)
{
    std::string tree = dir + "/tree-" + name;
    test_write_file(tree + "/SYSTEM.CNF", "BOOT = cdrom:\\KLTV_506.13;1\r\nTCB = 4\r\n");
    test_write_file(tree + "/KLTV_506.13", "exe " + tag);
    std::string iso = dir + "/" + name + ".iso";
    auto r = test_run({"/usr/bin/genisoimage", "-quiet", "-o", iso, tree}, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string plain = test_read_file(iso);
    std::string raw;
    for (size_t lba = 0; lba * 2048 < plain.size(); lba++) {
        std::string sec(2352, '\0');
        sec[0] = 0;
        for (int i = 1; i < 11; i++) sec[i] = (char)0xFF;
        unsigned pos = (unsigned)lba + 150;
        auto bcd = [](unsigned v) { return (char)(((v / 10) << 4) | (v % 10)); };
        sec[12] = bcd(pos / 75 / 60);
        sec[13] = bcd(pos / 75 % 60);
        sec[14] = bcd(pos % 75);
        sec[15] = 2;
        sec[18] = sec[22] = 8; // submode: data
        memcpy(&sec[24], plain.data() + lba * 2048, 2048);
        raw += sec;
    }
    std::string bin = dir + "/" + name + ".bin";
    test_write_file(bin, raw);
    test_write_file(dir + "/" + name + ".cue",
                    "FILE \"" + name + ".bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    return bin;
}

struct LibraryTest : testing::Test {
    LibraryRequest req = {};
    LibraryChoice choice;
    void SetUp() override
    {
        paths_set_portable(0);
        disc_tasks_set_ops(nullptr);
        // No recompiler: the entry's module path stays empty. (Another test stages a stand-in
        // install tree beside the test programs while it runs.)
        setenv("TINDREL_PSXRECOMP", "", 1);
        env_switches_reread();
        std::error_code ec;
        fs::remove_all(library_root_dir(), ec);
    }
    void TearDown() override { disc_tasks_set_ops(nullptr); }
};

void make_entries(const std::vector<std::pair<std::string, long long>> &label_and_last)
{
    char folder[] = "aaaa";
    for (const auto &[label, last] : label_and_last) {
        std::string d = library_root_dir() + "/" + folder;
        fs::create_directories(d);
        library_write_meta(d, label, "x.bin", "00", last);
        folder[0]++, folder[1]++, folder[2]++, folder[3]++;
    }
}

std::string probe_path() { return test_binary_dir() + "/tests/core/disc/library_probe"; }

} // namespace

TEST_F(LibraryTest, IngestWritesEntryExactlyAndSecondIngestFindsIt)
{
    std::string dir = test_make_dir("ingest");
    std::string bin = make_raw_disc(dir, "My Disc", "a");
    std::string sha = sha_hex(test_read_file(bin));
    req.ingest = bin.c_str();
    req.with_module = 1;
    snprintf(choice.module_path, sizeof choice.module_path, "stale");
    std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&req, &choice), 0); });
    std::string entry = library_root_dir() + "/" + sha.substr(0, 16);
    EXPECT_NE(err.find("[library] copying disc into your library...\n"), std::string::npos);
    EXPECT_NE(err.find("[library] added My Disc.bin (" + sha + ")\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[library] your original My Disc.bin is no longer needed — the copy in "
                       "your library is what Tindrel uses from now on\n"),
              std::string::npos);
    EXPECT_EQ(test_read_file(entry + "/disc.bin"), test_read_file(bin));
    EXPECT_EQ(test_read_file(entry + "/disc.cue"),
              "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    std::string meta = test_read_file(entry + "/meta.toml");
    EXPECT_EQ(meta.substr(0, meta.find("last_played = ")),
              "label = \"My Disc.bin\"\nsource = \"My Disc.bin\"\nsha256 = \"" + sha + "\"\n");
    EXPECT_NE(meta.find("\nlast_played = "), std::string::npos);
    EXPECT_EQ(choice.kind, LIBRARY_BOOT);
    EXPECT_STREQ(choice.disc, (entry + "/disc.cue").c_str());
    EXPECT_STREQ(choice.module_path, ""); // no recompiler yet: the module attach chooses its default

    LibraryRequest again = {};
    again.ingest = bin.c_str();
    LibraryChoice second;
    err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&again, &second), 0); });
    EXPECT_NE(err.find("[library] already in your library (" + sha + ")\n"), std::string::npos) << err;
    int folders = 0;
    for (auto &e : fs::directory_iterator(library_root_dir())) {
        (void)e;
        folders++;
    }
    EXPECT_EQ(folders, 1); // the temporary copy is gone
}

TEST_F(LibraryTest, IngestFindsTheBin)
{
    std::string dir = test_make_dir("find");
    make_raw_disc(dir, "other", "b");
    test_write_file(dir + "/game.cue", "FILE \"other.bin\" BINARY\n");
    std::string cue = dir + "/game.cue";
    req.ingest = cue.c_str();
    std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_NE(err.find("[library] added other.bin"), std::string::npos) << err;

    LibraryRequest none = {};
    std::string missing = test_make_dir("empty") + "/nothing.cue";
    none.ingest = missing.c_str();
    err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&none, &choice), -1); });
    EXPECT_EQ(err, "tindrel: --ingest: no .bin found for " + missing + "\n");
}

TEST_F(LibraryTest, MetaRoundTripsQuotesAndNewlines)
{
    std::string dir = test_make_dir("meta");
    const std::string label = "Disc \"one\"\nsha256 = \"evil\"\\";
    library_write_meta(dir, label, "src\"x.bin", "abc", 42);
    LibraryEntry e;
    ASSERT_TRUE(library_read_meta(dir, &e));
    EXPECT_EQ(e.label, label);
    EXPECT_EQ(e.source, "src\"x.bin");
    EXPECT_EQ(e.sha256, "abc");
    EXPECT_EQ(e.last_played, 42);

    // An entry written before values were escaped still reads whole.
    test_write_file(dir + "/meta.toml", "label = \"Old \"quoted\" disc\"\nlast_played = 7\n");
    LibraryEntry old;
    ASSERT_TRUE(library_read_meta(dir, &old));
    EXPECT_EQ(old.label, "Old \"quoted\" disc");
    EXPECT_EQ(old.last_played, 7);
    LibraryEntry none;
    EXPECT_FALSE(library_read_meta(dir + "/missing", &none));
}

namespace {
struct TaskRecord {
    int tasks;
    std::vector<std::string> progress;
};
TaskRecord g_record;
void record_progress(const char *text, int done, int total)
{
    g_record.progress.push_back(std::string(text) + " " + std::to_string(done) + "/" +
                                std::to_string(total));
}
int record_task(DiscTaskJobFn job, void *user)
{
    g_record.tasks++;
    return job(user);
}
} // namespace

// The copy runs through the program's table and reports once per 64 MiB; without a table it
// runs inline and reports nothing.
TEST_F(LibraryTest, CopyGoesThroughTheProgramsTaskTable)
{
    std::string bin = test_make_dir("table") + "/big.bin";
    test_write_file(bin, "");
    fs::resize_file(bin, 64u << 20);
    const DiscTaskOps recording = {record_progress, record_task};
    g_record = {};
    disc_tasks_set_ops(&recording);
    req.ingest = bin.c_str();
    std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_NE(err.find("[library] added big.bin"), std::string::npos) << err;
    EXPECT_EQ(g_record.tasks, 1);
    EXPECT_EQ(g_record.progress, (std::vector<std::string>{"COPYING DISC TO YOUR LIBRARY 64/64"}));

    g_record = {};
    disc_tasks_set_ops(nullptr);
    err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_NE(err.find("[library] already in your library"), std::string::npos) << err;
    EXPECT_EQ(g_record.tasks, 0);
    EXPECT_TRUE(g_record.progress.empty());
}

TEST_F(LibraryTest, ChoosesMostRecentWithScreensOff)
{
    make_entries({{"first", 10}, {"newest", 30}, {"never", 0}});
    fs::create_directories(library_root_dir() + "/not-an-entry");
    std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_EQ(err.rfind("[library] 3 versions installed — booting most recent 'newest'\n", 0), 0u) << err;
    EXPECT_EQ(choice.kind, LIBRARY_BOOT);
    EXPECT_STREQ(choice.disc, (library_root_dir() + "/bbbb/disc.cue").c_str());
}

// What the library answers by request: the program shows the chooser, never the library.
TEST_F(LibraryTest, AnswerFollowsTheRequest)
{
    make_entries({{"first", 10}, {"newest", 30}, {"never", 0}});
    const struct {
        const char *name;
        const char *disc, *exe;
        int may_choose;
        int kind;
        const char *booted; // folder of the booted entry, or null
    } cases[] = {
        {"a named disc wins", "/some/disc.cue", nullptr, 1, LIBRARY_NOTHING, nullptr},
        {"a named exe wins", nullptr, "/some/PSX.EXE", 0, LIBRARY_NOTHING, nullptr},
        {"an empty text names nothing", "", "", 0, LIBRARY_BOOT, "bbbb"},
        {"several with the chooser", nullptr, nullptr, 1, LIBRARY_CHOOSE, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LibraryRequest r = {nullptr, c.disc, c.exe, c.may_choose, 0};
        snprintf(choice.disc, sizeof choice.disc, "stale");
        std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&r, &choice), 0); });
        EXPECT_EQ(choice.kind, c.kind);
        const std::string disc = c.booted ? library_root_dir() + "/" + c.booted + "/disc.cue" : "";
        EXPECT_EQ(std::string(choice.disc), disc);
        // Only booting the most recent of several without the chooser says so on stderr.
        EXPECT_EQ(err.empty(), c.kind != LIBRARY_BOOT) << err;
    }

    // The chooser's list: the most recent first, then the others as the folder lists them;
    // booting one of them keeps the list and stamps its last_played.
    LibraryRequest r = {nullptr, nullptr, nullptr, 1, 0};
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&r, &choice), 0); });
    ASSERT_EQ(choice.versions.size(), 3u);
    EXPECT_EQ(choice.versions[0].label, "newest");
    std::vector<std::string> rest = {choice.versions[1].label, choice.versions[2].label};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"first", "never"}));
    test_capture_stderr([&] { EXPECT_EQ(library_boot_entry(&r, choice.versions[2], &choice), 0); });
    EXPECT_EQ(choice.kind, LIBRARY_BOOT);
    EXPECT_EQ(choice.versions.size(), 3u);
    EXPECT_STREQ(choice.disc, (choice.versions[2].folder + "/disc.cue").c_str());
    LibraryEntry stamped;
    ASSERT_TRUE(library_read_meta(choice.versions[2].folder, &stamped));
    EXPECT_GT(stamped.last_played, 30);
}

TEST_F(LibraryTest, DiscIdentity)
{
    std::string dir = test_make_dir("ident");
    std::string bin = make_raw_disc(dir, "id", "c");
    req.ingest = bin.c_str();
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&req, &choice), 0); });
    std::string sha = sha_hex(test_read_file(bin));
    std::string entry_bin = library_root_dir() + "/" + sha.substr(0, 16) + "/disc.bin";
    char id[64], digest[80];
    ASSERT_EQ(library_disc_identity(entry_bin.c_str(), id, sizeof id, digest, sizeof digest), 0);
    EXPECT_EQ(std::string(digest), sha);
    EXPECT_STREQ(id, "KLTV-50613");
    std::string outside = dir + "/id.cue";
    ASSERT_EQ(library_disc_identity(outside.c_str(), id, sizeof id, digest, sizeof digest), 0);
    EXPECT_STREQ(digest, "");
    EXPECT_STREQ(id, "KLTV-50613");
    ASSERT_EQ(library_disc_identity(nullptr, id, sizeof id, digest, sizeof digest), 0);
    EXPECT_EQ(std::string(digest), sha);
}

TEST_F(LibraryTest, ConcurrentIngestsOfTwoImagesBothSucceed)
{
    std::string dir = test_make_dir("two");
    std::string a = make_raw_disc(dir, "a", "1"), b = make_raw_disc(dir, "b", "2");
    RunResult ra, rb;
    std::thread ta([&] { ra = test_run({probe_path(), a}, test_home()); });
    std::thread tb([&] { rb = test_run({probe_path(), b}, test_home()); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.exit_code, 0) << ra.output;
    EXPECT_EQ(rb.exit_code, 0) << rb.output;
    for (const std::string &bin : {a, b}) {
        std::string entry = library_root_dir() + "/" + sha_hex(test_read_file(bin)).substr(0, 16);
        EXPECT_EQ(test_read_file(entry + "/disc.bin"), test_read_file(bin));
    }
}

TEST_F(LibraryTest, InterruptedIngestLeavesNoEntryAndReingestSucceeds)
{
    std::string dir = test_make_dir("kill");
    // A large image so the copy is still running when the process is killed.
    std::string bin = dir + "/big.bin";
    {
        std::string chunk(1 << 20, 'k');
        FILE *f = fopen(bin.c_str(), "wb");
        for (int i = 0; i < 200; i++) fwrite(chunk.data(), 1, chunk.size(), f);
        fclose(f);
    }
    std::string probe = probe_path();
    const char *argv[] = {probe.c_str(), bin.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, (char **)argv, environ), 0);
    // Wait until the temporary folder exists, then kill mid-copy.
    for (int i = 0; i < 500; i++) {
        bool tmp = false;
        std::error_code ec;
        for (fs::directory_iterator it(library_root_dir(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind("ingest-tmp-", 0) == 0 &&
                fs::exists(it->path() / "disc.bin"))
                tmp = true;
        if (tmp) break;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    std::string entry = library_root_dir() + "/" + sha_hex(test_read_file(bin)).substr(0, 16);
    EXPECT_FALSE(fs::exists(entry));

    req.ingest = bin.c_str();
    std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_NE(err.find("[library] added big.bin"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(entry + "/meta.toml"));
    for (auto &e : fs::directory_iterator(library_root_dir()))
        EXPECT_EQ(e.path().filename().string().rfind("ingest-tmp-", 0), std::string::npos)
            << "stale temporary folder left: " << e.path();
}
