// tests/core/packs/al_loopback.h: an OpenAL Soft loopback device at 44100 Hz stereo float made
// current for a test, and what it renders.
#pragma once
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <cmath>
#include <cstdint>
#include <vector>

struct AlLoopback {
    ALCdevice *device = nullptr;
    ALCcontext *context = nullptr;
    LPALCRENDERSAMPLESSOFT render = nullptr;

    bool open()
    {
        auto open_device = (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT");
        render = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(nullptr, "alcRenderSamplesSOFT");
        if (!open_device || !render || !(device = open_device(nullptr))) return false;
        const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                                ALC_FREQUENCY, 44100, 0};
        context = alcCreateContext(device, attrs);
        return context && alcMakeContextCurrent(context);
    }
    void close()
    {
        alcMakeContextCurrent(nullptr);
        if (context) alcDestroyContext(context);
        if (device) alcCloseDevice(device);
        context = nullptr;
        device = nullptr;
    }
    // The next frames, left channel only, as 16-bit samples (rendered as floats: no dither).
    std::vector<int16_t> left(int frames)
    {
        std::vector<float> both((size_t)frames * 2);
        std::vector<int16_t> out((size_t)frames);
        render(device, both.data(), frames);
        for (int i = 0; i < frames; i++)
            out[(size_t)i] = (int16_t)std::lround(std::fmax(-1.0f, std::fmin(1.0f, both[(size_t)i * 2])) * 32767.0f);
        return out;
    }
};

// The power at hz of samples [from, to) (Goertzel), normalised by the length.
inline double tone_power(const std::vector<int16_t> &s, size_t from, size_t to, double hz, double rate = 44100.0)
{
    const double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w);
    double a = 0, b = 0;
    for (size_t i = from; i < to && i < s.size(); i++) {
        const double n = s[i] + c * a - b;
        b = a;
        a = n;
    }
    return (a * a + b * b - c * a * b) / (double)((to - from) * (to - from));
}

inline int peak(const std::vector<int16_t> &s, size_t from, size_t to)
{
    int p = 0;
    for (size_t i = from; i < to && i < s.size(); i++) p = std::max(p, std::abs((int)s[i]));
    return p;
}
