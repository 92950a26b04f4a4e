// The Tumbro demo's cheat on the demo disc, through the real program headless, heard through
// the audio dump of the loopback capture: R1 at the title starts the Tumbro demo, Left, Right,
// Left, Right, Square enters its cheat, and the program plays the sound it decodes from the
// demo's bank on the disc (a 787.5 Hz square wave) in place of the cheat's blip (the demo's
// sample at 2559 Hz), keeping the demo running. A second entry while the cheat state holds is
// muted; one after the state cleared plays again. Without the cheat's last press nothing plays.
#include "tests/support/audio_dump.h"
#include "tests/support/movie.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const double WOAH_HZ = 11025.0 / 14, BLIP_HZ = 44100.0 * 0xD00 / 0x1000 / 14;
const size_t WINDOW = 2048;
const double HEARD = 1e5;   // a tone at a tenth of full scale has about 8e5

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// R1 at the title, then each cheat given: its five presses, two frames held and two apart, from
// its first frame (the movie's frames are VBLs, two to the demo's frame).
std::vector<MovieHold> cheat_movie(const std::vector<int> &starts, int last_column)
{
    std::vector<MovieHold> holds = {{40, 43, MOVIE_R1}};
    const int columns[5] = {MOVIE_LEFT, MOVIE_RIGHT, MOVIE_LEFT, MOVIE_RIGHT, last_column};
    for (int s : starts)
        for (int i = 0; i < 5; i++)
            holds.push_back({s + 4 * i, s + 4 * i + 1, columns[i]});
    return holds;
}

// The power of a frequency in each window of the dump's left side, WINDOW frames a window.
std::vector<double> powers(const AudioDump &d, double hz)
{
    std::vector<double> p;
    for (size_t at = 0; at + WINDOW <= d.count(); at += WINDOW)
        p.push_back(audio_dump_power(d, 0, at, WINDOW, hz));
    return p;
}

// Runs of windows in which the sound is heard: their first windows.
std::vector<size_t> episodes(const std::vector<double> &p)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < p.size(); i++)
        if (p[i] > HEARD && (i == 0 || p[i - 1] <= HEARD)) starts.push_back(i);
    return starts;
}

class DemoCheatSound : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("demo-cheat-sound");
        std::string failure;
        s_program = test_install_booted_program(s_home, &failure);
        s_failure = failure;
    }
    static RunResult run(const std::string &stem, const std::vector<MovieHold> &holds, AudioDump *d)
    {
        const std::string dump = s_home + "/" + stem + ".s16";
        fs::remove(dump);
        const std::string movie = test_movie(test_make_dir("demo-cheat-movie"), stem, holds);
        const RunResult r = test_run({s_program, test_demo_dir() + "/demo.cue", "--headless", "--frame-limit", "700",
                                      "--bk2", movie},
                                     s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_AUDIO_DUMP=" + dump});
        const std::string bytes = test_read_file(dump);
        d->frames.resize(bytes.size() / 2);
        if (!d->frames.empty()) memcpy(d->frames.data(), bytes.data(), d->frames.size() * 2);
        return r;
    }
    static std::string s_home, s_program, s_failure;
};
std::string DemoCheatSound::s_home, DemoCheatSound::s_program, DemoCheatSound::s_failure;

// Three entries: the first plays the sound, the second (while the state holds) is muted, the
// third (after the state cleared) plays it again; the blip itself is never heard and the demo
// is never torn down.
TEST_F(DemoCheatSound, TheCheatPlaysTheDecodedSoundOnceAnEntry)
{
    ASSERT_FALSE(s_program.empty()) << s_failure;
    AudioDump d;
    const RunResult r = run("cheat", cheat_movie({100, 130, 330}, MOVIE_SQUARE), &d);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 48")) << r.output;
    EXPECT_EQ(test_lines_with(r.output, "demo: tumbro cheat entered").size(), 3u) << r.output;
    EXPECT_TRUE(has(r.output, "tumbro-woah: decoded 6636 frames from ")) << r.output;
    const std::vector<std::string> played = test_lines_with(r.output, "tumbro demo cheat: suppressing LoadExec teardown");
    ASSERT_EQ(played.size(), 2u) << r.output;
    EXPECT_TRUE(has(played[0], "(0 repeat blip(s) muted so far)")) << played[0];
    EXPECT_TRUE(has(played[1], "(1 repeat blip(s) muted so far)")) << played[1];
    EXPECT_FALSE(has(r.output, "demo: tumbro torn down")) << r.output;

    const std::vector<double> woah = powers(d, WOAH_HZ), blip = powers(d, BLIP_HZ);
    ASSERT_FALSE(woah.empty()) << r.output;
    const std::vector<size_t> heard = episodes(woah);
    ASSERT_EQ(heard.size(), 2u) << "the sound's runs of windows";
    // The first and third entries are 230 frames apart (3.8 s, 82 windows); the sound lasts
    // 0.6 s (13 windows).
    EXPECT_GT(heard[1] - heard[0], 70u);
    for (size_t w : heard) {
        size_t n = 0;
        while (w + n < woah.size() && woah[w + n] > HEARD) n++;
        EXPECT_GE(n, 10u) << "window " << w;
        EXPECT_LE(n, 15u) << "window " << w;
    }
    const double loudest = *std::max_element(woah.begin(), woah.end());
    EXPECT_LT(*std::max_element(blip.begin(), blip.end()), loudest / 1000) << "the blip is heard";
}

// The cheat's presses with Cross for its last: the demo runs, nothing is entered, nothing plays.
TEST_F(DemoCheatSound, NoSoundWithoutTheCheat)
{
    ASSERT_FALSE(s_program.empty()) << s_failure;
    AudioDump d;
    const RunResult r = run("no-cheat", cheat_movie({100}, MOVIE_CROSS), &d);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 48")) << r.output;
    EXPECT_FALSE(has(r.output, "demo: tumbro cheat entered")) << r.output;
    EXPECT_FALSE(has(r.output, "tumbro demo cheat:")) << r.output;
    const std::vector<double> woah = powers(d, WOAH_HZ);
    ASSERT_GT(woah.size(), 100u) << r.output;
    EXPECT_TRUE(episodes(woah).empty());
}

} // namespace
