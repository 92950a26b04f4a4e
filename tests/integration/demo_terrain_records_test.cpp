// The texture-pack record export (TINDREL_TEXPACK_RECORDS, previews in
// TINDREL_TEXPACK_RECORDS_DIR) on the demo's terrain stage, in the native window on lavapipe
// with the native renderer isolated to the terrain: the JSON names the stage's six tiles, and its
// records are the textures the stage draws: the texture pages, CLUTs and depths of the textured
// terrain triangles of the near view (TINDREL_SCENE_BOXDBG's lines) are the records' and no
// others; each LQ record's key is its 32 x 32 rectangle of the upload holding it; the
// previews show each record's texels (an LQ tile's two shades in 16 x 16 blocks, an HQ tile's
// four quadrants each in shades of its own). The JSON, the previews and the near view's picture
// land in <build>/test-pictures/demo-terrain-records.
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The near view of demo/layout/terrain_views.txt, where the ground is drawn textured, LQ and HQ.
const int NEAR_FIRST = 1528, NEAR_LAST = 1533, SHOT = 1530;
const int TILES = 6;

// A texture as a draw names it: page x, page y, CLUT x, CLUT y, depth.
using Texture = std::tuple<int, int, int, int, int>;

// One record of the export.
struct Record {
    int tile = -1;
    std::string name; // "lq_far", "lq_near" or "t" (an HQ quadrant)
    int quadrant = -1;
    int tpx = 0, tpy = 0, u = 0, v = 0, bpp = 0, clut = 0;
    bool keyed = false;
    std::string thash, phash;
    int bx = 0, by = 0, bw = 0, bh = 0;
    Texture texture() const { return {tpx, tpy, (clut & 0x3F) * 16, clut >> 6, bpp}; }
};

std::vector<Record> records_of(const std::string &json)
{
    // A tile's start, a quadrant's start or a record, in the file's order.
    static const std::regex item("\\{\"n\":(\\d+)|\\{\"q\":(\\d+)|\"(lq_far|lq_near|t)\":\\{\"tpx\":(\\d+),\"tpy\":(\\d+),"
                                 "\"u\":(\\d+),\"v\":(\\d+),\"bpp\":(\\d+),\"clut\":(\\d+),\"ori\":\\d+,\"id\":(null|"
                                 "\\{\"thash\":\"([0-9a-f]{16})\",\"phash\":\"([0-9a-f]{16})\",\"bx\":(\\d+),\"by\":(\\d+),"
                                 "\"bw\":(\\d+),\"bh\":(\\d+)\\})\\}");
    std::vector<Record> out;
    int tile = -1, quadrant = -1;
    for (std::sregex_iterator m(json.begin(), json.end(), item), end; m != end; ++m) {
        const std::smatch &g = *m;
        if (g[1].matched) {
            tile = std::stoi(g[1]);
            quadrant = -1;
            continue;
        }
        if (g[2].matched) {
            quadrant = std::stoi(g[2]);
            continue;
        }
        Record r;
        r.tile = tile;
        r.name = g[3];
        r.quadrant = r.name == "t" ? quadrant : -1;
        r.tpx = std::stoi(g[4]);
        r.tpy = std::stoi(g[5]);
        r.u = std::stoi(g[6]);
        r.v = std::stoi(g[7]);
        r.bpp = std::stoi(g[8]);
        r.clut = std::stoi(g[9]);
        r.keyed = g[10] != "null";
        if (r.keyed) {
            r.thash = g[11];
            r.phash = g[12];
            r.bx = std::stoi(g[13]);
            r.by = std::stoi(g[14]);
            r.bw = std::stoi(g[15]);
            r.bh = std::stoi(g[16]);
        }
        out.push_back(r);
    }
    return out;
}

// The textures of the run's textured terrain triangles.
std::set<Texture> drawn_textures(const std::string &out, int *triangles)
{
    static const std::regex line("^\\[sbox\\] f=\\d+ #\\d+ cat=\\d+ bl=\\d+ tex=1 tp=(\\d+),(\\d+) cl=(\\d+),(\\d+) "
                                 "bpp=(\\d+) tag=[0-9A-F]{8} terrain ");
    std::set<Texture> drawn;
    *triangles = 0;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        (*triangles)++;
        drawn.insert({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])});
    }
    return drawn;
}

std::string shown(const Texture &t)
{
    char s[64];
    snprintf(s, sizeof s, "page %d,%d CLUT %d,%d %d-bit", std::get<0>(t), std::get<1>(t), std::get<2>(t),
             std::get<3>(t), std::get<4>(t));
    return s;
}

// The colours of a picture's w x h block at (x, y).
std::set<std::tuple<int, int, int>> colours(const Picture &p, int x, int y, int w, int h)
{
    std::set<std::tuple<int, int, int>> out;
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++) out.insert({p.at(i, j)[0], p.at(i, j)[1], p.at(i, j)[2]});
    return out;
}

class DemoTerrainRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure, program;
        ASSERT_TRUE(test_booted_demo("demo-terrain-records", &s_home, &program, &failure)) << failure;
        s_out = test_binary_dir() + "/test-pictures/demo-terrain-records";
        fs::remove_all(s_out);
        fs::create_directories(s_out);
        s_json = s_out + "/records.json";
        const std::string movie = test_terrain_stage_movie(s_home);
        ASSERT_FALSE(movie.empty());
        s_run = test_run({program, test_demo_dir() + "/demo.cue", "--bk2", movie, "--window", "640x480", "--renderer",
                          "vk", "--render-paths", "terrain", "--frame-limit", std::to_string(NEAR_LAST + 2),
                          "--perf-stats", "off", "--version-osd", "off", "--screenshot-on-frame",
                          std::to_string(SHOT), "--screenshot-output", s_out + "/near-{n}.png"},
                         s_home,
                         {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_TEXPACK_RECORDS=" + s_json,
                          "TINDREL_TEXPACK_RECORDS_DIR=" + s_out,
                          "TINDREL_SCENE_BOXDBG=-10000,-10000,10000,10000," + std::to_string(NEAR_FIRST) + "," +
                              std::to_string(NEAR_LAST)});
        s_records = records_of(test_read_file(s_json));
    }
    static void expect_clean()
    {
        ASSERT_EQ(s_run.exit_code, 0) << s_run.output;
        EXPECT_TRUE(has(s_run.output, "demo: scene 12")) << "L1 at the title enters the terrain stage";
        EXPECT_FALSE(has(s_run.output, "[rhi/vk] validation:")) << s_run.output;
    }
    static std::string s_home, s_out, s_json;
    static RunResult s_run;
    static std::vector<Record> s_records;
};
std::string DemoTerrainRecords::s_home, DemoTerrainRecords::s_out, DemoTerrainRecords::s_json;
RunResult DemoTerrainRecords::s_run;
std::vector<Record> DemoTerrainRecords::s_records;

TEST_F(DemoTerrainRecords, TheRecordsAreTheTexturesTheStageDraws)
{
    expect_clean();
    EXPECT_EQ(test_lines_with(s_run.output, "[texpack-records] wrote ").size(), 1u) << "one export for the one level";
    EXPECT_TRUE(has(s_run.output, "[texpack-records] wrote 6 logical tiles -> " + s_json + ", pixels -> " + s_out))
        << s_run.output;
    const std::string json = test_read_file(s_json);
    EXPECT_EQ(json.rfind("{\"texCnt\":6,\"tiles\":[", 0), 0u) << json.substr(0, 80);
    ASSERT_EQ(s_records.size(), (size_t)TILES * 6) << "a far and a near LQ record and four HQ quadrants a tile";
    std::set<Texture> named;
    for (const Record &r : s_records) named.insert(r.texture());
    int triangles = 0;
    const std::set<Texture> drawn = drawn_textures(s_run.output, &triangles);
    EXPECT_GT(triangles, 500) << "the near view draws textured ground";
    for (const Texture &t : drawn) EXPECT_TRUE(named.count(t)) << shown(t) << " is drawn but has no record";
    for (const Texture &t : named) EXPECT_TRUE(drawn.count(t)) << shown(t) << " has a record but is not drawn";
    printf("%d textured terrain triangles in %zu textures, %zu records\n", triangles, drawn.size(), s_records.size());
}

// Each LQ record is keyed by its 32 x 32 rectangle of the upload that holds it: within one upload
// (one texture hash) the key's x follows the record's u, one CLUT gives one palette hash, and
// records naming one rectangle share one key.
TEST_F(DemoTerrainRecords, EachLqRecordIsKeyedByItsRectangle)
{
    expect_clean();
    std::map<std::string, int> offset_in_upload;
    std::map<int, std::string> palette_of_clut;
    std::map<std::tuple<int, int, int>, std::string> key_of_rectangle;
    int lq = 0;
    for (const Record &r : s_records) {
        if (r.name == "t") continue;
        SCOPED_TRACE("tile " + std::to_string(r.tile) + " " + r.name);
        lq++;
        ASSERT_TRUE(r.keyed);
        EXPECT_EQ(r.bpp, 4);
        EXPECT_EQ(r.bw, 32);
        EXPECT_EQ(r.bh, 32);
        EXPECT_EQ(r.by, r.v);
        const auto [o, new_upload] = offset_in_upload.insert({r.thash, r.bx - r.u});
        if (!new_upload) {
            EXPECT_EQ(o->second, r.bx - r.u) << "the key's x follows u within an upload";
        }
        const auto [c, new_clut] = palette_of_clut.insert({r.clut, r.phash});
        if (!new_clut) {
            EXPECT_EQ(c->second, r.phash) << "one CLUT, one palette hash";
        }
        const std::string key = r.thash + "/" + r.phash + "/" + std::to_string(r.bx) + "," + std::to_string(r.by);
        const auto [k, new_rectangle] = key_of_rectangle.insert({{r.clut, r.u, r.v}, key});
        if (!new_rectangle) {
            EXPECT_EQ(k->second, key) << "one rectangle, one key";
        }
    }
    EXPECT_EQ(lq, 2 * TILES);
    std::set<std::string> palettes;
    for (const auto &[clut, phash] : palette_of_clut) palettes.insert(phash);
    EXPECT_EQ(palettes.size(), palette_of_clut.size()) << "each CLUT its own palette hash";
    std::set<std::string> keys;
    for (const auto &[rectangle, key] : key_of_rectangle) keys.insert(key);
    EXPECT_EQ(keys.size(), key_of_rectangle.size()) << "each rectangle its own key";
}

// The previews decode each record's texels: an LQ tile is two shades in 16 x 16 blocks, its far
// and near previews alike when the records are; an HQ tile's quadrants show in their places,
// each in shades no other quadrant has.
TEST_F(DemoTerrainRecords, ThePreviewsShowEachRecordsTexels)
{
    expect_clean();
    for (int tile = 0; tile < TILES; tile++) {
        char stem[32];
        snprintf(stem, sizeof stem, "/rec%02d-", tile);
        SCOPED_TRACE(stem);
        Picture near, far, hq;
        ASSERT_TRUE(near.load(s_out + stem + "lq.png"));
        ASSERT_TRUE(far.load(s_out + stem + "lqfar.png"));
        ASSERT_TRUE(hq.load(s_out + stem + "hq.png"));
        ASSERT_EQ(near.w, 32);
        ASSERT_EQ(near.h, 32);
        ASSERT_EQ(hq.w, 64);
        ASSERT_EQ(hq.h, 64);
        EXPECT_EQ(colours(near, 0, 0, 32, 32).size(), 2u);
        for (int by = 0; by < 2; by++)
            for (int bx = 0; bx < 2; bx++) {
                EXPECT_EQ(colours(near, 16 * bx, 16 * by, 16, 16).size(), 1u) << "block " << bx << "," << by;
                if (bx) {
                    EXPECT_NE(colours(near, 0, 16 * by, 1, 1), colours(near, 16, 16 * by, 1, 1));
                }
            }
        const Record *rf = nullptr, *rn = nullptr;
        for (const Record &r : s_records) {
            if (r.tile != tile) continue;
            if (r.name == "lq_far") rf = &r;
            if (r.name == "lq_near") rn = &r;
        }
        ASSERT_TRUE(rf && rn);
        if (rf->texture() == rn->texture() && rf->u == rn->u && rf->v == rn->v) {
            EXPECT_EQ(near.rgb, far.rgb);
        }
        std::set<std::tuple<int, int, int>> seen;
        for (int q = 0; q < 4; q++) {
            const auto c = colours(hq, 32 * (q & 1), 32 * (q >> 1), 32, 32);
            EXPECT_EQ(c.size(), 2u) << "quadrant " << q;
            for (const auto &k : c) EXPECT_TRUE(seen.insert(k).second) << "quadrant " << q << " shares a shade";
        }
    }
}

} // namespace
