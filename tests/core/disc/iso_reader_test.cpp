// tests/core/disc/iso_reader_test.cpp: ISOReader against images made by genisoimage and
// xorriso, plain and wrapped into raw sectors with a cue sheet, their damaged copies, and the
// lookup, layout and cue sheet rules.
#include "core/disc/iso_reader.h"
#include "tests/core/disc/disc_images.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <new>
#include <sys/stat.h>

namespace fs = std::filesystem;

// The largest single allocation through operator new since the last reset: a directory read sizes
// its buffer by what the image holds, never by the size a record claims.
static std::atomic<size_t> s_largest_new;

// Replaces the global allocator for the whole test program, so allocations inside ISOReader and
// the standard library are seen too. It only raises the recorded peak; check_damage resets it just
// before the calls it wants to measure.
void *operator new(size_t n)
{
    size_t seen = s_largest_new.load(std::memory_order_relaxed);
    // On a failed exchange, seen is reloaded with the current peak, so the loop stops as soon as
    // another thread has stored a larger value. Relaxed order is enough because no other data is
    // published through this number.
    while (n > seen && !s_largest_new.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would look like memory running out, while operator new has
    // to return a real pointer even for a size of 0.
    if (void *p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// What the operator new above returned is malloc's: gcc cannot see that where it inlines these.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { free(p); }
// The sized form needs replacing along with the plain one, so that memory from malloc reaches free
// whichever form the compiler calls. The size is not needed for that.
void operator delete(void *p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

// An array rather than a pointer, so that sizeof CNF - 1 gives the text's length without the
// closing NUL; the lookup test expects that as the size of SYSTEM.CNF.
static const char CNF[] = "BOOT = cdrom:\\KLTV_506.13;1\r\nTCB = 4\r\nEVENT = 10\r\n";

// The counts and sizes in the tests below rest on this tree: five entries in the root (two files,
// DATA, SUB and MANY), three in DATA, none in SUB and sixty in MANY. BIG.DAT's arguments 70001 and
// 3 are repeated where its content is compared, so change them together.
static std::vector<TreeFile> disc_tree(void)
{
    std::vector<TreeFile> t = {
        {"SYSTEM.CNF", CNF},
        {"KLTV_506.13", pattern_bytes(5000, 1)},
        {"DATA/A.TXT", "hi\n"},
        {"DATA/B.BIN", pattern_bytes(4096, 2)}, // exactly two blocks
        {"DATA/BIG.DAT", pattern_bytes(70001, 3)},
        {"SUB/", ""},
    };
    // Sixty records overflow one sector: the directory continues in the next one.
    for (int i = 0; i < 60; i++) {
        char name[32];
        snprintf(name, sizeof name, "MANY/F%02d.DAT", i);
        // The length i + 1 differs from file to file, so a lookup that lands on a neighbour's
        // record shows up as a wrong size: F59.DAT has 60 bytes.
        t.push_back({name, pattern_bytes((size_t)i + 1, 100 + i)});
    }
    return t;
}

// "A.TXT;1" becomes "A.TXT". A name without a semicolon, such as a directory's, comes back whole
// because find then gives npos and substr takes everything.
static std::string strip_version(const std::string &name)
{
    return name.substr(0, name.find(';'));
}

// One image per tool, made once: the plain .iso, its raw .bin and a cue sheet for the .bin.
struct ToolImages {
    std::string iso, bin, cue;
};

// The cache lives as long as the program, and a map keeps its elements in place, so a returned
// reference stays valid when another tool's images are added. Tests share these files and must
// change only copies of them.
static const ToolImages &images_for(IsoTool tool)
{
    static std::map<IsoTool, ToolImages> made;
    auto it = made.find(tool);
    if (it != made.end()) return it->second;
    const std::string dir = test_make_dir(iso_tool_name(tool));
    write_tree(dir + "/src", disc_tree());
    ToolImages im;
    im.iso = dir + "/disc.iso";
    const std::string err = make_iso(tool, dir + "/src", im.iso, "MY DISC");
    // ASSERT_EQ cannot be used in a function that returns a value. A tool that fails is therefore
    // reported here and the run goes on, with the entry cached all the same.
    EXPECT_EQ(err, "");
    im.bin = dir + "/disc.bin";
    test_write_file(im.bin, wrap_raw(test_read_file(im.iso)));
    im.cue = dir + "/disc.cue";
    // The image is named without a folder, so opening the cue sheet works only if the reader looks
    // beside the sheet and not in the working directory.
    test_write_file(im.cue, "FILE \"disc.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n"
                            "    INDEX 01 00:00:00\r\n");
    return made.emplace(tool, im).first->second;
}

// The order matters: image_case_name uses the value as an index into its list of names.
enum class Layout { Plain, Raw, Cue };

static std::string path_for(const ToolImages &im, Layout l)
{
    return l == Layout::Plain ? im.iso : l == Layout::Raw ? im.bin : im.cue;
}

// Compares in order, entry by entry, with what isoinfo says about the plain image, whichever
// layout the reader has open. That works because wrapping adds bytes around a block but leaves its
// number alone. A failed ASSERT here leaves only this helper, not the calling test.
static void expect_listing_matches(ISOReader &r, const std::string &iso, const std::string &dir)
{
    SCOPED_TRACE("directory " + dir);
    std::vector<IsoinfoEntry> want;
    // The root is asked for as "/" and DATA as "/DATA/". isoinfo also lists the directory itself
    // and its parent, which ListDirectory leaves out.
    for (const IsoinfoEntry &e : isoinfo_list(iso, dir == "" ? "/" : "/" + dir + "/"))
        if (e.name != "." && e.name != "..") want.push_back(e);
    // Without this, an isoinfo call that found nothing would agree with a reader that found
    // nothing. It also means an empty directory such as SUB cannot be passed in.
    ASSERT_FALSE(want.empty());
    const std::vector<IsoDirEntry> got = r.ListDirectory(dir);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].name, strip_version(want[i].name));
        EXPECT_EQ(got[i].lba, want[i].lba) << got[i].name;
        EXPECT_EQ(got[i].size, want[i].size) << got[i].name;
        EXPECT_EQ(got[i].directory, want[i].directory) << got[i].name;
    }
}

// Walks the reader's own listing, so an entry missing from it would go unnoticed here;
// expect_listing_matches has to run on the same directory to rule that out.
static void expect_files_match(ISOReader &r, const std::string &iso, const std::string &dir)
{
    for (const IsoDirEntry &e : r.ListDirectory(dir)) {
        if (e.directory) continue;
        const std::string on_disc = dir.empty() ? e.name : dir + "/" + e.name;
        SCOPED_TRACE(on_disc);
        // isoinfo wants the full recorded name with its version, while the reader is asked without
        // one: "DATA/A.TXT" here is "/DATA/A.TXT;1" there.
        const std::string want = isoinfo_extract(iso, "/" + on_disc + ";1");
        ASSERT_EQ(r.GetFileSize(on_disc), want.size());
        std::string got(want.size(), '\0');
        EXPECT_EQ(r.ReadFile(on_disc, got.data(), (uint32_t)got.size()), want.size());
        // Compared as a bool so that a mismatch does not print both contents, which are binary and
        // up to 70001 bytes long.
        EXPECT_TRUE(got == want);
    }
}

// Four tool settings times three layouts give twelve cases. Images are made per tool, so the three
// layouts of one tool share a set.
class IsoImages : public testing::TestWithParam<std::tuple<IsoTool, Layout>> {};

TEST_P(IsoImages, ListingsAndFilesMatchIsoinfo)
{
    const ToolImages &im = images_for(std::get<0>(GetParam()));
    const Layout layout = std::get<1>(GetParam());
    ISOReader r;
    ASSERT_TRUE(r.Open(path_for(im, layout)));
    EXPECT_TRUE(r.IsOpen());
    EXPECT_EQ(r.GetVolumeId(), "MYDISC"); // blanks are dropped wherever they stand
    // For a cue sheet the reader reports the image the sheet names, not the sheet that was opened.
    EXPECT_EQ(r.GetImagePath(), layout == Layout::Plain ? im.iso : im.bin);
    const std::vector<IsoinfoEntry> root = isoinfo_list(im.iso, "/");
    ASSERT_FALSE(root.empty());
    // The first record of an ISO 9660 directory describes the directory itself, so its block
    // number is where the root lies. The check above keeps the index valid.
    EXPECT_EQ(r.GetRootLBA(), root[0].lba);

    expect_listing_matches(r, im.iso, "");
    expect_files_match(r, im.iso, "");
    for (const IsoDirEntry &e : r.ListDirectory("")) {
        if (!e.directory) continue;
        // SUB has no entries, which the listing helper would count as a failure, so it is checked
        // on its own.
        if (e.name == "SUB") {
            EXPECT_TRUE(r.ListDirectory("SUB").empty());
            continue;
        }
        expect_listing_matches(r, im.iso, e.name);
        expect_files_match(r, im.iso, e.name);
    }
    EXPECT_EQ(r.ListDirectory("MANY").size(), 60u);
}

static std::string image_case_name(const testing::TestParamInfo<IsoImages::ParamType> &info)
{
    static const char *const layouts[] = {"plain", "raw", "cue"};
    // GoogleTest accepts only letters, digits and underscores in these names and wants them unique
    // within the suite, hence the underscore between tool and layout.
    return std::string(iso_tool_name(std::get<0>(info.param))) + "_" +
           layouts[(int)std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Tools, IsoImages,
    testing::Combine(testing::Values(IsoTool::Genisoimage, IsoTool::GenisoimageRockRidge,
                                     IsoTool::XorrisoMkisofs, IsoTool::XorrisoRockRidge),
                     testing::Values(Layout::Plain, Layout::Raw, Layout::Cue)),
    image_case_name);

TEST(IsoImagesRoot, NotAlwaysAtSector22)
{
    // The reader takes the root from the volume descriptor, not from a fixed place.
    std::vector<uint32_t> roots;
    // Two tools that lay out their images differently. If both put the root in the same block, the
    // test could not tell a reader that uses the descriptor from one that assumes a position, so
    // the roots have to differ.
    for (IsoTool t : {IsoTool::Genisoimage, IsoTool::XorrisoRockRidge}) {
        ISOReader r;
        ASSERT_TRUE(r.Open(images_for(t).iso));
        roots.push_back(r.GetRootLBA());
    }
    EXPECT_NE(roots[0], roots[1]);
    EXPECT_TRUE(roots[0] != 22 || roots[1] != 22);
}

// GetFileSize gives 0 for a path that is not found, which alone would look like an empty file; the
// separate found column checks FindFile's answer. The 2048 expected for SUB is the one block its
// directory occupies.
TEST(IsoReaderLookup, PathsAndCase)
{
    ISOReader r;
    ASSERT_TRUE(r.Open(images_for(IsoTool::Genisoimage).iso));
    const struct {
        const char *path;
        bool found;
        uint32_t size;
    } cases[] = {
        {"SYSTEM.CNF", true, sizeof CNF - 1},
        {"system.cnf", true, sizeof CNF - 1},  // recorded as SYSTEM.CNF;1
        {"/SYSTEM.CNF", true, sizeof CNF - 1}, // a leading separator means the root
        {"\\SYSTEM.CNF", true, sizeof CNF - 1},
        {"SYSTEM.CNF;1", false, 0},            // the query is taken literally
        {"DATA/A.TXT", true, 3},
        {"DATA\\A.TXT", true, 3},
        {"data/a.txt", true, 3},
        {"DATA/A.TXT/X", false, 0},
        {"MANY/F59.DAT", true, 60},            // in the directory's second sector
        {"DATA/SUB/A.TXT", false, 0},          // three names: never walked
        {"SUB", true, 2048},                   // directories are found too
        {"NOPE", false, 0},
        {"", false, 0},
        {"A.TXT", false, 0},                   // not in the root
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        IsoDirEntry e;
        EXPECT_EQ(r.FindFile(c.path, e), c.found);
        EXPECT_EQ(r.GetFileSize(c.path), c.size);
    }
    EXPECT_EQ(r.ListDirectory("data").size(), 3u);
    EXPECT_TRUE(r.ListDirectory("SYSTEM.CNF").empty()); // a file is no directory
    // A separator at the end is not dropped as one at the start is: the path finds no directory.
    EXPECT_TRUE(r.ListDirectory("DATA/").empty());
}

// BIG.DAT's 70001 bytes are 34 full sectors (69632 bytes) and 369 bytes of a 35th, so a full read
// has to end inside a sector.
TEST(IsoReaderReadFile, LengthsAndFailures)
{
    const std::string big = pattern_bytes(70001, 3);
    ISOReader r;
    ASSERT_TRUE(r.Open(images_for(IsoTool::Genisoimage).iso));
    std::string buf(80000, 'x');
    EXPECT_EQ(r.ReadFile("DATA/BIG.DAT", buf.data(), 80000), 70001u); // clamped to the size
    EXPECT_EQ(buf.substr(0, 70001), big);
    // The last sector holds 1679 bytes of padding after the file's end. The fill character still
    // standing here shows that none of it was copied into the caller's buffer.
    EXPECT_EQ(buf[70001], 'x');
    // One sector and one byte: the request crosses a sector boundary and has to stop right behind
    // it.
    EXPECT_EQ(r.ReadFile("DATA/BIG.DAT", buf.data(), 2049), 2049u);
    EXPECT_EQ(r.ReadFile("DATA/BIG.DAT", nullptr, 10), 0u);
    EXPECT_EQ(r.ReadFile("DATA/NONE.DAT", buf.data(), 10), 0u);
    uint8_t sector[2048];
    EXPECT_FALSE(r.ReadSector(0, nullptr));
    EXPECT_TRUE(r.ReadSector(16, sector));
    // The largest 32-bit block number lies far past the end of the image, so this has to fail
    // instead of reading from some other place.
    EXPECT_FALSE(r.ReadSector(0xFFFFFFFFu, sector));
    r.Close();
    // After Close the same object has to refuse what worked a moment ago, with no listing or root
    // left over from the closed image.
    EXPECT_FALSE(r.IsOpen());
    EXPECT_FALSE(r.ReadSector(16, sector));
    EXPECT_EQ(r.ReadFile("DATA/BIG.DAT", buf.data(), 10), 0u);
    EXPECT_TRUE(r.ListDirectory("").empty());
    IsoDirEntry e;
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
}

TEST(IsoReaderLayout, SizeAndSyncDecideTheSectorLayout)
{
    const std::string dir = test_make_dir("layout");
    const ToolImages &im = images_for(IsoTool::Genisoimage);
    std::string plain = test_read_file(im.iso);
    // 147 blocks of 2048 bytes are 128 raw sectors: the size fits both layouts, and sector 16's
    // missing sync pattern says plain.
    const size_t unit = 147 * 2048;
    for (int k = 1; k <= 2; k++) {
        SCOPED_TRACE(k);
        // Pads up to the next multiple of unit; the outer remainder adds nothing when the size
        // already is one. An image of 250000 bytes gets 51056 more and becomes 301056. For k = 2
        // that is still short of 602112, so the next line extends it.
        std::string padded = plain + std::string((unit * k - plain.size() % unit) % unit, '\0');
        if (padded.size() < unit * k) padded.resize(unit * k, '\0');
        ASSERT_EQ(padded.size() % 2352, 0u);
        test_write_file(dir + "/padded.iso", padded);
        ISOReader r;
        ASSERT_TRUE(r.Open(dir + "/padded.iso"));
        EXPECT_EQ(r.ListDirectory("").size(), 5u);
        // The same files wrapped into raw sectors of that size still read as raw.
        std::string raw = wrap_raw(padded.substr(0, 128 * 2048 * k));
        // 128 raw sectors are 301056 bytes, again 147 blocks of 2048, so this size is as ambiguous
        // as the plain one. Here the sync pattern is present and decides for raw.
        ASSERT_EQ(raw.size() % 2048, 0u);
        test_write_file(dir + "/padded-raw.bin", raw);
        ASSERT_TRUE(r.Open(dir + "/padded-raw.bin"));
        EXPECT_EQ(r.ListDirectory("").size(), 5u);
    }
    ISOReader r;
    // One block more and only the plain layout fits.
    std::string padded = plain + std::string((unit - plain.size() % unit) % unit, '\0');
    // The padded size is a multiple of 2352, so another 2048 bytes leave a remainder of 2048 and
    // rule out raw sectors.
    test_write_file(dir + "/padded1.iso", padded + std::string(2048, '\0'));
    EXPECT_TRUE(r.Open(dir + "/padded1.iso"));
    test_write_file(dir + "/empty.iso", "");
    // Zero is a multiple of both sector sizes, so the size rule alone would not refuse an empty
    // file.
    EXPECT_FALSE(r.Open(dir + "/empty.iso"));
    EXPECT_FALSE(r.Open(dir + "/missing.iso"));
    // The reader had padded1.iso open before these two calls: a failed Open leaves it closed, not
    // on the earlier image.
    EXPECT_FALSE(r.IsOpen());
}

// Both copies hold the same bytes, so listings cannot show which one was opened; GetImagePath is
// what tells game.bin from sub/other.bin. The image column is compared only in rows that open.
TEST(IsoReaderCue, WhichLinesNameTheImage)
{
    const ToolImages &im = images_for(IsoTool::Genisoimage);
    const std::string dir = test_make_dir("cue");
    fs::copy_file(im.bin, dir + "/game.bin");
    fs::create_directories(dir + "/sub");
    fs::copy_file(im.bin, dir + "/sub/other.bin");
    const struct {
        const char *what, *name, *text;
        bool opens;
        const char *image; // relative to dir; null: the cue sheet itself
    } cases[] = {
        {"relative name", "a.cue", "FILE \"game.bin\" BINARY\n", true, "game.bin"},
        {"name in a subfolder", "b.cue", "FILE \"sub/other.bin\" BINARY\n", true,
         "sub/other.bin"},
        {"capital extension", "c.CUE", "FILE \"game.bin\" BINARY\n", true, "game.bin"},
        {"mixed-case extension is an image", "d.Cue", "FILE \"game.bin\" BINARY\n", false,
         nullptr},
        {"unquoted line skipped", "e.cue", "FILE game.bin BINARY\nFILE \"sub/other.bin\" BINARY\n",
         true, "sub/other.bin"},
        {"BINARY is required", "f.cue", "FILE \"game.bin\" WAVE\n", false, nullptr},
        {"quote before FILE", "g.cue", "REM \"game.bin\" FILE BINARY\n", false, nullptr},
        {"no qualifying line", "h.cue", "TRACK 01 MODE2/2352\n", false, nullptr},
        {"missing target", "i.cue", "FILE \"gone.bin\" BINARY\n", false, "gone.bin"},
        {"one quote only", "j.cue", "FILE \"game.bin BINARY\n", false, nullptr},
        {"CRLF lines", "k.cue", "REM x\r\nFILE \"game.bin\" BINARY\r\n", true, "game.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_write_file(dir + "/" + c.name, c.text);
        // A new reader for each row, so that an image opened by the row before cannot pass for
        // this one's result.
        ISOReader r;
        EXPECT_EQ(r.Open(dir + "/" + c.name), c.opens);
        if (c.opens) {
            EXPECT_EQ(r.GetImagePath(), dir + "/" + c.image);
            EXPECT_EQ(r.ListDirectory("").size(), 5u);
        }
    }
    // An absolute name is used as it stands.
    test_write_file(dir + "/abs.cue", "FILE \"" + im.bin + "\" BINARY\n");
    ISOReader r;
    ASSERT_TRUE(r.Open(dir + "/abs.cue"));
    // Joined to the cue sheet's folder, the name would point at a file that does not exist.
    EXPECT_EQ(r.GetImagePath(), im.bin);
}

// Only regular files open: a FIFO (an image, a cue sheet, a cue sheet's target) or a folder is
// refused at once instead of waiting for a writer.
TEST(IsoReaderOpen, OnlyRegularFiles)
{
    const std::string dir = test_make_dir("special");
    ASSERT_EQ(mkfifo((dir + "/pipe.bin").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe.cue").c_str(), 0644), 0);
    // This sheet is itself a regular file, so checking only the path given to Open would let it
    // through; the image it names needs the same check.
    test_write_file(dir + "/to-pipe.cue", "FILE \"pipe.bin\" BINARY\n");
    fs::create_directories(dir + "/folder.bin");
    for (const char *name : {"pipe.bin", "pipe.cue", "to-pipe.cue", "folder.bin"}) {
        SCOPED_TRACE(name);
        ISOReader r;
        EXPECT_FALSE(r.Open(dir + "/" + name));
    }
}

// Offsets of the genisoimage image's records, found in its bytes.
struct Records {
    uint32_t root_lba;
    size_t root_at, kltv, data, big; // byte offsets of records in the plain image
    uint32_t big_lba;
};

// Gives the offset of the record with this exact name in the one sector at sector_at, or npos. A
// directory record keeps the name's length in byte 32 and the name from byte 33, so the search key
// is the length byte plus the name and the record starts 32 bytes before the match. For DATA the
// key is "\x04DATA", which a longer name containing DATA does not match.
static size_t record_named(const std::string &img, size_t sector_at, const std::string &name)
{
    const std::string key = std::string(1, (char)name.size()) + name;
    const size_t pos = img.find(key, sector_at);
    return pos == std::string::npos || pos >= sector_at + 2048 ? std::string::npos : pos - 32;
}

static Records find_records(const std::string &img)
{
    Records rec;
    // The root's record sits at byte 156 of the volume descriptor in sector 16 and its block
    // number at byte 2 of the record, hence 158. Only the low two bytes are read, here and for the
    // other block numbers, which holds for images below 65536 blocks (128 MiB).
    rec.root_lba = (uint8_t)img[16 * 2048 + 158] | (uint8_t)img[16 * 2048 + 159] << 8;
    rec.root_at = (size_t)rec.root_lba * 2048;
    rec.kltv = record_named(img, rec.root_at, "KLTV_506.13;1");
    rec.data = record_named(img, rec.root_at, "DATA");
    const uint32_t data_lba = (uint8_t)img[rec.data + 2] | (uint8_t)img[rec.data + 3] << 8;
    rec.big = record_named(img, (size_t)data_lba * 2048, "BIG.DAT;1");
    rec.big_lba = (uint8_t)img[rec.big + 2] | (uint8_t)img[rec.big + 3] << 8;
    return rec;
}

// What a damaged image still gives: -1 where a listing is not checked.
struct Damage {
    // Names the damage in the failure trace.
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the offsets
    // they need come in through rec.
    void (*patch)(std::string &img, const Records &rec);
    bool opens;
    int root_entries;
    int data_entries;
    // Whether SYSTEM.CNF is still found; looked at only when root_entries is not -1.
    bool system_cnf;
};

// The volume descriptor alone decides whether Open succeeds; a bad root record (extent at byte
// 158, size at 166) still opens but lists nothing, so DATA cannot be reached either. A bad name
// length costs just its own entry, five becoming four, because the record length needed to step to
// the next one is intact. A bad record length breaks that stepping, so its counts are left open.
static const Damage DAMAGES[] = {
    {"volume descriptor type 2", [](std::string &i, const Records &) { i[16 * 2048] = 2; },
     false, 0, 0, false},
    {"identifier CD002", [](std::string &i, const Records &) { i[16 * 2048 + 5] = '2'; }, false,
     0, 0, false},
    {"root extent past the image",
     [](std::string &i, const Records &) { put_le32(i, 16 * 2048 + 158, 0xFFFFFFF0u); }, true, 0,
     0, false},
    {"root size 4 GiB - 1",
     [](std::string &i, const Records &) { put_le32(i, 16 * 2048 + 166, 0xFFFFFFFFu); }, true, 0,
     0, false},
    {"root extent at block 0",
     [](std::string &i, const Records &) { put_le32(i, 16 * 2048 + 158, 0); }, true, 0, 0, false},
    {"name length past its record",
     [](std::string &i, const Records &r) { i[r.kltv + 32] = (char)200; }, true, 4, 3, true},
    {"record length under 33",
     [](std::string &i, const Records &r) { i[r.kltv] = 20; }, true, -1, -1, false},
    {"subdirectory past the image",
     [](std::string &i, const Records &r) { put_le32(i, r.data + 2, 0x7FFFFFFFu); }, true, 5, 0,
     true},
    {"subdirectory of 4 GiB - 1",
     [](std::string &i, const Records &r) { put_le32(i, r.data + 10, 0xFFFFFFFFu); }, true, 5, 0,
     true},
};

static void check_damage(const std::string &path, const Damage &d)
{
    ISOReader r;
    // Failing this returns to the caller, which still checks the other layout of the same damage.
    ASSERT_EQ(r.Open(path), d.opens);
    if (!d.opens) return;
    // Reset after Open and before the two listings, so the peak covers only what reading
    // directories allocates.
    s_largest_new = 0;
    const size_t root = r.ListDirectory("").size();
    const size_t data = r.ListDirectory("DATA").size();
    // Some rows claim a directory of 4 GiB - 1. A buffer sized by that claim would exceed the size
    // of the file and fail here.
    EXPECT_LE(s_largest_new.load(), fs::file_size(path)) << "memory bounded by the image";
    IsoDirEntry e;
    if (d.root_entries >= 0) {
        EXPECT_EQ(root, (size_t)d.root_entries);
        EXPECT_EQ(r.FindFile("SYSTEM.CNF", e), d.system_cnf);
    }
    if (d.data_entries >= 0) {
        EXPECT_EQ(data, (size_t)d.data_entries);
    }
    // Whatever the listing holds, reading every entry stays inside the buffer given.
    std::string buf(8192, '\0');
    // Directories are not filtered out, so damaged sizes and extents of both kinds of entry go
    // through ReadFile. Only the upper bound is checked, as the content may be anything.
    for (const IsoDirEntry &x : r.ListDirectory(""))
        EXPECT_LE(r.ReadFile(x.name, buf.data(), (uint32_t)buf.size()), buf.size());
}

TEST(IsoReaderDamaged, CorruptedRecordsPlainAndRaw)
{
    const std::string good = test_read_file(images_for(IsoTool::Genisoimage).iso);
    // The offsets are taken from the undamaged image once and fit in each round, because a round
    // starts from a new copy of it.
    const Records rec = find_records(good);
    ASSERT_NE(rec.kltv, std::string::npos);
    ASSERT_NE(rec.data, std::string::npos);
    const std::string dir = test_make_dir("damaged");
    int n = 0;
    for (const Damage &d : DAMAGES) {
        SCOPED_TRACE(d.what);
        std::string img = good;
        d.patch(img, rec);
        const std::string plain = dir + "/d" + std::to_string(++n) + ".iso";
        const std::string raw = dir + "/d" + std::to_string(n) + ".bin";
        test_write_file(plain, img);
        // Wrapped after patching, so that the raw copy carries the same damage as the plain one,
        // only at other file offsets.
        test_write_file(raw, wrap_raw(img));
        check_damage(plain, d);
        check_damage(raw, d);
    }
}

// A cut leaves usable whatever lies wholly before it. With two blocks of BIG.DAT left, the root
// still lists five entries and ReadFile gives 2 * 2048 = 4096 bytes: the 100 extra bytes of the
// plain cut belong to an incomplete sector and are not delivered. In the same way, 100 bytes of
// the root directory's sector give no entries.
TEST(IsoReaderDamaged, TruncatedCopies)
{
    const std::string good = test_read_file(images_for(IsoTool::Genisoimage).iso);
    const std::string raw = wrap_raw(good);
    const Records rec = find_records(good);
    const std::string dir = test_make_dir("truncated");
    const std::string big = pattern_bytes(70001, 3);
    const struct {
        const char *what;
        size_t plain_blocks, extra; // cut after this many blocks plus extra bytes
        bool opens;
        size_t root_entries;
        uint32_t big_bytes; // what ReadFile of DATA/BIG.DAT gives
    } cases[] = {
        {"empty", 0, 0, false, 0, 0},
        {"before the volume descriptor", 16, 0, false, 0, 0},
        {"inside the volume descriptor", 16, 1000, false, 0, 0},
        {"inside the root directory", rec.root_lba, 100, true, 0, 0},
        {"two blocks into BIG.DAT", rec.big_lba + 2, 100, true, 5, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Raw copies are cut at whole sectors; a cut inside a raw sector is checked below.
        std::vector<std::string> cuts = {
            good.substr(0, c.plain_blocks * 2048 + c.extra),
            raw.substr(0, c.plain_blocks * 2352),
        };
        for (size_t k = 0; k < cuts.size(); k++) {
            SCOPED_TRACE(k ? "raw" : "plain");
            std::string &cut = cuts[k];
            // A plain cut that happens to be a multiple of 2352 would read as raw.
            if (k == 0 && !cut.empty() && cut.size() % 2352 == 0) cut.push_back('\0');
            const std::string path = dir + "/t.img";
            test_write_file(path, cut);
            ISOReader r;
            ASSERT_EQ(r.Open(path), c.opens);
            if (!r.IsOpen()) continue;
            EXPECT_EQ(r.ListDirectory("").size(), c.root_entries);
            std::string buf(80000, '\0');
            const uint32_t got = r.ReadFile("DATA/BIG.DAT", buf.data(), 80000);
            EXPECT_EQ(got, c.big_bytes);
            // Compares only as many bytes as were returned, so a short read still has to be the
            // true start of the file.
            EXPECT_EQ(buf.substr(0, got), big.substr(0, got));
        }
    }
    // A raw image cut inside a sector is no longer a multiple of 2352: it reads as plain
    // sectors and fails the volume check.
    test_write_file(dir + "/mid.bin", raw.substr(0, (rec.big_lba + 2) * 2352 + 100));
    ISOReader r;
    // Read as plain, sector 16 starts at byte 32768. In the raw file that is inside raw sector 13,
    // which starts at 13 * 2352 = 30576, so no volume descriptor is found there.
    EXPECT_FALSE(r.Open(dir + "/mid.bin"));
}

TEST(IsoReaderDirectory, ZeroLengthAtASectorStartEndsIt)
{
    std::string img = test_read_file(images_for(IsoTool::Genisoimage).iso);
    const Records rec = find_records(img);
    const size_t many = record_named(img, rec.root_at, "MANY");
    ASSERT_NE(many, std::string::npos);
    const uint32_t lba = (uint8_t)img[many + 2] | (uint8_t)img[many + 3] << 8;
    // Makes sure the directory really has two sectors; otherwise the byte cleared below would
    // belong to something else. Sixty records of 33 + 9 = 42 bytes need 2520 bytes, more than one
    // sector holds.
    ASSERT_EQ((uint8_t)img[many + 10] | (uint8_t)img[many + 11] << 8, 4096);
    img[((size_t)lba + 1) * 2048] = 0; // the second sector now starts with a zero length
    const std::string path = test_make_dir("zero") + "/z.iso";
    test_write_file(path, img);
    ISOReader r;
    ASSERT_TRUE(r.Open(path));
    const size_t n = r.ListDirectory("MANY").size();
    EXPECT_GT(n, 0u);
    // The names in the first sector remain and those in the second are gone, F59.DAT among them,
    // so its size reads as 0.
    EXPECT_LT(n, 60u);
    EXPECT_EQ(r.GetFileSize("MANY/F59.DAT"), 0u);
}

TEST(IsoReaderRecord, ParseRules)
{
    // Builds a record with extent 1234 and size 99. The buffer has at least 34 bytes even when len
    // is smaller, so the fixed fields fit and a length of 32 is refused for its value, not because
    // bytes are lacking. The name is a std::string because the self entry's name is a single zero
    // byte, which a C string would lose.
    auto record = [](uint8_t len, std::string name) {
        std::string r(len < 34 ? 34 : len, '\0');
        r[0] = (char)len;
        r[32] = (char)name.size();
        r.replace(33, name.size(), name);
        put_le32(r, 2, 1234);
        put_le32(r, 10, 99);
        return r;
    };
    // Only the version is cut off, so "ABC.;1" keeps its dot. The name past its record claims 10
    // bytes from byte 33, ending at 43 in a record of 40. The last row offers 45 bytes of a
    // 46-byte record, though the name itself would fit.
    const struct {
        const char *what;
        std::string bytes;
        size_t avail; // 0: the record's own length
        bool ok;
        const char *name;
    } cases[] = {
        {"plain name", record(46, "ABC.TXT;1"), 0, true, "ABC.TXT"},
        {"dot before the version", record(44, "ABC.;1"), 0, true, "ABC."},
        {"no version", record(40, "ABC"), 0, true, "ABC"},
        {"self", record(34, std::string(1, '\0')), 0, true, "."},
        {"parent", record(34, "\x01"), 0, true, ".."},
        {"length 32", record(32, ""), 0, false, ""},
        {"name length 0", record(40, ""), 0, false, ""},
        {"name past the record", [] { std::string r(40, '\0'); r[0] = 40; r[32] = 10; return r; }(),
         0, false, ""},
        {"record past the bytes given", record(46, "ABC.TXT;1"), 45, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        IsoDirEntry e;
        const size_t avail = c.avail ? c.avail : c.bytes.size();
        ASSERT_EQ(ISOReader::ParseDirectoryRecord((const uint8_t *)c.bytes.data(), avail, e), c.ok);
        // A refused record promises nothing about the entry's fields, so they are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.lba, 1234u);
        EXPECT_EQ(e.size, 99u);
    }
}
