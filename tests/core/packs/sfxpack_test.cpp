// tests/core/packs/sfxpack_test.cpp: sound-effect packs over SPU RAM holding ADPCM samples the
// test builds, RefCore's real decode, pack folders of WAV files the test writes and a host table
// of its own (asset roots, enabled mods, speculation): file names, ranking, rates, one-shots,
// registrations, reloads and the verify check.
#include "core/host/base/env_switches.h"
#include "core/packs/pack_host.h"
#include "core/packs/sfxpack.h"
#include "core/packs/wav.h"
#include "refcore/refx_spu.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <set>
#include <string>
#include <vector>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace fs = std::filesystem;

namespace {

// The state behind the host table. The callbacks below read it at each call, so a test enables a
// mod or starts speculating by changing a field, with no new registration.
struct Host {
    std::vector<std::pair<std::string, std::string>> roots; // folder, owner
    std::set<std::string> enabled;
    int speculating = 0;
};
Host s_host;
int roots(void) { return (int)s_host.roots.size(); }
// Both returned pointers point into s_host.roots, so they hold only until that list is changed.
const char *root(int i, const char **owner)
{
    *owner = s_host.roots[(size_t)i].second.c_str();
    return s_host.roots[(size_t)i].first.c_str();
}
int enabled(const char *id) { return s_host.enabled.count(id) ? 1 : 0; }
int speculating(void) { return s_host.speculating; }
const PackHostOps HOST = {roots, root, enabled, speculating};

// One pitch per voice. Zero, the value SetUp leaves and the answer for a voice number of 24 or
// more, stands for no known pitch.
uint32_t s_pitch[24];
uint32_t pitch_of(uint32_t voice) { return voice < 24 ? s_pitch[voice] : 0; }
std::vector<std::string> s_names;
// Gives the same names for any address, at most max of them. The pointers go into s_names and are
// valid only until a test changes that list.
int32_t names_at(uint32_t, const char **names, int32_t max)
{
    int32_t n = 0;
    for (const std::string &s : s_names)
        if (n < max) names[n++] = s.c_str();
    return n;
}

// A sample of blocks at addr in SPU RAM: varied data, the end flag on the last block unless asked not to.
uint64_t put_sample(uint32_t addr, int blocks, uint8_t seed, int end_flag = 1)
{
    int size = 0;
    uint8_t *ram = RefX_SPU_GetRAM(&size);
    for (int b = 0; b < blocks; b++) {
        uint8_t *p = ram + addr + 16 * b;
        // Filter 0 uses no earlier samples, so each block decodes on its own.
        p[0] = 0x02; // shift 2, filter 0
        p[1] = (b == blocks - 1 && end_flag) ? 1 : 0;
        for (int i = 2; i < 16; i++) p[i] = (uint8_t)(seed + 7 * i + 13 * b);
    }
    return XXH3_64bits(ram + addr, (size_t)blocks * 16);
}

std::string hex_key(uint64_t key)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)key);
    return buf;
}

// Writes a ramp as a mono WAV. The tests tell files apart by their sample count, so each one gets
// its own length. Beyond 324 samples the values wrap to negative ones, and a count of 0 writes a
// WAV with an empty data chunk.
void write_tone(const std::string &path, int count, uint32_t rate = 44100)
{
    std::vector<int16_t> s((size_t)count);
    for (int i = 0; i < count; i++) s[(size_t)i] = (int16_t)(i * 101);
    ASSERT_EQ(wav_write_pcm16(path.c_str(), s.data(), (uint32_t)count, rate, 0, 0), 0);
}

// Clears the result first, so nothing from an earlier call can pass for a new answer. The decoded
// length is given as 56 samples, two blocks of 28, which is the size of nearly all samples placed
// here.
int hook(int voice, uint32_t addr, RefX_SampleReplacement *out)
{
    *out = RefX_SampleReplacement{};
    return sfxpack_voice_hook(voice, addr, 56, 0, out);
}

class SfxPack : public ::testing::Test {
protected:
    // The pack state is global to the process, so it is reset before each test as well as after.
    // The scan is left to the test, which can write its files into the base folder first.
    void SetUp() override
    {
        sfxpack_reset();
        s_host = Host{};
        packs_set_host_ops(&HOST);
        memset(s_pitch, 0, sizeof s_pitch);
        s_names.clear();
        sfxpack_set_voice_pitch_query(pitch_of);
        sfxpack_set_sound_name_query(names_at);
        base = test_make_dir("sfx-base");
        sfxpack_set_dir(base.c_str());
    }
    void TearDown() override
    {
        sfxpack_reset();
        // Takes the table back out, so that later tests do not reach this file's host state
        // through it.
        packs_set_host_ops(nullptr);
    }
    std::string base;
};

TEST(SfxPackNames, FileNames)
{
    // The hash takes digits of either case and has to stand alone or after a hyphen. The pitch
    // suffix needs a lowercase p and four digits. A name that misses one of these rules is not
    // refused but becomes a sound name made of the whole stem, so a mistyped key shows up as a
    // named file. The extension and the flat suffix are accepted in either case, but the suffix
    // needs something in front of it.
    const struct { const char *file; int kind; uint64_t key; int pitch, flat; const char *name; } rows[] = {
        {"0123456789abcdef.wav", SFXPACK_KEYED, 0x0123456789abcdefull, -1, 0, ""},
        {"gem-0123456789ABCDEF-p1000.wav", SFXPACK_KEYED, 0x0123456789abcdefull, 0x1000, 0, ""},
        {"x-0123456789abcdef-P1000.wav", SFXPACK_NAMED, 0, -1, 0, "x-0123456789abcdef-P1000"},
        {"0123456789abcdef-p100.wav", SFXPACK_NAMED, 0, -1, 0, "0123456789abcdef-p100"},
        {"a-b-0123456789abcdef-flat.WAV", SFXPACK_KEYED, 0x0123456789abcdefull, -1, 1, ""},
        {"A-FLAT.WAV", SFXPACK_NAMED, 0, -1, 1, "A"},
        {"-flat.wav", SFXPACK_NAMED, 0, -1, 0, "-flat"},
        {"x0123456789abcdef.wav", SFXPACK_NAMED, 0, -1, 0, "x0123456789abcdef"},
        {"readme.txt", SFXPACK_NOT_A_FILE, 0, -1, 0, ""},
        {".wav", SFXPACK_NOT_A_FILE, 0, -1, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        SfxPackName n;
        EXPECT_EQ(sfxpack_parse_name(r.file, &n), r.kind);
        EXPECT_EQ(n.kind, r.kind);
        EXPECT_EQ(n.key, r.key);
        EXPECT_EQ(n.pitch, r.pitch);
        // The flat field is compared only for names that are pack files; the other fields are
        // checked for refused names too.
        if (r.kind) {
            EXPECT_EQ(n.flat, r.flat);
        }
        EXPECT_STREQ(n.name, r.name);
    }
    SfxPackName n;
    // A sound name may have 63 characters and no more. The limit does not touch the label before a
    // key, which is not kept: the rows above expect an empty name for keyed files.
    EXPECT_EQ(sfxpack_parse_name((std::string(63, 'n') + ".wav").c_str(), &n), SFXPACK_NAMED);
    EXPECT_EQ(sfxpack_parse_name((std::string(64, 'n') + ".wav").c_str(), &n), SFXPACK_NOT_A_FILE);
    EXPECT_EQ(sfxpack_parse_name((std::string(70, 'n') + "-0123456789abcdef.wav").c_str(), &n), SFXPACK_KEYED)
        << "a long label before a key is fine";

    char buf[64];
    EXPECT_EQ(sfxpack_key_file_name(buf, sizeof buf, "level_10", 0xABCull, 0x1000), 0);
    EXPECT_STREQ(buf, "level_10-0000000000000abc-p1000.wav");
    // An empty label and a pitch of -1 each drop their part together with its hyphen.
    EXPECT_EQ(sfxpack_key_file_name(buf, sizeof buf, "", 0xABCull, -1), 0);
    EXPECT_STREQ(buf, "0000000000000abc.wav");
    // The name has 20 characters and needs a 21st byte for the terminator.
    EXPECT_EQ(sfxpack_key_file_name(buf, 20, "", 0xABCull, -1), -1) << "does not fit";
    // The rate is 44100 * pitch / 4096, rounded to the nearest: 1625 gives 17495.7 and so 17496.
    const struct { uint32_t pitch, hz; } rates[] = {{4096, 44100}, {2048, 22050}, {1625, 17496}, {0x3FFF, 176389}};
    for (const auto &r : rates) EXPECT_EQ(sfx_pitch_to_hz(r.pitch), r.hz) << r.pitch;
}

TEST_F(SfxPack, LaterSourcesWinAndAModsOwnerIsAskedAtEveryPick)
{
    const uint64_t key = put_sample(0x1000, 2, 1);
    // Three candidates for one sample: 10 samples from the base folder, 12 from the base folder
    // recorded for pitch 0x800, and 20 from the mod. The count that comes back tells which one was
    // picked.
    write_tone(base + "/" + hex_key(key) + ".wav", 10);
    write_tone(base + "/" + hex_key(key) + "-p0800.wav", 12, 22050);
    const std::string mod = test_make_dir("sfx-mod");
    fs::create_directories(mod + "/sfx");
    write_tone(mod + "/sfx/" + hex_key(key) + ".wav", 20);
    // A folder whose name ends in .wav and a text file must both be left out, which is why the log
    // counts three files.
    fs::create_directories(base + "/folder.wav");
    test_write_file(base + "/readme.txt", "not a pack file");
    s_host.roots = {{mod, "m"}};
    s_host.enabled = {"m"};
    std::string log = test_capture_stderr([] { sfxpack_init(); });
    EXPECT_NE(log.find("sfx pack active: 3 files (2 sources)"), std::string::npos) << log;
    EXPECT_NE(log.find("mod m overrides \"" + hex_key(key) + ".wav\" (was base pack)"), std::string::npos) << log;

    RefX_SampleReplacement r;
    s_pitch[0] = 0x1000;
    // No file is recorded for pitch 0x1000, so the two files without a pitch compete, and the
    // mod's beats the base folder's.
    ASSERT_EQ(hook(0, 0x1000, &r), 1);
    EXPECT_EQ(r.count, 20) << "the enabled mod's file";
    EXPECT_EQ(r.rate, 44100);
    s_host.enabled.clear();
    ASSERT_EQ(hook(0, 0x1000, &r), 1);
    EXPECT_EQ(r.count, 10) << "the base file once the mod is disabled, without a rescan";
    // A file for the voice's exact pitch goes ahead of the plain keyed one. Its rate comes back as
    // 22050 * 4096 / 2048 = 44100, because the voice still applies its pitch of one half on top.
    s_pitch[1] = 0x800;
    ASSERT_EQ(hook(1, 0x1000, &r), 1);
    EXPECT_EQ(r.count, 12) << "the file recorded at the game's pitch";
    EXPECT_EQ(r.rate, 44100) << "22050 Hz at pitch 0x800 plays at its own rate";

    SfxPackStats st;
    sfxpack_get_stats(&st);
    // Three hook calls, each of them keyed, resolved and replaced.
    EXPECT_EQ(st.keyed, 3u);
    EXPECT_EQ(st.resolved, 3u);
    EXPECT_EQ(st.replaced, 3u);
    EXPECT_EQ(st.files, 3);
}

TEST_F(SfxPack, RegistrationsBeatNamedFilesAndKeyedFilesBeatBoth)
{
    const uint64_t key = put_sample(0x2000, 2, 9);
    write_tone(base + "/boom.wav", 30);
    sfxpack_init();
    s_names = {"boom"};
    RefX_SampleReplacement r;
    ASSERT_EQ(hook(0, 0x2000, &r), 1);
    EXPECT_EQ(r.count, 30) << "the named file";

    int size = 0;
    const uint8_t *ram = RefX_SPU_GetRAM(&size);
    std::vector<uint8_t> adpcm(ram + 0x2000, ram + 0x2000 + 32);
    // The four refusals: a name one character over the limit, data shorter than one 16-byte block,
    // data one byte over 1 MiB, and no data.
    EXPECT_EQ(sfxpack_register_adpcm("m", std::string(64, 'n').c_str(), adpcm.data(), 32, 0), -1);
    EXPECT_EQ(sfxpack_register_adpcm("m", "boom", adpcm.data(), 15, 0), -1);
    EXPECT_EQ(sfxpack_register_adpcm("m", "boom", adpcm.data(), 0x100001, 0), -1);
    EXPECT_EQ(sfxpack_register_adpcm("m", "boom", nullptr, 32, 0), -1);
    ASSERT_EQ(sfxpack_register_adpcm("m", "boom", adpcm.data(), 32, 0), 0);
    // The registration belongs to m, so that mod has to be enabled before its sound can be picked.
    s_host.enabled = {"m"};
    s_pitch[0] = 0x800;
    ASSERT_EQ(hook(0, 0x2000, &r), 1);
    EXPECT_EQ(r.count, 56) << "the registration: two blocks decoded";
    EXPECT_EQ(r.rate, 44100) << "without a pitch the voice's pitch applies unchanged";
    EXPECT_EQ(r.unity_pitch, 0);
    // Registering the same owner and name again takes the place of the first registration. The
    // fixed rate is 44100 * 0x800 / 0x1000 = 22050, and unity_pitch marks that the voice's own
    // pitch no longer applies.
    ASSERT_EQ(sfxpack_register_adpcm("m", "boom", adpcm.data(), 32, 0x800), 0);
    ASSERT_EQ(hook(0, 0x2000, &r), 1);
    EXPECT_EQ(r.rate, 22050) << "with a pitch: that pitch's fixed rate";
    EXPECT_EQ(r.unity_pitch, 1);

    write_tone(base + "/" + hex_key(key) + ".wav", 40);
    // The keyed file was written after the scan and is only seen once the cache is reset.
    sfxpack_reset_cache();
    ASSERT_EQ(hook(0, 0x2000, &r), 1);
    EXPECT_EQ(r.count, 40) << "a keyed file beats both";
}

TEST_F(SfxPack, ASampleWithoutAnEndFlagHasNoKey)
{
    setenv("TINDREL_SFXPACK_LOG", "1", 1);
    env_switches_reread();
    int size = 0;
    RefX_SPU_GetRAM(&size);
    // The last four blocks of SPU RAM. With no end flag in them, a search for the end runs into
    // the end of the memory and cannot find a flag in data left behind the sample.
    const uint32_t tail = (uint32_t)size - 64;
    put_sample(tail, 4, 3, 0);
    const uint64_t other = put_sample(0x3000, 2, 5);
    write_tone(base + "/zap.wav", 8);
    sfxpack_init();
    RefX_SampleReplacement r;
    std::string log = test_capture_stderr([&] { EXPECT_EQ(hook(0, tail, &r), 0); });
    EXPECT_EQ(log.find("no file for"), std::string::npos) << "no key, no miss line: " << log;
    s_names = {"zap"};
    // The lookup by name does not depend on the key, so a sample that cannot be hashed can still
    // be replaced.
    EXPECT_EQ(hook(0, tail, &r), 1) << "a named entry still replaces it";
    s_names.clear();
    log = test_capture_stderr([&] {
        EXPECT_EQ(hook(0, 0x3000, &r), 0);
        EXPECT_EQ(hook(0, 0x3000, &r), 0);
    });
    EXPECT_EQ(log.find("no file for " + hex_key(other) + " (addr 0x3000, base pitch 0, 32 bytes)") != std::string::npos, true) << log;
    // The first and last match are the same place, so two plays of the same sample gave one line.
    EXPECT_EQ(log.find("no file for") , log.rfind("no file for")) << "once per key: " << log;
    unsetenv("TINDREL_SFXPACK_LOG");
    env_switches_reread();
}

TEST_F(SfxPack, OneShotsAndSpeculation)
{
    put_sample(0x4000, 2, 7);
    sfxpack_init();
    // Static because the pack hands back the caller's own pointer, as the comparison with b shows,
    // so the samples have to outlive the calls.
    static const int16_t a[4] = {1, 2, 3, 4}, b[6] = {5, 6, 7, 8, 9, 10};
    sfxpack_set_oneshot(a, 4, 22050);
    sfxpack_set_oneshot(b, 6, 11025);
    // A null pointer or a count of 0 changes nothing: the one-shot set just before, b, stays
    // pending.
    sfxpack_set_oneshot(nullptr, 6, 11025);
    sfxpack_set_oneshot(a, 0, 11025);
    RefX_SampleReplacement r;
    // While the host speculates, the voice gets the one-shot but does not use it up, and the
    // counters stay at 0, since the same voice start may run again for real.
    s_host.speculating = 1;
    ASSERT_EQ(hook(0, 0x4000, &r), 1);
    EXPECT_EQ(r.samples, b) << "the second one-shot";
    EXPECT_EQ(sfxpack_oneshot_pending(), 1) << "a speculative voice leaves it pending";
    SfxPackStats st;
    sfxpack_get_stats(&st);
    EXPECT_EQ(st.keyed, 0u);
    EXPECT_EQ(st.replaced, 0u);
    // The first real voice gets the same samples and consumes them.
    s_host.speculating = 0;
    ASSERT_EQ(hook(0, 0x4000, &r), 1);
    EXPECT_EQ(r.count, 6);
    EXPECT_EQ(r.rate, 11025);
    EXPECT_EQ(r.unity_pitch, 1);
    EXPECT_EQ(sfxpack_oneshot_pending(), 0);
    sfxpack_set_oneshot(a, 4, 22050);
    sfxpack_clear_oneshot();
    EXPECT_EQ(sfxpack_oneshot_pending(), 0);
    EXPECT_EQ(hook(0, 0x4000, &r), 0) << "no pack entries: the stock sample";
}

TEST_F(SfxPack, AStereoFileIsMixedDownOnceAndFilesFollowTheirChanges)
{
    const uint64_t key = put_sample(0x5000, 2, 11);
    const std::string path = base + "/" + hex_key(key) + ".wav";
    // 48000 Hz stereo, written by sox from a mono tone of ours.
    const std::string mono = base + "/mono.tmp.wav";
    write_tone(mono, 480, 48000);
    // With -D, sox adds no dither, so both channels hold exactly the tone's samples and the
    // mixdown has a known result.
    const RunResult sox = test_run({"/usr/bin/sox", "-D", mono, "-c", "2", "-r", "48000", path}, base);
    ASSERT_EQ(sox.exit_code, 0) << sox.output;
    // The scan takes any .wav in the folder, so the mono source has to go before it.
    fs::remove(mono);
    sfxpack_init();
    RefX_SampleReplacement r;
    // Half pitch, to show that a file without a pitch in its name keeps its 48000 Hz: the rate is
    // not scaled up to make up for the voice's pitch.
    s_pitch[0] = 0x800;
    std::string log = test_capture_stderr([&] {
        ASSERT_EQ(hook(0, 0x5000, &r), 1);
        ASSERT_EQ(hook(0, 0x5000, &r), 1);
    });
    EXPECT_EQ(r.rate, 48000) << "a keyed file without a pitch plays at its rate times the voice's pitch";
    EXPECT_EQ(r.count, 480);
    const std::string line = "channels downmixed to mono (the SPU voice is mono; pan is the game's)";
    EXPECT_NE(log.find(path + ": 2 " + line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "warned once, at its first pick";
    // Sox's own mixdown as headerless 16-bit samples, which serves as the expected result.
    const std::string ref = base + "/ref.raw";
    ASSERT_EQ(test_run({"/usr/bin/sox", "-D", path, "-c", "1", "-t", "raw", "-e", "signed", "-b", "16", ref}, base).exit_code, 0);
    const std::string want = test_read_file(ref);
    ASSERT_EQ(want.size(), (size_t)r.count * 2);
    for (int i = 0; i < r.count; i++) {
        int16_t w;
        memcpy(&w, want.data() + 2 * i, 2);
        // One step of difference is allowed for rounding in the two mixdowns.
        EXPECT_LE(std::abs(w - r.samples[i]), 1) << "sample " << i;
    }

    // The same path with another length, so a cached copy of the old samples would show as 480.
    write_tone(path, 99);
    sfxpack_reset_cache(); // a whole-bank write rescans
    ASSERT_EQ(hook(0, 0x5000, &r), 1);
    EXPECT_EQ(r.count, 99) << "the changed file reloads";
    fs::remove(path);
    sfxpack_reset_cache();
    EXPECT_EQ(hook(0, 0x5000, &r), 0) << "a deleted file drops";
    SfxPackStats st;
    sfxpack_get_stats(&st);
    EXPECT_EQ(st.files, 0);
}

TEST_F(SfxPack, TheRateRuleAndVerify)
{
    setenv("TINDREL_SFXPACK_VERIFY", "1", 1);
    env_switches_reread();
    const uint64_t key = put_sample(0x6000, 2, 21);
    int size = 0;
    const uint8_t *ram = RefX_SPU_GetRAM(&size);
    std::vector<int16_t> stock(56);
    const int n = RefX_SPU_DecodeSample(ram + 0x6000, 32, stock.data(), nullptr, nullptr);
    ASSERT_EQ(n, 56);
    // The dump tool's own files: the stock decode at the pitch's rate, named with that pitch.
    ASSERT_EQ(wav_write_pcm16((base + "/" + hex_key(key) + "-p0800.wav").c_str(), stock.data(), 56,
                              sfx_pitch_to_hz(0x800), 0, 0), 0);
    // One sample short on purpose, 55 of 56, so that the verify check has a mismatch to report.
    ASSERT_EQ(wav_write_pcm16((base + "/" + hex_key(key) + "-p0666.wav").c_str(), stock.data(), 55,
                              sfx_pitch_to_hz(0x666), 0, 0), 0);
    sfxpack_init();
    RefX_SampleReplacement r;
    // The file rate is already rounded, 17635.7 to 17636, and scaling it back by 4096 / 1638 gives
    // 44101 instead of 44100. The ok and bad values are running totals over both rows, so ok stays
    // at 1 in the second.
    const struct { uint32_t gp; int32_t rate; uint64_t ok, bad; } rows[] = {
        {0x800, 44100, 1, 0}, // (22050 x 4096 + 1024) / 2048
        {0x666, 44101, 1, 1}, // (17636 x 4096 + 819) / 1638, 55 samples: length differs
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.gp);
        s_pitch[2] = row.gp;
        std::string log = test_capture_stderr([&] { ASSERT_EQ(hook(2, 0x6000, &r), 1); });
        EXPECT_EQ(r.rate, row.rate);
        SfxPackStats st;
        sfxpack_get_stats(&st);
        EXPECT_EQ(st.verify_ok, row.ok);
        EXPECT_EQ(st.verify_bad, row.bad);
        if (row.bad) {
            EXPECT_NE(log.find("verify: " + base + "/" + hex_key(key) + "-p0666.wav: stock 56 samples (loop 0+0) vs file 55 @ 44101 Hz — length differs"),
                      std::string::npos)
                << log;
        }
    }
    unsetenv("TINDREL_SFXPACK_VERIFY");
    env_switches_reread();
}

// A file that cannot give samples is refused at its first pick with one line naming it, and the
// stock sample plays; it is not tried again until it changes.
TEST_F(SfxPack, FilesWithoutSamplesAreRefusedOnce)
{
    std::string past_end;
    {
        // Eight samples make a file of 44 + 16 = 60 bytes. The data chunk's size is the four bytes
        // at 40, and replacing it makes a chunk that claims far more than the file holds.
        write_tone(base + "/tmp.wav", 8);
        past_end = test_read_file(base + "/tmp.wav");
        // The bytes are kept in memory. Left in the folder, the file would be taken up as a pack
        // file of its own.
        fs::remove(base + "/tmp.wav");
        const uint32_t claimed = 0x7FFFFFF0u;
        memcpy(&past_end[40], &claimed, 4);
    }
    const struct {
        const char *what;
        int samples; // -1: the bytes below
        std::string bytes, line;
    } cases[] = {
        {"an empty data chunk", 0, "", ": no samples in its \"data\" chunk"},
        {"a data chunk past the end", -1, past_end,
         ": chunk \"data\" of 2147483632 bytes runs past the end of the file (60 bytes)"},
    };
    uint32_t addr = 0x6000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cast keeps the low byte of the address, which is 0 for both 0x6000 and 0x6100. Both
        // cases therefore have the same sample bytes, key and path, and the second relies on the
        // rescan to notice the new contents.
        const uint64_t key = put_sample(addr, 2, (uint8_t)addr);
        const std::string path = base + "/" + hex_key(key) + ".wav";
        if (c.samples >= 0) write_tone(path, c.samples);
        else test_write_file(path, c.bytes);
        // This call does the scan, as the test does not call sfxpack_init. Its output is captured
        // and dropped, so the log below holds only what the two picks say.
        test_capture_stderr([] { sfxpack_reset_cache(); });
        RefX_SampleReplacement r;
        const std::string log = test_capture_stderr([&] {
            EXPECT_EQ(hook(0, addr, &r), 0) << "the stock sample plays";
            EXPECT_EQ(hook(0, addr, &r), 0);
        });
        const std::string line = "sfxpack: " + path + c.line;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";
        fs::remove(path);
        addr += 0x100;
    }
}

// A base folder that --sfxpack-dir names and that is no folder is said at start; the default
// one missing is silent.
TEST_F(SfxPack, NamedBaseFolderThatIsNoFolderIsSaid)
{
    const std::string file = base + "/file", fifo = base + "/fifo", missing = base + "/missing";
    test_write_file(file, "x");
    // Opening a FIFO for reading normally waits for a writer, so a start that simply tried to open
    // this path could hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        const char *what;
        std::string path;
        const char *why;
    } cases[] = {
        {"a missing folder", missing, "no such folder"},
        {"a file", file, "a file, not a folder"},
        {"a FIFO", fifo, "a FIFO, not a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a reset state, then sets the folder, then scans, so a line about
        // one path cannot come from the case before it.
        sfxpack_reset();
        sfxpack_set_dir(c.path.c_str());
        const std::string log = test_capture_stderr([] { sfxpack_init(); });
        // The escaped bytes are a dash in UTF-8.
        EXPECT_NE(log.find("sfxpack: --sfxpack-dir " + c.path + ": " + c.why + " \xe2\x80\x94 no base pack"),
                  std::string::npos)
            << log;
    }
    sfxpack_reset();
    sfxpack_set_dir(base.c_str());
    // The base folder now holds a plain file and a FIFO but no WAV, so a folder without pack files
    // is also accepted with no output.
    EXPECT_EQ(test_capture_stderr([] { sfxpack_init(); }), "") << "a folder is taken silently";
}

} // namespace
