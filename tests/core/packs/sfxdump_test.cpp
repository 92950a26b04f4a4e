// tests/core/packs/sfxdump_test.cpp: the sound-effect dump tool over WAD entry files and plain
// 2048-byte-sector disc images the test writes, holding ADPCM samples it builds: file names,
// rates, duplicates, skipped and missing entries, the image fallbacks, reruns, safe labels; the
// samples checked against ffmpeg's decode of the same ADPCM as a VAG, and the dumped folder
// played back as a pack with the verify check.
#include "core/host/base/env_switches.h"
#include "core/packs/sfxdump.h"
#include "core/packs/sfxpack.h"
#include "core/packs/wav.h"
#include "refcore/refx_spu.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace fs = std::filesystem;

namespace {

typedef std::vector<uint8_t> Bytes;

// Stores v with its low byte first and grows the buffer with zeros when needed, so a write past
// the end leaves a zero gap, not an error. level_entry, write_image and the speech headers build
// their fields with it; the VAG header needs the other byte order and has its own writer.
void put32(Bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; i++) b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

// An ADPCM sample of blocks: varied shifts, filters and nibbles, the end flag on the last
// block unless asked not to.
Bytes adpcm(int blocks, uint8_t seed, bool end_flag = true, int filters = 5)
{
    Bytes b((size_t)blocks * 16);
    // The product wraps modulo 2^32, so each seed starts its own fixed stream and the same
    // arguments give the same bytes, and so the same hash, on every run.
    uint32_t x = seed * 2654435761u + 1;
    for (int k = 0; k < blocks; k++) {
        uint8_t *p = &b[(size_t)k * 16];
        // The high nibble is the filter, cycling through 0 to filters - 1; the low nibble is the
        // shift, kept within 2 to 10. For seed 10, block 0 gets filter 0 and shift 2 + 10 % 9 = 3.
        // With filters set to 1, the filter is 0 in each block.
        p[0] = (uint8_t)((k % filters) << 4 | (2 + (seed + k) % 9));
        p[1] = end_flag && k == blocks - 1 ? 1 : 0;
        for (int i = 2; i < 16; i++) {
            x = x * 1103515245u + 12345u;
            // Takes bits 16 to 23 of the generator state, because the low bits of such a generator
            // repeat after short periods.
            p[i] = (uint8_t)(x >> 16);
        }
    }
    return b;
}

// One sound definition, which level_entry writes as a 20-byte table record. The offset counts
// bytes from the start of the bank, so 96 names the sample after six 16-byte blocks. The tests
// expect loop_raw back unchanged in the index line and give it a different value per definition to
// tell the lines apart.
struct Def {
    uint32_t offset;
    uint16_t pitch;
    uint32_t loop_raw;
};

// A level entry: a 2048-byte header, 512 KiB of VRAM image and the bank, a data block ending in
// the sound table (padding before it), then speech blocks holding their SPU data at +32.
Bytes level_entry(const Bytes &bank, const std::vector<Def> &defs, const std::vector<Bytes> &speech = {},
                  uint32_t vram_sram_size = 0)
{
    Bytes e(2048);
    // A nonzero vram_sram_size changes only what the header claims, not the bytes that follow.
    // Passing 0x80000 claims a VRAM image with no bank behind it, which is how a test gets an
    // entry that is skipped.
    const uint32_t block = 2048, size = vram_sram_size ? vram_sram_size : 0x80000 + (uint32_t)bank.size();
    Bytes data(300, 0xEE);
    const size_t t = data.size();
    data.resize(t + 256, 0);
    // The count sits 256 zero bytes after the 300 filler bytes, at 556 in the data block, and the
    // records follow from 560 in steps of 20.
    put32(data, t + 256, (uint32_t)defs.size());
    for (size_t i = 0; i < defs.size(); i++) {
        const size_t r = t + 260 + 20 * i;
        data.resize(r + 20, 0);
        put32(data, r, defs[i].offset);
        put32(data, r + 4, defs[i].loop_raw);
        // The pitch is a 16-bit field at +10 of the record, low byte first.
        // SkippedEntriesAndProblems overwrites these two bytes by counting back from the end of
        // the entry, so moving the field means changing that test too.
        data[r + 10] = (uint8_t)defs[i].pitch;
        data[r + 11] = (uint8_t)(defs[i].pitch >> 8);
    }
    // Filler after the table, so that the last record does not end the block. Its length of 100 is
    // repeated in the test that spoils a pitch.
    data.resize(data.size() + 100, 0x55);
    put32(e, 0, block);
    put32(e, 4, size);
    put32(e, 8, block + size);
    put32(e, 12, (uint32_t)data.size());
    e.resize(block + 0x80000, 0);
    e.insert(e.end(), bank.begin(), bank.end());
    e.insert(e.end(), data.begin(), data.end());
    for (size_t k = 0; k < speech.size(); k++) {
        // A speech block starts with 32 bytes of its own header: the offset of the sample data at
        // +4, which is 32, and its size at +8.
        Bytes s(32, 0);
        put32(s, 4, 32);
        put32(s, 8, (uint32_t)speech[k].size());
        s.insert(s.end(), speech[k].begin(), speech[k].end());
        // The offset is the entry's size before the block is added, so both header fields have to
        // be written ahead of the insert.
        put32(e, 32 + 8 * k, (uint32_t)e.size());
        put32(e, 36 + 8 * k, (uint32_t)s.size());
        e.insert(e.end(), s.begin(), s.end());
    }
    return e;
}

// Builds the string from a range, so zero bytes inside the data are kept.
void write_bytes(const std::string &path, const Bytes &b) { test_write_file(path, std::string(b.begin(), b.end())); }

// A plain image: the volume descriptor at sector 16, the WAD from sector 37 with its table of
// contents naming the level entries (table index, entry) in order.
void write_image(const std::string &path, const std::vector<std::pair<int, Bytes>> &levels)
{
    // Sectors 0 to 36 stay zero except for the descriptor, so the WAD appended below starts
    // exactly at sector 37.
    Bytes img(37 * 2048, 0);
    img[16 * 2048] = 1;
    memcpy(&img[16 * 2048 + 1], "CD001", 5);
    // The first sector of the WAD is its table of contents, and entries are added behind it, each
    // starting on a sector boundary thanks to the padding loop.
    Bytes wad(2048, 0);
    for (const auto &l : levels) {
        while (wad.size() % 2048) wad.push_back(0);
        // Each table slot takes 16 bytes from 80 on, with the offset first and the size next.
        // Index 5 lands at 160. The offset counts from the start of the WAD, not of the image.
        put32(wad, 80 + 16 * (size_t)l.first, (uint32_t)wad.size());
        put32(wad, 84 + 16 * (size_t)l.first, (uint32_t)l.second.size());
        wad.insert(wad.end(), l.second.begin(), l.second.end());
    }
    img.insert(img.end(), wad.begin(), wad.end());
    while (img.size() % 2048) img.push_back(0);
    write_bytes(path, img);
}

// Computes the key apart from the tool: XXH3 over all blocks of the sample, as 16 lowercase digits
// with leading zeros. The buffer's 17th byte holds the terminator.
std::string hex_key(const Bytes &sample)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)XXH3_64bits(sample.data(), sample.size()));
    return buf;
}

// A newline at the end of the text does not add an empty last line, so the size is the number of
// written lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Asks sox for one property of a WAV, such as -r for the rate or -c for the channels, so the
// tool's headers are checked by a reader outside this project. Trailing newlines and spaces go,
// which lets callers compare the text exactly.
std::string sox_info(const std::string &file, const char *what)
{
    const RunResult r = test_run({"/usr/bin/sox", "--i", what, file}, fs::path(file).parent_path().string());
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The whole index when no source was found; otherwise its first two lines. The text is compared in
// full, so a change of wording in the tool has to be made here as well.
const char HEADER[] = "# sfx pack census: one line per sample source; file = the WAV\n"
                      "# carrying that hash (first source seen wins the label)\n";

// The cases that end before any entry is walked return -1, unlike the 2 that a walk with problems
// returns.
TEST(SfxDump, ArgumentsAreRequired)
{
    std::string log = test_capture_stderr([] { EXPECT_EQ(sfxdump_main("x.cue", nullptr, nullptr), -1); });
    EXPECT_TRUE(has(log, "dump-sfx-pack: needs a directory")) << log;
    // An empty list of WAD files counts as no list at all.
    log = test_capture_stderr([] { EXPECT_EQ(sfxdump_main(nullptr, "out", ""), -1); });
    EXPECT_TRUE(has(log, "dump-sfx-pack: no disc and no --dump-sfx-wads: nothing to walk")) << log;
    const std::string dir = test_make_dir("dump");
    log = test_capture_stderr([&] { EXPECT_EQ(sfxdump_main((dir + "/none.cue").c_str(), (dir + "/o").c_str(), nullptr), -1); });
    EXPECT_TRUE(has(log, "cannot open disc: " + dir + "/none.cue")) << log;
    write_bytes(dir + "/short.img", Bytes(17 * 2048, 0));
    // The descriptor is valid but the image ends after sector 36. The tool accepts it as a disc
    // and then fails on the first read of the WAD at sector 37.
    Bytes pvd(37 * 2048, 0);
    pvd[16 * 2048] = 1;
    memcpy(&pvd[16 * 2048 + 1], "CD001", 5);
    write_bytes(dir + "/short.img", pvd);
    log = test_capture_stderr([&] { EXPECT_EQ(sfxdump_main((dir + "/short.img").c_str(), (dir + "/o").c_str(), nullptr), -1); });
    EXPECT_TRUE(has(log, "cannot read WAD header at LBA 37")) << log;
}

TEST(SfxDump, OneFilePerSampleAndPitch)
{
    // Neither pack nor sub is made here, so the run has to create both levels.
    const std::string dir = test_make_dir("dump"), out = dir + "/pack/sub";
    const Bytes a = adpcm(6, 1), b = adpcm(4, 2), talk = adpcm(5, 3);
    Bytes bank = a;
    bank.insert(bank.end(), b.begin(), b.end());
    // The first two definitions play the same sample at two pitches, which takes two files since
    // the rate differs. The third starts at 96, right after the six blocks of a.
    const Bytes l10 = level_entry(bank, {{0, 0x800, 7}, {0, 0x1000, 8}, {96, 0x1000, 9}}, {talk});
    // The second level holds b again at the same pitch 0x1000. That makes it the one duplicate:
    // five sources, four files.
    const Bytes l11 = level_entry(b, {{0, 0x1000, 3}});
    write_image(dir + "/disc.img", {{0, l10}, {1, l11}});
    std::string log = test_capture_stderr([&] { EXPECT_EQ(sfxdump_main((dir + "/disc.img").c_str(), out.c_str(), nullptr), 0); });
    EXPECT_TRUE(has(log, "entries=2 sources=5 dumped=4 dup=1 no_end=0 failed=0 -> " + out)) << log;

    const std::vector<std::string> index = lines_of(test_read_file(out + "/index.txt"));
    // Two header lines plus one line per source. The duplicate has a line of its own although it
    // adds no file.
    ASSERT_EQ(index.size(), 7u) << test_read_file(out + "/index.txt");
    EXPECT_EQ(index[0] + "\n" + index[1] + "\n", HEADER);
    const std::string ka = hex_key(a), kb = hex_key(b), kt = hex_key(talk);
    // Each 16-byte block gives 28 samples, so 96 bytes are 168 samples: 7.6 ms at 22050 Hz and 3.8
    // ms at 44100 Hz. Speech has no definition and no pitch, so its file name has no pitch suffix
    // and its rate is 44100. The last row names the def2 file of level_10, since the first source
    // of a sample gives the label.
    const struct { const char *line_head; std::string file; const char *rate; } rows[] = {
        {"pitch=0800 entry=level_10 def=0 label=def0 loop_raw=7 bytes=96 samples=168 loop=0+0 duration_ms=7.6",
         "def0-" + ka + "-p0800.wav", "22050"},
        {"pitch=1000 entry=level_10 def=1 label=def1 loop_raw=8 bytes=96 samples=168 loop=0+0 duration_ms=3.8",
         "def1-" + ka + "-p1000.wav", "44100"},
        {"pitch=1000 entry=level_10 def=2 label=def2 loop_raw=9 bytes=64 samples=112 loop=0+0 duration_ms=2.5",
         "def2-" + kb + "-p1000.wav", "44100"},
        {"pitch=- entry=level_10 def=-1 label=speech0 loop_raw=-1 bytes=80 samples=140 loop=0+0 duration_ms=3.2",
         "speech0-" + kt + ".wav", "44100"},
        {"pitch=1000 entry=level_11 def=0 label=def0 loop_raw=3 bytes=64 samples=112 loop=0+0 duration_ms=2.5",
         "def2-" + kb + "-p1000.wav", "44100"},
    };
    for (size_t i = 0; i < 5; i++) {
        // Rows 0 and 1 hold a, row 3 holds the speech, and rows 2 and 4 both hold b.
        const std::string key = i == 3 ? kt : i < 2 ? ka : kb;
        EXPECT_EQ(index[i + 2], key + " " + rows[i].line_head + " file=" + rows[i].file);
        EXPECT_EQ(sox_info(out + "/" + rows[i].file, "-r"), rows[i].rate) << rows[i].file;
        EXPECT_EQ(sox_info(out + "/" + rows[i].file, "-c"), "1") << rows[i].file;
    }

    // A rerun rewrites the census and the same files; others stay.
    test_write_file(out + "/mine.wav", "x");
    // A stale index and a deleted sample have to be put right by the rerun, while a file that the
    // tool did not write has to survive it.
    test_write_file(out + "/index.txt", "old");
    fs::remove(out + "/def0-" + ka + "-p0800.wav");
    EXPECT_EQ(sfxdump_main((dir + "/disc.img").c_str(), out.c_str(), nullptr), 0);
    EXPECT_EQ(lines_of(test_read_file(out + "/index.txt")), index);
    EXPECT_TRUE(fs::exists(out + "/def0-" + ka + "-p0800.wav"));
    EXPECT_EQ(test_read_file(out + "/mine.wav"), "x");
    // A finished run leaves no temporary index behind.
    EXPECT_FALSE(fs::exists(out + "/index.txt.tmp"));
}

TEST(SfxDump, SkippedEntriesAndProblems)
{
    const std::string dir = test_make_dir("dump"), out = dir + "/pack";
    const Bytes a = adpcm(3, 4);
    // The header claims 0x80000 bytes, exactly the VRAM image, which leaves none for a bank. The
    // entry is skipped rather than failed, yet the run still returns 2 because nothing was walked.
    write_bytes(dir + "/flat.bin", level_entry(a, {{0, 0x1000, 0}}, {}, 0x80000));
    std::string log = test_capture_stderr([&] { EXPECT_EQ(sfxdump_main(nullptr, out.c_str(), (dir + "/flat.bin").c_str()), 2); });
    EXPECT_TRUE(has(log, "file:flat.bin: no SRAM bank (vram_sram_size=524288) — skipped")) << log;
    EXPECT_TRUE(has(log, "entries=0 sources=0 dumped=0 dup=0 no_end=0 failed=0")) << log;
    EXPECT_TRUE(has(log, "no entries walked")) << log;
    EXPECT_EQ(test_read_file(out + "/index.txt"), HEADER);

    // A list with an empty piece walks two files; a missing one counts as failed.
    write_bytes(dir + "/a.bin", level_entry(a, {{0, 0x1000, 0}}));
    // The empty piece between the commas is passed over without a failure: only b.bin, which does
    // not exist yet, counts as failed. Once it exists, the same list returns 0.
    const std::string list = dir + "/a.bin,," + dir + "/b.bin";
    log = test_capture_stderr([&] { EXPECT_EQ(sfxdump_main(nullptr, out.c_str(), list.c_str()), 2); });
    EXPECT_TRUE(has(log, "cannot open " + dir + "/b.bin")) << log;
    EXPECT_TRUE(has(log, "entries=1 sources=1 dumped=1 dup=0 no_end=0 failed=1")) << log;
    EXPECT_TRUE(has(test_read_file(out + "/index.txt"), "entry=file:a.bin def=0"));
    write_bytes(dir + "/b.bin", level_entry(adpcm(2, 5), {{0, 0x800, 0}}));
    log = test_capture_stderr([&] { EXPECT_EQ(sfxdump_main(nullptr, out.c_str(), list.c_str()), 0); });
    EXPECT_TRUE(has(test_read_file(out + "/index.txt"), "entry=file:b.bin def=0")) << log;

    // No end flag, an offset past the bank, a truncated file, no table.
    Bytes bank = adpcm(2, 6, false);
    // The search for an end flag stops at the end of the bank. From offset 0 it has 32 bytes and
    // from offset 16 only 16, which are the two lengths in the messages.
    write_bytes(dir + "/noend.bin", level_entry(bank, {{0, 0x1000, 0}, {16, 0x1000, 0}}));
    Bytes cut = level_entry(a, {{0, 0x1000, 0}});
    // Keeps the whole 2048-byte header but only 952 bytes of the VRAM image, so the failure comes
    // at the bank and not at the header.
    cut.resize(3000);
    write_bytes(dir + "/cut.bin", cut);
    Bytes table = level_entry(a, {{0, 0x1000, 0}});
    // Counting back 100 filler bytes and one 20-byte record reaches the start of the only record,
    // and +10 is its pitch. One implausible pitch is enough for the table not to be recognised.
    table[table.size() - 100 - 20 + 10] = 10; // pitch 10 is no pitch
    table[table.size() - 100 - 20 + 11] = 0;
    write_bytes(dir + "/table.bin", table);
    write_bytes(dir + "/tiny.bin", Bytes(100, 0));
    log = test_capture_stderr([&] {
        EXPECT_EQ(sfxdump_main(nullptr, out.c_str(), (dir + "/noend.bin," + dir + "/cut.bin," + dir + "/table.bin," + dir + "/tiny.bin").c_str()), 2);
    });
    EXPECT_TRUE(has(log, "file:noend.bin def0: no END flag within 32 bytes")) << log;
    EXPECT_TRUE(has(log, "file:noend.bin def1: no END flag within 16 bytes")) << log;
    EXPECT_TRUE(has(log, "file:cut.bin: cannot read SRAM bank")) << log;
    EXPECT_TRUE(has(log, "file:table.bin: sound table not found")) << log;
    EXPECT_TRUE(has(log, "file:tiny.bin: cannot read header")) << log;
    // The three failures are cut, table and tiny. Both definitions of noend count as sources and
    // under no_end, not under failed, and no file is written for them.
    EXPECT_TRUE(has(log, "entries=3 sources=2 dumped=0 dup=0 no_end=2 failed=3")) << log;
}

TEST(SfxDump, CueFallsBackToTheImage)
{
    const std::string dir = test_make_dir("dump"), out = dir + "/pack";
    const Bytes a = adpcm(3, 7);
    write_image(dir + "/game.img", {{5, level_entry(a, {{0, 0x1000, 0}})}});
    // The sheet names a file that the test does not make, so the tool has to take game.img, which
    // shares the sheet's name. The sheet also says 2352-byte sectors while the image has 2048-byte
    // ones, so the layout has to come from the image itself.
    test_write_file(dir + "/game.cue", "FILE \"elsewhere.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const std::string log = test_capture_stderr([&] { EXPECT_EQ(sfxdump_main((dir + "/game.cue").c_str(), out.c_str(), nullptr), 0); });
    // Slot 5 of the table of contents is reported as level_15, as slots 0 and 1 are level_10 and
    // level_11 above.
    EXPECT_TRUE(has(test_read_file(out + "/index.txt"), "entry=level_15 def=0")) << log;
}

TEST(SfxDump, LabelsStayInsideTheFolder)
{
    const std::string dir = test_make_dir("dump"), out = dir + "/pack";
    fs::create_directories(out);
    // Calls the writing step directly, because the walked entries above get their labels from the
    // tool itself, as def0 or speech0, and could not carry such characters.
    SfxDumpBank bank;
    bank.bytes = adpcm(2, 8);
    bank.sources.push_back({"level_10", "../x", 0, 0, 0x1000, 0});
    // Both sources share the same bytes, so the differing pitches are what makes them two files.
    // This label has a slash, a backslash and a control character, each of which becomes one
    // underscore.
    bank.sources.push_back({"level_10", "a/b\\c\x01", 1, 0, 0x800, 0});
    SfxDumpStats st = {};
    SfxDumpWritten written;
    sfxdump_write_sources({bank}, out.c_str(), nullptr, &written, &st);
    EXPECT_EQ(st.dumped, 2);
    const std::string k = hex_key(bank.bytes);
    EXPECT_TRUE(fs::exists(out + "/___x-" + k + "-p1000.wav"));
    EXPECT_TRUE(fs::exists(out + "/a_b_c_-" + k + "-p0800.wav"));
    // Where the first label would have led if its dots and slash had been kept: one level above
    // the pack folder.
    EXPECT_FALSE(fs::exists(dir + "/x-" + k + "-p1000.wav"));
    // Dots are replaced in pairs, so of three dots the last stays. A single dot does not lead out
    // of a folder.
    EXPECT_EQ(sfxdump_safe_label("..."), "__.");
    EXPECT_EQ(sfxdump_safe_label("ok_name-1"), "ok_name-1");
}

// ffmpeg's decode of the same ADPCM stored as a VAG file, as 16-bit samples.
std::vector<int16_t> ffmpeg_decode(const std::string &dir, const Bytes &sample)
{
    Bytes vag(48, 0);
    memcpy(vag.data(), "VAGp", 4);
    // VAG header fields are stored with the high byte first, so put32 cannot be used for them.
    auto be32 = [&vag](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) vag[at + (size_t)i] = (uint8_t)(v >> (24 - 8 * i));
    };
    be32(4, 0x20);
    be32(12, (uint32_t)sample.size());
    be32(16, 44100);
    vag.insert(vag.end(), sample.begin(), sample.end());
    write_bytes(dir + "/s.vag", vag);
    const RunResult r = test_run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", dir + "/s.vag", "-f", "s16le", dir + "/s.raw"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string raw = test_read_file(dir + "/s.raw");
    std::vector<int16_t> out(raw.size() / 2);
    memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

// The dumped samples against ffmpeg's decode of the same ADPCM. Blocks of filter 0 carry no
// history and decode exactly alike; the predicting filters differ, as RefCore keeps its history
// in single precision and ffmpeg in integers truncated at each step (measured, not asserted).
TEST(SfxDump, SamplesMatchFfmpegsDecode)
{
    const std::string dir = test_make_dir("dump"), out = dir + "/pack";
    // With 1, each block has filter 0; with 5, the blocks cycle through filters 0 to 4, so history
    // is carried from block to block.
    for (int filters : {1, 5}) {
        for (uint8_t seed = 10; seed < 13; seed++) {
            SCOPED_TRACE(std::to_string(filters) + " filters, seed " + std::to_string(seed));
            const Bytes a = adpcm(40, seed, true, filters);
            write_bytes(dir + "/e.bin", level_entry(a, {{0, 0x1000, 0}}));
            ASSERT_EQ(sfxdump_main(nullptr, out.c_str(), (dir + "/e.bin").c_str()), 0);
            WavClip clip = {};
            ASSERT_EQ(wav_load((out + "/def0-" + hex_key(a) + "-p1000.wav").c_str(), &clip), 0);
            const std::vector<int16_t> ff = ffmpeg_decode(dir, a);
            // Forty blocks should give 1120 samples on both sides. Equal lengths are required
            // before the loop below indexes both buffers.
            ASSERT_EQ(ff.size(), (size_t)clip.frames);
            int most = 0;
            for (size_t i = 0; i < ff.size(); i++) most = std::max(most, std::abs(ff[i] - clip.pcm[i]));
            // Filter 0 has to match to the bit. For the predicting filters, the largest difference
            // only goes into the test report and cannot fail the test.
            if (filters == 1) EXPECT_EQ(most, 0);
            else RecordProperty("ffmpeg_max_difference_seed_" + std::to_string(seed), most);
            wav_free(&clip);
        }
    }
}

// Played back as a pack, every dumped file reproduces its stock sample.
TEST(SfxDump, TheDumpVerifiesAsAPack)
{
    const std::string dir = test_make_dir("dump"), out = dir + "/pack";
    const Bytes a = adpcm(5, 20), b = adpcm(3, 21);
    Bytes bank = a;
    bank.insert(bank.end(), b.begin(), b.end());
    // The first sample at two pitches and the second at 80, after five blocks of 16 bytes. That
    // gives three dumped files.
    write_bytes(dir + "/e.bin", level_entry(bank, {{0, 0x800, 0}, {0, 0x1000, 0}, {80, 0x1000, 0}}));
    ASSERT_EQ(sfxdump_main(nullptr, out.c_str(), (dir + "/e.bin").c_str()), 0);

    setenv("TINDREL_SFXPACK_VERIFY", "1", 1);
    // The switches are read again after the environment changes, here and at the end of the test.
    env_switches_reread();
    sfxpack_reset();
    // Static, so that the lambda needs no capture and can be passed as a plain function pointer.
    static uint32_t pitch;
    sfxpack_set_voice_pitch_query([](uint32_t) { return pitch; });
    sfxpack_set_dir(out.c_str());
    sfxpack_init();
    int size = 0;
    uint8_t *ram = RefX_SPU_GetRAM(&size);
    // The bank goes to 0x1000, which puts the second sample at 0x1000 + 80 = 0x1050, the address
    // of the last play.
    memcpy(ram + 0x1000, bank.data(), bank.size());
    const struct { uint32_t addr, pitch; } plays[] = {{0x1000, 0x800}, {0x1000, 0x1000}, {0x1050, 0x1000}};
    for (const auto &p : plays) {
        pitch = p.pitch;
        // Room for the whole bank, 8 blocks of 28 samples or 224, which is the most that a decode
        // from any of the three addresses can produce.
        std::vector<int16_t> stock(bank.size() / 16 * 28);
        // The limit is what remains of the bank from this address, but decoding ends at the end
        // flag: a play at 0x1000 gives the 140 samples of the first sample and does not run on
        // into the second.
        const int decoded = RefX_SPU_DecodeSample(ram + p.addr, (int)(bank.size() - (p.addr - 0x1000)), stock.data(), nullptr, nullptr);
        RefX_SampleReplacement r = {};
        EXPECT_EQ(sfxpack_voice_hook(0, p.addr, decoded, 0, &r), 1) << p.addr << " " << p.pitch;
    }
    SfxPackStats st;
    sfxpack_get_stats(&st);
    // Each play must be replaced and must also match the stock decode. A play that fell back to
    // the stock sample would lower the first count.
    EXPECT_EQ(st.replaced, 3u);
    EXPECT_EQ(st.verify_ok, 3u);
    EXPECT_EQ(st.verify_bad, 0u);
    sfxpack_reset();
    // Puts the switch back for the tests that run later in the same process.
    unsetenv("TINDREL_SFXPACK_VERIFY");
    env_switches_reread();
}

} // namespace
