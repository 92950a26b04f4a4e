// The primitive-buffer guard on the demo disc, headless: Circle held plays the demo's dense
// scene, whose primitives run past the buffer's end into the spill that follows it; the guard
// opens an episode, reports it every 120 frames while Circle stays held and closes it when
// Circle is let go. Without Circle, or with the guard off, it says nothing.
#include "tests/support/movie.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class PolybufDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("polybuf-demo");
        s_program = test_install_program(s_home);
    }
    static RunResult run(const std::string &movie, const std::string &guard)
    {
        return test_run({s_program, test_demo_dir() + "/demo.cue", "--headless", "--bk2", movie,
                         "--frame-limit", "1000"},
                        s_home,
                        {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_POLYBUF_GUARD=" + guard});
    }
    static std::string s_home, s_program;
};
std::string PolybufDemo::s_home, PolybufDemo::s_program;

std::string line_of(const std::string &text, const std::string &part)
{
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

// Circle held on the title (frames 60-249), whose buffer lies below the ordering table, then,
// Start having entered level 10, there (frames 520-819), whose terrain buffers lie above it: two episodes, the first a
// warning, the second an error, each reported again every 120 frames and closed on release.
TEST_F(PolybufDemo, TheDenseSceneOpensReportsAndClosesItsEpisodes)
{
    const std::string movie =
        test_movie(s_home, "circle", {{60, 249, MOVIE_CIRCLE}, {300, 303, MOVIE_START}, {520, 819, MOVIE_CIRCLE}});
    ASSERT_FALSE(movie.empty());
    const RunResult r = run(movie, "1");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(count(r.output, "OVERFLOW #"), 2) << r.output;
    const std::string first = line_of(r.output, "OVERFLOW #1 @f"), second = line_of(r.output, "OVERFLOW #2 @f");
    EXPECT_TRUE(has(first, "(20 prims) PAST end")) << r.output;
    EXPECT_TRUE(has(first, "scribbling whatever follows the buffer, not yet OT buckets")) << r.output;
    EXPECT_TRUE(has(r.output, "[warn ] polybuf: OVERFLOW #1")) << r.output;
    EXPECT_TRUE(has(second, "level=10")) << r.output;
    EXPECT_TRUE(has(second, "(20 prims) PAST end")) << r.output;
    EXPECT_TRUE(has(r.output, "[error] polybuf: OVERFLOW #2")) << r.output;
    EXPECT_EQ(count(r.output, "still overflowing @f"), 1 + 2) << r.output;
    EXPECT_EQ(count(r.output, "RECOVERED @f"), 2) << r.output;
    EXPECT_TRUE(has(r.output, "episode lasted 300 frames, peak")) << r.output;
}

TEST_F(PolybufDemo, NoDenseSceneOrGuardOffSaysNothing)
{
    const std::string idle = test_movie(s_home, "idle", {{520, 819, MOVIE_CROSS}});
    const std::string circle = test_movie(s_home, "circle-off", {{520, 819, MOVIE_CIRCLE}});
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(circle.empty());
    const RunResult quiet = run(idle, "1");
    ASSERT_EQ(quiet.exit_code, 0) << quiet.output;
    EXPECT_FALSE(has(quiet.output, "OVERFLOW #")) << quiet.output;
    const RunResult off = run(circle, "no");
    ASSERT_EQ(off.exit_code, 0) << off.output;
    EXPECT_FALSE(has(off.output, "OVERFLOW #")) << off.output;
}

} // namespace
