// tests/core/packs/wav_test.cpp: WAV files the test writes byte by byte, loaded (with sox as the
// outside reader of the same files), timed, written and their loops read back.
#include "core/packs/wav.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

// Builds small WAV files in memory, writes them to a temporary folder and checks what the wav
// functions make of them. put16 and put32 append little-endian fields, from which wav_bytes
// assembles a whole file and smpl a loop chunk that can be passed to it as extra. The load test
// compares decoded samples with those sox decodes, the write test has sox read what
// wav_write_pcm16 produced, and the loop test feeds chunk sequences to wav_read_smpl_loop. The sox
// checks need the program at /usr/bin/sox.
void put16(std::string &s, uint32_t v)
{
    s += (char)(v & 0xFF);
    s += (char)((v >> 8) & 0xFF);
}
// The low half goes first, so 0x11223344 is stored as 44 33 22 11.
void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A RIFF/WAVE file: fmt with the tag (1 PCM, 3 float), then the extra chunks, then the data.
std::string wav_bytes(int tag, int channels, int rate, int bits, const std::string &data, const std::string &extra = "")
{
    std::string body = "WAVEfmt ";
    put32(body, 16);
    put16(body, (uint32_t)tag);
    put16(body, (uint32_t)channels);
    put32(body, (uint32_t)rate);
    put32(body, (uint32_t)(rate * channels * bits / 8));
    put16(body, (uint32_t)(channels * bits / 8));
    put16(body, (uint32_t)bits);
    // The extra chunks are inserted as they are, so each must bring its own header and pad byte.
    body += extra + "data";
    put32(body, (uint32_t)data.size());
    body += data;
    // RIFF chunks start at even offsets. The pad byte is left out of the data chunk's own size but
    // counted in the RIFF size below, which covers everything after the first 8 bytes.
    if (data.size() & 1) body += '\0';
    std::string file = "RIFF";
    put32(file, (uint32_t)body.size());
    return file + body;
}

// The step 37 is odd, so 256 bytes in a row all differ (11, 48, 85 and so on), and a shifted or
// swapped sample shows up in a comparison.
std::string ramp(size_t bytes)
{
    std::string s;
    for (size_t i = 0; i < bytes; i++) s += (char)(i * 37 + 11);
    return s;
}

// A sampler chunk of the writer's layout with the given loop count, start and end.
std::string smpl(uint32_t loops, uint32_t start, uint32_t end)
{
    std::string c = "smpl";
    put32(c, 60);
    // The 15 words make the 60 bytes declared above. 45351 is the sample period in nanoseconds at
    // 22050 Hz. The loop record is present even when the loop count is 0, so a reader has to go by
    // the count.
    const uint32_t words[15] = {0, 0, 45351, 60, 0, 0, 0, loops, 0, 0, 0, start, end, 0, 0};
    for (uint32_t w : words) put32(c, w);
    return c;
}

// Raw output has no header, so the result can be compared directly with 16-bit samples in memory.
// Each call overwrites the same sox.raw in the folder.
std::string sox_raw(const std::string &dir, const std::string &file)
{
    const std::string raw = dir + "/sox.raw";
    const RunResult r = test_run({"/usr/bin/sox", file, "-t", "raw", "-e", "signed", "-b", "16", raw}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return test_read_file(raw);
}

// The switch in what selects one property, such as -r for the rate; the trailing newline is
// trimmed so that callers can compare plain text.
std::string sox_info(const std::string &dir, const std::string &file, const char *what)
{
    const RunResult r = test_run({"/usr/bin/sox", "--i", what, file}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(Wav, LoadAcceptsOnlyItsFormats)
{
    const std::string dir = test_make_dir("wav");
    const struct {
        const char *name;
        int tag, channels, rate, bits;
        size_t bytes;
        int ok;
        uint32_t frames;
        const char *line;
    } rows[] = {
        {"stereo22050", 1, 2, 22050, 16, 400, 1, 100, nullptr},
        {"mono11025", 1, 1, 11025, 16, 64, 1, 32, nullptr},
        {"odd", 1, 1, 48000, 16, 401, 1, 200, nullptr},
        {"rate24000", 1, 1, 24000, 16, 64, 0, 0, "unsupported format (fmt=0x8010 ch=1 rate=24000); need PCM int16 mono/stereo @ 11025/22050/32000/44100/48000"},
        {"u8", 1, 1, 44100, 8, 64, 0, 0, "unsupported format (fmt=0x8 ch=1 rate=44100)"},
        {"float", 3, 1, 44100, 32, 64, 0, 0, "unsupported format (fmt=0x8120 ch=1 rate=44100)"},
        {"three", 1, 3, 44100, 16, 60, 0, 0, "unsupported format (fmt=0x8010 ch=3 rate=44100)"},
        {"empty-data", 1, 1, 44100, 16, 0, 0, 0, "no samples in its \"data\" chunk"},
        {"half-a-frame", 1, 2, 44100, 16, 2, 0, 0, "no samples in its \"data\" chunk"},
    };
    // Frames are whole frames only: 400 bytes of 16-bit stereo are 400 / 4 = 100, and 401 bytes of
    // mono give 200 with the last byte dropped. Two bytes of stereo are less than one frame, so
    // that file is refused like an empty one. In the expected messages the low byte of fmt is the
    // bit depth, 0x10 for 16 and 0x20 for 32.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir + "/" + r.name + ".wav";
        test_write_file(path, wav_bytes(r.tag, r.channels, r.rate, r.bits, ramp(r.bytes)));
        WavClip clip = {};
        int rc = 0;
        const std::string log = test_capture_stderr([&] { rc = wav_load(path.c_str(), &clip); });
        ASSERT_EQ(rc, r.ok ? 0 : -1) << log;
        if (!r.ok) {
            EXPECT_NE(log.find("music: wav: " + path + ": " + r.line), std::string::npos) << log;
            EXPECT_EQ(clip.pcm, nullptr) << "a refused file leaves the clip alone";
            continue;
        }
        EXPECT_EQ(clip.channels, r.channels);
        EXPECT_EQ(clip.rate, r.rate);
        EXPECT_EQ(clip.frames, r.frames);
        const std::string pcm((const char *)clip.pcm, (size_t)clip.frames * clip.channels * 2);
        // The sox output is cut to the clip's length, so the check covers exactly the frames the
        // loader reported.
        EXPECT_EQ(pcm, sox_raw(dir, path).substr(0, pcm.size())) << "the samples sox reads";
        EXPECT_NEAR(wav_duration(path.c_str()), (double)r.frames / r.rate, 1e-9);
        wav_free(&clip);
        EXPECT_EQ(clip.pcm, nullptr);
        EXPECT_EQ(clip.frames, 0u);
    }
    // A null clip must be accepted; the call only has to return.
    wav_free(nullptr);

    // A chunk claiming more bytes than the file holds is refused before the loader allocates them.
    std::string huge = wav_bytes(1, 2, 44100, 16, ramp(8));
    const uint32_t claimed = 0xFFFFF690u;
    // The file ends with the 4-byte data size and 8 bytes of samples, so the size field starts 12
    // bytes before the end. The whole file is 12 + 24 + 8 + 8 = 52 bytes, the figure in the
    // message.
    memcpy(&huge[huge.size() - 12], &claimed, 4);
    const std::string oversized = dir + "/oversized.wav";
    test_write_file(oversized, huge);
    WavClip clip = {};
    std::string refused = test_capture_stderr([&] { EXPECT_EQ(wav_load(oversized.c_str(), &clip), -1); });
    EXPECT_NE(refused.find("music: wav: " + oversized + ": chunk \"data\" of 4294964880 bytes runs past the end of the file (52 bytes)"),
              std::string::npos) << refused;

    // Only regular files are opened: a FIFO would hold the opener until a writer came.
    const std::string fifo = dir + "/fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    refused = test_capture_stderr([&] { EXPECT_EQ(wav_duration(fifo.c_str()), 0.0); });
    EXPECT_NE(refused.find("music: wav: " + fifo + ": not a regular file"), std::string::npos) << refused;
    int start = -1, length = -1;
    EXPECT_EQ(wav_read_smpl_loop(fifo.c_str(), &start, &length), 0);

    // Starting at 1 proves that the 0.0 comes from the call.
    double seconds = 1;
    const std::string missing = dir + "/missing.wav";
    const std::string log = test_capture_stderr([&] { seconds = wav_duration(missing.c_str()); });
    EXPECT_EQ(seconds, 0.0);
    EXPECT_NE(log.find("music: wav: " + missing + ": "), std::string::npos) << log;
}

TEST(Wav, WrittenFilesAndTheirLoops)
{
    const std::string dir = test_make_dir("wav-write");
    std::vector<int16_t> samples(100);
    // The values run from -15000 to 14700, so both signs are written and read back.
    for (int i = 0; i < 100; i++) samples[i] = (int16_t)(i * 300 - 15000);
    const struct { const char *name; int start, length; size_t size; uint32_t riff; } rows[] = {
        {"plain", 0, 0, 244, 236},
        {"looped", 10, 50, 312, 304},
    };
    // The plain file is a 44-byte header and 200 bytes of samples. A loop adds a chunk of 8 + 60
    // bytes, giving 312, and the RIFF size is 8 less than the file in both rows. A length of 0
    // asks for no loop.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir + "/" + r.name + ".wav";
        ASSERT_EQ(wav_write_pcm16(path.c_str(), samples.data(), 100, 22050, r.start, r.length), 0);
        const std::string bytes = test_read_file(path);
        ASSERT_EQ(bytes.size(), r.size);
        uint32_t riff = 0;
        memcpy(&riff, bytes.data() + 4, 4);
        EXPECT_EQ(riff, r.riff);
        EXPECT_EQ(sox_info(dir, path, "-r"), "22050");
        EXPECT_EQ(sox_info(dir, path, "-c"), "1");
        EXPECT_EQ(sox_info(dir, path, "-s"), "100");
        EXPECT_EQ(sox_raw(dir, path), std::string((const char *)samples.data(), 200));
        int start = -1, length = -1;
        EXPECT_EQ(wav_read_smpl_loop(path.c_str(), &start, &length), r.length > 0);
        if (r.length > 0) {
            EXPECT_EQ(start, 10);
            EXPECT_EQ(length, 50);
            uint32_t period = 0, end = 0;
            // The loop chunk sits between fmt and data: its header is at offset 36 and its content
            // at 44. The period is the third word, 8 bytes in, and the loop end the thirteenth, 48
            // bytes in.
            memcpy(&period, bytes.data() + 44 + 8, 4);
            memcpy(&end, bytes.data() + 44 + 48, 4);
            EXPECT_EQ(period, 1000000000u / 22050u);
            // The stored end is the last sample played, not the one after it: 10 + 50 - 1 = 59.
            EXPECT_EQ(end, 59u);
        } else {
            EXPECT_EQ(start, -1) << "no loop leaves the outputs alone";
        }
    }
    // The writer does not create missing folders; it reports failure.
    EXPECT_EQ(wav_write_pcm16((dir + "/no/such/folder.wav").c_str(), samples.data(), 100, 22050, 0, 0), -1);
}

TEST(Wav, LoopChunksReadBack)
{
    const std::string dir = test_make_dir("wav-loop");
    std::string odd_list = "LIST";
    // The size says 5 although 6 bytes follow. A reader that forgets the pad byte would look for
    // the next chunk one byte too early and miss the loop.
    put32(odd_list, 5);
    odd_list += "abcde";
    odd_list += '\0'; // the pad byte
    std::string short_smpl = "smpl";
    put32(short_smpl, 4);
    short_smpl += "wxyz";
    // The end is inclusive, so 4 to 7 is a length of 4 and 2 to 2 a length of 1. An end of
    // 0x80000000 does not fit an int, and 0 to 0x7FFFFFFF fits but its length would be one too
    // large. A chunk too short to hold a loop is passed over, whereas a full one with no loops
    // ends the search even if another follows.
    const struct { const char *name; std::string extra; int found, start, length; } rows[] = {
        {"after-odd-list", odd_list + smpl(1, 4, 7), 1, 4, 4},
        {"zero-loops", smpl(0, 4, 7), 0, 0, 0},
        {"start-above-end", smpl(1, 8, 7), 0, 0, 0},
        {"past-int", smpl(1, 0, 0x80000000u), 0, 0, 0},
        {"whole-int", smpl(1, 0, 0x7FFFFFFFu), 0, 0, 0},
        {"short-smpl-skipped", short_smpl + smpl(1, 2, 2), 1, 2, 1},
        {"first-only", smpl(0, 1, 1) + smpl(1, 2, 3), 0, 0, 0},
        {"none", "", 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir + "/" + r.name + ".wav";
        test_write_file(path, wav_bytes(1, 1, 22050, 16, ramp(20), r.extra));
        int start = -1, length = -1;
        EXPECT_EQ(wav_read_smpl_loop(path.c_str(), &start, &length), r.found);
        // With no loop found both outputs must keep their -1, so a caller can set defaults before
        // the call.
        EXPECT_EQ(start, r.found ? r.start : -1);
        EXPECT_EQ(length, r.found ? r.length : -1);
    }
    test_write_file(dir + "/riff-only", "RIFF\x04\0\0\0AVI ");
    int start = -1, length = -1;
    EXPECT_EQ(wav_read_smpl_loop((dir + "/riff-only").c_str(), &start, &length), 0);
    // A missing file answers 0 just as a file without a loop does, so the return value does not
    // tell the two apart.
    EXPECT_EQ(wav_read_smpl_loop((dir + "/missing").c_str(), &start, &length), 0);
}

} // namespace
