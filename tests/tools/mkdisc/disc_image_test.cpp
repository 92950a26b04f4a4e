// The disc writer: the ISO 9660 structures where console discs keep them, file placement and
// its refusals, and the command line, checked with isoinfo and bchunk.
#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/disc_image.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

// Reads a 32-bit number stored low byte first. The top byte is widened to unsigned before the
// shift, since 0x80 or more shifted by 24 would not fit a signed int. Bytes 25 00 00 00 (hex) give
// 37.
uint32_t le32(const std::vector<uint8_t> &d, size_t at)
{
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | (uint32_t)d[at + 3] << 24;
}
// The same for a number stored high byte first; 00 00 00 25 (hex) gives 37. ISO 9660 keeps many
// numbers in both orders, and the tests read each copy with the matching function.
uint32_t be32(const std::vector<uint8_t> &d, size_t at)
{
    return (uint32_t)d[at] << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

// Repeatable file contents: every byte is 7 more than the last, modulo 256, so seed 1 gives 1, 8,
// 15. Files with different seeds differ at every position, which shows up a file stored in
// another's place.
std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

// The root directory's records after "." and "..": name -> {lba, size}.
struct Entry { std::string name; uint32_t lba, size; };
// Walks the records by their length bytes and stops at the first zero. It therefore suits a root
// whose records all lie in one sector with a zero after the last. In a record the sector is at
// offset 2, the size at 10, the name's length at 32 and the name at 33.
std::vector<Entry> root_entries(const std::vector<uint8_t> &iso)
{
    std::vector<Entry> out;
    size_t at = DISC_ROOT_LBA * 2048;
    for (int n = 0; iso[at] != 0; n++) {
        const uint8_t len = iso[at];
        // The directory's own record and its parent's come first and have no readable name, so
        // they are counted but not returned.
        if (n >= 2)
            out.push_back({std::string((const char *)&iso[at + 33], iso[at + 32]), le32(iso, at + 2),
                           le32(iso, at + 10)});
        at += len;
    }
    return out;
}

}  // namespace

TEST(DiscBuild, VolumeStructuresWhereConsoleDiscsKeepThem)
{
    // Sector 0 leaves the placement to the writer. The boot file thus lands right after the WAD,
    // which fills sectors 37 to 39 because 5000 bytes need three sectors of 2048.
    std::vector<DiscFile> files = {
        {"SYSTEM.CNF", 23, bytes(68, 1)}, {"DEMO.WAD", 37, bytes(5000, 2)}, {"KLTV_506.13", 0, bytes(4096, 3)},
    };
    std::vector<uint8_t> iso, sub;
    std::string err;
    ASSERT_EQ(disc_build("TEST_DISC", files, &iso, &sub, &err), 0) << err;
    const uint32_t total = 37 + 3 + 2;   // the WAD's three sectors, then the boot file's two
    ASSERT_EQ(iso.size(), total * 2048u);
    // One submode byte for each 2048-byte sector, at the same index.
    ASSERT_EQ(sub.size(), total);
    const size_t pvd = 16 * 2048;
    EXPECT_EQ(iso[pvd], 1);
    EXPECT_EQ(memcmp(&iso[pvd + 1], "CD001", 5), 0);
    // Only the nine characters of the name are compared; the field itself is longer.
    EXPECT_EQ(std::string((const char *)&iso[pvd + 40], 9), "TEST_DISC");
    EXPECT_EQ(le32(iso, pvd + 80), total);
    EXPECT_EQ(be32(iso, pvd + 84), total);
    // The descriptor points to separate path tables for the two byte orders: the low-byte-first
    // one in sector 18, the high-byte-first one in sector 20.
    EXPECT_EQ(le32(iso, pvd + 140), 18u);
    EXPECT_EQ(be32(iso, pvd + 148), 20u);
    // The root's directory record is embedded at offset 156 of the descriptor, so its sector is at
    // 156 + 2 and its size at 156 + 10.
    EXPECT_EQ(le32(iso, pvd + 158), 22u);   // root extent
    EXPECT_EQ(le32(iso, pvd + 166), 2048u);
    EXPECT_EQ(iso[17 * 2048], 255);          // set terminator
    // The first row of each path table is the root, with its sector at offset 2 in that table's
    // own byte order.
    EXPECT_EQ(le32(iso, 18 * 2048 + 2), 22u);
    EXPECT_EQ(be32(iso, 20 * 2048 + 2), 22u);

    const std::vector<Entry> root = root_entries(iso);
    // The files were given in another order, and the writer adds the ";1" version to each name.
    ASSERT_EQ(root.size(), 3u);   // in name order
    EXPECT_EQ(root[0].name, "DEMO.WAD;1");
    EXPECT_EQ(root[0].lba, 37u);
    EXPECT_EQ(root[0].size, 5000u);
    EXPECT_EQ(root[1].name, "KLTV_506.13;1");
    EXPECT_EQ(root[1].lba, 40u);
    EXPECT_EQ(root[2].name, "SYSTEM.CNF;1");
    EXPECT_EQ(root[2].lba, 23u);
    EXPECT_EQ(memcmp(&iso[37 * 2048], files[1].data.data(), 5000), 0);
    EXPECT_EQ(iso[37 * 2048 + 5000], 0);     // the rest of the last sector is zero
    EXPECT_EQ(sub[39], CD_SUBMODE_LAST);     // a file's last sector ends the record
    EXPECT_EQ(sub[38], CD_SUBMODE_DATA);

    // Each 2048-byte sector becomes 2352 raw bytes. The data starts at 24, after 12 bytes of sync,
    // 4 of header and 8 of subheader.
    const std::vector<uint8_t> raw = disc_raw(iso, sub);
    ASSERT_EQ(raw.size(), total * 2352u);
    for (uint32_t s = 0; s < total; s++)
        ASSERT_EQ(memcmp(&raw[s * 2352 + 24], &iso[s * 2048], 2048), 0) << s;
    // The header counts from two seconds before sector 0 at 75 sectors a second: 37 + 150 = 187,
    // which is 2 seconds and 37 frames. The frame is stored in BCD, so it reads 0x37 and not 0x25.
    EXPECT_EQ(raw[37 * 2352 + 14], 0x37);    // 00:02:37 in the header
}

TEST(DiscBuild, RefusesBadLayouts)
{
    // In the overlap case 4097 bytes need three sectors, 30 to 32, and so run into the file fixed
    // at 32. Sector 22 holds the root directory. The long volume id has 33 characters, one more
    // than the field can hold.
    const struct { const char *what; std::vector<DiscFile> files; const char *volume; const char *msg; } cases[] = {
        {"overlap", {{"A.BIN", 30, bytes(4097, 0)}, {"B.BIN", 32, bytes(1, 0)}}, "V", "overlap"},
        {"inside the volume structures", {{"A.BIN", 22, bytes(1, 0)}}, "V", "sector 22"},
        {"lower case", {{"a.bin", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"no extension", {{"NOEXT", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"long stem", {{"TOOLONGNAME.BIN", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"two dots", {{"A.B.C", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"two directories deep", {{"DIR/SUB/A.BIN", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"lower-case directory", {{"dir/A.BIN", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"directory with a dot", {{"D.R/A.BIN", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"empty directory name", {{"/A.BIN", 0, bytes(1, 0)}}, "V", "bad file name"},
        {"same file twice in a directory", {{"S0/A.BIN", 0, bytes(1, 0)}, {"S0/A.BIN", 0, bytes(1, 0)}}, "V",
         "twice"},
        {"twice", {{"A.BIN", 0, bytes(1, 0)}, {"A.BIN", 0, bytes(1, 0)}}, "V", "twice"},
        {"empty volume id", {{"A.BIN", 0, bytes(1, 0)}}, "", "volume"},
        {"long volume id", {{"A.BIN", 0, bytes(1, 0)}}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", "volume"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> iso, sub;
        std::string err;
        EXPECT_EQ(disc_build(c.volume, c.files, &iso, &sub, &err), -1);
        // The message is checked along with the status, so a layout refused for some other reason
        // does not pass.
        EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    }
}

// Directories below the root: a record in the root, a sector each after the files with ".",
// ".." and their files, and a row each in both path tables after the root's.
TEST(DiscBuild, DirectoriesBelowTheRoot)
{
    // Files without a fixed sector are placed in the order given, not by name: B.BIN gets 24,
    // right after SYSTEM.CNF, and A.NSF starts at 25. Its 70000 bytes take 35 sectors, since 34
    // hold only 69632.
    std::vector<DiscFile> files = {
        {"SYSTEM.CNF", 23, bytes(68, 1)}, {"S1/B.BIN", 0, bytes(10, 2)}, {"S0/A.NSF", 0, bytes(70000, 3)},
        {"S0/C.BIN", 0, bytes(1, 4)},
    };
    std::vector<uint8_t> iso, sub;
    std::string err;
    ASSERT_EQ(disc_build("V", files, &iso, &sub, &err), 0) << err;
    // the files from 24 (B one sector, A 35, C one), then S0 and S1 in name order
    const uint32_t s0 = 24 + 1 + 35 + 1, s1 = s0 + 1;
    // That puts S0 at 61 and S1 at 62, so the image has 63 sectors.
    ASSERT_EQ(iso.size(), (s1 + 1) * 2048u);
    EXPECT_EQ(sub[s0], CD_SUBMODE_LAST);

    const std::vector<Entry> root = root_entries(iso);
    // Files inside directories are not listed in the root, and directory names carry no version.
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[0].name, "S0");
    EXPECT_EQ(root[0].lba, s0);
    EXPECT_EQ(root[1].name, "S1");
    EXPECT_EQ(root[2].name, "SYSTEM.CNF;1");
    // The records of the directory itself and of its parent take 34 bytes each, 33 plus a one-byte
    // name. The flags are at offset 25 of the third record, where 2 marks a directory.
    EXPECT_EQ(iso[DISC_ROOT_LBA * 2048 + 34 + 34 + 25], 2);   // S0's record is a directory's

    const size_t d = (size_t)s0 * 2048;
    EXPECT_EQ(le32(iso, d + 2), s0);                  // "."
    EXPECT_EQ(le32(iso, d + 34 + 2), (uint32_t)DISC_ROOT_LBA);   // ".."
    const size_t a = d + 68;
    EXPECT_EQ(std::string((const char *)&iso[a + 33], iso[a + 32]), "A.NSF;1");
    EXPECT_EQ(le32(iso, a + 2), 25u);
    EXPECT_EQ(le32(iso, a + 10), 70000u);
    EXPECT_EQ(memcmp(&iso[25 * 2048], files[2].data.data(), 70000), 0);
    // The next record is found through the length byte of this one, as a reader of the disc would
    // do it.
    const size_t c = a + iso[a];
    EXPECT_EQ(std::string((const char *)&iso[c + 33], iso[c + 32]), "C.BIN;1");

    const size_t pvd = 16 * 2048;
    // A row is 8 bytes plus the name, padded to an even length. The root's one-byte name and the
    // two-letter names all come to 10.
    EXPECT_EQ(le32(iso, pvd + 132), 10u + 10u + 10u);   // root, S0, S1
    // Sectors 18 and 19 hold the same low-byte-first table. S0's row starts after the root's 10
    // bytes: name length at 0, sector at 2, parent at 6, name at 8. S1's name is therefore at 10 +
    // 8.
    for (uint32_t t : {18u, 19u}) {
        const size_t row = t * 2048 + 10;
        EXPECT_EQ(iso[row], 2);
        EXPECT_EQ(le32(iso, row + 2), s0);
        EXPECT_EQ(iso[row + 6], 1);   // parent: the root
        EXPECT_EQ(std::string((const char *)&iso[row + 8], 2), "S0");
        EXPECT_EQ(std::string((const char *)&iso[row + 18], 2), "S1");
    }
    EXPECT_EQ(be32(iso, 20 * 2048 + 10 + 2), s0);
    // The parent's number has 16 bits, so in the high-byte-first table its 1 is in the second
    // byte, at offset 7 instead of 6.
    EXPECT_EQ(iso[20 * 2048 + 10 + 7], 1);
}

TEST(DiscBuild, SameInputSameImage)
{
    // One file placed by the writer and one at a fixed sector, so both ways of placement have to
    // be repeatable.
    std::vector<DiscFile> files = {{"A.BIN", 0, bytes(3000, 9)}, {"B.BIN", 40, bytes(10, 8)}};
    std::vector<uint8_t> iso1, sub1, iso2, sub2;
    std::string err;
    ASSERT_EQ(disc_build("V", files, &iso1, &sub1, &err), 0);
    ASSERT_EQ(disc_build("V", files, &iso2, &sub2, &err), 0);
    EXPECT_EQ(iso1, iso2);
    EXPECT_EQ(disc_raw(iso1, sub1), disc_raw(iso2, sub2));
}

TEST(Mkdisc, WritesImagesThatOtherToolsRead)
{
    const std::string dir = test_make_dir("mkdisc");
    test_write_file(dir + "/cnf", "BOOT = cdrom:\\MAIN.EXE;1\r\n");
    test_write_file(dir + "/wad", std::string(6000, 'w'));
    test_write_file(dir + "/exe", std::string(9000, 'x'));
    // A file argument is NAME=path, or NAME@sector=path to fix its place. The WAD's 6000 bytes
    // fill 37 to 39 and the program's 9000 fill 40 to 44, which leaves 45 for the bank.
    RunResult r = test_run({TD_MKDISC, "--volume", "T", "--bin", dir + "/t.bin", "--cue", dir + "/t.cue",
                            "--iso", dir + "/t.iso", "--file", "SYSTEM.CNF@23=" + dir + "/cnf",
                            "--file", "DEMO.WAD@37=" + dir + "/wad", "--file", "MAIN.EXE=" + dir + "/exe",
                            "--file", "S0/BANK.NSF=" + dir + "/cnf"},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The cue sheet names the image without its directory, so the pair can be moved together.
    EXPECT_EQ(test_read_file(dir + "/t.cue"),
              "FILE \"t.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // The sizes differ, but both images must have the same number of sectors.
    EXPECT_EQ(std::filesystem::file_size(dir + "/t.bin") / 2352, std::filesystem::file_size(dir + "/t.iso") / 2048);

    RunResult list = test_run({TD_ISOINFO, "-l", "-i", dir + "/t.iso"}, dir);
    ASSERT_EQ(list.exit_code, 0) << list.output;
    for (const char *line : {"[     23 00]  SYSTEM.CNF;1", "[     37 00]  DEMO.WAD;1", "[     40 00]  MAIN.EXE;1",
                             "Directory listing of /S0/", "[     45 00]  BANK.NSF;1"})
        EXPECT_NE(list.output.find(line), std::string::npos) << line << "\n" << list.output;
    RunResult bank = test_run({TD_ISOINFO, "-i", dir + "/t.iso", "-x", "/S0/BANK.NSF;1"}, dir);
    ASSERT_EQ(bank.exit_code, 0);
    EXPECT_EQ(bank.output, "BOOT = cdrom:\\MAIN.EXE;1\r\n");

    RunResult conv = test_run({TD_BCHUNK, dir + "/t.bin", dir + "/t.cue", dir + "/out"}, dir);
    ASSERT_EQ(conv.exit_code, 0) << conv.output;
    // bchunk strips the raw sectors back to 2048 bytes, which must give exactly the image written
    // directly. Comparing inside EXPECT_TRUE keeps the binary contents out of a failure message.
    EXPECT_TRUE(test_read_file(dir + "/out01.iso") == test_read_file(dir + "/t.iso"));
}

TEST(Mkdisc, CommandLineErrors)
{
    const std::string dir = test_make_dir("mkdisc-errors");
    test_write_file(dir + "/f", "data");
    const std::string f = "A.BIN=" + dir + "/f";
    // Status 2 means the command line itself is wrong. Status 1 means it was understood but the
    // work failed, as with an unreadable file or a sector inside the volume structures.
    const struct { const char *what; std::vector<std::string> args; int code; } cases[] = {
        {"no arguments", {}, 2},
        {"no files", {"--volume", "V", "--iso", dir + "/x.iso"}, 2},
        {"bin without cue", {"--volume", "V", "--bin", dir + "/x.bin", "--file", f}, 2},
        {"nothing to write", {"--volume", "V", "--file", f}, 2},
        {"unknown option", {"--volume", "V", "--iso", dir + "/x.iso", "--file", f, "--fast", "1"}, 2},
        {"bad sector", {"--volume", "V", "--iso", dir + "/x.iso", "--file", "A.BIN@2x=" + dir + "/f"}, 2},
        {"missing value", {"--volume"}, 2},
        {"unreadable file", {"--volume", "V", "--iso", dir + "/x.iso", "--file", "A.BIN=" + dir + "/none"}, 1},
        {"bad layout", {"--volume", "V", "--iso", dir + "/x.iso", "--file", "A.BIN@5=" + dir + "/f"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {TD_MKDISC};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = test_run(argv, dir);
        EXPECT_EQ(r.exit_code, c.code) << r.output;
        EXPECT_NE(r.output.find("mkdisc: "), std::string::npos) << r.output;
        // A failed run leaves no image behind. The cases share one directory, so a stray file
        // would make the later ones fail as well.
        EXPECT_FALSE(std::filesystem::exists(dir + "/x.iso"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/x.bin"));
    }
}
