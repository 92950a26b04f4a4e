// refcore/refx_spu_standin.cpp: the least LIBSPU until RefCore's voices over OpenAL exist. The
// SPU keeps its RAM, transfer address, voice volumes and key states so transfers read back what
// was written, but makes no sound.
#include "refcore/refx_spu.h"
#include <cstring>

// Keeps enough sound state in one static record for callers to read back what they set, with no
// audio behind it. Transfers copy to or from the RAM array at a running offset that grows by the
// full requested length, while the bytes copied are clipped to the array. Volumes and key states
// are kept per voice and picked by bit masks, bit 0 being voice 0. The savestate calls pack the
// offset, volumes and keys into one blob and the RAM into another, so a full restore needs both.
// There is no locking, so calls must come from one thread.
enum : uint32_t {
    SPU_RAM_BYTES = 0x200000u,
    SPU_VOICES = 24,
    SPU_TRANSFER_LO = 0x1010u,
};

struct SpuStandin { // simulation thread
    uint8_t ram[SPU_RAM_BYTES];
    uint32_t transfer;
    // Index 0 of each pair is the left volume and index 1 the right.
    int16_t volume[SPU_VOICES][2];
    uint8_t key[SPU_VOICES];
    float master;
    float xa_gain;
};
static SpuStandin s_spu;

int SpuInit(void)
{
    // The RAM contents and the two gains survive a repeated init; only the offset, volumes and
    // keys go back to zero.
    s_spu.transfer = 0;
    memset(s_spu.volume, 0, sizeof s_spu.volume);
    memset(s_spu.key, 0, sizeof s_spu.key);
    return 1;
}

void SpuSetCommonAttr(const void *attr) {}

static void set_volumes(uint32_t voice_mask, int16_t left, int16_t right, uint32_t attr_mask)
{
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        // Bits 24 to 31 of the mask name no voice and are ignored.
        if (!(voice_mask >> v & 1)) continue;
        if (attr_mask & 1) s_spu.volume[v][0] = left;
        if (attr_mask & 2) s_spu.volume[v][1] = right;
    }
}

// Reads the record by byte offset: voice mask at 0, attribute mask at 4, left volume at 8, right
// at 10. Copying with memcpy means the pointer needs no alignment.
void SpuSetVoiceAttr(const void *attr)
{
    if (!attr) return;
    const uint8_t *a = (const uint8_t *)attr;
    uint32_t voices, mask;
    int16_t left, right;
    memcpy(&voices, a, 4);
    memcpy(&mask, a + 4, 4);
    memcpy(&left, a + 8, 2);
    memcpy(&right, a + 10, 2);
    set_volumes(voices, left, right, mask);
}

void SpuSetVoiceVolume(int voice, int16_t left, int16_t right)
{
    // The mask keeps the shift within 32 bits: 24 to 31 reach no voice, while 32 wraps round to
    // voice 0.
    set_volumes(1u << (voice & 31), left, right, 3);
}

void SpuGetVoiceVolume(int voice, int16_t *left, int16_t *right)
{
    const int ok = voice >= 0 && voice < (int)SPU_VOICES;
    if (left) *left = ok ? s_spu.volume[voice][0] : 0;
    if (right) *right = ok ? s_spu.volume[voice][1] : 0;
}

void SpuSetKey(int on, uint32_t voice_mask)
{
    for (uint32_t v = 0; v < SPU_VOICES; v++)
        if (voice_mask >> v & 1) s_spu.key[v] = on ? 1 : 0;
}

int SpuGetKeyStatus(uint32_t voice_bit)
{
    // Matches one whole bit: a mask with several bits set, or none, gives 0.
    for (uint32_t v = 0; v < SPU_VOICES; v++)
        if (voice_bit == 1u << v) return s_spu.key[v];
    return 0;
}

void SpuGetAllKeysStatus(uint8_t out[24])
{
    // The output must have room for all 24 voices, one byte each.
    if (out) memcpy(out, s_spu.key, SPU_VOICES);
}

// The part of [transfer, transfer + len) inside SPU RAM.
static uint32_t in_ram(uint32_t len)
{
    if (s_spu.transfer >= SPU_RAM_BYTES) return 0;
    const uint32_t room = SPU_RAM_BYTES - s_spu.transfer;
    return len < room ? len : room;
}

uint32_t SpuRead(void *dst, uint32_t len)
{
    const uint32_t n = dst ? in_ram(len) : 0;
    if (n) memcpy(dst, s_spu.ram + s_spu.transfer, n);
    // Bytes past the end of RAM, or all of them if the offset is already beyond it, read as zero.
    if (dst && n < len) memset((uint8_t *)dst + n, 0, len - n);
    s_spu.transfer += len;
    return len;
}

uint32_t SpuWrite(const void *src, uint32_t len)
{
    const uint32_t n = src ? in_ram(len) : 0;
    if (n) memcpy(s_spu.ram + s_spu.transfer, src, n);
    s_spu.transfer += len;
    return len;
}

int SpuSetTransferMode(int mode) { return mode != 0; }

int SpuSetTransferStartAddr(uint32_t addr)
{
    // Stored even when the result says it is out of range; in_ram then yields no bytes for an
    // offset at or past the end.
    s_spu.transfer = addr;
    return addr >= SPU_TRANSFER_LO && addr <= SPU_RAM_BYTES;
}

int SpuIsTransferCompleted(int flag) { return 1; }
void RefX_SPU_SetMasterVolume(float factor) { s_spu.master = factor < 0 ? 0 : factor; }
uint32_t RefX_SPU_GetLastResyncMask(void) { return 0; }
uint32_t RefX_SPU_GetLastResyncMicros(void) { return 0; }
void RefX_SPUAL_StopSpareSources(void) {}
void RefX_XA_SetVolume(float gain) { s_spu.xa_gain = gain; }

// ---- Savestate blobs: the stand-in keeps volumes (in the attribute copy, as SpuSetVoiceAttr
// reads them) and key states; it has no envelopes or positions ----

int RefX_SPU_StateSize(void) { return SPU_STATE_BLOB_BYTES; }
int RefX_SPU_RAMSize(void) { return SPU_RAM_BLOB_BYTES; }

// Fails with -1 unless the size matches exactly. The blob is built in a zeroed local, so fields
// without a counterpart here hold zero, and then copied out, so the target needs no alignment.
int RefX_SPU_SaveState(void *blob, int size)
{
    if (!blob || size != SPU_STATE_BLOB_BYTES) return -1;
    SpuStateBlob b;
    memset(&b, 0, sizeof b);
    b.transfer_offset = s_spu.transfer;
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        // Offsets 8 and 10 must agree with RefX_SPU_LoadStateEx, or the volumes come back wrong.
        memcpy(b.voices[v].attributes + 8, &s_spu.volume[v][0], 2);
        memcpy(b.voices[v].attributes + 10, &s_spu.volume[v][1], 2);
        b.voices[v].keyed = s_spu.key[v];
    }
    memcpy(blob, &b, sizeof b);
    return 0;
}

int RefX_SPU_LoadStateEx(const void *blob, int size, int keep)
{
    (void)keep; // no sources to keep or restart
    if (!blob || size != SPU_STATE_BLOB_BYTES) return -1;
    SpuStateBlob b;
    memcpy(&b, blob, sizeof b);
    // Taken over unchecked against the RAM size, since in_ram clips each later transfer.
    s_spu.transfer = b.transfer_offset;
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        memcpy(&s_spu.volume[v][0], b.voices[v].attributes + 8, 2);
        memcpy(&s_spu.volume[v][1], b.voices[v].attributes + 10, 2);
        s_spu.key[v] = (uint8_t)b.voices[v].keyed;
    }
    return 0;
}

int RefX_SPU_LoadState(const void *blob, int size) { return RefX_SPU_LoadStateEx(blob, size, 0); }

int RefX_SPU_SaveRAM(void *dst, int size)
{
    if (!dst || size != SPU_RAM_BLOB_BYTES) return -1;
    // The size was checked against the blob constant but the copy uses SPU_RAM_BYTES, so the two
    // must stay equal.
    memcpy(dst, s_spu.ram, SPU_RAM_BYTES);
    return 0;
}

int RefX_SPU_LoadRAM(const void *src, int size)
{
    if (!src || size != SPU_RAM_BLOB_BYTES) return -1;
    memcpy(s_spu.ram, src, SPU_RAM_BYTES);
    return 0;
}
