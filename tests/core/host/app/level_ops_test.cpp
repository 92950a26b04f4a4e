// tests/core/host/app/level_ops_test.cpp: the game's level operations on guest RAM at the
// game's addresses, with a fake game module whose overridden functions record what they see and
// the override chains run for real; custom-level .wad files written by the test.
#include "core/host/app/game_host.h"
#include "core/host/app/level_ops.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_override.h"
#include "core/mods/mods.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs the level operations against real guest memory: a test writes the words the game would have
// set, calls an operation or dispatches an overridden address, and reads the words back. A
// registered fake module ends the override chains and notes the current level it sees, which
// exposes values that are swapped just for the length of a call. The fixture clears the mod, level
// and skip state around each test, because that state outlives a test.
const uint32_t SLOT_FN = 0x8005A470u, SLOT_FN_B = 0x8001364Cu, PORTAL_TEXT_FN = 0x8003C358u;
const uint32_t GAME_STATE = 0x800757D8u, CURRENT_LEVEL = 0x8007596Cu, WAD_TABLE = 0x8007A718u;
const uint32_t NAMES = 0x8006F7F0u, MODELS = 0x80076378u;

// Filled by fake_dispatch and emptied in SetUp, so its entries follow the order of dispatches
// within one test.
std::vector<uint32_t> s_seen_level; // the current level word each slot function saw

CPUState *cpu() { return psx_cpu_context(); }
uint32_t rd(uint32_t a) { return cpu()->read32(cpu(), a); }
void wr(uint32_t a, uint32_t v) { cpu()->write32(cpu(), a, v); }
// An unmapped address yields a marker text, so a bad pointer shows up as a readable mismatch
// instead of a null read.
std::string text_at(uint32_t a)
{
    const char *p = (const char *)psx_guest_ptr(a);
    return p ? std::string(p) : std::string("(unmapped)");
}
// Copies the terminator too. The destination must be mapped, since the pointer is used without a
// check.
void put_text(uint32_t a, const char *s) { memcpy(psx_guest_ptr(a), s, strlen(s) + 1); }

// Reads the level word while the override is still on the chain, so it sees the temporary value
// and not the restored one. The nonzero return claims the address as handled.
int fake_dispatch(CPUState *c, uint32_t addr)
{
    if (addr == SLOT_FN || addr == SLOT_FN_B) s_seen_level.push_back(c->read32(c, CURRENT_LEVEL));
    return addr == SLOT_FN || addr == SLOT_FN_B || addr == PORTAL_TEXT_FN || addr == 0x8003385Cu;
}
const RecompModuleDescriptor FAKE_MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", fake_dispatch};

// Turns a level id into its table index: the tens digit picks a group of six and the units digit a
// place in it. Id 20 gives 0 + 12 - 6 = 6, and id 65 gives 5 + 36 - 6 = 35, the last of 36 rows.
// It checks nothing: id 16 also gives 6.
int index_of(int id) { return id % 10 + 6 * (id / 10) - 6; }

// The module is registered after the resets, so the chains have a base function before a test
// dispatches anything. The guest arena is set up last, ready for the operations that place texts
// and skies in it.
class LevelOps : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mods_reset();
        kelto_level_ops_reset();
        kelto_skip_reset();
        ASSERT_EQ(tindrel_recomp_register(&FAKE_MODULE), 0);
        psx_cpu_reset(cpu());
        s_seen_level.clear();
        ASSERT_EQ(guest_arena_init(), 1);
    }
    void TearDown() override
    {
        mods_reset();
        kelto_level_ops_reset();
        kelto_skip_reset();
    }
};

TEST_F(LevelOps, TheFreeSlotWaitsForTheWadHeaderThenBorrowsItsDonor)
{
    // A WAD table row is four words, 16 bytes. Distinct values per word let the copy into the free
    // slot be checked word by word; the slot's row is index 35, at WAD_TABLE + 560 = 0x8007A948.
    for (uint32_t w = 0; w < 4; w++) wr(WAD_TABLE + 16 * index_of(12) + 4 * w, 0x1200 + w);
    wr(0x8006EF9Cu + 4 * index_of(12), 0xD0);
    EXPECT_EQ(kelto_enter_free_slot(cpu(), 12), 0) << "the game has not read its WAD header";
    EXPECT_EQ(rd(0x8007A948u), 0u) << "a refusal touches nothing";
    // The fourth word of row 0 is what tells the operation that the header has been read; while it
    // is zero, a claim is refused.
    wr(WAD_TABLE + 12, 0x4000);
    EXPECT_EQ(kelto_enter_free_slot(cpu(), 9), 0) << "not a retail level";
    ASSERT_EQ(kelto_enter_free_slot(cpu(), 12), 65);
    for (uint32_t w = 0; w < 4; w++) EXPECT_EQ(rd(0x8007A948u + 4 * w), 0x1200 + w);
    EXPECT_EQ(rd(0x8006F028u), 0xD0u);
    EXPECT_EQ(kelto_enter_free_slot(cpu(), 13), 0) << "already claimed";

    // With the slot current, the override puts the donor's id in the level word while the game
    // function runs and then writes 65 back.
    wr(CURRENT_LEVEL, 65);
    mod_override_dispatch(cpu(), SLOT_FN);
    mod_override_dispatch(cpu(), SLOT_FN_B);
    EXPECT_EQ(s_seen_level, (std::vector<uint32_t>{12, 12})) << "the slot stands for its donor";
    EXPECT_EQ(rd(CURRENT_LEVEL), 65u);
    // Level 20 is not the slot, so the function must see it unchanged even though the slot is
    // claimed.
    wr(CURRENT_LEVEL, 20);
    mod_override_dispatch(cpu(), SLOT_FN);
    EXPECT_EQ(s_seen_level.back(), 20u);

    // Only the first word of the new donor's row is set, which is enough to tell it from the old
    // donor's 0x1200.
    wr(WAD_TABLE + 16 * index_of(13), 0x1300);
    EXPECT_EQ(kelto_repoint_free_slot(cpu(), 64 + 1), -1);
    ASSERT_EQ(kelto_repoint_free_slot(cpu(), 13), 0);
    EXPECT_EQ(rd(0x8007A948u), 0x1300u);
    wr(CURRENT_LEVEL, 65);
    mod_override_dispatch(cpu(), SLOT_FN);
    EXPECT_EQ(s_seen_level.back(), 13u);
}

// Ids whose formula lands on another level's index (16..19 on 20..23's), the bounds either side,
// and the free slot as a donor: the slot operations and the data size refuse them and leave the
// WAD table and the per-level words as they were.
TEST_F(LevelOps, IdsThatNameNoLevelAreRefusedAndTouchNothing)
{
    const uint32_t LEVEL_WORDS = 0x8006EF9Cu;
    // Each word gets a nonzero value, and those in a row differ from one another. Row 0's fourth
    // word becomes 4, so the header counts as read and the refusals below can come from the ids
    // alone.
    for (uint32_t i = 0; i < 36; i++) {
        for (uint32_t w = 0; w < 4; w++) wr(WAD_TABLE + 16 * i + 4 * w, 0x100 * i + w + 1);
        wr(LEVEL_WORDS + 4 * i, 0xA00 + i);
    }
    // Takes five words for each of the 36 rows, 180 in all, so a stray write to a neighbouring row
    // is caught as well.
    auto snapshot = [] {
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < 36; i++) {
            for (uint32_t w = 0; w < 4; w++) words.push_back(rd(WAD_TABLE + 16 * i + 4 * w));
            words.push_back(rd(LEVEL_WORDS + 4 * i));
        }
        return words;
    };
    // Several of these ids fall on real rows by the formula: 9 gives 3, the row of 13, and 26
    // gives 12, the row of 30. Others miss the table: 0 gives -6 and 66 gives 36.
    const int32_t no_level[] = {-1, 0, 9, 16, 17, 18, 19, 26, 59, 66, 70};
    const std::vector<uint32_t> before = snapshot();
    for (int32_t id : no_level) {
        SCOPED_TRACE(id);
        EXPECT_EQ(kelto_enter_free_slot(cpu(), id), 0);
        EXPECT_EQ(kelto_set_level_data_size(cpu(), id, 0x1234), -1);
    }
    EXPECT_EQ(kelto_enter_free_slot(cpu(), 65), 0) << "the free slot is no donor";
    EXPECT_EQ(snapshot(), before);

    ASSERT_EQ(kelto_enter_free_slot(cpu(), 20), 65);
    // The claim itself changed the slot's row, so the refused repoints need a new snapshot to
    // compare with.
    const std::vector<uint32_t> claimed = snapshot();
    for (int32_t id : no_level) EXPECT_EQ(kelto_repoint_free_slot(cpu(), id), -1) << id;
    EXPECT_EQ(kelto_repoint_free_slot(cpu(), 65), -1);
    EXPECT_EQ(snapshot(), claimed);
    EXPECT_EQ(rd(WAD_TABLE + 16 * 35), rd(WAD_TABLE + 16 * index_of(20)))
        << "still level 20's entry";
}

TEST_F(LevelOps, TitlesAreReducedToThePortalAlphabetAndRestored)
{
    const uint32_t slot = NAMES + 4 * index_of(20);
    // Plays the game's own name pointer, which the null title must bring back at the end.
    wr(slot, 0x80061000u);
    std::string log = test_capture_stderr([] { EXPECT_EQ(kelto_set_level_title(cpu(), 20, "Lava Pit's 2!"), 0); });
    const uint32_t addr = rd(slot);
    EXPECT_GE(addr, (uint32_t)GUEST_ARENA_BASE);
    EXPECT_EQ(text_at(addr), "LAVA PIT'S 2!");
    EXPECT_NE(log.find("level title: index 6 -> \"LAVA PIT'S 2!\""), std::string::npos) << log;
    // The case differs but the reduced text is the same, so level 21's pointer must equal level
    // 20's.
    EXPECT_EQ(kelto_set_level_title(cpu(), 21, "lava pit's 2!"), 0);
    EXPECT_EQ(rd(NAMES + 4 * index_of(21)), addr) << "an equal text reuses its guest copy";
    EXPECT_EQ(kelto_set_level_title(cpu(), 22, "~~@@##"), -1) << "nothing of the portal alphabet";
    EXPECT_EQ(kelto_set_level_title(cpu(), 9, "A"), -1);
    ASSERT_EQ(kelto_set_level_title(cpu(), 20, nullptr), 0);
    EXPECT_EQ(rd(slot), 0x80061000u);
    // The free slot takes a title too; its name pointer is at NAMES + 4 * 35 = 0x8006F87C.
    EXPECT_EQ(kelto_set_level_title(cpu(), 65, "Slot"), 0);
    EXPECT_EQ(text_at(rd(0x8006F87Cu)), "SLOT");
}

// The three tables lie back to back: 36 dragon bytes, 36 gem halfwords, then 18 egg bytes. An
// index of 18 or more therefore has no egg byte of its own, and writing one would land outside the
// table.
TEST_F(LevelOps, TargetTotalsWriteOnlyWhatDiffers)
{
    for (uint32_t i = 0; i < 36; i++) {
        cpu()->write8(cpu(), 0x8006F414u + i, 10 + i);
        cpu()->write16(cpu(), 0x8006F438u + 2 * i, 400 + i);
    }
    for (uint32_t i = 0; i < 18; i++) cpu()->write8(cpu(), 0x8006F480u + i, 5);
    cpu()->write8(cpu(), 0x8006F480u + 20, 0x77); // not an egg row: index 20 has none
    EXPECT_EQ(kelto_set_level_totals(cpu(), 20, 1, 1, 1), -1) << "no snapshot yet";
    // This snapshot is what -1 later means, so it has to be taken before a total is changed.
    kelto_capture_stock_level_totals(cpu());
    // The rows run in order and build on each other, and bytes is the number written. After
    // dragons became 3, the fourth row changes a gem halfword and an egg byte, 2 + 1 = 3; the
    // fifth puts all three back, 1 + 2 + 1 = 4.
    const struct {
        int level, dragons, gems, eggs, bytes;
    } rows[] = {
        {20, 16, 406, 5, 0},  // index 6: the live values
        {20, -1, -1, -1, 0},  // stock equals live
        {20, 3, 406, 5, 1},   // dragons only
        {20, 3, 900, 9, 3},   // gems and eggs
        {20, -1, -1, -1, 4},  // back to stock
        {42, 1, 1, 1, 3},     // index 20: no eggs byte
        {65, 2, -1, -1, 1},   // the free slot is index 35
        {66, 1, 1, 1, -1},    // not a level
        {16, 1, 1, 1, -1},    // not a level either, though its formula lands on index 6
    };
    for (const auto &r : rows)
        EXPECT_EQ(kelto_set_level_totals(cpu(), r.level, r.dragons, r.gems, r.eggs), r.bytes)
            << r.level << " " << r.dragons << " " << r.gems << " " << r.eggs;
    EXPECT_EQ(cpu()->read8(cpu(), 0x8006F480u + 20), 0x77u);
    EXPECT_EQ(cpu()->read8(cpu(), 0x8006F414u + 20), 1u);
    EXPECT_EQ(cpu()->read16(cpu(), 0x8006F438u + 12), 406u);
    EXPECT_EQ(cpu()->read8(cpu(), 0x8006F414u + 35), 2u);
}

// Digits in a portal title are drawn by giving letter model rows the digit models. Between them
// the two names use Q, X and Z but neither J nor V, so those two are the letters expected to be
// borrowed.
TEST_F(LevelOps, PortalDigitsBorrowTheFirstLettersNoPortalNameUses)
{
    ASSERT_EQ(kelto_set_level_title(cpu(), 20, "Area 10"), 0);
    put_text(0x80061100u, "QUIZ BOX");
    wr(NAMES + 4 * index_of(21), 0x80061100u);
    // Builds the portal list the override reads: a count of 2, then pointers to two portal records
    // whose word at 0x1C holds the level id.
    wr(CURRENT_LEVEL, 10);
    wr(0x800758BCu, 2);
    wr(0x80078640u, 0x80062000u);
    wr(0x80062000u + 0x1C, 20);
    wr(0x80078644u, 0x80062100u);
    wr(0x80062100u + 0x1C, 21);
    wr(MODELS + 4 * 261, 0x1111); // the digit 1's model
    wr(MODELS + 4 * 260, 0x2222); // the digit 0's
    // The text record a0 -> word -> the level index 6.
    const uint32_t a0 = 0x80066000u;
    wr(a0, 0x80066010u);
    wr(0x80066010u, 6);
    // Glyph objects: '1' (position 5), '0' (6), 'A' (0), then the end mark.
    const uint32_t objects = 0x80064000u;
    wr(0x80075828u, objects);
    // Positions index the whole title, space included: in "AREA 10" the 1 is at 5 and the 0 at 6.
    // Position 0 is a letter and must come out untouched.
    const int positions[3] = {5, 6, 0};
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t rec = objects + 88 * i, extra = 0x80065000u + 0x100 * i;
        wr(rec, extra);
        // All three glyphs start with the same model number, so the rewrite has to be decided by
        // the position in the title and not by the model.
        cpu()->write16(cpu(), rec + 0x36, 76);
        wr(rec + 0x14, 0x1000);
        wr(extra, a0);
        cpu()->write16(cpu(), extra + 6, (uint32_t)positions[i]);
    }
    // Ends the glyph scan in the fourth 88-byte record, right after the three that were filled.
    cpu()->write8(cpu(), objects + 88 * 3 + 0x48, 0xFF);
    // The MIPS argument registers a0 and a1. a0 has to match the first word of each glyph's extra
    // record, which ties the glyphs to this text.
    cpu()->gpr[4] = a0;
    cpu()->gpr[5] = 1;
    const std::string log = test_capture_stderr([] { mod_override_dispatch(cpu(), PORTAL_TEXT_FN); });
    const uint32_t J = 361 + 'J', V = 361 + 'V';
    EXPECT_EQ(cpu()->read16(cpu(), objects + 0x36), J);
    EXPECT_EQ(cpu()->read16(cpu(), objects + 88 + 0x36), V);
    EXPECT_EQ(cpu()->read16(cpu(), objects + 176 + 0x36), 76u) << "letters are left alone";
    // The borrowed letter row now holds the digit's model pointer, so a glyph with model number
    // 361 + 'J' = 435 shows a 1.
    EXPECT_EQ(rd(MODELS + 4 * J), 0x1111u);
    EXPECT_EQ(rd(MODELS + 4 * V), 0x2222u);
    // Rebranded digits also have this word lowered from 0x1000 to 0xF00, while the letter keeps
    // its own.
    EXPECT_EQ(rd(objects + 0x14), 0xF00u);
    EXPECT_EQ(rd(objects + 176 + 0x14), 0x1000u);
    EXPECT_NE(log.find("portal text: 2 glyphs rebranded for level index 6 (2 letter rows claimed)"), std::string::npos)
        << log;
}

TEST_F(LevelOps, AWarpWritesTheGameWordsOrArmsSkipToLevel)
{
    wr(0x80075714u, 1);
    EXPECT_EQ(kelto_warp_to_level(cpu(), 20), -1) << "a warp is already starting";
    wr(0x80075714u, 0);
    ASSERT_EQ(kelto_warp_to_level(cpu(), 20), 0);
    EXPECT_EQ(rd(0x800758B4u), 20u);
    EXPECT_EQ(rd(0x80075864u), 1u);
    EXPECT_EQ(rd(GAME_STATE), 1u);
    // The first warp set the game state to 1, and that alone makes the second one fail, since the
    // word at 0x80075714 is 0 again.
    EXPECT_EQ(kelto_warp_to_level(cpu(), 21), -1) << "a level is being entered";
    EXPECT_EQ(kelto_current_level(cpu()), 0);

    // From state 13 the same call takes the other route: it leaves the warp words alone and arms
    // the skip, which was allowed beforehand.
    wr(GAME_STATE, 13);
    kelto_skip_set_allowed(true);
    const std::string log = test_capture_stderr([] { EXPECT_EQ(kelto_warp_to_level(cpu(), 33), 0); });
    EXPECT_TRUE(kelto_skip_fast_forward());
    EXPECT_NE(log.find("until level 33 loads"), std::string::npos) << log;
    EXPECT_EQ(rd(0x800758B4u), 20u) << "the warp words stay";
    EXPECT_EQ(kelto_level_by_name(""), -1);
    EXPECT_EQ(kelto_level_by_name("23"), 23);
}

// A .wad: the first block at byte 16, five 8-byte blocks, then the sky block.
std::string wad_file(uint32_t sky_size, uint32_t sectors, uint32_t second_offset)
{
    std::vector<uint32_t> w = {0, 0, 16, 0};
    for (int b = 0; b < 5; b++) {
        w.push_back(8);
        w.push_back(0);
    }
    w.push_back(sky_size);
    w.push_back(0xABCD);
    w.push_back(sectors);
    w.push_back(16);
    w.push_back(second_offset);
    w.push_back(0x11111111);
    w.push_back(0x22222222);
    std::string bytes((const char *)w.data(), w.size() * 4);
    bytes.resize(16 + 40 + (sky_size > 28 ? sky_size : 28));
    return bytes;
}

TEST_F(LevelOps, ThePortalSkyIsSwappedOnceAndRestored)
{
    const std::string dir = test_make_dir("skymod");
    test_write_file(dir + "/levels/sky.wad", wad_file(28, 2, 20));
    // One portal leading to level 20. Its first word points at the sky record, whose sector count
    // 7, table pointer 0x80090000 and word 0x55 are the originals to be restored later.
    wr(CURRENT_LEVEL, 10);
    wr(0x800758BCu, 1);
    wr(0x80078640u, 0x80067000u);
    wr(0x80067000u, 0x80067100u);
    wr(0x80067000u + 0x1C, 20);
    wr(0x80067100u, 7);
    wr(0x80067104u, 0x80090000u);
    wr(0x80067110u, 0x55);
    std::string log = test_capture_stderr([&] { EXPECT_EQ(kelto_set_portal_sky(cpu(), 20, dir.c_str(), "sky", 1), 0); });
    uint32_t sectors = 0, addr = 0, first = 0;
    // Asking for the same sky again returns the parked copy's details, which give the guest
    // address for the checks below.
    ASSERT_EQ(kelto_portal_sky_park(dir.c_str(), "sky", &sectors, &addr, &first), 1);
    EXPECT_EQ(sectors, 2u);
    EXPECT_EQ(first, 0xABCDu);
    EXPECT_EQ(rd(addr + 8), addr + 16) << "sector offsets become guest addresses";
    EXPECT_EQ(rd(addr + 12), addr + 20);
    EXPECT_EQ(rd(0x80067100u), 2u);
    // The table of sector pointers follows the first word and the count, hence addr + 8.
    EXPECT_EQ(rd(0x80067104u), addr + 8);
    EXPECT_EQ(rd(0x80067110u), 0xABCDu);
    EXPECT_NE(log.find("portal sky: donor 20 portal now renders sky (2 sectors)"), std::string::npos) << log;
    EXPECT_NE(log.find("portal sky parked: sky (2 sectors, 24 B"), std::string::npos) << log;
    log = test_capture_stderr([&] { EXPECT_EQ(kelto_set_portal_sky(cpu(), 20, dir.c_str(), "sky", 1), 0); });
    EXPECT_EQ(log.find("portal sky"), std::string::npos) << "nothing changes: " << log;
    // A last argument of 0 undoes the swap and writes back the three words saved from the portal's
    // sky record.
    ASSERT_EQ(kelto_set_portal_sky(cpu(), 20, dir.c_str(), "sky", 0), 0);
    EXPECT_EQ(rd(0x80067100u), 7u);
    EXPECT_EQ(rd(0x80067104u), 0x80090000u);
    EXPECT_EQ(rd(0x80067110u), 0x55u);

    // With state 1 and 20 as the level being entered, the sky pointer of the transition is
    // replaced as well as the portal's.
    wr(GAME_STATE, 1);
    wr(0x800758B4u, 20);
    log = test_capture_stderr([&] { kelto_set_portal_sky(cpu(), 20, dir.c_str(), "sky", 1); });
    EXPECT_EQ(rd(0x80078A44u), addr + 8) << "the transition rides the parked sky";
    EXPECT_NE(log.find("portal sky: transition into 20 riding sky"), std::string::npos) << log;
}

TEST_F(LevelOps, SkyBlocksThatDoNotHoldTheirTablesAreNotParked)
{
    const std::string dir = test_make_dir("badsky");
    // Each row breaks one condition. The content ends at byte 24, so offset 24 has no data while
    // 20 still has one word. With a count of 3, the third table position holds 0x11111111, far
    // beyond the block. The "ten" file is as long as a good one, so its declared size has to be
    // what refuses it.
    const struct {
        const char *stem;
        std::string bytes;
    } rows[] = {
        {"ten", wad_file(10, 0, 0)},         // a block of 10 bytes: no room for the header words
        {"past", wad_file(28, 2, 24)},       // an offset at the content's end
        {"many", wad_file(28, 3, 20)},       // three offsets do not fit in 28 bytes
        {"short", std::string(16, '\0')},    // not longer than 16 bytes
    };
    for (const auto &r : rows) {
        test_write_file(dir + "/levels/" + r.stem + ".wad", r.bytes);
        EXPECT_EQ(kelto_portal_sky_park(dir.c_str(), r.stem, nullptr, nullptr, nullptr), 0) << r.stem;
        uint32_t at = 0, n = 0;
        EXPECT_EQ(kelto_sky_block_find((const uint8_t *)r.bytes.data(), r.bytes.size(), &at, &n), 0) << r.stem;
    }
    EXPECT_EQ(kelto_portal_sky_park(dir.c_str(), "missing", nullptr, nullptr, nullptr), 0);
}

TEST_F(LevelOps, TheRegistryReplacesALevelThroughTheGamesOperations)
{
    const std::string mods = test_make_dir("mods");
    test_write_file(mods + "/lake/mod.toml", "[mod]\nid = \"lake\"\nversion = \"1.0\"\n[[level]]\nname = \"Lake\"\n"
                                              "files = \"lake\"\ndonor = \"20\"\nreplace = true\ntitle = \"Big Lake 2\"\n"
                                              "dragons = 3\n");
    test_write_file(mods + "/lake/levels/lake.wad", "WADDATA!");
    test_write_file(mods + "/lake/levels/lake.ovl", "OVLCODE!");
    std::filesystem::create_directories(mods + "/lake/assets");
    test_write_file(mods + "/enabled.txt", "lake\n");
    // The level API and the game's operations are registered before the mods load, so the
    // [[level]] entry can be taken in and later applied.
    kelto_register_level_api();
    kelto_register_game_ops();
    const ModsRequest req = {mods.c_str(), nullptr, 1, "kelto-1", nullptr, nullptr, 0};
    std::string log = test_capture_stderr([&] { mods_load_all(&req); });
    ASSERT_NE(log.find("custom level \"Lake\" registered (donor 20, replace)"), std::string::npos) << log;
    // The live dragon count has to be in place before the snapshot, and it differs from the mod's
    // 3 so that the single byte written can be seen.
    cpu()->write8(cpu(), 0x8006F414u + index_of(20), 7);
    kelto_capture_stock_level_totals(cpu());
    wr(WAD_TABLE + 12, 0x4000); // the game has read its WAD header
    wr(CURRENT_LEVEL, 20);
    // Loading merely registers the level; the replacement is applied when this game function is
    // dispatched with the header read.
    log = test_capture_stderr([] { mod_override_dispatch(cpu(), 0x8003385Cu); });
    EXPECT_NE(log.find("custom level \"Lake\": replacing level 20 (data 8)"), std::string::npos) << log;
    // The fourth word of the row holds the data size, and "WADDATA!" is 8 bytes long.
    EXPECT_EQ(rd(WAD_TABLE + 16 * index_of(20) + 12), 8u) << "the game loads the custom file's size";
    EXPECT_EQ(text_at(rd(NAMES + 4 * index_of(20))), "BIG LAKE 2");
    EXPECT_EQ(cpu()->read8(cpu(), 0x8006F414u + index_of(20)), 3u);
    EXPECT_NE(log.find("level 20 target totals: Lake (dragons=3 gems=-1 eggs=-1, 1 B, 1 total)"), std::string::npos) << log;
    EXPECT_EQ(mod_inside_own_level("lake"), 0) << "a replacement is no level of the mod's own";
}

} // namespace
