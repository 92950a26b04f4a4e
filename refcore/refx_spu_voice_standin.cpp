// refcore/refx_spu_voice_standin.cpp: the voice calls of LIBSPU until voice control over OpenAL
// exists: attributes keep only the volumes, keys only the keyed flag (status 1 while keyed), and
// no voice starts to play.
#include "refcore/refx_spu_internal.h"
#include <cstring>

// Keeps voice volumes and key flags in the shared SPU record, changing them under its mutex and
// picking voices by bit mask. Volume changes from both setters end in one helper, where attribute
// bit 0 selects the left volume and bit 1 the right. Keying sets only the keyed flag and leaves
// adsr_phase alone, which is what the tick and the resync test.
static void set_volumes(uint32_t voice_mask, uint32_t attr_mask, int16_t left, int16_t right)
{
    SpuState &s = g_RefX_SPU;
    spu_lock(s.mutex);
    for (int v = 0; v < SPU_VOICE_COUNT; v++) {
        if (!(voice_mask >> v & 1)) continue;
        if (attr_mask & 1) s.voices[v].attributes.volume_left = left;
        if (attr_mask & 2) s.voices[v].attributes.volume_right = right;
    }
    spu_unlock(s.mutex);
}

void SpuSetVoiceAttr(const void *attr)
{
    if (!attr) return;
    SpuVoiceAttr a;
    // Copies the whole record, so the caller must supply all of it, even for a volume change.
    memcpy(&a, attr, sizeof a);
    set_volumes(a.voice, a.mask, a.volume_left, a.volume_right);
}

void SpuSetVoiceVolume(int voice, int16_t left, int16_t right)
{
    set_volumes(1u << (voice & 31), 3, left, right);
}

void SpuGetVoiceVolume(int voice, int16_t *left, int16_t *right)
{
    // An index out of range yields null here and zero volumes below.
    const SpuVoice *v = RefX_SPU_GetVoice(voice);
    if (left) *left = v ? v->attributes.volume_left : 0;
    if (right) *right = v ? v->attributes.volume_right : 0;
}

void SpuSetKey(int on, uint32_t voice_mask)
{
    SpuState &s = g_RefX_SPU;
    spu_lock(s.mutex);
    for (int v = 0; v < SPU_VOICE_COUNT; v++)
        if (voice_mask >> v & 1) s.voices[v].keyed = on ? 1 : 0;
    spu_unlock(s.mutex);
}

int SpuGetKeyStatus(uint32_t voice_bit)
{
    for (int v = 0; v < SPU_VOICE_COUNT; v++)
        if (voice_bit == 1u << v) return g_RefX_SPU.voices[v].keyed ? 1 : 0;
    return 0;
}

void SpuGetAllKeysStatus(uint8_t out[24])
{
    if (!out) return;
    for (int v = 0; v < SPU_VOICE_COUNT; v++) out[v] = g_RefX_SPU.voices[v].keyed ? 1 : 0;
}
