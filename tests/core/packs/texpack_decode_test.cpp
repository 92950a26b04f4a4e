// tests/core/packs/texpack_decode_test.cpp: the decode thread over pack folders of small PNGs the
// test writes: the prefetch and its messages, draws that find an image not yet decoded, the
// budget, the full ring, broken files, a refresh adding a mod's entries, shutdown with requests
// queued, PNG headers declaring more than a pack image may be, chunk lengths past the file's end
// and the side limit.
#include "core/packs/texpack_internal.h"
#include "tests/core/packs/texpack_fixture.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

class TexpackDecode : public ::testing::Test {
protected:
    void SetUp() override
    {
        texpack_test_install();
        texpack_decode_set_threaded_for_test(1);
        texpack_test_host() = TexpackTestHost{};
        base = test_make_dir("decode-base");
    }
    void TearDown() override
    {
        unsetenv("TINDREL_TEXPACK_PREFETCH");
        texpack_decode_hold_for_test(0);
        texpack_decode_set_budget_for_test(0);
        test_capture_stderr([] { texpack_shutdown(); });
        texpack_decode_set_threaded_for_test(0);
    }
    // A named entry "<name>.png" of w x h in one colour, and the identity it replaces.
    void page(const std::string &name, int w, int h, uint32_t rgba)
    {
        ASSERT_EQ(texpack_test_png(base + "/" + name + ".png", w, h, rgba), 0);
    }
    // Binds name to a fresh 8 x 8 upload at (x, 0) and resolves its key.
    TexKey bind(const char *name, int x)
    {
        texpack_annotate(x, 0, 8, 8, name);
        texpack_test_load(x, 0, 8, 8, texpack_test_pattern(8, 8, (uint16_t)x));
        TexKey key = {};
        EXPECT_EQ(texpack_resolve_draw(x, 0, 0, 0, 16, 0, 0, 7, 7, &key), 1);
        return key;
    }
    // Restarts the unit on base with the thread held, then lets it work through the prefetch: the
    // log of both, the thread's lines included.
    std::string start(void)
    {
        texpack_decoder_start();
        texpack_decode_hold_for_test(1);
        std::string log = texpack_test_restart(base);
        log += test_capture_stderr([] {
            texpack_decode_hold_for_test(0);
            texpack_decode_wait_idle();
        });
        return log;
    }
    static int status(int index)
    {
        const TexPackEntry *e = texpack_entry_at(index);
        return e ? __atomic_load_n(&e->status, __ATOMIC_ACQUIRE) : -1;
    }
    std::string base;
};

TEST_F(TexpackDecode, ThePrefetchDecodesEveryEntryOffTheAskingThread)
{
    page("one", 16, 16, 0xFF0000FFu);
    page("two", 8, 4, 0x00FF00FFu);
    std::string log = start();
    EXPECT_TRUE(has(log, "[texpack] prefetching 2 replacements off-tick\n")) << log;
    EXPECT_TRUE(has(log, "[texpack] prefetch complete: 2 decoded, 1 KiB resident, ")) << log;
    EXPECT_EQ(status(0), 2);
    EXPECT_EQ(status(1), 2);
    EXPECT_EQ(texpack_decode_resident_bytes(), (16u * 16 + 8 * 4) * 4);
    const TexKey key = bind("one", 640);
    TexPackImage img;
    ASSERT_EQ(texpack_lookup_image(&key, &img), 1) << "decoded before the first draw";
    EXPECT_EQ(img.width, 16);

    // Shut down and started again: the resident bytes begin at 0 and the prefetch runs again.
    log = start();
    EXPECT_TRUE(has(log, "[texpack] prefetching 2 replacements off-tick\n")) << log;
    EXPECT_TRUE(has(log, "[texpack] prefetch complete: 2 decoded, 1 KiB resident, ")) << log;
    EXPECT_EQ(texpack_decode_resident_bytes(), (16u * 16 + 8 * 4) * 4);
}

// A reload frees the images it drops: the resident bytes are those of the images held, so that
// reloads never walk the prefetch into its budget.
TEST_F(TexpackDecode, AReloadCountsOnlyTheImagesItHolds)
{
    page("one", 16, 16, 0xFF0000FFu);
    page("two", 8, 4, 0x00FF00FFu);
    start();
    const uint64_t both = (16u * 16 + 8 * 4) * 4;
    ASSERT_EQ(texpack_decode_resident_bytes(), both);
    const auto reload = [] {
        test_capture_stderr([] {
            texpack_load();
            texpack_decode_wait_idle();
        });
        return texpack_decode_resident_bytes();
    };
    EXPECT_EQ(reload(), both);
    EXPECT_EQ(reload(), both);
    fs::remove(base + "/one.png");
    EXPECT_EQ(reload(), 8u * 4 * 4);
}

TEST_F(TexpackDecode, WithoutPrefetchTheFirstDrawShowsStockAndQueuesInFront)
{
    page("one", 4, 4, 0xFF0000FFu);
    setenv("TINDREL_TEXPACK_PREFETCH", "0", 1);
    const std::string log = texpack_test_restart(base);
    EXPECT_TRUE(has(log, "[texpack] prefetch disabled; replacements decode on first draw\n")) << log;
    EXPECT_FALSE(has(log, "prefetching")) << log;
    EXPECT_EQ(status(0), 0) << "nothing decoded until drawn";
    const TexKey key = bind("one", 640);
    TexPackImage img;
    texpack_decoder_start();
    texpack_decode_hold_for_test(1);
    EXPECT_EQ(texpack_lookup_image(&key, &img), 0) << "the first draw shows the stock texture";
    EXPECT_EQ(status(0), 1);
    EXPECT_EQ(texpack_decode_queued_for_test(), 1);
    texpack_decode_hold_for_test(0);
    texpack_decode_wait_idle();
    ASSERT_EQ(texpack_lookup_image(&key, &img), 1) << "a later draw gets the image";
    EXPECT_EQ(img.pixels[0], 0xFF);
}

TEST_F(TexpackDecode, UrgentRequestsGoInFrontOfThePrefetch)
{
    for (int i = 0; i < 3; i++) page("p" + std::to_string(i), 2, 2, 0x0000FFFFu);
    texpack_decoder_start();
    texpack_decode_hold_for_test(1);
    texpack_test_restart(base);
    texpack_decode_hold_for_test(1);
    ASSERT_EQ(texpack_decode_queued_for_test(), 3);
    // Entry order follows the folder; find the last one queued and draw it.
    const TexPackEntry *last = texpack_entry_at(2);
    ASSERT_NE(last, nullptr);
    const std::string name = last->name;
    const TexKey key = bind(name.c_str(), 640);
    TexPackImage img;
    EXPECT_EQ(texpack_lookup_image(&key, &img), 0);
    EXPECT_EQ(last->urgent, 1) << "the draw marks it urgent although it was queued already";
    texpack_decode_hold_for_test(0);
    texpack_decode_wait_idle();
    EXPECT_EQ(texpack_lookup_image(&key, &img), 1);
}

TEST_F(TexpackDecode, TheBudgetTurnsThePrefetchAwayButNotDraws)
{
    for (int i = 0; i < 4; i++) page("b" + std::to_string(i), 16, 16, 0xFFFFFFFFu);
    texpack_decode_set_budget_for_test(1);
    std::string log = start();
    // Printed the first time in the process only (so a repeated run of this test does not see it).
    EXPECT_TRUE(has(log, "[texpack] prefetch budget reached (0 MiB resident); remaining entries decode on first "
                         "draw, which shows the base texture briefly\n"))
        << log;
    EXPECT_EQ(log.find("prefetch budget reached"), log.rfind("prefetch budget reached")) << "once";
    EXPECT_TRUE(has(log, "[texpack] prefetch complete: 1 decoded, 1 KiB resident, ")) << log;
    int decoded = 0, none = 0;
    for (int i = 0; i < 4; i++) {
        decoded += status(i) == 2;
        none += status(i) == 0;
    }
    EXPECT_EQ(decoded, 1);
    EXPECT_EQ(none, 3) << "the turned-away requests go back to none";
    int undecoded = 0;
    while (undecoded < 4 && status(undecoded) == 2) undecoded++;
    const TexKey key = bind(texpack_entry_at(undecoded)->name, 640);
    TexPackImage img;
    texpack_decode_hold_for_test(1);
    EXPECT_EQ(texpack_lookup_image(&key, &img), 0);
    texpack_decode_hold_for_test(0);
    texpack_decode_wait_idle();
    EXPECT_EQ(texpack_lookup_image(&key, &img), 1) << "a drawn texture decodes past the budget";
}

TEST_F(TexpackDecode, ARequestFindingTheRingFullIsDropped)
{
    // 8193 keyed files (the files need not be images to be queued).
    for (int i = 0; i < 8193; i++) {
        const std::string name = texpack_key_name("", 0x1000u + (uint64_t)i, 0, 0, 1, 1, 0, 16);
        test_write_file(base + "/" + name, "x");
    }
    texpack_decoder_start();
    texpack_decode_hold_for_test(1);
    const std::string log = texpack_test_restart(base);
    EXPECT_TRUE(has(log, "[texpack] prefetching 8193 replacements off-tick\n")) << log;
    EXPECT_EQ(texpack_decode_queued_for_test(), 8192);
    int queued = 0, none = 0;
    for (int i = 0; i < 8193; i++) {
        queued += status(i) == 1;
        none += status(i) == 0;
    }
    EXPECT_EQ(queued, 8192);
    EXPECT_EQ(none, 1) << "the dropped request's entry returns to none";
    // Shutdown with the ring full: the queue is dropped and the thread ends.
    test_capture_stderr([] { texpack_shutdown(); });
    EXPECT_EQ(texpack_decode_queued_for_test(), 0);
    EXPECT_EQ(texpack_entry_count(), 0);
}

// A PNG signature and an IHDR of w x h RGBA8, then IEND (no data: the header alone is read).
std::string png_header(uint32_t w, uint32_t h)
{
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {w, h})
        for (int k = 3; k >= 0; k--) s += (char)(v >> (8 * k));
    s += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
    return s + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}

// Every refused file is said once, by path and cause, and stays stock; a good one says nothing.
TEST_F(TexpackDecode, BrokenFilesAreSaidOnceAndStayStock)
{
    ASSERT_EQ(texpack_test_png(base + "/good.png", 4, 4, 0x00FF00FFu), 0);
    const std::string good = test_read_file(base + "/good.png");
    const size_t idat = good.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    std::string claims = good, damaged = good;
    claims[idat - 4] = 0x3F;
    claims[idat - 3] = claims[idat - 2] = claims[idat - 1] = (char)0xFF;
    for (size_t i = idat + 4; i < idat + 12; i++) damaged[i] = (char)0xFF; // the zlib stream
    const struct {
        const char *name;
        std::string bytes;
        std::string why;
    } cases[] = {
        {"garbage", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage after the signature",
         "chunk \"age \" at byte 8 claims 1734439522 bytes, past the end of the file (35 bytes)"},
        {"text", "a text file named like a pack file", "not a PNG (no PNG signature)"},
        {"jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xd9", 22),
         "not a PNG (no PNG signature)"},
        {"empty", "", "empty file"},
        {"wide", png_header(65535, 65535), "65535x65535 pixels, past 16384 a side or 256 MiB decoded"},
        {"gigabyte", png_header(16384, 16384), "16384x16384 pixels, past 16384 a side or 256 MiB decoded"},
        {"one side", png_header(16385, 1), "16385x1 pixels, past 16384 a side or 256 MiB decoded"},
        {"the other", png_header(1, 16385), "1x16385 pixels, past 16384 a side or 256 MiB decoded"},
        {"claims", claims, "chunk \"IDAT\" at byte " + std::to_string(idat - 4) + " claims 1073741823 bytes"},
        {"damaged", damaged, "PNG decode failed ("},
    };
    for (const auto &c : cases) test_write_file(base + "/" + c.name + ".png", c.bytes);
    const std::string log = start();
    EXPECT_TRUE(has(log, "[texpack] prefetch complete: 1 decoded, ")) << log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = "[texpack] " + base + "/" + c.name + ".png: " + c.why;
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said once";
        EXPECT_NE(log.find(" \xe2\x80\x94 the stock texture stays\n", at), std::string::npos) << log;
    }
    EXPECT_FALSE(has(log, "/good.png")) << log;
    for (int i = 0; i < texpack_entry_count(); i++) {
        const TexPackEntry *e = texpack_entry_at(i);
        EXPECT_EQ(status(i), strcmp(e->name, "good") ? 3 : 2) << e->name;
    }
    const TexKey key = bind("garbage", 640);
    TexPackImage img;
    std::string again = test_capture_stderr([&] {
        EXPECT_EQ(texpack_lookup_image(&key, &img), 0);
        texpack_decode_wait_idle();
        EXPECT_EQ(texpack_lookup_image(&key, &img), 0) << "never tried again";
    });
    EXPECT_EQ(again, "") << "nor said again";
}

TEST_F(TexpackDecode, ARefreshAddingAModsEntriesQueuesOnlyTheNewOnes)
{
    page("base", 4, 4, 0x0000FFFFu);
    std::string log = start();
    EXPECT_TRUE(has(log, "[texpack] prefetching 1 replacement off-tick\n")) << log;
    const std::string root = test_make_dir("decode-mod");
    fs::create_directories(root + "/textures");
    ASSERT_EQ(texpack_test_png(root + "/textures/extra.png", 4, 4, 0xFF00FFFFu), 0);
    texpack_test_host().roots = {{root, "extra"}};
    texpack_test_host().enabled = {"extra"};
    texpack_decode_hold_for_test(1);
    log = test_capture_stderr([] {
        texpack_active();
        texpack_decode_hold_for_test(0);
        texpack_decode_wait_idle();
    });
    EXPECT_TRUE(has(log, "[texpack] prefetching 2 replacements off-tick\n")) << log;
    EXPECT_TRUE(has(log, "[texpack] prefetch complete: 1 decoded, 0 KiB resident, ")) << log;
    EXPECT_EQ(status(0), 2);
    EXPECT_EQ(status(1), 2);
}

// Two drawing threads look up pages the decode thread decodes while a third reloads the packs
// (quiescing the thread and freeing every image) and the prefetch runs again each time.
TEST_F(TexpackDecode, DrawsAndReloadsWhileTheThreadDecodes)
{
    const int pages = 16;
    for (int i = 0; i < pages; i++) page("t" + std::to_string(i), 8, 8, 0xFF0000FFu);
    test_capture_stderr([&] { texpack_test_restart(base); });
    // Annotation names live for the whole run.
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < pages; i++) names.push_back("t" + std::to_string(i));
    std::vector<TexKey> keys;
    for (int i = 0; i < pages; i++) keys.push_back(bind(names[(size_t)i].c_str(), 512 + 8 * i));
    std::atomic<int> done{0};
    // An image's pixels live until the next load or free (which moves the images' generation),
    // so the drawing threads check what the lookup hands back and read no pixels while the
    // loads go on; the pixels are read once the loads are over.
    auto draw = [&](int first) {
        while (!done)
            for (int i = 0; i < pages; i++) {
                TexPackImage img;
                if (texpack_lookup_image(&keys[(size_t)((i + first) % pages)], &img)) {
                    EXPECT_NE(img.pixels, nullptr);
                    EXPECT_EQ(img.width, 8);
                    EXPECT_EQ(img.height, 8);
                }
            }
    };
    const std::string log = test_capture_stderr([&] {
        std::thread a(draw, 0), b(draw, pages / 2);
        for (int i = 0; i < 20; i++) texpack_load();
        done = 1;
        a.join();
        b.join();
        texpack_decode_wait_idle();
    });
    for (int i = 0; i < pages; i++) {
        TexPackImage img;
        ASSERT_EQ(texpack_lookup_image(&keys[(size_t)i], &img), 1) << i;
        EXPECT_EQ(img.pixels[0], 0xFF) << i;
    }
    EXPECT_NE(log.find("[texpack] prefetching 16 replacements off-tick"), std::string::npos) << log;
}

TEST(TexpackPng, HeadersDeclaringTooMuchAreRefusedUndecoded)
{
    // Signature, an IHDR of 65535 x 65535 RGBA8, and nothing else: stb would allocate 16 GiB.
    const uint8_t file[] = {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,    0,   13,  'I', 'H', 'D',
                            'R',  0,    0,    0xFF, 0xFF, 0,    0,    0xFF, 0xFF, 8,    6,   0,   0,   0,   0,
                            0,    0,    0,    0,    0,    0,    0,    'I',  'E',  'N',  'D', 0xAE, 0x42, 0x60, 0x82};
    int w = -1, h = -1;
    EXPECT_EQ(texpack_png_decode_memory(file, sizeof file, &w, &h), nullptr);
    EXPECT_EQ(w, -1) << "nothing reported";
    const std::string dir = test_make_dir("decode-png");
    ASSERT_EQ(texpack_test_png(dir + "/ok.png", 3, 2, 0x11223344u), 0);
    uint8_t *px = texpack_png_decode_file((dir + "/ok.png").c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(px[0], 0x11);
    EXPECT_EQ(px[3], 0x44);
    texpack_png_free(px);
    EXPECT_EQ(texpack_png_decode_memory(file, 7, &w, &h), nullptr) << "shorter than the signature";

    // A good 3 x 2 image whose data chunk claims a gigabyte: refused before the decoder grows
    // its buffer to the claim.
    std::string good;
    {
        FILE *f = fopen((dir + "/ok.png").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) good.append(buf, n);
        fclose(f);
    }
    const size_t idat = good.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    std::string bad = good;
    bad[idat - 4] = 0x3F;
    bad[idat - 3] = bad[idat - 2] = bad[idat - 1] = (char)0xFF;
    EXPECT_EQ(texpack_png_decode_memory((const uint8_t *)bad.data(), bad.size(), &w, &h), nullptr);
    px = texpack_png_decode_memory((const uint8_t *)good.data(), good.size(), &w, &h);
    EXPECT_NE(px, nullptr) << "the same file with its own lengths decodes";
    texpack_png_free(px);

    // The last chunk's length running past the end: nothing after it would show the fault.
    const size_t iend = good.rfind("IEND");
    ASSERT_EQ(iend + 8, good.size());
    bad = good;
    bad[iend - 1] = 1;
    EXPECT_EQ(texpack_png_decode_memory((const uint8_t *)bad.data(), bad.size(), &w, &h), nullptr);
}

// A side of 16,384 pixels is the largest a pack image may have, however few pixels the image holds.
TEST(TexpackPng, ASideBeyondTheLimitIsRefusedAlone)
{
    struct Case {
        int w, h;
        bool decodes;
    };
    const Case cases[] = {{16384, 1, true}, {16385, 1, false}, {1, 16384, true}, {1, 16385, false}};
    const std::string dir = test_make_dir("decode-side");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const std::string path = dir + "/side.png";
        ASSERT_EQ(texpack_test_png(path, c.w, c.h, 0x11223344u), 0);
        int w = -1, h = -1;
        uint8_t *px = texpack_png_decode_file(path.c_str(), &w, &h);
        EXPECT_EQ(px != nullptr, c.decodes);
        if (px) {
            EXPECT_EQ(w * h, c.w * c.h);
        }
        texpack_png_free(px);
    }
}

} // namespace
