// The memory cards on real files: provisioning, the card library's answers, files and their
// block chains, damaged card files kept aside, flushes through a temporary file, speculation,
// the mod-set tag sidecars, a card another program holds, and a replay's copies.
#include "core/runtime/memcard.h"
#include "core/host/base/paths.h"
#include "core/platform/fs.h"
#include "tests/support/test_env.h"
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string capture_end() { return testing::internal::GetCapturedStderr(); }
bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

class Memcard : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        memcard_reset();
        dir = test_make_dir("cards");
        memcard_set_dir(dir.c_str());
        memcard_sdk_init();
    }
    std::string card(int n) { return dir + "/card" + std::to_string(n) + ".mcr"; }
    int32_t sync_result()
    {
        int32_t cmd = -1, result = -1;
        memcard_sdk_sync(0, &cmd, &result);
        return result;
    }
};

uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// A formatted card image with one file "SAVE" whose chain the caller lays out: next[i] is the
// next field of block i + 1's directory frame.
std::string card_with_chain(const std::initializer_list<uint16_t> &next)
{
    std::string img(MEMCARD_BYTES, '\0');
    img[0] = 'M';
    img[1] = 'C';
    for (int n = 1; n <= 15; n++) {
        uint8_t *f = (uint8_t *)&img[n * 128];
        f[0] = 0xA0;
        f[8] = f[9] = 0xFF;
    }
    int i = 1;
    for (uint16_t v : next) {
        uint8_t *f = (uint8_t *)&img[i * 128];
        f[0] = i == 1 ? 0x51 : 0x52;
        f[8] = (uint8_t)v;
        f[9] = (uint8_t)(v >> 8);
        if (i == 1) memcpy(f + 10, "SAVE", 4);
        i++;
    }
    return img;
}

TEST_F(Memcard, FirstUseProvisionsBothCardsFormatted)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_sdk_exist(0x00), 1);
    EXPECT_EQ(memcard_sdk_exist(0x10), 1);
    const std::string err = capture_end();
    for (int n = 1; n <= 2; n++) {
        EXPECT_TRUE(has(err, "provisioned formatted card " + std::to_string(n) + " at " + card(n)))
            << err;
        const std::string img = test_read_file(card(n));
        ASSERT_EQ(img.size(), (size_t)MEMCARD_BYTES);
        EXPECT_EQ(img.substr(0, 2), "MC");
        EXPECT_EQ((uint8_t)img[127], 'M' ^ 'C');
        for (int f = 1; f <= 15; f++) {
            EXPECT_EQ(rd32((const uint8_t *)&img[f * 128]), 0xA0u);
            EXPECT_EQ(rd16((const uint8_t *)&img[f * 128 + 8]), 0xFFFFu);
        }
    }
    EXPECT_FALSE(plat_is_file((card(1) + ".tmp").c_str()));
}

TEST_F(Memcard, ExistAnswersNewCardOnceThenReady)
{
    const struct { const char *what; int unformatted, inserted, exist; int32_t first, second; } cases[] = {
        {"formatted", 0, 1, 1, MEMCARD_NEW_CARD, MEMCARD_DONE},
        {"unformatted", 1, 1, 1, MEMCARD_NOT_FORMATTED, MEMCARD_NOT_FORMATTED},
        {"empty slot", 0, 0, 0, MEMCARD_NO_CARD, MEMCARD_NO_CARD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        memcard_set_provision_unformatted(c.unformatted);
        memcard_set_inserted(0, c.inserted);
        EXPECT_EQ(memcard_sdk_exist(0), c.exist);
        EXPECT_EQ(sync_result(), c.first);
        EXPECT_EQ(memcard_sdk_accept(0), c.exist);
        EXPECT_EQ(sync_result(), c.second);
    }
}

TEST_F(Memcard, CreateLaysOutTheChainAndRefusesDuplicatesAndFullCards)
{
    ASSERT_EQ(memcard_sdk_create_file(0, "BASCUS-00000THREE", 3), MEMCARD_DONE);
    const uint8_t *img = memcard_image(0);
    const struct { uint32_t state; uint16_t next; uint32_t size; } frames[] = {
        {0x51, 1, 24576}, {0x52, 2, 0}, {0x53, 0xFFFF, 0}};
    for (int i = 0; i < 3; i++) {
        const uint8_t *f = img + (i + 1) * 128;
        EXPECT_EQ(rd32(f), frames[i].state) << "block " << i + 1;
        EXPECT_EQ(rd16(f + 8), frames[i].next);
        EXPECT_EQ(rd32(f + 4), frames[i].size);
        uint8_t x = 0;
        for (int k = 0; k < 127; k++) x ^= f[k];
        EXPECT_EQ(f[127], x);
    }
    EXPECT_EQ(memcmp(img + 128 + 10, "BASCUS-00000THREE", 17), 0);
    EXPECT_EQ(memcard_sdk_create_file(0, "BASCUS-00000THREE", 1), MEMCARD_FILE_EXISTS);
    EXPECT_EQ(memcard_sdk_create_file(0, "TWELVE", 12), MEMCARD_DONE);
    EXPECT_EQ(memcard_sdk_create_file(0, "SIXTEENTH", 0), MEMCARD_NO_SPACE);
    EXPECT_EQ(test_read_file(card(1)), std::string((const char *)img, MEMCARD_BYTES))
        << "every change is flushed";
}

TEST_F(Memcard, FilesReadBackAndRangesPastTheirBlocksAreRefused)
{
    ASSERT_EQ(memcard_sdk_create_file(0, "TWO", 2), MEMCARD_DONE);
    uint8_t out[256], in[256];
    for (int i = 0; i < 256; i++) out[i] = (uint8_t)(i * 3);
    // Across the boundary between the file's two blocks.
    EXPECT_EQ(memcard_sdk_write_file(0, "TWO", out, 8192 - 128, 256), MEMCARD_DONE);
    EXPECT_EQ(memcard_sdk_read_file(0, "TWO", in, 8192 - 128, 256), MEMCARD_DONE);
    EXPECT_EQ(memcmp(in, out, 256), 0);
    const std::string disk = test_read_file(card(1));
    EXPECT_EQ(memcmp(disk.data() + 2 * 8192 - 128, out, 256), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_sdk_write_file(0, "TWO", out, 2 * 8192 - 255, 256), MEMCARD_NO_FILE);
    EXPECT_EQ(memcard_sdk_read_file(0, "TWO", in, -1, 16), MEMCARD_NO_FILE);
    EXPECT_EQ(memcard_sdk_read_file(0, "TWO", nullptr, 0, 16), MEMCARD_NO_FILE);
    EXPECT_EQ(memcard_sdk_read_file(0, "NONE", in, 0, 16), MEMCARD_NO_FILE);
    const std::string err = capture_end();
    EXPECT_TRUE(has(err, "write TWO ofs=16129 bytes=256 out of range")) << err;
    EXPECT_TRUE(has(err, "read TWO ofs=-1 bytes=16 out of range")) << err;
    EXPECT_EQ(test_read_file(card(1)), disk) << "a refused write changes nothing";
}

// Damaged chains: one that loops back on itself (never ends within the card's 15 blocks) and
// one whose next field points off the card. Neither is followed past the card.
TEST_F(Memcard, DamagedBlockChainsAnswerOutOfRange)
{
    const struct { const char *what; std::initializer_list<uint16_t> next; } cases[] = {
        {"loop to itself", {0}},
        {"loop of two", {1, 0}},
        {"next field 20", {20}},
        {"next field 15", {1, 15}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        test_write_file(card(1), card_with_chain(c.next));
        uint8_t buf[64] = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(memcard_sdk_read_file(0, "SAVE", buf, 0, 64), MEMCARD_NO_FILE);
        EXPECT_EQ(memcard_sdk_write_file(0, "SAVE", buf, 0, 64), MEMCARD_NO_FILE);
        EXPECT_TRUE(has(capture_end(), "read SAVE ofs=0 bytes=64 out of range"));
        EXPECT_EQ(test_read_file(card(1)), card_with_chain(c.next));
    }
    SetUp();
    test_write_file(card(1), card_with_chain({0xFFFF}));
    uint8_t buf[64];
    EXPECT_EQ(memcard_sdk_read_file(0, "SAVE", buf, 0, 64), MEMCARD_DONE) << "a sound chain";
}

// A card file of the wrong size, or one that cannot be read, is kept under a new name and a
// fresh card takes its place; the damaged file is never written over.
TEST_F(Memcard, DamagedCardFilesAreMovedAsideBeforeAFreshCard)
{
    const struct { const char *what; std::string bytes; bool as_dir; const char *msg; } cases[] = {
        {"truncated", std::string(1000, '\x5A'), false, "short read (1000/131072)"},
        {"empty", std::string(), false, "short read (0/131072)"},
        {"over-long", std::string(MEMCARD_BYTES + 1, '\x5A'), false, "longer than a card"},
        {"unreadable (a folder)", std::string(), true, "unreadable card file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.as_dir)
            ASSERT_EQ(plat_mkdir(card(1).c_str()), 0);
        else
            test_write_file(card(1), c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(memcard_sdk_exist(0), 1);
        const std::string err = capture_end();
        EXPECT_EQ(sync_result(), MEMCARD_NEW_CARD);
        EXPECT_TRUE(has(err, c.msg)) << err;
        EXPECT_TRUE(has(err, "kept the damaged card as " + card(1) + ".bad")) << err;
        if (c.as_dir)
            EXPECT_TRUE(plat_is_dir((card(1) + ".bad").c_str()));
        else
            EXPECT_EQ(test_read_file(card(1) + ".bad"), c.bytes);
        EXPECT_EQ(test_read_file(card(1)).substr(0, 2), "MC") << "a fresh formatted card";
    }
    // A second damaged file does not replace the first one kept aside.
    memcard_reset();
    memcard_set_dir(dir.c_str());
    test_write_file(card(1), "second");
    memcard_sdk_exist(0);
    EXPECT_TRUE(plat_is_dir((card(1) + ".bad").c_str()));
    EXPECT_EQ(test_read_file(card(1) + ".bad1"), "second");
}

TEST_F(Memcard, ACardThatLoadsIsLoggedAndKept)
{
    const std::string img = card_with_chain({0xFFFF});
    test_write_file(card(2), img);
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_sdk_accept(0x10), 1);
    EXPECT_TRUE(has(capture_end(), "loaded card 2 from " + card(2)));
    EXPECT_EQ(memcmp(memcard_image(1), img.data(), MEMCARD_BYTES), 0);
}

TEST_F(Memcard, SavesDuringSpeculationStayInMemory)
{
    ASSERT_EQ(memcard_sdk_create_file(0, "AHEAD", 1), MEMCARD_DONE);
    const std::string before = test_read_file(card(1));
    memcard_set_speculating(1);
    const uint8_t data[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_sdk_write_file(0, "AHEAD", data, 0, 4), MEMCARD_DONE);
    EXPECT_TRUE(has(capture_end(), "flush during speculative tick suppressed (slot 0)"));
    memcard_set_speculating(0);
    EXPECT_EQ(test_read_file(card(1)), before);
    uint8_t back[4];
    EXPECT_EQ(memcard_sdk_read_file(0, "AHEAD", back, 0, 4), MEMCARD_DONE);
    EXPECT_EQ(memcmp(back, data, 4), 0);
}

TEST_F(Memcard, BiosFramesAreBounded)
{
    uint8_t frame[128];
    EXPECT_EQ(memcard_read_frame(0, 0, frame), 0);
    EXPECT_EQ(frame[0], 'M');
    EXPECT_EQ(memcard_read_frame(1, 1023, frame), 0);
    EXPECT_EQ(memcard_read_frame(0, 1024, frame), -1);
    EXPECT_EQ(memcard_read_frame(0, 5, nullptr), -1);
    memset(frame, 0x42, sizeof frame);
    EXPECT_EQ(memcard_write_frame(0x10, 1023, frame), 0) << "the channel form of port 1";
    EXPECT_EQ(test_read_file(card(2)).substr(1023 * 128), std::string(128, '\x42'));
    memcard_set_inserted(1, 0);
    EXPECT_EQ(memcard_card_present(1), 0);
    EXPECT_EQ(memcard_read_frame(1, 0, frame), -1);
}

TEST_F(Memcard, ATaggedCardWithoutModsWarnsOrIsReTaggedAsVanilla)
{
    for (int adopt = 0; adopt < 2; adopt++) {
        SCOPED_TRACE(adopt ? "adopt" : "warn");
        SetUp();
        test_write_file(card(1), card_with_chain({0xFFFF}));
        test_write_file(card(1) + ".modset", "speedmod@1.0\n");
        memcard_set_adopt(adopt);
        testing::internal::CaptureStderr();
        memcard_check_tags_at_boot();
        const std::string err = capture_end();
        if (adopt) {
            EXPECT_TRUE(has(err, "card 1: modset tag adopted (\"vanilla\")")) << err;
            EXPECT_EQ(test_read_file(card(1) + ".modset"), "\n");
        } else {
            EXPECT_TRUE(has(err, "card 1 is tagged with modset \"speedmod@1.0\" but no mods are "
                                 "active"))
                << err;
            EXPECT_EQ(test_read_file(card(1) + ".modset"), "speedmod@1.0\n");
        }
        testing::internal::CaptureStderr();
        memcard_sdk_exist(0);
        EXPECT_FALSE(has(capture_end(), "modset")) << "the load-time check runs once";
    }
}

TEST_F(Memcard, ExplicitPathsInsertTheirCards)
{
    const std::string mine = test_make_dir("own") + "/mine.mcr";
    memcard_set_inserted(1, 0);
    memcard_set_paths("", mine.c_str());
    EXPECT_EQ(memcard_card_present(1), 1);
    EXPECT_EQ(memcard_sdk_exist(0x10), 1);
    EXPECT_EQ(test_read_file(mine).size(), (size_t)MEMCARD_BYTES);
    EXPECT_FALSE(plat_is_file(card(2).c_str()));
}

// A card reached through a symbolic link (absolute or relative) keeps receiving saves: the
// link's target is replaced and the link stays a link.
TEST_F(Memcard, ASymlinkedCardKeepsReceivingSaves)
{
    const std::string store = test_make_dir("store");
    const struct {
        const char *what;
        std::string target, link_text;
    } cases[] = {
        {"absolute link", store + "/abs.mcr", store + "/abs.mcr"},
        {"relative link", store + "/rel.mcr", "../" + std::filesystem::path(store).filename().string() + "/rel.mcr"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string links = test_make_dir("links");
        const std::string link = links + "/card.mcr";
        std::filesystem::create_symlink(c.link_text, link);
        memcard_reset();
        memcard_set_paths(link.c_str(), nullptr);
        ASSERT_EQ(memcard_sdk_exist(0), 1);
        ASSERT_EQ(memcard_sdk_create_file(0, "SAVE", 1), MEMCARD_DONE);
        for (uint32_t k = 1; k <= 3; k++) {
            uint32_t rec[32];
            for (uint32_t &w : rec) w = k;
            memcard_sdk_write_file(0, "SAVE", (const uint8_t *)rec, 0, sizeof rec);
            EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
            const std::string img = test_read_file(c.target);
            ASSERT_EQ(img.size(), (size_t)MEMCARD_BYTES);
            uint32_t got[32];
            memcpy(got, img.data() + MEMCARD_BLOCK_BYTES, sizeof got);
            EXPECT_EQ(got[0], k) << "save " << k << " did not reach the target";
        }
    }
    memcard_reset();
    memcard_set_dir(dir.c_str());
}

// Killing a process in the middle of its saves leaves the card file whole, holding an older
// or the newer record, never a mix: every flush goes to a temporary file renamed over the card.
TEST_F(Memcard, SigkillDuringSavesLeavesAWholeRecord)
{
    ASSERT_EQ(memcard_sdk_create_file(0, "RECORD", 1), MEMCARD_DONE);
    uint32_t last = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The record is 128 bytes of its sequence number, repeated.
            for (uint32_t k = last + 1;; k++) {
                uint32_t rec[32];
                for (uint32_t &w : rec) w = k;
                memcard_sdk_write_file(0, "RECORD", (const uint8_t *)rec, 0, sizeof rec);
            }
        }
        usleep(2000 + 997 * (useconds_t)(round % 7));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string img = test_read_file(card(1));
        ASSERT_EQ(img.size(), (size_t)MEMCARD_BYTES);
        uint32_t rec[32];
        memcpy(rec, img.data() + MEMCARD_BLOCK_BYTES, sizeof rec);
        for (uint32_t w : rec) ASSERT_EQ(w, rec[0]) << "a torn record";
        EXPECT_GE(rec[0], last);
        last = rec[0];
        // The parent's own card stays as loaded; reload it from the file the child left.
        memcard_reset();
        memcard_set_dir(dir.c_str());
    }
    EXPECT_GT(last, 0u) << "the children saved something";
}

} // namespace

// Another program's lock on the card (a second descriptor stands for it: the lock knows no
// difference) makes the card read-only: it loads, every save is refused before the card
// changes, and the other slot stays writable.
TEST_F(Memcard, ACardAnotherProgramHoldsIsReadOnly)
{
    const std::string img = card_with_chain({0xFFFF});
    test_write_file(card(1), img);
    const int other = plat_try_lock_file((card(1) + ".lock").c_str());
    ASSERT_GE(other, 0);
    ASSERT_EQ(plat_lock_file_note(other, "4242\n"), 0);
    testing::internal::CaptureStderr();
    memcard_check_tags_at_boot();
    std::string err = capture_end();
    EXPECT_TRUE(has(err, "card 1: " + card(1) + " is in use by another running Tindrel (process 4242) — "
                         "this run reads it and does not save to it"))
        << err;
    EXPECT_FALSE(has(err, "card 2:")) << err;

    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t frame[MEMCARD_FRAME_BYTES] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_sdk_write_file(0, "SAVE", data, 0, 4), MEMCARD_NO_CARD);
    EXPECT_EQ(sync_result(), MEMCARD_NO_CARD);
    EXPECT_EQ(memcard_sdk_create_file(0, "OTHER", 1), MEMCARD_NO_CARD);
    EXPECT_EQ(memcard_sdk_create_file(0, "SAVE", 1), MEMCARD_FILE_EXISTS) << "what is there, is";
    EXPECT_EQ(memcard_sdk_format(0), MEMCARD_NO_CARD);
    EXPECT_EQ(memcard_write_frame(0, 5, frame), -1);
    err = capture_end();
    size_t told = 0;
    for (size_t at = err.find("card 1: save refused"); at != std::string::npos;
         at = err.find("card 1: save refused", at + 1))
        told++;
    EXPECT_EQ(told, 1u) << err;
    EXPECT_TRUE(test_read_file(card(1)) == img) << "the card's file changed";
    EXPECT_EQ(memcmp(memcard_image(0), img.data(), MEMCARD_BYTES), 0) << "the card changed in memory";
    uint8_t back[4];
    EXPECT_EQ(memcard_sdk_read_file(0, "SAVE", back, 0, 4), MEMCARD_DONE);

    ASSERT_EQ(memcard_sdk_create_file(0x10, "SAVE", 1), MEMCARD_DONE);
    EXPECT_EQ(memcard_sdk_write_file(0x10, "SAVE", data, 0, 4), MEMCARD_DONE);
    EXPECT_EQ(test_read_file(card(2)).size(), (size_t)MEMCARD_BYTES);
    plat_unlock_file(other);
}

// A lock file its holder left behind when it died holds no lock: the card is this program's,
// and while it is, another program cannot take it.
TEST_F(Memcard, ALockLeftByADeadProgramDoesNotBlock)
{
    test_write_file(card(1) + ".lock", "999999\n");
    testing::internal::CaptureStderr();
    memcard_check_tags_at_boot();
    EXPECT_FALSE(has(capture_end(), "in use"));
    ASSERT_EQ(memcard_sdk_create_file(0, "SAVE", 1), MEMCARD_DONE);
    EXPECT_EQ(test_read_file(card(1) + ".lock"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(plat_try_lock_file((card(1) + ".lock").c_str()), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    memcard_reset();
    const int after = plat_try_lock_file((card(1) + ".lock").c_str());
    EXPECT_GE(after, 0) << "released with the card";
    plat_unlock_file(after);
}

// A replay plays on copies of the cards and their sidecars in the cache folder: the player's
// card and sidecar stay as they were, a card that did not exist is not created, and copies of
// programs that no longer run are removed.
TEST_F(Memcard, AReplayWritesCopiesOfTheCards)
{
    paths_set_portable(0);
    char cache[1024];
    ASSERT_EQ(paths_dir_for("cache", cache, sizeof cache, 1), 0);
    const std::string stale = std::string(cache) + "/replay-cards/999999";
    test_write_file(stale + "/card1.mcr", "old");
    const std::string img = card_with_chain({0xFFFF});
    test_write_file(card(1), img);
    test_write_file(card(1) + ".modset", "\n");
    memcard_set_scratch("replay");
    testing::internal::CaptureStderr();
    memcard_check_tags_at_boot();
    const std::string copies = std::string(cache) + "/replay-cards/" + std::to_string(getpid());
    const std::string err = capture_end();
    EXPECT_TRUE(has(err, "card 1: the replay plays on a copy of " + card(1) + " (" + copies +
                             "/card1.mcr); your card is not written"))
        << err;
    EXPECT_FALSE(std::filesystem::exists(stale));

    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcard_sdk_write_file(0, "SAVE", data, 0, 4), MEMCARD_DONE);
    ASSERT_EQ(memcard_sdk_create_file(0x10, "SAVE", 1), MEMCARD_DONE);
    EXPECT_TRUE(test_read_file(card(1)) == img) << "the player's card changed";
    EXPECT_EQ(test_read_file(card(1) + ".modset"), "\n");
    EXPECT_FALSE(std::filesystem::exists(card(2)));
    EXPECT_FALSE(std::filesystem::exists(card(1) + ".lock")) << "a replay leaves the player's card alone";
    const std::string copy = test_read_file(copies + "/card1.mcr");
    ASSERT_EQ(copy.size(), (size_t)MEMCARD_BYTES);
    EXPECT_EQ(memcmp(copy.data() + MEMCARD_BLOCK_BYTES, data, 4), 0);
    EXPECT_EQ(test_read_file(copies + "/card1.mcr.modset"), "\n");
    EXPECT_EQ(test_read_file(copies + "/card2.mcr").size(), (size_t)MEMCARD_BYTES);
    memcard_reset();
    paths_set_portable(-1);
}

// A card whose file cannot be written keeps the change in memory and says so: the game never
// hears "saved" for a save that is not on disk.
TEST_F(Memcard, UnwritableCardFileIsNeverReportedAsSaved)
{
    memcard_reset();
    // /proc refuses new files even to root.
    memcard_set_paths("/proc/tindrel-no-such/card1.mcr", nullptr);
    memcard_sdk_init();
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_sdk_create_file(0, "SAVE", 1), MEMCARD_NO_CARD);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcard_sdk_write_file(0, "SAVE", data, 0, 4), MEMCARD_NO_CARD);
    EXPECT_EQ(memcard_sdk_format(0), MEMCARD_NO_CARD);
    const std::string err = capture_end();
    EXPECT_TRUE(has(err, "for write failed")) << err;
}
