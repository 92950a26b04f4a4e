// refcore/refx_spu_voice.cpp: what the voices do between key events: the console's ADSR
// envelope run per output sample with the play position, the restart of a voice at its play
// position (state loads, unmute), the spare sources, the master volume and the mute switch.
// The envelope only decides when a voice has ended; its level does not reach the output.
#include "refcore/refx_spu_internal.h"

void RefX_SPU_EnvelopeReset(SpuVoice *v, int rate, int rate_mask, int decreasing,
                            int exponential)
{
    v->env_counter = 0;
    v->env_increment = 0x8000;
    int step = decreasing ? -8 + (rate & 3) : 7 - (rate & 3);
    if (rate < 44) step <<= 11 - (rate >> 2);
    if (rate >= 48) {
        v->env_increment = (uint16_t)(0x8000 >> ((rate >> 2) - 11));
        // A rate of all ones never ticks; every other slow rate still does, at the slowest.
        if (v->env_increment == 0 && (rate & rate_mask) != rate_mask) v->env_increment = 1;
    }
    v->env_step = (int16_t)step;
    v->env_rate = (uint8_t)rate;
    v->env_decreasing = (uint8_t)(decreasing != 0);
    v->env_exponential = (uint8_t)(exponential != 0);
}

// Moves the level by one output sample's worth.
static void envelope_step(SpuVoice *v)
{
    if (!v->env_increment) return;
    int32_t inc = v->env_increment, step = v->env_step;
    if (v->env_exponential && !v->env_decreasing && v->env_level >= 0x6000) {
        if (v->env_rate < 40) {
            step >>= 2;
        } else if (v->env_rate < 44) {
            step >>= 1;
            inc >>= 1;
        } else {
            inc >>= 2;
        }
    }
    const int32_t sum = v->env_counter + inc;
    if (!(sum & 0x8000)) {
        v->env_counter = sum;
        return;
    }
    v->env_counter = 0;
    int32_t level = v->env_level;
    if (v->env_decreasing && v->env_exponential) level += (step * level) >> 15;
    else level += step;
    if (v->env_decreasing) level = level < 0 ? 0 : level;
    else level = level < -32768 ? -32768 : level > 32767 ? 32767 : level;
    v->env_level = (int16_t)level;
}

// The next phase once the level reached the current phase's target.
static void envelope_advance(SpuVoice *v)
{
    if (v->adsr_phase == 3) return;
    const int reached = v->env_decreasing ? v->env_level <= v->env_target
                                          : v->env_level >= v->env_target;
    if (!reached) return;
    switch (v->adsr_phase) {
    case 1: {
        v->adsr_phase = 2;
        const int sl = v->adsr1 & 0x0F;
        v->env_target = (int16_t)(sl == 15 ? 0x7FFF : (sl + 1) << 11);
        RefX_SPU_EnvelopeReset(v, ((v->adsr1 >> 4) & 0x0F) << 2, 0x7C, 1, 1);
        break;
    }
    case 2:
        v->adsr_phase = 3;
        v->env_target = 0;
        RefX_SPU_EnvelopeReset(v, (v->adsr2 >> 6) & 0x7F, 0x7F, (v->adsr2 >> 14) & 1,
                               (v->adsr2 >> 15) & 1);
        break;
    default: // release, or a phase no key event sets: off
        v->adsr_phase = 0;
        v->env_target = 0;
        v->env_level = 0;
        v->env_counter = 0;
        v->env_increment = 0x8000;
        v->env_step = 0x3800;
        v->env_rate = v->env_decreasing = v->env_exponential = v->env_invert = 0;
        break;
    }
}

void RefX_SPU_Tick(int n)
{
    SpuState &s = g_RefX_SPU;
    if (n < 1) return;
    spu_lock(s.mutex);
    for (SpuVoice &v : s.voices) {
        for (int k = 0; k < n && v.adsr_phase; k++) {
            const uint16_t pitch = v.attributes.pitch;
            v.position += pitch;
            if (v.remaining > 0 && pitch && --v.remaining == 0) {
                v.adsr_phase = 0;
                v.env_level = 0;
                break;
            }
            envelope_step(&v);
            envelope_advance(&v);
        }
    }
    spu_unlock(s.mutex);
    spu_capture_render(n);
}

void RefX_SPUAL_RestartVoice(SpuVoice *v)
{
    SpuState &s = g_RefX_SPU;
    if (!v) return;
    if (v->al_source) alSourceStop(v->al_source);
    v->replaced_longer = 0;
    v->unity_pitch = 0;
    if (!v->adsr_phase || !v->al_source || s.muted) return;
    const uint32_t start = v->attributes.addr;
    uint32_t block = 0, sample = 0;
    if (RefX_SPU_FindPlayHead(start, v->attributes.loop_addr, v->position, &block, &sample,
                              nullptr) != 1 ||
        block < start)
        return;
    const int count = RefX_SPUAL_UploadVoice(v, 0);
    if (count <= 0) return;
    if (!v->replaced) {
        int64_t offset = (int64_t)(block - start) / 16 * 28 + sample;
        if (offset < 0) offset = 0;
        if (offset >= count) return;
        alSourcei(v->al_source, AL_SAMPLE_OFFSET, (ALint)offset);
    }
    alSourcePlay(v->al_source);
}

void RefX_SPUAL_StopSpareSources(void)
{
    SpuState &s = g_RefX_SPU;
    if (!s.spares_exist || !s.context) return;
    for (SpuSpare &sp : s.spares)
        if (sp.source) alSourceStop(sp.source);
}

void RefX_SPU_SetMasterVolume(float factor)
{
    g_RefX_SPU.master = factor < 0.0f ? 0.0f : factor;
    g_RefX_SPU.master_set = 1;
}

float RefX_SPU_GetMasterVolume(void) { return g_RefX_SPU.master_set ? g_RefX_SPU.master : 1.0f; }

int RefX_SPU_SetMute(int on)
{
    SpuState &s = g_RefX_SPU;
    const int prev = s.muted;
    s.muted = on != 0;
    if (s.muted) {
        RefX_SPUAL_StopSpareSources();
        return prev;
    }
    if (!prev || !s.initialised) return prev;
    spu_lock(s.mutex);
    for (SpuVoice &v : s.voices) {
        if (!v.adsr_phase || !v.al_source) continue;
        ALint state = 0;
        alGetSourcei(v.al_source, AL_SOURCE_STATE, &state);
        if (state != AL_PLAYING) RefX_SPUAL_RestartVoice(&v);
    }
    spu_unlock(s.mutex);
    return prev;
}
