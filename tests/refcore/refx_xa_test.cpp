// RefCore's CD-XA player: the decoder's units and sectors, the pump over in-memory and file
// images (filters, the queue of six buffers, the buffers' sizes, failed reads, the image
// cursor), the gain and its override, the source's set-up, and the interpolated stream heard
// through the loopback capture. OpenAL runs on its loopback device, SDL's audio on its dummy
// driver; the sectors come from the disc writer's own XA encoder.
#include "refcore/refx.h"
#include "refcore/refx_cd.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_xa.h"
#include "tests/support/test_env.h"
#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/xa_encode.h"
#include <AL/al.h>
#include <AL/alext.h>
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds tone sectors in memory, sends them through the decoder and the stream pump, and checks
// OpenAL's own state and the captured sound. An Xa test starts from a restarted sound system,
// installs an image, calls RefX_XA_Play for the start sector and the filters, then RefX_XA_Stream
// to read sectors and queue buffers. RefX_SPU_Tick moves the output on by a number of frames,
// which is what lets played buffers come back. The decoder tests use no fixture, but reset the
// decoder's history first because it is shared between calls.
enum { RAW = 2352 };

// One raw sector of a tone: file, channel, coding (bit 0 stereo, 0x04 18,900 Hz, 0x10 8-bit)
// and the audio bit unless audio is 0.
std::vector<uint8_t> sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding,
                            int audio = 1)
{
    static XaEncoder enc;
    std::vector<int16_t> values(XA_MONO_SAMPLES);
    // One period is 37.8 samples, so a mono sector at 37,800 Hz holds a 1,000 Hz tone with a peak
    // of 8000.
    for (int i = 0; i < XA_MONO_SAMPLES; i++)
        values[i] = (int16_t)lround(8000.0 * sin(2.0 * M_PI * i / 37.8));
    uint8_t data[CD_FORM2_DATA] = {};
    // The encoder is told only the stereo bit. The rate and 8-bit flags reach the subheader alone,
    // which is enough to test how a sector is accepted or skipped.
    xa_encode_sector(&enc, values.data(), coding & 1, data);
    const uint8_t sub[4] = {file, channel, (uint8_t)(audio ? 0x64 : 0x20), coding};
    std::vector<uint8_t> raw(RAW);
    cd_sector_mode2_form2(raw.data(), lba, sub, data);
    return raw;
}

ALint source_int(ALuint src, ALenum what)
{
    // A failed query leaves v unwritten, so the helper then returns 0.
    ALint v = 0;
    alGetSourcei(src, what, &v);
    return v;
}

int queued(void)
{
    RefX_XA_Info info;
    RefX_XA_GetInfo(&info);
    // This count includes buffers that have finished playing but are not yet unqueued, so it drops
    // only when the pump or a stop takes them back.
    return source_int(info.source, AL_BUFFERS_QUEUED);
}

int stream_sector(void)
{
    RefX_XA_Info info;
    RefX_XA_GetInfo(&info);
    return info.stream_sector;
}

class Xa : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Shuts down whatever an earlier test left running, so that the start below is a full one
        // and sees the capture flag. The flag has to be set before RefX_SPUAL_InitSound.
        RefX_SPUAL_ShutdownSound();
        g_RefX_AudioCapture = 1;
        // Gain and override are global state; a negative override means none.
        RefX_XA_SetGainOverride(-1.0f);
        RefX_XA_SetVolume(1.0f);
        // Output is captured around the start only, because SourceSetUp looks for the resampler
        // message printed there.
        testing::internal::CaptureStdout();
        ASSERT_EQ(RefX_SPUAL_InitSound(), 1);
        log_ = testing::internal::GetCapturedStdout();
        RefX_XA_Info info;
        RefX_XA_GetInfo(&info);
        ASSERT_EQ(info.initialised, 1) << log_;
    }
    void TearDown() override
    {
        // Detaches the image before the fixture is destroyed, since image_ owns the bytes.
        RefX_CDFS_Init_Mem(nullptr, 0, 0, 0);
        RefX_SPUAL_ShutdownSound();
    }
    // Joins the sectors into the member image_, so the memory handed over stays valid after this
    // call. A second call replaces the image, and image_ must not be changed in between.
    void image(const std::vector<std::vector<uint8_t>> &sectors)
    {
        image_.clear();
        for (const auto &s : sectors) image_.insert(image_.end(), s.begin(), s.end());
        RefX_CDFS_Init_Mem(image_.data(), image_.size(), 1, RAW);
    }
    std::string log_;
    std::vector<uint8_t> image_;
};

// ---- The decoder ----

TEST(XaDecoder, UnitsByHand)
{
    // The header holds the filter in its high nibble and the shift in its low one. A nibble is
    // signed and scaled by 4096 >> shift: 7 gives 28672 at shift 0 and 7 at shift 12. With filter
    // 1, -8 + 7 * 60/64 = -1.44 gives -1, and 1 - 60/64 = 0.06 gives 0. With filter 2, -32768 +
    // 28672 * 115/64 = 18752; the next value also subtracts 52/64 of the one before the previous,
    // 4096 + 33695 - 23296 = 14495.
    const struct {
        const char *what;
        uint8_t header;
        uint8_t nibbles[3];
        int16_t first[3];
    } cases[] = {
        {"shift 0 filter 0: 7 and -8 at full scale", 0x00, {7, 8, 1}, {28672, -32768, 4096}},
        {"shift 12", 0x0C, {7, 8, 1}, {7, -8, 1}},
        {"filter 1 adds 60/64 of the previous", 0x1C, {7, 8, 1}, {7, -1, 0}},
        {"filter 2 uses both, rounding down", 0x20, {7, 8, 1}, {28672, 18752, 14495}},
        {"filter 2 clamps", 0x20, {7, 7, 7}, {28672, 32767, 32767}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Filters 1 and 2 add in earlier output, so results left by the previous case would shift
        // these values.
        RefX_XA_ResetHistory();
        uint8_t nibbles[28] = {c.nibbles[0], c.nibbles[1], c.nibbles[2]};
        int16_t out[28];
        RefX_XA_DecodeGroup(c.header, nibbles, 0, out);
        for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], c.first[i]) << i;
    }
}

TEST(XaDecoder, ShiftsThirteenToFifteenDecodeAsNine)
{
    uint8_t nibbles[28];
    // 5 is odd, so 16 steps in a row pass through all 16 nibble values, and 28 entries include
    // every one.
    for (int i = 0; i < 28; i++) nibbles[i] = (uint8_t)((i * 5 + 3) & 15);
    for (int filter = 0; filter < 4; filter++) {
        RefX_XA_ResetHistory();
        int16_t want[28];
        // The reference is the same filter at shift 9, decoded from a cleared history just like
        // the runs it is compared with.
        RefX_XA_DecodeGroup((uint8_t)(filter << 4 | 9), nibbles, 1, want);
        for (int shift = 13; shift <= 15; shift++) {
            SCOPED_TRACE(testing::Message() << "filter " << filter << " shift " << shift);
            RefX_XA_ResetHistory();
            int16_t got[28];
            // The return value is the unit's last decoded sample, hence want[27].
            EXPECT_EQ(RefX_XA_DecodeGroup((uint8_t)(filter << 4 | shift), nibbles, 1, got), want[27]);
            EXPECT_EQ(memcmp(got, want, sizeof got), 0);
        }
    }
}

TEST(XaDecoder, SectorsByCoding)
{
    const struct {
        const char *what;
        uint8_t coding;
        int audio, values, stereo, rate;
    } cases[] = {
        {"stereo 37,800 Hz", 0x01, 1, 4032, 1, 37800},
        {"mono 37,800 Hz", 0x00, 1, 4032, 0, 37800},
        {"mono 18,900 Hz", 0x04, 1, 4032, 0, 18900},
        {"stereo 18,900 Hz", 0x05, 1, 4032, 1, 18900},
        {"8-bit", 0x10, 1, 0, -1, -1},
        {"no audio bit", 0x01, 0, 0, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> s = sector(0, 1, 0, c.coding, c.audio);
        int16_t out[XA_SECTOR_VALUES];
        // The -1 values show that a skipped sector returns 0 and leaves both outputs untouched.
        int stereo = -1, rate = -1;
        RefX_XA_ResetHistory();
        EXPECT_EQ(RefX_XA_DecodeSector(s.data(), out, &stereo, &rate), c.values);
        EXPECT_EQ(stereo, c.stereo);
        EXPECT_EQ(rate, c.rate);
    }
}

// ---- The pump ----

TEST_F(Xa, SourceSetUp)
{
    RefX_XA_Info info;
    RefX_XA_GetInfo(&info);
    EXPECT_NE(info.source, 0u);
    for (uint32_t b : info.buffers) EXPECT_NE(b, 0u);
    EXPECT_EQ(source_int(info.source, AL_SOURCE_RELATIVE), AL_TRUE);
    // The direct-channels property belongs to an extension, so it is checked only where the device
    // offers it.
    if (alIsExtensionPresent("AL_SOFT_direct_channels")) {
        EXPECT_EQ(source_int(info.source, AL_DIRECT_CHANNELS_SOFT), AL_TRUE);
    }
    EXPECT_NE(log_.find("[Ref-X] XA: resampler '23rd order Sinc' (index 4)"), std::string::npos)
        << log_;
    // The message only says what was chosen; this reads back what the source really uses.
    EXPECT_EQ(source_int(info.source, AL_SOURCE_RESAMPLER_SOFT), 4);
    EXPECT_EQ(RefX_XA_IsPlaying(), 0);
    EXPECT_EQ(RefX_XA_GetSector(), 0);
}

TEST_F(Xa, ChannelAndFileFilters)
{
    std::vector<std::vector<uint8_t>> s;
    // Even sectors carry channel 0 and odd ones channel 1, all in file 1.
    for (uint32_t i = 0; i < 16; i++) s.push_back(sector(i, 1, (uint8_t)(i & 1), 0x01));
    image(s);
    // The sector count limits sectors passed over, not buffers filled: eight sectors for channel 1
    // use 1, 3, 5 and 7, four buffers, and leave the position at 8. No case reaches the limit of
    // six buffers.
    const struct {
        const char *what;
        int file, channel, sectors, queued, next;
    } cases[] = {
        {"channel 1: one buffer per two sectors", 1, 1, 8, 4, 8},
        {"channel -1: every audio sector", 1, -1, 4, 4, 4},
        {"file -1, channel 0", -1, 0, 7, 4, 7},
        {"another file: nothing", 2, -1, 8, 0, 8},
        {"sectors 0 counts as 8", 1, 0, 0, 4, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Play must also drop what was queued: the second case expects 4 buffers, not 8, although
        // the first left 4 behind.
        RefX_XA_Play(0, c.file, c.channel);
        EXPECT_EQ(RefX_XA_IsPlaying(), 1);
        RefX_XA_Stream(c.sectors);
        EXPECT_EQ(queued(), c.queued);
        EXPECT_EQ(RefX_XA_GetSector(), c.next);
        RefX_XA_Info info;
        RefX_XA_GetInfo(&info);
        // The source starts only once a buffer is queued, so a filter that matches nothing leaves
        // it idle.
        EXPECT_EQ(source_int(info.source, AL_SOURCE_STATE) == AL_PLAYING, c.queued > 0);
    }
    RefX_XA_Stop();
    EXPECT_EQ(RefX_XA_IsPlaying(), 0);
    EXPECT_EQ(queued(), 0) << "stop unqueues every buffer";
    EXPECT_EQ(RefX_XA_GetSector(), 0);
}

TEST_F(Xa, AFullQueueReadsNothingAndKeepsTheImagePosition)
{
    std::vector<std::vector<uint8_t>> s;
    for (uint32_t i = 0; i < 20; i++) s.push_back(sector(i, 1, 0, 0x01));
    image(s);
    // An arbitrary position that the pump must put back or never touch; other readers use the same
    // cursor.
    ASSERT_EQ(RefX_CDFS_Seek(RefX_CD_Image(), 1234, SEEK_SET), 0);
    RefX_XA_Play(0, 1, 0);
    RefX_XA_Stream(8);
    // Eight sectors were allowed, but six buffers are all there are. The position stops at 6, so
    // sector 6 is not read and then lost.
    EXPECT_EQ(queued(), 6);
    EXPECT_EQ(stream_sector(), 6);
    EXPECT_EQ(RefX_CDFS_Tell(RefX_CD_Image()), 1234);
    RefX_XA_Stream(8);
    EXPECT_EQ(stream_sector(), 6) << "no free buffer: no read";
    EXPECT_EQ(RefX_CDFS_Tell(RefX_CD_Image()), 1234);
    // One sector's output played: its buffer comes back and the pump reads one more.
    RefX_SPU_Tick(2352);
    RefX_XA_Stream(8);
    EXPECT_EQ(stream_sector(), 7);
    EXPECT_EQ(queued(), 6);
    EXPECT_EQ(RefX_CDFS_Tell(RefX_CD_Image()), 1234);
}

TEST_F(Xa, QueuedBufferSizes)
{
    // At 37,800 Hz the interpolator makes 7 values from 6: 2016 stereo frames become 2352 and 4032
    // mono values become 4704. At 18,900 Hz nothing is added and OpenAL gets the original rate.
    // Bytes are values times 2.
    const struct {
        const char *what;
        uint8_t coding;
        int bytes, frequency, channels;
    } cases[] = {
        {"stereo 37,800 Hz: 2,352 frames at 44,100 Hz", 0x01, 2352 * 4, 44100, 2},
        {"mono 37,800 Hz: 4,704 samples", 0x00, 4704 * 2, 44100, 1},
        {"mono 18,900 Hz: 4,032 values as they are", 0x04, 4032 * 2, 18900, 1},
        {"stereo 18,900 Hz: 2,016 frames as they are", 0x05, 4032 * 2, 18900, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image({sector(0, 1, 0, c.coding)});
        RefX_XA_Play(0, -1, -1);
        RefX_XA_Stream(1);
        ASSERT_EQ(queued(), 1);
        RefX_XA_Info info;
        RefX_XA_GetInfo(&info);
        // Play leaves all the slots free, so the single sector must take slot 0; the queries below
        // depend on it.
        ASSERT_EQ(info.in_use[0], 1);
        ALint size = 0, freq = 0, chans = 0;
        alGetBufferi(info.buffers[0], AL_SIZE, &size);
        alGetBufferi(info.buffers[0], AL_FREQUENCY, &freq);
        alGetBufferi(info.buffers[0], AL_CHANNELS, &chans);
        EXPECT_EQ(size, c.bytes);
        EXPECT_EQ(freq, c.frequency);
        EXPECT_EQ(chans, c.channels);
        // last_rate keeps the sector's own rate, 37,800 even where the buffer is at 44,100.
        EXPECT_EQ(info.last_channels, c.channels);
        EXPECT_EQ(info.last_rate, c.coding & 4 ? 18900 : 37800);
    }
    // 8-bit sectors and sectors without the audio bit advance without audio.
    image({sector(0, 1, 0, 0x10), sector(1, 1, 0, 0x11), sector(2, 1, 0, 0x01, 0)});
    RefX_XA_Play(0, -1, -1);
    RefX_XA_Stream(3);
    EXPECT_EQ(queued(), 0);
    // The position passes the skipped sectors; a pump that waited on them would never get beyond
    // 0.
    EXPECT_EQ(stream_sector(), 3);
}

TEST_F(Xa, FailedReadsAndNoImage)
{
    image({sector(0, 1, 0, 0x01), sector(1, 1, 0, 0x01)});
    // The image has sectors 0 and 1. Starting at 1 gives one good read, then sector 2 fails and
    // the position stays there.
    RefX_XA_Play(1, -1, -1);
    RefX_XA_Stream(8);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(stream_sector(), 2) << "the image ends: the pump stops there";
    RefX_XA_Stream(8);
    EXPECT_EQ(stream_sector(), 2) << "and tries the same sector again";
    // A negative start is kept as given and every read fails, so neither the queue nor the
    // position moves. The queue is empty because Play dropped the earlier buffer.
    RefX_XA_Play(-5, -1, -1);
    RefX_XA_Stream(8);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(stream_sector(), -5);
    RefX_CDFS_Init_Mem(nullptr, 0, 0, 0);
    RefX_XA_Play(0, -1, -1);
    RefX_XA_Stream(8);
    EXPECT_EQ(stream_sector(), 0) << "no image: nothing";
}

// Over an image file the pump reads at absolute positions: the file cursor the read queue and
// the spooler share does not move.
TEST_F(Xa, FileImageKeepsItsCursor)
{
    const std::string dir = test_make_dir("xa-file");
    std::string bytes;
    for (uint32_t i = 0; i < 4; i++) {
        const std::vector<uint8_t> s = sector(i, 1, 0, 0x01);
        bytes.append((const char *)s.data(), s.size());
    }
    test_write_file(dir + "/x.bin", bytes);
    RefX_CDFS_Init((dir + "/x.bin").c_str(), 1, RAW);
    ASSERT_EQ(OpenBinaryImageFile(), 1);
    ASSERT_EQ(RefX_CDFS_Seek(RefX_CD_Image(), 777, SEEK_SET), 0);
    RefX_XA_Play(1, 1, 0);
    RefX_XA_Stream(8);
    // Sectors 1, 2 and 3 of the four are left after the start, so three buffers are filled before
    // the image ends.
    EXPECT_EQ(queued(), 3);
    EXPECT_EQ(RefX_CDFS_Tell(RefX_CD_Image()), 777);
    RefX_CDFS_Init_Mem(nullptr, 0, 0, 0);
}

TEST_F(Xa, GainAndOverride)
{
    RefX_XA_Info info;
    RefX_XA_GetInfo(&info);
    // Asks OpenAL for the gain, since the heard value can differ from the stored volume while an
    // override is set.
    auto gain = [&] {
        ALfloat g = -1;
        alGetSourcef(info.source, AL_GAIN, &g);
        return g;
    };
    // The steps build on one another. The 0.8 set under override 0 is not heard, but it is stored
    // and takes effect when -1 lifts the override.
    const struct {
        const char *what;
        int override_call;
        float value, heard;
    } steps[] = {
        {"volume", 0, 0.5f, 0.5f},
        {"override 0", 1, 0.0f, 0.0f},
        {"volume during the override", 0, 0.8f, 0.0f},
        {"override 0.25", 1, 0.25f, 0.25f},
        {"override lifted: the stored volume", 1, -1.0f, 0.8f},
        {"volume again", 0, 0.3f, 0.3f},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.override_call) RefX_XA_SetGainOverride(s.value);
        else RefX_XA_SetVolume(s.value);
        EXPECT_FLOAT_EQ(gain(), s.heard);
    }
}

// The demo's music through the pump, the interpolator and the loopback capture: channel 0 is
// 440 Hz on the left and 660 Hz on the right, channel 1 550 Hz on both, never silent.
TEST_F(Xa, DemoMusicHeardThroughTheCapture)
{
    const int groups = 4;
    const std::vector<uint8_t> body = xa_demo_music(groups);
    std::vector<std::vector<uint8_t>> s;
    for (int i = 0; i < groups * XA_MUSIC_INTERLEAVE; i++) {
        std::vector<uint8_t> raw(RAW, 0);
        // The body goes in at offset 16 and the bytes before it stay zero, so playback has to work
        // from the subheader and data alone.
        memcpy(raw.data() + 16, &body[(size_t)i * CD_FORM2_BODY], CD_FORM2_BODY);
        s.push_back(raw);
    }
    image(s);
    const struct { int channel; double left, right; int vbls; } cases[] = {
        {0, 440.0, 660.0, 10}, {1, 550.0, 550.0, 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        // Takes up to one second left in the capture, such as the previous channel's sound, so
        // that it is not counted below.
        std::vector<int16_t> drain(44100 * 2);
        RefX_SPUAL_ReadCapture(drain.data(), 44100);
        RefX_XA_Play(0, 1, c.channel);
        std::vector<int16_t> all;
        std::vector<int16_t> chunk(735 * 2);
        for (int vbl = 0; vbl < c.vbls; vbl++) {
            // A count of 0 stands for eight sectors, so the queue is topped up before each tick.
            RefX_XA_Stream(0);
            RefX_SPU_Tick(735);
            // 735 frames are 44,100 / 60. Reading exactly what the tick produced keeps the
            // recording free of gaps, which would spoil the frequency.
            ASSERT_EQ(RefX_SPUAL_ReadCapture(chunk.data(), 735), 735);
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        for (int side = 0; side < 2; side++) {
            int crossings = 0, first = -1, last = -1, loud = 0, sign = 0;
            for (size_t i = 0; i < all.size() / 2; i++) {
                const int x = all[i * 2 + side];
                if (std::abs(x) > 1000) loud++;
                // Samples near zero keep the last sign, so small ripples around the axis do not
                // count as extra crossings.
                if (std::abs(x) < 200) continue;
                const int now = x > 0 ? 1 : -1;
                // Only rising crossings count, one per period.
                if (sign < 0 && now > 0) {
                    crossings++;
                    if (first < 0) first = (int)i;
                    last = (int)i;
                }
                sign = now;
            }
            // Also protects the division below, which needs two crossings at different positions.
            ASSERT_GT(crossings, 10) << "side " << side;
            // n crossings enclose n - 1 periods: 74 crossings over 7,317 frames give 73 * 44100 /
            // 7317, about 440 Hz.
            const double hz = (crossings - 1) * 44100.0 / (last - first);
            EXPECT_NEAR(hz, side ? c.right : c.left, 5.0) << "side " << side;
            // More than a third of the frames must exceed 1000, so a short burst with the right
            // pitch does not pass.
            EXPECT_GT(loud, (int)(all.size() / 2) / 3) << "side " << side;
        }
    }
}

} // namespace
