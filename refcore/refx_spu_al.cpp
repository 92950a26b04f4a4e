// refcore/refx_spu_al.cpp: OpenAL for the SPU: start-up on the loopback device (capture) or
// the default device, the voice and spare sources, the EFX reverb slot, the capture ring with
// its live monitor over SDL audio, shutdown, and the SPU savestate blobs.
#include "refcore/refx_spu_internal.h"
#include "refcore/refx_imports.h"
#include "refcore/refx_xa.h"
#include <cstring>

// Runs the OpenAL side of the sound processor and keeps its state in the one g_RefX_SPU. Start-up
// opens a loopback or default device, then a context, then the sources and reverb that depend on
// it; shutdown takes them down in the reverse spirit, dependents first. With the loopback device
// nothing sounds until spu_capture_render pulls frames, which go to the live monitor and into a
// ring that RefX_SPUAL_ReadCapture empties from any thread. Voices are guarded by the SPU mutex
// and the ring by its own capture mutex. The savestate functions copy voices and SPU RAM under the
// SPU mutex and rebuild the OpenAL side from them.
static const char *alc_error_name(ALCenum e)
{
    switch (e) {
    case ALC_NO_ERROR: return "AL_NO_ERROR";
    case ALC_INVALID_DEVICE: return "ALC_INVALID_DEVICE";
    case ALC_INVALID_CONTEXT: return "ALC_INVALID_CONTEXT";
    case ALC_INVALID_ENUM: return "ALC_INVALID_ENUM";
    case ALC_INVALID_VALUE: return "ALC_INVALID_VALUE";
    case ALC_OUT_OF_MEMORY: return "ALC_OUT_OF_MEMORY";
    default: return "AL_UNKNOWN";
    }
}

// Tries to put a loopback device into s.device. On failure the device stays null and only an error
// is logged, so start_sound goes on to the default device and the game still has sound, without
// capture.
static void open_loopback(void)
{
    SpuState &s = g_RefX_SPU;
    s.loopback_open = (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT");
    s.render_samples = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(nullptr, "alcRenderSamplesSOFT");
    if (s.loopback_open && s.render_samples) {
        if (ALCdevice *d = s.loopback_open(nullptr)) {
            s.device = d;
            // The mutex is made once and outlives a shutdown, because a reader on another thread
            // may still hold the pointer.
            if (!s.capture_mutex.load()) s.capture_mutex.store(SDL_CreateMutex());
            SDL_mutex *m = s.capture_mutex.load();
            spu_lock(m);
            s.ring_fill = s.ring_read = s.ring_write = 0;
            spu_unlock(m);
            // Set last, with release order: a reader that sees 1 through its acquire load also
            // sees the mutex and the emptied ring.
            s.capture_active.store(1, std::memory_order_release);
            RefX_Log_Info("[Ref-X] audio capture: OpenAL loopback active (44100/stereo/s16)\n");
        }
    }
    if (!s.capture_active.load())
        RefX_Log_Error("[Ref-X] [%s] - audio capture: ALC_EXT_loopback unavailable; recording "
                       "will have no audio\n",
                       "RefX_SPUAL_InitSound");
}

// Closes what start-up opened when it cannot finish, so that a later start-up tries again
// instead of answering 1 for a device without a context.
static int fail_start(void)
{
    SpuState &s = g_RefX_SPU;
    // The context has to be unbound before it is destroyed, and destroyed before its device is
    // closed.
    if (s.context) {
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(s.context);
        s.context = nullptr;
    }
    if (s.device) alcCloseDevice(s.device);
    s.device = nullptr;
    // open_loopback may already have set the flag, and a reader must not take the closed device
    // for a running capture.
    s.capture_active.store(0);
    return 0;
}

// The live monitor: SDL2 has no audio streams on a device, so a queued device without a
// callback plays what the capture step queues.
static void open_monitor(void)
{
    SpuState &s = g_RefX_SPU;
    // The flag remembers that this code holds a reference to SDL's audio subsystem, so shutdown
    // gives back exactly what was taken here and a repeated start-up takes no second one.
    if (!s.audio_subsystem && SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) s.audio_subsystem = 1;
    if (s.audio_subsystem) {
        SDL_AudioSpec want, have;
        // Zeroing leaves the callback null, which is what puts SDL into queue mode; SDL_QueueAudio
        // fails on a device that has a callback.
        memset(&want, 0, sizeof want);
        want.freq = SPU_CAPTURE_RATE;
        want.format = AUDIO_S16LSB;
        want.channels = 2;
        want.samples = 1024;
        // The last argument allows no format changes, so SDL converts where the hardware differs
        // and the queued frames can stay 44,100 Hz 16-bit stereo.
        s.monitor = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        // SDL opens devices paused.
        if (s.monitor) SDL_PauseAudioDevice(s.monitor, 0);
    }
    if (!s.monitor)
        RefX_Log_Info("[Ref-X] audio capture: no output device for live monitor (capture-only)\n");
}

// Makes one source and one buffer, with 0 standing for a name that could not be made. Code that
// uses a voice tests its source for 0 and skips the OpenAL calls, so a shortage of sources costs
// single voices and not the whole start-up.
static void make_source(ALuint *source, ALuint *buffer)
{
    // OpenAL keeps an error until it is read; clearing an old one makes the checks below speak for
    // these calls only.
    alGetError();
    alGenSources(1, source);
    if (alGetError() != AL_NO_ERROR) *source = 0;
    alGenBuffers(1, buffer);
    if (alGetError() != AL_NO_ERROR) *buffer = 0;
    if (!*source) return;
    // Index 2: the cubic resampler in OpenAL Soft 1.19.
    alSourcei(*source, AL_SOURCE_RESAMPLER_SOFT, 2);
    // Positions count relative to the listener, so a source's position alone sets its pan.
    alSourcei(*source, AL_SOURCE_RELATIVE, AL_TRUE);
}

// Loads the effect functions and builds one reverb shared by all voices through a single slot.
// efx_ready becomes 1 only when the extension and every function are there; the reverb setters and
// shutdown test it before they call through these pointers.
static void start_reverb(void)
{
    SpuState &s = g_RefX_SPU;
    s.efx_ready = 0;
    if (!alcIsExtensionPresent(s.device, "ALC_EXT_EFX")) {
        RefX_Log("[Ref-X] PSX SPU effects are NOT supported!\n");
        return;
    }
    s.gen_effects = (LPALGENEFFECTS)alGetProcAddress("alGenEffects");
    s.delete_effects = (LPALDELETEEFFECTS)alGetProcAddress("alDeleteEffects");
    s.effecti = (LPALEFFECTI)alGetProcAddress("alEffecti");
    s.effectf = (LPALEFFECTF)alGetProcAddress("alEffectf");
    s.gen_slots = (LPALGENAUXILIARYEFFECTSLOTS)alGetProcAddress("alGenAuxiliaryEffectSlots");
    s.delete_slots = (LPALDELETEAUXILIARYEFFECTSLOTS)alGetProcAddress("alDeleteAuxiliaryEffectSlots");
    s.slot_i = (LPALAUXILIARYEFFECTSLOTI)alGetProcAddress("alAuxiliaryEffectSloti");
    if (!s.gen_effects || !s.delete_effects || !s.effecti || !s.effectf || !s.gen_slots ||
        !s.delete_slots || !s.slot_i) {
        RefX_Log("[Ref-X] PSX SPU effects are NOT supported!\n");
        return;
    }
    ALCint sends = 0;
    alcGetIntegerv(s.device, ALC_MAX_AUXILIARY_SENDS, 1, &sends);
    s.gen_slots(1, &s.effect_slot);
    s.gen_effects(1, &s.reverb_effect);
    // The type comes first: choosing it resets the parameters to that type's defaults, and an
    // effect without a type accepts none of the reverb values below.
    s.effecti(s.reverb_effect, AL_EFFECT_TYPE, AL_EFFECT_REVERB);
    s.effectf(s.reverb_effect, AL_REVERB_DENSITY, 0.1f);
    s.effectf(s.reverb_effect, AL_REVERB_DIFFUSION, 0.9f);
    s.effectf(s.reverb_effect, AL_REVERB_GAIN, 0.45f);
    s.effectf(s.reverb_effect, AL_REVERB_GAINHF, 0.25f);
    s.effectf(s.reverb_effect, AL_REVERB_DECAY_TIME, 2.0f);
    s.effectf(s.reverb_effect, AL_REVERB_DECAY_HFRATIO, 0.9f);
    s.effectf(s.reverb_effect, AL_REVERB_REFLECTIONS_GAIN, 0.2f);
    s.effectf(s.reverb_effect, AL_REVERB_REFLECTIONS_DELAY, 0.08f);
    s.effectf(s.reverb_effect, AL_REVERB_AIR_ABSORPTION_GAINHF, 0.1f);
    s.efx_ready = 1;
    RefX_Log("[Ref-X] PSX SPU effects are supported and initialized\n");
    // Loading an effect into a slot copies its parameters, so this has to follow the settings
    // above; later changes to the effect would not reach the slot until it is loaded again.
    s.slot_i(s.effect_slot, AL_EFFECTSLOT_EFFECT, (ALint)s.reverb_effect);
}

static int start_sound(void);

// Can be called again at any time. A failed start leaves the device null, so the next call tries
// the device once more, while the mutex and the contents of SPU RAM carry over.
int RefX_SPUAL_InitSound(void)
{
    SpuState &s = g_RefX_SPU;
    if (!s.mutex) s.mutex = SDL_CreateMutex();
    // Only the first call after a shutdown clears SPU RAM. A retry after a failed device must not,
    // since transfers work without one and may have filled it already.
    if (!s.initialised) {
        memset(s.ram, 0, sizeof s.ram);
        s.transfer_offset = 0;
        s.transfer_set = 0;
    }
    s.initialised = 1;
    // An open device stands for a complete start-up, which holds because fail_start closes the
    // device on every later failure.
    if (s.device) return 1;
    // OpenAL starts its mixer thread (and a sound server's client thread) from the thread that
    // opens the device, and a new thread takes its creator's name: the mixer would pass for the
    // simulation thread in top, a debugger or a crash report.
    char name[16];
    // The caller's own name is saved and put back afterwards, whether or not the start succeeded.
    plat_thread_name(name);
    plat_set_thread_name("openal");
    const int ok = start_sound();
    plat_set_thread_name(name);
    return ok;
}

// Opens the device, its context, the voices' sources and the reverb.
static int start_sound(void)
{
    SpuState &s = g_RefX_SPU;
    if (g_RefX_AudioCapture) open_loopback();
    const ALCchar *names = alcGetString(nullptr, ALC_DEVICE_SPECIFIER);
    if (names && *names) {
        // The list is a run of null-terminated names closed by an empty one, so each step skips a
        // name and its terminator.
        for (const ALCchar *n = names; *n; n += strlen(n) + 1)
            RefX_Log_Info("[Ref-X] found sound device: %s\n", n);
        // A loopback device that is already open is kept; the default one would take its place and
        // end the capture.
        if (!s.device && !(s.device = alcOpenDevice(nullptr))) {
            RefX_Log_Error("[Ref-X] [%s] - alcOpenDevice: NULL DEVICE error: %s\n",
                           "RefX_SPUAL_InitSound", alc_error_name(alcGetError(nullptr)));
            return 0;
        }
    } else if (!s.device) {
        return 0;
    }

    const int capture = s.capture_active.load();
    const ALCint plain[] = {ALC_FREQUENCY, SPU_CAPTURE_RATE, ALC_MAX_AUXILIARY_SENDS, 2, 0};
    // A loopback context must be told its output format, since no hardware supplies one. Stereo
    // and 16-bit have to match the int16_t pairs that spu_capture_render hands to render_samples,
    // or its chunk buffer would have the wrong size.
    const ALCint loopback[] = {ALC_FREQUENCY,        SPU_CAPTURE_RATE, ALC_FORMAT_CHANNELS_SOFT,
                               ALC_STEREO_SOFT,      ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT,
                               ALC_MAX_AUXILIARY_SENDS, 2, 0};
    s.context = alcCreateContext(s.device, capture ? loopback : plain);
    ALCenum err = alcGetError(s.device);
    if (!s.context || err != ALC_NO_ERROR) {
        RefX_Log_Error("[Ref-X] [%s] - alcCreateContext error: %s\n", "RefX_SPUAL_InitSound",
                       alc_error_name(err));
        return fail_start();
    }
    alcMakeContextCurrent(s.context);
    if ((err = alcGetError(s.device)) != ALC_NO_ERROR) {
        RefX_Log_Error("[Ref-X] [%s] - alcMakeContextCurrent error: %s\n",
                       "RefX_SPUAL_InitSound", alc_error_name(err));
        return fail_start();
    }
    alListenerf(AL_GAIN, 1.0f);
    // Without a distance model a source's position changes its direction but not its loudness,
    // which is left to its gain.
    alDistanceModel(AL_NONE);
    if (capture) open_monitor();

    spu_lock(s.mutex);
    // Wipes the whole voice, envelope and key state included, before it receives its new OpenAL
    // names. The lock keeps other users of the voices from seeing a half-built one.
    for (SpuVoice &v : s.voices) {
        memset(&v, 0, sizeof v);
        make_source(&v.al_source, &v.al_buffer);
    }
    spu_unlock(s.mutex);
    if (!s.spares_exist) {
        for (SpuSpare &sp : s.spares) make_source(&sp.source, &sp.buffer);
        s.spares_exist = 1;
    }
    start_reverb();
    // Comes after the context is current, since the XA source and buffers are made in it.
    RefX_XA_EnsureInit();
    return 1;
}

void RefX_SPUAL_ShutdownSound(void)
{
    SpuState &s = g_RefX_SPU;
    // Cleared before the early return, so that SPU RAM is zeroed by the next start-up even if this
    // one never got a context.
    s.initialised = 0;
    if (!s.context) return;
    RefX_XA_Shutdown(); // its source and buffers belong to this context
    spu_lock(s.mutex);
    for (SpuVoice &v : s.voices) {
        // The source goes first, because OpenAL refuses to delete a buffer that a source still
        // holds.
        if (v.al_source) alDeleteSources(1, &v.al_source);
        if (v.al_buffer) alDeleteBuffers(1, &v.al_buffer);
        v.al_source = v.al_buffer = 0;
    }
    spu_unlock(s.mutex);
    // The spares' names belong to this context: kept past it they would name nothing, or a
    // source of the next context. The next start-up makes new ones.
    if (s.spares_exist) {
        for (SpuSpare &sp : s.spares) {
            if (sp.source) alDeleteSources(1, &sp.source);
            if (sp.buffer) alDeleteBuffers(1, &sp.buffer);
            sp.source = sp.buffer = 0;
        }
        s.spares_exist = 0;
    }
    // By now the voice sources are gone. The order matters, as a slot cannot be deleted while a
    // source still sends to it.
    if (s.efx_ready) {
        s.delete_effects(1, &s.reverb_effect);
        s.delete_slots(1, &s.effect_slot);
        s.reverb_effect = s.effect_slot = 0;
        s.efx_ready = 0;
    }
    // Everything made in the context has been deleted by now; what follows unbinds it, destroys it
    // and then closes the device, the order OpenAL asks for.
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(s.context);
    s.context = nullptr;
    alcCloseDevice(s.device);
    s.device = nullptr;
    if (s.monitor) SDL_CloseAudioDevice(s.monitor);
    s.monitor = 0;
    if (s.audio_subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    s.audio_subsystem = 0;
    s.capture_active.store(0);
    SDL_mutex *m = s.capture_mutex.load();
    spu_lock(m);
    // Unread frames are discarded, but the rendered and dropped totals stay until
    // RefX_SPUAL_ResetCaptureStats.
    s.ring_fill = s.ring_read = s.ring_write = 0;
    spu_unlock(m);
}

// ---- Capture ----

void spu_capture_render(int n)
{
    SpuState &s = g_RefX_SPU;
    if (s.capture_held || !s.capture_active.load(std::memory_order_relaxed) || !s.render_samples)
        return;
    SDL_mutex *m = s.capture_mutex.load();
    int16_t chunk[SPU_CAPTURE_CHUNK * 2];
    while (n > 0) {
        // The last chunk may be shorter, so the total is exactly n frames.
        const int frames = n < (int)SPU_CAPTURE_CHUNK ? n : (int)SPU_CAPTURE_CHUNK;
        s.render_samples(s.device, chunk, frames);
        // Only while little waits in SDL's queue: an unpaced run would grow it without bound
        // and put the sound minutes behind the picture.
        if (s.monitor && SDL_GetQueuedAudioSize(s.monitor) < SPU_MONITOR_QUEUE_BYTES)
            SDL_QueueAudio(s.monitor, chunk, (Uint32)frames * 4);
        spu_lock(m);
        for (int f = 0; f < frames; f++) {
            // A full ring gives up its oldest frame: fill stays at 44,100 while the read position
            // moves on. After 44,200 unread frames from empty, read and write both stand at 100
            // and 100 more frames count as dropped. The read position plus fill, modulo the ring
            // size, always equals the write position.
            if (s.ring_fill < SPU_CAPTURE_FRAMES) {
                s.ring_fill++;
            } else {
                s.ring_read = (s.ring_read + 1) % SPU_CAPTURE_FRAMES;
                s.frames_dropped++;
            }
            s.ring[s.ring_write * 2] = chunk[f * 2];
            s.ring[s.ring_write * 2 + 1] = chunk[f * 2 + 1];
            s.ring_write = (s.ring_write + 1) % SPU_CAPTURE_FRAMES;
        }
        s.frames_rendered += (uint64_t)frames;
        spu_unlock(m);
        n -= frames;
    }
}

int RefX_SPUAL_ReadCapture(int16_t *stereo_frames, int n)
{
    SpuState &s = g_RefX_SPU;
    if (!stereo_frames || n <= 0 || !s.capture_active.load(std::memory_order_acquire)) return 0;
    SDL_mutex *m = s.capture_mutex.load();
    spu_lock(m);
    // Takes what is there and never waits for more: asking for 512 frames with 300 in the ring
    // returns 300 and leaves the rest of the caller's buffer untouched.
    const int k = n < s.ring_fill ? n : s.ring_fill;
    for (int f = 0; f < k; f++) {
        stereo_frames[f * 2] = s.ring[s.ring_read * 2];
        stereo_frames[f * 2 + 1] = s.ring[s.ring_read * 2 + 1];
        s.ring_read = (s.ring_read + 1) % SPU_CAPTURE_FRAMES;
    }
    s.ring_fill -= k;
    spu_unlock(m);
    return k;
}

void RefX_SPUAL_GetCaptureStats(uint64_t *rendered, uint64_t *dropped)
{
    SpuState &s = g_RefX_SPU;
    SDL_mutex *m = s.capture_mutex.load();
    // The lock makes the two totals belong to the same moment, since rendering changes both within
    // one locked step.
    spu_lock(m);
    if (rendered) *rendered = s.frames_rendered;
    if (dropped) *dropped = s.frames_dropped;
    spu_unlock(m);
}

void RefX_SPUAL_ResetCaptureStats(void)
{
    SpuState &s = g_RefX_SPU;
    SDL_mutex *m = s.capture_mutex.load();
    spu_lock(m);
    s.frames_rendered = s.frames_dropped = 0;
    spu_unlock(m);
}

int RefX_SPUAL_IsCapturing(void) { return g_RefX_SPU.capture_active.load(); }

void RefX_SPUAL_HoldCapture(int on) { g_RefX_SPU.capture_held = on != 0; }

// ---- Reverb ----

int RefX_SPUAL_SetReverb(int on)
{
    SpuState &s = g_RefX_SPU;
    const int prev = (int)s.reverb_on;
    s.reverb_on = (uint32_t)on;
    if (s.initialised && s.efx_ready && (on != 0) != (prev != 0))
        s.slot_i(s.effect_slot, AL_EFFECTSLOT_EFFECT, on ? (ALint)s.reverb_effect : AL_EFFECT_NULL);
    return prev;
}

int RefX_SPUAL_GetReverb(void) { return (int)g_RefX_SPU.reverb_on; }

int RefX_SPUAL_SetReverbVoices(int on, uint32_t voice_mask)
{
    SpuState &s = g_RefX_SPU;
    if (!s.initialised || !s.efx_ready) return 0;
    spu_lock(s.mutex);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        SpuVoice &v = s.voices[i];
        // Only bits 0 to 23 count. A voice without a source is passed over and keeps its old
        // reverb_send.
        if (!(voice_mask >> i & 1) || !v.al_source) continue;
        v.reverb_send = on > 0;
        // Uses the source's send 0 with no filter; the null slot disconnects it.
        alSource3i(v.al_source, AL_AUXILIARY_SEND_FILTER,
                   on ? (ALint)s.effect_slot : AL_EFFECTSLOT_NULL, 0, AL_FILTER_NULL);
    }
    spu_unlock(s.mutex);
    return 0;
}

uint32_t RefX_SPU_GetReverbVoices(void)
{
    uint32_t mask = 0;
    for (int i = 0; i < SPU_VOICE_COUNT; i++)
        if (g_RefX_SPU.voices[i].reverb_send) mask |= 1u << i;
    // Bit i stands for voice i: sends on voices 0 and 3 give 0x9.
    return mask;
}

// ---- Savestate blobs ----

int RefX_SPU_StateSize(void) { return SPU_STATE_BLOB_BYTES; }
int RefX_SPU_RAMSize(void) { return SPU_RAM_BLOB_BYTES; }

// Gathers the state in a local blob under the mutex and copies it out after unlocking, so the
// caller's buffer needs no alignment. OpenAL names, sample ranges and replacement flags are left
// out: they mean something only to the running session or are found again on load.
int RefX_SPU_SaveState(void *blob, int size)
{
    SpuState &s = g_RefX_SPU;
    if (!blob || size != SPU_STATE_BLOB_BYTES) return -1;
    SpuStateBlob b;
    // Zeroes the padding and reserved bytes too, so equal states give byte-for-byte equal blobs.
    memset(&b, 0, sizeof b);
    spu_lock(s.mutex);
    // Past the image every transfer copies nothing, so its end stands for any offset beyond.
    const uint64_t off = s.transfer_set ? s.transfer_offset : 0;
    b.transfer_offset = off > SPU_RAM_BYTES ? SPU_RAM_BYTES : (uint32_t)off;
    b.allocator_top = s.alloc_top;
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        const SpuVoice &v = s.voices[i];
        SpuStateVoice &o = b.voices[i];
        memcpy(o.attributes, &v.attributes, sizeof o.attributes);
        o.reverb_send = v.reverb_send;
        o.keyed = (uint16_t)v.keyed;
        o.adsr1 = v.adsr1;
        o.adsr2 = v.adsr2;
        o.adsr_phase = v.adsr_phase;
        o.env_level = v.env_level;
        o.env_target = v.env_target;
        o.env_counter = v.env_counter;
        o.env_increment = v.env_increment;
        o.env_step = v.env_step;
        o.env_rate = v.env_rate;
        o.env_decreasing = v.env_decreasing;
        o.env_exponential = v.env_exponential;
        o.env_invert = v.env_invert;
        o.remaining = v.remaining;
        o.position = v.position;
    }
    spu_unlock(s.mutex);
    memcpy(blob, &b, sizeof b);
    return 0;
}

int RefX_SPU_CheckState(const void *blob, int size)
{
    static const char F[] = "RefX_SPU_CheckState";
    if (!blob || size != SPU_STATE_BLOB_BYTES) {
        RefX_Log_Error("[Ref-X] [%s] - SPU state refused: %d bytes, expected %d\n", F,
                       blob ? size : 0, (int)SPU_STATE_BLOB_BYTES);
        return -1;
    }
    SpuStateBlob b;
    // The copy allows a blob at any address, such as one inside a larger savestate buffer.
    memcpy(&b, blob, sizeof b);
    // An offset of exactly 0x200000 passes, because RefX_SPU_SaveState writes that value for
    // anything beyond the end.
    if (b.transfer_offset > SPU_RAM_BYTES) {
        RefX_Log_Error("[Ref-X] [%s] - SPU state refused: transfer offset 0x%X past SPU RAM\n",
                       F, b.transfer_offset);
        return -1;
    }
    for (int i = 0; i < SPU_STATE_VOICES; i++) {
        if (b.voices[i].adsr_phase > 4 || b.voices[i].env_rate > 127) {
            RefX_Log_Error("[Ref-X] [%s] - SPU state refused: voice %d has phase %u, rate %u\n",
                           F, i, b.voices[i].adsr_phase, b.voices[i].env_rate);
            return -1;
        }
    }
    return 0;
}

int RefX_SPU_LoadStateEx(const void *blob, int size, int keep)
{
    SpuState &s = g_RefX_SPU;
    // The whole blob is checked before the first field changes, so a refusal cannot leave some
    // voices loaded and others not.
    if (RefX_SPU_CheckState(blob, size) != 0) return -1;
    SpuStateBlob b;
    memcpy(&b, blob, sizeof b);
    spu_lock(s.mutex);
    s.transfer_offset = b.transfer_offset;
    s.transfer_set = 1;
    s.alloc_top = b.allocator_top;
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        SpuVoice &v = s.voices[i];
        const SpuStateVoice &o = b.voices[i];
        memcpy(&v.attributes, o.attributes, sizeof o.attributes);
        v.reverb_send = o.reverb_send;
        v.keyed = o.keyed;
        v.adsr1 = o.adsr1;
        v.adsr2 = o.adsr2;
        v.adsr_phase = o.adsr_phase;
        v.env_level = o.env_level;
        v.env_target = o.env_target;
        v.env_counter = o.env_counter;
        v.env_increment = o.env_increment;
        v.env_step = o.env_step;
        v.env_rate = o.env_rate;
        v.env_decreasing = o.env_decreasing;
        v.env_exponential = o.env_exponential;
        v.env_invert = o.env_invert;
        v.remaining = o.remaining;
        v.position = o.position;
        if (keep != 2) RefX_SPU_UpdateVoiceRange(&v);
        // Restarting needs the position, attributes and envelope restored above, as it uploads the
        // sample again and resumes at that position. The voice's OpenAL names are not in the blob
        // and stay those of this session.
        if (!keep) RefX_SPUAL_RestartVoice(&v);
    }
    // Spare sources carry tails of sounds keyed off before the load, which do not belong to the
    // restored moment.
    if (!keep) RefX_SPUAL_StopSpareSources();
    spu_unlock(s.mutex);
    return 0;
}

// Completes a RefX_SPU_LoadStateEx with keep 2 once SPU RAM holds the matching image; run earlier,
// it would find the ranges and samples in the old bytes. One lock spans all voices, so no tick or
// key change falls between them.
void RefX_SPU_RestartVoices(void)
{
    SpuState &s = g_RefX_SPU;
    spu_lock(s.mutex);
    for (SpuVoice &v : s.voices) {
        RefX_SPU_UpdateVoiceRange(&v);
        RefX_SPUAL_RestartVoice(&v);
    }
    RefX_SPUAL_StopSpareSources();
    spu_unlock(s.mutex);
}

int RefX_SPU_LoadState(const void *blob, int size) { return RefX_SPU_LoadStateEx(blob, size, 0); }

int RefX_SPU_SaveRAM(void *dst, int size)
{
    SpuState &s = g_RefX_SPU;
    if (!dst || size != SPU_RAM_BLOB_BYTES) return -1;
    // Held for the whole copy, so a transfer cannot leave the image half old and half new.
    spu_lock(s.mutex);
    memcpy(dst, s.ram, SPU_RAM_BYTES);
    spu_unlock(s.mutex);
    return 0;
}

// Replaces the bytes only. A playing voice sounds from its own OpenAL buffer, so it goes on with
// the old sample until it is uploaded again, for instance by RefX_SPU_RestartVoices.
int RefX_SPU_LoadRAM(const void *src, int size)
{
    SpuState &s = g_RefX_SPU;
    if (!src || size != SPU_RAM_BLOB_BYTES) return -1;
    spu_lock(s.mutex);
    memcpy(s.ram, src, SPU_RAM_BYTES);
    spu_unlock(s.mutex);
    return 0;
}

int RefX_SPU_LoadRAMFrom(int (*read)(void *ctx, void *dst, int size), void *ctx)
{
    SpuState &s = g_RefX_SPU;
    if (!read) return -1;
    spu_lock(s.mutex);
    // The callback runs with the SPU mutex held, so it must not wait for a thread that needs that
    // mutex, and voice calls from other threads stall until it returns.
    const int rc = read(ctx, s.ram, SPU_RAM_BYTES);
    spu_unlock(s.mutex);
    return rc == 0 ? 0 : -1;
}
