// refcore/refx_xa.cpp: the CD-XA audio player: the stream's OpenAL source and its six buffers,
// the sector pump over the disc image with its subheader filters, and the 37,800 to 44,100 Hz
// interpolator with the console's seven zigzag tables.
#include "refcore/refx_xa.h"
#include "refcore/refx.h"
#include "refcore/refx_cd.h"
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <cstring>

// Streams XA audio sectors from the disc image into a small queue of OpenAL buffers on one source.
// Play resets the queue, sets the start sector and filters, and marks the stream as running, but
// reads nothing; repeated Stream calls then free played buffers, read and filter sectors, decode
// them and queue the result. Sectors that are not at 18,900 Hz pass through the interpolator,
// whose ring and countdown carry over from one sector to the next. All of it shares one static
// record without locking.
enum {
    // Must be a power of two, because indices wrap by masking with RING - 1, and no smaller than
    // TAPS, so that a filter run finds all its frames.
    RING = 32,
    TAPS = 29,
    SUBMODE_AUDIO = 0x04,
};

// One file-static record; the start values are those of a player that never ran.
struct XaState {
    int initialised, playing;
    int no_context_logged; // the missing sound context is logged once
    ALuint source;
    ALuint buffers[XA_BUFFERS];
    // Set while the buffer of the same index is queued on the source.
    uint8_t in_use[XA_BUFFERS];
    // A negative filter accepts every file or channel, and a negative sector stops the pump.
    int32_t stream_sector, file_filter, channel_filter;
    int32_t last_rate, last_channels;
    // An override of zero or more replaces the normal gain; a negative one means it is off.
    float gain, gain_override;
    int16_t ring[2][RING];
    // Input frames still to come before the next group of seven outputs.
    int32_t ring_index, countdown;
    int16_t decoded[XA_SECTOR_VALUES];
    int16_t output[XA_OUTPUT_VALUES];
    uint8_t sector[XA_SECTOR_BYTES];
};
static XaState s_xa = {.stream_sector = -1, .file_filter = -1, .last_rate = 37800,
                       .last_channels = 2, .gain = 1.0f, .gain_override = -1.0f,
                       .countdown = 6};

// One row for each of the seven outputs in a group; column 0 weighs the newest frame.
static const int16_t ZIGZAG[7][TAPS] = {
    {0, 0, 0, 0, 0, -2, 10, -34, 65, -84, 52, 9, -266, 1024, -2680, 9036, 26516, -6016, 3021,
     -1571, 848, -365, 107, 10, -16, 17, -8, 3, -1},
    {0, 0, 0, -2, 0, 3, -19, 60, -75, 162, -227, 306, -67, -615, 3229, 29883, -4532, 2488,
     -1471, 882, -424, 166, -27, 5, 6, -8, 3, -1, 0},
    {0, 0, -1, 3, -2, -5, 31, -74, 179, -402, 689, -926, 1272, -1446, 31033, -1446, 1272, -926,
     689, -402, 179, -74, 31, -5, -2, 3, -1, 0, 0},
    {0, -1, 3, -8, 6, 5, -27, 166, -424, 882, -1471, 2488, -4532, 29883, 3229, -615, -67, 306,
     -227, 162, -75, 60, -19, 3, 0, -2, 0, 0, 0},
    {-1, 3, -8, 17, -16, 10, 107, -365, 848, -1571, 3021, -6016, 26516, 9036, -2680, 1024, -266,
     9, 52, -84, 65, -34, 10, -1, 0, 1, 0, 0, 0},
    {2, -8, 16, -35, 43, 26, -235, 635, -1352, 2810, -5882, 21472, 15367, -4681, 2062, -839, 347,
     -68, -23, 70, -35, 17, -5, 0, 0, 0, 0, 0, 0},
    {-5, 17, -35, 70, -23, -68, 347, -839, 2062, -4681, 15367, 21472, -5882, 2810, -1352, 635,
     -235, 26, 43, -35, 16, -8, 2, 0, 0, 0, 0, 0, 0},
};

static ALfloat applied_gain(void)
{
    return s_xa.gain_override >= 0.0f ? s_xa.gain_override : s_xa.gain;
}

// ---- The source ----

// The best of the resamplers OpenAL Soft names, by name (their indices vary between builds).
static void choose_resampler(void)
{
    if (!alIsExtensionPresent("AL_SOFT_source_resampler")) return;
    LPALGETSTRINGISOFT get_stringi = (LPALGETSTRINGISOFT)alGetProcAddress("alGetStringiSOFT");
    if (!get_stringi) return;
    // In order of preference: the outer loop runs over these names, so a better one wins wherever
    // it stands in OpenAL's list. If none is found, the source keeps its default.
    static const char *const WANTED[] = {"23rd order Sinc", "11th order Sinc", "4-point Gaussian"};
    const ALint count = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
    for (const char *name : WANTED) {
        for (ALint i = 0; i < count; i++) {
            const ALchar *n = get_stringi(AL_RESAMPLER_NAME_SOFT, i);
            if (!n || strcmp(n, name) != 0) continue;
            alSourcei(s_xa.source, AL_SOURCE_RESAMPLER_SOFT, i);
            RefX_Log_Info("[Ref-X] XA: resampler '%s' (index %d)\n", name, (int)i);
            return;
        }
    }
}

// Does nothing once it has succeeded. After a failure the initialised flag stays 0, so a later
// RefX_XA_EnsureInit tries again.
void RefX_XA_Init(void)
{
    if (s_xa.initialised) return;
    if (!alcGetCurrentContext()) {
        if (!s_xa.no_context_logged)
            RefX_Log_Error("[Ref-X] [%s] - XA: no sound context, the stream stays silent\n",
                           "RefX_XA_Init");
        s_xa.no_context_logged = 1;
        return;
    }
    // Clears an error left by earlier calls, so that the checks below see only their own.
    alGetError();
    alGenSources(1, &s_xa.source);
    if (alGetError() != AL_NO_ERROR) {
        s_xa.source = 0;
        RefX_Log_Error("[Ref-X] [%s] - XA: no OpenAL source\n", "RefX_XA_Init");
        return;
    }
    alGenBuffers(XA_BUFFERS, s_xa.buffers);
    if (alGetError() != AL_NO_ERROR) {
        alDeleteSources(1, &s_xa.source);
        s_xa.source = 0;
        memset(s_xa.buffers, 0, sizeof s_xa.buffers);
        RefX_Log_Error("[Ref-X] [%s] - XA: no OpenAL buffers\n", "RefX_XA_Init");
        return;
    }
    // Relative to the listener and left at the origin, the source does not change as the listener
    // moves.
    alSourcei(s_xa.source, AL_SOURCE_RELATIVE, AL_TRUE);
    if (alIsExtensionPresent("AL_SOFT_direct_channels"))
        alSourcei(s_xa.source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    choose_resampler();
    alSourcef(s_xa.source, AL_GAIN, applied_gain());
    alSourcef(s_xa.source, AL_PITCH, 1.0f);
    memset(s_xa.in_use, 0, sizeof s_xa.in_use);
    s_xa.initialised = 1;
}

void RefX_XA_EnsureInit(void)
{
    if (!s_xa.initialised) RefX_XA_Init();
}

void RefX_XA_Reset(void)
{
    s_xa.playing = 0;
    if (s_xa.source) {
        // Stopping marks all queued buffers as processed, and only processed buffers can be
        // unqueued.
        alSourceStop(s_xa.source);
        ALint queued = 0;
        alGetSourcei(s_xa.source, AL_BUFFERS_QUEUED, &queued);
        for (ALint i = 0; i < queued; i++) {
            ALuint b = 0;
            alSourceUnqueueBuffers(s_xa.source, 1, &b);
        }
    }
    memset(s_xa.in_use, 0, sizeof s_xa.in_use);
}

void RefX_XA_Play(int sector, int file, int channel)
{
    RefX_XA_EnsureInit();
    // Comes before the new values, since it clears the playing flag and empties the queue of the
    // previous stream.
    RefX_XA_Reset();
    s_xa.stream_sector = sector;
    s_xa.file_filter = file;
    s_xa.channel_filter = channel;
    // Old frames and decoder history would otherwise leak into the start of the new stream.
    memset(s_xa.ring, 0, sizeof s_xa.ring);
    s_xa.ring_index = 0;
    s_xa.countdown = 6;
    RefX_XA_ResetHistory();
    s_xa.playing = 1;
}

void RefX_XA_Stop(void)
{
    if (s_xa.initialised) RefX_XA_Reset();
}

int RefX_XA_IsPlaying(void) { return s_xa.playing; }
// While playing, this is the next sector to be read, not the one being heard.
int RefX_XA_GetSector(void) { return s_xa.playing ? s_xa.stream_sector : 0; }

void RefX_XA_SetVolume(float gain)
{
    s_xa.gain = gain;
    // With an override active the new gain is only remembered, and takes effect once the override
    // is turned off.
    if (s_xa.source && s_xa.gain_override < 0.0f) alSourcef(s_xa.source, AL_GAIN, gain);
}

float RefX_XA_GetVolume(void) { return s_xa.gain; }

void RefX_XA_SetGainOverride(float gain)
{
    s_xa.gain_override = gain;
    if (s_xa.source) alSourcef(s_xa.source, AL_GAIN, applied_gain());
}

void RefX_XA_Shutdown(void)
{
    if (!s_xa.initialised) return;
    // The buffers must be off the source before they can be deleted, so the reset and the source's
    // deletion come first.
    RefX_XA_Reset();
    alDeleteSources(1, &s_xa.source);
    alDeleteBuffers(XA_BUFFERS, s_xa.buffers);
    s_xa.source = 0;
    memset(s_xa.buffers, 0, sizeof s_xa.buffers);
    s_xa.initialised = 0;
}

void RefX_XA_GetInfo(RefX_XA_Info *out)
{
    if (!out) return;
    out->source = s_xa.source;
    memcpy(out->buffers, s_xa.buffers, sizeof out->buffers);
    memcpy(out->in_use, s_xa.in_use, sizeof out->in_use);
    out->initialised = s_xa.initialised;
    out->playing = s_xa.playing;
    out->stream_sector = s_xa.stream_sector;
    out->file_filter = s_xa.file_filter;
    out->channel_filter = s_xa.channel_filter;
    out->last_rate = s_xa.last_rate;
    out->last_channels = s_xa.last_channels;
    out->gain = s_xa.gain;
    out->gain_override = s_xa.gain_override;
}

// ---- The interpolator ----

// 37,800 to 44,100 Hz: 7 outputs for every 6 input frames; returns the values written.
static int interpolate(const int16_t *in, int frames, int channels, int16_t *out)
{
    int n = 0;
    for (int f = 0; f < frames; f++) {
        for (int c = 0; c < channels; c++) s_xa.ring[c][s_xa.ring_index] = in[f * channels + c];
        s_xa.ring_index = (s_xa.ring_index + 1) & (RING - 1);
        if (--s_xa.countdown > 0) continue;
        for (int p = 0; p < 7; p++) {
            for (int c = 0; c < channels; c++) {
                int32_t sum = 0;
                // The index has already moved on, so index - 1 is the newest frame. At index 0
                // this is -1, which the mask turns into 31.
                for (int k = 0; k < TAPS; k++)
                    sum += s_xa.ring[c][(s_xa.ring_index - 1 - k) & (RING - 1)] * ZIGZAG[p][k];
                // The bound is the largest sum that still shifts down to 32767; the negative side
                // is clamped after the shift.
                int32_t v = sum > 0x3FFFFFFF ? 32767 : sum >> 15;
                out[n++] = (int16_t)(v < -32768 ? -32768 : v);
            }
        }
        s_xa.countdown = 6;
    }
    return n;
}

// ---- The pump ----

static void queue_sector(int slot, int stereo, int rate, int values)
{
    const ALenum format = stereo ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
    const int channels = stereo ? 2 : 1;
    const ALuint b = s_xa.buffers[slot];
    // Data at this rate goes out as decoded and OpenAL does the resampling; everything else is
    // treated as 37,800 Hz.
    if (rate == 18900) {
        // The value count covers both channels, so times two gives bytes.
        alBufferData(b, format, s_xa.decoded, values * 2, 18900);
    } else {
        const int n = interpolate(s_xa.decoded, values / channels, channels, s_xa.output);
        alBufferData(b, format, s_xa.output, n * 2, 44100);
    }
    alSourceQueueBuffers(s_xa.source, 1, &b);
    s_xa.in_use[slot] = 1;
    s_xa.last_rate = rate;
    s_xa.last_channels = channels;
}

static int free_slot(void)
{
    for (int i = 0; i < XA_BUFFERS; i++)
        if (!s_xa.in_use[i]) return i;
    return -1;
}

static void release_played(void)
{
    ALint processed = 0;
    alGetSourcei(s_xa.source, AL_BUFFERS_PROCESSED, &processed);
    for (ALint k = 0; k < processed; k++) {
        ALuint b = 0;
        alSourceUnqueueBuffers(s_xa.source, 1, &b);
        // OpenAL returns a buffer name, which is looked up to free the matching slot.
        for (int i = 0; i < XA_BUFFERS; i++)
            if (s_xa.buffers[i] == b) s_xa.in_use[i] = 0;
    }
}

// Each pass reads one sector, and filtered sectors count towards the limit too, so a call may
// queue fewer buffers than asked.
void RefX_XA_Stream(int sectors)
{
    CdImage *image = RefX_CD_Image();
    if (!s_xa.initialised || !s_xa.playing || !image || (!image->file && !image->base)) return;
    if (sectors <= 0) sectors = 8;
    if (s_xa.source) release_played();
    for (int n = 0; n < sectors; n++) {
        // Checked before the read, so that no sector is consumed without a buffer to hold it.
        const int slot = free_slot();
        if (slot < 0 || s_xa.stream_sector < 0) break;
        const uint64_t at = (uint64_t)s_xa.stream_sector * XA_SECTOR_BYTES;
        // A failed or short read leaves the sector number as it was, so the next call tries the
        // same sector again.
        if (RefX_CDFS_ReadAt(image, at, s_xa.sector, XA_SECTOR_BYTES) != XA_SECTOR_BYTES) break;
        // The subheader follows the 12 sync and 4 header bytes; its first three bytes are file,
        // channel and submode.
        const uint8_t *sub = s_xa.sector + 16;
        s_xa.stream_sector++;
        if (!(sub[2] & SUBMODE_AUDIO) || (s_xa.file_filter >= 0 && sub[0] != s_xa.file_filter) ||
            (s_xa.channel_filter >= 0 && sub[1] != s_xa.channel_filter))
            continue;
        int stereo = 0, rate = 0;
        const int values = RefX_XA_DecodeSector(s_xa.sector, s_xa.decoded, &stereo, &rate);
        if (values == 0 || !s_xa.source) continue;
        queue_sector(slot, stereo, rate, values);
    }
    if (!s_xa.source) return;
    ALint queued = 0, state = 0;
    alGetSourcei(s_xa.source, AL_BUFFERS_QUEUED, &queued);
    alGetSourcei(s_xa.source, AL_SOURCE_STATE, &state);
    // Starts the source the first time and also after the queue ran dry, when OpenAL has stopped
    // it by itself.
    if (queued > 0 && state != AL_PLAYING) alSourcePlay(s_xa.source);
}
