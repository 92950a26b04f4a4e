// The demo's terrain stage drawn from the retained GPU terrain cache (TINDREL_TERRAIN_CACHE_FORCE,
// on lavapipe): 30 frames into four views of demo/layout/terrain_views.txt the native terrain
// against RefCore's picture, and level2's cached picture against the same view without the cache.
// On lavapipe the cache's double-precision vertex programs are slow, so each view runs from a
// savestate that a headless run makes a few frames before its pictures; the cache builds its
// arenas from the records after the load as it does at a level entry.
// Pictures land in <build>/test-pictures/demo-terrain-cache/<view>.
#include "tests/support/terrain_pictures.h"
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The views drawn from the cache: hp (textured high-detail faces in the base arenas), near (the
// near high-detail cells), anim (the animated arenas) and level2 (the second level's arena set).
const char *const CACHED_VIEWS[] = {"hp", "near", "anim", "level2"};

// The rows of the views file ("name first-guest-frame") for the cached views, in file order.
std::vector<std::pair<std::string, int>> read_views(void)
{
    std::vector<std::pair<std::string, int>> views;
    std::ifstream in(test_source_dir() + "/demo/layout/terrain_views.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        std::string name;
        int frame = 0;
        if (!(row >> name >> frame)) continue;
        for (const char *v : CACHED_VIEWS)
            if (name == v) views.emplace_back(name, frame);
    }
    return views;
}

// The last line of out that starts with prefix, or "".
std::string last_line(const std::string &out, const std::string &prefix)
{
    std::string last;
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        if (at == 0 || out[at - 1] == '\n') last = out.substr(at, out.find('\n', at) - at);
    return last;
}

// The number that follows key in line, or -1.
long number_after(const std::string &line, const std::string &key)
{
    const size_t at = line.find(key);
    if (at == std::string::npos) return -1;
    size_t end = at + key.size();
    while (end < line.size() && std::isdigit((unsigned char)line[end])) end++;
    return end > at + key.size() ? std::stol(line.substr(at + key.size(), end - at - key.size())) : -1;
}

const int INTO_VIEW = 30; // the pictures' frame, counted from the view's first frame
const int LOAD_BEFORE = 4; // the savestate's frame, counted back from the first picture's

} // namespace

class DemoTerrainCachePictures : public ::testing::TestWithParam<const char *> {
protected:
    // One ingest for the views of this process.
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("demo-terrain-cache-png");
        s_program = test_install_program(s_home);
        s_movie = test_terrain_stage_movie(s_home);
        ASSERT_FALSE(s_movie.empty());
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "1", "--ingest",
                                          test_demo_dir() + "/demo.cue"},
                                         s_home, ENV);
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    static const std::vector<std::string> ENV;
    static std::string s_home, s_program, s_movie;
};
const std::vector<std::string> DemoTerrainCachePictures::ENV = {"SDL_AUDIODRIVER=dummy",
                                                                "ALSOFT_DRIVERS=null"};
std::string DemoTerrainCachePictures::s_home, DemoTerrainCachePictures::s_program,
    DemoTerrainCachePictures::s_movie;

TEST_P(DemoTerrainCachePictures, CachedTerrainMatchesTheReferencePicture)
{
    ASSERT_FALSE(s_movie.empty());
    const std::string name = GetParam();
    int first_frame = -1;
    for (const auto &[view, frame] : read_views())
        if (view == name) first_frame = frame;
    ASSERT_GE(first_frame, 0) << name << " is not in demo/layout/terrain_views.txt";
    const std::string root = test_binary_dir() + "/test-pictures/demo-terrain-cache";
    std::vector<std::string> cached = ENV;
    cached.push_back("TINDREL_TERRAIN_CACHE_FORCE=1");
    cached.push_back("TINDREL_TERRAIN_GPU_DBG=1");
    const int shot = first_frame + INTO_VIEW, load = shot - 2 - LOAD_BEFORE;
    const std::string state = s_home + "/" + name + ".state";
    const RunResult save = test_run({s_program, "--headless", test_demo_dir() + "/demo.cue", "--bk2", s_movie,
                                     "--lod", "original", "--frame-limit", std::to_string(load + 1),
                                     "--state-save-on-frame", std::to_string(load),
                                     "--state-save-output", state},
                                    s_home, ENV);
    ASSERT_EQ(save.exit_code, 0) << save.output;
    ASSERT_TRUE(fs::exists(state)) << save.output;
    // Each picture with its neighbours, and frames enough after them for the reference
    // renderer's pictures, which it writes three frames late.
    const auto window_run = [&](const std::vector<std::string> &run_env, const std::string &dir,
                                const std::vector<std::string> &extra) {
        fs::create_directories(dir);
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--window",
                                         "640x480", "--renderer", "vk", "--render-paths", "terrain",
                                         "--terrain-visibility", "game", "--lod", "original",
                                         "--state-load-input", state, "--state-load-on-frame", "2",
                                         "--frame-limit", std::to_string(shot + 8), "--perf-stats", "off",
                                         "--version-osd", "off", "--screenshot-output",
                                         dir + "/terrain-{n}.png"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, s_home, run_env);
    };
    const std::string frames =
        std::to_string(shot - 2) + "," + std::to_string(shot) + "," + std::to_string(shot + 2);
    const std::string dir = root + "/" + name;
    fs::remove_all(dir);
    const RunResult r = window_run(cached, dir, {"--screenshot-on-frame", frames});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "savestate: loaded")) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    // The exit's statistics line: the arena set of the level built, no draw from a retired
    // buffer, and the arenas holding the level's vertices.
    const std::string stats = last_line(r.output, "[ter-gpu f=");
    ASSERT_FALSE(stats.empty()) << r.output;
    printf("%s: %s\n", name.c_str(), stats.c_str());
    const size_t svc = stats.find("svc=");
    ASSERT_NE(svc, std::string::npos) << stats;
    EXPECT_GE(number_after(stats.substr(svc), "/"), 1) << stats;
    EXPECT_EQ(number_after(stats, "draws-retired="), 0) << stats;
    EXPECT_GT(number_after(stats, "hwm="), 0) << stats;
    Picture vk;
    const std::string vk_path = dir + "/terrain-" + std::to_string(shot) + "-vk.png";
    ASSERT_TRUE(vk.load(vk_path)) << vk_path;
    int best_frame = 0;
    const double best = best_share_near(dir, vk, shot, &best_frame);
    printf("%s frame %d: %.1f%% of the -og pixels of frame %d within one 5-bit step of the cached -vk\n",
           name.c_str(), shot, best * 100, best_frame);
    EXPECT_GE(best, 0.95);
    if (name != "level2") return;
    const std::string plain_dir = root + "/level2-no-cache";
    fs::remove_all(plain_dir);
    const RunResult plain = window_run(ENV, plain_dir,
                                       {"--terrain-cache", "0", "--screenshot-on-frame", std::to_string(shot),
                                        "--screenshot-native-only"});
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_FALSE(has(plain.output, "[rhi/vk] validation:")) << plain.output;
    Picture without;
    const std::string plain_path = plain_dir + "/terrain-" + std::to_string(shot) + "-vk.png";
    ASSERT_TRUE(without.load(plain_path)) << plain_path;
    const double same = share_within_8(without, vk);
    printf("level2 frame %d: %.1f%% of the pixels without the cache within one 5-bit step of the cached\n",
           shot, same * 100);
    EXPECT_GE(same, 0.99);
}

INSTANTIATE_TEST_SUITE_P(Views, DemoTerrainCachePictures, ::testing::ValuesIn(CACHED_VIEWS),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });
