/* sfx: encodes 150 ms of a 1000 Hz tone as SPU ADPCM and hands it to sfx_replace in place of
 * the demo's one sound effect (the game's "menu_sound", by its alias key); an override of the
 * demo's sound_play lets the game play it and then plays the mod's own chime through sfx_play,
 * outside the emulated SPU. Alias keys resolve once the game has set up its sound (the mod's
 * entry runs before that), so the replacement is registered at the game's first sound. */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

enum {
    RATE = 44100,
    SAMPLES = RATE * 150 / 1000,
    BLOCKS = (SAMPLES + 27) / 28,
    PITCH_44100 = 0x1000, /* the SPU's pitch word for 44,100 Hz */
};

static uint8_t s_adpcm[BLOCKS * 16];
static int s_replaced, s_played;

/* sin(2 pi x) for x in [0, 1), to a few parts in a thousand: a parabola pair, refined once. */
static float sine_turn(float x)
{
    float y = x < 0.5f ? 8.0f * x * (1.0f - 2.0f * x) : -8.0f * (x - 0.5f) * (1.0f - 2.0f * (x - 0.5f));
    y = 0.225f * (y * (y < 0 ? -y : y) - y) + y;
    return y;
}

/* The tone as ADPCM blocks of 28 samples: filter 0, the finest shift that holds the block's
 * peak, the last block flagged as the end so the voice stops there. */
static void encode_tone(void)
{
    for (int b = 0; b < BLOCKS; b++) {
        int16_t pcm[28];
        int peak = 0;
        for (int i = 0; i < 28; i++) {
            const int n = b * 28 + i;
            float phase = (float)n * 1000.0f / (float)RATE;
            phase -= (float)(int)phase;
            pcm[i] = n < SAMPLES ? (int16_t)(12000.0f * sine_turn(phase)) : 0;
            const int a = pcm[i] < 0 ? -pcm[i] : pcm[i];
            if (a > peak) peak = a;
        }
        int shift = 12;
        while (shift > 0 && (peak >> (12 - shift)) > 7) shift--;
        uint8_t *block = s_adpcm + b * 16;
        block[0] = (uint8_t)shift;
        block[1] = b == BLOCKS - 1 ? 1u : 0u;
        for (int i = 0; i < 28; i++) {
            int q = pcm[i] >> (12 - shift);
            q = q < -8 ? -8 : q > 7 ? 7 : q;
            uint8_t *byte = &block[2 + i / 2];
            *byte = (uint8_t)(i & 1 ? (*byte & 0x0Fu) | (uint32_t)(q & 15) << 4 : (uint32_t)(q & 15));
        }
    }
}

/* sound_play(pitch) */
static void sound_play_override(CPUState *cpu)
{
    if (!s_replaced) {
        s_replaced = 1;
        if (g_api->sfx_replace(g_mod, "menu_sound", s_adpcm, (uint32_t)sizeof s_adpcm, PITCH_44100) != 0)
            TD_LOG(TD_MOD_WARN, "the tone was refused; the game's own sound plays");
    }
    g_api->base(cpu);
    const int32_t rc = g_api->sfx_play(g_mod, "chime", 0.8f);
    if (!s_played++) TD_LOG(TD_MOD_INFO, "the game's sound played; chime %s", rc == 0 ? "started" : "refused");
}

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    encode_tone();
    return api->override_name(mod, "sound_play", sound_play_override) == 0 ? 0 : 1;
}
