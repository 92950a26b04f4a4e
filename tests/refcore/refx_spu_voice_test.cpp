// RefCore's voice control: attributes (ADSR words, pan and gain, pitch pause and resume), key
// on and off with the spare hand-off, the envelope walk keys start, key status, mute and
// restore, the LIBSPU voice calls, and the demo's sound effect heard through the loopback
// capture. OpenAL runs on its loopback device, SDL's audio on its dummy driver.
#include "refcore/refx.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_spu_internal.h"
#include <AL/al.h>
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

ALint source_int(ALuint src, ALenum what)
{
    // The zero start gives the caller a defined value if OpenAL rejects the query and writes
    // nothing.
    ALint v = 0;
    alGetSourcei(src, what, &v);
    return v;
}

// Blocks of silence (shift 12, filter 0) with the given flags bytes.
std::vector<uint8_t> blocks(const std::vector<uint8_t> &flags)
{
    // One ADPCM block is 16 bytes: a shift and filter byte, a flags byte and 14 bytes holding 28
    // samples. The 0x11 fill makes each sample nibble 1, which shift 12 cuts from 0x1000 to 1.
    std::vector<uint8_t> b(flags.size() * 16, 0x11);
    for (size_t i = 0; i < flags.size(); i++) {
        b[i * 16] = 0x0C;
        b[i * 16 + 1] = flags[i];
    }
    return b;
}

// Writes straight into SPU RAM without a bounds check, so the bytes must fit behind addr. Tests
// use a second call to overwrite the last block with one that carries end flags.
void put(uint32_t addr, const std::vector<uint8_t> &bytes)
{
    memcpy(RefX_SPU_GetRAM(nullptr) + addr, bytes.data(), bytes.size());
}

// The demo's sound effect: 160 blocks of a 3,150 Hz square wave (14 samples a period) whose
// shift grows so that it fades; the last block ends it.
std::vector<uint8_t> demo_sample(void)
{
    std::vector<uint8_t> s(160 * 16);
    for (int b = 0; b < 160; b++) {
        // The shift runs from 0 in block 0 to 159 * 12 / 160 = 11 in block 159. Even the last
        // block still swings between 14 and -16 before gain, so its end can be heard above the
        // dither.
        s[b * 16] = (uint8_t)(b * 12 / 160);
        s[b * 16 + 1] = b == 159 ? 1 : 0;
        // Each byte holds two samples, so three bytes of 0x77 and four of 0x88 give 6 high and 8
        // low samples. That is the period of 14, and 44100 / 14 = 3150 Hz. The pattern restarts
        // cleanly because a block holds exactly two periods.
        for (int i = 0; i < 14; i++) s[b * 16 + 2 + i] = (i % 7) < 3 ? 0x77 : 0x88;
    }
    return s;
}

// The mask tells the attribute call which fields to take. Zeroing the rest means that a field
// selected by mistake shows up as 0 rather than as stack garbage.
SpuVoiceAttr attr(uint32_t voices, uint32_t mask)
{
    SpuVoiceAttr a;
    memset(&a, 0, sizeof a);
    a.voice = voices;
    a.mask = mask;
    return a;
}

// A voice of a sample at addr keyed on through the attribute and key calls.
SpuVoice *keyed_voice(int i, uint32_t addr, uint16_t pitch, uint16_t adsr1 = 0x00FF,
                      uint16_t adsr2 = 0)
{
    // The mask selects both volumes, pitch, start address, loop address and the two whole ADSR
    // words. The default words give the fastest linear attack and the highest sustain level, so
    // the envelope hardly shapes the sound.
    SpuVoiceAttr a = attr(1u << i, 0x3 | 0x10 | 0x80 | 0x10000 | 0x20000 | 0x40000);
    a.volume_left = a.volume_right = 0x3000;
    a.pitch = pitch;
    a.addr = a.loop_addr = addr;
    a.adsr1 = adsr1;
    a.adsr2 = adsr2;
    RefX_SPUAL_SetVoiceAttr(&a);
    // Key-on comes after the attributes because it takes the length from the start address and
    // pitch set there. The returned pointer refers to the live voice, so tests see later ticks
    // through it.
    RefX_SPUAL_SetKey(1, 1u << i);
    return RefX_SPU_GetVoice(i);
}

class SpuVoices : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sound may still be up from an earlier test. Shutting it down first lets the start-up
        // below take up the capture flag, and the hook, mute and master volume are reset because
        // they could otherwise carry over between tests.
        RefX_SPUAL_ShutdownSound();
        g_RefX_AudioCapture = 1;
        RefX_SPU_SetSampleReplacementHook(nullptr);
        RefX_SPU_SetMute(0);
        RefX_SPU_SetMasterVolume(1.0f);
        testing::internal::CaptureStdout();
        ASSERT_EQ(RefX_SPUAL_InitSound(), 1);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(RefX_SPUAL_IsCapturing(), 1);
    }
    void TearDown() override
    {
        // Mute is cleared while sound is still up, so a test that failed halfway does not leave
        // the next one silent.
        RefX_SPU_SetMute(0);
        RefX_SPUAL_ShutdownSound();
    }
};

// ---- Attributes ----

TEST_F(SpuVoices, AdsrBitPacking)
{
    // Each row sets one field, often with more bits than it can hold, to show that the excess is
    // cut off. For example, a decay rate of 0x1F keeps its low four bits and lands as 0xF << 4 =
    // 0x00F0.
    const struct {
        const char *what;
        uint32_t mask;
        SpuVoiceAttr fields;
        uint16_t adsr1, adsr2;
    } cases[] = {
        {"whole words", 0x60000, {.adsr1 = 0x1234, .adsr2 = 0xABCD}, 0x1234, 0xABCD},
        {"attack rate into 8-14", 0x800, {.ar = 0xFF}, 0x7F00, 0},
        {"attack mode 5 exponential", 0x100, {.a_mode = 5}, 0x8000, 0},
        {"attack mode 1 linear", 0x100, {.a_mode = 1}, 0, 0},
        {"decay rate low 4 bits into 4-7", 0x1000, {.dr = 0x1F}, 0x00F0, 0},
        {"sustain level low 4 bits", 0x8000, {.sl = 0x1A}, 0x000A, 0},
        {"sustain rate into 6-12", 0x2000, {.sr = 0x7F}, 0, 0x1FC0},
        {"sustain mode 7 decreasing exponential", 0x200, {.s_mode = 7}, 0, 0xC000},
        {"sustain mode 3 decreasing", 0x200, {.s_mode = 3}, 0, 0x4000},
        {"sustain mode 5 exponential", 0x200, {.s_mode = 5}, 0, 0x8000},
        {"release rate low 5 bits", 0x4000, {.rr = 0x3F}, 0, 0x001F},
        {"release mode 7 exponential", 0x400, {.r_mode = 7}, 0, 0x0020},
        {"bits 2, 3, 5, 6 change nothing", 0x6C, {.ar = 0x7F, .adsr1 = 0xFFFF}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SpuVoice *v = RefX_SPU_GetVoice(5);
        // A single field is merged into the word already there, so both words start at 0 to leave
        // only the bits of this row.
        v->adsr1 = v->adsr2 = 0;
        SpuVoiceAttr a = c.fields;
        a.voice = 1u << 5;
        a.mask = c.mask;
        RefX_SPUAL_SetVoiceAttr(&a);
        EXPECT_EQ(v->adsr1, c.adsr1);
        EXPECT_EQ(v->adsr2, c.adsr2);
    }
    // Whole words first, then the fields over them.
    SpuVoiceAttr a = attr(1u << 5, 0x20000 | 0x800);
    // The rate 0x12 << 8 = 0x1200 replaces bits 8 to 14 of 0x80FF and leaves the mode bit and the
    // low byte alone, giving 0x92FF. In the opposite order the whole word would wipe out the rate.
    a.adsr1 = 0x80FF;
    a.ar = 0x12;
    RefX_SPUAL_SetVoiceAttr(&a);
    EXPECT_EQ(RefX_SPU_GetVoice(5)->adsr1, 0x92FF);
}

TEST_F(SpuVoices, VolumesPanAndGain)
{
    // The expected gain is the mean of the two magnitudes, each capped at full scale, times the
    // master volume: 0x2000 on both sides is 0.5, and a master of 0.5 makes it 0.25. The position
    // moves along x towards the louder side, while z stays negative, in front of the listener.
    const struct {
        int16_t left, right;
        float master, x, z, gain;
    } cases[] = {
        {0x2000, 0x2000, 1.0f, 0.0f, -1.0f, 0.5f},
        {0x3FFF, 0, 1.0f, -1.49f, -0.868f, 0.5f},
        {0x2000, 0x2000, 0.5f, 0.0f, -1.0f, 0.25f},
        {0, 0x3FFF, 1.0f, 1.49f, -0.868f, 0.5f},
        {0x7FFF, 0x7FFF, 1.0f, 0.0f, -1.0f, 1.0f},   // both past full scale: centred, full
        {-0x2000, 0x2000, 1.0f, 0.0f, -1.0f, 0.5f},  // a negative volume counts by magnitude
        {0x7FFF, 0, 1.0f, -1.5f, -0.866f, 0.5f},     // over range on one side
        {-0x8000, -0x8000, 1.0f, 0.0f, -1.0f, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "," << c.right << " x" << c.master);
        RefX_SPU_SetMasterVolume(c.master);
        SpuVoiceAttr a = attr(1u << 2, 0x3);
        a.volume_left = c.left;
        a.volume_right = c.right;
        RefX_SPUAL_SetVoiceAttr(&a);
        const SpuVoice *v = RefX_SPU_GetVoice(2);
        ALfloat x = 0, y = 0, z = 0, gain = 0;
        alGetSource3f(v->al_source, AL_POSITION, &x, &y, &z);
        alGetSourcef(v->al_source, AL_GAIN, &gain);
        EXPECT_FALSE(std::isnan(x) || std::isnan(z));
        EXPECT_NEAR(x, c.x, 0.01);
        EXPECT_EQ(y, 0.0f);
        EXPECT_NEAR(z, c.z, 0.01);
        // The tolerance covers a full scale of either 0x3FFF or 0x4000, since 0x2000 / 0x3FFF is
        // about 0.50003.
        EXPECT_NEAR(gain, c.gain, 1e-4);
        // The getter must return the volumes as they were set, with sign and excess intact, not
        // the capped magnitudes used for the gain.
        int16_t l = 0, r = 0;
        RefX_SPU_GetVoiceVolume(2, &l, &r);
        EXPECT_EQ(l, c.left);
        EXPECT_EQ(r, c.right);
    }
    // The outputs start at 1 so that a call which leaves them untouched for a bad voice number
    // fails the check for 0.
    int16_t l = 1, r = 1;
    uint16_t p = 1;
    for (int voice : {-1, 24, 1000}) {
        RefX_SPU_GetVoiceVolume(voice, &l, &r);
        EXPECT_EQ(l | r, 0) << voice;
        EXPECT_EQ(RefX_SPU_GetVoicePitch(voice, &p), 0) << voice;
        EXPECT_EQ(p, 0) << voice;
    }
    RefX_SPU_GetVoiceVolume(2, nullptr, nullptr);
}

TEST_F(SpuVoices, PitchZeroPausesAndResumes)
{
    put(0x4000, blocks(std::vector<uint8_t>(40, 0)));
    // Flags 3 mark an end that repeats, so the voice cannot run out by length while the test
    // switches its pitch.
    put(0x4000 + 39 * 16, blocks({3}));
    SpuVoice *v = keyed_voice(1, 0x4000, 0);
    EXPECT_EQ(v->remaining, -1) << "pitch 0 at key-on: no length";
    // The position advances by the pitch for each sample, so at pitch 0 a tick of 100 samples
    // moves it nowhere.
    RefX_SPU_Tick(100);
    EXPECT_EQ(v->position, 0u);
    SpuVoiceAttr a = attr(1u << 1, 0x10);
    a.pitch = 0x1000;
    RefX_SPUAL_SetVoiceAttr(&a);
    ASSERT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
    // Pitch 0 has to pause the source rather than stop it, because a stopped source would start
    // again from the beginning when the pitch returns.
    a.pitch = 0;
    RefX_SPUAL_SetVoiceAttr(&a);
    EXPECT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PAUSED);
    // 0x1000 is the natural rate, so 0x800 becomes an OpenAL pitch of 0x800 / 0x1000 = 0.5.
    a.pitch = 0x800;
    RefX_SPUAL_SetVoiceAttr(&a);
    EXPECT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
    ALfloat pitch = 0;
    alGetSourcef(v->al_source, AL_PITCH, &pitch);
    EXPECT_FLOAT_EQ(pitch, 0.5f);
    uint16_t out = 0;
    EXPECT_EQ(RefX_SPU_GetVoicePitch(1, &out), 0x800);
    EXPECT_EQ(out, 0x800);
}

// ---- Keys ----

TEST_F(SpuVoices, KeyOnLengthScan)
{
    // The length is the number of blocks up to and including the end block, times 28 samples,
    // scaled by 0x1000 / pitch. Ten blocks give 280 at 0x1000 and 560 at 0x800. A remaining of -1
    // means no length: the sample repeats or no end is found before RAM runs out.
    const struct {
        const char *what;
        uint32_t start, end_at;
        uint8_t end_flags;
        uint16_t pitch;
        int32_t remaining;
    } cases[] = {
        {"non-repeating end after 10 blocks", 0x2000, 0x2000 + 9 * 16, 1, 0x1000, 280},
        {"half pitch, twice as long", 0x2000, 0x2000 + 9 * 16, 1, 0x800, 560},
        {"repeating end", 0x2000, 0x2000 + 9 * 16, 3, 0x1000, -1},
        {"end past the sample area, scanned", 0x70000, 0x100000, 1, 0x1000,
         (0x100000 - 0x70000) / 16 * 28 + 28},
        {"start past SPU RAM", 0x200000, 0, 0, 0x1000, -1},
        {"start at the last block, no end", 0x1FFFF0, 0, 0, 0x1000, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // RAM is cleared for each row because an end flag left by the previous one could stop the
        // scan early.
        memset(RefX_SPU_GetRAM(nullptr), 0, SPU_RAM_BLOB_BYTES);
        if (c.end_flags) RefX_SPU_GetRAM(nullptr)[c.end_at + 1] = c.end_flags;
        SpuVoice *v = keyed_voice(4, c.start, c.pitch);
        EXPECT_EQ(v->remaining, c.remaining);
        EXPECT_EQ(v->keyed, 1u);
        EXPECT_EQ(v->adsr_phase, 1);
        EXPECT_EQ(v->position, 0u);
    }
}

TEST_F(SpuVoices, EnvelopeWalkAndKeyStatus)
{
    put(0x3000, blocks(std::vector<uint8_t>(20, 0)));
    put(0x3000 + 19 * 16, blocks({3})); // repeats: the voice never ends by length
    // Attack rate 0 linear, decay with sustain level 15: decay ends on its first tick.
    SpuVoice *v = keyed_voice(7, 0x3000, 0x1000, 0x00FF, 0x0000);
    EXPECT_EQ(RefX_SPU_GetKeyStatus(1u << 7), 1);
    // Phases run 1 attack, 2 decay, 3 sustain, 4 release and 0 off. Ticking one sample at a time
    // catches the moment attack ends, and the limit of 16 keeps a stuck envelope from hanging the
    // test.
    for (int i = 0; i < 16 && v->adsr_phase == 1; i++) RefX_SPU_Tick(1);
    ASSERT_EQ(v->adsr_phase, 2);
    EXPECT_EQ(v->env_target, 0x7FFF);
    RefX_SPU_Tick(1);
    EXPECT_EQ(v->adsr_phase, 3);
    EXPECT_EQ(RefX_SPU_GetKeyStatus(1u << 7), 1);

    // Key off: a linear release of rate 0 drops 8 << 11 a sample down to 0, then off.
    v->env_level = 0x7FFF;
    RefX_SPUAL_SetKey(0, 1u << 7);
    EXPECT_EQ(v->adsr_phase, 4);
    EXPECT_EQ(RefX_SPU_GetKeyStatus(1u << 7), 2);
    EXPECT_NE(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING) << "key off stops at once";
    const int16_t expect[] = {0x7FFF - (8 << 11), 0}; // never below 0
    for (int16_t level : expect) {
        RefX_SPU_Tick(1);
        EXPECT_EQ(v->env_level, level);
    }
    // Reaching level 0 does not itself end the release. It takes one more tick to turn the voice
    // off, and only then does the status go from 2 to 0.
    RefX_SPU_Tick(1);
    EXPECT_EQ(v->adsr_phase, 0);
    EXPECT_EQ(RefX_SPU_GetKeyStatus(1u << 7), 0);

    // A non-repeating sample that ends while keyed: status 3.
    put(0x5000, blocks({0, 1}));
    SpuVoice *w = keyed_voice(8, 0x5000, 0x1000);
    EXPECT_EQ(w->remaining, 56);
    RefX_SPU_Tick(56);
    EXPECT_EQ(w->adsr_phase, 0);
    EXPECT_EQ(RefX_SPU_GetKeyStatus(1u << 8), 3);

    // A status query must name exactly one existing voice. Two bits at once, no bits, or a bit
    // from 24 upwards give 0, even though voice 8 alone would report 3.
    const struct { uint32_t bit; int status; } odd[] = {
        {(1u << 7) | (1u << 8), 0}, {1u << 24, 0}, {0, 0}, {1u << 31, 0}};
    for (const auto &o : odd) EXPECT_EQ(RefX_SPU_GetKeyStatus(o.bit), o.status) << o.bit;
    uint8_t all[24];
    // The fill value 9 is no valid status, so an entry the call fails to write stands out.
    memset(all, 9, sizeof all);
    RefX_SPU_GetAllKeysStatus(all);
    EXPECT_EQ(all[7], 0);
    EXPECT_EQ(all[8], 3);
    EXPECT_EQ(all[0], 0);
    RefX_SPU_GetAllKeysStatus(nullptr);
}

TEST_F(SpuVoices, MuteKeyOnUnmuteStartsAtTheEnvelopePosition)
{
    put(0x6000, blocks(std::vector<uint8_t>(40, 0)));
    put(0x6000 + 39 * 16, blocks({1}));
    // The mute call returns the previous state, which is why this gives 0 and the unmute below
    // gives 1.
    EXPECT_EQ(RefX_SPU_SetMute(1), 0);
    SpuVoice *v = keyed_voice(9, 0x6000, 0x1000);
    EXPECT_NE(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING) << "muted: silent";
    RefX_SPU_Tick(100);
    // The position is fixed point with 12 fraction bits, and it advances even while muted.
    // Unmuting drops the fraction, 100 * 0x1000 >> 12 = 100, and starts the source at that sample
    // instead of at the beginning.
    EXPECT_EQ(v->position, 100u * 0x1000);
    EXPECT_EQ(RefX_SPU_SetMute(0), 1);
    EXPECT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ(source_int(v->al_source, AL_SAMPLE_OFFSET), 100);
    EXPECT_EQ(RefX_SPU_SetMute(0), 0);
}

// A longer replacement that still plays when the game's sample has run out moves to a spare
// at key-off; with all eight spares playing, the one at the steal counter is cut.
TEST_F(SpuVoices, KeyOffHandsALongerReplacementToASpare)
{
    SpuState &s = g_RefX_SPU;
    const int16_t pcm[256] = {1000};
    // The spares loop so that none of them can finish and become idle, which leaves key-off no
    // choice but to steal one.
    for (SpuSpare &sp : s.spares) {
        alBufferData(sp.buffer, AL_FORMAT_MONO16, pcm, sizeof pcm, 44100);
        alSourcei(sp.source, AL_BUFFER, (ALint)sp.buffer);
        alSourcei(sp.source, AL_LOOPING, AL_TRUE);
        alSourcePlay(sp.source);
    }
    put(0x7000, blocks({0, 1}));
    const uint32_t steal = s.steal_counter;
    SpuVoice *v = keyed_voice(10, 0x7000, 0x1000);
    alSourcei(v->al_source, AL_LOOPING, AL_TRUE);
    ASSERT_EQ(source_int(v->al_source, AL_SOURCE_STATE), AL_PLAYING);
    const ALuint voice_source = v->al_source, voice_buffer = v->al_buffer;
    // The low three bits of the counter select one of the eight spares. The names are saved before
    // key-off because the swap changes them in both structures.
    const ALuint cut = s.spares[steal & 7].source, cut_buffer = s.spares[steal & 7].buffer;
    // No replacement is installed here. The two fields are set by hand to the state key-off looks
    // for: a longer replacement playing, with no game samples remaining.
    v->replaced_longer = 1;
    v->remaining = 0;
    RefX_SPUAL_SetKey(0, 1u << 10);
    EXPECT_EQ(s.steal_counter, steal + 1);
    EXPECT_EQ(v->al_source, cut) << "the voice owns the cut spare's source";
    EXPECT_EQ(v->al_buffer, cut_buffer);
    EXPECT_NE(source_int(cut, AL_SOURCE_STATE), AL_PLAYING);
    // OpenAL refuses to refill a buffer that is attached to a source, so the voice can reuse the
    // buffer it received only once it is detached.
    EXPECT_EQ(source_int(cut, AL_BUFFER), 0) << "detached";
    EXPECT_EQ(s.spares[steal & 7].source, voice_source);
    EXPECT_EQ(s.spares[steal & 7].buffer, voice_buffer);
    EXPECT_EQ(source_int(voice_source, AL_SOURCE_STATE), AL_PLAYING) << "plays out on the spare";
    EXPECT_EQ(v->replaced_longer, 0u);

    // An idle spare is taken before any is stolen.
    alSourceStop(s.spares[3].source);
    const ALuint idle = s.spares[3].source;
    SpuVoice *w = keyed_voice(11, 0x7000, 0x1000);
    alSourcei(w->al_source, AL_LOOPING, AL_TRUE);
    w->replaced_longer = 1;
    w->remaining = 0;
    RefX_SPUAL_SetKey(0, 1u << 11);
    EXPECT_EQ(w->al_source, idle);
    EXPECT_EQ(s.steal_counter, steal + 1);

    // Without the replacement, key-off stops the source where it is.
    SpuVoice *u = keyed_voice(12, 0x7000, 0x1000);
    const ALuint own = u->al_source;
    RefX_SPUAL_SetKey(0, 1u << 12);
    EXPECT_EQ(u->al_source, own);
    EXPECT_NE(source_int(own, AL_SOURCE_STATE), AL_PLAYING);
}

// This test stays outside the fixture because the fixture's set-up would start sound. The voice is
// wiped by hand, since an earlier test may have left values in it, and the attribute and key calls
// must then leave it at zero.
TEST(SpuVoicesOff, NothingBeforeStartUp)
{
    RefX_SPUAL_ShutdownSound();
    SpuVoice *v = RefX_SPU_GetVoice(0);
    memset(v, 0, sizeof *v);
    SpuVoiceAttr a = attr(1, 0x3);
    a.volume_left = 0x1000;
    RefX_SPUAL_SetVoiceAttr(&a);
    RefX_SPUAL_SetKey(1, 1);
    EXPECT_EQ(v->attributes.volume_left, 0);
    EXPECT_EQ(v->keyed, 0u);
}

// ---- LIBSPU ----

TEST_F(SpuVoices, OneVoiceSettersAndKeyOnWithAttr)
{
    SpuSetVoiceVolume(32, 0x1111, 0x2222); // voice 32 acts on voice 0
    // Voice numbers are taken modulo 32, so 35 acts on voice 3, which the setters below then
    // address directly.
    SpuSetVoicePitch(32 + 3, 0x0345);
    SpuSetVoiceStartAddr(3, 0x1230);
    SpuSetVoiceAR(3, 0x12);
    SpuSetVoiceDR(3, 0x5);
    SpuSetVoiceSL(3, 0x7);
    SpuSetVoiceSR(3, 0x33);
    SpuSetVoiceRR(3, 0x9);
    int16_t l = 0, r = 0;
    SpuGetVoiceVolume(0, &l, &r);
    EXPECT_EQ(l, 0x1111);
    EXPECT_EQ(r, 0x2222);
    const SpuVoice *v3 = RefX_SPU_GetVoice(3);
    EXPECT_EQ(SpuGetVoicePitch(3, nullptr), 0x0345);
    EXPECT_EQ(v3->attributes.addr, 0x1230u);
    // The fields combine as 0x12 << 8, 5 << 4 and 7, which is 0x1257.
    EXPECT_EQ(v3->adsr1, 0x1257);
    EXPECT_EQ(v3->adsr2, (0x33 << 6) | 0x9);
    SpuSetVoiceEnvelope(3, 0x7F, 0xF, 0x7F, 0x1F, 0xF, 5, 7, 7);
    EXPECT_EQ(v3->adsr1, 0xFFFF);
    EXPECT_EQ(v3->adsr2, 0xDFFF) << "bit 13 belongs to no field";

    // Voices 24 to 31 select nothing.
    std::vector<int16_t> before(SPU_VOICE_COUNT);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) before[i] = RefX_SPU_GetVoice(i)->attributes.volume_left;
    // These numbers are still 24 or more after the wrap to 32, beyond the last voice, so they must
    // not spill over onto a real one.
    for (int voice = 24; voice < 32; voice++) SpuSetVoiceVolume(voice, 0x7777, 0x7777);
    for (int i = 0; i < SPU_VOICE_COUNT; i++)
        EXPECT_EQ(RefX_SPU_GetVoice(i)->attributes.volume_left, before[i]) << i;

    put(0x2000, blocks({0, 3}));
    // With no voice selected the call must key nothing. The same attributes then work once a voice
    // bit is set.
    SpuVoiceAttr a = attr(0, 0x80);
    a.addr = 0x2000;
    SpuKeyOnWithAttr(&a);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) EXPECT_EQ(RefX_SPU_GetVoice(i)->keyed, 0u) << i;
    a.voice = 1u << 6;
    SpuKeyOnWithAttr(&a);
    EXPECT_EQ(RefX_SPU_GetVoice(6)->attributes.addr, 0x2000u);
    EXPECT_EQ(SpuGetKeyStatus(1u << 6), 1);
    SpuSetKey(0, 1u << 6);
    EXPECT_EQ(SpuGetKeyStatus(1u << 6), 2);

    EXPECT_EQ(SpuSetMute(1), 0);
    EXPECT_EQ(SpuSetMute(0), 1);
}

// The demo's sample keyed on through the loopback capture: 3,150 Hz for 101.6 ms at pitch
// 0x1000, 1,575 Hz for 203.2 ms at 0x800. OpenAL Soft dithers, so |x| <= 2 is silence.
TEST_F(SpuVoices, LoopbackHearsTheDemoSample)
{
    put(0x1010, demo_sample());
    const struct { uint16_t pitch; double hz, ms; } cases[] = {
        {0x1000, 3150.0, 101.6}, {0x800, 1575.0, 203.2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pitch);
        // Whatever the capture still holds, up to a second of stereo frames, is read out first so
        // that it cannot count as part of this sound.
        std::vector<int16_t> drain(44100 * 2);
        RefX_SPUAL_ReadCapture(drain.data(), 44100);
        keyed_voice(0, 0x1010, c.pitch);
        std::vector<int16_t> all(735 * 2 * 30);
        // Each pass advances the voices by 735 samples, a sixtieth of a second at 44100 Hz, and
        // then reads as many frames. Thirty passes cover 500 ms, well beyond the longer case of
        // 203.2 ms.
        for (int vbl = 0; vbl < 30; vbl++) {
            RefX_SPU_Tick(735);
            ASSERT_EQ(RefX_SPUAL_ReadCapture(all.data() + vbl * 735 * 2, 735), 735);
        }
        int first = -1, last = -1, crossings = 0, first_cross = -1, last_cross = -1, sign = 0;
        for (int i = 0; i < 735 * 30; i++) {
            const int x = all[i * 2];
            if (std::abs(x) > 2 || std::abs(all[i * 2 + 1]) > 2) {
                if (first < 0) first = i;
                last = i;
            }
            // Samples within the dither keep the previous sign, so noise around zero adds no false
            // crossings.
            if (std::abs(x) <= 2) continue;
            const int now = x > 0 ? 1 : -1;
            if (sign < 0 && now > 0) {
                crossings++;
                if (first_cross < 0) first_cross = i;
                last_cross = i;
            }
            sign = now;
        }
        ASSERT_GE(first, 0) << "silence";
        EXPECT_NEAR((last - first + 1) * 1000.0 / 44100.0, c.ms, c.ms * 0.02);
        ASSERT_GT(crossings, 50);
        // Only rises from negative to positive count, one per period, so n crossings span n - 1
        // periods. Measuring from the first to the last keeps the silence around the sound out of
        // the result.
        EXPECT_NEAR((crossings - 1) * 44100.0 / (last_cross - first_cross), c.hz, c.hz * 0.02);
        RefX_SPUAL_SetKey(0, 1);
    }
}

} // namespace
