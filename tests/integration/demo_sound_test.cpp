// The demo heard headless through the audio dump of the loopback capture: the title's XA
// music (440 Hz left, 660 Hz right), the level's (550 Hz on both), never silent while a stream
// plays, and with the virtual pad the Start press's sound effect, a 3,150 Hz burst that fades
// within about 100 ms over the level's music.
#include "tests/support/audio_dump.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const int RATE = AUDIO_DUMP_RATE, VBL = AUDIO_DUMP_VBL;
using Dump = AudioDump;

double power(const Dump &d, int side, size_t start, size_t n, double hz)
{
    return audio_dump_power(d, side, start, n, hz);
}

double rms(const Dump &d, int side, size_t start, size_t n)
{
    double sum = 0;
    for (size_t i = start; i < start + n && i < d.count(); i++)
        sum += (double)d.frames[i * 2 + side] * d.frames[i * 2 + side];
    return sqrt(sum / (double)n);
}

// The number after key in the first line holding both marker and key; -1 when none.
int number_after(const std::string &log, const std::string &marker, const std::string &key,
                 size_t from = 0)
{
    for (size_t at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t k = line.find(key);
        if (k != std::string::npos) return atoi(line.c_str() + k + key.size());
    }
    return -1;
}

class DemoSound : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("sound");
        s_program = test_install_program(s_home);
    }
    // Runs the demo for vbls VBLs with the dump on; the log and the dump.
    static RunResult run(int vbls, const std::vector<std::string> &env, Dump *d,
                         const std::vector<std::string> &options = {})
    {
        const std::string dump = s_home + "/a.s16";
        fs::remove(dump);
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null",
                                      "TINDREL_AUDIO_DUMP=" + dump};
        e.insert(e.end(), env.begin(), env.end());
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--headless",
                                          "--frame-limit", std::to_string(vbls)};
        argv.insert(argv.end(), options.begin(), options.end());
        const RunResult r = test_run(argv, s_home, e);
        const std::string bytes = test_read_file(dump);
        d->frames.resize(bytes.size() / 2);
        if (!d->frames.empty()) memcpy(d->frames.data(), bytes.data(), d->frames.size() * 2);
        d->first_vbl = number_after(r.output, "dump: " + dump, "vbl_now=");
        return r;
    }
    // Where the frames rendered after VBL vbl start: the dump opens after the first tick, and
    // its first frames are that tick's.
    static size_t at_vbl(const Dump &d, int vbl) { return (size_t)(vbl + 1 - d.first_vbl) * VBL; }
    static std::string s_home, s_program;
};
std::string DemoSound::s_home, DemoSound::s_program;

// The title streams channel 0 until its five-second timeout, then the level channel 1.
TEST_F(DemoSound, TitleAndLevelMusic)
{
    Dump d;
    const RunResult r = run(900, {}, &d);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[Ref-X] XA: resampler '23rd order Sinc' (index 4)"), std::string::npos)
        << r.output;
    const int title = number_after(r.output, "stream start: track ", "vbl ");
    const size_t level_at = r.output.find(" chan 1 vbl ");
    ASSERT_NE(r.output.find("stream start: track "), std::string::npos) << r.output;
    ASSERT_NE(r.output.find(" chan 0 vbl "), std::string::npos) << r.output;
    ASSERT_NE(level_at, std::string::npos) << r.output;
    const int level = atoi(r.output.c_str() + level_at + strlen(" chan 1 vbl "));
    ASSERT_GE(d.first_vbl, 0) << r.output;
    ASSERT_GE(title, 0) << r.output;
    ASSERT_GT(level, title + 250);
    // The title starts its stream before the first tick opens the dump.
    const int heard = title > d.first_vbl - 1 ? title : d.first_vbl - 1;
    ASSERT_GE(d.count(), at_vbl(d, level) + 300 * VBL) << "the dump reaches into the level";

    // Every VBL from each stream's start is heard: the title's up to its last restart before
    // the level loads, the level's to the end of the run.
    const struct { const char *what; int from, to; } spans[] = {
        {"title", heard, level - 4}, {"level", level, level + 290}};
    for (const auto &s : spans) {
        SCOPED_TRACE(s.what);
        for (int v = s.from; v < s.to; v++)
            for (int side = 0; side < 2; side++)
                ASSERT_GT(rms(d, side, at_vbl(d, v), VBL), 500.0) << "silent at VBL " << v;
    }

    // Which tone dominates each side, one window in each second of each stream.
    const struct { const char *what; int from, count; double left, right; } tones[] = {
        {"title", heard + 10, 3, 440.0, 660.0}, {"level", level + 10, 4, 550.0, 550.0}};
    const double all[] = {440.0, 550.0, 660.0};
    for (const auto &t : tones) {
        for (int k = 0; k < t.count; k++) {
            const size_t start = at_vbl(d, t.from + 60 * k);
            for (int side = 0; side < 2; side++) {
                SCOPED_TRACE(testing::Message() << t.what << " second " << k << " side " << side);
                const double want = side ? t.right : t.left;
                const double p = power(d, side, start, 8192, want);
                for (double other : all)
                    if (other != want) { EXPECT_GT(p, 20.0 * power(d, side, start, 8192, other)); }
            }
        }
    }
}

// The virtual pad presses Start at frame 48: the sound effect sounds at 3,150 Hz over the
// level's music, which starts in the same VBL, and has faded about 100 ms later.
TEST_F(DemoSound, StartPressBurstOverTheMusic)
{
    Dump d;
    const RunResult r = run(200, {"TINDREL_INPUT_VGAMEPAD=1"}, &d);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t level_at = r.output.find(" chan 1 vbl ");
    ASSERT_NE(level_at, std::string::npos) << r.output;
    const int level = atoi(r.output.c_str() + level_at + strlen(" chan 1 vbl "));
    const size_t press = at_vbl(d, level);
    ASSERT_GE(d.count(), press + RATE / 2);
    const size_t ms = RATE / 1000;
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side);
        const double burst = power(d, side, press, 40 * ms, 3150.0);
        const double later = power(d, side, press + 130 * ms, 40 * ms, 3150.0);
        const double music = power(d, side, press, 40 * ms, 550.0);
        EXPECT_GT(burst, 0.05 * music) << "the burst is heard beside the music";
        EXPECT_GT(burst, 100.0 * later) << "and has faded 130 ms on";
        EXPECT_GT(power(d, side, press + 130 * ms, 40 * ms, 550.0), 1000.0 * later)
            << "the music plays on";
    }
}

// The VBL counts of every "stream start" line, in order.
std::vector<int> stream_starts(const std::string &log)
{
    std::vector<int> v;
    for (size_t at = log.find("stream start: "); at != std::string::npos;
         at = log.find("stream start: ", at + 1)) {
        const size_t k = log.find(" vbl ", at);
        if (k != std::string::npos) v.push_back(atoi(log.c_str() + k + 5));
    }
    return v;
}

// The music restarts from the game's own frame count: with savestate round trips every few
// VBLs and with run-ahead the streams start at the same VBLs as in a plain run, and the
// speculative frames of run-ahead render nothing, so the dump keeps its length and its music.
TEST_F(DemoSound, SavestatesAndRunAheadKeepTheMusic)
{
    Dump plain, stress, ahead;
    const RunResult p = run(800, {}, &plain);
    ASSERT_EQ(p.exit_code, 0) << p.output;
    const std::vector<int> starts = stream_starts(p.output);
    ASSERT_GE(starts.size(), 6u) << "title restarts and the level's start" << p.output;

    const RunResult s = run(800, {}, &stress, {"--state-stress", "5"});
    ASSERT_EQ(s.exit_code, 0) << s.output;
    EXPECT_NE(s.output.find("stress: "), std::string::npos) << s.output;
    EXPECT_EQ(stream_starts(s.output), starts);
    EXPECT_EQ(stress.count(), plain.count());

    const RunResult a = run(800, {}, &ahead, {"--runahead", "2"});
    ASSERT_EQ(a.exit_code, 0) << a.output;
    EXPECT_NE(a.output.find("armed: leading presentation by 2 tick(s)"), std::string::npos)
        << a.output;
    EXPECT_EQ(stream_starts(a.output), starts);
    EXPECT_EQ(ahead.count(), plain.count()) << "speculative frames are not captured";
    const int level = number_after(p.output, " chan 1 vbl ", "vbl ");
    ASSERT_GT(level, 0);
    for (int v = level; v < level + 300; v++)
        for (int side = 0; side < 2; side++)
            ASSERT_GT(rms(ahead, side, at_vbl(ahead, v), VBL), 500.0) << "silent at VBL " << v;
    const size_t start = at_vbl(ahead, level + 100);
    EXPECT_GT(power(ahead, 0, start, 8192, 550.0), 20.0 * power(ahead, 0, start, 8192, 3150.0));
}

} // namespace
