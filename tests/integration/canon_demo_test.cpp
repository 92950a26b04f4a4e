// The canonical frame hook on the demo disc in the native window (lavapipe, validation on): the
// sky-stage movie into the level at 60 presents a second, with the bracket check, the
// re-extract statistics and the load census on; an intermediate screenshot in the level; one
// movie replayed twice, its canonical pictures the same byte for byte. Pictures are saved under
// <build>/test-pictures/canon-demo/.
#include "tests/support/movie.h"
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(CanonDemo, EveryPresentIsProducedAndGameplayMemoryStaysIntact)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string home = test_make_dir("canon-demo");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult first = test_run({program, "--headless", "--frame-limit", "1", "--ingest", cue}, home, env);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const std::string movie = test_sky_stage_movie(home);
    ASSERT_FALSE(movie.empty());

    std::vector<std::string> run_env = env;
    run_env.insert(run_env.end(), {"TINDREL_BRACKET_CHECK=1", "TINDREL_REEXTRACT_DBG=1", "TINDREL_LOAD_CENSUS=1"});
    const RunResult r = test_run({program, cue, "--bk2", movie, "--window", "640x480", "--renderer", "vk",
                                  "--render-fps", "60", "--frame-limit", "400"},
                                 home, run_env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    EXPECT_FALSE(has(r.output, "RESTORE MISMATCH")) << r.output;

    // Presents fall on odd guest frames here: the line of the 240 mark comes at 240 or 241.
    const std::regex reextract("^\\[reextract f=24[01]\\] intermediates=([1-9]\\d*) paired=1 ");
    bool seen = false;
    for (const std::string &line : test_lines_with(r.output, "[reextract f=24"))
        seen |= std::regex_search(line, reextract);
    EXPECT_TRUE(seen) << r.output;

    const std::regex census("^\\[census f=(\\d+) RE\\] canon_mask=([0-9a-f]+) ");
    bool in_level = false;
    for (const std::string &line : test_lines_with(r.output, "[census f=")) {
        std::smatch m;
        // The sky (bit 0) is drawn natively in the level; the taps of the other paths draw nothing.
        if (std::regex_search(line, m, census) && std::stoi(m[1]) >= 240 && (std::stoul(m[2], nullptr, 16) & 1))
            in_level = true;
    }
    EXPECT_TRUE(in_level) << r.output;
}

TEST(CanonDemo, IntermediateScreenshotInTheLevel)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string home = test_make_dir("canon-demo-shot");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult first =
        test_run({program, "--headless", "--frame-limit", "1", "--ingest", cue}, home, env);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const std::string movie = test_sky_stage_movie(home);
    ASSERT_FALSE(movie.empty());

    const std::string pictures = test_binary_dir() + "/test-pictures/canon-demo";
    fs::create_directories(pictures);
    const std::string picture = pictures + "/intermediate-380-vk.png";
    fs::remove(picture);
    const RunResult r = test_run({program, cue, "--bk2", movie, "--window", "640x480", "--renderer",
                                  "vk", "--render-fps", "60", "--frame-limit", "390",
                                  "--screenshot-intermediate-on-frame", "380",
                                  "--screenshot-output", pictures + "/intermediate-{n}.png"},
                                 home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    const std::regex wrote(
        "wrote intermediate alpha=0\\.500 native -vk on frame 38\\d \\(target=380, paired=1, ");
    EXPECT_TRUE(std::regex_search(r.output, wrote)) << r.output;
    EXPECT_TRUE(has(r.output, "1 intermediate screenshot leg(s)")) << r.output;
    EXPECT_TRUE(fs::exists(picture)) << r.output;
    EXPECT_GT(fs::exists(picture) ? fs::file_size(picture) : 0, 1000u);
}

// A tick's canonical picture does not depend on when its present runs: the title's level 10
// (the turning cube) replayed twice from a movie of player 1 pressing nothing, at the default
// present rate, gives the same native and reference pictures of each tick.
TEST(CanonDemo, AReplayedMovieGivesTheSameCanonicalPictures)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string home = test_make_dir("canon-demo-replay");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult first =
        test_run({program, "--headless", "--frame-limit", "1", "--ingest", cue}, home, env);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const std::string movie = test_movie(home, "neutral", {{0, 599, -1}});
    ASSERT_FALSE(movie.empty());

    std::vector<int> ticks;
    std::string list;
    for (int t = 250; t <= 268; t += 2) {
        ticks.push_back(t);
        list += (list.empty() ? "" : ",") + std::to_string(t);
    }
    const std::string pictures = test_binary_dir() + "/test-pictures/canon-demo";
    fs::create_directories(pictures);
    for (const char *replay : {"a", "b"}) {
        SCOPED_TRACE(replay);
        for (int t : ticks)
            for (const char *kind : {"vk", "og"})
                fs::remove(pictures + "/replay-" + replay + "-" + std::to_string(t) + "-" + kind + ".png");
        const RunResult r = test_run({program, cue, "--bk2", movie, "--window", "640x480", "--renderer", "vk",
                                      "--perf-stats", "off", "--frame-limit", "545", "--screenshot-on-tick",
                                      list, "--screenshot-output", pictures + "/replay-" + replay + "-{n}.png"},
                                     home, env);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    }
    for (int t : ticks)
        for (const char *kind : {"vk", "og"}) {
            const std::string stem = "-" + std::to_string(t) + "-" + kind + ".png";
            SCOPED_TRACE(stem);
            const std::string a = test_read_file(pictures + "/replay-a" + stem),
                              b = test_read_file(pictures + "/replay-b" + stem);
            ASSERT_GT(a.size(), 1000u);
            EXPECT_TRUE(a == b) << "the replays' pictures differ";
        }
}

} // namespace
