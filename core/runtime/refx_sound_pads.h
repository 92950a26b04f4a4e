// core/runtime/refx_sound_pads.h: the reference layer's sound (LIBSPU) and pad (LIBPAD) entries
// that the SDK replacements forward to, with host pointers: two tables the program registers
// once at boot with RefCore's functions. Without a table, or for a null entry, the SDK calls get
// the answers of an absent SPU (reads give zeros, writes and volumes are dropped, no voice is
// keyed, transfers complete at once, no audio is captured, the mute switch stays off) and of an empty pad port. Simulation thread.
#pragma once
#include <cstdint>

struct OpsIdleList;

// LIBSPU. The attribute records are the game's own layout: SpuCommonAttr (40 bytes) and
// SpuVoiceAttr (64 bytes).
struct SpuOps {
    int (*SpuInit)(void);
    void (*SpuSetCommonAttr)(const void *attr);
    void (*SpuSetVoiceAttr)(const void *attr);
    void (*SpuSetVoiceVolume)(int voice, int16_t left, int16_t right);
    void (*SpuGetVoiceVolume)(int voice, int16_t *left, int16_t *right); // either may be null
    void (*SpuSetKey)(int on, uint32_t voice_mask);
    // 0 off, 1 on, 2 released, 3 keyed but ended.
    int (*SpuGetKeyStatus)(uint32_t voice_bit);
    void (*SpuGetAllKeysStatus)(uint8_t out[24]); // out may be null
    // Transfers at the transfer address, which each advances by len; both return len. The
    // buffer may be null (an unmapped guest buffer).
    uint32_t (*SpuRead)(void *dst, uint32_t len);
    uint32_t (*SpuWrite)(const void *src, uint32_t len);
    int (*SpuSetTransferMode)(int mode);           // 1 when mode is non-zero
    int (*SpuSetTransferStartAddr)(uint32_t addr); // 1 when addr lies in 0x1010..0x200000
    int (*SpuIsTransferCompleted)(int flag);       // 1 when transfers are complete
    void (*RefX_SPU_SetMasterVolume)(float factor);
    uint32_t (*RefX_SPU_GetLastResyncMask)(void); // voices re-uploaded by the last SpuWrite
    uint32_t (*RefX_SPU_GetLastResyncMicros)(void);
    void (*RefX_SPUAL_StopSpareSources)(void);
    void (*RefX_XA_SetVolume)(float gain); // the CD-XA stream's gain
    // The mute switch: on keeps every voice silent, off restarts the active voices at their
    // play positions; returns the previous setting.
    int (*RefX_SPU_SetMute)(int on);
    // A gain of 0 or more in place of the CD-XA stream's own; negative lifts the override.
    void (*RefX_XA_SetGainOverride)(float gain);
    // Advances the voices by n output samples (44,100 Hz) and renders them into the capture.
    void (*RefX_SPU_Tick)(int n);
    // While on, the tick renders nothing into the capture.
    void (*RefX_SPUAL_HoldCapture)(int on);
    // Up to n stereo s16 frames out of the capture ring, oldest first; the frames copied.
    int (*RefX_SPUAL_ReadCapture)(int16_t *stereo_frames, int n);
    // Frames rendered into and dropped from the capture ring; either may be null.
    void (*RefX_SPUAL_GetCaptureStats)(uint64_t *rendered, uint64_t *dropped);
    // The savestate blobs: the SPU state (2504 bytes, SpuStateBlob's layout) and the SPU RAM
    // (2 MiB); 0, or -1 for a null pointer or another size. keep leaves playing sources be;
    // keep 2 also leaves the voices' ranges to RefX_SPU_RestartVoices (SPU RAM comes after).
    int (*RefX_SPU_SaveState)(void *blob, int size);
    int (*RefX_SPU_LoadStateEx)(const void *blob, int size, int keep);
    int (*RefX_SPU_SaveRAM)(void *dst, int size);
    int (*RefX_SPU_LoadRAM)(const void *src, int size);
    // 0 when RefX_SPU_LoadStateEx would take the state blob, else -1 (logged); changes nothing.
    int (*RefX_SPU_CheckState)(const void *blob, int size);
    // The SPU RAM read straight into place by read (2 MiB): read's 0, or -1 when it failed with
    // part of the bytes there; -1 without calling read when refused. Then, for a state taken
    // with keep before it, the voices restarted from SPU RAM as it stands.
    int (*RefX_SPU_LoadRAMFrom)(int (*read)(void *ctx, void *dst, int size), void *ctx);
    void (*RefX_SPU_RestartVoices)(void);
};
// Copies the table; null entries (or a null table) take the absent SPU's answers. The absent
// SPU's blobs hold what the SDK layer keeps: the state blob its transfer address, the RAM blob
// zeros.
void sdk_spu_set_ops(const SpuOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void sdk_spu_idle_entries(OpsIdleList *out);

// LIBPAD. Port numbers follow the SDK: bit 4 selects the port (0x00 port 0, 0x10 port 1).
struct PadOps {
    void (*PadInitDirect)(uint8_t *buf0, uint8_t *buf1); // either may be null
    void (*PadStartCom)(void);
    void (*PadStopCom)(void);
    int (*PadGetState)(int port); // 6 (stable) for a connected port, else 0
    int (*PadInfoMode)(int port, int term, int offs);
    int (*PadSetActAlign)(int port, const uint8_t *table); // 1 when accepted
    void (*PadSetAct)(int port, const uint8_t *act, int len);
};
// Copies the table; null entries (or a null table) answer as ports with no pad.
void sdk_pad_set_ops(const PadOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void sdk_pad_idle_entries(OpsIdleList *out);
