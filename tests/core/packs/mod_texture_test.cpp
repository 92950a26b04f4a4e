// tests/core/packs/mod_texture_test.cpp: the mods' own textures over "textures/own" folders of
// PNGs the test writes: which file names register which id, sizes refused, replacement across
// mods, superseded images freed or retained, the notices about disabled owners, and registration
// on one thread while another draws.
#include "core/packs/mod_textures.h"
#include "tests/core/packs/texpack_fixture.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace {

// Registers textures from PNG files or solid pixel buffers, then checks both what a draw lookup
// returns and what is written to stderr. The registry and the fake host behind texpack_test_host()
// outlive a test, so the fixture resets both before a test and the registry again after it. Calls
// whose messages matter run inside test_capture_stderr; count_of then tells a line said once from
// one repeated. Owners are switched by editing the host's enabled set and raising its generation.
int count_of(const std::string &out, const std::string &text)
{
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
}
bool has(const std::string &out, const std::string &text) { return count_of(out, text) > 0; }

class ModTexture : public ::testing::Test {
protected:
    void SetUp() override
    {
        texpack_test_install();
        texpack_test_host() = TexpackTestHost{};
        mod_textures_reset_for_test();
    }
    void TearDown() override { mod_textures_reset_for_test(); }
    // An asset root with an empty "textures/own".
    static std::string root(const char *stem)
    {
        const std::string r = test_make_dir(stem);
        std::filesystem::create_directories(r + "/textures/own");
        return r;
    }
    // Bytes are taken from the top of rgba down, with a shift of 24 - 8 * (i % 4): 0x0000FFFF
    // fills each pixel with 00 00 FF FF, red first and alpha last.
    static std::vector<uint8_t> solid(int w, int h, uint32_t rgba)
    {
        std::vector<uint8_t> px((size_t)w * h * 4);
        for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(rgba >> (24 - 8 * (i % 4)));
        return px;
    }
};

// Names fall into three groups: short hex ids register, 0001f, 10000 (five digits) and a.b are
// skipped with a message, and 20.PNG, the sixteen-digit name and .png are passed over silently. A
// file with a good name can still fail later, at decoding (40, 41) or at registration (30).
TEST_F(ModTexture, FileNamesGiveIdsAndBadFilesAreSkipped)
{
    const std::string r = root("own-names");
    const std::string own = r + "/textures/own/";
    ASSERT_EQ(texpack_test_png(own + "1f.png", 2, 2, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + "001F.png", 2, 2, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + "0001f.png", 2, 2, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + "a.b.png", 2, 2, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + "10000.png", 2, 2, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + "20.PNG", 2, 2, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + "0123456789abcdef.png", 2, 2, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + ".png", 2, 2, 0xFF0000FFu), 0);
    // One past the largest accepted side; 31.png sits exactly on it at 1024, so the pair pins the
    // limit from both sides.
    ASSERT_EQ(texpack_test_png(own + "30.png", 1025, 1, 0xFF0000FFu), 0);
    ASSERT_EQ(texpack_test_png(own + "31.png", 1024, 1024, 0x00FF00FFu), 0);
    test_write_file(own + "40.png", "not a png at all");
    // Signature and an IHDR of 65535 x 65535: refused from its header.
    const char big[] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                        0, 0, '\xFF', '\xFF', 0, 0, '\xFF', '\xFF', 8, 6, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xAE', 'B', '`', '\x82'};
    // The length is passed explicitly because the array holds zero bytes and has no terminator.
    test_write_file(own + "41.png", std::string(big, sizeof big));

    int n = 0;
    const std::string log = test_capture_stderr([&] { n = mod_textures_load_own(r.c_str(), "one"); });
    EXPECT_EQ(n, 3) << log; // 1f, 001F (one id, registered twice), 31
    // Three registrations but two ids: 1f.png and 001F.png both give 0x1F, and the second replaces
    // the first instead of adding an entry.
    EXPECT_EQ(mod_texture_count(), 2);
    int32_t w = 0, h = 0;
    EXPECT_NE(mod_texture_for_draw(0x1F, &w, &h), nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_NE(mod_texture_for_draw(0x31, &w, &h), nullptr);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(count_of(log, "texture: id 0x001f 2x2 registered by one"), 2) << log;
    EXPECT_TRUE(has(log, "texture: " + own.substr(0, own.size() - 1) +
                             "/0001f.png: filename is not a 16-bit hex id — skipped")) << log;
    EXPECT_TRUE(has(log, "/a.b.png: filename is not a 16-bit hex id — skipped")) << log;
    EXPECT_TRUE(has(log, "/10000.png: filename is not a 16-bit hex id — skipped")) << log;
    EXPECT_TRUE(has(log, "texture: " + own + "30.png: register failed (dims/table)")) << log;
    EXPECT_TRUE(has(log, "texture: " + own + "40.png: PNG decode failed — skipped")) << log;
    EXPECT_TRUE(has(log, "texture: " + own + "41.png: PNG decode failed — skipped")) << log;
    for (const char *quiet : {"20.PNG", "0123456789abcdef", "/.png"}) EXPECT_FALSE(has(log, quiet)) << quiet;
    EXPECT_EQ(mod_texture_for_draw(0x30, &w, &h), nullptr);
    EXPECT_EQ(mod_texture_for_draw(0x10000, &w, &h), nullptr) << "ids are 16 bits";

    EXPECT_EQ(mod_textures_load_own((r + "/nothing").c_str(), "one"), 0) << "no folder, nothing";
}

// A second owner takes over id 7 after it has been drawn. The first drawn line goes with the id,
// not with the image, so drawing the second picture adds none. Widths 2 and 3 tell the images
// apart.
TEST_F(ModTexture, TheLastRegistrationWinsAcrossModsWithOneFirstDrawnLine)
{
    const auto red = solid(2, 1, 0xFF0000FFu), blue = solid(3, 1, 0x0000FFFFu);
    std::string log = test_capture_stderr([&] {
        ASSERT_EQ(mod_texture_register("one", 7, red.data(), 2, 1), 0);
        EXPECT_NE(mod_texture_for_draw(7, nullptr, nullptr), nullptr);
        ASSERT_EQ(mod_texture_register("two", 7, blue.data(), 3, 1), 0);
        int32_t w = 0;
        const uint8_t *px = mod_texture_for_draw(7, &w, nullptr);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(w, 3);
        EXPECT_EQ(px[2], 0xFF) << "the second mod's image";
    });
    EXPECT_EQ(count_of(log, "texture: id 0x0007 first drawn (owner one)"), 1) << log;
    EXPECT_FALSE(has(log, "first drawn (owner two)")) << log;
    EXPECT_TRUE(has(log, "texture: id 0x0007 3x1 registered by two")) << log;
    EXPECT_EQ(mod_texture_count(), 1);
    // The buffer holds four bytes while 1025 x 1 would need 4100, so the size has to be refused
    // before the pixels are read.
    const auto tiny = solid(1, 1, 0);
    EXPECT_EQ(mod_texture_register(nullptr, 8, tiny.data(), 1025, 1), -1);
    EXPECT_EQ(mod_texture_register(nullptr, 8, tiny.data(), 1, 0), -1);
}

// A replaced image that was never drawn can be freed at once; a drawn one is kept, because the
// drawing side may still hold its pointer. The image generation moves in both cases.
TEST_F(ModTexture, ReplacedImagesAreFreedUndrawnAndRetainedDrawn)
{
    const auto px = solid(1, 1, 0x808080FFu);
    ASSERT_EQ(mod_texture_register("m", 1, px.data(), 1, 1), 0);
    uint32_t g = mod_texture_image_generation();
    ASSERT_EQ(mod_texture_register("m", 1, px.data(), 1, 1), 0);
    EXPECT_EQ(mod_texture_superseded_count(), 0) << "never drawn: freed";
    EXPECT_NE(mod_texture_image_generation(), g) << "the HD cache drops the freed image";
    std::string log = test_capture_stderr([&] {
        // Each round draws the current image and then replaces it, so 40 rounds retain 40 images.
        // That runs eight past the 32 at which the notice appears, showing that it isn't repeated.
        for (int i = 0; i < 40; i++) {
            mod_texture_for_draw(1, nullptr, nullptr);
            g = mod_texture_image_generation();
            ASSERT_EQ(mod_texture_register("m", 1, px.data(), 1, 1), 0);
            EXPECT_NE(mod_texture_image_generation(), g);
        }
    });
    EXPECT_EQ(mod_texture_superseded_count(), 40);
    EXPECT_EQ(count_of(log, "texture: 32 superseded images retained — register textures at entry, not per tick"), 1)
        << log;
}

// Disabling an owner doesn't withdraw its image: the lookup still returns pixels and adds one
// notice per host generation. The captures step through enabled, disabled, disabled in a newer
// generation, and enabled again.
TEST_F(ModTexture, ADisabledOwnersImageIsStillDrawnWithOneNoticePerGeneration)
{
    const auto px = solid(1, 1, 0xFFFFFFFFu);
    texpack_test_host().enabled = {"m"};
    ASSERT_EQ(mod_texture_register("m", 0x42, px.data(), 1, 1), 0);
    ASSERT_EQ(mod_texture_register(nullptr, 0x43, px.data(), 1, 1), 0);
    const std::string notice =
        "texture: id 0x0042 still drawn while owner m is disabled — the faces selecting it are that mod's guest "
        "writes, and revert with them";
    std::string log = test_capture_stderr([] {
        EXPECT_NE(mod_texture_for_draw(0x42, nullptr, nullptr), nullptr);
        EXPECT_NE(mod_texture_for_draw(0x43, nullptr, nullptr), nullptr);
    });
    // This covers 0x43 too: an image registered without an owner isn't reported as disabled.
    EXPECT_FALSE(has(log, "still drawn")) << log;
    EXPECT_TRUE(has(log, "texture: id 0x0043 first drawn (owner ?)")) << log;

    texpack_test_host().enabled.clear();
    texpack_test_host().generation++;
    log = test_capture_stderr([] {
        for (int i = 0; i < 3; i++) EXPECT_NE(mod_texture_for_draw(0x42, nullptr, nullptr), nullptr);
    });
    EXPECT_EQ(count_of(log, notice), 1) << log;
    texpack_test_host().generation++;
    log = test_capture_stderr([] { EXPECT_NE(mod_texture_for_draw(0x42, nullptr, nullptr), nullptr); });
    EXPECT_EQ(count_of(log, notice), 1) << "again after the generation moved\n" << log;
    texpack_test_host().enabled = {"m"};
    texpack_test_host().generation++;
    log = test_capture_stderr([] { EXPECT_NE(mod_texture_for_draw(0x42, nullptr, nullptr), nullptr); });
    EXPECT_FALSE(has(log, "still drawn")) << log;
}

// One thread looks up id 3 while another replaces it 200 times, switching between two sizes.
// Pixels and dimensions come from a single call, so a torn result would show as a mixed size or a
// last byte from the wrong image.
TEST_F(ModTexture, DrawingWhileAnotherThreadRegistersSeesWholeImages)
{
    texpack_test_host().enabled = {"m"};
    // All bytes of an image share one value, so the last byte identifies it: index 15 for 2 x 2,
    // 16383 for 64 x 64.
    const auto small = solid(2, 2, 0x11111111u), large = solid(64, 64, 0x22222222u);
    ASSERT_EQ(mod_texture_register("m", 3, small.data(), 2, 2), 0);
    std::atomic<int> done{0};
    test_capture_stderr([&] {
        std::thread drawer([&] {
            while (!done.load()) {
                int32_t w = 0, h = 0;
                const uint8_t *px = mod_texture_for_draw(3, &w, &h);
                ASSERT_NE(px, nullptr);
                ASSERT_TRUE((w == 2 && h == 2) || (w == 64 && h == 64));
                // A drawn image stays readable for the run, whatever is registered after it.
                EXPECT_EQ(px[(size_t)w * h * 4 - 1], w == 2 ? 0x11 : 0x22);
            }
        });
        for (int i = 0; i < 200; i++) {
            const auto &img = i % 2 ? small : large;
            const int side = i % 2 ? 2 : 64;
            ASSERT_EQ(mod_texture_register("m", 3, img.data(), side, side), 0);
        }
        // Must come before the join, or the drawer would loop forever. The join in turn must come
        // before drawer goes out of scope, since destroying a joinable thread ends the program.
        done = 1;
        drawer.join();
    });
}

} // namespace
