// core/native/native_toggles.cpp: the extended-detail flag and the fog scale.
#include "core/native/native_toggles.h"
#include "core/host/base/log.h"

// Keeps two display settings as atomics that other code reads directly, and holds the functions
// that write them. nolod_configure stores the configured fog scale, which nolod_toggle and
// nolod_set_fog fall back on later, so it has to run first for that value to count. The two fog
// setters also raise explicit_fog, after which a toggle without its own fog value leaves the scale
// alone. The flag and the scale are stored one after the other, so a reader can briefly see a new
// flag with an old scale.
static const char TAG[] = "no-lod";

std::atomic<uint32_t> g_nolod_extended;
std::atomic<float> g_nolod_fog_scale{1.0f};

struct NolodState {             // main or simulation thread
    std::atomic<float> configured; // 0 or less: not given
    std::atomic<int> explicit_fog; // set by the two setters, never cleared
};
static NolodState s_nolod;

int nolod_configure(const NolodRequest *req)
{
    g_nolod_extended.store(0);
    // A null request still clears the extended flag above, but leaves the fog scale and the
    // configured value as they were.
    if (!req) return 0;
    const float cfg = req->fog_scale;
    s_nolod.configured.store(cfg);
    if (req->no_lod) {
        g_nolod_fog_scale.store(cfg > 0 ? cfg : 100.0f);
        if (req->native_display) {
            g_nolod_extended.store(1);
            tindrel_logf(TD_LOG_INFO, TAG, "%s",
                         "--no-lod: native display policy (native feeders own detail selection; "
                         "producers run canonical)");
        } else {
            tindrel_logf(TD_LOG_WARN, TAG, "%s",
                         "--no-lod is native-renderer-only (the game-side producer stack was "
                         "retired); the RefCore reference renders canonical PSX detail — flag "
                         "ignored");
        }
    } else {
        g_nolod_fog_scale.store(cfg > 0 ? cfg : 1.0f);
    }
    return 0;
}

void nolod_toggle(int extended, float fog)
{
    g_nolod_extended.store(extended ? 1 : 0);
    const float cfg = s_nolod.configured.load();
    // A positive argument wins but does not raise explicit_fog, so a later toggle with fog 0 may
    // replace it. With nothing configured or explicit, toggling on gives 100 and toggling off
    // gives 1.
    if (fog > 0)
        g_nolod_fog_scale.store(fog);
    else if (!s_nolod.explicit_fog.load())
        g_nolod_fog_scale.store(cfg > 0 ? cfg : extended ? 100.0f : 1.0f);
    tindrel_logf(TD_LOG_INFO, TAG, "live toggle -> %s (fog x%.2f)", extended ? "EXTENDED" : "ORIGINAL",
                 g_nolod_fog_scale.load());
}

int nolod_fog_on(void)
{
    return g_nolod_fog_scale.load() < 100.0f;
}

void nolod_set_fog_scale(float scale)
{
    // A scale of 0 becomes 0.25 and 250 becomes 100, the value at which nolod_fog_on reports off.
    const float x = scale < 0.25f ? 0.25f : scale > 100.0f ? 100.0f : scale;
    g_nolod_fog_scale.store(x);
    s_nolod.explicit_fog.store(1);
    tindrel_logf(TD_LOG_INFO, TAG, "fog scale -> x%.2f", x);
}

void nolod_set_fog(int on)
{
    s_nolod.explicit_fog.store(1);
    const float cfg = s_nolod.configured.load();
    // A configured scale of 100 or more would leave the fog off, so switching on then uses 1; a
    // configured 40 comes back as 40.
    const float x = on ? (cfg > 0 && cfg < 100.0f ? cfg : 1.0f) : 100.0f;
    g_nolod_fog_scale.store(x);
    tindrel_logf(TD_LOG_INFO, TAG, "fog -> %s (x%.2f)", on ? "ON" : "OFF", x);
}

void nolod_reset_for_tests(void)
{
    g_nolod_extended.store(0);
    g_nolod_fog_scale.store(1.0f);
    s_nolod.configured.store(0);
    s_nolod.explicit_fog.store(0);
}
