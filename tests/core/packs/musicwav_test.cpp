// tests/core/packs/musicwav_test.cpp: music overrides on an OpenAL loopback device: the shipped
// folder beside the test (with its manifest), mod asset roots of a host table of the test's,
// the search order, the stream's slices and its end, the volume rules and refusals, all heard
// in the rendered samples.
#include "core/packs/musicwav.h"
#include "core/packs/pack_host.h"
#include "core/packs/wav.h"
#include "tests/core/packs/al_loopback.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Plays music overrides through an OpenAL loopback device, with sines of different pitch in the
// competing files, so that the frequency found in the rendered samples tells which file was
// chosen. s_host holds the mod roots, enabled owners and generation; HOST exposes it through plain
// functions that read it on each call, so tests change the answers by editing s_host. Playback
// advances as samples are rendered, and the pump takes back finished slices in between. The
// fixture opens the device before the first music call and shuts the music down before closing it.
struct Host {
    std::vector<std::pair<std::string, std::string>> roots; // folder, owner
    std::set<std::string> enabled;
    uint32_t generation = 0;
};
Host s_host;
int roots(void) { return (int)s_host.roots.size(); }
// i must lie in 0 to roots() - 1; it isn't checked. Both pointers lead into strings of
// s_host.roots and go stale once that vector grows or is replaced.
const char *root(int i, const char **owner)
{
    *owner = s_host.roots[(size_t)i].second.c_str();
    return s_host.roots[(size_t)i].first.c_str();
}
int enabled(const char *id) { return s_host.enabled.count(id) ? 1 : 0; }
uint32_t generation(void) { return s_host.generation; }
const PackHostOps HOST = {roots, root, enabled, nullptr, generation};

// A sine of frames at hz; stereo files carry it on both channels.
void write_tone(const std::string &path, double hz, uint32_t frames, int channels = 1, uint32_t rate = 44100)
{
    // Samples are interleaved: channel c of frame i sits at i * channels + c. Zero frames are
    // allowed and give a file without samples.
    std::vector<int16_t> s((size_t)frames * (size_t)channels);
    for (uint32_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            s[(size_t)i * (size_t)channels + (size_t)c] = (int16_t)(12000.0 * std::sin(2.0 * M_PI * hz * i / rate));
    if (channels == 1) {
        ASSERT_EQ(wav_write_pcm16(path.c_str(), s.data(), frames, rate, 0, 0), 0);
        return;
    }
    // A plain stereo RIFF file, byte by byte.
    std::string f = "RIFF";
    auto put32 = [&f](uint32_t v) { for (int i = 0; i < 4; i++) f += (char)(v >> (8 * i) & 0xFF); };
    auto put16 = [&f](uint32_t v) { for (int i = 0; i < 2; i++) f += (char)(v >> (8 * i) & 0xFF); };
    const uint32_t data = (uint32_t)(s.size() * 2);
    // The RIFF size leaves out its own eight-byte header: 4 for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36.
    put32(36 + data);
    f += "WAVEfmt ";
    put32(16);
    put16(1);
    put16((uint32_t)channels);
    put32(rate);
    put32(rate * (uint32_t)channels * 2);
    put16((uint32_t)channels * 2);
    put16(16);
    f += "data";
    put32(data);
    f.append((const char *)s.data(), data);
    test_write_file(path, f);
}

// A 24-bit mono file, which the loader refuses.
void write_24bit(const std::string &path)
{
    std::string f = "RIFF";
    auto put32 = [&f](uint32_t v) { for (int i = 0; i < 4; i++) f += (char)(v >> (8 * i) & 0xFF); };
    auto put16 = [&f](uint32_t v) { for (int i = 0; i < 2; i++) f += (char)(v >> (8 * i) & 0xFF); };
    // 300 bytes at 3 per sample are 100 frames. The header fields agree with each other, which
    // leaves the 24-bit depth as the reason for refusal.
    put32(36 + 300);
    f += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(44100);
    put32(44100 * 3);
    put16(3);
    put16(24);
    f += "data";
    put32(300);
    f += std::string(300, '\x10');
    test_write_file(path, f);
}

std::string shipped_dir(void)
{
    // The caller owns this string, and it may be null, which SDL_free accepts. It ends in a
    // separator, so none is added. The result has none at its end, which lets parent_path() in the
    // cleanup name the assets folder.
    char *base = SDL_GetBasePath();
    std::string d = std::string(base ? base : "./") + "assets/music";
    SDL_free(base);
    return d;
}

class MusicWav : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(al.open());
        s_host = Host{};
        packs_set_host_ops(&HOST);
        shipped = shipped_dir();
        fs::remove_all(shipped);
        fs::create_directories(shipped);
        // Volumes are set in the music module, not in the fixture, so each test starts from full
        // volume and, through the negative pause volume, unmuted.
        musicwav_set_volume(1.0f);
        musicwav_set_pause_volume(-1.0f);
    }
    void TearDown() override
    {
        // The music's source and buffers belong to the context, so they have to go before
        // al.close() destroys it.
        musicwav_shutdown();
        packs_set_host_ops(nullptr);
        al.close();
        fs::remove_all(fs::path(shipped).parent_path());
    }
    // The mod root folder "<root>/music" made for owner, registered after the earlier ones.
    std::string add_root(const char *owner)
    {
        const std::string r = test_make_dir("mod-assets");
        fs::create_directories(r + "/music");
        s_host.roots.push_back({r, owner});
        s_host.enabled.insert(owner);
        return r + "/music";
    }
    // The strongest of the frequencies over the next frames.
    double heard(const std::vector<double> &candidates, int frames = 4096)
    {
        // Each call consumes frames, so calls in a row hear successive parts of a clip. The answer
        // comes from the candidates even if the real pitch isn't among them, so the list has to
        // hold the tones of the rival files.
        const std::vector<int16_t> s = al.left(frames);
        double best = 0, best_hz = 0;
        for (double hz : candidates) {
            const double p = tone_power(s, 0, s.size(), hz);
            if (p > best) {
                best = p;
                best_hz = hz;
            }
        }
        return peak(s, 0, s.size()) > 100 ? best_hz : 0.0;
    }
    AlLoopback al;
    std::string shipped;
};

TEST_F(MusicWav, ManifestNameWinsOverTheTrackFile)
{
    write_tone(shipped + "/track_05.wav", 440, 8000);
    write_tone(shipped + "/theme.wav", 1000, 8000);
    // One of the four lines becomes an entry: words after the name are dropped, the comment and
    // the line without a number are passed over, and 70 is reported as out of range.
    test_write_file(shipped + "/manifest.txt", "# music\n5 theme.wav trailing words\nnot a line\n70 far.wav\n");
    const std::string log = test_capture_stderr([] { musicwav_load_manifests(); });
    EXPECT_NE(log.find("wav override search path: " + shipped + "/"), std::string::npos) << log;
    EXPECT_NE(log.find("manifest.txt: track 70 out of range"), std::string::npos) << log;
    EXPECT_NE(log.find("wav override manifest: 1 entry from " + shipped + "/manifest.txt"), std::string::npos) << log;
    ASSERT_EQ(musicwav_start_track(5, 1234), 1);
    EXPECT_EQ(musicwav_active(), 1);
    EXPECT_EQ(heard({440, 1000}), 1000.0);

    // A shipped manifest entry is binding: with its file gone the track isn't overridden at all,
    // whereas a mod's manifest falls back to the track file. The shutdown makes the next start
    // look on disk again.
    fs::remove(shipped + "/theme.wav");
    musicwav_shutdown();
    EXPECT_EQ(musicwav_start_track(5, 1234), 0) << "the manifest's file is missing: track_05.wav is not tried";
}

// The search runs from the later root's manifest to its track file, then the earlier root, then
// the shipped folder. Disabling the owners one by one makes track 3 fall from 1000 Hz to 660 and
// then 440.
TEST_F(MusicWav, ModManifestsAndTheirOrder)
{
    write_tone(shipped + "/track_03.wav", 440, 8000);
    const std::string first = add_root("first");
    write_tone(first + "/track_03.wav", 660, 8000);
    const std::string mod = add_root("later");
    write_tone(mod + "/a.wav", 1000, 8000);
    write_tone(mod + "/b.wav", 1500, 8000);
    write_tone(mod + "/track_05.wav", 2000, 8000);
    // This file exists where ../escape.wav points, so track 6 is refused for the path in the name
    // and not for a missing file.
    write_tone(fs::path(mod).parent_path().string() + "/escape.wav", 440, 8000);
    test_write_file(mod + "/manifest.txt", "3 a.wav\n5 b.wav\n70 c.wav\n6 missing.wav\n6 ../escape.wav\n");
    const std::vector<double> tones = {440, 660, 1000, 1500, 2000};

    std::string log = test_capture_stderr([] { EXPECT_EQ(musicwav_start_track(3, 10), 1); });
    EXPECT_EQ(log.find("out of range"), std::string::npos) << "a mod's manifest ignores track 70 silently";
    EXPECT_NE(log.find("wav override: track 03 <- " + mod + "/a.wav (8000 frames, 1 ch, 44100 Hz)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("wav override active: track 03 (LBA 10)"), std::string::npos) << log;
    EXPECT_EQ(heard(tones), 1000.0);
    ASSERT_EQ(musicwav_start_track(5, 11), 1);
    EXPECT_EQ(heard(tones), 1500.0) << "the manifest's file over track_05.wav";
    EXPECT_EQ(musicwav_start_track(6, 12), 0) << "the last line wins, and a name with a path never matches";

    fs::remove(mod + "/b.wav");
    s_host.generation++;
    ASSERT_EQ(musicwav_start_track(5, 11), 1);
    EXPECT_EQ(heard(tones), 2000.0) << "the manifest's file gone: track_05.wav";

    s_host.enabled.erase("later");
    s_host.generation++;
    ASSERT_EQ(musicwav_start_track(3, 10), 1);
    EXPECT_EQ(heard(tones), 660.0) << "a disabled mod's music goes with the next generation";
    s_host.enabled.erase("first");
    s_host.generation++;
    ASSERT_EQ(musicwav_start_track(3, 10), 1);
    EXPECT_EQ(heard(tones), 440.0);
}

TEST_F(MusicWav, TheStreamIsSlicedAndEndsSilent)
{
    // 441 Hz at 44100 Hz has a period of exactly 100 frames, so the 90-frame window checked near
    // the clip's end is bound to contain a peak.
    write_tone(shipped + "/track_00.wav", 441, 20000);
    ASSERT_EQ(musicwav_start_track(0, 0), 1);
    const ALuint source = musicwav_source();
    ALint queued = 0;
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    EXPECT_EQ(queued, 3) << "8192 + 8192 + 3616 frames";
    const std::vector<int16_t> s = al.left(8192);
    ALint processed = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    EXPECT_EQ(processed, 1);
    musicwav_pump_if_active();
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    EXPECT_EQ(queued, 2) << "nothing is left to queue";
    // 8192 + 20000 frames run past the end of the clip. With s put in front, indices count from
    // the clip's start, so 19990 is just inside it and 20010 just outside.
    std::vector<int16_t> rest = al.left(20000);
    rest.insert(rest.begin(), s.begin(), s.end());
    EXPECT_GT(peak(rest, 19900, 19990), 5000);
    EXPECT_EQ(peak(rest, 20010, 28192), 0) << "silent after the clip";
    // A stopped source can also mean a starved stream, so the pump must tell that apart from a
    // clip with nothing left to queue.
    musicwav_pump_if_active();
    ALint state = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    EXPECT_EQ(state, AL_STOPPED);
    EXPECT_EQ(peak(al.left(4096), 0, 4096), 0) << "the pump never restarts a drained clip";
    EXPECT_EQ(musicwav_active(), 1) << "the playing flag stays until the next start or stop";

    EXPECT_EQ(musicwav_start_track(64, 0), 0);
    EXPECT_EQ(musicwav_start_track(-1, 0), 0);
    EXPECT_EQ(musicwav_active(), 1) << "a refused track leaves the stream alone";
    ASSERT_EQ(musicwav_start_track(0, 0), 1);
    EXPECT_GT(peak(al.left(4096), 0, 4096), 5000) << "a new start plays it from its beginning";
    musicwav_stop();
    EXPECT_EQ(musicwav_active(), 0);
    EXPECT_EQ(peak(al.left(4096), 0, 4096), 0);
}

TEST_F(MusicWav, StereoClipsPlayStereo)
{
    // Two channels take the hand-written branch of write_tone. Both carry the same sine, so
    // listening to the left one is enough.
    write_tone(shipped + "/track_01.wav", 300, 44100, 2);
    ASSERT_EQ(musicwav_start_track(1, 0), 1);
    EXPECT_EQ(heard({300, 440, 550}), 300.0);
}

TEST_F(MusicWav, TheMuteVolumeRulesTheGain)
{
    write_tone(shipped + "/track_02.wav", 441, 44100);
    ASSERT_EQ(musicwav_start_track(2, 0), 1);
    const ALuint source = musicwav_source();
    ALfloat g = -1;
    musicwav_set_pause_volume(0.0f);
    musicwav_set_volume(0.5f);
    alGetSourcef(source, AL_GAIN, &g);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(peak(al.left(4096), 0, 4096), 0) << "muted";
    musicwav_set_pause_volume(-1.0f);
    alGetSourcef(source, AL_GAIN, &g);
    EXPECT_EQ(g, 0.5f);
    // Comparing two peaks as a ratio cancels the mixer's own scaling. The test's three renders
    // take 12288 frames, less than two slices of 8192, so no pump is needed.
    const int half = peak(al.left(4096), 0, 4096);
    musicwav_set_volume(1.0f);
    const int full = peak(al.left(4096), 0, 4096);
    EXPECT_GT(half, 1000);
    EXPECT_NEAR((double)half / full, 0.5, 0.05);
}

// A refusal holds for one generation: the second start fails without a new warning, and even a
// good file put in its place is ignored until the generation moves.
TEST_F(MusicWav, RefusedFilesStayRefusedUntilAToggle)
{
    write_24bit(shipped + "/track_04.wav");
    std::string log = test_capture_stderr([] { EXPECT_EQ(musicwav_start_track(4, 0), 0); });
    EXPECT_NE(log.find("unsupported format"), std::string::npos) << log;
    log = test_capture_stderr([] { EXPECT_EQ(musicwav_start_track(4, 0), 0); });
    EXPECT_EQ(log.find("unsupported format"), std::string::npos) << "warned once: " << log;
    write_tone(shipped + "/track_04.wav", 441, 8000);
    EXPECT_EQ(musicwav_start_track(4, 0), 0) << "still refused in this generation";
    s_host.generation++;
    EXPECT_EQ(musicwav_start_track(4, 0), 1);
    EXPECT_EQ(musicwav_start_track(7, 0), 0) << "no file: the XA stream plays";
}

// A mod's track file that is a FIFO or holds no samples is refused once by name and the XA
// stream plays; a FIFO manifest is not read (an open of it would wait for a writer).
TEST_F(MusicWav, HostileTrackFilesAreRefusedWithoutWaiting)
{
    const std::string mod = add_root("hostile");
    // Nothing writes to this FIFO, so a blocking open for reading would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo((mod + "/track_01.wav").c_str(), 0644), 0);
    write_tone(mod + "/track_02.wav", 440, 0);
    ASSERT_EQ(mkfifo((mod + "/manifest.txt").c_str(), 0644), 0);
    write_tone(mod + "/track_03.wav", 1000, 8000);
    const struct {
        int track, plays;
        std::string line;
    } cases[] = {
        {1, 0, "music: wav: " + mod + "/track_01.wav: not a regular file"},
        {2, 0, "music: wav: " + mod + "/track_02.wav: no samples in its \"data\" chunk"},
        {3, 1, "wav override: track 03 <- " + mod + "/track_03.wav"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.track);
        // Both starts share one capture, so a repeated message would be found. For track 3 this
        // shows that the clip is kept: it starts twice but is loaded once.
        const std::string log = test_capture_stderr([&] {
            EXPECT_EQ(musicwav_start_track(c.track, 0), c.plays);
            EXPECT_EQ(musicwav_start_track(c.track, 0), c.plays);
        });
        // If the line is missing, at + 1 wraps to 0 and the second search finds nothing either, so
        // just the first check fails.
        const size_t at = log.find(c.line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(c.line, at + 1), std::string::npos) << "said once: " << log;
    }
    const std::string song = mod + "/track_01.wav";
    // The refusal remembered for track 1 doesn't silence a start by name: the same path is
    // reported again.
    std::string log = test_capture_stderr([&] { EXPECT_EQ(musicwav_start_named(song.c_str(), 0), 0); });
    EXPECT_NE(log.find("music: wav: " + song + ": not a regular file"), std::string::npos) << log;
}

// A path that fails to load still stops the song that was playing, whereas an out-of-range track
// number leaves it running.
TEST_F(MusicWav, NamedSongs)
{
    const std::string dir = test_make_dir("song");
    write_tone(dir + "/song.wav", 1000, 8000);
    write_24bit(dir + "/bad.wav");
    EXPECT_EQ(musicwav_start_named(nullptr, 0), 0);
    EXPECT_EQ(musicwav_start_named("", 0), 0);
    std::string log = test_capture_stderr([&] { EXPECT_EQ(musicwav_start_named((dir + "/song.wav").c_str(), 77), 1); });
    EXPECT_NE(log.find("wav override active: " + dir + "/song.wav (LBA 77)"), std::string::npos) << log;
    EXPECT_EQ(heard({440, 1000}), 1000.0);
    EXPECT_EQ(musicwav_start_named((dir + "/bad.wav").c_str(), 0), 0);
    log = test_capture_stderr([&] { EXPECT_EQ(musicwav_start_named((dir + "/bad.wav").c_str(), 0), 0); });
    EXPECT_EQ(log.find("unsupported format"), std::string::npos) << "the same failing path is not tried again";
    EXPECT_EQ(musicwav_active(), 0) << "the song it replaced was stopped before its clip went";
    EXPECT_EQ(musicwav_start_named((dir + "/song.wav").c_str(), 0), 1);
}

// A plain TEST, so no loopback device is opened and no context is current. The track file is
// valid, which leaves the missing context as the reason for the 0. The fixture's cleanup is
// repeated by hand.
TEST(MusicWavNoContext, EveryStartWarnsAndXaPlays)
{
    s_host = Host{};
    packs_set_host_ops(&HOST);
    const std::string shipped = shipped_dir();
    fs::create_directories(shipped);
    write_tone(shipped + "/track_00.wav", 441, 8000);
    for (int i = 0; i < 2; i++) {
        const std::string log = test_capture_stderr([] { EXPECT_EQ(musicwav_start_track(0, 0), 0); });
        EXPECT_NE(log.find("wav override: no OpenAL context; using XA path"), std::string::npos) << log;
    }
    musicwav_shutdown();
    packs_set_host_ops(nullptr);
    fs::remove_all(fs::path(shipped).parent_path());
}

// The parser checks form, not range: -3 is accepted here, while loading a manifest is what reports
// 70 as out of range. A number without a name is no entry.
TEST(MusicWavManifest, Lines)
{
    const struct { const char *line; int ok, track; const char *name; } rows[] = {
        {"5 theme.wav\n", 1, 5, "theme.wav"},   {"12 a.wav tail words", 1, 12, "a.wav"},
        {"#5 theme.wav", 0, 0, ""},            {"theme.wav", 0, 0, ""},
        {"7", 0, 0, ""},                       {"", 0, 0, ""},
        {"-3 neg.wav", 1, -3, "neg.wav"},      {"  9   spaced.wav", 1, 9, "spaced.wav"},
    };
    for (const auto &r : rows) {
        int track = 0;
        char name[1024] = "";
        EXPECT_EQ(musicwav_parse_manifest_line(r.line, &track, name, sizeof name), r.ok) << r.line;
        if (!r.ok) continue;
        EXPECT_EQ(track, r.track) << r.line;
        EXPECT_STREQ(name, r.name) << r.line;
    }
    // 1100 characters don't fit: 1023 and the terminator fill the buffer, and the line is still
    // accepted with its name cut short.
    const std::string long_name = "1 " + std::string(1100, 'x');
    int track = 0;
    char name[1024];
    EXPECT_EQ(musicwav_parse_manifest_line(long_name.c_str(), &track, name, sizeof name), 1);
    EXPECT_EQ(strlen(name), 1023u);
}

} // namespace
