// core/packs/sfxplay.cpp: see sfxplay.h.
#include "core/packs/sfxplay.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/packs/wav.h"
#include <AL/al.h>
#include <cstdio>
#include <cstring>

// Plays mod sounds through a fixed pool of OpenAL sources, apart from the SPU voices. Both play
// calls create the pool on first use, look the name up in a shared buffer cache, upload on a miss
// and start a source. Cached buffers live until sfx_play_reset, so a changed file or new PCM under
// a known name is not heard before then.
static const char TAG[] = "mods";

struct SfxCacheEntry {
    char name[1024];
    uint32_t buffer;
};

// Simulation thread.
struct SfxPlayState {
    ALuint sources[SFX_PLAY_SOURCES];
    // -1 is kept until the reset, so a session without audio warns once and does not try again.
    int pool; // 0 not created, 1 ready, -1 unavailable
    int steal;
    int muted;
    int cache_ready;
    ModVec cache; // SfxCacheEntry, "snd_cache"
};
static SfxPlayState s_pl;

static int sfx_ensure_sources(void)
{
    if (s_pl.pool != 0) return s_pl.pool;
    alGetError();
    alGenSources(SFX_PLAY_SOURCES, s_pl.sources);
    if (alGetError() != AL_NO_ERROR) {
        tindrel_logf(TD_LOG_WARN, TAG, "sfx_play: no OpenAL context — mod sounds disabled this session");
        s_pl.pool = -1;
        return -1;
    }
    // Positions count from the listener, so a source left at the origin stays centred wherever the
    // listener is.
    for (ALuint s : s_pl.sources) alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
    s_pl.pool = 1;
    return 1;
}

// Returns 0 for a miss, which OpenAL never uses as the name of a real buffer.
static uint32_t cached(const char *name)
{
    if (!s_pl.cache_ready) return 0;
    for (size_t i = 0; i < mod_vec_count(&s_pl.cache); i++) {
        const SfxCacheEntry *e = (const SfxCacheEntry *)mod_vec_get(&s_pl.cache, i);
        if (!strcmp(e->name, name)) return e->buffer;
    }
    return 0;
}

static uint32_t sfx_cache_upload(const char *name, const int16_t *pcm, uint32_t frames, int channels, int rate)
{
    alGetError();
    ALuint b = 0;
    alGenBuffers(1, &b);
    if (alGetError() == AL_NO_ERROR)
        alBufferData(b, channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, pcm,
                     (ALsizei)((size_t)frames * (size_t)channels * 2u), rate);
    if (alGetError() != AL_NO_ERROR) {
        tindrel_logf(TD_LOG_WARN, TAG, "sfx_play: AL buffer upload failed for %s", name);
        if (b && alIsBuffer(b)) alDeleteBuffers(1, &b);
        return 0;
    }
    if (!s_pl.cache_ready) {
        mod_vec_init(&s_pl.cache, sizeof(SfxCacheEntry), 16, "snd_cache", 16);
        s_pl.cache_ready = 1;
    }
    SfxCacheEntry *e = (SfxCacheEntry *)mod_vec_push(&s_pl.cache);
    // Without a cache entry nothing would ever delete the buffer, so it goes at once and the sound
    // is not played.
    if (!e) {
        tindrel_logf(TD_LOG_ERROR, TAG, "sfx_play: sound cache allocation failed — %s not cached", name);
        alDeleteBuffers(1, &b);
        return 0;
    }
    snprintf(e->name, sizeof e->name, "%s", name);
    e->buffer = b;
    return b;
}

static void sfx_start_source(uint32_t buffer, float gain)
{
    if (s_pl.muted) return;
    // Written as a negation so that NaN, which fails every comparison, also becomes 0.
    if (!(gain >= 0.0f)) gain = 0.0f;
    if (gain > 4.0f) gain = 4.0f;
    ALuint source = 0;
    for (ALuint s : s_pl.sources) {
        ALint state = 0;
        alGetSourcei(s, AL_SOURCE_STATE, &state);
        if (state != AL_PLAYING) {
            source = s;
            break;
        }
    }
    // With every source busy, the pool is robbed in turn: the first theft takes source 0, the next
    // source 1.
    if (!source) source = s_pl.sources[s_pl.steal++ % SFX_PLAY_SOURCES];
    // OpenAL refuses to change the buffer of a playing source, so the stop must come first.
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, (ALint)buffer);
    alSourcef(source, AL_GAIN, gain);
    alSourcePlay(source);
}

int sfx_play_path(const char *path, float gain)
{
    if (!path || sfx_ensure_sources() < 0) return -1;
    uint32_t b = cached(path);
    if (!b) {
        WavClip clip = {};
        if (wav_load(path, &clip) != 0) return -1;
        b = sfx_cache_upload(path, clip.pcm, clip.frames, clip.channels, clip.rate);
        wav_free(&clip);
        if (!b) return -1;
    }
    sfx_start_source(b, gain);
    return 0;
}

// pcm is needed only for a name not yet cached; later calls may pass null. Paths and names share
// one cache, so equal strings mean the same sound.
int sfx_play_pcm(const char *name, const int16_t *pcm, uint32_t frames, int channels, int rate, float gain)
{
    if (!name || sfx_ensure_sources() < 0) return -1;
    uint32_t b = cached(name);
    if (!b) {
        if (!pcm || frames == 0 || (channels != 1 && channels != 2)) return -1;
        b = sfx_cache_upload(name, pcm, frames, channels, rate);
        if (!b) return -1;
    }
    sfx_start_source(b, gain);
    return 0;
}

// Sounds started while muted are dropped, though the play calls still return 0, and unmuting does
// not resume those that were stopped.
void sfx_set_mute(int flag)
{
    s_pl.muted = flag != 0;
    if (s_pl.muted && s_pl.pool == 1)
        for (ALuint s : s_pl.sources) alSourceStop(s);
}

uint32_t sfx_play_source(int i) { return s_pl.pool == 1 && i >= 0 && i < SFX_PLAY_SOURCES ? s_pl.sources[i] : 0; }

void sfx_play_reset(void)
{
    // Sources go before buffers because OpenAL will not delete a buffer still attached to a
    // source.
    if (s_pl.pool == 1) {
        for (ALuint s : s_pl.sources) alSourceStop(s);
        alDeleteSources(SFX_PLAY_SOURCES, s_pl.sources);
    }
    if (s_pl.cache_ready) {
        for (size_t i = 0; i < mod_vec_count(&s_pl.cache); i++) {
            ALuint b = ((const SfxCacheEntry *)mod_vec_get(&s_pl.cache, i))->buffer;
            alDeleteBuffers(1, &b);
        }
        mod_vec_free(&s_pl.cache);
    }
    s_pl = SfxPlayState{};
}
