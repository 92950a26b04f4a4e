// tests/core/packs/texpack_sources_test.cpp: texture-pack folders of PNG files the test writes
// (the base pack of --texpack-dir or TINDREL_TEXPACK_DIR, mod asset roots of a host table of its
// own): file names, overrides between and within folders, the sources made, and the generation.
#include "core/host/base/paths.h"
#include "tests/core/packs/texpack_fixture.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace fs = std::filesystem;

namespace {

const char KEY[] = "0123456789abcdef-8x0+32x16-fedcba9876543210-4bpp.png";

TEST(TexpackNames, FileNameGrammar)
{
    const std::string s95 = std::string(91, 'n') + ".png", s96 = std::string(92, 'n') + ".png";
    const struct {
        const char *what;
        std::string file;
        int taken, named;
        const char *name;
    } cases[] = {
        {"keyed, no label", KEY, 1, 0, KEY},
        {"keyed with a label", std::string("world-") + KEY, 1, 0, nullptr},
        {"named", "title_ui.png", 1, 1, "title_ui"},
        {"a 17-digit hash after a label is a name",
         "lbl-0123456789abcdef0-0x0+8x8-0000000000000000-16bpp.png", 1, 1,
         "lbl-0123456789abcdef0-0x0+8x8-0000000000000000-16bpp"},
        {"95 characters", s95, 1, 1, nullptr},
        {"96 characters", s96, 0, 0, nullptr},
        {"upper-case extension", "title_ui.PNG", 0, 0, nullptr},
        {"not the last extension", "title_ui.png.bak", 0, 0, nullptr},
        {"the last dot only", "a.b.png", 1, 1, "a.b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TexPackName n;
        ASSERT_EQ(texpack_parse_name(c.file.c_str(), &n), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(n.named, c.named);
        if (c.name) { EXPECT_STREQ(n.name, c.name); }
    }
    TexPackName n;
    ASSERT_EQ(texpack_parse_name((std::string("world-") + KEY).c_str(), &n), 1);
    EXPECT_EQ(n.thash, 0x0123456789abcdefull);
    EXPECT_EQ(n.phash, 0xfedcba9876543210ull);
    EXPECT_EQ(n.x, 8);
    EXPECT_EQ(n.y, 0);
    EXPECT_EQ(n.w, 32);
    EXPECT_EQ(n.h, 16);
    EXPECT_EQ(n.bpp, 4);
    EXPECT_STREQ(n.name, (std::string("world-") + KEY).c_str()) << "a keyed entry keeps the whole file name";
}

class TexpackSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        texpack_test_install();
        texpack_test_host() = TexpackTestHost{};
        unsetenv("TINDREL_TEXPACK_DIR");
        base = test_make_dir("base");
    }
    std::string base;
};

TEST_F(TexpackSources, LaterSourceOverridesAndWinsTheLookup)
{
    // One 16 x 16 16-bpp upload; the base pack and a mod's pack each replace it by the same key.
    const std::vector<uint16_t> px = texpack_test_pattern(16, 16, 5);
    const uint64_t thash = XXH3_64bits(px.data(), px.size() * 2);
    const std::string file = texpack_key_name("", thash, 0, 0, 16, 16, 0, 16);
    ASSERT_EQ(texpack_test_png(base + "/" + file, 4, 4, 0xFF0000FFu), 0);
    const std::string root = test_make_dir("modroot");
    fs::create_directories(root + "/textures");
    ASSERT_EQ(texpack_test_png(root + "/textures/" + file, 4, 4, 0x00FF00FFu), 0);
    texpack_test_host().roots = {{root, "green"}};
    texpack_test_host().enabled = {"green"};
    const std::string log = texpack_test_restart(base);
    EXPECT_NE(log.find("[texpack] mod green overrides \"" + file + "\" (was base pack)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[texpack] + mod green: 1 entry (" + root + "/textures)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[texpack] replacement pack active: 2 entries (2 sources)\n"), std::string::npos) << log;
    EXPECT_EQ(texpack_entry_count(), 2);
    texpack_test_load(320, 0, 16, 16, px);
    TexKey key;
    ASSERT_EQ(texpack_resolve_draw(320, 0, 0, 0, 16, 0, 0, 15, 15, &key), 1);
    TexPackImage img;
    ASSERT_EQ(texpack_lookup_image(&key, &img), 1);
    EXPECT_EQ(img.pixels[0], 0);
    EXPECT_EQ(img.pixels[1], 255) << "the mod's green";

    // The images go with a reload: the renderer's cache of them sees a new owner generation.
    const uint32_t images = texpack_image_generation();
    texpack_test_restart(base);
    EXPECT_NE(texpack_image_generation(), images);
}

TEST_F(TexpackSources, TwoLabelsOfOneKeyInOneFolder)
{
    ASSERT_EQ(texpack_test_png(base + "/a-" + KEY, 2, 2, 0xFFFFFFFFu), 0);
    ASSERT_EQ(texpack_test_png(base + "/b-" + KEY, 2, 2, 0xFFFFFFFFu), 0);
    const std::string log = texpack_test_restart(base);
    const size_t at = log.find("[texpack] base pack overrides \"");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("\" (was base pack)\n", at), std::string::npos) << log;
    EXPECT_EQ(texpack_entry_count(), 2);
}

TEST_F(TexpackSources, NamedBaseFolderMeansNoUserPackAndBareRootsAreSilent)
{
    // The per-user pack exists and holds a file; a named base folder keeps it out.
    char assets[512];
    ASSERT_EQ(paths_writable_dir_for("assets", assets, sizeof assets, 0), 0);
    const int made = !fs::exists(assets);
    fs::create_directories(std::string(assets) + "/textures");
    ASSERT_EQ(texpack_test_png(std::string(assets) + "/textures/user.png", 2, 2, 0xFFFFFFFFu), 0);
    const std::string bare = test_make_dir("bare"); // no "textures" inside
    texpack_test_host().roots = {{bare, "bare"}};
    std::string log = texpack_test_restart(base);
    EXPECT_EQ(log, "");
    EXPECT_EQ(texpack_source_count(), 2) << "the base pack and the bare root";
    EXPECT_EQ(texpack_entry_count(), 0);
    EXPECT_EQ(texpack_active(), 0);

    setenv("TINDREL_TEXPACK_DIR", base.c_str(), 1);
    log = texpack_test_restart("");
    unsetenv("TINDREL_TEXPACK_DIR");
    EXPECT_EQ(texpack_source_count(), 2);
    EXPECT_EQ(texpack_entry_count(), 0);

    // The default base folder: the user pack is searched unless it is that same folder (a
    // portable install keeps both beside the program).
    char exe[512];
    ASSERT_EQ(paths_exe_dir(exe, sizeof exe), 0);
    std::error_code ec;
    const int same = fs::equivalent(std::string(assets) + "/textures", std::string(exe) + "/assets/textures", ec);
    log = texpack_test_restart("");
    EXPECT_EQ(texpack_source_count(), same ? 2 : 3);
    EXPECT_EQ(texpack_entry_count(), 1);
    fs::remove_all(made ? std::string(assets) : std::string(assets) + "/textures");
}

TEST_F(TexpackSources, ModToggleMovesTheGenerationAtTheNextLookup)
{
    texpack_test_restart(base);
    const uint32_t gen = texpack_generation();
    EXPECT_EQ(texpack_generation(), gen);
    texpack_test_host().generation++;
    EXPECT_EQ(texpack_generation(), gen + 1);
    EXPECT_EQ(texpack_generation(), gen + 1);
}

TEST_F(TexpackSources, SourceTableHolds256)
{
    // The base pack and 255 roots fill the table; the 256th root is refused by its label.
    const std::string bare = test_make_dir("many");
    for (int i = 0; i < 256; i++) texpack_test_host().roots.push_back({bare, "m" + std::to_string(i)});
    const std::string log = texpack_test_restart(base);
    EXPECT_EQ(log, "[texpack] source table full (256) \xe2\x80\x94 mod m255 skipped\n");
    EXPECT_EQ(texpack_source_count(), 256);
}

// A keyed rectangle must lie in VRAM at its depth (1024 x 512 halfwords: 4096, 2048 or 1024
// texels a row); one past it is refused by name at discovery, before a draw could loop over it.
TEST_F(TexpackSources, KeyedRectanglesPastVramAreRefused)
{
    const struct {
        const char *what;
        int x, y, w, h, bpp;
        bool taken;
    } cases[] = {
        {"the whole of VRAM at 4 bpp", 0, 0, 4096, 512, 4, true},
        {"one texel wider at 4 bpp", 0, 0, 4097, 1, 4, false},
        {"the whole of VRAM at 8 bpp", 0, 0, 2048, 512, 8, true},
        {"one texel wider at 8 bpp", 0, 0, 2049, 1, 8, false},
        {"the last texel at 16 bpp", 1023, 511, 1, 1, 16, true},
        {"one row lower at 16 bpp", 0, 0, 1, 513, 16, false},
        {"65535 x 65535", 0, 0, 65535, 65535, 16, false},
        {"2147483647 x 2147483647", 0, 0, 2147483647, 2147483647, 4, false},
        {"a corner whose sum wraps 32 bits", 2147483647, 0, 1, 1, 4, false},
        {"a negative corner", -1, 0, 8, 8, 4, false},
        {"an empty rectangle", 0, 0, 0, 8, 4, false},
        {"a depth no draw has loads (it never matches)", 0, 0, 8, 8, 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test_make_dir("rect");
        const std::string file = texpack_key_name("", 0x1234, c.x, c.y, c.w, c.h, 0, c.bpp);
        ASSERT_EQ(texpack_test_png(dir + "/" + file, 2, 2, 0xFFFFFFFFu), 0);
        const std::string log = texpack_test_restart(dir);
        EXPECT_EQ(texpack_entry_count(), c.taken ? 1 : 0) << log;
        const std::string line = "[texpack] " + dir + "/" + file + ": rectangle ";
        EXPECT_EQ(log.find(line) != std::string::npos, !c.taken) << log;
        if (!c.taken) {
            EXPECT_NE(log.find("lies outside VRAM"), std::string::npos) << log;
        }
    }
}

// A base folder the option or the environment names that is no folder is said once, by name;
// the default folder missing stays silent.
TEST_F(TexpackSources, NamedBaseFolderThatIsNoFolderIsSaid)
{
    const std::string file = base + "/file", fifo = base + "/fifo", missing = base + "/missing";
    test_write_file(file, "x");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        const char *what;
        std::string path;
        bool env;
        const char *why;
    } cases[] = {
        {"a missing folder", missing, false, "no such folder"},
        {"a file", file, false, "a file, not a folder"},
        {"a FIFO", fifo, false, "a FIFO, not a folder"},
        {"a FIFO from the environment", fifo, true, "a FIFO, not a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env) setenv("TINDREL_TEXPACK_DIR", c.path.c_str(), 1);
        const std::string log = texpack_test_restart(c.env ? "" : c.path);
        unsetenv("TINDREL_TEXPACK_DIR");
        EXPECT_EQ(log, std::string("[texpack] ") + (c.env ? "TINDREL_TEXPACK_DIR " : "--texpack-dir ") + c.path +
                           ": " + c.why + " \xe2\x80\x94 no base pack\n");
        EXPECT_EQ(texpack_entry_count(), 0);
    }
    EXPECT_EQ(texpack_test_restart(base), "") << "a folder is taken silently";
}

} // namespace
