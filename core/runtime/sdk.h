// core/runtime/sdk.h: the state of the SDK replacements that the VBL tick, savestates and
// tests reach: the pad buffer and mode countdown, the SPU transfer address and volume factors.
// Simulation thread.
#pragma once
#include <cstdint>

// The guest address of the first pad buffer given to PadInitDirect (0 before).
uint32_t sdk_pad_buffer_address(void);
// One VBL in which the pads were polled: the mode-switch countdown moves on. 1 when the VBL
// counts as a poll the game can see (its pad buffer keeps what this VBL wrote), 0 when the
// pad library would still be busy switching modes.
int sdk_pad_countdown_vbl(void);
// The countdown and its start value, as savestates carry them.
void sdk_pad_countdown_get(uint32_t *countdown, uint32_t *start);
void sdk_pad_countdown_set(uint32_t countdown, uint32_t start);

// The runtime's copy of the SPU transfer address.
uint32_t sdk_spu_transfer_address(void);
// The master and CD volume factors from SpuSetCommonAttr (1.0 at start).
void sdk_spu_volume_factors(float *master, float *cd);
// The reference SPU's share of the VBL tick: frames output samples at 44,100 Hz (735 a VBL).
void sdk_spu_tick(uint32_t frames);
// The reference SPU's mute switch (returns the previous setting) and the CD-XA gain override
// (negative lifts it).
int sdk_spu_set_mute(int on);
void sdk_xa_set_gain_override(float gain);
// While on, the tick advances the voices without rendering into the capture.
void sdk_spu_hold_capture(int on);
// The reference SPU's capture ring: up to n stereo s16 frames, oldest first; the frames copied.
int sdk_spu_read_capture(int16_t *stereo_frames, int n);
// Frames rendered into and dropped from the capture ring; either may be null.
void sdk_spu_capture_stats(uint64_t *rendered, uint64_t *dropped);

// The SPU's savestate blobs through the registered table (sizes SDK_SPU_STATE_BYTES and
// SDK_SPU_RAM_BYTES): 0, or -1 for a null pointer or another size. A loaded state blob also
// sets the runtime's copy of the transfer address; keep leaves playing sources be (2: and the
// voices' ranges, for sdk_spu_restart_voices once the SPU RAM is in).
enum { SDK_SPU_STATE_BYTES = 2504, SDK_SPU_RAM_BYTES = 0x200000 };
int sdk_spu_state_save(void *blob, int size);
int sdk_spu_state_load(const void *blob, int size, int keep);
// 0 when sdk_spu_state_load would take the blob, else -1 (logged by the SPU); changes nothing.
int sdk_spu_state_check(const void *blob, int size);
int sdk_spu_ram_save(void *dst, int size);
int sdk_spu_ram_load(const void *src, int size);
// SPU RAM read straight into place by read (see SpuOps): read's 0, or -1 (refused before read,
// or read failed with part of the bytes there). Then the voices of a state loaded with keep
// before it restart from it.
int sdk_spu_ram_load_from(int (*read)(void *ctx, void *dst, int size), void *ctx);
void sdk_spu_restart_voices(void);

// The host random seed, used when the game has no seed word of its own.
uint32_t sdk_host_seed(void);

// Back to a fresh process (tests, a second run in one process).
void sdk_reset(void);
