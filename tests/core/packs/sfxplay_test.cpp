// tests/core/packs/sfxplay_test.cpp: the mods' sound playback on an OpenAL loopback device:
// files and memory sounds cached once, the 8-source pool taken over in turn, gains clamped, the
// mute, and no context at all, heard in the rendered samples.
#include "core/packs/sfxplay.h"
#include "core/packs/wav.h"
#include "tests/core/packs/al_loopback.h"
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Plays generated sine tones through the player by file path and from memory, then judges them in
// two ways: by the samples the loopback renders, and by asking OpenAL which buffer, gain or state
// a pool source has. The player keeps its cache and its sources between calls, so the fixture
// opens the loopback before a test and resets the player afterwards. The last test does without
// the fixture because its first play has to find no context.
std::vector<int16_t> tone(double hz, uint32_t frames)
{
    std::vector<int16_t> s(frames);
    // The peak of 8000 leaves headroom in 16 bits: even four times as loud it is 32000, below
    // 32767.
    for (uint32_t i = 0; i < frames; i++) s[i] = (int16_t)(8000.0 * std::sin(2.0 * M_PI * hz * i / 44100.0));
    return s;
}

class SfxPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(al.open());
        dir = test_make_dir("sfx-own");
    }
    // The player is reset while the loopback is still open; closing first would leave the reset
    // without its context.
    void TearDown() override
    {
        sfx_play_reset();
        al.close();
    }
    // Tells which sound a source holds, as each cached sound has its own OpenAL buffer. The 0
    // stays if the query fails.
    ALint buffer_of(int i)
    {
        ALint b = 0;
        alGetSourcei(sfx_play_source(i), AL_BUFFER, &b);
        return b;
    }
    AlLoopback al;
    std::string dir;
};

TEST_F(SfxPlay, FilesLoadOnceAndFailuresAreTriedAgain)
{
    const std::string missing = dir + "/missing.wav";
    for (int i = 0; i < 2; i++) {
        const std::string log = test_capture_stderr([&] { EXPECT_EQ(sfx_play_path(missing.c_str(), 1.0f), -1); });
        EXPECT_NE(log.find("missing.wav"), std::string::npos) << "the loader's warning every time: " << log;
    }
    EXPECT_EQ(sfx_play_path(nullptr, 1.0f), -1);
    const std::string path = dir + "/boom.wav";
    // 6615 frames are 0.15 s, so the sound ends inside the first 8192 rendered frames and the
    // later play is heard alone.
    const std::vector<int16_t> s = tone(2000, 6615);
    ASSERT_EQ(wav_write_pcm16(path.c_str(), s.data(), (uint32_t)s.size(), 44100, 0, 0), 0);
    ASSERT_EQ(sfx_play_path(path.c_str(), 1.0f), 0);
    std::vector<int16_t> heard = al.left(8192);
    // 3150 Hz is a frequency the tone lacks, which makes the check relative and independent of the
    // output level.
    EXPECT_GT(tone_power(heard, 0, 6000, 2000), 100 * tone_power(heard, 0, 6000, 3150));
    EXPECT_EQ(peak(heard, 6700, 8192), 0) << "played once";
    fs::remove(path);
    EXPECT_EQ(sfx_play_path(path.c_str(), 1.0f), 0) << "the upload is cached: the file is not read again";
    heard = al.left(4096);
    EXPECT_GT(peak(heard, 0, 4096), 2000);
}

TEST_F(SfxPlay, MemorySoundsAndTheirRefusals)
{
    const std::vector<int16_t> s = tone(1000, 4410);
    EXPECT_EQ(sfx_play_pcm(nullptr, s.data(), 4410, 1, 44100, 1.0f), -1);
    EXPECT_EQ(sfx_play_pcm("a", nullptr, 4410, 1, 44100, 1.0f), -1);
    EXPECT_EQ(sfx_play_pcm("a", s.data(), 0, 1, 44100, 1.0f), -1);
    // Three channels are refused. In the accepted call below, 2205 frames of 2 channels use
    // exactly the 4410 samples.
    EXPECT_EQ(sfx_play_pcm("a", s.data(), 2205, 3, 44100, 1.0f), -1);
    ASSERT_EQ(sfx_play_pcm("a", s.data(), 2205, 2, 44100, 1.0f), 0);
    EXPECT_EQ(sfx_play_pcm("a", nullptr, 0, 0, 0, 1.0f), 0) << "a cached name needs no samples";
    const std::vector<int16_t> heard = al.left(4096);
    EXPECT_GT(tone_power(heard, 0, 2000, 1000), 0.0);
}

TEST_F(SfxPlay, TheNinthAndTenthPlaysTakeSourcesZeroAndOne)
{
    // One second each, and nothing is rendered in this test, so all eight sources are still
    // playing when the ninth sound arrives.
    const std::vector<int16_t> s = tone(500, 44100);
    std::vector<ALint> first;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(sfx_play_pcm(("s" + std::to_string(i)).c_str(), s.data(), 44100, 1, 44100, 1.0f), 0);
        first.push_back(buffer_of(i));
    }
    ASSERT_EQ(sfx_play_pcm("ninth", s.data(), 44100, 1, 44100, 1.0f), 0);
    const ALint ninth = buffer_of(0);
    EXPECT_NE(ninth, first[0]);
    for (int i = 1; i < 8; i++) EXPECT_EQ(buffer_of(i), first[(size_t)i]) << i;
    ASSERT_EQ(sfx_play_pcm("tenth", s.data(), 44100, 1, 44100, 1.0f), 0);
    EXPECT_EQ(buffer_of(0), ninth);
    EXPECT_NE(buffer_of(1), first[1]);
    for (int i = 2; i < 8; i++) EXPECT_EQ(buffer_of(i), first[(size_t)i]) << i;
}

// Each play takes the next source, so the row number i names both the sound and the source to
// query. The four rows stay within the pool of eight.
TEST_F(SfxPlay, GainsAreClamped)
{
    const std::vector<int16_t> s = tone(1000, 44100);
    const struct { float asked, played; } rows[] = {{7.5f, 4.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}, {4.0f, 4.0f}};
    int i = 0;
    for (const auto &r : rows) {
        ASSERT_EQ(sfx_play_pcm(("g" + std::to_string(i)).c_str(), s.data(), 44100, 1, 44100, r.asked), 0);
        // Starts at a value no row expects, so a query that fails cannot pass.
        ALfloat g = -1;
        alGetSourcef(sfx_play_source(i), AL_GAIN, &g);
        EXPECT_EQ(g, r.played) << r.asked;
        i++;
    }
    // The rows' one-second tones have not been rendered yet; without this reset they would be
    // heard over the silent one.
    sfx_play_reset();
    ASSERT_EQ(sfx_play_pcm("quiet", s.data(), 44100, 1, 44100, -1.0f), 0);
    EXPECT_EQ(peak(al.left(4096), 0, 4096), 0) << "a negative gain plays silently";
}

TEST_F(SfxPlay, MutedPlaysSoundNothing)
{
    const std::vector<int16_t> s = tone(1000, 44100);
    ASSERT_EQ(sfx_play_pcm("long", s.data(), 44100, 1, 44100, 1.0f), 0);
    EXPECT_GT(peak(al.left(2048), 0, 2048), 1000);
    sfx_set_mute(1);
    EXPECT_EQ(peak(al.left(2048), 0, 2048), 0) << "muting stops what plays";
    EXPECT_EQ(sfx_play_pcm("long", nullptr, 0, 0, 0, 1.0f), 0);
    // A play while muted returns 0 and still caches its sound: after the unmute, "other" plays
    // without samples.
    EXPECT_EQ(sfx_play_pcm("other", s.data(), 44100, 1, 44100, 1.0f), 0);
    EXPECT_EQ(peak(al.left(2048), 0, 2048), 0);
    for (int i = 0; i < SFX_PLAY_SOURCES; i++) {
        ALint state = 0;
        alGetSourcei(sfx_play_source(i), AL_SOURCE_STATE, &state);
        EXPECT_NE(state, AL_PLAYING) << i;
    }
    sfx_set_mute(0);
    EXPECT_EQ(peak(al.left(2048), 0, 2048), 0) << "unmuting replays nothing";
    EXPECT_EQ(sfx_play_pcm("other", nullptr, 0, 0, 0, 1.0f), 0);
    EXPECT_GT(peak(al.left(2048), 0, 2048), 1000);
}

// The refusal is remembered: opening a context later does not bring the sounds back. The reset at
// the end keeps that state from reaching another test in the same process.
TEST(SfxPlayNoContext, OneWarningThenAlwaysRefused)
{
    const std::vector<int16_t> s = tone(1000, 441);
    std::string log = test_capture_stderr([&] { EXPECT_EQ(sfx_play_pcm("a", s.data(), 441, 1, 44100, 1.0f), -1); });
    EXPECT_NE(log.find("sfx_play: no OpenAL context — mod sounds disabled this session"), std::string::npos) << log;
    log = test_capture_stderr([&] {
        EXPECT_EQ(sfx_play_pcm("a", s.data(), 441, 1, 44100, 1.0f), -1);
        EXPECT_EQ(sfx_play_path("/nowhere.wav", 1.0f), -1);
    });
    EXPECT_EQ(log.find("no OpenAL context"), std::string::npos) << "warned once: " << log;
    AlLoopback al;
    ASSERT_TRUE(al.open());
    EXPECT_EQ(sfx_play_pcm("a", s.data(), 441, 1, 44100, 1.0f), -1) << "disabled for the rest of the run";
    sfx_play_reset();
    al.close();
}

} // namespace
