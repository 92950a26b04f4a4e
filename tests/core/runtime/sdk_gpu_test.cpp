// The GPU replacements and the game's SDK hooks: ordering-table walks (hostile ones too), image
// transfers against the ends of mapped memory, environments and their mirrors, geometry calls
// and the music lookup. Run under AddressSanitizer, a read or write past a region fails here.
#include "core/host/base/env_switches.h"
#include "core/host/base/paths.h"
#include "core/runtime/game_sdk.h"
#include "core/runtime/memory.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_parser.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The value of a 24-bit link that ends an ordering table; the same bits serve as the mask that
// cuts an address down to a link.
constexpr uint32_t END = 0x00FFFFFFu;
constexpr uint32_t SP = 0x801FFF00u;

// Puts the processor context and the GPU, vblank and game-hook state back to their start, since
// these outlive a single test. Taking the submitted-frame flag drops one left by an earlier draw,
// so a later take reports the current case alone. Tests with a table of cases call this again for
// each case.
CPUState *fresh(void)
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    cpu->gpr[29] = SP;
    g_RefX_NullGPU = 1;
    sdk_gpu_reset();
    psx_vbl_reset();
    psx_frame_submitted_take();
    game_sdk_reset();
    memset(RefX_VRAM, 0, sizeof RefX_VRAM);
    return cpu;
}

void w32(CPUState *cpu, uint32_t addr, uint32_t v)
{
    cpu->write32(cpu, addr, v);
}
uint32_t r32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

// Writes an entry: tag (length, link) and its payload words.
void entry(CPUState *cpu, uint32_t addr, uint32_t next, std::vector<uint32_t> words)
{
    // The length sits in the top byte and the link in the low 24 bits: four words linked to
    // 0x010100 give 0x04010100. The mask lets callers pass a full address as the link, and the
    // byte limits the payload to 255 words.
    w32(cpu, addr, (uint32_t)words.size() << 24 | (next & END));
    for (size_t i = 0; i < words.size(); i++)
        w32(cpu, addr + 4 + 4 * (uint32_t)i, words[i]);
}

// The records are borrowed pointers into the chain the GPU code built, not copies, so read them
// before the next draw or reset. The byte count covers record headers as well as payload.
struct Chain {
    std::vector<const RefX_OTTag *> records;
    size_t bytes;
};

// Runs one DrawOTag with the table's address in the first argument register and collects the host
// chain it left behind. It also checks the chain's shape, so a test that calls it gets that check
// for free.
Chain draw(CPUState *cpu, uint32_t ot)
{
    cpu->gpr[4] = ot;
    psyq_DrawOTag(cpu);
    uint32_t n;
    Chain c;
    const RefX_OTTag *p = sdk_gpu_last_chain(&n, &c.bytes);
    // The walk stops at the reported count or at the terminator, whichever comes first. A chain
    // that is too short then fails the size check and one that is too long or cyclic fails the
    // terminator check, and the test cannot hang. An empty chain must still point at the
    // terminator.
    for (uint32_t i = 0; i < n && p != RefX_OTTerminator(); i++, p = p->next)
        c.records.push_back(p);
    EXPECT_EQ(c.records.size(), n) << "the chain holds every record once";
    EXPECT_EQ(p, RefX_OTTerminator());
    return c;
}

TEST(DrawOTag, BuildsTheChainTheParserReads)
{
    CPUState *cpu = fresh();
    // Three entries: a flat triangle, a tile and an environment run, then an empty end entry.
    entry(cpu, 0x80010000, 0x010100, {0x200000FF, 0x000A000A, 0x000A003C, 0x003C000A});
    entry(cpu, 0x80010100, 0x010200, {0x6000FF00, 0x00640064, 0x00100010});
    // The tag counts three words, but the third is no environment command, so the record is
    // expected to hold two.
    entry(cpu, 0x80010200, 0x010300, {0xE1000200, 0xE2000000, 0x00345678});
    entry(cpu, 0x80010300, END, {});
    // Both tags are read before the draw and compared afterwards, to show that building the host
    // chain does not relink the guest's table.
    const uint32_t before = r32(cpu, 0x80010000) ^ r32(cpu, 0x80010100);

    Chain c = draw(cpu, 0x80010000);
    ASSERT_EQ(c.records.size(), 4u);
    const uint16_t lens[] = {4, 3, 2, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c.records[i]->len, lens[i]) << i;
        EXPECT_EQ(c.records[i]->pgxp, 0xFFFF) << i;
    }
    EXPECT_EQ(RefX_PacketWords(c.records[1])[0], 0x6000FF00u);
    EXPECT_EQ(r32(cpu, 0x80010000) ^ r32(cpu, 0x80010100), before) << "the game's OT is untouched";
    EXPECT_EQ(ParsePrimitivesLinkedListIn(c.records[0], 0, c.records[0], c.bytes), 0);
    EXPECT_EQ(psx_frame_submitted_take(), 1);
    // Four records but three primitives: the empty end entry is an anchor and does not count.
    EXPECT_EQ(psx_gpu_prims_total(), 3u);
    EXPECT_EQ(thunk_recent_ot(0), 0x80010000u);
}

TEST(DrawOTag, WordCountsByCommand)
{
    struct Case {
        uint32_t code;
        uint16_t words; // 0: an anchor
    } cases[] = {
        {0x00, 3}, {0x01, 5}, {0x02, 0}, {0x24, 7}, {0x2C, 9}, {0x38, 8}, {0x3C, 12}, {0x40, 3},
        {0x48, 5}, {0x4A, 0}, {0x4C, 6}, {0x58, 7}, {0x5C, 9}, {0x60, 3}, {0x64, 4},  {0x68, 2},
        {0x6C, 0}, {0x74, 3}, {0x7C, 3}, {0x80, 0}, {0xC0, 0}, {0xF0, 0},
    };
    for (const Case &k : cases) {
        CPUState *cpu = fresh();
        // Twelve words are as many as the longest command in the table (0x3C) needs, so the
        // record's length must come from the command and not from the tag. Code 0x24, for example,
        // keeps seven of the twelve, and an anchor keeps none.
        std::vector<uint32_t> words(12, 0);
        words[0] = k.code << 24;
        entry(cpu, 0x80020000, END, words);
        Chain c = draw(cpu, 0x80020000);
        ASSERT_EQ(c.records.size(), 1u);
        EXPECT_EQ(c.records[0]->len, k.words) << std::hex << k.code;
    }
}

TEST(DrawOTag, EnvironmentRunsCountLeadingEnvironmentWords)
{
    CPUState *cpu = fresh();
    // The 0xE4 word behind the break is not picked up again: three leading words count, not four.
    // In the second entry the 0xE1 word is likewise lost behind 0xE0.
    entry(cpu, 0x80020000, 0x020100, {0xE1000000, 0xE3000000, 0xE6000000, 0x20000000, 0xE4000000});
    entry(cpu, 0x80020100, END, {0xE0000000, 0xE1000000});
    Chain c = draw(cpu, 0x80020000);
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0]->len, 3) << "the run stops at the first word that is no E1..E6";
    EXPECT_EQ(c.records[1]->len, 0) << "no leading environment word: an anchor";
}

TEST(DrawOTag, EmptyEndEntryIsOneAnchor)
{
    CPUState *cpu = fresh();
    w32(cpu, 0x80030000, END);
    Chain c = draw(cpu, 0x80030000);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0]->len, 0);
    // An anchor costs twelve bytes, the record header with no payload behind it.
    EXPECT_EQ(c.bytes, 12u);
}

// Ordering tables a broken or hostile game could hand over: each must end inside mapped
// memory and within the entry bound, with no read past a region (AddressSanitizer).
TEST(DrawOTag, HostileOrderingTables)
{
    // The expected first length is checked when at least one record exists; with no records
    // nothing may be submitted either. The builders capture nothing, which lets them be stored as
    // plain function pointers.
    struct Case {
        const char *name;
        void (*build)(CPUState *cpu);
        uint32_t ot;
        size_t records;
        uint16_t first_len;
    } cases[] = {
        {"two entries linked in a cycle",
         [](CPUState *cpu) {
             entry(cpu, 0x80040000, 0x040100, {});
             entry(cpu, 0x80040100, 0x040000, {});
         },
         0x80040000, OT_MAX_RECORDS, 0},
        {"a polygon in a cycle with itself",
         [](CPUState *cpu) {
             // Each pass round this cycle adds four payload words, so the case also needs the
             // scratch space to hold the full number of records before the entry bound stops the
             // walk.
             entry(cpu, 0x80040000, 0x040000, {0x20000000, 0, 0, 0});
         },
         0x80040000, OT_MAX_RECORDS, 4},
        {"a length past the end of RAM",
         [](CPUState *cpu) {
             // The tag claims twenty words but one word of RAM is left after it. The entry stays
             // in the chain as an anchor instead of being copied.
             w32(cpu, 0x801FFFF8, 20u << 24 | END);
             w32(cpu, 0x801FFFFC, 0x2C000000);
         },
         0x801FFFF8, 1, 0},
        {"the last word of RAM links onwards",
         [](CPUState *cpu) {
             // The tag fills the last word of RAM and has no payload, so it is valid: the walk
             // must follow its link without looking at the word after it.
             w32(cpu, 0x801FFFFC, 0x00000000u | 0x010000);
             entry(cpu, 0x80010000, END, {});
         },
         0x801FFFFC, 2, 0},
        {"an entry in the scratchpad",
         [](CPUState *cpu) {
             // The scratchpad can be named by the full start address but not by a 24-bit link,
             // which has no room for 0x1F800000.
             entry(cpu, 0x1F800000, END, {0x60FF0000, 0x00100010, 0x00080008});
         },
         0x1F800000, 1, 3},
        {"a scratchpad entry running past its end",
         [](CPUState *cpu) { w32(cpu, 0x1F8003FC, 4u << 24 | END); }, 0x1F8003FC, 1, 0},
        {"an unmapped first address", [](CPUState *) {}, 0x00200000, 0, 0},
        {"a link into unmapped memory",
         [](CPUState *cpu) {
             // The link points beyond the 2 MiB of RAM. The walk ends there, and the record
             // already built is kept and submitted.
             entry(cpu, 0x80050000, 0x300000, {0x60000000, 0, 0});
         },
         0x80050000, 1, 3},
        {"the null table", [](CPUState *) {}, 0, 0, 0},
        {"an image load shorter than three words",
         [](CPUState *cpu) {
             // The third command word would hold the size, so the amount of pixel data is unknown
             // here.
             entry(cpu, 0x80060000, END, {0xA0000000, 0});
         },
         0x80060000, 1, 0},
        {"an image load of 65535 x 65535 pixels",
         [](CPUState *cpu) {
             // 65535 x 65535 is 4,294,836,225 pixels, which still fits in 32 bits, but at two
             // bytes each the size does not. A size computed in 32 bits would wrap to a smaller
             // number.
             entry(cpu, 0x80060000, END, {0xA0000000, 0, 0xFFFFFFFF});
         },
         0x80060000, 1, 0},
        {"an image load whose pixels pass the end of RAM",
         [](CPUState *cpu) {
             // The tag and three command words take 16 bytes, so the pixels start at 0x801FFF10
             // with 240 bytes of RAM left, while 16 x 16 pixels need 512.
             entry(cpu, 0x801FFF00, END, {0xA0000000, 0, 0x00100010});
         },
         0x801FFF00, 1, 0},
        {"a polygon shorter than its command at the end of RAM",
         [](CPUState *cpu) {
             // The three words the tag claims end exactly at the end of RAM, but command 0x3C
             // takes twelve. Checking the tag's length alone would let the copy run past the
             // region.
             entry(cpu, 0x801FFFF0, END, {0x3C000000, 0, 0});
         },
         0x801FFFF0, 1, 0},
    };
    for (const Case &k : cases) {
        CPUState *cpu = fresh();
        k.build(cpu);
        Chain c = draw(cpu, k.ot);
        EXPECT_EQ(c.records.size(), k.records) << k.name;
        EXPECT_EQ(psx_frame_submitted_take(), k.records ? 1 : 0) << k.name;
        EXPECT_LE(c.bytes, (size_t)OT_SCRATCH_BYTES) << k.name;
        if (!c.records.empty()) {
            EXPECT_EQ(c.records[0]->len, k.first_len) << k.name;
            // The parser must accept the chain from every case that yields a record, so a
            // shortened or anchored entry still has to be well formed.
            EXPECT_EQ(ParsePrimitivesLinkedListIn(c.records[0], 0, c.records[0], c.bytes), 0)
                << k.name;
        }
    }
}

TEST(DrawOTag, ImageLoadCarriesItsPixels)
{
    CPUState *cpu = fresh();
    // The tag counts the three command words alone; the pixels follow behind them. 16 x 16 pixels
    // of two bytes are 128 words, which makes a record of 131 words, or 524 bytes after the
    // header.
    entry(cpu, 0x80070000, END, {0xA0000000, 0x00200100, 0x00100010});
    for (uint32_t i = 0; i < 128; i++)
        w32(cpu, 0x80070010 + 4 * i, 0x00010001u * (i + 1));
    Chain c = draw(cpu, 0x80070000);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0]->len, 131);
    EXPECT_EQ(c.bytes, 12u + 524u);
    // Word 130 is the last pixel word, written with i = 127: 128 times 0x00010001 is 0x00800080.
    EXPECT_EQ(RefX_PacketWords(c.records[0])[130], 0x00800080u);
}

TEST(DrawOTag, ScratchOverflowSubmitsWhatFits)
{
    CPUState *cpu = fresh();
    // Nine loads of 256 x 240 pixels (120 KiB each): the ninth no longer fits in 1 MiB.
    const uint32_t stride = 0x1E100;
    // A load takes 122,880 bytes of pixels plus 16 for tag and command, which fits within the
    // stride of 123,136. Nine strides stay inside RAM, so the scratch space is what runs out:
    // eight records of 122,904 bytes make 983,232, and a ninth would pass 1,048,576.
    for (uint32_t i = 0; i < 9; i++) {
        const uint32_t at = 0x80000100u + i * stride;
        entry(cpu, at, i < 8 ? at + stride : END, {0xA0000000, 0, 0x00F00100});
    }
    Chain c = draw(cpu, 0x80000100);
    EXPECT_EQ(c.records.size(), 8u);
    EXPECT_EQ(psx_frame_submitted_take(), 1);
}

TEST(DrawOTag, ImageLoadBeyondARecordsWordCountIsAnAnchor)
{
    CPUState *cpu = fresh();
    // 512 x 256 pixels are 65,539 words with the command: more than a record can count.
    entry(cpu, 0x80000100, END, {0xA0000000, 0, 0x01000200});
    // The 256 KiB of pixels fit in both RAM and the scratch space, so the record's 16-bit word
    // count is the limit that decides here.
    Chain c = draw(cpu, 0x80000100);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0]->len, 0);
}

TEST(DrawOTag, FastBootEndsAtTheFirstOtWithTwoDrawingPrimitives)
{
    CPUState *cpu = fresh();
    entry(cpu, 0x80010000, END, {0x60000000, 0, 0x00010001});
    draw(cpu, 0x80010000);
    EXPECT_EQ(psx_fast_boot_active(), 1) << "one drawing primitive is not a frame yet";
    // The entries are rewritten in place with no reset between the draws, so the fast-boot state
    // carries over from one table to the next.
    entry(cpu, 0x80010000, 0x010100, {0xE1000000});
    entry(cpu, 0x80010100, END, {0xE3000000});
    draw(cpu, 0x80010000);
    EXPECT_EQ(psx_fast_boot_active(), 1) << "environment packets do not count";
    entry(cpu, 0x80010000, 0x010100, {0x60000000, 0, 0x00010001});
    entry(cpu, 0x80010100, END, {0x68000000, 0});
    draw(cpu, 0x80010000);
    EXPECT_EQ(psx_fast_boot_active(), 0);
}

TEST(DrawOTag, RecentRingSkipsRepeats)
{
    CPUState *cpu = fresh();
    w32(cpu, 0x80010000, END);
    w32(cpu, 0x80010100, END);
    // The second draw repeats the newest address and adds nothing. Index 0 is the newest entry, so
    // two addresses remain and the indices beyond them read as 0.
    for (uint32_t ot : {0x80010000u, 0x80010000u, 0x80010100u})
        draw(cpu, ot);
    EXPECT_EQ(thunk_recent_ot(0), 0x80010100u);
    EXPECT_EQ(thunk_recent_ot(1), 0x80010000u);
    EXPECT_EQ(thunk_recent_ot(2), 0u);
    EXPECT_EQ(thunk_recent_ot(8), 0u);
}

TEST(DrawOTag, TruncateZeroSubmitsNothing)
{
    // The switches must be read again after the variable changes, and before the draw. The
    // variable is removed and the switches reread before the checks, so later tests in this
    // process run without it.
    setenv("TINDREL_OT_TRUNCATE", "0", 1);
    env_switches_reread();
    CPUState *cpu = fresh();
    entry(cpu, 0x80010000, END, {0x60000000, 0, 0});
    Chain c = draw(cpu, 0x80010000);
    unsetenv("TINDREL_OT_TRUNCATE");
    env_switches_reread();
    EXPECT_TRUE(c.records.empty());
    EXPECT_EQ(psx_frame_submitted_take(), 0);
}

// A truncation keeps the records it counts, yet the game's own drawing still ends the fast
// boot: with none kept the frame counter would never move.
TEST(DrawOTag, ATruncatedOtStillEndsTheFastBoot)
{
    const struct {
        const char *count;
        size_t records;
    } cases[] = {{"0", 0}, {"1", 1}, {"2", 2}};
    // The table holds two drawing primitives, the fewest that end the fast boot. With a count of 0
    // or 1 the kept records would not be enough, so the test shows that the game's own table is
    // what is judged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        setenv("TINDREL_OT_TRUNCATE", c.count, 1);
        env_switches_reread();
        CPUState *cpu = fresh();
        entry(cpu, 0x80010000, 0x010100, {0x60000000, 0, 0x00010001});
        entry(cpu, 0x80010100, END, {0x68000000, 0});
        Chain chain = draw(cpu, 0x80010000);
        unsetenv("TINDREL_OT_TRUNCATE");
        env_switches_reread();
        EXPECT_EQ(chain.records.size(), c.records);
        EXPECT_EQ(psx_fast_boot_active(), 0);
    }
}

TEST(DrawOTag, DumpGoesToTheLogsFolderAndNeverThroughALink)
{
    paths_set_portable(0);
    char logs[1024];
    ASSERT_EQ(paths_dir_for("logs", logs, sizeof logs, 1), 0);
    const std::string dump = std::string(logs) + "/ot-dump.txt";
    setenv("TINDREL_OT_DUMP_FRAMES", "0-0", 1);
    env_switches_reread();
    CPUState *cpu = fresh();
    entry(cpu, 0x80010000, END, {0x60112233, 0x00050006, 0x00070008});
    draw(cpu, 0x80010000);
    sdk_gpu_reset(); // closes the dump
    // The row follows from the entry: length 3 comes from the tag, and code 0x60 is the top byte
    // of the first payload word.
    EXPECT_EQ(test_read_file(dump), "# frame,slot,call,psx_addr,plen,code,payload_words(hex)\n"
                                    "0,0,1,0x80010000,3,0x60,60112233,00050006,00070008\n");

    // A link planted at the named path is refused; its target keeps its bytes.
    const std::string dir = test_make_dir("otdump");
    const std::string target = dir + "/precious", link = dir + "/dump";
    test_write_file(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("TINDREL_OT_DUMP_PATH", link.c_str(), 1);
    env_switches_reread();
    cpu = fresh();
    draw(cpu, 0x80010000);
    // The reset comes before the target is read, so that anything written through the link would
    // have reached the file by then.
    sdk_gpu_reset();
    unsetenv("TINDREL_OT_DUMP_PATH");
    unsetenv("TINDREL_OT_DUMP_FRAMES");
    env_switches_reread();
    EXPECT_EQ(test_read_file(target), "keep");
    paths_set_portable(-1);
}

// ---- Image transfers ------------------------------------------------------------------------

void rect(CPUState *cpu, uint32_t at, int x, int y, int w, int h)
{
    // A guest RECT is four 16-bit values in the order x, y, w, h. The casts keep the bits of
    // negative sizes: -4 is stored as 0xFFFC.
    cpu->write16(cpu, at, (uint16_t)x);
    cpu->write16(cpu, at + 2, (uint16_t)y);
    cpu->write16(cpu, at + 4, (uint16_t)w);
    cpu->write16(cpu, at + 6, (uint16_t)h);
}

// Calls a replacement the way guest code would: four arguments in registers, and a fifth on the
// stack at sp + 16, above the space the MIPS convention reserves for the first four. Registers
// without an argument keep what they held, and a sixth argument would be dropped.
uint32_t call(CPUState *cpu, void (*fn)(CPUState *), std::vector<uint32_t> args)
{
    for (size_t i = 0; i < args.size() && i < 4; i++)
        cpu->gpr[4 + i] = args[i];
    if (args.size() > 4) w32(cpu, cpu->gpr[29] + 16, args[4]);
    // A marker in the result register tells a function that returns 0 from one that leaves the
    // register alone.
    cpu->gpr[2] = 0x5A5A5A5A;
    fn(cpu);
    return cpu->gpr[2];
}

TEST(ImageTransfers, RoundTripThroughVram)
{
    CPUState *cpu = fresh();
    rect(cpu, 0x80001000, 800, 300, 16, 4);
    for (uint32_t i = 0; i < 32; i++)
        w32(cpu, 0x80002000 + 4 * i, 0x7C1F0000u + i);
    EXPECT_EQ(call(cpu, psyq_LoadImage, {0x80001000, 0x80002000}), 0u);
    // Pixel 801 is the upper half of the first word, as the guest stores the lower half first.
    EXPECT_EQ(RefX_VRAM[300 * 1024 + 801], 0x7C1F);
    EXPECT_EQ(call(cpu, psyq_MoveImage, {0x80001000, 832, 300}), 0u);
    // The rectangle now names the place the pixels were moved to, so the store reads back the copy
    // and not the original.
    rect(cpu, 0x80001000, 832, 300, 16, 4);
    EXPECT_EQ(call(cpu, psyq_StoreImage, {0x80001000, 0x1F800000}), 0u);
    EXPECT_EQ(r32(cpu, 0x1F800000), 0x7C1F0000u);
    // Offset 0x7C is the last of the 32 words, so its low half is 31, or 0x1F.
    EXPECT_EQ(r32(cpu, 0x1F80007C), 0x7C1F001Fu);
    EXPECT_EQ(call(cpu, psyq_ClearImage, {0x80001000, 255, 255, 255}), 0u);
    EXPECT_EQ(RefX_VRAM[303 * 1024 + 847], 0x7FFF);
}

TEST(ImageTransfers, BuffersOutsideTheirRegionAreRefused)
{
    // The data field is the second argument whatever the function: the buffer for a load or store,
    // the target x for a move and the red value for a clear.
    struct Case {
        const char *name;
        void (*fn)(CPUState *);
        uint32_t rect_at, data;
        int w, h;
    } cases[] = {
        {"load from the last 256 bytes of RAM", psyq_LoadImage, 0x80001000, 0x801FFF00, 16, 16},
        {"store into the last 256 bytes of RAM", psyq_StoreImage, 0x80001000, 0x801FFF00, 16, 16},
        {"store past the scratchpad", psyq_StoreImage, 0x80001000, 0x1F800300, 16, 16},
        {"load of 32767 x 32767 pixels", psyq_LoadImage, 0x80001000, 0x80010000, 32767, 32767},
        {"load from unmapped memory", psyq_LoadImage, 0x80001000, 0x00300000, 4, 4},
        {"load from an odd address", psyq_LoadImage, 0x80001000, 0x80010001, 4, 4},
        {"load with its RECT unmapped", psyq_LoadImage, 0x00300000, 0x80010000, 4, 4},
        {"load with its RECT across the end of RAM", psyq_LoadImage, 0x801FFFFC, 0x80010000, 4, 4},
        {"store with its RECT unmapped", psyq_StoreImage, 0x1F900000, 0x80010000, 4, 4},
        {"move with its RECT unmapped", psyq_MoveImage, 0x00300000, 0, 4, 4},
        {"clear with its RECT unmapped", psyq_ClearImage, 0x00300000, 0, 4, 4},
    };
    for (const Case &k : cases) {
        CPUState *cpu = fresh();
        // The RECT is written just where its eight bytes are mapped. An address such as 0x801FFFFC
        // has a valid first byte but crosses the end of RAM, which is why the pointer check is not
        // enough.
        if (k.rect_at < 0x801FFFFC && psx_guest_ptr(k.rect_at))
            rect(cpu, k.rect_at, 0, 0, k.w, k.h);
        // The fill and the pixel below are markers. VRAM is otherwise zero, so a store reaching
        // the end of RAM would turn the last byte to 0, and a load would overwrite the pixel at
        // the rectangle's origin.
        memset(psx_ram_base() + 0x1FFF00, 0xAB, 0x100);
        RefX_VRAM[0] = 0x1234;
        EXPECT_EQ(call(cpu, k.fn, {k.rect_at, k.data, 0, 0}), 0xFFFFFFFFu) << k.name;
        EXPECT_EQ(RefX_VRAM[0], 0x1234) << k.name << ": VRAM unchanged";
        EXPECT_EQ(psx_ram_base()[0x1FFFFF], 0xAB) << k.name << ": guest RAM unchanged";
    }
}

TEST(ImageTransfers, EmptyRectanglesAndNoBufferAreForwarded)
{
    CPUState *cpu = fresh();
    rect(cpu, 0x80001000, 0, 0, 0, 16);
    // The address leaves two bytes of RAM, which would be refused for a real image. With a width
    // of zero, or a negative one as below, the buffer's bounds do not matter.
    EXPECT_EQ(call(cpu, psyq_StoreImage, {0x80001000, 0x801FFFFE}), 0u) << "no byte is moved";
    rect(cpu, 0x80001000, 0, 0, -4, 4);
    EXPECT_EQ(call(cpu, psyq_LoadImage, {0x80001000, 0x801FFFFE}), 0u);
    rect(cpu, 0x80001000, 0, 0, 4, 4);
    // Address 0 with a non-empty rectangle is passed on and returns 0, unlike an unmapped address,
    // which is refused.
    EXPECT_EQ(call(cpu, psyq_LoadImage, {0x80001000, 0}), 0u);
}

// ---- ClearImage's mirror, environments and their packets -----------------------------------

constexpr uint32_t GFX_BLOCK = 0x80074A64u, CMD_BUFFER = 0x80075978u;

TEST(ClearImage, MirrorsTheLibraryPacket)
{
    // The word count selects the packet form. The first case has x and width at multiples of 64
    // and gets the six-word fill. The second has x = 8, and the third has width 1023 after
    // clamping, and both get the thirteen-word form.
    struct Case {
        int x, y, w, h;
        uint32_t words;
        int clamped_w, clamped_h;
    } cases[] = {
        {0, 0, 320, 240, 6, 320, 240},
        {8, 0, 64, 64, 13, 64, 64},
        {0, 0, 1024, 512, 13, 1023, 511},
    };
    for (const Case &k : cases) {
        CPUState *cpu = fresh();
        call(cpu, psyq_ResetGraph, {0});
        rect(cpu, 0x80001000, k.x, k.y, k.w, k.h);
        call(cpu, psyq_ClearImage, {0x80001000, 0x10, 0x20, 0x30});
        // The clamped size is written back into the guest's own RECT, so 1024 x 512 reads as 1023
        // x 511 after the call.
        EXPECT_EQ(cpu->read16(cpu, 0x80001004), (uint32_t)k.clamped_w);
        EXPECT_EQ(cpu->read16(cpu, 0x80001006), (uint32_t)k.clamped_h);
        if (k.words == 6) {
            const uint32_t expect[6] = {0x05FFFFFF, 0xE6000000, 0xE1000000,
                                        0x02302010, 0x00000000, 0x00F00140};
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(r32(cpu, CMD_BUFFER + 4 * i), expect[i]) << i;
        } else {
            // The long form is two linked packets: a tag with eight words, then at byte 36 a tag
            // with three, thirteen words together.
            EXPECT_EQ(r32(cpu, CMD_BUFFER), 0x08000000u | ((CMD_BUFFER + 36) & 0xFFFFFF));
            EXPECT_EQ(r32(cpu, CMD_BUFFER + 24), 0x60302010u);
            EXPECT_EQ(r32(cpu, CMD_BUFFER + 32),
                      (uint32_t)k.clamped_h << 16 | (uint32_t)k.clamped_w);
            EXPECT_EQ(r32(cpu, CMD_BUFFER + 36), 0x03FFFFFFu);
        }
        // The colour drops to five bits a channel: 0x10, 0x20 and 0x30 become 2, 4 and 6, and 6 <<
        // 10 | 4 << 5 | 2 is 0x1882.
        EXPECT_EQ(RefX_VRAM[(k.y + 1) * 1024 + k.x + 1], 0x1882) << "the clear reached VRAM";
    }
}

TEST(ResetGraph, MirrorsOnlyTheModesTheLibraryResets)
{
    CPUState *cpu = fresh();
    // Mode 1 goes first, while the mirror is still zero; after mode 3 its values would be there
    // already and prove nothing.
    call(cpu, psyq_ResetGraph, {1});
    EXPECT_EQ(r32(cpu, 0x80073954), 0u);
    EXPECT_EQ(cpu->read16(cpu, GFX_BLOCK + 4), 0u);
    call(cpu, psyq_ResetGraph, {3});
    EXPECT_EQ(r32(cpu, 0x80073954), 13u);
    EXPECT_EQ(cpu->read16(cpu, GFX_BLOCK + 4), 0x400u);
    EXPECT_EQ(cpu->read16(cpu, GFX_BLOCK + 6), 0x200u);
    EXPECT_EQ(r32(cpu, 0x80074A74), 0xFFFFFFFFu);
    EXPECT_EQ(r32(cpu, 0x8007598C), 0x01FF0200u);
    // The SDK's frame: ra at sp - 32 + 24, s0 and s1 from sp - 32 + 16.
    cpu->gpr[31] = 0x80012345;
    cpu->gpr[16] = 0x1111;
    cpu->gpr[17] = 0x2222;
    call(cpu, psyq_ResetGraph, {1});
    // Mode 1 also leaves the frame's saved registers in guest memory below the stack pointer,
    // while the pointer itself is back at its old value afterwards.
    EXPECT_EQ(r32(cpu, SP - 8), 0x80012345u);
    EXPECT_EQ(r32(cpu, SP - 16), 0x1111u);
    EXPECT_EQ(r32(cpu, SP - 12), 0x2222u);
    EXPECT_EQ(cpu->gpr[29], SP);
}

TEST(DrawEnv, PacketAndMirror)
{
    CPUState *cpu = fresh();
    const uint32_t env = 0x80003000;
    // The structure is 23 words long: 28 bytes of settings, then room for the packet, which is why
    // the packet is read from offset 28.
    for (uint32_t i = 0; i < 23; i++)
        w32(cpu, env + 4 * i, 0);
    rect(cpu, env, 16, 8, 320, 240);
    cpu->write16(cpu, env + 8, 16);
    cpu->write16(cpu, env + 10, 8);
    cpu->write16(cpu, env + 20, 0x10A);
    cpu->write8(cpu, env + 22, 1);
    cpu->write8(cpu, env + 23, 1);
    call(cpu, psyq_PutDrawEnv, {env});
    // The clip corners are inclusive: 16 + 320 - 1 is 0x14F and 8 + 240 - 1 is 0xF7, packed as
    // 0xF7 << 10 | 0x14F = 0x3DD4F. The texture page 0x10A gains 0x200 for the byte at 22 and
    // 0x400 for the byte at 23, giving 0x70A.
    const uint32_t plain[] = {0x06FFFFFF, 0xE3002010, 0xE403DD4F, 0xE5004010,
                              0xE100070A, 0xE2000000, 0xE6000000};
    for (uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(r32(cpu, env + 28 + 4 * i), plain[i]) << i;

    rect(cpu, env + 12, 8, 16, 32, 64);
    cpu->write8(cpu, env + 24, 1);
    cpu->write8(cpu, env + 25, 0x10);
    cpu->write8(cpu, env + 26, 0x20);
    cpu->write8(cpu, env + 27, 0x30);
    call(cpu, psyq_PutDrawEnv, {env});
    // The background flag adds three fill words, so the tag's length rises from 6 to 9. The
    // texture window is in units of eight: masks 0x1C and 0x18, offsets 1 and 2, which pack to
    // 0x1071C.
    const uint32_t filled[] = {0x09FFFFFF, 0xE3002010, 0xE403DD4F, 0xE5004010, 0xE100070A,
                               0xE201071C, 0xE6000000, 0x02302010, 0x00080010, 0x00F00140};
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(r32(cpu, env + 28 + 4 * i), filled[i]) << i;
    for (uint32_t i = 0; i < 23; i++)
        EXPECT_EQ(r32(cpu, GFX_BLOCK + 16 + 4 * i), r32(cpu, env + 4 * i)) << "mirror word " << i;
    const DRAWENV *cur = RefX_CurrentDrawEnv();
    EXPECT_EQ(cur->clip.w, 320);
    EXPECT_EQ(cur->isbg, 1);
    EXPECT_EQ(cur->dr_env.tag.len, 9);

    // A drawing environment across the end of RAM is refused before anything is written.
    w32(cpu, 0x801FFFC0, 0xAAAAAAAA);
    // 64 bytes of RAM remain here, and the structure needs 92.
    call(cpu, psyq_PutDrawEnv, {0x801FFFC0});
    EXPECT_EQ(r32(cpu, 0x801FFFC0), 0xAAAAAAAAu);
}

TEST(DispEnv, MirrorAndDefaults)
{
    CPUState *cpu = fresh();
    const uint32_t env = 0x80003000;
    call(cpu, psyq_SetDefDispEnv, {env, 0, 256, 320, 240});
    EXPECT_EQ(cpu->read16(cpu, env + 2), 256u);
    EXPECT_EQ(cpu->read16(cpu, env + 6), 240u);
    call(cpu, psyq_PutDispEnv, {env});
    call(cpu, psyq_PutDispEnv, {env}); // the second, unflipped, is the one presented
    // The display mirror starts at offset 108, right behind the drawing mirror: 16 + 23 * 4.
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(r32(cpu, GFX_BLOCK + 108 + 4 * i), r32(cpu, env + 4 * i)) << i;
    EXPECT_EQ(RefX_PresentedDispEnv()->disp.y, 256);

    call(cpu, psyq_SetDefDrawEnv, {env, 0, 0, 320, 240});
    EXPECT_EQ(cpu->read16(cpu, env + 4), 320u);
    EXPECT_EQ(cpu->read16(cpu, env + 20), 10u) << "the default texture page";
}

TEST(DrawMode, FillsTheGamePacket)
{
    CPUState *cpu = fresh();
    const uint32_t mode = 0x80004000, tw = 0x80004100;
    rect(cpu, tw, 8, 16, 32, 64);
    call(cpu, psyq_SetDrawMode, {mode, 1, 0, 0x10C, tw});
    EXPECT_EQ(cpu->read8(cpu, mode + 3), 2u);
    // 0x10C plus 0x400 for the second argument is 0x50C. The call below sets the third argument
    // instead, which adds 0x200, and passes no window, which leaves the last word zero.
    EXPECT_EQ(r32(cpu, mode + 4), 0xE100050Cu);
    EXPECT_EQ(r32(cpu, mode + 8), 0xE201071Cu);
    call(cpu, psyq_SetDrawMode, {mode, 0, 1, 0x10C, 0});
    EXPECT_EQ(r32(cpu, mode + 4), 0xE100030Cu);
    EXPECT_EQ(r32(cpu, mode + 8), 0u);
}

// ---- Geometry ---------------------------------------------------------------------------

void matrix(CPUState *cpu, uint32_t at, std::vector<int16_t> e)
{
    for (size_t i = 0; i < e.size(); i++)
        cpu->write16(cpu, at + 2 * (uint32_t)i, (uint16_t)e[i]);
}

TEST(Geometry, RegistersAndProducts)
{
    CPUState *cpu = fresh();
    call(cpu, psyq_SetGeomOffset, {160, 120});
    // The screen offset registers are fixed point with 16 fraction bits, so whole pixels move to
    // the upper half.
    EXPECT_EQ(cpu->cop2_ctrl[24], 160u << 16);
    EXPECT_EQ(cpu->cop2_ctrl[25], 120u << 16);
    call(cpu, psyq_SetGeomScreen, {512});
    EXPECT_EQ(cpu->cop2_ctrl[26] & 0xFFFF, 512u);

    const uint32_t ident = 0x80005000, m = 0x80005040, out = 0x80005080;
    // 4096 stands for 1.0 in the geometry unit's matrices, so this is the identity and the product
    // must equal the other factor.
    matrix(cpu, ident, {4096, 0, 0, 0, 4096, 0, 0, 0, 4096});
    matrix(cpu, m, {1, 2, 3, 4, 5, 6, 7, 8, -9});
    call(cpu, psyq_MulMatrix0, {ident, m, out});
    for (uint32_t i = 0; i < 9; i++)
        EXPECT_EQ(cpu->read16(cpu, m + 2 * i), cpu->read16(cpu, out + 2 * i)) << i;
    // The nine elements end at byte 18. The last one is stored as a whole word, so the sign of -9
    // fills the two bytes behind it.
    EXPECT_EQ(cpu->read16(cpu, out + 18), 0xFFFFu) << "the last element's sign";
    // This variant writes its result over the first matrix, so the checks read m itself.
    call(cpu, psyq_MulMatrix, {m, ident});
    EXPECT_EQ((int16_t)cpu->read16(cpu, m + 16), -9);
    EXPECT_EQ(cpu->read16(cpu, m + 18), 0xFFFFu);

    // A result matrix across the end of RAM: refused, nothing written.
    w32(cpu, 0x801FFFFC, 0xCCCCCCCC);
    call(cpu, psyq_MulMatrix0, {ident, m, 0x801FFFF0});
    EXPECT_EQ(r32(cpu, 0x801FFFFC), 0xCCCCCCCCu);
    // Nothing is compared afterwards: the matrix's translation lies past the end of RAM, and the
    // call has to return without reading it.
    call(cpu, psyq_SetTransMatrix, {0x801FFFF0});
}

// ---- Music lookup --------------------------------------------------------------------------

TEST(MusicLookup, WithoutACustomSongTheTrackTableStaysTheGames)
{
    CPUState *cpu = fresh();
    w32(cpu, 0x800774B0, 5);         // track index
    w32(cpu, 0x800758B4, 12);        // level
    // The table holds a start and an end word for each track, eight bytes together, so track 5
    // begins at byte 40.
    w32(cpu, 0x800774B8 + 40, 1000); // track 5 start
    w32(cpu, 0x800774B8 + 44, 2000); // track 5 end
    // This first lookup must come before the end is changed, because it is what remembers 2000 for
    // the later call to restore.
    GameMusicAnswer a = game_music_lookup(cpu, 0, 0);
    EXPECT_EQ(a.track, 5);
    EXPECT_EQ(a.song, nullptr);
    EXPECT_EQ(r32(cpu, 0x800774B8 + 44), 2000u);
    w32(cpu, 0x800774B8 + 44, 9999); // an end moved earlier, as a custom loop does
    game_music_lookup(cpu, 0, 0);
    EXPECT_EQ(r32(cpu, 0x800774B8 + 44), 2000u) << "the remembered end is put back";
    // Index 48 is answered with track -1.
    w32(cpu, 0x800774B0, 48);
    EXPECT_EQ(game_music_lookup(cpu, 0, 0).track, -1);
}

} // namespace
