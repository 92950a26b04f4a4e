// texpack_demo_test: the example texture mod "retexture" on the demo disc under Xvfb on lavapipe
// (validation on), with the sky stage's movie (Select at the title enters the stage level). The
// mod's one keyed file is loaded from its asset root, and the game's upload of its font page
// becomes the identity the file's name keys (the registry printed at shutdown). The stage level's
// HUD, drawn natively from the font page, turns magenta in the native pictures of stage frames,
// every glyph of it (those of the page's last column and row too), with the strokes of the finer
// page; RefCore's, those of a run without the mod, and those after the mod is disabled show none.
// The page itself lights every texel of the stock glyphs, so no stroke is lost at any scale, and
// joins their diagonal steps with texels of its own.
// With the dump and the census on, the glyph cells the HUD draws are dumped as keyed files of the
// font page in white on transparent black (copied beside the pictures), and the census reports at
// exit.
// Pictures in <build>/test-pictures/texpack-demo.
#include "demo/src/demo_font.h"
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

const int FRAMES[] = {400, 580};

// Pixels of the picture that are magenta (red and blue high, green low); -1 without a picture.
long magenta_pixels(const std::string &path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px) return -1;
    long count = 0;
    for (long i = 0; i < (long)w * h; i++) {
        const unsigned char *p = px + i * 3;
        count += p[0] > 200 && p[1] < 80 && p[2] > 200;
    }
    stbi_image_free(px);
    return count;
}

// The rows of the stage level's two HUD lines: the top fifth of the picture (the stage's star
// reaches into the quarter below it, in the glyphs' light violet).
int hud_rows(int h) { return h / 5; }

// The HUD's lines, in the top fifth of the picture's left half: pixels in the stock glyphs'
// colour (light violet) and in the mod's (magenta), and the horizontal glyph strokes by width. A
// glyph dot of the stock page is two texels, four pixels at this size, so its strokes are 4, 8 or
// 12 pixels wide; the mod's page joins diagonal steps with a pixel more, which the stock page
// cannot.
struct HudGlyphs {
    long stock = -1, magenta = -1, texel_strokes = 0, finer_strokes = 0;
};
HudGlyphs hud_glyphs(const std::string &path)
{
    HudGlyphs g;
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px) return g;
    g.stock = g.magenta = 0;
    for (int y = 0; y < hud_rows(h); y++) {
        int run = 0;
        for (int x = 0; x <= w / 2; x++) {
            const unsigned char *p = px + ((long)y * w + x) * 3;
            const bool in = x < w / 2 && p[0] > 200 && p[2] > 200 && (p[1] < 80 || p[1] > 150);
            if (in) {
                run++;
                (p[1] < 80 ? g.magenta : g.stock)++;
                continue;
            }
            if (run % 4 == 0 && run > 0) g.texel_strokes++;
            if (run % 4 != 0) g.finer_strokes++;
            run = 0;
        }
    }
    stbi_image_free(px);
    return g;
}

// Of the HUD's pixels in the stock glyphs' colour in a run without the mod, those the run with it
// does not draw magenta at the same place (lost), and the magenta ones with no stock pixel there
// (added), with the mod's glyphs moved by the shift of at most two pixels that loses fewest (a
// page of twice the texels samples its glyphs up to a pixel off). Where the mod's picture shows
// neither magenta nor the background there, something in front hides the glyph (the objects do
// not move with it): such pixels are left out. -1 in both without the pictures or when their
// sizes differ.
struct GlyphCover {
    long lost = -1, added = -1;
    int dx = 0, dy = 0;
};
GlyphCover glyph_cover(const std::string &stock_path, const std::string &mod_path)
{
    GlyphCover best;
    int w = 0, h = 0, n = 0, mw = 0, mh = 0;
    unsigned char *stock = stbi_load(stock_path.c_str(), &w, &h, &n, 3);
    unsigned char *mod = stbi_load(mod_path.c_str(), &mw, &mh, &n, 3);
    if (stock && mod && w == mw && h == mh) {
        const auto glyph = [&](int x, int y) {
            const unsigned char *p = stock + ((long)y * w + x) * 3;
            return p[0] > 200 && p[2] > 200 && p[1] > 150;
        };
        const auto magenta = [&](int x, int y) {
            if (x < 0 || y < 0 || x >= w || y >= h) return false;
            const unsigned char *p = mod + ((long)y * w + x) * 3;
            return p[0] > 200 && p[2] > 200 && p[1] < 80;
        };
        // The background is the region's commonest colour.
        std::map<uint32_t, long> colours;
        for (int y = 0; y < hud_rows(h); y++)
            for (int x = 0; x < w / 2; x++) {
                const unsigned char *p = mod + ((long)y * w + x) * 3;
                colours[(uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]]++;
            }
        uint32_t background = 0;
        long most = 0;
        for (const auto &[c, k] : colours)
            if (k > most) {
                most = k;
                background = c;
            }
        const auto hidden = [&](int x, int y) {
            const unsigned char *p = mod + ((long)y * w + x) * 3;
            return !magenta(x, y) && ((uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]) != background;
        };
        for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++) {
                GlyphCover c;
                c.lost = c.added = 0;
                c.dx = dx;
                c.dy = dy;
                for (int y = 2; y < hud_rows(h); y++)
                    for (int x = 2; x < w / 2; x++) {
                        const bool g = glyph(x, y), m = magenta(x + dx, y + dy);
                        c.lost += g && !m && !hidden(x + dx, y + dy);
                        c.added += m && !g;
                    }
                if (best.lost < 0 || c.lost < best.lost) best = c;
            }
    }
    stbi_image_free(stock);
    stbi_image_free(mod);
    return best;
}

class TexpackDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("texpack-demo");
        s_program = test_install_program(s_home);
        const fs::path mods = fs::path(s_program).parent_path() / "mods";
        fs::create_directories(mods);
        std::error_code ec;
        fs::copy(test_binary_dir() + "/dist/mods/retexture", mods / "retexture", fs::copy_options::recursive, ec);
        s_have_mod = !ec;
        test_write_file((mods / "enabled.txt").string(), "# retexture is enabled only with --mods retexture\n");
        s_pictures = test_binary_dir() + "/test-pictures/texpack-demo";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_sky_stage_movie(s_home);
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "1", "--ingest",
                                          test_demo_dir() + "/demo.cue"},
                                         s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    // A windowed native run of the movie to frame 600 with screenshots of the stage frames.
    static RunResult run(const std::string &stem, const std::vector<std::string> &extra,
                         const std::vector<std::string> &env)
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--window",
                                         "640x480", "--renderer", "vk", "--frame-limit", "600", "--perf-stats",
                                         "off", "--version-osd", "off", "--screenshot-on-frame", "400,580",
                                         "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        e.insert(e.end(), env.begin(), env.end());
        const RunResult r = test_run(argv, s_home, e);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        return r;
    }
    static std::string picture(const std::string &stem, int frame, const char *kind)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(frame) + "-" + kind + ".png";
    }
    static std::string s_home, s_program, s_pictures, s_movie;
    static bool s_have_mod;
};
std::string TexpackDemo::s_home, TexpackDemo::s_program, TexpackDemo::s_pictures, TexpackDemo::s_movie;
bool TexpackDemo::s_have_mod;

TEST_F(TexpackDemo, TheModsPageKeysTheFontUpload)
{
    ASSERT_TRUE(s_have_mod) << "the build stages the example mod beside the program";
    ASSERT_FALSE(s_movie.empty());
    std::string file;
    for (const auto &de : fs::directory_iterator(test_binary_dir() + "/dist/mods/retexture/assets/textures"))
        file = de.path().filename().string();
    ASSERT_EQ(file.size(), 59u) << file;
    const std::string thash = file.substr(5, 16);
    EXPECT_EQ(file, "demo-" + thash + "-0x0+128x36-0000000000000000-16bpp.png");

    const RunResult with = run("retexture", {"--mods", "retexture"}, {"TINDREL_TEXPACK_DUMP_REGISTRY=1"});
    EXPECT_TRUE(has(with.output, "[texpack] + mod retexture: 1 entry (")) << with.output;
    EXPECT_TRUE(has(with.output, "[texpack] entry 768,0 128x36 thash=" + thash + "\n")) << with.output;
    // The page is decoded off-tick before the stage level draws it: 256 x 72 RGBA8.
    EXPECT_TRUE(has(with.output, "[texpack] prefetching 1 replacement off-tick\n")) << with.output;
    EXPECT_TRUE(has(with.output, "[texpack] prefetch complete: 1 decoded, 72 KiB resident, ")) << with.output;
    const RunResult without = run("stock", {}, {});
    EXPECT_FALSE(has(without.output, "[texpack] + mod")) << without.output;
    for (int f : FRAMES) {
        SCOPED_TRACE(f);
        const long native = magenta_pixels(picture("retexture", f, "vk"));
        const long reference = magenta_pixels(picture("retexture", f, "og"));
        const long stock = magenta_pixels(picture("stock", f, "vk"));
        printf("frame %d: magenta pixels %ld natively with the mod, %ld in RefCore's picture, %ld natively "
               "without it\n",
               f, native, reference, stock);
        EXPECT_GT(native, 0) << "the HUD lines are drawn from the pack's page";
        EXPECT_EQ(reference, 0);
        EXPECT_EQ(stock, 0);

        const HudGlyphs modded = hud_glyphs(picture("retexture", f, "vk"));
        const HudGlyphs plain = hud_glyphs(picture("stock", f, "vk"));
        printf("frame %d: HUD glyph pixels %ld stock-coloured and %ld magenta with the mod (strokes: %ld of whole "
               "texels, %ld finer), %ld stock-coloured without it (strokes: %ld of whole texels, %ld finer)\n",
               f, modded.stock, modded.magenta, modded.texel_strokes, modded.finer_strokes, plain.stock,
               plain.texel_strokes, plain.finer_strokes);
        EXPECT_GT(plain.stock, 100) << "the stock HUD is seen";
        EXPECT_GT(plain.texel_strokes, 10 * plain.finer_strokes);
        EXPECT_EQ(modded.stock, 0) << "every glyph takes the mod's page";
        const GlyphCover cover = glyph_cover(picture("stock", f, "vk"), picture("retexture", f, "vk"));
        printf("frame %d: of the stock glyphs' %ld pixels %ld are not the mod's (its picture moved by %d,%d); the "
               "mod's page adds %ld\n",
               f, plain.stock, cover.lost, cover.dx, cover.dy, cover.added);
        EXPECT_EQ(cover.lost, 0) << "the mod's glyphs keep every stroke of the stock ones";
        EXPECT_GT(cover.added, 0) << "the mod's page is finer";
    }
}

// The staged page, texel by texel against the stock font page: each stock texel's four texels are
// lit magenta (every stroke kept), and the texels lit besides lie only in the inner corners of
// diagonal steps. A copy of the page in <build>/test-pictures/texpack-page.
TEST(TexpackPage, TheFinerGlyphsKeepEveryStockStroke)
{
    std::string file;
    for (const auto &de : fs::directory_iterator(test_binary_dir() + "/dist/mods/retexture/assets/textures"))
        file = de.path().string();
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(file.c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr) << file;
    ASSERT_EQ(w, FONT_PAGE_W * 2);
    ASSERT_EQ(h, FONT_PAGE_H * 2);
    std::vector<unsigned short> page((size_t)FONT_PAGE_W * FONT_PAGE_H, 0);
    demo_font_page(page.data());
    const auto stock = [&page](int tx, int ty) {
        return tx >= 0 && ty >= 0 && tx < FONT_PAGE_W && ty < FONT_PAGE_H && page[(size_t)ty * FONT_PAGE_W + tx];
    };
    long kept = 0, lost = 0, joins = 0, stray = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const unsigned char *p = px + ((size_t)y * w + x) * 4;
            const bool lit = p[3] == 255 && p[0] == 255 && p[1] == 0 && p[2] == 255;
            const int tx = x / 2, ty = y / 2, dx = x & 1 ? 1 : -1, dy = y & 1 ? 1 : -1;
            if (stock(tx, ty)) {
                (lit ? kept : lost)++;
                continue;
            }
            if (!lit) continue;
            // The corner this texel faces holds two stock texels that meet only there.
            (stock(tx + dx, ty) && stock(tx, ty + dy) && !stock(tx + dx, ty + dy) ? joins : stray)++;
        }
    stbi_image_free(px);
    std::error_code ec;
    fs::create_directories(test_pictures_dir("texpack-page"), ec);
    fs::copy_file(file, test_pictures_dir("texpack-page") + "/finer-page.png", fs::copy_options::overwrite_existing, ec);
    printf("the finer page: %ld texels of stock glyphs kept, %ld lost; %ld joining diagonal steps, %ld elsewhere\n",
           kept, lost, joins, stray);
    EXPECT_GT(kept, 0);
    EXPECT_EQ(lost, 0) << "every stroke of the stock glyphs";
    EXPECT_GT(joins, 0) << "the finer page draws what the stock one cannot";
    EXPECT_EQ(stray, 0);
}

TEST_F(TexpackDemo, DisablingTheModHidesItsPageAtOnce)
{
    ASSERT_TRUE(s_have_mod);
    ASSERT_FALSE(s_movie.empty());
    const RunResult r = run("toggled", {"--mods", "retexture"}, {"TINDREL_MODS_TOGGLE=250:retexture:0"});
    EXPECT_TRUE(has(r.output, "[texpack] + mod retexture: 1 entry (")) << r.output;
    const long after = magenta_pixels(picture("toggled", 580, "vk"));
    printf("frame 580: magenta pixels %ld natively after the mod was disabled at frame 250\n", after);
    EXPECT_EQ(after, 0);
}

TEST_F(TexpackDemo, TheHudsGlyphCellsAreDumpedAndCounted)
{
    ASSERT_TRUE(s_have_mod);
    ASSERT_FALSE(s_movie.empty());
    std::string file;
    for (const auto &de : fs::directory_iterator(test_binary_dir() + "/dist/mods/retexture/assets/textures"))
        file = de.path().filename().string();
    ASSERT_EQ(file.size(), 59u) << file;
    const std::string thash = file.substr(5, 16);
    const std::string dump = test_make_dir("texpack-dump");
    const RunResult r = run("dumped", {"--mods", "retexture"},
                            {"TINDREL_TEXPACK_DUMP_DIR=" + dump, "TINDREL_TEXPACK_CATCENSUS=1"});
    EXPECT_TRUE(has(r.output, "[texpack] prefetching 1 replacement off-tick\n")) << r.output;
    EXPECT_TRUE(has(r.output, "[texpack] prefetch complete: 1 decoded, 72 KiB resident, ")) << r.output;
    EXPECT_TRUE(has(r.output, "\n[texpack/census] ")) << r.output;
    EXPECT_TRUE(has(r.output, "[texpack/census] category coverage:\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    HUD                ")) << r.output;
    EXPECT_TRUE(has(r.output, " distinct texel boxes, ")) << r.output;
    const size_t census = r.output.find("\n[texpack/census] ");
    if (census != std::string::npos) printf("%s", r.output.substr(census).c_str());

    int font_files = 0;
    std::string names;
    long white = 0, clear = 0, other = 0;
    for (const auto &de : fs::directory_iterator(dump)) {
        const std::string name = de.path().filename().string();
        char label[16] = {};
        unsigned long long th = 0, ph = 0;
        int x = 0, y = 0, w = 0, h = 0, bpp = 0;
        ASSERT_EQ(sscanf(name.c_str(), "%15[a-z0-9]-%16llx-%dx%d+%dx%d-%16llx-%dbpp.png", label, &th, &x, &y, &w, &h,
                         &ph, &bpp),
                  8)
            << name;
        char want[17];
        snprintf(want, sizeof want, "%016llx", th);
        if (thash != want) continue;
        font_files++;
        names += " " + name;
        SCOPED_TRACE(name);
        std::error_code ec;
        fs::copy_file(de.path(), s_pictures + "/dump-" + name, fs::copy_options::overwrite_existing, ec);
        EXPECT_STREQ(label, "hud");
        EXPECT_EQ(bpp, 16);
        EXPECT_TRUE(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 128 && y + h <= 36) << "inside the font page";
        int pw = 0, ph_px = 0, n = 0;
        unsigned char *px = stbi_load(de.path().c_str(), &pw, &ph_px, &n, 4);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(pw % w, 0);
        EXPECT_EQ(ph_px % h, 0);
        for (long i = 0; i < (long)pw * ph_px; i++) {
            const unsigned char *p = px + i * 4;
            if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255)
                white++;
            else if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0)
                clear++;
            else
                other++;
        }
        stbi_image_free(px);
    }
    printf("%d dumped files of the font page (%s): %ld white, %ld transparent, %ld other pixels\n", font_files, names.c_str(), white,
           clear, other);
    EXPECT_GT(font_files, 0);
    EXPECT_GT(white, 0);
    EXPECT_GT(clear, 0);
    EXPECT_EQ(other, 0);
}

} // namespace
