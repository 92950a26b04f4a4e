// refcore/refx_spu_internal.h: what the files of RefCore's SPU share: its one state record
// (owned by refx_spu_ram.cpp), the OpenAL objects, the capture ring and the lock helpers.
#pragma once
#include "refcore/refx.h"
#include "refcore/refx_spu.h"
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>
#include <SDL.h>
#include <atomic>
#include <cstdint>

enum : uint32_t {
    SPU_RAM_BYTES = 0x200000u,
    SPU_TRANSFER_LO = 0x1010u,
    SPU_SPARES = 8,
    SPU_CAPTURE_CHUNK = 2048,     // frames rendered per loopback call
    SPU_PLAYHEAD_BLOCKS = 98305,  // block budget of the play-head lookup
    SPU_REMAINING_BLOCKS = 32769, // block budget of the remaining-length walk
    SPU_KEYON_BLOCKS = 0x20000,   // block budget of the key-on length scan
    SPU_MONITOR_QUEUE_BYTES = SPU_CAPTURE_RATE / 4 * 4, // about 0.25 s of s16 stereo
};

struct SpuSpare {
    ALuint source, buffer;
};

// Simulation thread unless said. The SPU mutex guards the voices (attribute and key calls, the
// envelope tick, the resync of writes, the mute restore, the state blobs); the capture mutex
// guards the ring and its two totals. The copies into SPU RAM are not locked.
struct SpuState {
    alignas(4096) uint8_t ram[SPU_RAM_BYTES]; // page-aligned as RefX_VRAM (a savestate read in)
    uint64_t transfer_offset; // where transfers copy; meaningful only with transfer_set
    int transfer_set;         // 0 until the first RefX_SPU_SetTransferAddr
    SpuVoice voices[SPU_VOICE_COUNT];
    SDL_mutex *mutex;         // created by the first RefX_SPUAL_InitSound, never destroyed
    int initialised;          // 1 from RefX_SPUAL_InitSound to RefX_SPUAL_ShutdownSound
    int16_t *decode;          // the upload's scratch: grows to the largest sample, never shrinks
    int decode_capacity;      // samples
    RefX_SampleReplacementHook hook;
    int resync_count;
    uint32_t last_resync_mask;
    uint32_t last_resync_micros;
    int head_bound_breaks;
    uint32_t alloc_top;
    void (*transfer_callback)(void);
    // Voice control.
    SpuSpare spares[SPU_SPARES];
    int spares_exist;         // from start-up to shutdown
    uint32_t steal_counter;
    int muted;
    float master;             // meaningful only with master_set; 1.0 before
    int master_set;
    // OpenAL.
    ALCdevice *device;
    ALCcontext *context;
    LPALCLOOPBACKOPENDEVICESOFT loopback_open;
    LPALCRENDERSAMPLESSOFT render_samples;
    SDL_AudioDeviceID monitor; // the live monitor of captured audio; 0 when none
    int audio_subsystem;       // 1 while this SPU holds SDL's audio subsystem
    int efx_ready;
    LPALGENEFFECTS gen_effects;
    LPALDELETEEFFECTS delete_effects;
    LPALEFFECTI effecti;
    LPALEFFECTF effectf;
    LPALGENAUXILIARYEFFECTSLOTS gen_slots;
    LPALDELETEAUXILIARYEFFECTSLOTS delete_slots;
    LPALAUXILIARYEFFECTSLOTI slot_i;
    ALuint reverb_effect, effect_slot;
    uint32_t reverb_on;
    // Capture: any thread reads the ring under capture_mutex, which is created when capture
    // first opens and never destroyed; capture_active publishes it.
    std::atomic<int> capture_active;
    std::atomic<SDL_mutex *> capture_mutex;
    int16_t ring[SPU_CAPTURE_FRAMES * 2];
    int ring_fill, ring_read, ring_write;
    int capture_held;          // 1: the tick renders nothing (simulation thread)
    uint64_t frames_rendered, frames_dropped;
};
extern SpuState g_RefX_SPU;

static inline void spu_lock(SDL_mutex *m)
{
    if (m) SDL_LockMutex(m);
}
static inline void spu_unlock(SDL_mutex *m)
{
    if (m) SDL_UnlockMutex(m);
}

// The envelope of a voice set up for a phase (rate, the rate's all-ones mask, direction, curve).
void RefX_SPU_EnvelopeReset(SpuVoice *v, int rate, int rate_mask, int decreasing,
                            int exponential);
// The capture step of the tick: renders n frames through the loopback device into the ring
// (and the live monitor). Outside the SPU mutex.
void spu_capture_render(int n);
