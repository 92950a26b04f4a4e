// LIBCD over an in-memory raw image: commands, the read queue, read modes, GetlocP, the
// ISO 9660 lookup, the cue sheet, the spooler and the queue's blob.
#include "refcore/refx_cd.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds small disc images in memory and drives the CD library against them. Sectors carry a known
// byte pattern, so a byte that lands in a buffer can be traced back to its sector and offset. The
// fixture's open() installs an image and resets position and read mode; a test then queues reads
// with CdRead and lets CdReadSync work through them, or starts the spooler and waits for its
// callbacks. Hooks and callbacks have no context argument, so they report through file-level
// statics, which outlive a test and must be set before each use.
constexpr int RAW = CD_RAW_SECTOR_BYTES;

// Puts the tens in the high nibble and the units in the low one: 74 gives 0x74. Good for 0 to 99;
// 100 would give 0xA0, which is no BCD number.
uint8_t bcd(int v)
{
    return (uint8_t)((v / 10) << 4 | (v % 10));
}
// The cast wraps modulo 256. As 7 is odd, one offset holds a different value in each of 256
// consecutive sectors; sector 331 repeats sector 75. At offset 24, sector 75 gives 37 and sector
// 150 gives 50, the stamps the spooler tests look for.
uint8_t pattern(int sector, int i)
{
    return (uint8_t)(sector * 7 + i);
}

// frames raw sectors; every byte is pattern(sector, offset) except the header's BCD address.
std::vector<uint8_t> raw_image(int frames)
{
    std::vector<uint8_t> img((size_t)frames * RAW);
    for (int s = 0; s < frames; s++) {
        uint8_t *p = &img[(size_t)s * RAW];
        for (int i = 0; i < RAW; i++)
            p[i] = pattern(s, i);
        // Disc addresses run at 75 frames a second and sector 0 stands at 00:02:00, hence the 150.
        // Sector 99 gives n = 249, so minute 0, second 3, frame 24.
        const int n = s + 150;
        p[12] = bcd(n / 4500), p[13] = bcd(n / 75 % 60), p[14] = bcd(n % 75);
    }
    return img;
}

// Appends one ISO 9660 directory record at *at and moves *at past it, so successive calls lay
// records end to end. The caller zeroes the sector first: the zero length byte after the last
// record is what ends the list.
void put_record(uint8_t *data, int *at, const char *id, uint32_t extent, uint32_t size, int dir)
{
    // The identifiers "\0" (the directory itself) and "\1" (its parent) are one byte long, but
    // strlen would give 0 for the first, so both are picked out here.
    const int id_len = id[0] <= 1 && id[1] == 0 ? 1 : (int)strlen(id);
    // 33 fixed bytes plus the identifier, padded to an even length: "DATA" takes 37, padded to 38,
    // and "SYSTEM.CNF;1" takes 45, padded to 46.
    const int len = 33 + id_len + ((33 + id_len) & 1);
    uint8_t *r = data + *at;
    memset(r, 0, (size_t)len);
    r[0] = (uint8_t)len;
    // ISO 9660 stores these numbers twice, little-endian then big-endian. The memcpy fills the
    // first copy, in the host's byte order, and leaves the second zero.
    memcpy(r + 2, &extent, 4);
    memcpy(r + 10, &size, 4);
    r[25] = dir ? 0x02 : 0;
    r[32] = (uint8_t)id_len;
    memcpy(r + 33, id, (size_t)id_len);
    *at += len;
}

// A raw image with an ISO 9660 root at sector 22: SYSTEM.CNF;1 at sector 24 and DATA\A.BIN;1
// at sector 26 (DATA's directory at sector 25).
std::vector<uint8_t> iso_image()
{
    // Sector 16, where a volume descriptor would stand, keeps its pattern bytes, so the lookup has
    // to reach the root at sector 22 without one.
    std::vector<uint8_t> img = raw_image(40);
    for (int s : {22, 25})
        memset(&img[(size_t)s * RAW + 24], 0, 2048);
    // User data starts 24 bytes into a raw sector, after sync, header and subheader. The records
    // land at offsets 0, 34, 68 and 106, which the malformed-record test relies on when it patches
    // the first one.
    uint8_t *root = &img[22 * RAW + 24];
    int at = 0;
    put_record(root, &at, "\0", 22, 2048, 1);
    put_record(root, &at, "\1", 22, 2048, 1);
    put_record(root, &at, "DATA", 25, 2048, 1);
    put_record(root, &at, "SYSTEM.CNF;1", 24, 68, 0);
    uint8_t *dir = &img[25 * RAW + 24];
    at = 0;
    put_record(dir, &at, "\0", 25, 2048, 1);
    put_record(dir, &at, "A.BIN;1", 26, 5000, 0);
    return img;
}

// Holds the image as a member, so the bytes handed over by pointer stay alive through the test
// body and TearDown. TearDown shuts the library down before it takes away the observer and the
// guest memory.
class RefxCd : public ::testing::Test {
  protected:
    std::vector<uint8_t> img;
    // Replaces the current image and leaves the position at sector 0 with read mode 0.
    // sector_bytes is RAW for full sectors, or 2048 for images that hold user bytes alone.
    void open(std::vector<uint8_t> image, int sector_bytes = RAW)
    {
        img = std::move(image);
        RefX_CDFS_Init_Mem(img.data(), img.size(), 0, sector_bytes);
        ASSERT_EQ(CdInit(), 1);
        const uint8_t loc[3] = {0x00, 0x02, 0x00};
        ASSERT_EQ(CdControlB(2, loc), 1); // read mode 0, image at sector 0
    }
    void TearDown() override
    {
        RefX_CD_Shutdown();
        RefX_CDFS_SetReadObserver(nullptr);
        RefX_CD_SetGuestMemory(nullptr, 0, 0);
    }
};

// Read mode 1 delivers 2336 bytes a sector, 2352 less the 16 of sync and header; read mode 0
// delivers the 2048 user bytes from offset 24. The same sector is read after each kind of Setloc
// to tell the two modes apart.
TEST_F(RefxCd, SetlocMovesTheImageAndOnlyControlBResetsTheReadMode)
{
    open(raw_image(50));
    const uint8_t loc10[3] = {0x00, 0x02, 0x10};
    CdControlF(17, nullptr); // GetlocP: read mode 1
    ASSERT_EQ(CdControl(2, loc10), 1);
    EXPECT_EQ(RefX_CD_LocToSector(nullptr), 10);
    std::vector<uint8_t> buf(2336);
    ASSERT_EQ(CdRead(1, buf.data(), 0), 1);
    ASSERT_EQ(CdReadSync(0, nullptr), 0);
    // Still read mode 1: 2336 bytes from byte 16 of the raw sector.
    for (int i = 0; i < 2336; i++)
        ASSERT_EQ(buf[i], pattern(10, 16 + i)) << i;
    ASSERT_EQ(CdControlB(2, loc10), 1);
    // Refilled so that the end of the copy shows: a 2336-byte read would leave pattern(10, 2064) =
    // 0x56 at buf[2048] instead of 0xEE.
    buf.assign(2336, 0xEE);
    ASSERT_EQ(CdRead(1, buf.data(), 0), 1);
    ASSERT_EQ(CdReadSync(0, nullptr), 0);
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(buf[i], pattern(10, 24 + i)) << i;
    EXPECT_EQ(buf[2048], 0xEE);
}

// Each call in mode 1 handles one sector and returns how many are left: 2, 1, 0 for a read of
// three. With nothing queued it returns -1, both before the first read and after the last sector.
// Byte 5 of a sector's user data is raw offset 29.
TEST_F(RefxCd, ReadSyncInModeOneStepsSectorBySector)
{
    open(raw_image(10));
    std::vector<uint8_t> buf(3 * 2048);
    EXPECT_EQ(CdReadSync(1, nullptr), -1);
    ASSERT_EQ(CdRead(3, buf.data(), 0), 1);
    EXPECT_EQ(CdReadSync(1, nullptr), 2);
    EXPECT_EQ(CdReadSync(1, nullptr), 1);
    EXPECT_EQ(CdReadSync(1, nullptr), 0);
    EXPECT_EQ(CdReadSync(1, nullptr), -1);
    for (int s = 0; s < 3; s++)
        EXPECT_EQ(buf[(size_t)s * 2048 + 5], pattern(s, 29));
}

// No sync runs in between, so each accepted read keeps its slot and the one after CD_QUEUE_SLOTS
// is refused with 0.
TEST_F(RefxCd, QueueHoldsAHundredAndTwentyEightReads)
{
    open(raw_image(4));
    uint8_t buf[2048];
    for (int i = 0; i < CD_QUEUE_SLOTS; i++)
        ASSERT_EQ(CdRead(1, buf, 0), 1) << i;
    EXPECT_EQ(CdRead(1, buf, 0), 0);
    EXPECT_EQ(CdRead(0, buf, 0), 0);
}

// Starts at sector 2, the last of three, and asks for two. Running off the end counts as success
// and gives zeros, unlike a sector that a hook reports as lost, which fails the read with -1. The
// 0xEE fill shows that the zeros are really written.
TEST_F(RefxCd, ReadPastTheImageEndCopiesOnlyWhatItHolds)
{
    open(raw_image(3));
    const uint8_t loc2[3] = {0x00, 0x02, 0x02};
    ASSERT_EQ(CdControlB(6, loc2), 1);
    std::vector<uint8_t> buf(2 * 2048, 0xEE);
    ASSERT_EQ(CdRead(2, buf.data(), 0), 1);
    ASSERT_EQ(CdReadSync(0, nullptr), 0);
    EXPECT_EQ(buf[0], pattern(2, 24));
    EXPECT_EQ(buf[2048], 0); // nothing beyond the image: the sector reads as zeros
}

// Position bytes are BCD, so 0x20, 0x40 and 0x60 are frames 20, 40 and 60 of second 2. Three steps
// stay below 75 frames and need no carry into the seconds. After the Pause, mode 1 still returns 2
// while mode 0 returns 0.
TEST_F(RefxCd, GetlocPReportsTwentySectorsFurtherEachSync)
{
    open(raw_image(1000));
    const uint8_t loc[3] = {0x00, 0x02, 0x00};
    ASSERT_EQ(CdControlB(27, loc), 1);
    CdControlF(17, nullptr);
    const uint8_t want[][3] = {{0x00, 0x02, 0x20}, {0x00, 0x02, 0x40}, {0x00, 0x02, 0x60}};
    for (const auto &w : want) {
        uint8_t r[8] = {};
        EXPECT_EQ(CdSync(1, r), 2);
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1], 1);
        EXPECT_EQ(memcmp(r + 2, w, 3), 0);
    }
    CdControl(9, nullptr);
    uint8_t r[8] = {};
    EXPECT_EQ(CdSync(1, r), 2);
    EXPECT_EQ(CdSync(0, r), 0);
}

// With 100 sectors the last one is 99 + 150 = 249 frames, that is 00:03:24. Frame 0x75 would work
// out as sector 75 and frame 0x0A as sector 10, both inside the image, so those two are refused
// for their digits and not for where they point.
TEST_F(RefxCd, PositionsOutsideTheDiscAreRefused)
{
    open(raw_image(100));
    const struct {
        const char *what;
        uint8_t loc[3];
        int ok;
    } cases[] = {
        {"00:02:00, the first sector", {0x00, 0x02, 0x00}, 1},
        {"the last sector", {0x00, 0x03, 0x24}, 1},
        {"one past the image", {0x00, 0x03, 0x25}, 0},
        {"00:01:74, before the first", {0x00, 0x01, 0x74}, 0},
        {"00:00:00", {0x00, 0x00, 0x00}, 0},
        {"a frame digit above 9", {0x00, 0x02, 0x0A}, 0},
        {"frame 75", {0x00, 0x02, 0x75}, 0},
        {"second 60", {0x00, 0x60, 0x00}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from sector 5. An accepted case before it has moved the image,
        // and the check for refused ones needs a known place to compare with.
        const uint8_t home[3] = {0x00, 0x02, 0x05};
        ASSERT_EQ(CdControl(2, home), 1);
        EXPECT_EQ(CdControl(2, c.loc), c.ok);
        EXPECT_EQ(CdControlB(2, c.loc), c.ok);
        EXPECT_EQ(CdControl(27, c.loc), c.ok);
        if (!c.ok) {
            EXPECT_EQ(RefX_CD_LocToSector(nullptr), 5) << "the image did not move";
        }
    }
}

// The parameterless commands the game sends through CdControl (Setfilter among them, for the XA
// stream) are taken without an error line and leave the image where it was.
TEST_F(RefxCd, ParameterlessCommandsAreTakenQuietly)
{
    open(raw_image(100));
    const uint8_t home[3] = {0x00, 0x02, 0x05};
    ASSERT_EQ(CdControl(2, home), 1);
    const uint8_t filter[2] = {1, 0};
    const struct {
        const char *what;
        uint8_t command;
        const uint8_t *param;
    } cases[] = {
        {"Nop", 1, nullptr},      {"Standby", 7, nullptr}, {"Stop", 8, nullptr},
        {"Pause", 9, nullptr},    {"Mute", 11, nullptr},   {"Demute", 12, nullptr},
        {"Setfilter", 13, filter}, {"Setmode", 14, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Captured anew for each command, so an error line is pinned to the command that wrote it.
        testing::internal::CaptureStdout(); // RefCore's log goes to standard output
        EXPECT_EQ(CdControl(c.command, c.param), 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Unhandled"), std::string::npos) << out;
        EXPECT_EQ(CdLastCom(), c.command);
        EXPECT_EQ(RefX_CD_LocToSector(nullptr), 5) << "the image did not move";
    }
}

// CdInit succeeds with no image, yet commands return 0, even Nop, which needs no position. A
// refused command is still recorded as the last one. The test does without open(), because that
// expects its Setloc to succeed.
TEST_F(RefxCd, CommandsWithoutAnImage)
{
    RefX_CDFS_Init_Mem(nullptr, 0, 0, 0);
    ASSERT_EQ(CdInit(), 1);
    const uint8_t loc[3] = {0x00, 0x02, 0x00};
    EXPECT_EQ(CdControl(2, loc), 0);
    EXPECT_EQ(CdControl(1, nullptr), 0);
    EXPECT_EQ(CdLastCom(), 1);
    CdlFILE f;
    EXPECT_EQ(CdSearchFile(&f, "\\SYSTEM.CNF;1"), nullptr);
}

static std::vector<int64_t> s_observed;
static int s_fail_reads;
// Stores the four arguments in a row, so comparing the whole vector checks the number of calls
// along with their values. s_fail_reads makes it refuse the read.
static int observe(int64_t offset, int64_t end, uint64_t count, uint64_t reserved)
{
    s_observed.insert(s_observed.end(), {offset, end, (int64_t)count, (int64_t)reserved});
    return s_fail_reads ? -1 : 0;
}

TEST_F(RefxCd, ObserverSeesEachReadBeforeItIsCopied)
{
    open(raw_image(4));
    RefX_CDFS_SetReadObserver(observe);
    s_observed.clear();
    const uint8_t loc3[3] = {0x00, 0x02, 0x03};
    ASSERT_EQ(CdControlB(6, loc3), 1);
    uint8_t buf[2048];
    ASSERT_EQ(CdRead(1, buf, 0), 1);
    ASSERT_EQ(CdReadSync(0, nullptr), 0);
    // Exactly one call since the clear: the seek in CdControlB read nothing, and the sector was
    // fetched whole, bytes 7056 to 9408, although 2048 of them are wanted.
    EXPECT_EQ(s_observed, (std::vector<int64_t>{3 * RAW, 4 * RAW, RAW, 0}));
    // Cut at the image end: whole elements read.
    uint8_t big[2 * RAW];
    // RefX_CDFS_Read counts whole elements, as fread does: two raw sectors asked for at the last
    // one give 1. Seeks outside the image return -1 and leave the cursor, so Tell still gives the
    // image end.
    CdImage *im = RefX_CD_Image();
    ASSERT_EQ(RefX_CDFS_Seek(im, 3 * RAW, SEEK_SET), 0);
    EXPECT_EQ(RefX_CDFS_Read(big, RAW, 2, im), 1u);
    EXPECT_EQ(RefX_CDFS_Read(big, 1, 1, im), 0u);
    EXPECT_EQ(RefX_CDFS_Seek(im, 1, SEEK_END), -1);
    EXPECT_EQ(RefX_CDFS_Seek(im, -1, SEEK_SET), -1);
    EXPECT_EQ(RefX_CDFS_Tell(im), 4 * RAW);
    // A read the observer fails copies nothing and leaves the position.
    s_fail_reads = 1;
    ASSERT_EQ(RefX_CDFS_Seek(im, RAW, SEEK_SET), 0);
    memset(big, 0xEE, sizeof big);
    EXPECT_EQ(RefX_CDFS_Read(big, RAW, 1, im), 0u);
    EXPECT_EQ(big[0], 0xEE);
    EXPECT_EQ(RefX_CDFS_Tell(im), RAW);
    EXPECT_EQ(RefX_CDFS_ReadAt(im, 0, big, RAW), 0u);
    EXPECT_EQ(big[0], 0xEE);
    s_fail_reads = 0;
    // RefX_CDFS_ReadAt takes its own offset and returns bytes, where RefX_CDFS_Read returns
    // elements.
    EXPECT_EQ(RefX_CDFS_ReadAt(im, 0, big, RAW), (uint64_t)RAW);
}

// A sector the image no longer holds, told by either hook: the observer before the copy, or
// the copy check after it (the image was cut while the bytes were copied).
static int64_t s_lost_from = INT64_MAX;
static int s_check_calls;
// end is exclusive, so a read that stops exactly at s_lost_from passes. With INT64_MAX nothing is
// lost.
static int lost_observer(int64_t, int64_t end, uint64_t, uint64_t)
{
    return end > s_lost_from ? -1 : 0;
}
// Applies the same limit as lost_observer but is called after the bytes were copied. It counts its
// calls, including those it fails.
static int lost_copy(int64_t, int64_t end)
{
    s_check_calls++;
    return end > s_lost_from ? -1 : 0;
}

// Reads sectors 5 to 7 with the loss inside sector 6: 5 must land, 6 must fail, and 7 must not be
// delivered after it. The copy check speaks up after a copy, so an untouched 0xEE means the bytes
// may not go to the caller's buffer before that check has passed.
TEST_F(RefxCd, ALostSectorFailsTheReadAndNeverLands)
{
    const struct {
        const char *what;
        int by_copy_check;
        int sector_bytes;
        int sync_mode;
    } cases[] = {
        {"observer, raw image", 0, RAW, 0},
        {"copy check, raw image", 1, RAW, 0},
        {"copy check, plain image", 1, 2048, 0},
        {"observer, plain image, sector by sector", 0, 2048, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = raw_image(12);
        if (c.sector_bytes == 2048) {
            std::vector<uint8_t> plain(12 * 2048);
            for (int s = 0; s < 12; s++)
                memcpy(&plain[(size_t)s * 2048], &image[(size_t)s * RAW + 24], 2048);
            image = plain;
        }
        open(image, c.sector_bytes);
        RefX_CDFS_SetReadObserver(c.by_copy_check ? nullptr : lost_observer);
        RefX_CDFS_SetCopyCheck(c.by_copy_check ? lost_copy : nullptr);
        // Sector 5 ends at 6 * sector_bytes and stays below the limit; sector 6 ends one sector
        // later and crosses it.
        s_lost_from = (int64_t)6 * c.sector_bytes + 100; // inside sector 6
        const uint8_t loc5[3] = {0x00, 0x02, 0x05};
        ASSERT_EQ(CdControlB(2, loc5), 1);
        std::vector<uint8_t> buf(3 * 2048, 0xEE);
        ASSERT_EQ(CdRead(3, buf.data(), 0), 1);
        // Stepping shows the good sector by itself, with two left, before the failure. In mode 0 a
        // single call covers the request and returns -1 for the whole of it.
        if (c.sync_mode == 1) {
            EXPECT_EQ(CdReadSync(1, nullptr), 2);
        }
        EXPECT_EQ(CdReadSync(c.sync_mode, nullptr), -1);
        EXPECT_EQ(buf[0], pattern(5, 24)) << "the sector before the loss landed";
        for (size_t i = 2048; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " of a lost or later sector landed";
        EXPECT_EQ(CdReadSync(0, nullptr), -1) << "the failed request no longer pends";
        // What the image still holds reads on.
        ASSERT_EQ(CdControlB(2, loc5), 1);
        ASSERT_EQ(CdRead(1, buf.data(), 0), 1);
        EXPECT_EQ(CdReadSync(0, nullptr), 0);
        EXPECT_EQ(buf[100], pattern(5, 124));
        RefX_CDFS_SetReadObserver(nullptr);
        RefX_CDFS_SetCopyCheck(nullptr);
    }
    s_lost_from = INT64_MAX;
}

// The limit lies one byte into sector 2, so reads ending at or before 2 * RAW pass. The ReadAt of
// sectors 1 and 2 together returns 0 and not the half that was good. Four reads make four checks,
// failed ones included.
TEST_F(RefxCd, CopyCheckFailsAReadAfterItsCopy)
{
    open(raw_image(4));
    RefX_CDFS_SetCopyCheck(lost_copy);
    s_lost_from = 2 * RAW + 1;
    s_check_calls = 0;
    CdImage *im = RefX_CD_Image();
    std::vector<uint8_t> buf(2 * RAW);
    ASSERT_EQ(RefX_CDFS_Seek(im, RAW, SEEK_SET), 0);
    EXPECT_EQ(RefX_CDFS_Read(buf.data(), RAW, 1, im), 1u);
    EXPECT_EQ(RefX_CDFS_Read(buf.data(), RAW, 1, im), 0u) << "the lost sector";
    EXPECT_EQ(RefX_CDFS_Tell(im), 2 * RAW) << "a failed read leaves the cursor";
    EXPECT_EQ(RefX_CDFS_ReadAt(im, 0, buf.data(), RAW), (uint64_t)RAW);
    EXPECT_EQ(RefX_CDFS_ReadAt(im, RAW, buf.data(), 2 * RAW), 0u);
    EXPECT_EQ(s_check_calls, 4);
    // A lost directory sector finds nothing rather than reading zeros.
    open(iso_image());
    RefX_CDFS_SetCopyCheck(lost_copy);
    // Sector 22 is the root directory. Its bytes are still intact in memory, so the copy check
    // alone makes the lookup fail.
    s_lost_from = 22 * RAW + 1;
    CdlFILE f;
    EXPECT_EQ(CdSearchFile(&f, "\\SYSTEM.CNF;1"), nullptr);
    RefX_CDFS_SetCopyCheck(nullptr);
    s_lost_from = INT64_MAX;
}

// An image file cut after it was opened: a sector it no longer holds fails the read; one it
// still holds reads.
TEST_F(RefxCd, ACutImageFileFailsTheReadsOfWhatItLost)
{
    const std::vector<uint8_t> image = raw_image(10);
    char path[] = "/tmp/refx_cd_cut_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so fclose closes both. It must come before the library
    // opens the path, or buffered bytes could be missing from the file.
    FILE *f = fdopen(fd, "wb");
    ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
    fclose(f);
    // Passing null first leaves no in-memory image set when the path is given.
    RefX_CDFS_Init_Mem(nullptr, 0, 0, RAW);
    RefX_CDFS_Init(path, 0, RAW);
    ASSERT_EQ(CdInit(), 1);
    ASSERT_EQ(RefX_CD_FrameCount(), 10);
    // Sectors 0 to 6 stay whole and sector 7 keeps 100 bytes. Setloc to sector 7 still succeeds
    // after the cut; the loss comes to light when the read is carried out.
    std::filesystem::resize_file(path, 7 * RAW + 100);
    const uint8_t loc6[3] = {0x00, 0x02, 0x06}, loc7[3] = {0x00, 0x02, 0x07};
    std::vector<uint8_t> buf(2048, 0xEE);
    ASSERT_EQ(CdControlB(2, loc7), 1);
    ASSERT_EQ(CdRead(1, buf.data(), 0), 1);
    EXPECT_EQ(CdReadSync(0, nullptr), -1);
    EXPECT_EQ(buf[0], 0xEE);
    ASSERT_EQ(CdControlB(2, loc6), 1);
    ASSERT_EQ(CdRead(1, buf.data(), 0), 1);
    EXPECT_EQ(CdReadSync(0, nullptr), 0);
    EXPECT_EQ(buf[0], pattern(6, 24));
    std::filesystem::remove(path);
}

// The leading backslash may be left out, but the version suffix ";1" is part of the name. DATA
// works as a step in a path and yet is not found when asked for as a file.
TEST_F(RefxCd, SearchFileFindsFilesAndDirectories)
{
    open(iso_image());
    const struct {
        const char *path;
        int found;
        uint32_t size;
        int sector;
        const char *name;
    } cases[] = {
        {"\\SYSTEM.CNF;1", 1, 68, 24, "SYSTEM.CNF;1"},
        {"SYSTEM.CNF;1", 1, 68, 24, "SYSTEM.CNF;1"},
        {"\\DATA\\A.BIN;1", 1, 5000, 26, "A.BIN;1"},
        {"\\SYSTEM.CNF", 0, 0, 0, ""},
        {"\\DATA", 0, 0, 0, ""},
        {"\\NONE\\A.BIN;1", 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        CdlFILE f;
        CdlFILE *got = CdSearchFile(&f, c.path);
        ASSERT_EQ(got != nullptr, c.found != 0);
        if (!got) continue;
        EXPECT_STREQ(f.name, c.name);
        EXPECT_EQ(f.size, c.size);
        // Goes through CdIntToPos so that the comparison is in BCD: sector 24 is 00:02:24.
        CdlLOC want;
        CdIntToPos(c.sector, &want);
        EXPECT_EQ(f.pos.minute, want.minute);
        EXPECT_EQ(f.pos.second, want.second);
        EXPECT_EQ(f.pos.sector, want.sector);
    }
}

// A plain image (the user bytes of each sector only, as an .iso holds them) reads as the raw
// one does: its files are found at their sectors, and its sectors arrive as data sectors with
// their own address.
TEST_F(RefxCd, PlainImageReadsAsDataSectors)
{
    const std::vector<uint8_t> raw = iso_image();
    const int frames = (int)(raw.size() / RAW);
    std::vector<uint8_t> plain((size_t)frames * 2048);
    // Keeps the 2048 user bytes from offset 24 and drops the header with its address, so the
    // library has to make one up for each sector.
    for (int s = 0; s < frames; s++)
        memcpy(&plain[(size_t)s * 2048], &raw[(size_t)s * RAW + 24], 2048);
    open(plain, 2048);
    EXPECT_EQ(RefX_CD_FrameCount(), frames);
    CdlFILE f;
    ASSERT_NE(CdSearchFile(&f, "\\DATA\\A.BIN;1"), nullptr);
    EXPECT_EQ(f.size, 5000u);
    EXPECT_EQ(CdPosToInt(&f.pos), 26) << "the position comes from the made sector's header";

    const uint8_t loc30[3] = {0x00, 0x02, 0x30};
    ASSERT_EQ(CdControlB(2, loc30), 1);
    std::vector<uint8_t> buf(2 * 2048);
    ASSERT_EQ(CdRead(2, buf.data(), 0), 1);
    ASSERT_EQ(CdReadSync(0, nullptr), 0);
    EXPECT_EQ(memcmp(buf.data(), &plain[30 * 2048], buf.size()), 0);

    // Read mode 1 sees the subheader of a data sector, then the user bytes.
    CdControlF(17, nullptr);
    ASSERT_EQ(CdControl(2, loc30), 1);
    std::vector<uint8_t> whole(2336, 0xEE);
    ASSERT_EQ(CdRead(1, whole.data(), 0), 1);
    ASSERT_EQ(CdReadSync(0, nullptr), 0);
    // A subheader is stored twice, four bytes each. 0x08 in the submode byte marks a data sector.
    const uint8_t subheader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
    EXPECT_EQ(memcmp(whole.data(), subheader, 8), 0);
    EXPECT_EQ(memcmp(whole.data() + 8, &plain[30 * 2048], 2048), 0);
    EXPECT_EQ(whole[8 + 2048], 0) << "no EDC or ECC is made up";
}

// Each case damages the root's first record while SYSTEM.CNF;1, at offset 106, stays intact.
// Finding nothing therefore means the walk gave up, or jumped past, and did not pick up again at a
// later record. Offset 0 is the record length, 34 here, and offset 32 the identifier length.
TEST_F(RefxCd, SearchFileStopsAtMalformedRecords)
{
    const std::vector<uint8_t> image = iso_image();
    const struct {
        const char *what;
        int offset;
        uint8_t value;
    } cases[] = {
        {"a length that jumps over the other records", 0, 0xFF},
        {"an identifier longer than its record", 32, 0xF0},
        {"a record too short for its fields", 0, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = image;
        bad[22 * RAW + 24 + c.offset] = c.value;
        open(bad);
        CdlFILE f;
        EXPECT_EQ(CdSearchFile(&f, "\\SYSTEM.CNF;1"), nullptr);
    }
}

// The result is 1 for a parsed sheet, 0 for text that does not begin with FILE, and -1 for a FILE
// sheet that is incomplete or out of range. The outputs are compared for result 1 alone.
TEST(RefxCdCue, ParsesTheSheetsFirstFileAndTrack)
{
    const struct {
        const char *what, *text;
        int rc;
        const char *name;
        int track, mode, size;
    } cases[] = {
        {"quoted name", "FILE \"GAME.BIN\" BINARY\n  TRACK 01 MODE2/2352\n", 1, "GAME.BIN", 1, 2,
         2352},
        {"bare name", "FILE game.bin BINARY\r\nTRACK 02 MODE1/2048\r\n", 1, "game.bin", 2, 1, 2048},
        {"not a FILE sheet", "REM x\nFILE a.bin BINARY\n", 0, "", 0, 0, 0},
        {"no track", "FILE a.bin BINARY\n", -1, "", 0, 0, 0},
        {"no mode", "FILE a.bin BINARY TRACK 01", -1, "", 0, 0, 0},
        {"sector size above a raw sector", "FILE a.bin BINARY TRACK 01 MODE2/4096", -1, "", 0, 0,
         0},
        {"sector size 0", "FILE a.bin BINARY TRACK 01 MODE2/0000", -1, "", 0, 0, 0},
        {"track 0", "FILE a.bin BINARY TRACK 00 MODE2/2352", -1, "", 0, 0, 0},
        {"empty name", "FILE \"\" BINARY TRACK 01 MODE2/2352", -1, "", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char name[64] = "";
        int track = 0, mode = 0, size = 0;
        EXPECT_EQ(
            RefX_CD_ParseCueText(c.text, strlen(c.text), name, sizeof name, &track, &mode, &size),
            c.rc);
        if (c.rc != 1) continue;
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(track, c.track);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(size, c.size);
    }
    // A name that does not fit its buffer fails the parse instead of being cut short.
    char tiny[4];
    int t, m, s;
    const char *text = "FILE LONGNAME.BIN BINARY TRACK 01 MODE2/2352";
    EXPECT_EQ(RefX_CD_ParseCueText(text, strlen(text), tiny, sizeof tiny, &t, &m, &s), -1);
}

// The callbacks run on the spooler's thread while the test polls, hence the atomics. -1 in
// s_first_stamp means no sector yet, as stamps are bytes from 0 to 255.
static std::atomic<int> s_sectors;
static std::atomic<int> s_syncs;
static std::atomic<int> s_first_stamp{-1};
static std::atomic<int> s_hold;
// Takes two words, 8 bytes, of the sector and keeps the first byte seen. The stamp is stored
// before the count goes up, so a test that sees a count also finds the stamp. While s_hold is set
// the callback does not return, which keeps the stream busy.
static void spool_ready(int status, uint8_t *)
{
    uint8_t data[8];
    CdGetSector(data, 2);
    if (s_first_stamp.load() < 0) s_first_stamp.store(data[0]);
    s_sectors++;
    while (s_hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
static void spool_sync(void)
{
    s_syncs++;
}

TEST_F(RefxCd, SpoolerStreamsFromTheReadSSectorUntilPaused)
{
    open(raw_image(400));
    s_sectors = 0, s_syncs = 0, s_first_stamp = -1, s_hold = 1;
    CdReadyCallback(spool_ready);
    CdSyncCallback(spool_sync);
    const uint8_t loc[3] = {0x00, 0x03, 0x00}; // sector 75
    EXPECT_EQ(CdControlF(27, loc), 0);
    while (s_sectors.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CdlFILE f;
    EXPECT_EQ(CdSearchFile(&f, "\\SYSTEM.CNF;1"), nullptr) << "refused while streaming";
    // Has to be released before waiting for more sectors, as the callback is still held inside the
    // first one.
    s_hold = 0;
    while (s_sectors.load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CdControlF(9, nullptr);
    RefX_CD_Shutdown();
    EXPECT_EQ(s_first_stamp.load(), pattern(75, 24));
    EXPECT_GE(s_syncs.load(), 5);
    CdReadyCallback(nullptr);
    CdSyncCallback(nullptr);
}

// A streamed sector the image lost reaches the ready callback as the disc error, never as
// data, and the stream ends there.
static std::mutex s_status_m;
// Guarded by s_status_m: the spooler's thread appends while the stream runs.
static std::vector<int> s_statuses;
static void status_ready(int status, uint8_t *)
{
    std::lock_guard<std::mutex> l(s_status_m);
    s_statuses.push_back(status);
}

TEST_F(RefxCd, SpoolerReportsALostSectorAndStops)
{
    open(raw_image(400));
    RefX_CDFS_SetReadObserver(lost_observer);
    // Sector 77 ends exactly at 78 * RAW and passes, so 75, 76 and 77 arrive with status 1 before
    // the error. The variable is not atomic, so it is set before the stream starts and restored
    // after the shutdown.
    s_lost_from = (int64_t)78 * RAW + 1; // sector 78 is lost
    s_statuses.clear();
    CdReadyCallback(status_ready);
    _eCdControlF_ReadS(75);
    uint32_t words[CD_POSITION_WORDS] = {};
    // Polls for the end of the stream, which word 5 shows as 1, for about five seconds at most.
    for (int i = 0; i < 5000; i++) {
        RefX_CD_PositionWords(words);
        if (words[5] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(words[5], 1u) << "the stream did not end";
    RefX_CD_Shutdown();
    {
        std::lock_guard<std::mutex> l(s_status_m);
        EXPECT_EQ(s_statuses, (std::vector<int>{1, 1, 1, CD_DISK_ERROR}));
    }
    CdReadyCallback(nullptr);
    s_lost_from = INT64_MAX;
}

// The game stops its ready callback and starts a new stream just as the spooler's loop ends: the
// new ReadS finds the thread still running and leaves its command for it, which the thread takes
// up instead of ending without it.
static std::atomic<int> s_first_sectors, s_restart_sectors, s_restart_stamp{-1}, s_hook_runs;
static void first_ready(int, uint8_t *)
{
    s_first_sectors++;
    CdReadyCallback(nullptr); // the next step finds no callback and the loop ends
}
// Removes itself after one sector as first_ready does, so the second stream ends with a count of
// exactly 1.
static void restart_ready(int, uint8_t *)
{
    uint8_t data[8];
    CdGetSector(data, 2);
    if (s_restart_stamp.load() < 0) s_restart_stamp.store(data[0]);
    s_restart_sectors++;
    CdReadyCallback(nullptr);
}
// Acts on the first run alone; the second stream's end calls it again and must not start a third.
// The callback goes in before the ReadS, because a loop that finds none ends at once.
static void restart_at_the_end(void)
{
    if (s_hook_runs++ != 0) return;
    CdReadyCallback(restart_ready);
    _eCdControlF_ReadS(150);
}

TEST_F(RefxCd, ReadSWhileTheSpoolerEndsIsNotLost)
{
    open(raw_image(400));
    s_first_sectors = 0, s_restart_sectors = 0, s_restart_stamp = -1, s_hook_runs = 0;
    RefX_CD_SetSpoolerEndingHookForTest(restart_at_the_end);
    CdReadyCallback(first_ready);
    _eCdControlF_ReadS(75);
    for (int i = 0; i < 2000 && s_restart_sectors.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RefX_CD_Shutdown();
    RefX_CD_SetSpoolerEndingHookForTest(nullptr);
    EXPECT_EQ(s_first_sectors.load(), 1);
    EXPECT_EQ(s_restart_sectors.load(), 1) << "the second ReadS was lost";
    EXPECT_EQ(s_restart_stamp.load(), pattern(150, 24));
    CdReadyCallback(nullptr);
}

// A pending read is saved with its destination as a guest address, so ram + 0x1000 becomes
// 0x80001000. A host buffer has no such address and its slot is saved as free, state 1.
TEST_F(RefxCd, StateBlobKeepsGuestAddressesAndChecksThemOnLoad)
{
    open(raw_image(8));
    static uint8_t ram[0x10000];
    RefX_CD_SetGuestMemory(ram, sizeof ram, 0x80000000u);
    uint8_t host_only[2048];
    ASSERT_EQ(CdRead(2, ram + 0x1000, 7), 1);
    ASSERT_EQ(CdRead(1, host_only, 0), 1);
    CdStateBlob saved;
    RefX_CD_SaveState(&saved);
    EXPECT_EQ(RefX_CD_StateSize(), 3084);
    EXPECT_EQ(saved.slots[0].state, 0);
    EXPECT_EQ(saved.slots[0].dst_guest, 0x80001000u);
    EXPECT_EQ(saved.slots[0].remaining, 2);
    EXPECT_EQ(saved.slots[0].mode, 7);
    EXPECT_EQ(saved.slots[1].state, 1) << "a host buffer is no guest address";

    // Empties the queue, so the second save can match the first only through what LoadState put
    // back. The memcmp covers whole blobs that were never initialised, so SaveState has to set
    // each byte.
    CdInit();
    ASSERT_EQ(RefX_CD_LoadState(&saved), 1);
    CdStateBlob again;
    RefX_CD_SaveState(&again);
    EXPECT_EQ(memcmp(&saved, &again, sizeof saved), 0);

    // Guest memory ends at 0x80010000. Two sectors from 0x8000F000 end exactly there and are kept;
    // two from 0x8000F800 reach 0x80010800 and are dropped. A dropped slot does not fail the load,
    // it just comes back free.
    const struct {
        const char *what;
        uint32_t dst;
        int32_t remaining;
        int kept;
    } cases[] = {
        {"inside", 0x80002000u, 1, 1},
        {"KSEG1 mirror", 0xA0002000u, 1, 1},
        {"ends exactly at the end", 0x80010000u - 2 * 2048, 2, 1},
        {"runs past the end", 0x80010000u - 2048, 2, 0},
        {"beyond the guest memory", 0x80010000u, 1, 0},
        {"no sectors left", 0x80002000u, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CdStateBlob b = saved;
        b.slots[0].dst_guest = c.dst;
        b.slots[0].remaining = c.remaining;
        ASSERT_EQ(RefX_CD_LoadState(&b), 1);
        CdStateBlob out;
        RefX_CD_SaveState(&out);
        EXPECT_EQ(out.slots[0].state, c.kept ? 0 : 1);
    }
    ASSERT_EQ(RefX_CD_LoadState(&saved), 1);
    CdStateBlob bad = saved;
    // Slot 0 with nine sectors would be valid by itself, since 0x80001000 + 9 * 2048 lies inside
    // the memory. If slots were taken over before the read mode is checked, that 9 would show in
    // the next save.
    bad.read_mode = 2;
    bad.slots[0].remaining = 9;
    EXPECT_EQ(RefX_CD_LoadState(&bad), 0);
    CdStateBlob out;
    RefX_CD_SaveState(&out);
    EXPECT_EQ(memcmp(&out, &saved, sizeof out), 0) << "a refused blob changes nothing";
}

} // namespace
