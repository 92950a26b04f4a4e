// RefCore's SPU: the ADPCM decoder, SPU RAM transfers, voice uploads and their loop points,
// the play head, the re-upload of playing voices by writes, the envelope tick, the loopback
// capture and the state blobs. OpenAL runs on its loopback device (nothing plays), SDL's audio
// on its dummy driver.
#include "refcore/refx.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_spu_internal.h"
#include <AL/al.h>
#include <AL/alext.h>
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A sample of 16-byte blocks with the given flags bytes (shift 12, filter 0, data d).
std::vector<uint8_t> blocks(const std::vector<uint8_t> &flags, uint8_t d = 0x11)
{
    // Bytes 2 to 15 keep d, two samples each. With shift 12 and filter 0 a nibble decodes to its
    // own value, so the default 0x11 gives 28 samples of 1 per block.
    std::vector<uint8_t> b(flags.size() * 16, d);
    for (size_t i = 0; i < flags.size(); i++) {
        b[i * 16] = 0x0C;
        b[i * 16 + 1] = flags[i];
    }
    return b;
}

// Writes straight into the RAM image, so the transfer address stays where it is and no playing
// voice is uploaded again. Nothing checks the bounds: addr and the length must stay within the
// image.
void put(uint32_t addr, const std::vector<uint8_t> &bytes)
{
    memcpy(RefX_SPU_GetRAM(nullptr) + addr, bytes.data(), bytes.size());
}

// A 1 kHz sine of n blocks in filter 0 with shift 1 (steps of 2048), the last block ending it.
std::vector<uint8_t> sine_blocks(int n)
{
    std::vector<uint8_t> b((size_t)n * 16);
    for (int k = 0; k < n; k++) {
        b[(size_t)k * 16] = 0x01;
        b[(size_t)k * 16 + 1] = k == n - 1 ? 1 : 0;
        for (int i = 0; i < 28; i++) {
            const int t = k * 28 + i;
            // The peak is 14000 / 2048 = 6.8, which rounds to 7, so the wave just fits the signed
            // 4-bit range of -8 to 7.
            int q = (int)lround(14000.0 * sin(2.0 * M_PI * 1000.0 * t / 44100.0) / 2048.0);
            q = q < -8 ? -8 : q > 7 ? 7 : q;
            uint8_t &byte = b[(size_t)k * 16 + 2 + i / 2];
            // The low nibble is the earlier sample. An even sample sets the whole byte, and the
            // odd one after it fills in the high half.
            byte = (uint8_t)(i & 1 ? (byte & 0x0F) | (q & 0xF) << 4 : (q & 0xF));
        }
    }
    return b;
}

ALint source_int(ALuint src, ALenum what)
{
    // A failed OpenAL query leaves its output alone, so v starts at 0 and not at stack garbage.
    ALint v = 0;
    alGetSourcei(src, what, &v);
    return v;
}

// A fresh SPU on the loopback device for every test: zero RAM, no transfer address, new
// sources.
class Spu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RefX_SPUAL_InitSound returns 1 at once when a device is already open, so any device left
        // by an earlier test must be closed first. The capture flag has to be set before the
        // device opens.
        RefX_SPUAL_ShutdownSound();
        g_RefX_AudioCapture = 1;
        // The hook and the mute are global settings; clearing them here keeps one test's choice
        // from changing the uploads of the next.
        RefX_SPU_SetSampleReplacementHook(nullptr);
        RefX_SPU_SetMute(0);
        testing::internal::CaptureStdout();
        ASSERT_EQ(RefX_SPUAL_InitSound(), 1);
        // The start-up log is kept for StartUpLogsAndSources and printed when capture fails to
        // start.
        log_ = testing::internal::GetCapturedStdout();
        ASSERT_EQ(RefX_SPUAL_IsCapturing(), 1) << log_;
    }
    void TearDown() override { RefX_SPUAL_ShutdownSound(); }
    std::string log_;
};

// ---- The decoder ----

// Worked out by hand in single precision: the history keeps the unrounded, unclamped value.
TEST(SpuDecoder, NibblesOfEachFilterKeepTheHistoryUnrounded)
{
    // p1 and p2 are the last two outputs, newest first. Filter 1 adds 0.9375 x p1: nibble 1 on a
    // history of 1.0 gives 1.9375, which is returned as 2 and kept as 1.9375. In the last row 7 x
    // 4096 + 26,880 = 55,552 is returned as 32,767 but kept whole.
    const struct {
        const char *what;
        uint8_t shift_filter;
        int nibble;
        float p1, p2;
        int16_t out;
        float new_p1;
    } cases[] = {
        {"shift 12, +7", 0x0C, 7, 0, 0, 7, 7.0f},
        {"shift 12, nibble 8 is -8", 0x0C, 8, 0, 0, -8, -8.0f},
        {"shift 0 scales by 4096", 0x00, 1, 0, 0, 4096, 4096.0f},
        {"shift 0, nibble 15 is -1", 0x00, 15, 0, 0, -4096, -4096.0f},
        {"shift 13 halves: 1.5 rounds away from zero", 0x0D, 3, 0, 0, 2, 1.5f},
        {"-1.5 rounds away from zero", 0x0D, 13, 0, 0, -2, -1.5f},
        {"filter 1 on a fractional history", 0x1C, 0, 1.5f, 0, 1, 1.40625f},
        {"filter 1", 0x1C, 1, 1.0f, 0, 2, 1.9375f},
        {"filter 2", 0x2C, 0, 1.9375f, 1.0f, 3, 2.6689453125f},
        {"filter 2, larger history", 0x2C, 0, 100.25f, -3.5f, 183, 182.98046875f},
        {"filter 3", 0x3C, 2, 2.6689453125f, 1.9375f, 4, 4.421783447265625f},
        {"filter 4", 0x4C, 15, 0.5f, 0.5f, -1, -0.515625f},
        {"filter 5 decodes as filter 0", 0x5C, 1, 100.0f, 100.0f, 1, 1.0f},
        {"clamped output, unclamped history", 0x10, 7, 28672.0f, 0, 32767, 55552.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        float p1 = c.p1, p2 = c.p2;
        // The call changes both history values in place, so it works on copies. The values are
        // compared exactly, since one rounding more or less would drift over a long sample.
        EXPECT_EQ(RefX_SPU_DecodeNibble(c.shift_filter, c.nibble, &p1, &p2), c.out);
        EXPECT_EQ(p1, c.new_p1);
        // The old newest value moves down to become the older one.
        EXPECT_EQ(p2, c.p1);
    }
}

// Flags per block: bit 0 end, bit 1 repeat, bit 2 loop start. -7 marks an untouched value.
TEST(SpuDecoder, BlockWalkEndsAndLoops)
{
    // In these rows a loop start in block k gives sample k x 28 + 54, but no more than the total.
    // With flags 4, 4, 0, 3 the last start is block 1: 28 + 54 = 82, and 112 - 82 leaves a length
    // of 30. A partial block counts by its data bytes: 20 bytes are one block and two data bytes,
    // 28 + 4 = 32 samples.
    const struct {
        const char *what;
        std::vector<uint8_t> flags;
        int len; // bytes; -1 = all blocks
        int samples, loop_start, loop_length;
    } cases[] = {
        {"one end+repeat block", {3}, -1, 28, 0, 28},
        {"one end+repeat+loop-start block", {7}, -1, 28, 28, 0},
        {"loop start on block 0", {4, 3}, -1, 56, 54, 2},
        {"loop start on block 1", {0, 4, 3}, -1, 84, 82, 2},
        {"the last loop start before the end wins", {4, 4, 0, 3}, -1, 112, 82, 30},
        {"end without repeat leaves the loop alone", {0, 1, 0}, -1, 56, -7, -7},
        {"no end flag: every block", {0, 0, 0}, -1, 84, -7, -7},
        {"a partial block after one", {0, 0}, 18, 28, -7, -7},
        {"two data bytes of a partial block", {0, 0}, 20, 32, -7, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> src = blocks(c.flags);
        const int len = c.len < 0 ? (int)src.size() : c.len;
        std::vector<int16_t> out(src.size() / 16 * 28 + 28);
        int ls = -7, ll = -7;
        // A sample that repeats without a loop-start flag expects a start of 0, so the rows with a
        // loop begin at 0, as RefX_SPU_DecodeSample does. The others keep -7 to show that nothing
        // was written.
        if (c.loop_start != -7) ls = 0;
        const int n = RefX_SPU_DecodeADPCM(src.data(), len, out.data(), &ls, &ll);
        EXPECT_EQ(n, c.samples);
        EXPECT_EQ(ls, c.loop_start);
        EXPECT_EQ(ll, c.loop_length);
    }
}

TEST(SpuDecoder, SampleEndAndDecodeSample)
{
    const std::vector<uint8_t> ended = blocks({0, 0, 1, 0});
    // The result is in bytes and includes the end block: block 2 ends at 3 x 16 = 48. Without an
    // end flag the whole blocks in the given length count.
    EXPECT_EQ(RefX_SPU_FindSampleEnd(ended.data(), (int)ended.size()), 48);
    const std::vector<uint8_t> open = blocks({0, 0, 0, 0});
    EXPECT_EQ(RefX_SPU_FindSampleEnd(open.data(), 50), 48) << "whole blocks only";
    EXPECT_EQ(RefX_SPU_FindSampleEnd(open.data(), 15), 0);
    const std::vector<uint8_t> looped = blocks({4, 3});
    int16_t out[56];
    int ls = -1, ll = -1;
    EXPECT_EQ(RefX_SPU_DecodeSample(looped.data(), 32, out, &ls, &ll), 56);
    EXPECT_EQ(ls, 54);
    EXPECT_EQ(ll, 2);
    // Callers that don't need the loop may pass null for both outputs.
    EXPECT_EQ(RefX_SPU_DecodeSample(looped.data(), 32, out, nullptr, nullptr), 56);
    EXPECT_EQ(RefX_SPU_DecodeSample(ended.data(), 0, out, &ls, &ll), 0);
    EXPECT_EQ(ls, 0) << "both loop values start at 0";
}

// ---- Transfers ----

TEST_F(Spu, TransferAddressBounds)
{
    // The lowest address accepted is 0x1010, and the image's end, 0x200000, is still allowed
    // although no byte can be written there.
    const struct { uint32_t addr; int ok; } cases[] = {
        {0, 0}, {0x100, 0}, {0x100F, 0}, {0x1010, 1}, {0x80000, 1}, {0x200000, 1}, {0x200001, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RefX_SPU_SetTransferAddr(c.addr), c.ok) << std::hex << c.addr;
}

TEST_F(Spu, TransfersOutsideTheImageCopyOnlyWhatIsInside)
{
    // Both transfers return the size asked for even when they copy less, so the bytes must be
    // checked and not the return value.
    uint8_t *ram = RefX_SPU_GetRAM(nullptr);
    uint8_t src[16], dst[16];
    memset(src, 0xAB, sizeof src);
    // Before any transfer address: nothing is copied, a read gives zeros.
    EXPECT_EQ(SpuWrite(src, 16), 16u);
    for (int i = 0; i < 16; i++) ASSERT_EQ(ram[i], 0) << i;
    // The 0x55 filling shows that the read writes its zeros and doesn't just leave the buffer
    // alone.
    memset(dst, 0x55, sizeof dst);
    EXPECT_EQ(SpuRead(dst, 16), 16u);
    for (int i = 0; i < 16; i++) ASSERT_EQ(dst[i], 0) << i;

    // Across the image's end: 8 bytes land, the read's other half is zeros.
    RefX_SPU_SetTransferAddr(0x1FFFF8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SpuWrite(src, 16), 16u);
    const std::string warn = testing::internal::GetCapturedStdout();
    // The warning measures from 0x80000, not from the image's end: 0x1FFFF8 + 16 - 0x80000 =
    // 1,572,872. It doesn't stop the copy; only the end of the image does.
    EXPECT_NE(warn.find("SPU WARNING: SpuWrite exceeded SPU_REALMEMSIZE by 1572872 bytes!"),
              std::string::npos)
        << warn;
    for (int i = 0; i < 8; i++) EXPECT_EQ(ram[0x1FFFF8 + i], 0xAB);
    // The write moved the address on, so it is set again before reading the same place.
    RefX_SPU_SetTransferAddr(0x1FFFF8);
    memset(dst, 0x55, sizeof dst);
    testing::internal::CaptureStdout();
    SpuRead(dst, 16);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 8; i++) EXPECT_EQ(dst[i], 0xAB) << i;
    for (int i = 8; i < 16; i++) EXPECT_EQ(dst[i], 0) << i;

    // Inside: what was written reads back, and the address advances by the length.
    RefX_SPU_SetTransferAddr(0x7FFF0);
    // The first write ends exactly at 0x80000 and gives no warning. The second starts there, warns
    // by 16 bytes and still lands, because the image goes on to 0x200000.
    testing::internal::CaptureStdout();
    SpuWrite(src, 16);
    SpuWrite(src, 16);
    const std::string past = testing::internal::GetCapturedStdout();
    EXPECT_EQ(past.find("by 0 bytes"), std::string::npos) << "the first write ends at 0x80000";
    EXPECT_NE(past.find("SpuWrite exceeded SPU_REALMEMSIZE by 16 bytes!"), std::string::npos)
        << past;
    EXPECT_EQ(ram[0x80000], 0xAB);
}

TEST_F(Spu, AllocatorTopStaysPastTheEnd)
{
    EXPECT_EQ(SpuAllocReset(), 0);
    EXPECT_EQ(SpuAlloc(0x1000), 0);
    // 0x1000 + 0x1FF000 is exactly 0x200000, which still fits.
    EXPECT_EQ(SpuAlloc(0x1FF000), 0x1000);
    // A refused request still moves the top. That is why even a request for 0 bytes fails
    // afterwards, until the allocator is reset or cleared.
    EXPECT_EQ(SpuAlloc(1), -1) << "crosses 0x200000";
    EXPECT_EQ(SpuAlloc(0), -1) << "the top stays past the end until a reset";
    SpuAllocClear();
    EXPECT_EQ(SpuAlloc(16), 0);
}

// ---- Uploads ----

struct LoopCase {
    const char *what;
    std::vector<uint8_t> flags;
    int loop_block; // loop address = start + 16 x this
    int samples, looping, point_lo, point_hi; // points {0, samples}: the whole buffer
};

TEST_F(Spu, UploadLoopPoints)
{
    // Flags 4 on block 2 and 3 on block 5 put the loop start at 2 x 28 + 54 = 110 of 168 samples.
    // When the points can't be used, a repeating sample loops over the whole buffer.
    const LoopCase cases[] = {
        {"one end+repeat block loops the whole buffer", {3}, 0, 28, 1, 0, 28},
        {"end+repeat+loop-start has length 0: no loop", {7}, 0, 28, 0, 0, 28},
        {"loop start on block 0: 54 is not above 54", {4, 3}, 0, 56, 1, 0, 56},
        {"loop points inside the sample", {0, 0, 4, 0, 0, 3}, 0, 168, 1, 110, 168},
        {"loop points past the end: the whole buffer", {0, 0, 4, 0, 0, 3}, 1, 168, 1, 0, 168},
        {"no repeat: no loop", {0, 1}, 0, 56, 0, 0, 56},
    };
    SpuVoice *v = RefX_SPU_GetVoice(0);
    ASSERT_NE(v->al_source, 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(0x2000, blocks(c.flags));
        v->attributes.addr = 0x2000;
        v->attributes.loop_addr = 0x2000 + 16 * c.loop_block;
        // Every row uses the same voice, so each upload must also undo the looping and loop points
        // the row before it left.
        EXPECT_EQ(RefX_SPUAL_UploadVoice(v, 0), c.samples);
        EXPECT_EQ(source_int(v->al_source, AL_LOOPING), c.looping);
        EXPECT_EQ(source_int(v->al_source, AL_BUFFER), (ALint)v->al_buffer);
        // The -1 values can't be a valid result, so a query that fails shows up as a mismatch.
        ALint points[2] = {-1, -1}, size = 0;
        alGetBufferiv(v->al_buffer, AL_LOOP_POINTS_SOFT, points);
        alGetBufferi(v->al_buffer, AL_SIZE, &size);
        // The buffer is mono 16 bit, two bytes to a sample.
        EXPECT_EQ(size, c.samples * 2);
        EXPECT_EQ(points[0], c.point_lo);
        EXPECT_EQ(points[1], c.point_hi);
        EXPECT_EQ(v->replaced, 0u);
    }
}

TEST_F(Spu, UploadScanLimits)
{
    SpuVoice *v = RefX_SPU_GetVoice(1);
    v->attributes.addr = 0x1010; // zeroed RAM: no end flag below 0x80000
    // The scan stops at 0x80000 when it meets no end flag: 0x7EFF0 bytes are 32,511 whole blocks,
    // or 910,308 samples.
    EXPECT_EQ(RefX_SPUAL_UploadVoice(v, 0), (0x80000 - 0x1010) / 16 * 28);
    v->attributes.addr = 0x7FFF8; // not one whole block below 0x80000
    EXPECT_EQ(RefX_SPUAL_UploadVoice(v, 0), 0);
    v->attributes.addr = 0x80000;
    EXPECT_EQ(RefX_SPUAL_UploadVoice(v, 0), 0);
    // Without a source the same decisions give the same count.
    put(0x3000, blocks({0, 0, 1}));
    const uint32_t src = v->al_source;
    // The source is only hidden for this check and put back afterwards, since the shutdown has to
    // find it in the voice to clean it up.
    v->al_source = 0;
    v->attributes.addr = 0x3000;
    EXPECT_EQ(RefX_SPUAL_UploadVoice(v, 0), 84);
    v->al_source = src;
}

// Both sides of one offer: the first fields record what the hook was told, while pcm and the
// fields after it are what it hands back.
struct Offer {
    int calls, voice, samples, has_loop, released;
    uint32_t addr;
    int16_t pcm[200];
    int count, loop_start, loop_length, unity;
};
// Global because the hook is a plain function with no argument for a test's own data. The samples
// it returns point in here, so they outlive the call.
Offer g_offer;

int offer_hook(int voice, uint32_t addr, int samples, int has_loop, RefX_SampleReplacement *r)
{
    g_offer.calls++;
    g_offer.voice = voice, g_offer.addr = addr, g_offer.samples = samples;
    g_offer.has_loop = has_loop;
    r->samples = g_offer.pcm;
    r->count = g_offer.count;
    r->rate = 44100;
    r->loop_start = g_offer.loop_start;
    r->loop_length = g_offer.loop_length;
    r->unity_pitch = g_offer.unity;
    // A lambda without captures converts to a C function pointer. It only counts, as the samples
    // are not heap memory.
    r->release = [](RefX_SampleReplacement *) { g_offer.released++; };
    // Returning 1 accepts the offer, so the upload uses the replacement instead of the decoded
    // sample.
    return 1;
}

TEST_F(Spu, ReplacementLoopsWithItsOwnPointsOnlyWhenTheyFit)
{
    // The sample in RAM has 56 samples. A loop of 50 + 100 fits in 200 samples, but 150 + 100 does
    // not and becomes 0 to 200. longer is 1 only for a replacement that doesn't loop and has more
    // than 56 samples.
    const struct {
        const char *what;
        std::vector<uint8_t> flags;
        int count, loop_start, loop_length;
        int looping, lo, hi;
        uint32_t longer;
    } cases[] = {
        {"fitting points", {0, 3}, 200, 50, 100, 1, 50, 150, 0},
        {"points past the end: the whole replacement", {0, 3}, 200, 150, 100, 1, 0, 200, 0},
        {"a non-looping sample outlasted", {0, 1}, 200, 0, 0, 0, 0, 200, 1},
        {"a non-looping sample not outlasted", {0, 1}, 56, 0, 0, 0, 0, 56, 0},
    };
    SpuVoice *v = RefX_SPU_GetVoice(5);
    RefX_SPU_SetSampleReplacementHook(offer_hook);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new offer for each row sets the call and release counts back to 0, so each row must
        // show exactly one of both.
        g_offer = Offer{};
        g_offer.count = c.count, g_offer.loop_start = c.loop_start;
        g_offer.loop_length = c.loop_length;
        put(0x4000, blocks(c.flags));
        v->attributes.addr = v->attributes.loop_addr = 0x4000;
        // Pitch 4096 is normal speed, so 2048 gives an OpenAL pitch of 0.5.
        v->attributes.pitch = 2048;
        EXPECT_EQ(RefX_SPUAL_UploadVoice(v, 0), c.count);
        EXPECT_EQ(g_offer.calls, 1);
        EXPECT_EQ(g_offer.voice, 5);
        EXPECT_EQ(g_offer.addr, 0x4000u);
        EXPECT_EQ(g_offer.samples, 56);
        EXPECT_EQ(g_offer.released, 1);
        EXPECT_EQ(v->replaced, 1u);
        EXPECT_EQ(v->replaced_longer, c.longer);
        EXPECT_EQ(source_int(v->al_source, AL_LOOPING), c.looping);
        ALint points[2] = {-1, -1};
        alGetBufferiv(v->al_buffer, AL_LOOP_POINTS_SOFT, points);
        EXPECT_EQ(points[0], c.lo);
        EXPECT_EQ(points[1], c.hi);
        ALfloat pitch = 0;
        alGetSourcef(v->al_source, AL_PITCH, &pitch);
        EXPECT_FLOAT_EQ(pitch, 0.5f);
    }
    // Flags bit 0 keeps the sample from the hook.
    g_offer = Offer{};
    // The hook is still installed here. The upload falls back to the 56 decoded samples and clears
    // the replaced mark left by the last row.
    EXPECT_EQ(RefX_SPUAL_UploadVoice(v, 1), 56);
    EXPECT_EQ(g_offer.calls, 0);
    EXPECT_EQ(v->replaced, 0u);
}

// ---- Where a voice plays ----

TEST_F(Spu, PlayHeadLookup)
{
    // Ten blocks: block 4 starts the loop, block 9 ends and repeats.
    std::vector<uint8_t> f(10, 0);
    // The loop is blocks 4 to 9, 168 samples, and the sample ends at 280. Position 400 is 120
    // samples past the end: 4 blocks and 8 samples into the loop, which is block 8 at 0x5080,
    // sample 8. A thousand more loops of 168 change nothing.
    f[4] = 4, f[9] = 3;
    put(0x5000, blocks(f));
    put(0x6000, blocks({0, 0, 1}));
    // The last block below 0x80000 has no end flag, so the search runs off sample RAM and gives
    // -1.
    put(0x7FFF0, blocks({0}));
    const struct {
        const char *what;
        uint32_t start;
        uint64_t position;
        int result;
        uint32_t block, sample, loop;
    } cases[] = {
        {"the start", 0x5000, 0, 1, 0x5000, 0, 0x5000},
        {"sample 27 of block 0", 0x5000, 27 * 4096 + 4095, 1, 0x5000, 27, 0x5000},
        {"past a repeating end lands inside the loop", 0x5000, 400ull * 4096, 1, 0x5080, 8, 0x5040},
        {"far past it too", 0x5000, (400ull + 6 * 28 * 1000) * 4096, 1, 0x5080, 8, 0x5040},
        {"past a non-repeating end", 0x6000, 84ull * 4096, 0, 0, 0, 0},
        {"off the end of sample RAM", 0x7FFF0, 28ull * 4096, -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is not reset between rows, so only its growth is compared: 1 for a search
        // that ran off the end, otherwise 0.
        const int before = RefX_SPU_GetHeadBoundBreaks();
        uint32_t block = 0, sample = 0, loop = 0;
        EXPECT_EQ(RefX_SPU_FindPlayHead(c.start, c.start, c.position, &block, &sample, &loop),
                  c.result);
        EXPECT_EQ(RefX_SPU_GetHeadBoundBreaks() - before, c.result < 0 ? 1 : 0);
        // Only a result of 1 has a place to check; for an ended or failed search the outputs are
        // not looked at.
        if (c.result != 1) continue;
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(sample, c.sample);
        EXPECT_EQ(loop, c.loop);
    }
}

TEST_F(Spu, RemainingLengthAndRanges)
{
    put(0x6000, blocks({0, 0, 0, 1}));
    put(0x6100, blocks({0, 3}));
    SpuVoice *v = RefX_SPU_GetVoice(2);
    // Positions count 4096 to a sample, and remaining is in output samples. From sample 38 of 112
    // there are 74 left at pitch 4096. Less than one output sample, or a position past the end,
    // still gives 1, so the next ticked sample ends the voice; -1 means it never ends by length.
    const struct {
        const char *what;
        uint32_t start, loop;
        uint16_t pitch;
        uint64_t position;
        int32_t remaining;
    } cases[] = {
        {"112 samples at pitch 4096", 0x6000, 0x6000, 4096, 0, 112},
        {"twice as fast", 0x6000, 0x6000, 8192, 0, 56},
        {"from block 1, sample 10", 0x6000, 0x6000, 4096, 38ull * 4096, 74},
        {"pitch 0 never ends", 0x6000, 0x6000, 0, 0, -1},
        {"a repeating end never ends", 0x6100, 0x6100, 4096, 0, -1},
        {"under one output sample left", 0x6000, 0x6000, 0x3FFF, 111ull * 4096, 1},
        {"ended: the next sample", 0x6000, 0x6000, 4096, 200ull * 4096, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        v->attributes.addr = c.start, v->attributes.loop_addr = c.loop;
        // The 12345 is no valid answer for any row, so an update that left the field alone would
        // show.
        v->attributes.pitch = c.pitch, v->position = c.position, v->remaining = 12345;
        RefX_SPU_UpdateRemaining(v);
        EXPECT_EQ(v->remaining, c.remaining);
    }
    int cont = -1;
    // The span is in bytes up to and including the end block, four blocks being 64, and cont tells
    // whether that block repeats.
    EXPECT_EQ(RefX_SPU_SampleSpan(0x6000, &cont), 64u);
    EXPECT_EQ(cont, 0);
    EXPECT_EQ(RefX_SPU_SampleSpan(0x6100, &cont), 32u);
    EXPECT_EQ(cont, 1);
    EXPECT_EQ(RefX_SPU_SampleSpan(0x80000, &cont), 0u);
    // A looping sample whose loop lies elsewhere covers both.
    put(0x6200, blocks({0, 3}));
    // The range runs from the lower start to the higher end, with the gap between them: 0x6200
    // plus two blocks is 0x6220. A write anywhere in it counts as touching the voice.
    v->attributes.addr = 0x6100, v->attributes.loop_addr = 0x6200, v->position = 0;
    RefX_SPU_UpdateVoiceRange(v);
    EXPECT_EQ(v->range_start, 0x6100u);
    EXPECT_EQ(v->range_end, 0x6220u);
    // The loop address still points to 0x6200, but this sample ends without repeating and never
    // gets there.
    v->attributes.addr = 0x6000;
    RefX_SPU_UpdateVoiceRange(v);
    EXPECT_EQ(v->range_end, 0x6040u) << "an ending sample covers only itself";
}

// ---- Writes over playing voices ----

TEST_F(Spu, WriteOverAPausedVoiceReuploadsItPaused)
{
    put(0x8000, sine_blocks(100));
    SpuVoice *v = RefX_SPU_GetVoice(3);
    v->attributes.addr = v->attributes.loop_addr = 0x8000;
    v->attributes.pitch = 4096;
    // Any phase but 0 means the voice is on. The range must be set as well, since a write finds
    // the voices it touches by it.
    v->adsr_phase = 3;
    RefX_SPU_UpdateVoiceRange(v);
    ASSERT_EQ(RefX_SPUAL_UploadVoice(v, 0), 2800);
    alSourcePlay(v->al_source);
    // The loopback device only moves when the tick renders, so the offset stays at 1000 until the
    // write.
    alSourcei(v->al_source, AL_SAMPLE_OFFSET, 1000);
    alSourcePause(v->al_source);
    const int before = RefX_SPU_GetResyncCount();
    RefX_SPU_SetTransferAddr(0x8000 + 160);
    const std::vector<uint8_t> fresh = sine_blocks(1);
    std::vector<uint8_t> mid(fresh.begin(), fresh.end());
    // sine_blocks(1) marks its only block as the end. Left set in block 10, the flag would cut the
    // sample to 308 samples, and the paused offset of 1000 would no longer exist.
    mid[1] = 0;
    SpuWrite(mid.data(), (uint32_t)mid.size());
    EXPECT_EQ(RefX_SPU_GetResyncCount() - before, 1);
    // The mask has one bit per voice and covers only the last write.
    EXPECT_EQ(RefX_SPU_GetLastResyncMask(), 1u << 3);
    EXPECT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PAUSED);
    EXPECT_NEAR(source_int(v->al_source, AL_SAMPLE_OFFSET), 1000, 1);
    // A write elsewhere touches no voice and clears the mask.
    RefX_SPU_SetTransferAddr(0x20000);
    // The voice covers 0x8000 to 0x8640, so 0x20000 lies outside it. The mask is cleared even so,
    // while the running count stays.
    SpuWrite(mid.data(), 16);
    EXPECT_EQ(RefX_SPU_GetLastResyncMask(), 0u);
    EXPECT_EQ(RefX_SPU_GetResyncCount() - before, 1);
}

TEST_F(Spu, WriteOverAReplacedVoiceOnlyCounts)
{
    put(0x9000, blocks({0, 1}));
    SpuVoice *v = RefX_SPU_GetVoice(4);
    v->attributes.addr = v->attributes.loop_addr = 0x9000;
    v->attributes.pitch = 4096;
    v->adsr_phase = 1;
    RefX_SPU_UpdateVoiceRange(v);
    g_offer = Offer{};
    g_offer.count = 200;
    RefX_SPU_SetSampleReplacementHook(offer_hook);
    ASSERT_EQ(RefX_SPUAL_UploadVoice(v, 0), 200);
    alSourcePlay(v->al_source);
    const int before = RefX_SPU_GetResyncCount();
    RefX_SPU_SetTransferAddr(0x9000);
    const std::vector<uint8_t> b = blocks({0, 1}, 0x22);
    // Same flags but other data: an ordinary voice would be uploaded again here. A replaced one no
    // longer depends on RAM, so the write is counted and marked but the hook is not asked again.
    SpuWrite(b.data(), (uint32_t)b.size());
    EXPECT_EQ(RefX_SPU_GetResyncCount() - before, 1);
    EXPECT_EQ(RefX_SPU_GetLastResyncMask(), 1u << 4);
    EXPECT_EQ(g_offer.calls, 1) << "no second upload";
    ALint size = 0;
    alGetBufferi(v->al_buffer, AL_SIZE, &size);
    EXPECT_EQ(size, 400) << "the replacement stays";
    EXPECT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
}

// ---- The tick ----

TEST_F(Spu, TickRunsPositionLengthAndEnvelope)
{
    SpuVoice *v = RefX_SPU_GetVoice(6);
    // A non-repeating sample ends by length: the voice turns off.
    v->attributes.pitch = 4096;
    v->adsr_phase = 3;
    // Three output samples are left, so the voice turns off in the third of ten steps and its
    // position stops at 3 x 4096. The zero increment keeps the envelope from ending it first.
    v->remaining = 3;
    v->env_increment = 0;
    RefX_SPU_Tick(10);
    EXPECT_EQ(v->adsr_phase, 0);
    EXPECT_EQ(v->position, 3u * 4096) << "it stops ticking once ended";

    // A linear release at rate 0 drops 8 << 11 a sample, then the voice is off.
    v->attributes.pitch = 0;
    // Phase 4 is the release. The remaining length of -1 leaves the envelope as the only thing
    // that can end the voice.
    v->adsr_phase = 4;
    v->env_level = 0x7FFF;
    v->remaining = -1;
    v->env_target = 0;
    RefX_SPU_EnvelopeReset(v, 0, 0x7C, 1, 0);
    RefX_SPU_Tick(1);
    // 32,767 - 16,384 leaves 16,383. The second step would go below 0, so the voice turns off and
    // its envelope is set back to the rising rate 0, increment 0x8000 and step 7 << 11.
    EXPECT_EQ(v->env_level, 0x7FFF - (8 << 11));
    EXPECT_EQ(v->adsr_phase, 4);
    RefX_SPU_Tick(1);
    EXPECT_EQ(v->adsr_phase, 0);
    EXPECT_EQ(v->env_increment, 0x8000);
    EXPECT_EQ(v->env_step, 0x3800);

    // With a sustain level of 15 the decay target is 0x7FFF: decay ends on its first tick.
    v->adsr1 = 0x000F;
    v->adsr_phase = 2;
    v->env_level = 0x7FFF;
    // The level already stands at the target, so the tick moves straight on to phase 3.
    v->env_target = 0x7FFF;
    RefX_SPU_EnvelopeReset(v, 0, 0x7C, 1, 1);
    RefX_SPU_Tick(1);
    EXPECT_EQ(v->adsr_phase, 3);
}

TEST_F(Spu, EnvelopeRates)
{
    // The step is 7 minus the rate's low two bits, or -8 plus them when decreasing. Below rate 44
    // it is shifted left by 11 - rate / 4: rate 43 gives 4 << 1. From 48 on the increment halves
    // every four rates instead, but stays at least 1. A rate with all the mask's bits set gets 0
    // and never steps.
    const struct {
        int rate, mask, decreasing;
        uint16_t increment;
        int16_t step;
    } cases[] = {
        {0, 0x7F, 0, 0x8000, 7 << 11},  {0, 0x7C, 1, 0x8000, -8 << 11},
        {43, 0x7F, 0, 0x8000, 4 << 1},  {44, 0x7F, 0, 0x8000, 7},
        {48, 0x7F, 0, 0x4000, 7},       {52, 0x7F, 0, 0x2000, 7},
        {0x7E, 0x7F, 1, 1, -6},         {0x7F, 0x7F, 0, 0, 4},
        {0x7C, 0x7C, 1, 0, -8},
    };
    SpuVoice v{};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        RefX_SPU_EnvelopeReset(&v, c.rate, c.mask, c.decreasing, 0);
        EXPECT_EQ(v.env_increment, c.increment);
        EXPECT_EQ(v.env_step, c.step);
    }
}

// ---- Capture ----

int g_render_calls;
std::vector<int> g_render_sizes;
// Runs on over all render calls of a test, so a lost or repeated frame shows as a jump.
uint32_t g_sequence;
LPALCRENDERSAMPLESSOFT g_real_render;

// Renders through the real device, then numbers the frames so the ring's order shows.
void ALC_APIENTRY numbered_render(ALCdevice *d, ALCvoid *buf, ALCsizei frames)
{
    // The real device must still render so that its sources move on; only its output is then
    // overwritten.
    g_real_render(d, buf, frames);
    g_render_calls++;
    g_render_sizes.push_back(frames);
    int16_t *p = (int16_t *)buf;
    for (int i = 0; i < frames; i++, g_sequence++) {
        // The left sample holds the low 15 bits and the right one the rest, so neither goes
        // negative: frame 40,000 is stored as 7,232 and 1.
        p[i * 2] = (int16_t)(g_sequence & 0x7FFF);
        p[i * 2 + 1] = (int16_t)(g_sequence >> 15);
    }
}

class SpuCapture : public Spu {
protected:
    void SetUp() override
    {
        Spu::SetUp();
        g_real_render = g_RefX_SPU.render_samples;
        // Swapped in only after the base SetUp has opened the device. TearDown puts the real
        // function back before the device closes.
        g_RefX_SPU.render_samples = numbered_render;
        g_render_calls = 0, g_render_sizes.clear(), g_sequence = 0;
        RefX_SPUAL_ResetCaptureStats();
    }
    void TearDown() override
    {
        g_RefX_SPU.render_samples = g_real_render;
        Spu::TearDown();
    }
};

TEST_F(SpuCapture, TicksRenderInChunksOf2048)
{
    // One tick renders at most 2,048 frames at a time: 735 x 3 = 2,205 becomes 2,048 and 157. A
    // zero or negative count renders nothing and adds nothing to the totals.
    const struct { int frames; std::vector<int> chunks; } cases[] = {
        {735 * 2, {1470}}, {735 * 3, {2048, 157}}, {2048, {2048}}, {0, {}}, {-5, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frames);
        g_render_sizes.clear();
        uint64_t before = 0, after = 0;
        RefX_SPUAL_GetCaptureStats(&before, nullptr);
        RefX_SPU_Tick(c.frames);
        RefX_SPUAL_GetCaptureStats(&after, nullptr);
        EXPECT_EQ(g_render_sizes, c.chunks);
        EXPECT_EQ(after - before, (uint64_t)(c.frames > 0 ? c.frames : 0));
        std::vector<int16_t> out(44100 * 2);
        // The read also empties the ring, so the next row gets only its own frames.
        EXPECT_EQ(RefX_SPUAL_ReadCapture(out.data(), 44100), c.frames > 0 ? c.frames : 0);
    }
}

TEST_F(SpuCapture, AFullRingKeepsTheNewestSecond)
{
    for (int vbl = 0; vbl < 120; vbl++) RefX_SPU_Tick(735); // two seconds, never drained
    uint64_t rendered = 0, dropped = 0;
    RefX_SPUAL_GetCaptureStats(&rendered, &dropped);
    EXPECT_EQ(rendered, 88200u);
    EXPECT_EQ(dropped, 88200u - 44100u);
    std::vector<int16_t> out(50000 * 2);
    // More frames are asked for than the ring's 44,100, so the read must stop at what is there.
    // The oldest frame left is number 44,100, because the ring overwrites from the old end.
    ASSERT_EQ(RefX_SPUAL_ReadCapture(out.data(), 50000), 44100);
    for (int i = 0; i < 44100; i += 4409) {
        const uint32_t seq = (uint32_t)out[i * 2] | (uint32_t)out[i * 2 + 1] << 15;
        EXPECT_EQ(seq, 44100u + (uint32_t)i) << i;
    }
    EXPECT_EQ(RefX_SPUAL_ReadCapture(out.data(), 10), 0) << "drained";
    EXPECT_EQ(RefX_SPUAL_ReadCapture(nullptr, 10), 0);
}

// The decoder's output through a voice source, rendered by the tick: a 1 kHz tone of the
// sample's length. OpenAL Soft dithers 16-bit output, so |x| <= 2 is silence.
TEST_F(Spu, LoopbackHearsTheDecodedSample)
{
    // The 30 ticks below render 22,050 frames, twice the tone's length, so its end falls well
    // inside the recording and can be measured.
    const int blocks_n = 394; // 11,032 samples: 0.25 s
    put(0x10000, sine_blocks(blocks_n));
    SpuVoice *v = RefX_SPU_GetVoice(0);
    v->attributes.addr = v->attributes.loop_addr = 0x10000;
    v->attributes.pitch = 4096;
    ASSERT_EQ(RefX_SPUAL_UploadVoice(v, 0), blocks_n * 28);
    alSourcef(v->al_source, AL_PITCH, 1.0f);
    alSourcePlay(v->al_source);
    std::vector<int16_t> all;
    std::vector<int16_t> chunk(735 * 2);
    for (int vbl = 0; vbl < 30; vbl++) {
        RefX_SPU_Tick(735);
        const int n = RefX_SPUAL_ReadCapture(chunk.data(), 735);
        ASSERT_EQ(n, 735);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    int first = -1, last = -1, crossings = 0, first_cross = -1, last_cross = -1, armed = 0;
    const int frames = (int)all.size() / 2;
    for (int i = 0; i < frames; i++) {
        const int l = all[i * 2], r = all[i * 2 + 1];
        if (std::abs(l) > 2 || std::abs(r) > 2) {
            if (first < 0) first = i;
            last = i;
        }
        // Rising zero crossings, armed by each trough.
        if (l < -1000) armed = 1;
        if (armed && l >= 0) {
            armed = 0;
            crossings++;
            if (first_cross < 0) first_cross = i;
            last_cross = i;
        }
    }
    ASSERT_GE(first, 0) << "silence";
    EXPECT_NEAR(last - first + 1, blocks_n * 28, 64);
    ASSERT_GT(crossings, 100);
    // The first and last crossing enclose one period fewer than there are crossings.
    const double hz = (crossings - 1) * 44100.0 / (last_cross - first_cross);
    EXPECT_NEAR(hz, 1000.0, 10.0);
}

// An unpaced run renders far faster than SDL plays: the live monitor's queue stays near a
// quarter of a second instead of growing with every tick.
TEST_F(Spu, MonitorQueueStaysShort)
{
    ASSERT_NE(g_RefX_SPU.monitor, 0u) << "SDL's dummy driver gives a monitor device";
    // 300 ticks are 220,500 frames, or 882,000 bytes at 4 bytes to a frame. The limit is 44,100
    // bytes, a quarter of a second, plus one chunk of 2,048 frames.
    for (int vbl = 0; vbl < 300; vbl++) RefX_SPU_Tick(735); // five seconds at once
    const Uint32 queued = SDL_GetQueuedAudioSize(g_RefX_SPU.monitor);
    EXPECT_LE(queued, 44100u + 2048u * 4) << "bytes waiting";
    // The queue must not be empty either, or a monitor that is never fed would pass.
    EXPECT_GT(queued, 0u);
}

// ---- State blobs ----

TEST_F(Spu, StateBlobRoundTripsAndRefusesBadBlobs)
{
    // Nearly every field gets a value that depends on the voice number, so a swapped field or a
    // shifted voice shows up. The position goes beyond 32 bits to catch a cut to 32.
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        SpuVoice *v = RefX_SPU_GetVoice(i);
        v->attributes.volume_left = (int16_t)(i * 100);
        v->attributes.pitch = (uint16_t)(0x1000 + i);
        v->attributes.addr = 0x1000u * (uint32_t)i;
        v->keyed = (uint32_t)(i & 1);
        v->adsr1 = (uint16_t)(0x8000 | i), v->adsr2 = (uint16_t)(0x4000 | i);
        v->env_level = (int16_t)(-i), v->env_target = (int16_t)(i * 3);
        v->env_counter = i * 7, v->env_increment = (uint16_t)(i + 9);
        v->env_step = (int16_t)(-i * 5), v->env_rate = (uint8_t)(i * 5);
        v->env_decreasing = 1, v->env_exponential = (uint8_t)(i & 1);
        v->remaining = -i, v->position = 0x123456789ull * (uint64_t)i;
    }
    RefX_SPU_SetTransferAddr(0x4321);
    SpuAllocReset();
    SpuAlloc(0x5000);
    SpuStateBlob a, b;
    ASSERT_EQ(RefX_SPU_SaveState(&a, sizeof a), 0);
    EXPECT_EQ(a.transfer_offset, 0x4321u);
    EXPECT_EQ(a.allocator_top, 0x5000u);
    EXPECT_EQ(a.voices[7].position, 0x123456789ull * 7);
    EXPECT_EQ(a.voices[3].env_step, -15);
    // The padding must be written as zeros, because whole blobs are compared byte by byte below.
    EXPECT_EQ(a.voices[2].zero[0] | a.voices[2].zero[1] | a.voices[2].zero[2], 0);

    // Scramble, then load the first blob back: the same bytes come out again.
    SpuStateBlob scrambled = a;
    // RefX_SPU_SetTransferAddr would refuse 0x10, but a blob may hold any offset up to the image's
    // end.
    scrambled.transfer_offset = 0x10;
    for (auto &v : scrambled.voices) v.position ^= 0xFFFF, v.env_level = 77;
    ASSERT_EQ(RefX_SPU_LoadStateEx(&scrambled, sizeof scrambled, 1), 0);
    ASSERT_EQ(RefX_SPU_LoadStateEx(&a, sizeof a, 1), 0);
    ASSERT_EQ(RefX_SPU_SaveState(&b, sizeof b), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);

    // A null spoil leaves the blob good, so only the size is wrong. The other rows come in pairs
    // around a limit: the last good value and the first bad one.
    const struct {
        const char *what;
        void (*spoil)(SpuStateBlob *);
        int size, result;
    } cases[] = {
        {"one byte short", nullptr, 2503, -1},
        {"one byte long", nullptr, 2505, -1},
        {"empty", nullptr, 0, -1},
        {"transfer offset past the image", [](SpuStateBlob *s) { s->transfer_offset = 0x200001; },
         2504, -1},
        {"transfer offset at the image's end", [](SpuStateBlob *s) { s->transfer_offset = 0x200000; },
         2504, 0},
        {"phase 5", [](SpuStateBlob *s) { s->voices[9].adsr_phase = 5; }, 2504, -1},
        {"phase 4", [](SpuStateBlob *s) { s->voices[9].adsr_phase = 4; }, 2504, 0},
        {"rate 128", [](SpuStateBlob *s) { s->voices[23].env_rate = 128; }, 2504, -1},
        {"rate 127", [](SpuStateBlob *s) { s->voices[23].env_rate = 127; }, 2504, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than any size tried, so the row that is one byte long still stays inside the
        // buffer.
        std::vector<uint8_t> buf(2600, 0);
        SpuStateBlob bad = a;
        if (c.spoil) c.spoil(&bad);
        memcpy(buf.data(), &bad, sizeof bad);
        testing::internal::CaptureStdout();
        // The check alone and the load must decide alike, since the check is there to ask
        // beforehand without changing anything.
        const int checked = RefX_SPU_CheckState(buf.data(), c.size);
        const int loaded = RefX_SPU_LoadStateEx(buf.data(), c.size, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(checked, c.result);
        EXPECT_EQ(loaded, c.result);
        if (c.result) {
            EXPECT_NE(out.find("SPU state refused"), std::string::npos) << out;
            ASSERT_EQ(RefX_SPU_SaveState(&b, sizeof b), 0);
            EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "a refused blob changes nothing";
        }
        EXPECT_EQ(RefX_SPU_SaveState(buf.data(), c.size), c.size == 2504 ? 0 : -1);
        // The rows that load successfully leave their spoiled value in the SPU, so the good state
        // is put back before the next row.
        ASSERT_EQ(RefX_SPU_LoadStateEx(&a, sizeof a, 1), 0);
    }
    EXPECT_EQ(RefX_SPU_SaveState(nullptr, 2504), -1);
    EXPECT_EQ(RefX_SPU_LoadState(nullptr, 2504), -1);
    EXPECT_EQ(RefX_SPU_StateSize(), 2504);
}

TEST_F(Spu, StateBlobBeforeAnyTransferAddress)
{
    SpuStateBlob s;
    // The filling shows that an address never set is saved as 0 and not skipped.
    memset(&s, 0xEE, sizeof s);
    ASSERT_EQ(RefX_SPU_SaveState(&s, sizeof s), 0);
    EXPECT_EQ(s.transfer_offset, 0u);
    ASSERT_EQ(RefX_SPU_LoadState(&s, sizeof s), 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // Before any address is set a write copies nothing, as
    // TransfersOutsideTheImageCopyOnlyWhatIsInside shows. After the load the address counts as
    // set, so these bytes land at 0.
    SpuWrite(bytes, 4);
    EXPECT_EQ(memcmp(RefX_SPU_GetRAM(nullptr), bytes, 4), 0) << "the load set the address to 0";
}

TEST_F(Spu, LoadRestartsVoicesAndSilencesSpares)
{
    put(0xA000, sine_blocks(20));
    SpuVoice *v = RefX_SPU_GetVoice(3);
    v->attributes.addr = v->attributes.loop_addr = 0xA000;
    v->attributes.pitch = 4096;
    v->keyed = 1;
    v->adsr_phase = 3;
    v->remaining = -1;
    v->position = (2 * 28 + 5) * 4096ull; // block 2, sample 5
    SpuStateBlob s;
    ASSERT_EQ(RefX_SPU_SaveState(&s, sizeof s), 0);
    // A replacement playing out on a spare source.
    const ALuint spare = g_RefX_SPU.spares[0].source;
    const int16_t pcm[64] = {1000};
    alBufferData(g_RefX_SPU.spares[0].buffer, AL_FORMAT_MONO16, pcm, sizeof pcm, 44100);
    alSourcei(spare, AL_BUFFER, (ALint)g_RefX_SPU.spares[0].buffer);
    // Looping keeps the short replacement from ending on its own, so only the load can be what
    // stops it.
    alSourcei(spare, AL_LOOPING, AL_TRUE);
    alSourcePlay(spare);
    // The voice's source is stopped first, so finding it playing later proves that the load
    // started it.
    alSourceStop(v->al_source);

    // With 1 as the last argument only the state is loaded and the sources are left as they are.
    // The plain load below also uploads and starts the voices, works out their ranges again and
    // stops the spares.
    ASSERT_EQ(RefX_SPU_LoadStateEx(&s, sizeof s, 1), 0);
    EXPECT_NE(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING) << "keep: nothing restarts";
    EXPECT_EQ(source_int(spare, AL_SOURCE_STATE), AL_PLAYING);

    ASSERT_EQ(RefX_SPU_LoadState(&s, sizeof s), 0);
    EXPECT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
    // Block 2, sample 5 is 2 x 28 + 5 = 61, the place the saved position names.
    EXPECT_EQ(source_int(v->al_source, AL_SAMPLE_OFFSET), 61);
    EXPECT_NE(source_int(spare, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ(v->range_start, 0xA000u);
    EXPECT_EQ(v->range_end, 0xA000u + 20 * 16);

    // Muted, a restart only stops; unmuting restarts the voice where it is.
    EXPECT_EQ(RefX_SPU_SetMute(1), 0);
    ASSERT_EQ(RefX_SPU_LoadState(&s, sizeof s), 0);
    EXPECT_NE(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
    // Moving the position while muted shows that unmuting reads it afresh: 4 x 28 = 112 and not
    // the earlier 61.
    v->position = (4 * 28) * 4096ull;
    EXPECT_EQ(RefX_SPU_SetMute(0), 1);
    EXPECT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ(source_int(v->al_source, AL_SAMPLE_OFFSET), 112);
}

TEST_F(Spu, RamBlob)
{
    std::vector<uint8_t> ram(SPU_RAM_BLOB_BYTES), back(SPU_RAM_BLOB_BYTES);
    // i * 31 alone repeats every 256 bytes. Adding the number of the 2,048-byte stretch makes
    // neighbouring stretches differ, so a copy that shifts or repeats one is noticed.
    for (size_t i = 0; i < ram.size(); i++) ram[i] = (uint8_t)(i * 31 + (i >> 11));
    EXPECT_EQ(RefX_SPU_RAMSize(), 0x200000);
    // Only the exact size is accepted, for loading as for saving.
    EXPECT_EQ(RefX_SPU_LoadRAM(ram.data(), SPU_RAM_BLOB_BYTES - 1), -1);
    EXPECT_EQ(RefX_SPU_LoadRAM(nullptr, SPU_RAM_BLOB_BYTES), -1);
    ASSERT_EQ(RefX_SPU_LoadRAM(ram.data(), SPU_RAM_BLOB_BYTES), 0);
    EXPECT_EQ(RefX_SPU_SaveRAM(back.data(), SPU_RAM_BLOB_BYTES + 1), -1);
    ASSERT_EQ(RefX_SPU_SaveRAM(back.data(), SPU_RAM_BLOB_BYTES), 0);
    EXPECT_EQ(ram, back);
}

// ---- Start-up ----

TEST_F(Spu, StartUpLogsAndSources)
{
    EXPECT_NE(log_.find("[Ref-X] audio capture: OpenAL loopback active (44100/stereo/s16)"),
              std::string::npos)
        << log_;
    EXPECT_NE(log_.find("[Ref-X] PSX SPU effects are supported and initialized"),
              std::string::npos)
        << log_;
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        const SpuVoice *v = RefX_SPU_GetVoice(i);
        ASSERT_NE(v->al_source, 0u) << i;
        EXPECT_EQ(source_int(v->al_source, AL_SOURCE_RESAMPLER_SOFT), 2);
        EXPECT_EQ(source_int(v->al_source, AL_SOURCE_RELATIVE), AL_TRUE);
    }
    EXPECT_EQ(RefX_SPUAL_InitSound(), 1) << "already open";
    // Like the mute, this returns the earlier setting, 0, and the getter then gives the new one.
    EXPECT_EQ(RefX_SPUAL_SetReverb(1), 0);
    EXPECT_EQ(RefX_SPUAL_GetReverb(), 1);
    RefX_SPUAL_SetReverbVoices(1, 0x5);
    // The mask 0x5 stands for voices 0 and 2.
    EXPECT_EQ(RefX_SPU_GetReverbVoices(), 0x5u);
    // Closed here to check what is left without a device. TearDown then shuts down a second time,
    // so the shutdown must cope with nothing being open.
    RefX_SPUAL_ShutdownSound();
    EXPECT_EQ(RefX_SPUAL_IsCapturing(), 0);
    int16_t f[4];
    EXPECT_EQ(RefX_SPUAL_ReadCapture(f, 2), 0);
}

// Without capture: the default device (OpenAL Soft's null backend here), no ring.
TEST(SpuDevice, DefaultDeviceWithoutCapture)
{
    // This test has no fixture, so it closes any open device itself and clears the capture flag
    // before opening a new one. The Spu fixture sets the flag again for its own tests.
    RefX_SPUAL_ShutdownSound();
    g_RefX_AudioCapture = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(RefX_SPUAL_InitSound(), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Ref-X] found sound device: "), std::string::npos) << log;
    EXPECT_EQ(log.find("audio capture"), std::string::npos) << log;
    EXPECT_EQ(RefX_SPUAL_IsCapturing(), 0);
    EXPECT_NE(RefX_SPU_GetVoice(0)->al_source, 0u);
    // The tick must also run with no ring to render into, and a read then finds no frames.
    RefX_SPU_Tick(735);
    int16_t f[4];
    EXPECT_EQ(RefX_SPUAL_ReadCapture(f, 2), 0);
    RefX_SPUAL_ShutdownSound();
}

} // namespace
