// refcore/refx_spu_keys.cpp: the game's hand on the voices: attributes (the ADSR words, the
// sample addresses, volumes as an OpenAL pan and gain, pitch with pause and resume), key on
// and key off with the hand-off of a longer replacement to a spare source, key status, and the
// LIBSPU voice calls built on them.
#include "refcore/refx_spu_internal.h"
#include <cmath>
#include <cstring>

// ---- Attributes ----

static void apply_adsr(SpuVoice *v, const SpuVoiceAttr &a)
{
    // Bit layout the fields below share. adsr1: bit 15 attack curve, 14-8 attack rate, 7-4 decay
    // rate, 3-0 sustain level. adsr2: bit 15 sustain curve, bit 14 sustain direction, 12-6 sustain
    // rate, bit 5 release curve, 4-0 release rate. Whole words go in first, so a single field
    // named in the same mask overrides its part of them.
    const uint32_t m = a.mask;
    if (m & 1u << 17) v->adsr1 = a.adsr1;
    if (m & 1u << 18) v->adsr2 = a.adsr2;
    if (m & 1u << 11) v->adsr1 = (uint16_t)((v->adsr1 & ~0x7F00u) | (a.ar & 0x7Fu) << 8);
    if (m & 1u << 8) {
        const int exponential = a.a_mode == 5 || a.a_mode == 6;
        v->adsr1 = (uint16_t)((v->adsr1 & 0x7FFFu) | (exponential ? 0x8000u : 0u));
    }
    if (m & 1u << 12) v->adsr1 = (uint16_t)((v->adsr1 & ~0x00F0u) | (a.dr & 0x0Fu) << 4);
    if (m & 1u << 15) v->adsr1 = (uint16_t)((v->adsr1 & ~0x000Fu) | (a.sl & 0x0Fu));
    if (m & 1u << 13) v->adsr2 = (uint16_t)((v->adsr2 & ~0x1FC0u) | (a.sr & 0x7Fu) << 6);
    // Mode 7 sets both bits (falling, exponential), 3 and 4 only the falling one, 5 and 6 only the
    // exponential one; other values clear both, a rising linear sustain.
    if (m & 1u << 9) {
        const int s = a.s_mode;
        const uint16_t dec = (s == 3 || s == 4 || s == 7) ? 0x4000u : 0u;
        const uint16_t exp = (s == 5 || s == 6 || s == 7) ? 0x8000u : 0u;
        v->adsr2 = (uint16_t)((v->adsr2 & 0x3FFFu) | dec | exp);
    }
    if (m & 1u << 14) v->adsr2 = (uint16_t)((v->adsr2 & ~0x001Fu) | (a.rr & 0x1Fu));
    if (m & 1u << 10) v->adsr2 = (uint16_t)((v->adsr2 & ~0x0020u) | (a.r_mode == 7 ? 0x20u : 0u));
}

// A volume as a share of full scale: its magnitude capped at 1, so the pan's acos and asin
// stay defined for negative and over-range volumes.
static double volume_share(int16_t volume)
{
    // 16384 is full scale: -8192 gives 0.5 and 20000 is capped to 1.
    const double f = fabs((double)volume / 16384.0);
    return f > 1.0 ? 1.0 : f;
}

// Equal shares give acos(f) + asin(f) = pi/2, so p is 0 and the source sits straight ahead at (0,
// 0, -1), whatever the loudness. Left only (f = 1, g = 0) gives p = -0.5 and x = -1.5; right only
// gives p = 0.5 and x = 1.5. As p stays within -0.5 to 0.5, the square root is always real.
// Loudness is carried by the gain alone, the mean of both shares times the master volume.
static void apply_pan(SpuVoice *v)
{
    const double f = volume_share(v->attributes.volume_left);
    const double g = volume_share(v->attributes.volume_right);
    const double p = ((acos(f) + asin(g)) / M_PI * 2.0 - 1.0) * 0.5;
    alSource3f(v->al_source, AL_POSITION, (ALfloat)(3.0 * p), 0.0f, (ALfloat)-sqrt(1.0 - p * p));
    alSourcef(v->al_source, AL_GAIN, (ALfloat)((f + g) / 2.0 * RefX_SPU_GetMasterVolume()));
}

static void apply_pitch(SpuVoice *v)
{
    const uint16_t pitch = v->attributes.pitch;
    ALint state = 0;
    alGetSourcei(v->al_source, AL_SOURCE_STATE, &state);
    // Only a paused source is resumed: one that has stopped or never started stays silent until a
    // key on.
    if (pitch && state == AL_PAUSED) alSourcePlay(v->al_source);
    else if (!pitch && state == AL_PLAYING) alSourcePause(v->al_source);
    // 4096 is normal speed, so 2048 plays at 0.5. With unity_pitch set, the source's AL_PITCH is
    // left alone, though pause and resume above still apply.
    if (!v->unity_pitch) alSourcef(v->al_source, AL_PITCH, (ALfloat)pitch / 4096.0f);
}

void RefX_SPUAL_SetVoiceAttr(const SpuVoiceAttr *attr)
{
    SpuState &s = g_RefX_SPU;
    if (!attr || !s.initialised) return;
    // Works on a copy, so the caller's record is read once, before the lock is taken.
    const SpuVoiceAttr a = *attr;
    const uint32_t m = a.mask;
    spu_lock(s.mutex);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        if (!(a.voice >> i & 1)) continue;
        SpuVoice *v = &s.voices[i];
        apply_adsr(v, a);
        // Only stored: a new start address recalculates nothing here, and key_on_length reads it
        // at the next key on.
        if (m & 1u << 7) v->attributes.addr = a.addr;
        if (m & 1u << 16) {
            v->attributes.loop_addr = a.loop_addr;
            // An idle voice (phase 0) needs no refresh, since key_on works out its length and
            // range afresh.
            if (v->adsr_phase) {
                RefX_SPU_UpdateRemaining(v);
                RefX_SPU_UpdateVoiceRange(v);
            }
        }
        if (m & 1u) v->attributes.volume_left = a.volume_left;
        if (m & 2u) v->attributes.volume_right = a.volume_right;
        if (m & 1u << 4) {
            v->attributes.pitch = a.pitch;
            if (v->adsr_phase) RefX_SPU_UpdateRemaining(v);
        }
        // Everything above is kept even for a voice without a source; only the OpenAL calls below
        // need one.
        if (!v->al_source) continue;
        if (m & 3u) apply_pan(v);
        if (m & 1u << 4) apply_pitch(v);
    }
    spu_unlock(s.mutex);
}

// ---- Keys ----

// Output samples until the sample's non-repeating end, from the key-on scan; -1 unbounded.
static int32_t key_on_length(const SpuVoice *v)
{
    const SpuState &s = g_RefX_SPU;
    const uint16_t pitch = v->attributes.pitch;
    if (!pitch) return -1;
    uint64_t a = v->attributes.addr;
    // Stops before a block that would run past the end of RAM, so the flag byte at a + 1 is always
    // inside it. The budget of 0x20000 blocks of 16 bytes spans the whole 2 MB.
    for (uint32_t k = 1; k <= SPU_KEYON_BLOCKS && a + 16 <= SPU_RAM_BYTES; k++, a += 16) {
        const uint8_t flags = s.ram[a + 1];
        if (!(flags & 1)) continue;
        // Bit 0 marks the last block and bit 1 a repeat, so a looping sample has no end to count
        // to.
        if (flags & 2) return -1;
        // 28 samples per block, stretched by the pitch: an end in the 10th block at pitch 2048
        // gives 10 * 28 * 4096 / 2048 = 560. The product can pass 32 bits, hence the 64-bit
        // arithmetic and the cap.
        const uint64_t r = (uint64_t)k * 28 * 4096 / pitch;
        return r > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)r;
    }
    return -1;
}

// Restarts the voice from silence even if it is already sounding: attack phase, level 0 rising to
// 0x7FFF. The caller holds the SPU mutex.
static void key_on(SpuVoice *v)
{
    SpuState &s = g_RefX_SPU;
    v->keyed = 1;
    v->env_level = 0;
    v->adsr_phase = 1;
    v->env_target = 0x7FFF;
    RefX_SPU_EnvelopeReset(v, (v->adsr1 >> 8) & 0x7F, 0x7F, 0, (v->adsr1 >> 15) & 1);
    v->remaining = key_on_length(v);
    v->position = 0;
    v->replaced = 0;
    RefX_SPU_UpdateVoiceRange(v);
    // While muted, the envelope, length and range are still set up, but nothing is uploaded or
    // played.
    if (s.muted) {
        if (v->al_source) alSourceStop(v->al_source);
        return;
    }
    // Stopped before the upload because OpenAL refuses to change the buffer of a source that is
    // playing or paused.
    if (v->al_source) alSourceStop(v->al_source);
    RefX_SPUAL_UploadVoice(v, 0);
    if (v->al_source) alSourcePlay(v->al_source);
}

// Moves the voice's playing source to a spare and gives the voice the spare's idle one.
static void hand_to_spare(SpuVoice *v)
{
    SpuState &s = g_RefX_SPU;
    int take = -1;
    for (int i = 0; i < (int)SPU_SPARES && take < 0; i++) {
        ALint state = 0;
        alGetSourcei(s.spares[i].source, AL_SOURCE_STATE, &state);
        if (state != AL_PLAYING) take = i;
    }
    // With every spare playing, one is cut off in rotation; the mask 7 matches the eight spares,
    // so a counter of 9 takes spare 1.
    if (take < 0) {
        take = (int)(s.steal_counter & 7);
        s.steal_counter++;
        alSourceStop(s.spares[take].source);
    }
    SpuSpare &sp = s.spares[take];
    // Detached first, because OpenAL rejects new data for a buffer still attached to a source, and
    // this one goes to the voice for its next upload.
    alSourcei(sp.source, AL_BUFFER, 0);
    const ALuint source = sp.source, buffer = sp.buffer;
    // Source and buffer move as a pair: the sounding source still reads its own buffer, which the
    // voice must no longer refill.
    sp.source = v->al_source;
    sp.buffer = v->al_buffer;
    v->al_source = source;
    v->al_buffer = buffer;
}

static void key_off(SpuVoice *v)
{
    SpuState &s = g_RefX_SPU;
    v->keyed = 0;
    // A voice that is idle or already releasing keeps its envelope, so a repeated key off does not
    // restart the release.
    if (v->adsr_phase != 0 && v->adsr_phase != 4) {
        v->env_target = 0;
        v->adsr_phase = 4;
        // The 5-bit release rate is moved up to the 7-bit scale of the attack rate, and the mask
        // with it: 5 becomes 20, and the highest, 0x1F, becomes 0x7C.
        RefX_SPU_EnvelopeReset(v, (v->adsr2 & 0x1F) << 2, 0x7C, 1, (v->adsr2 >> 5) & 1);
    }
    if (!v->al_source) return;
    // A replacement that outlasts the original sample plays on in a spare only once the original's
    // length has run out (remaining 0). A key off before that, or an unbounded length of -1, stops
    // the source at once.
    if (v->replaced_longer && v->remaining == 0 && s.spares_exist) hand_to_spare(v);
    else alSourceStop(v->al_source);
    v->replaced_longer = 0;
}

// Handles the whole mask under one lock; bits beyond the last voice are ignored.
void RefX_SPUAL_SetKey(int on, uint32_t voice_mask)
{
    SpuState &s = g_RefX_SPU;
    if (!s.initialised) return;
    spu_lock(s.mutex);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        if (!(voice_mask >> i & 1)) continue;
        if (on) key_on(&s.voices[i]);
        else key_off(&s.voices[i]);
    }
    spu_unlock(s.mutex);
}

// ---- Status and stored values ----

static int key_status(const SpuVoice &v)
{
    // 1 is sounding (attack to sustain), 2 releasing, 3 keyed on with the envelope already at
    // rest, 0 off.
    if (v.adsr_phase >= 1 && v.adsr_phase <= 3) return 1;
    if (v.adsr_phase == 4) return 2;
    return v.keyed ? 3 : 0;
}

// Takes exactly one voice's bit: a mask of 0, or of several bits such as 0x3, matches no voice and
// returns 0.
int RefX_SPU_GetKeyStatus(uint32_t voice_bit)
{
    SpuState &s = g_RefX_SPU;
    int status = 0;
    spu_lock(s.mutex);
    for (int i = 0; i < SPU_VOICE_COUNT; i++)
        if (voice_bit == 1u << i) status = key_status(s.voices[i]);
    spu_unlock(s.mutex);
    return status;
}

void RefX_SPU_GetAllKeysStatus(uint8_t out[24])
{
    SpuState &s = g_RefX_SPU;
    if (!out) return;
    spu_lock(s.mutex);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) out[i] = (uint8_t)key_status(s.voices[i]);
    spu_unlock(s.mutex);
}

void RefX_SPU_GetVoiceVolume(int voice, int16_t *left, int16_t *right)
{
    const SpuVoice *v = RefX_SPU_GetVoice(voice);
    // Either output may be null; a voice that the lookup does not find reads as 0.
    if (left) *left = v ? v->attributes.volume_left : 0;
    if (right) *right = v ? v->attributes.volume_right : 0;
}

uint16_t RefX_SPU_GetVoicePitch(int voice, uint16_t *out)
{
    const SpuVoice *v = RefX_SPU_GetVoice(voice);
    const uint16_t pitch = v ? v->attributes.pitch : 0;
    if (out) *out = pitch;
    return pitch;
}

// ---- LIBSPU ----

void SpuSetVoiceAttr(const void *attr)
{
    if (!attr) return;
    SpuVoiceAttr a;
    // Copied bytewise, so the caller's pointer needs no particular alignment, but it must offer a
    // full SpuVoiceAttr.
    memcpy(&a, attr, sizeof a);
    RefX_SPUAL_SetVoiceAttr(&a);
}

void SpuKeyOnWithAttr(const void *attr)
{
    if (!attr) return;
    SpuVoiceAttr a;
    memcpy(&a, attr, sizeof a);
    // Attributes go first, since key_on reads the address, pitch and attack settings as they
    // stand.
    RefX_SPUAL_SetVoiceAttr(&a);
    RefX_SPUAL_SetKey(1, a.voice);
}

void SpuSetKey(int on, uint32_t voice_mask) { RefX_SPUAL_SetKey(on, voice_mask); }
int SpuGetKeyStatus(uint32_t voice_bit) { return RefX_SPU_GetKeyStatus(voice_bit); }
void SpuGetAllKeysStatus(uint8_t out[24]) { RefX_SPU_GetAllKeysStatus(out); }

// One voice's record with one attribute mask: voice & 31 selects it, so 24..31 select none.
static void set_one(int voice, uint32_t mask, const SpuVoiceAttr &fields)
{
    // The fields a caller leaves at zero do no harm: their mask bits are clear, so the voice keeps
    // its own values.
    SpuVoiceAttr a = fields;
    a.voice = 1u << (voice & 31);
    a.mask = mask;
    RefX_SPUAL_SetVoiceAttr(&a);
}

void SpuSetVoiceVolume(int voice, int16_t left, int16_t right)
{
    SpuVoiceAttr a = {};
    a.volume_left = left;
    a.volume_right = right;
    set_one(voice, 0x3, a);
}

void SpuGetVoiceVolume(int voice, int16_t *left, int16_t *right)
{
    RefX_SPU_GetVoiceVolume(voice, left, right);
}

// Pitch 0 pauses a playing voice, and a later nonzero pitch resumes it.
void SpuSetVoicePitch(int voice, uint16_t pitch)
{
    SpuVoiceAttr a = {};
    a.pitch = pitch;
    set_one(voice, 0x10, a);
}

uint16_t SpuGetVoicePitch(int voice, uint16_t *out) { return RefX_SPU_GetVoicePitch(voice, out); }

void SpuSetVoiceStartAddr(int voice, uint32_t addr)
{
    SpuVoiceAttr a = {};
    a.addr = addr;
    set_one(voice, 0x80, a);
}

void SpuSetVoiceAR(int voice, uint16_t rate)
{
    SpuVoiceAttr a = {};
    a.ar = rate;
    set_one(voice, 0x800, a);
}

void SpuSetVoiceDR(int voice, uint16_t rate)
{
    SpuVoiceAttr a = {};
    a.dr = rate;
    set_one(voice, 0x1000, a);
}

void SpuSetVoiceSR(int voice, uint16_t rate)
{
    SpuVoiceAttr a = {};
    a.sr = rate;
    set_one(voice, 0x2000, a);
}

// Changes the stored word only; key_off reads it, so a release already under way is not reset.
void SpuSetVoiceRR(int voice, uint16_t rate)
{
    SpuVoiceAttr a = {};
    a.rr = rate;
    set_one(voice, 0x4000, a);
}

void SpuSetVoiceSL(int voice, uint16_t level)
{
    SpuVoiceAttr a = {};
    a.sl = level;
    set_one(voice, 0x8000, a);
}

void SpuSetVoiceEnvelope(int voice, uint16_t ar, uint16_t dr, uint16_t sr, uint16_t rr,
                         uint16_t sl, int32_t a_mode, int32_t s_mode, int32_t r_mode)
{
    SpuVoiceAttr a = {};
    a.ar = ar;
    a.dr = dr;
    a.sr = sr;
    a.rr = rr;
    a.sl = sl;
    a.a_mode = a_mode;
    a.s_mode = s_mode;
    a.r_mode = r_mode;
    // Bits 8 to 15: the three modes, four rates and the sustain level. Bits 17 and 18 stay clear,
    // so the zero adsr1 and adsr2 of this record are not copied over the voice's words.
    set_one(voice, 0xFF00, a);
}

int SpuSetMute(int on) { return RefX_SPU_SetMute(on); }
int SpuSetReverb(int on) { return RefX_SPUAL_SetReverb(on); }
int SpuGetReverb(void) { return RefX_SPUAL_GetReverb(); }
int SpuSetReverbVoices(int on, uint32_t voice_mask) { return RefX_SPUAL_SetReverbVoices(on, voice_mask); }
uint32_t SpuGetReverbVoices(void) { return RefX_SPU_GetReverbVoices(); }
