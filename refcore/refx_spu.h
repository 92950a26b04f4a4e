// refcore/refx_spu.h: RefCore's LIBSPU as the SDK replacements use it, with host pointers, and
// its volume and resync controls. Simulation thread.
#pragma once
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
