// The sound packs on the demo disc, headless, heard through the audio dump of the loopback
// capture: the example mod "resound" (its WAV in place of the XA music, its tone in place of the
// Start press's sound effect, keyed by the demo sample's key), and --dump-sfx-pack run instead
// of the game, its pack played back with the verify check.
#include "tests/support/audio_dump.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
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

// The VBL after " vbl " in the first line holding marker; -1 when none.
int vbl_of(const std::string &log, const std::string &marker)
{
    const size_t at = log.find(marker);
    if (at == std::string::npos) return -1;
    const size_t k = log.find(" vbl ", at);
    return k == std::string::npos ? -1 : atoi(log.c_str() + k + 5);
}

int number_after(const std::string &log, const std::string &marker, const std::string &key)
{
    const size_t at = log.find(marker);
    if (at == std::string::npos) return -1;
    const size_t k = log.find(key, at);
    return k == std::string::npos ? -1 : atoi(log.c_str() + k + key.size());
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class SoundPacksDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("sound-packs");
        s_program = test_install_program(s_home);
        // The example mod as the build stages it beside the program (builds with the demo).
        const fs::path mods = fs::path(s_program).parent_path() / "mods";
        fs::create_directories(mods);
        std::error_code ec;
        fs::copy(test_binary_dir() + "/dist/mods/resound", mods / "resound", fs::copy_options::recursive, ec);
        s_have_mod = !ec;
        test_write_file((mods / "enabled.txt").string(), "# resound is enabled only with --mods resound\n");
    }
    static RunResult run(int vbls, const std::vector<std::string> &env, Dump *d, const std::vector<std::string> &options)
    {
        const std::string dump = s_home + "/a.s16";
        fs::remove(dump);
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_AUDIO_DUMP=" + dump};
        e.insert(e.end(), env.begin(), env.end());
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--headless", "--frame-limit",
                                         std::to_string(vbls)};
        argv.insert(argv.end(), options.begin(), options.end());
        const RunResult r = test_run(argv, s_home, e);
        const std::string bytes = test_read_file(dump);
        d->frames.resize(bytes.size() / 2);
        if (!d->frames.empty()) memcpy(d->frames.data(), bytes.data(), d->frames.size() * 2);
        d->first_vbl = number_after(r.output, "dump: " + dump, "vbl_now=");
        return r;
    }
    static size_t at_vbl(const Dump &d, int vbl) { return (size_t)(vbl + 1 - d.first_vbl) * VBL; }
    static std::string s_home, s_program;
    static bool s_have_mod;
};
std::string SoundPacksDemo::s_home, SoundPacksDemo::s_program;
bool SoundPacksDemo::s_have_mod;

// With --mods resound the title's and the level's streams (both track 0) play the mod's 300 Hz
// WAV instead of their XA music (440/660 and 550 Hz), and the Start press sounds the mod's
// 2000 Hz tone instead of the demo's 3150 Hz effect. The music keeps its level under the effect
// and for the six seconds the level's stream plays before the game restarts it (400 VBLs).
TEST_F(SoundPacksDemo, TheResoundModReplacesMusicAndEffect)
{
    if (!s_have_mod) GTEST_SKIP() << "the example mod is staged by builds with the demo";
    Dump d;
    const RunResult r = run(480, {"TINDREL_INPUT_VGAMEPAD=1"}, &d, {"--mods", "resound"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "wav override active: track 00 (LBA ")) << r.output;
    EXPECT_TRUE(has(r.output, "sfx pack active: 1 file (")) << r.output;
    EXPECT_TRUE(has(r.output, "[sfxpack] files=1 ")) << r.output;
    const int title = vbl_of(r.output, " chan 0 vbl ");
    const int level = vbl_of(r.output, " chan 1 vbl ");
    ASSERT_GE(title, 0) << r.output;
    ASSERT_GT(level, title) << r.output;
    ASSERT_GE(d.first_vbl, 0) << r.output;
    ASSERT_GE(d.count(), at_vbl(d, level) + RATE);

    const struct { const char *what; size_t start; double music[2]; } spans[] = {
        {"title", at_vbl(d, std::max(title, d.first_vbl) + 5), {440.0, 660.0}},
        {"level", at_vbl(d, level) + RATE / 4, {550.0, 550.0}},
    };
    for (const auto &s : spans)
        for (int side = 0; side < 2; side++) {
            SCOPED_TRACE(testing::Message() << s.what << " side " << side);
            const double wav = power(d, side, s.start, 8192, 300.0);
            EXPECT_GT(wav, 1000.0);
            EXPECT_GT(wav, 100.0 * power(d, side, s.start, 8192, s.music[side])) << "the XA music is not heard";
        }

    const size_t press = at_vbl(d, level), ms = RATE / 1000;
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side);
        const double tone = power(d, side, press, 40 * ms, 2000.0);
        EXPECT_GT(tone, 0.05 * power(d, side, press, 40 * ms, 300.0)) << "the mod's tone beside the music";
        EXPECT_GT(tone, 100.0 * power(d, side, press, 40 * ms, 3150.0)) << "the demo's effect is not heard";
        EXPECT_GT(tone, 100.0 * power(d, side, press + 200 * ms, 40 * ms, 2000.0)) << "150 ms long";
    }

    ASSERT_GE(d.count(), press + 6 * RATE) << r.output;
    const double start = power(d, 0, press, 40 * ms, 300.0);
    EXPECT_GT(start, 1000.0) << "the music sounds under the effect";
    int quiet = 0;
    for (size_t at = press; at + 8192 <= press + 6 * RATE; at += RATE / 4) {
        const double music = power(d, 0, at, 8192, 300.0);
        if (music < 0.5 * start && quiet++ < 4)
            ADD_FAILURE() << "the music fell to " << 10.0 * log10(music / start) << " dB "
                          << (double)(at - press) / RATE << " s into the level";
    }
    EXPECT_EQ(quiet, 0);
}

std::string sox_info(const std::string &file, const char *what)
{
    const RunResult r = test_run({"/usr/bin/sox", "--i", what, file}, fs::path(file).parent_path().string());
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The tool runs instead of the game and writes level 10's sound bank; played back as a pack with
// the verify check, the dump reproduces every sound the demo plays.
TEST_F(SoundPacksDemo, DumpedPackVerifies)
{
    const std::string out = s_home + "/dump";
    const RunResult r = test_run({s_program, "--disc", test_demo_dir() + "/demo.cue", "--headless", "--dump-sfx-pack", out},
                                 s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "entries=1 sources=1 dumped=1 dup=0 no_end=0 failed=0 -> " + out)) << r.output;
    EXPECT_FALSE(has(r.output, "stream start")) << "the game never boots: " << r.output;
    const std::string index = test_read_file(out + "/index.txt");
    EXPECT_EQ(index.rfind("# sfx pack census: one line per sample source; file = the WAV\n"
                          "# carrying that hash (first source seen wins the label)\n", 0), 0u) << index;
    const size_t line = index.find(" entry=level_10 ");
    ASSERT_NE(line, std::string::npos) << index;
    const size_t file_at = index.find(" file=", line);
    ASSERT_NE(file_at, std::string::npos) << index;
    const std::string wav = out + "/" + index.substr(file_at + 6, index.find('\n', file_at) - file_at - 6);
    EXPECT_EQ(sox_info(wav, "-r"), "44100") << wav;
    EXPECT_EQ(sox_info(wav, "-c"), "1") << wav;

    Dump d;
    const RunResult p = run(200, {"TINDREL_INPUT_VGAMEPAD=1", "TINDREL_SFXPACK_VERIFY=1"}, &d, {"--sfxpack-dir", out});
    ASSERT_EQ(p.exit_code, 0) << p.output;
    EXPECT_TRUE(has(p.output, "sfx pack active: 1 file (")) << p.output;
    EXPECT_GT(number_after(p.output, "[sfxpack] ", "verify_ok="), 0) << p.output;
    EXPECT_EQ(number_after(p.output, "[sfxpack] ", "verify_bad="), 0) << p.output;
}

} // namespace
