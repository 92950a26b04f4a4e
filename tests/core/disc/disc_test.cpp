// tests/core/disc/disc_test.cpp: resolving the --disc text, whole-file reads with their
// messages, the disc id from SYSTEM.CNF and whole host files.
#include "core/disc/disc.h"
#include "tests/core/disc/disc_images.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Each image gets a source folder named after it, so several images in one test folder don't pick
// up each other's files. The path is returned even when making the image failed; the failed
// expectation is then what marks the test.
static std::string make_image(const std::string &dir, const std::string &name,
                              const std::vector<TreeFile> &files)
{
    write_tree(dir + "/src-" + name, files);
    const std::string out = dir + "/" + name;
    EXPECT_EQ(make_iso(IsoTool::Genisoimage, dir + "/src-" + name, out, "T"), "");
    return out;
}

struct Resolved {
    int rc;
    std::string path, tried;
};

// Calls the resolver with the sizes under test, on buffers one byte longer than it is told. The
// '#' filling makes a missing terminator show up as stray characters in the compared text.
static Resolved resolve(const std::string &disc, size_t path_size = 4096, size_t tried_size = 4096)
{
    std::string path(path_size + 1, '#'), tried(tried_size + 1, '#');
    Resolved r;
    r.rc = disc_resolve_image_path(disc.c_str(), path.data(), path_size, tried.data(), tried_size);
    // The path is looked at only on success; a failed call yields "" here whatever the buffer
    // holds.
    r.path = r.rc == 0 ? std::string(path.c_str()) : "";
    // With size 0 the resolver has no room for even a terminator, so the filling is not read back
    // as a result.
    r.tried = tried_size ? std::string(tried.c_str()) : "";
    return r;
}

TEST(DiscResolve, Candidates)
{
    const std::string d = test_make_dir("resolve");
    // Each case gets its own folder holding the named files ("x/" is a folder).
    const struct {
        const char *what;
        std::vector<TreeFile> files;
        const char *disc;   // relative to the case folder
        const char *chosen; // relative; null: -1
        const char *tried;  // names relative to the case folder, joined by ", "
    } cases[] = {
        {"FILE target exists", {{"g.cue", "FILE \"t.bin\" BINARY\n"}, {"t.bin", "x"}}, "g.cue",
         "t.bin", "t.bin"},
        {"FILE target missing, same stem beside",
         {{"g.cue", "FILE \"gone.bin\" BINARY\n"}, {"g.bin", "x"}}, "g.cue", "g.bin",
         "gone.bin, g.bin"},
        {"FILE target missing, two other .bin files",
         {{"g.cue", "FILE \"gone.bin\" BINARY\n"}, {"a.bin", "x"}, {"b.bin", "x"}}, "g.cue",
         nullptr, "gone.bin, g.bin"},
        {"no FILE line, one other .bin", {{"g.cue", "TRACK 01\n"}, {"other.bin", "x"}}, "g.cue",
         "other.bin", "g.bin, other.bin"},
        {"only .bin is a folder", {{"g.cue", "TRACK 01\n"}, {"dir.bin/", ""}}, "g.cue", nullptr,
         "g.bin, dir.bin"},
        {"BINARY not needed", {{"g.cue", "FILE \"t.bin\" WAVE\n"}, {"t.bin", "x"}}, "g.cue", "t.bin",
         "t.bin"},
        {"first two quotes of the line", {{"g.cue", "REM \"t.bin\" FILE \"u.bin\"\n"},
                                          {"t.bin", "x"}, {"u.bin", "x"}},
         "g.cue", "t.bin", "t.bin"},
        {"unquoted FILE line skipped",
         {{"g.cue", "FILE u.bin BINARY\nFILE \"t.bin\" BINARY\n"}, {"t.bin", "x"}}, "g.cue",
         "t.bin", "t.bin"},
        {"capital extension", {{"G.CUE", "FILE \"t.bin\" BINARY\n"}, {"t.bin", "x"}}, "G.CUE",
         "t.bin", "t.bin"},
        {"target in a subfolder", {{"g.cue", "FILE \"s/t.bin\" BINARY\n"}, {"s/t.bin", "x"}},
         "g.cue", "s/t.bin", "s/t.bin"},
        {"cue sheet missing", {}, "g.cue", nullptr, "g.cue"},
        {"cue sheet is a folder", {{"g.cue/", ""}}, "g.cue", nullptr, "g.cue"},
        {"plain .bin", {{"g.bin", "x"}}, "g.bin", "g.bin", "g.bin"},
        {"capital .ISO", {{"g.ISO", "x"}}, "g.ISO", "g.ISO", "g.ISO"},
        {".img", {{"g.img", "x"}}, "g.img", "g.img", "g.img"},
        {"missing .iso", {}, "g.iso", nullptr, "g.iso"},
        {"an archive", {{"g.zip", "x"}}, "g.zip", nullptr, "g.zip"},
        {"a folder", {{"discs/", ""}}, "discs", nullptr, "discs"},
        {"a dot file has no extension", {{".iso", "x"}}, ".iso", nullptr, ".iso"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A numbered folder per case matters because a lone .bin file is itself a candidate;
        // leftovers of another case would change the outcome.
        const std::string dir = d + "/" + std::to_string(++n);
        fs::create_directories(dir);
        write_tree(dir, c.files);
        std::string tried;
        // Puts the case folder before each name: "gone.bin, g.bin" becomes "<dir>/gone.bin,
        // <dir>/g.bin". Names in the table therefore can't contain a comma followed by a blank.
        for (const char *p = c.tried; *p;) {
            const char *e = strstr(p, ", ");
            const std::string name = e ? std::string(p, e) : std::string(p);
            if (!tried.empty()) tried += ", ";
            tried += dir + "/" + name;
            p = e ? e + 2 : p + strlen(p);
        }
        const Resolved r = resolve(dir + "/" + c.disc);
        EXPECT_EQ(r.rc, c.chosen ? 0 : -1);
        EXPECT_EQ(r.path, c.chosen ? dir + "/" + c.chosen : "");
        EXPECT_EQ(r.tried, tried);
    }
}

TEST(DiscResolve, AbsoluteTargetAndLinks)
{
    const std::string d = test_make_dir("resolve-abs");
    test_write_file(d + "/elsewhere/t.bin", "x");
    test_write_file(d + "/g.cue", "FILE \"" + d + "/elsewhere/t.bin\" BINARY\n");
    // An absolute target is taken as it stands, without the cue sheet's folder in front.
    EXPECT_EQ(resolve(d + "/g.cue").path, d + "/elsewhere/t.bin");
    fs::create_symlink(d + "/g.cue", d + "/link.cue");
    EXPECT_EQ(resolve(d + "/link.cue").path, d + "/elsewhere/t.bin");
    fs::create_symlink(d + "/elsewhere/t.bin", d + "/link.bin");
    // An image reached through a link is reported under the link's own path, not the path of its
    // target.
    EXPECT_EQ(resolve(d + "/link.bin").path, d + "/link.bin");
}

TEST(DiscResolve, BareCueSheetNameUsesTheWorkingFolder)
{
    const std::string d = test_make_dir("resolve-bare");
    test_write_file(d + "/g.cue", "FILE \"gone.bin\" BINARY\n");
    test_write_file(d + "/other.bin", "x");
    // The working folder belongs to the whole process, so it is put back before the results are
    // checked; both calls must run before that.
    const fs::path before = fs::current_path();
    fs::current_path(d);
    // No folder part: no listing of a folder, so the lone other.bin is not a candidate.
    const Resolved r = resolve("g.cue");
    // Created only after the first call, so that call has to fail and the second finds the cue
    // sheet's stem with .bin.
    test_write_file(d + "/g.bin", "x");
    const Resolved r2 = resolve("g.cue");
    fs::current_path(before);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.tried, "gone.bin, g.bin");
    EXPECT_EQ(r2.path, "g.bin");
}

TEST(DiscResolve, BuffersAndArguments)
{
    const std::string d = test_make_dir("resolve-buf");
    test_write_file(d + "/g.bin", "x");
    const std::string full = d + "/g.bin";
    // The path with its terminator must fit; the tried list is cut to fit.
    EXPECT_EQ(resolve(full, full.size() + 1).rc, 0);
    // One byte short: the path fits but its terminator doesn't, so the call fails. The 5-byte list
    // keeps 4 characters and a terminator.
    const Resolved tight = resolve(full, full.size(), 5);
    EXPECT_EQ(tight.rc, -1);
    EXPECT_EQ(tight.tried, full.substr(0, 4));
    // A list of size 0 does not stop the image from being resolved.
    EXPECT_EQ(resolve(full, 4096, 0).rc, 0);
    // The old text shows that calls refused for a null argument still empty the list, so a caller
    // can't print a previous one.
    char path[64], tried[64] = "stale";
    EXPECT_EQ(disc_resolve_image_path(nullptr, path, sizeof path, tried, sizeof tried), -1);
    EXPECT_STREQ(tried, "");
    strcpy(tried, "stale");
    EXPECT_EQ(disc_resolve_image_path(full.c_str(), nullptr, 64, tried, sizeof tried), -1);
    EXPECT_STREQ(tried, "");
    EXPECT_EQ(disc_resolve_image_path(full.c_str(), path, 0, nullptr, 0), -1);
}

// Log lines of one call, from stderr.
template <typename F> static std::string logged(F f)
{
    // Google Test allows one stderr capture at a time, so the callable must not call this helper
    // again. Results come out through variables the callable captures by reference.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(DiscReadFile, ResultsAndMessages)
{
    const std::string d = test_make_dir("readfile");
    const std::string exe = pattern_bytes(5000, 7);
    const std::string iso = make_image(d, "disc.iso", {{"KLTV_506.13", exe}, {"DATA/X.BIN", "xy"}});
    // The same files once more in raw sectors, reached through the cue sheet, so both sector
    // layouts must give equal bytes.
    test_write_file(d + "/disc.bin", wrap_raw(test_read_file(iso)));
    test_write_file(d + "/disc.cue", "FILE \"disc.bin\" BINARY\n");
    // Long enough to contain block 16, at byte 32768, where an ISO image has its first volume
    // descriptor; the open fails on the content, not on the length.
    test_write_file(d + "/junk.iso", std::string(40000, 'j'));
    // Kept in its own folder because disc.bin beside it would be the only other .bin and would be
    // chosen.
    test_write_file(d + "/lonely/gone.cue", "FILE \"x.bin\" BINARY\n");

    for (const std::string &disc : {iso, d + "/disc.cue"}) {
        SCOPED_TRACE(disc);
        size_t size = 0;
        uint8_t *buf = nullptr;
        // Asked for in lower case and without ";1", while the disc holds the name in capitals with
        // a version. The log line repeats the name as asked.
        const std::string log = logged([&] { buf = disc_load_file(disc.c_str(), "kltv_506.13", &size); });
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string((const char *)buf, size), exe);
        // The buffer belongs to the caller and is released with free.
        free(buf);
        EXPECT_NE(log.find("disc file kltv_506.13 @ LBA="), std::string::npos) << log;
        EXPECT_NE(log.find(" size=5000"), std::string::npos) << log;
    }
    const struct {
        const char *what;
        std::string disc, path, message;
    } failures[] = {
        {"no image", d + "/lonely/gone.cue", "X",
         "no disc image at --disc " + d + "/lonely/gone.cue (tried: " + d + "/lonely/x.bin, " +
             d + "/lonely/gone.bin)"},
        {"empty disc text", "", "X", "no disc image at --disc  (tried: (nothing))"},
        {"not an ISO image", d + "/junk.iso", "X",
         "ISOReader::Open failed for " + d + "/junk.iso (--disc " + d + "/junk.iso)"},
        {"file not on the disc", iso, "DATA/NONE.BIN", "file not found on disc: DATA/NONE.BIN"},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.what);
        // A recognisable start value: failed reads must leave the caller's size as it was.
        size_t size = 77;
        uint8_t *buf = nullptr;
        const std::string log = logged([&] { buf = disc_read_file(c.disc.c_str(), c.path.c_str(), &size); });
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(size, 77u);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("[error]"), std::string::npos) << log;
    }
    EXPECT_EQ(disc_read_file(nullptr, "X", nullptr), nullptr);
    EXPECT_EQ(disc_read_file(iso.c_str(), nullptr, nullptr), nullptr);
}

// Patches the file's directory record and checks that each read stops at the bytes the image
// really has. The logged count shows how far it got against the size the record claims.
TEST(DiscReadFile, SizesFromADamagedDiscDoNotDriveTheAllocation)
{
    const std::string d = test_make_dir("readfile-damaged");
    const std::string iso = make_image(d, "disc.iso", {{"KLTV_506.13", pattern_bytes(5000, 7)}});
    std::string img = test_read_file(iso);
    // The byte before the name in a directory record is its length, 13 for "KLTV_506.13;1".
    // Including it in the search finds the record rather than a bare mention of the name.
    const size_t name = img.find("\x0dKLTV_506.13;1");
    ASSERT_NE(name, std::string::npos);
    // The name length sits at offset 32 of the record, the block number at 2 and the size at 10,
    // both with their little-endian half first.
    const size_t rec = name - 32;
    // Two bytes are enough for the block number, as this small image has far fewer than 65536
    // blocks.
    const uint32_t lba = (uint8_t)img[rec + 2] | (uint8_t)img[rec + 3] << 8;
    const uint32_t image_blocks = (uint32_t)(img.size() / 2048);

    put_le32(img, rec + 10, 0xFFFFFFFFu); // claims 4 GiB - 1 bytes
    test_write_file(d + "/huge.iso", img);
    // All blocks from the file's start to the image's end can be read: a start of 24 in a
    // 200-block image would give 176 * 2048 = 360448 bytes.
    const std::string readable = std::to_string((size_t)(image_blocks - lba) * 2048);
    std::string log = logged([&] { EXPECT_EQ(disc_read_file((d + "/huge.iso").c_str(), "KLTV_506.13", nullptr), nullptr); });
    EXPECT_NE(log.find("ReadFile got " + readable + "/4294967295 bytes"), std::string::npos) << log;

    // The image still carries the false size from above, so the expected message keeps 4294967295
    // as the total.
    put_le32(img, rec + 2, 0xFFFFFFF0u); // and lies far past the image
    test_write_file(d + "/far.iso", img);
    log = logged([&] { EXPECT_EQ(disc_read_file((d + "/far.iso").c_str(), "KLTV_506.13", nullptr), nullptr); });
    EXPECT_NE(log.find("ReadFile got 0/4294967295 bytes"), std::string::npos) << log;

    // Cut inside the file: the bytes before the missing block are all there is.
    const std::string good = test_read_file(iso);
    // Keeps the file's first block and one byte of its second. The partial block does not count,
    // so 2048 of the 5000 bytes arrive.
    test_write_file(d + "/cut.iso", good.substr(0, ((size_t)lba + 1) * 2048 + 1));
    log = logged([&] { EXPECT_EQ(disc_read_file((d + "/cut.iso").c_str(), "KLTV_506.13", nullptr), nullptr); });
    EXPECT_NE(log.find("ReadFile got 2048/5000 bytes"), std::string::npos) << log;
}

// The id is the boot file's name with the first underscore turned into a dash and later
// underscores and dots removed: KLTV_506.13 becomes KLTV-50613. The buffer must hold the name
// before that removal, so 11 bytes are too few for these 11 characters although the id has only
// 10.
TEST(DiscBootId, FromSystemCnf)
{
    const std::string d = test_make_dir("bootid");
    const std::string line = "BOOT = cdrom:\\KLTV_506.13;1\n";
    // Fills the text with blanks up to an exact size, to test both sides of the 4096-byte limit.
    // The total must not be below the line's length, or the subtraction wraps.
    auto padded = [&](size_t total) { return line + std::string(total - line.size(), ' '); };
    const struct {
        const char *what;
        std::string cnf;
        size_t out_size;
        const char *id; // null: -1
    } cases[] = {
        {"console form", "BOOT = cdrom:\\KLTV_506.13;1\r\nTCB = 4\r\n", 64, "KLTV-50613"},
        {"no blanks around =", "BOOT=cdrom:\\KLTV_506.13;1\r\n", 64, "KLTV-50613"},
        {"tab after =", "BOOT =\tcdrom:\\KLTV_506.13;1\n", 64, "KLTV-50613"},
        {"no cdrom: prefix", "BOOT = KLTV_506.13;1\n", 64, "KLTV-50613"},
        {"leading slash", "BOOT = cdrom:/KLTV_506.13;1\n", 64, "KLTV-50613"},
        {"bare leading slash", "BOOT = /KLTV_506.13;1\n", 64, "KLTV-50613"},
        {"no version", "BOOT = cdrom:\\KLTV_506.13\n", 64, "KLTV-50613"},
        {"ends at the file's end", "BOOT = cdrom:\\KLTV_506.13", 64, "KLTV-50613"},
        {"12-byte buffer holds 11 before the removal", "BOOT = cdrom:\\ABCD_EFGH_IJ.KL;1\n", 12,
         "ABCD-EFGHI"},
        {"11-byte buffer", "BOOT = cdrom:\\KLTV_506.13;1\n", 11, nullptr},
        {"capital CDROM: keeps a colon", "BOOT = CDROM:\\KLTV_506.13;1\n", 64, nullptr},
        {"blank inside the name", "BOOT = cdrom:\\KLTV 506.13;1\n", 64, nullptr},
        {"table syntax in the name", "BOOT = cdrom:\\A]\n[x;1\n", 64, nullptr},
        {"no BOOT", "TCB = 4\n", 64, nullptr},
        {"BOOT without =", "BOOT cdrom:\\X\n", 64, nullptr},
        {"empty name", "BOOT = cdrom:\\;1\n", 64, nullptr},
        {"4096 bytes", padded(4096), 64, "KLTV-50613"},
        {"4097 bytes", padded(4097), 64, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string iso =
            make_image(d, "d" + std::to_string(++n) + ".iso", {{"SYSTEM.CNF", c.cnf}});
        char out[64];
        // The filling proves that a refused name leaves an empty string written by the call, not
        // one that was there before.
        memset(out, '#', sizeof out);
        const int rc = disc_read_boot_id(iso.c_str(), out, c.out_size);
        EXPECT_EQ(rc, c.id ? 0 : -1);
        if (c.id) {
            EXPECT_STREQ(out, c.id);
        } else if (c.out_size >= 12) {
            // Checked only for buffers of 12 bytes or more; for the smaller one the return code
            // alone is tested.
            EXPECT_STREQ(out, "");
        }
    }
    const std::string none = make_image(d, "none.iso", {{"OTHER.TXT", "x"}});
    char out[16];
    // Four separate ways to fail: no SYSTEM.CNF on the disc, no image, no disc text and no output
    // buffer.
    EXPECT_EQ(disc_read_boot_id(none.c_str(), out, sizeof out), -1);
    EXPECT_EQ(disc_read_boot_id((d + "/missing.iso").c_str(), out, sizeof out), -1);
    EXPECT_EQ(disc_read_boot_id(nullptr, out, sizeof out), -1);
    EXPECT_EQ(disc_read_boot_id(none.c_str(), nullptr, 16), -1);
}

TEST(HostReadWholeFile, ResultsAndMessages)
{
    const std::string d = test_make_dir("hostfile");
    test_write_file(d + "/exe", pattern_bytes(3000, 9));
    test_write_file(d + "/empty", "");
    size_t size = 0;
    uint8_t *buf = host_read_whole_file((d + "/exe").c_str(), &size);
    // Stops the test here on null, since the next line builds a string from the pointer.
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string((const char *)buf, size), pattern_bytes(3000, 9));
    free(buf);
    // A folder counts as a failed open, while an empty file opens and is then refused with a
    // message of its own.
    const struct {
        std::string path, message;
    } failures[] = {
        {d + "/missing", "boot: open failed: " + d + "/missing"},
        {d + "/empty", "boot: empty/unreadable: " + d + "/empty"},
        {d, "boot: open failed: " + d},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.path);
        uint8_t *b = nullptr;
        const std::string log = logged([&] { b = host_read_whole_file(c.path.c_str(), &size); });
        EXPECT_EQ(b, nullptr);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    EXPECT_EQ(host_read_whole_file(nullptr, &size), nullptr);
}
