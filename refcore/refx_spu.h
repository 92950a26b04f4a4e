// refcore/refx_spu.h: RefCore's sound processor (SPU): LIBSPU as the SDK replacements use it,
// with host pointers; SPU RAM and its transfers; the console's 4-bit ADPCM decoder; the 24
// voices and the upload of their samples into OpenAL; OpenAL start-up with the loopback capture
// and the reverb slot; the SPU savestate blobs. Library refcore_spu. Simulation thread unless a
// declaration says otherwise; the calls that touch voices take the SPU mutex themselves.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    SPU_VOICE_COUNT = 24,
    SPU_REALMEMSIZE = 0x80000, // samples are read only below this
    SPU_CAPTURE_RATE = 44100,
    SPU_CAPTURE_FRAMES = 44100, // the capture ring: one second of stereo frames
    SPU_STATE_VOICES = 24,
    SPU_STATE_BLOB_BYTES = 2504,
    SPU_RAM_BLOB_BYTES = 0x200000,
};

// The game's 64-byte voice attribute record. RefCore reads the volumes, pitch (4096 = 44,100
// Hz), the two byte addresses in SPU RAM, the three modes, the five rates and the ADSR words.
struct SpuVoiceAttr {
    uint32_t voice; // bit i selects voice i
    uint32_t mask;  // which of the fields below apply
    int16_t volume_left, volume_right;
    int16_t volmode_left, volmode_right;
    int16_t volumex_left, volumex_right;
    uint16_t pitch, note, sample_note;
    int16_t envx;
    uint32_t addr, loop_addr;
    int32_t a_mode, s_mode, r_mode;
    uint16_t ar, dr, sr, rr, sl, adsr1, adsr2;
    uint16_t pad;
};
static_assert(offsetof(SpuVoiceAttr, volume_left) == 8, "volumes at 8");
static_assert(offsetof(SpuVoiceAttr, pitch) == 20, "pitch at 20");
static_assert(offsetof(SpuVoiceAttr, addr) == 28, "start address at 28");
static_assert(offsetof(SpuVoiceAttr, loop_addr) == 32, "loop address at 32");
static_assert(offsetof(SpuVoiceAttr, a_mode) == 36, "modes at 36");
static_assert(offsetof(SpuVoiceAttr, ar) == 48, "rates at 48");
static_assert(offsetof(SpuVoiceAttr, adsr1) == 58, "ADSR words at 58");
static_assert(sizeof(SpuVoiceAttr) == 64, "SpuVoiceAttr is 64 bytes");

// One voice. Written under the SPU mutex; zeroed by RefX_SPUAL_InitSound.
struct SpuVoice {
    SpuVoiceAttr attributes; // only the volumes, pitch and the two addresses are ever written
    uint32_t al_buffer;
    uint32_t al_source;      // 0: no source, uploads and source calls are skipped
    uint16_t reverb_send;    // 1 while the voice sends to the reverb slot
    uint32_t keyed;          // 1 between key-on and key-off
    uint16_t adsr1, adsr2;
    uint8_t adsr_phase;      // 0 off, 1 attack, 2 decay, 3 sustain, 4 release
    int16_t env_level, env_target;
    int32_t env_counter;
    uint16_t env_increment;
    int16_t env_step;
    uint8_t env_rate, env_decreasing, env_exponential, env_invert;
    int32_t remaining;       // output samples until the non-repeating end; -1 unbounded
    uint32_t replaced_longer; // the uploaded replacement outlasts the decoded sample
    uint32_t unity_pitch;     // the uploaded replacement plays at pitch 1.0
    uint32_t range_start, range_end; // SPU RAM bytes [start, end) the sample occupies
    uint32_t replaced;        // the current upload came from the replacement hook
    uint64_t position;        // play position in decoded samples x 4096
};

// A replacement for a decoded sample, filled by the hook (zeroed before every call).
struct RefX_SampleReplacement {
    const int16_t *samples; // signed 16-bit mono PCM, owned by the hook's side
    int32_t count;          // samples
    int32_t rate;           // Hz
    int32_t loop_start;     // samples
    int32_t loop_length;    // samples
    int32_t unity_pitch;    // non-zero: play at pitch 1.0 whatever the voice pitch
    int32_t longer;         // written by RefCore before the upload
    void (*release)(RefX_SampleReplacement *r); // may be null; called once after the upload
    uint64_t user;
};
static_assert(sizeof(RefX_SampleReplacement) == 48, "RefX_SampleReplacement is 48 bytes");
// Offered each decoded sample (voice 0..23, its start address, decoded sample count, 1 when it
// loops). Non-zero with samples set, count > 0 and rate non-zero accepts the replacement.
// Called with the SPU mutex held.
typedef int (*RefX_SampleReplacementHook)(int voice, uint32_t spu_addr, int decoded_samples,
                                          int has_loop, RefX_SampleReplacement *out);

// ---- LIBSPU ----

// Resets the VSync callback, then starts the sound (RefX_SPUAL_InitSound): 1, or 0 when no
// device or context could be made (SPU RAM and transfers work either way).
int SpuInit(void);
void SpuShutdown(void); // RefX_SPUAL_ShutdownSound
void SpuSetCommonAttr(const void *attr); // no effect: the runtime sets the master volume
void SpuSetVoiceAttr(const void *attr);  // attr: a SpuVoiceAttr
// The attributes, then a key-on of the record's voices.
void SpuKeyOnWithAttr(const void *attr);
// The one-voice setters build a record for voice 1 << (voice & 31) (24..31 select none) with
// the one field and its attribute mask bit (the envelope: bits 8-15).
void SpuSetVoiceVolume(int voice, int16_t left, int16_t right);
void SpuGetVoiceVolume(int voice, int16_t *left, int16_t *right); // either may be null
void SpuSetVoicePitch(int voice, uint16_t pitch);
uint16_t SpuGetVoicePitch(int voice, uint16_t *out); // out may be null
void SpuSetVoiceStartAddr(int voice, uint32_t addr);
void SpuSetVoiceAR(int voice, uint16_t rate);
void SpuSetVoiceDR(int voice, uint16_t rate);
void SpuSetVoiceSR(int voice, uint16_t rate);
void SpuSetVoiceRR(int voice, uint16_t rate);
void SpuSetVoiceSL(int voice, uint16_t level);
void SpuSetVoiceEnvelope(int voice, uint16_t ar, uint16_t dr, uint16_t sr, uint16_t rr,
                         uint16_t sl, int32_t a_mode, int32_t s_mode, int32_t r_mode);
void SpuSetKey(int on, uint32_t voice_mask);
int SpuSetMute(int on); // RefX_SPU_SetMute
int SpuSetReverb(int on);
int SpuGetReverb(void);
int SpuSetReverbVoices(int on, uint32_t voice_mask);
uint32_t SpuGetReverbVoices(void);
// 0 off, 1 on, 2 released, 3 keyed but ended; 0 unless exactly one voice bit below 24 is set.
int SpuGetKeyStatus(uint32_t voice_bit);
void SpuGetAllKeysStatus(uint8_t out[24]);
// Transfers at the transfer address, which each advances by len; both return len. Only the
// part inside SPU RAM is copied (a read fills the rest, and everything before a transfer
// address was set, with 0). SpuWrite then calls the transfer callback.
uint32_t SpuRead(void *dst, uint32_t len);
uint32_t SpuWrite(const void *src, uint32_t len);
int SpuSetTransferMode(int mode);           // 1 when mode is non-zero
int SpuSetTransferStartAddr(uint32_t addr); // 1 when addr lies in 0x1010..0x200000
int SpuIsTransferCompleted(int flag);       // 1: transfers complete at once
// The callback run after every SpuWrite (null: none); returns the previous one.
void (*SpuSetTransferCallback(void (*cb)(void)))(void);
// The allocator top (kept in the state blob; no SPU RAM is reserved by it).
int SpuAllocReset(void);   // top = 0; returns 0
int SpuAlloc(int size);    // the old top, or -1 when the new top passes 0x200000 (it stays there)
void SpuAllocClear(void);  // top = 0

// ---- SPU RAM and the decoder ----

// One sample of a block's nibble: shift = low 4 bits of shift_filter, filter = the high 4
// (filters 5-15 decode as filter 0). The history stays unrounded in *prev1 and *prev2.
int16_t RefX_SPU_DecodeNibble(uint8_t shift_filter, int nibble, float *prev1, float *prev2);
// Decodes the blocks of src[0..len) into out (28 samples per 16-byte block, room for all of
// them) and returns the samples written, ending after the end block. *loop_start and
// *loop_length are written only when the end block repeats.
int RefX_SPU_DecodeADPCM(const uint8_t *src, int len, int16_t *out, int *loop_start,
                         int *loop_length);
// Bytes up to and including the first block with the end flag; without one, the whole blocks.
int RefX_SPU_FindSampleEnd(const uint8_t *data, int len);
// RefX_SPU_DecodeADPCM with both loop values starting at 0; either out-pointer may be null.
int RefX_SPU_DecodeSample(const uint8_t *data, int len, int16_t *out, int *loop_start,
                          int *loop_length);
// The SPU RAM image (0x200000 bytes; *size = 0x80000, the part samples live in). Unlocked.
uint8_t *RefX_SPU_GetRAM(int *size);
void RefX_SPU_SetSampleReplacementHook(RefX_SampleReplacementHook hook);
// Sets the transfer address; 1 when 0x1010 <= addr <= 0x200000, else 0 (it is set either way).
int RefX_SPU_SetTransferAddr(uint32_t addr);
// Copy at the transfer address and advance it by len; both return len. A write re-uploads the
// playing voices whose sample bytes it overlaps (the resync counters below).
uint32_t RefX_SPU_Write(const void *src, uint32_t len);
uint32_t RefX_SPU_Read(void *dst, uint32_t len);
int RefX_SPU_GetResyncCount(void);          // voices re-synchronised by writes since start
uint32_t RefX_SPU_GetLastResyncMask(void);   // voices re-synchronised by the last write
uint32_t RefX_SPU_GetLastResyncMicros(void); // duration of the latest re-upload
int RefX_SPU_GetHeadBoundBreaks(void);      // play-head lookups that left SPU RAM or their budget

// ---- Voice control (each takes the SPU mutex; nothing happens before start-up) ----

// Applies the record to every voice of its voice mask, the fields its attribute mask names:
// the ADSR words, the addresses, the volumes (an OpenAL pan and gain x the master volume) and
// the pitch (0 pauses a playing source, non-zero resumes a paused one).
void RefX_SPUAL_SetVoiceAttr(const SpuVoiceAttr *attr);
// Key on starts the attack and, unless muted, uploads and plays; key off starts the release,
// stops the source or hands a longer replacement that still plays to a spare source.
void RefX_SPUAL_SetKey(int on, uint32_t voice_mask);
// 0 off, 1 on, 2 released, 3 keyed but ended; 0 unless exactly one voice bit below 24 is set.
int RefX_SPU_GetKeyStatus(uint32_t voice_bit);
void RefX_SPU_GetAllKeysStatus(uint8_t out[24]);
// The stored volumes and pitch; 0 for voices outside 0..23. The pointers may be null.
void RefX_SPU_GetVoiceVolume(int voice, int16_t *left, int16_t *right);
uint16_t RefX_SPU_GetVoicePitch(int voice, uint16_t *out);

// ---- Voices (the callers below hold the SPU mutex, or run before any other thread) ----

// The voice record i (0..23), else null. For tests and tools.
SpuVoice *RefX_SPU_GetVoice(int i);
// Decodes the voice's sample into its OpenAL buffer with its loop points; flags bit 0 keeps
// the sample from the replacement hook. Returns the samples uploaded (0: nothing uploaded).
int RefX_SPUAL_UploadVoice(SpuVoice *v, int flags);
// Finds the block and sample of a play position (samples x 4096): 1 found (*block is a byte
// address), 0 the sample has ended, -1 the lookup left SPU RAM or its block budget.
int RefX_SPU_FindPlayHead(uint32_t start, uint32_t loop, uint64_t position, uint32_t *block,
                          uint32_t *sample, uint32_t *loop_out);
void RefX_SPU_UpdateRemaining(SpuVoice *v);
// Bytes of the sample at addr up to its end block; *continues 1 unless that block ends it
// without repeating.
uint32_t RefX_SPU_SampleSpan(uint32_t addr, int *continues);
void RefX_SPU_UpdateVoiceRange(SpuVoice *v);
// Stops the source and, for an active voice with a source while not muted, uploads it again
// and resumes it at its play position.
void RefX_SPUAL_RestartVoice(SpuVoice *v);
void RefX_SPUAL_StopSpareSources(void);
// Advances every active voice by n output samples (44,100 Hz), then renders the same n frames
// into the capture ring when capture is on.
void RefX_SPU_Tick(int n);
void RefX_SPU_SetMasterVolume(float factor); // a negative factor counts as 0
float RefX_SPU_GetMasterVolume(void);
// Stores the mute flag, returns the previous one. On stops the spare sources; off (after on)
// restarts the active voices that are not playing.
int RefX_SPU_SetMute(int on);

// ---- OpenAL ----

// Starts the sound: SPU RAM zeroed on the first call after a shutdown, the loopback device
// when g_RefX_AudioCapture is set (else the default device), 24 voice and 8 spare sources, the
// reverb slot. 1 on success (also when already open), 0 when no device or context was made.
int RefX_SPUAL_InitSound(void);
void RefX_SPUAL_ShutdownSound(void);
// Copies up to n stereo frames (left, right) out of the capture ring, oldest first; returns
// the frames copied (0 without capture or buffer, or for n <= 0). Any thread.
int RefX_SPUAL_ReadCapture(int16_t *stereo_frames, int n);
// Frames rendered and frames dropped (overwritten unread) since start; either may be null.
// Any thread.
void RefX_SPUAL_GetCaptureStats(uint64_t *rendered, uint64_t *dropped);
void RefX_SPUAL_ResetCaptureStats(void);
int RefX_SPUAL_IsCapturing(void);
// While held, the tick runs the envelopes only: nothing is rendered, so the sources do not
// move on and the ring gets no frames (the frames the program runs and then takes back).
void RefX_SPUAL_HoldCapture(int on);
int RefX_SPUAL_SetReverb(int on); // returns the previous setting
int RefX_SPUAL_GetReverb(void);
int RefX_SPUAL_SetReverbVoices(int on, uint32_t voice_mask); // returns 0
uint32_t RefX_SPU_GetReverbVoices(void);

// ---- Savestate blobs ----

// One voice as the blob keeps it; zero-filled before it is written, so the gaps are 0.
struct SpuStateVoice {
    uint8_t attributes[64]; // the SpuVoiceAttr copy
    uint16_t reverb_send;
    uint16_t keyed;         // low 16 bits; zero-extended on load
    uint16_t adsr1, adsr2;
    uint8_t adsr_phase;
    uint8_t zero[3];
    int16_t env_level, env_target;
    int32_t env_counter;
    uint16_t env_increment;
    int16_t env_step;
    uint8_t env_rate, env_decreasing, env_exponential, env_invert;
    int32_t remaining;
    uint64_t position;
};
// The SPU state blob, little-endian: the transfer address as a byte offset into SPU RAM (0 when
// none was ever set), the allocator top, then the voices, voice 0 first.
struct SpuStateBlob {
    uint32_t transfer_offset;
    uint32_t allocator_top;
    SpuStateVoice voices[SPU_STATE_VOICES];
};
static_assert(offsetof(SpuStateVoice, reverb_send) == 64, "reverb_send at 64");
static_assert(offsetof(SpuStateVoice, keyed) == 66, "keyed at 66");
static_assert(offsetof(SpuStateVoice, adsr1) == 68, "adsr1 at 68");
static_assert(offsetof(SpuStateVoice, adsr_phase) == 72, "adsr_phase at 72");
static_assert(offsetof(SpuStateVoice, env_level) == 76, "env_level at 76");
static_assert(offsetof(SpuStateVoice, env_counter) == 80, "env_counter at 80");
static_assert(offsetof(SpuStateVoice, env_increment) == 84, "env_increment at 84");
static_assert(offsetof(SpuStateVoice, env_rate) == 88, "env_rate at 88");
static_assert(offsetof(SpuStateVoice, remaining) == 92, "remaining at 92");
static_assert(offsetof(SpuStateVoice, position) == 96, "position at 96");
static_assert(sizeof(SpuStateVoice) == 104, "a voice record is 104 bytes");
static_assert(offsetof(SpuStateBlob, voices) == 8, "voices at 8");
static_assert(sizeof(SpuStateBlob) == SPU_STATE_BLOB_BYTES, "SpuStateBlob is 2504 bytes");

int RefX_SPU_StateSize(void); // SPU_STATE_BLOB_BYTES
// 0, or -1 (nothing changed) unless the pointer is set and size is SPU_STATE_BLOB_BYTES.
int RefX_SPU_SaveState(void *blob, int size);
// 0 when RefX_SPU_LoadState would accept the blob, else -1 with a log line; changes nothing.
// A blob is refused for a null pointer, a wrong size, a transfer offset past 0x200000, or a
// voice whose phase is above 4 or whose rate is above 127.
int RefX_SPU_CheckState(const void *blob, int size);
// Restores the transfer address, allocator top and voices and restarts those that were
// playing; 0, or -1 (nothing changed) for a blob RefX_SPU_CheckState refuses.
int RefX_SPU_LoadState(const void *blob, int size);
// As RefX_SPU_LoadState; a non-zero keep leaves the playing sources as they are, and keep 2
// also leaves the voices' ranges to RefX_SPU_RestartVoices (a state taken before the SPU RAM it
// plays from: the ranges are found in SPU RAM).
int RefX_SPU_LoadStateEx(const void *blob, int size, int keep);
int RefX_SPU_RAMSize(void); // SPU_RAM_BLOB_BYTES
// The SPU RAM image out and back: 0, or -1 unless the pointer is set and size is
// SPU_RAM_BLOB_BYTES.
int RefX_SPU_SaveRAM(void *dst, int size);
int RefX_SPU_LoadRAM(const void *src, int size);
// As RefX_SPU_LoadRAM, the image read straight into place by read (size SPU_RAM_BLOB_BYTES)
// under the SPU mutex: read's 0, or -1 when it failed with part of the bytes there. The voices
// are not restarted (see RefX_SPU_RestartVoices).
int RefX_SPU_LoadRAMFrom(int (*read)(void *ctx, void *dst, int size), void *ctx);
// What RefX_SPU_LoadState does after taking a blob, for a state taken with keep before the SPU
// RAM it plays from: every voice's range found again in SPU RAM as it stands, the playing ones
// restarted at their positions, the spare sources stopped.
void RefX_SPU_RestartVoices(void);
