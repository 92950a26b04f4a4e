// Disc library: ingest into a temporary library, meta.toml and disc.cue, repeated and
// concurrent ingests, an interrupted ingest, the choice of entry, the disc identity and the
// program's progress and task table.
#include "core/disc/disc.h"
#include "core/disc/disc_tasks.h"
#include "core/disc/library.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/paths.h"
#include "core/host/base/sha256.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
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

// A plain 2048-byte-sector image of the same tree, padded with zeros to at least bytes.
std::string make_plain_disc(const std::string &dir, const std::string &name, uintmax_t bytes)
{
    std::string tree = dir + "/tree-" + name;
    test_write_file(tree + "/SYSTEM.CNF", "BOOT = cdrom:\\KLTV_506.13;1\r\nTCB = 4\r\n");
    test_write_file(tree + "/KLTV_506.13", "exe " + name);
    std::string iso = dir + "/" + name + ".iso";
    auto r = test_run({"/usr/bin/genisoimage", "-quiet", "-o", iso, tree}, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    if (fs::file_size(iso) < bytes) fs::resize_file(iso, bytes);
    return iso;
}

int count_folders(const std::string &dir)
{
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
    return n;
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
        library_write_meta(d, label, "x.bin", std::string(64, folder[0]), last);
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
    // The original is needed until the copy has booted once.
    const std::string no_longer = "[library] your original My Disc.bin is no longer needed — the "
                                  "copy in your library is what Tindrel uses from now on\n";
    EXPECT_EQ(err.find("no longer needed"), std::string::npos) << err;
    EXPECT_EQ(test_capture_stderr([&] { library_note_booted(&choice); }), no_longer);
    EXPECT_EQ(test_capture_stderr([&] { library_note_booted(&choice); }), "") << "said once";
    EXPECT_EQ(test_read_file(entry + "/disc.bin"), test_read_file(bin));
    EXPECT_EQ(test_read_file(entry + "/disc.cue"),
              "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    std::string meta = test_read_file(entry + "/meta.toml");
    EXPECT_EQ(meta.substr(0, meta.find("last_played = ")),
              "label = \"My Disc.bin\"\nsource = \"My Disc.bin\"\nsha256 = \"" + sha + "\"\n");
    EXPECT_NE(meta.find("\nlast_played = "), std::string::npos);
    EXPECT_NE(meta.find("\nadded = "), std::string::npos) << meta;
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
    EXPECT_EQ(err, "tindrel: no disc image at " + missing + "\n");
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
    std::string bin = make_plain_disc(test_make_dir("table"), "big", 64u << 20);
    const DiscTaskOps recording = {record_progress, record_task};
    g_record = {};
    disc_tasks_set_ops(&recording);
    req.ingest = bin.c_str();
    std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_NE(err.find("[library] added big.iso"), std::string::npos) << err;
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
    // booting one of them keeps the list; only the boot's note stamps its last_played.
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
    EXPECT_LE(stamped.last_played, 30);
    library_note_booted(&choice);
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
    std::string bin = make_plain_disc(dir, "big", 200u << 20);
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
    EXPECT_NE(err.find("[library] added big.iso"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(entry + "/meta.toml"));
    for (auto &e : fs::directory_iterator(library_root_dir()))
        EXPECT_EQ(e.path().filename().string().rfind("ingest-tmp-", 0), std::string::npos)
            << "stale temporary folder left: " << e.path();
}

// What is no disc is refused before anything is copied, and the library keeps what it had: the
// next start boots the entry that was there.
TEST_F(LibraryTest, IngestRefusesWhatIsNoDisc)
{
    std::string dir = test_make_dir("refuse");
    std::string good = make_raw_disc(dir, "good", "g");
    req.ingest = good.c_str();
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&req, &choice), 0); });
    library_note_booted(&choice);
    const std::string good_cue = choice.disc;

    std::string zeros = dir + "/zeros.bin";
    test_write_file(zeros, std::string(1 << 20, '\0'));
    std::string tree = dir + "/nocnf";
    test_write_file(tree + "/README.TXT", "no game here");
    std::string nocnf = dir + "/nocnf.iso";
    ASSERT_EQ(test_run({"/usr/bin/genisoimage", "-quiet", "-o", nocnf, tree}, test_home()).exit_code, 0);
    std::string noboot_tree = dir + "/noboot";
    test_write_file(noboot_tree + "/SYSTEM.CNF", "BOOT = cdrom:\\MISSING.EXE;1\r\n");
    std::string noboot = dir + "/noboot.iso";
    ASSERT_EQ(test_run({"/usr/bin/genisoimage", "-quiet", "-o", noboot, noboot_tree}, test_home()).exit_code, 0);
    std::string fifo = dir + "/pipe.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A cue naming a missing file beside two other games' images: neither is taken.
    std::string other = test_make_dir("others");
    make_raw_disc(other, "game-a", "a");
    make_raw_disc(other, "game-b", "b");
    std::string lost = other + "/lost.cue";
    test_write_file(lost, "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n");
    const std::string chd = dir + "/game.chd", pbp = dir + "/EBOOT.PBP";
    test_write_file(chd, "MComprHD" + std::string(120, '\0'));
    test_write_file(pbp, std::string("\0PBP", 4) + std::string(60, '\0'));

    const struct {
        const char *what;
        std::string path;
        std::string message;
    } cases[] = {
        {"zeros named .bin", zeros,
         "tindrel: --ingest: " + zeros + " is not a PlayStation disc image (not an ISO 9660 disc image)\n"},
        {"a disc without SYSTEM.CNF", nocnf,
         "tindrel: --ingest: " + nocnf + " is not a PlayStation disc image (no SYSTEM.CNF on the disc)\n"},
        {"a boot file that is not there", noboot,
         "tindrel: --ingest: " + noboot +
             " is not a PlayStation disc image (the boot file MISSING.EXE is not on the disc)\n"},
        {"a FIFO is not waited on", fifo, "tindrel: --ingest: no .bin found for " + fifo + "\n"},
        {"a cue's missing image", lost, "tindrel: --ingest: no .bin found for " + lost + "\n"},
        {"a compressed image", chd,
         "tindrel: " + chd + " names no readable disc image (CHD images are not read). Pass the "
         ".cue, or the .bin itself.\n"},
        {"a wrapped image, its extension in capitals", pbp,
         "tindrel: " + pbp + " names no readable disc image (PBP images are not read). Pass the "
         ".cue, or the .bin itself.\n"},
        {"nothing at the path", dir + "/gone.iso", "tindrel: no disc image at " + dir + "/gone.iso\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LibraryRequest r = {};
        r.ingest = c.path.c_str();
        std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&r, &choice), -1); });
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(count_folders(library_root_dir()), 1);
    }
    LibraryRequest next = {};
    test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&next, &choice), 0); });
    EXPECT_EQ(choice.kind, LIBRARY_BOOT);
    EXPECT_EQ(std::string(choice.disc), good_cue);
}

// A cue sheet is followed to its image as --disc follows it; a plain image is taken whole.
TEST_F(LibraryTest, IngestFollowsTheCueSheet)
{
    std::string dir = test_make_dir("cues");
    std::string far = test_make_dir("elsewhere");
    std::string far_bin = make_raw_disc(far, "far", "f");
    std::string abs_cue = dir + "/absolute.cue";
    test_write_file(abs_cue, "FILE \"" + far_bin + "\" BINARY\n  TRACK 01 MODE2/2352\n");
    std::string tracks = test_make_dir("tracks");
    std::string t1 = make_raw_disc(tracks, "Track 1", "t");
    test_write_file(tracks + "/Track 2.bin", std::string(2352 * 10, '\x11'));
    test_write_file(tracks + "/Track 3.bin", std::string(2352 * 10, '\x22'));
    std::string three = tracks + "/game.cue";
    test_write_file(three, "FILE \"Track 1.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                           "FILE \"Track 2.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
                           "FILE \"Track 3.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n");
    std::string iso = make_plain_disc(test_make_dir("iso"), "lone", 0);

    const struct {
        const char *what;
        std::string ingest, copied;
    } cases[] = {
        {"an absolute FILE line", abs_cue, far_bin},
        {"three tracks install the data track", three, t1},
        {"a lone .iso", iso, iso},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LibraryRequest r = {};
        r.ingest = c.ingest.c_str();
        std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&r, &choice), 0); });
        const std::string entry = library_root_dir() + "/" + sha_hex(test_read_file(c.copied)).substr(0, 16);
        EXPECT_EQ(test_read_file(entry + "/disc.bin"), test_read_file(c.copied)) << err;
        EXPECT_STREQ(choice.disc, (entry + "/disc.cue").c_str());
        char id[64];
        EXPECT_EQ(disc_read_boot_id(choice.disc, id, sizeof id), 0);
    }
}

// An entry is reached only inside the library: a linked folder or a linked file of an entry is
// skipped (the rest still lists), and a FIFO's meta.toml is not waited on.
TEST_F(LibraryTest, EntriesBehindLinksAreSkipped)
{
    std::string dir = test_make_dir("links");
    std::string bin = make_raw_disc(dir, "real", "r");
    req.ingest = bin.c_str();
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&req, &choice), 0); });
    const std::string root = library_root_dir();
    const std::string real = choice.booted.folder;
    std::string outside = test_make_dir("outside");
    library_write_meta(outside, "outside", "o.bin", std::string(64, 'e'), 99);
    test_write_file(outside + "/disc.bin", "secret");

    const struct {
        const char *what;
        std::string folder; // made below the root
        std::string link_from, link_to; // "" for a FIFO meta.toml
    } cases[] = {
        {"a linked folder", root + "/linked", "", outside},
        {"a linked disc.bin", root + "/bin-link", "disc.bin", outside + "/disc.bin"},
        {"a linked meta.toml", root + "/meta-link", "meta.toml", outside + "/meta.toml"},
        {"a FIFO meta.toml", root + "/fifo", "meta.toml", ""},
        {"a linked stamp folder of modules/", root + "/stamp-link", "modules/stamp", outside},
        {"a linked module", root + "/module-link", "modules/stamp/kelto1-recomp.so",
         outside + "/disc.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        if (c.link_from.empty()) {
            fs::create_directory_symlink(c.link_to, c.folder);
        } else {
            fs::create_directories(c.folder);
            if (c.link_from != "meta.toml")
                library_write_meta(c.folder, "linked", "l.bin", std::string(64, 'd'), 99);
            if (c.link_to.empty())
                ASSERT_EQ(mkfifo((c.folder + "/meta.toml").c_str(), 0644), 0);
            else {
                fs::create_directories(fs::path(c.folder + "/" + c.link_from).parent_path());
                fs::create_symlink(c.link_to, c.folder + "/" + c.link_from);
            }
        }
        LibraryRequest r = {nullptr, nullptr, nullptr, 1, 0};
        const std::string err =
            test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&r, &choice), 0); });
        if (!c.link_from.empty() && !c.link_to.empty()) {
            EXPECT_NE(err.find("[library] " + c.folder + " skipped: its " + c.link_from +
                               " is a symbolic link"),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(choice.kind, LIBRARY_BOOT);
        EXPECT_EQ(choice.booted.folder, real);
        fs::remove_all(c.folder, ec);
    }
    EXPECT_EQ(test_read_file(outside + "/disc.bin"), "secret");
}

// A garbage meta.toml is kept aside and the entry rebuilt from its disc.bin; the boot's stamp
// then writes whole fields.
TEST_F(LibraryTest, GarbageMetaIsRebuiltFromTheDisc)
{
    std::string dir = test_make_dir("garbage");
    std::string bin = make_raw_disc(dir, "Kept Name", "k");
    req.ingest = bin.c_str();
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&req, &choice), 0); });
    const std::string entry = choice.booted.folder;
    const std::string sha = sha_hex(test_read_file(bin));
    const struct {
        const char *what;
        std::string meta;
        std::string label; // what the rebuilt entry is called
    } cases[] = {
        {"binary junk", std::string("\x7f\x00\xff\x01garbage", 11), "disc.bin"},
        {"an empty file", "", "disc.bin"},
        {"a label without a digest", "label = \"Named\"\nlast_played = 5\n", "Named"},
        {"a source and a wrong digest", "source = \"Src.bin\"\nsha256 = \"zz\"\n", "Src.bin"},
        {"one endless line", std::string(1 << 20, 'x'), "disc.bin"},
    };
    // Each broken file is kept under the next free number; the earlier ones stay as they were.
    int kept = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_write_file(entry + "/meta.toml", c.meta);
        LibraryRequest r = {};
        std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&r, &choice), 0); });
        const std::string aside = "meta.toml.broken" + (kept ? std::to_string(kept) : std::string());
        EXPECT_EQ(err.rfind("[library] " + entry + "/meta.toml was unreadable: kept as " + aside +
                            " and rebuilt from disc.bin\n", 0), 0u) << err;
        EXPECT_EQ(test_read_file(entry + "/" + aside), c.meta);
        EXPECT_EQ(test_read_file(entry + "/meta.toml.broken"), cases[0].meta);
        kept++;
        library_note_booted(&choice);
        LibraryEntry e;
        ASSERT_TRUE(library_read_meta(entry, &e));
        EXPECT_EQ(e.sha256, sha);
        EXPECT_EQ(e.label, c.label);
        EXPECT_FALSE(e.source.empty());
        EXPECT_GT(e.last_played, 0);
    }
}

// A new entry is not played until the program says it booted: an ingest whose module never
// attached does not push the entry that plays aside.
TEST_F(LibraryTest, EntryIsStampedOnlyOnceBooted)
{
    std::string dir = test_make_dir("stamp");
    std::string a = make_raw_disc(dir, "plays", "1"), b = make_raw_disc(dir, "fails", "2");
    req.ingest = a.c_str();
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_EQ(choice.booted.last_played, 0);
    library_note_booted(&choice);
    const std::string played = choice.booted.folder;
    LibraryRequest rb = {};
    rb.ingest = b.c_str();
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&rb, &choice), 0); });
    LibraryRequest next = {};
    std::string err = test_capture_stderr([&] { EXPECT_EQ(library_resolve_disc(&next, &choice), 0); });
    EXPECT_EQ(choice.booted.folder, played) << err;
}

// Two entries of one file name are told apart by their digest and the date they were added;
// a name nobody shares stays as it is; an entry without the date record dates from its image.
TEST_F(LibraryTest, EntriesOfOneFileNameAreToldApart)
{
    const std::string a = make_raw_disc(test_make_dir("rip1"), "game", "first rip");
    const std::string b = make_raw_disc(test_make_dir("rip2"), "game", "second rip");
    const std::string c = make_raw_disc(test_make_dir("rip3"), "other", "o");
    for (const std::string *bin : {&a, &b, &c}) {
        LibraryRequest r = {};
        r.ingest = bin->c_str();
        test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&r, &choice), 0); });
    }
    LibraryRequest r = {nullptr, nullptr, nullptr, 1, 0};
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&r, &choice), 0); });
    ASSERT_EQ(choice.versions.size(), 3u);
    // The first entry loses its date record: its disc.bin's time stands in.
    const LibraryEntry &undated = choice.versions[0];
    library_write_meta(undated.folder, undated.label, undated.source, undated.sha256, 0);
    const time_t bin_time = 86400 * 365 * 30 + 3600 * 12; // noon, 30 years after 1970
    fs::last_write_time(undated.folder + "/disc.bin",
                        fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(bin_time)));
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&r, &choice), 0); });

    const std::vector<std::string> names = library_entry_names(choice.versions);
    ASSERT_EQ(names.size(), 3u);
    std::vector<std::string> games;
    for (size_t i = 0; i < names.size(); i++) {
        const LibraryEntry &e = choice.versions[i];
        SCOPED_TRACE(e.folder);
        if (e.label != "game.bin") {
            EXPECT_EQ(names[i], e.label);
            continue;
        }
        const time_t when = e.added > 0 ? (time_t)e.added : bin_time;
        EXPECT_EQ(e.added == 0, e.folder == undated.folder);
        struct tm tm_added;
        ASSERT_TRUE(localtime_r(&when, &tm_added));
        char date[16];
        strftime(date, sizeof date, "%Y-%m-%d", &tm_added);
        EXPECT_EQ(names[i], "game.bin (" + e.sha256.substr(0, 8) + ", added " + date + ")");
        games.push_back(names[i]);
    }
    ASSERT_EQ(games.size(), 2u);
    EXPECT_NE(games[0], games[1]);
}

// Without a stamp (no recompiler, or a compiler that did not answer) the entry's newest built
// module boots instead of none.
TEST_F(LibraryTest, WithoutAStampTheBuiltModuleStillBoots)
{
    std::string bin = make_raw_disc(test_make_dir("built"), "built", "m");
    req.ingest = bin.c_str();
    req.with_module = 1;
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&req, &choice), 0); });
    EXPECT_STREQ(choice.module_path, "");
    const std::string entry = choice.booted.folder;
    test_write_file(entry + "/modules/fnv1a-old-O2/kelto1-recomp.so", "old");
    test_write_file(entry + "/modules/fnv1a-new-O2/kelto1-recomp.so", "new");
    fs::last_write_time(entry + "/modules/fnv1a-old-O2/kelto1-recomp.so",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::create_directories(entry + "/modules/fnv1a-empty-O2");
    LibraryRequest r = {};
    r.with_module = 1;
    test_capture_stderr([&] { ASSERT_EQ(library_resolve_disc(&r, &choice), 0); });
    EXPECT_STREQ(choice.module_path, (entry + "/modules/fnv1a-new-O2/kelto1-recomp.so").c_str());
}

// The overlapped copy over more blocks than its ring holds (and a last short block): the copy is
// the file byte for byte and its digest is sha256sum's.
TEST_F(LibraryTest, CopyWrapsItsRingAndHashesWhatItWrote)
{
    const std::string dir = test_make_dir("bigcopy");
    std::string bytes((size_t)40 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)((i * 2654435761u) >> 13);
    test_write_file(dir + "/src.bin", bytes);
    char hex[65] = {0};
    ASSERT_TRUE(library_copy_disc((dir + "/src.bin").c_str(), (dir + "/dst.bin").c_str(), hex));
    EXPECT_TRUE(test_read_file(dir + "/dst.bin") == bytes);
    const RunResult sum = test_run({"/usr/bin/sha256sum", dir + "/src.bin"}, test_home());
    ASSERT_EQ(sum.exit_code, 0) << sum.output;
    EXPECT_EQ(std::string(hex), sum.output.substr(0, 64));
}

// A copy that cannot be written whole names the file and the reason, and is a failure.
TEST_F(LibraryTest, CopyToAFullDiskNamesTheFile)
{
    std::string bin = make_raw_disc(test_make_dir("full"), "full", "f");
    char hex[65];
    std::string err = test_capture_stderr(
        [&] { EXPECT_FALSE(library_copy_disc(bin.c_str(), "/dev/full", hex)); });
    EXPECT_NE(err.find("cannot write /dev/full: No space left on device"), std::string::npos) << err;
}

// Sizes at the edges of the copy's hand-over: empty, under one wake-up batch, one block, the ring
// exactly, past the ring by a byte, and enough blocks for the reader to sleep and wake on a
// half-free ring several times. Each copy ends (no step left waiting for a batch that never
// comes), is the file byte for byte and its digest is the one-pass digest of the same bytes.
TEST_F(LibraryTest, CopyOfEverySizeAroundItsBatchesAndRing)
{
    const std::string dir = test_make_dir("sizes");
    const size_t MiB = 1u << 20;
    const size_t sizes[] = {0, 1, 3 * MiB + 7, MiB, 4 * MiB, 16 * MiB, 16 * MiB + 1, 41 * MiB - 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)((i * 2654435761u + size) >> 11);
        test_write_file(dir + "/src.bin", bytes);
        remove((dir + "/dst.bin").c_str());
        char hex[65] = {0};
        ASSERT_TRUE(library_copy_disc((dir + "/src.bin").c_str(), (dir + "/dst.bin").c_str(), hex));
        EXPECT_TRUE(test_read_file(dir + "/dst.bin") == bytes);
        Sha256Ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, bytes.data(), bytes.size());
        uint8_t digest[32];
        sha256_final(&ctx, digest);
        char want[65];
        sha256_hex(digest, want);
        EXPECT_STREQ(hex, want);
    }
}

// A source that opens but cannot be read (a folder) fails the copy with the file and the
// reason, and the hashing and writing steps, asleep waiting for blocks, are released.
TEST_F(LibraryTest, CopyOfAnUnreadableSourceFailsAndEnds)
{
    const std::string dir = test_make_dir("unreadable");
    fs::create_directories(dir + "/folder.bin");
    char hex[65];
    std::string err = test_capture_stderr([&] {
        EXPECT_FALSE(library_copy_disc((dir + "/folder.bin").c_str(), (dir + "/dst.bin").c_str(), hex));
    });
    EXPECT_NE(err.find("cannot read " + dir + "/folder.bin: Is a directory"), std::string::npos) << err;
}
