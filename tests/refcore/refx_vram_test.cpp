// The VRAM image: uploads, moves, fills and reads with their wrap and cut rules, the hooks each
// change calls, the savestate blob, and the display and draw environments.
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// Drives the image of 16-bit pixels through uploads, moves, fills and reads, and checks both the
// pixels left behind and the rectangles reported to the hooks. The hook functions append to one
// global log, which the fixture empties together with the image before a test runs. The load, move
// and fill hooks get the rectangle as the caller gave it, while the changed hook gets the part
// really written, so the two are checked apart. The last test reads no hook at all: it compares
// serials and rows of partial saves.
struct HookLog {
    std::vector<std::vector<int>> changed, loads, moves, fills;
};
HookLog g_log;

// The hook signatures have no user pointer, so the functions can reach the running test only
// through the global log.
void on_changed(int x, int y, int w, int h) { g_log.changed.push_back({x, y, w, h}); }
void on_load(int x, int y, int w, int h, const uint16_t *) { g_log.loads.push_back({x, y, w, h}); }
void on_move(int x, int y, int w, int h, int dx, int dy)
{
    g_log.moves.push_back({x, y, w, h, dx, dy});
}
void on_fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    g_log.fills.push_back({x, y, w, h, r, g, b});
}

class Vram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the array directly rather than through ClearImage, so the clearing itself reaches
        // no hook.
        memset(RefX_VRAM, 0, sizeof RefX_VRAM);
        g_log = HookLog{};
        const RefX_VRAMHooks hooks = {on_load, on_move, on_fill};
        RefX_SetVRAMHooks(&hooks);
        GR_SetVRAMChangedHook(on_changed);
    }
    void TearDown() override
    {
        // The hooks are process-wide, so they are reset here; the tests outside this fixture would
        // otherwise still log into g_log.
        RefX_SetVRAMHooks(nullptr);
        GR_SetVRAMChangedHook(nullptr);
    }
    // Plain row-major indexing with no wrap or cut: x must be below 1024 and y below 512.
    static uint16_t at(int x, int y) { return RefX_VRAM[y * VRAM_WIDTH + x]; }
};

using Rect = std::vector<int>;

TEST_F(Vram, LoadImageWrapsCoordinatesAndCutsSizes)
{
    // Starts wrap, sizes are cut. From x 1020 only 1024 - 1020 = 4 of 8 columns fit; from y 510
    // only 512 - 510 = 2 of 5 rows fit; x 1027 starts at column 3.
    const struct {
        const char *what;
        RECT r;
        Rect written; // what the changed hook reports
    } cases[] = {
        {"inside", {10, 20, 4, 2}, {10, 20, 4, 2}},
        {"cut at the right edge: rows never wrap", {1020, 0, 8, 2}, {1020, 0, 4, 2}},
        {"cut at the bottom", {0, 510, 2, 5}, {0, 510, 2, 2}},
        {"x wraps", {1024 + 3, 1, 2, 1}, {3, 1, 2, 1}},
        {"y wraps", {0, 512 + 7, 1, 1}, {0, 7, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_log = HookLog{};
        // Sized for the uncut rectangle, because the upload steps through the source by the given
        // width even where it writes less.
        std::vector<uint16_t> px((size_t)c.r.w * c.r.h);
        // Starting at 0x100 keeps every source pixel different from the cleared image, and the
        // value tells which source pixel landed where.
        for (size_t i = 0; i < px.size(); i++) px[i] = (uint16_t)(0x100 + i);
        LoadImage(&c.r, px.data());
        ASSERT_EQ(g_log.loads.size(), 1u);
        EXPECT_EQ(g_log.loads[0], (Rect{c.r.x, c.r.y, c.r.w, c.r.h})) << "before, as given";
        ASSERT_EQ(g_log.changed.size(), 1u);
        EXPECT_EQ(g_log.changed[0], c.written);
        // Row 1 of the result starts with source pixel w (rows stay packed at the given w).
        const Rect &wr = c.written;
        EXPECT_EQ(at(wr[0], wr[1]), 0x100);
        if (wr[3] > 1) {
            // For the right-edge case this is 0x108, source pixel 8, although only four columns of
            // row 0 were written; stepping by the cut width would give 0x104.
            EXPECT_EQ(at(wr[0], wr[1] + 1), 0x100 + c.r.w);
        }
    }
    EXPECT_EQ(at(0, 1), 0) << "the cut row did not wrap into column 0";
}

TEST_F(Vram, EmptyRectanglesChangeNothing)
{
    // A width of 0 is enough to make the rectangle empty, whatever its height. Only the changed
    // hook is checked here, not the three hooks called with the given rectangle.
    const RECT r = {5, 5, 0, 3};
    const uint16_t px[4] = {1, 2, 3, 4};
    LoadImage(&r, px);
    MoveImage(&r, 100, 100);
    ClearImage(&r, 255, 0, 0);
    EXPECT_TRUE(g_log.changed.empty());
    EXPECT_EQ(at(5, 5), 0);
}

TEST_F(Vram, MoveImageWrapsTheSource)
{
    RefX_VRAM[5 * VRAM_WIDTH + 6] = 0x1234;
    // x 1030 wraps to 1030 - 1024 = 6, the column of the pixel planted above. The move hook still
    // reports 1030.
    const RECT r = {1030, 5, 2, 1};
    MoveImage(&r, 200, 300);
    ASSERT_EQ(g_log.moves.size(), 1u);
    EXPECT_EQ(g_log.moves[0], (Rect{1030, 5, 2, 1, 200, 300}));
    EXPECT_EQ(at(200, 300), 0x1234);
    ASSERT_EQ(g_log.changed.size(), 1u);
    EXPECT_EQ(g_log.changed[0], (Rect{200, 300, 2, 1}));
}

TEST_F(Vram, ClearImageFillsFifteenBits)
{
    // Here the negative x is cut, not wrapped: columns -2 to 1 leave 0 and 1, and rows 510 to 517
    // leave 510 and 511.
    const RECT r = {-2, 510, 4, 8};
    ClearImage(&r, 255, 255, 255);
    // Each 8-bit component keeps its top five bits, 255 >> 3 = 31, and three fields of 31 make
    // 0x7FFF with bit 15 clear.
    EXPECT_EQ(at(0, 510), 0x7FFF);
    EXPECT_EQ(at(1, 511), 0x7FFF);
    EXPECT_EQ(at(2, 511), 0);
    ASSERT_EQ(g_log.fills.size(), 1u);
    EXPECT_EQ(g_log.fills[0], (Rect{-2, 510, 4, 8, 255, 255, 255}));
    ASSERT_EQ(g_log.changed.size(), 1u);
    EXPECT_EQ(g_log.changed[0], (Rect{0, 510, 2, 2})) << "cut to the image";
    const RECT c = {0, 0, 1, 1};
    ClearImage(&c, 0x18, 0x28, 0x38);
    // 0x18, 0x28 and 0x38 shifted right by 3 are 3, 5 and 7; red takes the low bits. Three
    // different values would expose swapped components.
    EXPECT_EQ(at(0, 0), 3 | 5 << 5 | 7 << 10);
}

TEST_F(Vram, StoreImageReadsZeroPastTheEdge)
{
    RefX_VRAM[3 * VRAM_WIDTH + 1023] = 0x4444;
    // Prefilled with 9 so that a zero written by the read can be told from an element it left
    // alone.
    uint16_t out[4] = {9, 9, 9, 9};
    const RECT r = {1023, 3, 2, 2};
    StoreImage(&r, out);
    EXPECT_EQ(out[0], 0x4444);
    // out[1] is column 1024, outside the image, and reads as zero. out[2] is column 1023 of row 4,
    // inside the image but cleared.
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
}

TEST_F(Vram, RgbaCopyRefusesRectanglesOutsideTheImage)
{
    const uint32_t px[2] = {0x00FF0000u /* blue */, 0x000000FFu /* red */};
    testing::internal::CaptureStderr();
    // Column 1023 with width 2 reaches one past the edge. Unlike LoadImage, this call drops the
    // whole rectangle instead of cutting it.
    for (int i = 0; i < 8; i++) GR_CopyRGBAFramebufferToVRAM(px, 1023, 0, 2, 1, 1, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Stepping p past the start of a match makes the next search find the following message and
    // ends the loop once none is left.
    for (size_t p = 0; (p = err.find("bad rect", p)) != std::string::npos; p++) lines++;
    EXPECT_EQ(lines, 6u) << "later refusals are silent";
    EXPECT_TRUE(g_log.changed.empty());
    GR_CopyRGBAFramebufferToVRAM(px, 0, 0, 1, 2, 1, 1);
    // Red sits in the low byte of the 32-bit pixel and in the low five bits of the result; blue
    // ends up in bits 10 to 14, giving 0x7C00.
    EXPECT_EQ(at(0, 0), 0x001F) << "flipped: the last source row first";
    EXPECT_EQ(at(0, 1), 0x7C00);
}

TEST_F(Vram, SavestateBlob)
{
    std::vector<uint8_t> blob(VRAM_BYTES);
    EXPECT_EQ(GR_VRAMStateSize(), VRAM_BYTES);
    // The size must match exactly: one byte less and one byte more are both refused with -1, as is
    // a null blob, and the image stays unreported.
    EXPECT_EQ(GR_SaveVRAM(nullptr, VRAM_BYTES), -1);
    EXPECT_EQ(GR_SaveVRAM(blob.data(), VRAM_BYTES - 1), -1);
    EXPECT_EQ(GR_LoadVRAM(blob.data(), VRAM_BYTES + 1), -1);
    EXPECT_EQ(GR_LoadVRAMDelta(nullptr, VRAM_BYTES), -1);
    EXPECT_TRUE(g_log.changed.empty());

    RefX_VRAM[7] = 0x7777;
    ASSERT_EQ(GR_SaveVRAM(blob.data(), VRAM_BYTES), 0);
    EXPECT_EQ(GR_LoadVRAMDelta(blob.data(), VRAM_BYTES), 0);
    EXPECT_TRUE(g_log.changed.empty()) << "an equal blob calls no hook";

    uint16_t *rows = (uint16_t *)blob.data();
    rows[10 * VRAM_WIDTH + 1] = 0x1010;
    rows[20 * VRAM_WIDTH + 2] = 0x2020;
    RefX_VRAM[15 * VRAM_WIDTH] = 0x1515; // inside the span: restored too
    // Returns 1 when something differed and 0 for an equal blob. Rows 10 and 20 are the outermost
    // differences, so one span of 20 - 10 + 1 = 11 rows is restored and reported.
    EXPECT_EQ(GR_LoadVRAMDelta(blob.data(), VRAM_BYTES), 1);
    ASSERT_EQ(g_log.changed.size(), 1u);
    EXPECT_EQ(g_log.changed[0], (Rect{0, 10, 1024, 11}));
    EXPECT_EQ(at(1, 10), 0x1010);
    EXPECT_EQ(at(0, 15), 0);

    memset(RefX_VRAM, 0, sizeof RefX_VRAM);
    EXPECT_EQ(GR_LoadVRAM(blob.data(), VRAM_BYTES), 0);
    EXPECT_EQ(at(7, 0), 0x7777);
    // back() is used because the delta's entry is still in the log. A full load reports the whole
    // image.
    EXPECT_EQ(g_log.changed.back(), (Rect{0, 0, 1024, 512}));
}

TEST(DisplayEnv, FlipPresentsTheBufferSetBefore)
{
    DISPENV a, b, got;
    SetDefDispEnv(&a, 0, 0, 320, 240);
    SetDefDispEnv(&b, 0, 256, 320, 240);
    PutDispEnv(&a);
    // The second call makes a both the presented and the waiting environment, whatever earlier
    // tests left. Putting b then still presents a, and the next put presents b.
    PutDispEnv(&a);
    PutDispEnv(&b);
    GetDispEnv(&got);
    EXPECT_EQ(got.disp.y, 0) << "the first one is presented after the second call";
    PutDispEnv(&a);
    GetDispEnv(&got);
    EXPECT_EQ(got.disp.y, 256);
}

TEST(DrawEnv, DrawOnDisplayLimitFollowsTheVideoMode)
{
    DRAWENV e;
    ASSERT_EQ(GetVideoMode(), -1);
    EXPECT_EQ(SetDefDrawEnv(&e, 0, 0, 320, 240)->dfe, 1);
    EXPECT_EQ(SetDefDrawEnv(&e, 0, 0, 320, 288)->dfe, 0);
    // Returns the mode being replaced, -1. In mode 0 the limit lies exactly at 288 lines, while
    // mode -1 already refuses 288.
    EXPECT_EQ(SetVideoMode(0), -1);
    EXPECT_EQ(SetDefDrawEnv(&e, 0, 0, 320, 288)->dfe, 1);
    EXPECT_EQ(SetDefDrawEnv(&e, 0, 0, 320, 289)->dfe, 0);
    // Restores the mode this test asserts at its start; the mode outlives the test.
    SetVideoMode(-1);
    EXPECT_EQ(e.tpage, 10);
    EXPECT_EQ(e.dtd, 1);
    EXPECT_EQ(e.ofs[0], 0);
}

// Every writer of the image moves the change serial and marks the rows it wrote: a blob that
// held the image at a serial takes exactly those rows, and nothing once it is up to date.
TEST_F(Vram, ChangedRowsSinceASerial)
{
    // Static, so the lambdas can use the arrays without capturing them; a lambda with captures
    // would not convert to the plain function pointer in the table.
    static const uint16_t px[4] = {1, 2, 3, 4};
    static const uint32_t rgba[2] = {0xFF0000FFu, 0xFF00FF00u};
    std::vector<uint8_t> image(VRAM_BYTES, 0x5A);
    const struct {
        const char *what;
        void (*change)(const std::vector<uint8_t> &image);
        int first, rows; // the rows a refresh copies
    } cases[] = {
        {"upload", [](const std::vector<uint8_t> &) { GR_UploadVRAM(px, 0, 0, 2, 2, 8, 40); },
         40, 2},
        {"upload cut at the bottom",
         [](const std::vector<uint8_t> &) { GR_UploadVRAM(px, 0, 0, 1, 4, 3, 510); }, 510, 2},
        {"move", [](const std::vector<uint8_t> &) { GR_UploadVRAM(nullptr, 0, 40, 4, 3, 0, 100); },
         100, 3},
        {"fill", [](const std::vector<uint8_t> &) { GR_ClearVRAM(0, 200, 16, 5, 255, 0, 0); },
         200, 5},
        {"read-back", [](const std::vector<uint8_t> &) {
             GR_CopyRGBAFramebufferToVRAM(rgba, 4, 300, 1, 2, 1, 0); }, 300, 2},
        {"whole blob", [](const std::vector<uint8_t> &b) { GR_LoadVRAM(b.data(), VRAM_BYTES); },
         0, VRAM_HEIGHT},
        {"delta blob", [](const std::vector<uint8_t> &b) {
             // Relies on the case before it, which made the image equal to b. Flipping a bit in
             // the first byte of rows 7 and 9 then gives the span 7 to 9, three rows with the
             // equal row 8 included.
             std::vector<uint8_t> d(b);
             d[(size_t)7 * VRAM_WIDTH * 2] ^= 1;
             d[(size_t)9 * VRAM_WIDTH * 2] ^= 1;
             GR_LoadVRAMDelta(d.data(), VRAM_BYTES); }, 7, 3},
    };
    std::vector<uint8_t> blob(VRAM_BYTES);
    const size_t pitch = VRAM_WIDTH * 2;
    const std::vector<uint8_t> untouched(pitch, 0xEE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the change, so the rows written by it count as newer than this serial and
        // earlier cases' rows do not.
        const uint64_t since = GR_VRAMChangeSerial();
        c.change(image);
        EXPECT_GT(GR_VRAMChangeSerial(), since);
        // The 0xEE pattern marks rows the save leaves alone, so a row copied needlessly is caught
        // as well as a row missed.
        memset(blob.data(), 0xEE, blob.size());
        ASSERT_EQ(GR_SaveVRAMChangedSince(blob.data(), VRAM_BYTES, since), 0);
        for (int row = 0; row < VRAM_HEIGHT; row++) {
            const bool copied = row >= c.first && row < c.first + c.rows;
            const uint8_t *want = copied ? (const uint8_t *)(RefX_VRAM + row * VRAM_WIDTH)
                                         : untouched.data();
            ASSERT_EQ(memcmp(blob.data() + row * pitch, want, pitch), 0) << "row " << row;
        }
        memset(blob.data(), 0xEE, blob.size());
        ASSERT_EQ(GR_SaveVRAMChangedSince(blob.data(), VRAM_BYTES, GR_VRAMChangeSerial()), 0);
        EXPECT_EQ(blob, std::vector<uint8_t>(VRAM_BYTES, 0xEE)) << "up to date: nothing copied";
    }
    EXPECT_EQ(GR_SaveVRAMChangedSince(nullptr, VRAM_BYTES, 0), -1);
    EXPECT_EQ(GR_SaveVRAMChangedSince(blob.data(), VRAM_BYTES - 2, 0), -1);
}

} // namespace
