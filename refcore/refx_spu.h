// refcore/refx_spu.h: RefCore's LIBSPU as the SDK replacements use it, with host pointers, and
// its volume and resync controls. Simulation thread.
#pragma once
#include <cstddef>
#include <cstdint>

// The attribute records are the game's own layout: SpuCommonAttr (40 bytes) and SpuVoiceAttr
// (64 bytes).
int SpuInit(void);
void SpuSetCommonAttr(const void *attr);
void SpuSetVoiceAttr(const void *attr);
void SpuSetVoiceVolume(int voice, int16_t left, int16_t right);
void SpuGetVoiceVolume(int voice, int16_t *left, int16_t *right);
void SpuSetKey(int on, uint32_t voice_mask);
// 0 off, 1 on, 2 released, 3 keyed but ended; 0 unless exactly one voice bit below 24 is set.
int SpuGetKeyStatus(uint32_t voice_bit);
void SpuGetAllKeysStatus(uint8_t out[24]);
// Transfers at the transfer address, which each advances by len; both return len.
uint32_t SpuRead(void *dst, uint32_t len);
uint32_t SpuWrite(const void *src, uint32_t len);
int SpuSetTransferMode(int mode);            // 1 when mode is non-zero
int SpuSetTransferStartAddr(uint32_t addr);  // 1 when addr lies in 0x1010..0x200000
int SpuIsTransferCompleted(int flag);        // 1: transfers complete at once
void RefX_SPU_SetMasterVolume(float factor); // a negative factor counts as 0
uint32_t RefX_SPU_GetLastResyncMask(void);   // voices re-uploaded by the last SpuWrite
uint32_t RefX_SPU_GetLastResyncMicros(void);
void RefX_SPUAL_StopSpareSources(void);
void RefX_XA_SetVolume(float gain); // the CD-XA stream's gain

// ---- Savestate blobs (the SPU's own calls take care of their thread) ----

enum {
    SPU_STATE_VOICES = 24,
    SPU_STATE_BLOB_BYTES = 2504,
    SPU_RAM_BLOB_BYTES = 0x200000,
};
// One voice as the blob keeps it; zero-filled before it is written, so the gaps are 0.
struct SpuStateVoice {
    uint8_t attributes[64]; // the SpuVoiceAttr copy
    uint16_t reverb_send;
    uint16_t keyed;         // low 16 bits; zero-extended on load
    uint16_t adsr1, adsr2;
    uint8_t adsr_phase;
    uint8_t zero[3];
    uint16_t env_level, env_target;
    uint32_t env_counter;
    uint16_t env_increment, env_step;
    uint8_t env_rate, env_decreasing, env_exponential, env_invert;
    uint32_t remaining;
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
static_assert(offsetof(SpuStateVoice, adsr_phase) == 72, "adsr_phase at 72");
static_assert(offsetof(SpuStateVoice, env_level) == 76, "env_level at 76");
static_assert(offsetof(SpuStateVoice, env_rate) == 88, "env_rate at 88");
static_assert(offsetof(SpuStateVoice, remaining) == 92, "remaining at 92");
static_assert(offsetof(SpuStateVoice, position) == 96, "position at 96");
static_assert(sizeof(SpuStateVoice) == 104, "a voice record is 104 bytes");
static_assert(offsetof(SpuStateBlob, voices) == 8, "voices at 8");
static_assert(sizeof(SpuStateBlob) == SPU_STATE_BLOB_BYTES, "SpuStateBlob is 2504 bytes");

int RefX_SPU_StateSize(void); // SPU_STATE_BLOB_BYTES
// 0, or -1 (nothing changed) unless the pointer is set and size is SPU_STATE_BLOB_BYTES.
int RefX_SPU_SaveState(void *blob, int size);
// Restores the voices and restarts those that were playing.
int RefX_SPU_LoadState(const void *blob, int size);
// As RefX_SPU_LoadState; a non-zero keep leaves the playing sources as they are.
int RefX_SPU_LoadStateEx(const void *blob, int size, int keep);
int RefX_SPU_RAMSize(void); // SPU_RAM_BLOB_BYTES
// The SPU RAM image out and back: 0, or -1 unless the pointer is set and size is
// SPU_RAM_BLOB_BYTES.
int RefX_SPU_SaveRAM(void *dst, int size);
int RefX_SPU_LoadRAM(const void *src, int size);
