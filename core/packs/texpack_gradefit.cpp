// core/packs/texpack_gradefit.cpp: the per-channel line from a replaced texture's stock texels to
// its replacement image, cached per image, palette and texpack generation; a mod's fallback fog
// fit and the terrain's fog range.
#include "core/host/base/profiler.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// Fits, per colour channel, a least-squares line from a texture's stock colours to those of its
// replacement image. texpack_grade_fit probes a small hash table under s_fit_lock; on a miss it
// runs fit over the VRAM mirror, reading texels through stock_pixel, and stores the line or the
// failure. A new texpack generation makes stored results stale. The fog fit and fog range sit
// apart behind their own lock, passed from setters to getters with a flag saying whether each is
// set.
enum { SLOTS = 512, PROBES = 8, SAMPLES_MIN = 64, VRAM_W = 1024, VRAM_H = 512 };

struct GradeFitSlot {
    uint64_t key;
    uint32_t generation;
    float gain[3], offset[3];
    uint8_t state; // 0 empty, 1 fitted, 2 no fit possible
};

struct FogState {
    std::mutex lock; // the mods set the fit and the terrain path the range, off the renderer's thread
    int fit_set;
    float gain[3], offset[3];
    int range_set;
    float range[2];
};

// The terrain folding and the scene draws may ask from different threads.
std::mutex s_fit_lock;
GradeFitSlot s_fit[SLOTS];
FogState s_fog;
// Profiler zone id, -1 until a fit is first timed; read and written with s_fit_lock held.
int s_zone = -1;

// A 16-bit stock pixel of page texel (u, v): rows and columns wrap at VRAM's edges; the CLUT
// entry is read along its row without wrapping, and one past VRAM's end reads as 0 (skipped).
uint16_t stock_pixel(const uint16_t *vram, int tp_x, int tp_y, int clut_x, int clut_y, int bpp, int u, int v)
{
    const int row = (tp_y + v) & (VRAM_H - 1);
    int index;
    if (bpp == 16) return vram[row * VRAM_W + ((tp_x + u) & (VRAM_W - 1))];
    if (bpp == 8) {
        // tp_x counts 16-bit words, so two 8-bit texels share one: u = 5 reads word tp_x + 2 and,
        // being odd, its high byte.
        const uint16_t word = vram[row * VRAM_W + ((tp_x + (u >> 1)) & (VRAM_W - 1))];
        index = (word >> ((u & 1) * 8)) & 0xFF;
    } else {
        const uint16_t word = vram[row * VRAM_W + ((tp_x + (u >> 2)) & (VRAM_W - 1))];
        index = (word >> ((u & 3) * 4)) & 0xF;
    }
    const int64_t at = (int64_t)clut_y * VRAM_W + clut_x + index;
    return at >= 0 && at < (int64_t)VRAM_W * VRAM_H ? vram[at] : 0;
}

// 1 with gain and offset, 0 with fewer than 64 samples.
int fit(const uint16_t *vram, const TexPackImage *image, int tp_x, int tp_y, int clut_x, int clut_y, int bpp, int u,
        int v, float gain[3], float offset[3])
{
    double s[3] = {}, r[3] = {}, ss[3] = {}, sr[3] = {};
    long n = 0;
    for (int k = 0; k < image->h; k++) {
        // Samples the image at the stock texel's centre: with 64 stock rows and 256 image rows, k
        // = 0 gives row 2 and k = 63 gives row 254.
        int row = (int)((k + 0.5f) * (float)image->height / (float)image->h);
        if (row >= image->height) row = image->height - 1;
        for (int l = 0; l < image->w; l++) {
            const uint16_t c = stock_pixel(vram, tp_x, tp_y, clut_x, clut_y, bpp, u + l, v + k);
            if (c == 0) continue;
            int col = (int)((l + 0.5f) * (float)image->width / (float)image->w);
            if (col >= image->width) col = image->width - 1;
            const uint8_t *p = image->pixels + ((size_t)row * (size_t)image->width + (size_t)col) * 4;
            // Texels below half alpha are left out, so colours hidden by transparency do not bend
            // the line.
            if (p[3] < 128) continue;
            for (int ch = 0; ch < 3; ch++) {
                const double sv = (double)((c >> (5 * ch)) & 31) / 31.0, rv = (double)p[ch] / 255.0;
                s[ch] += sv;
                r[ch] += rv;
                ss[ch] += sv * sv;
                sr[ch] += sv * rv;
            }
            n++;
        }
    }
    if (n < SAMPLES_MIN) return 0;
    for (int ch = 0; ch < 3; ch++) {
        const double d = (double)n * ss[ch] - s[ch] * s[ch];
        double g, o;
        // d is near 0 when the stock channel is flat, which leaves no slope to fit. The line then
        // keeps gain 1 and shifts by the mean difference: stock 1.0 against image 0.8 gives offset
        // -0.2. Otherwise, half the samples going from 0 to 0.2 and half from 1 to 0.6 give gain
        // 0.4 and offset 0.2.
        if (d > 0.000001) {
            g = ((double)n * sr[ch] - s[ch] * r[ch]) / d;
            o = (r[ch] - g * s[ch]) / (double)n;
        } else {
            g = 1.0;
            o = (r[ch] - s[ch]) / (double)n;
        }
        gain[ch] = (float)g;
        offset[ch] = (float)o;
    }
    return 1;
}

} // namespace

// Returns 1 with gain and offset filled, or 0 with both untouched. The lock is held through the
// fit, so a second thread waits for the table instead of fitting alongside.
int texpack_grade_fit(const TexKey *key, const TexPackImage *image, int tp_x, int tp_y, int clut_x, int clut_y,
                      int bpp, int u, int v, float gain[3], float offset[3])
{
    if (!key || !image || !image->pixels || image->w <= 0 || image->h <= 0 || image->width <= 0 || image->height <= 0)
        return 0;
    const uint64_t k = (uint64_t)(uintptr_t)image->pixels ^ (key->phash * 0x9E3779B97F4A7C15ull);
    const uint64_t p = (k * 0xFF51AFD7ED558CCDull) >> 32;
    const uint32_t generation = texpack_generation();
    std::lock_guard<std::mutex> held(s_fit_lock);
    GradeFitSlot *empty = nullptr, *same_old = nullptr, *old = nullptr;
    for (int i = 0; i < PROBES; i++) {
        GradeFitSlot *slot = &s_fit[(p + (uint64_t)i) & (SLOTS - 1)];
        if (slot->state == 0) {
            if (!empty) empty = slot;
            continue;
        }
        if (slot->generation == generation) {
            if (slot->key != k) continue;
            if (slot->state != 1) return 0;
            memcpy(gain, slot->gain, sizeof slot->gain);
            memcpy(offset, slot->offset, sizeof slot->offset);
            return 1;
        }
        if (slot->key == k && !same_old) same_old = slot;
        if (!old) old = slot;
    }
    // Prefers a free slot, then this key's stale one, then another stale one. When all eight
    // probed slots hold current results for other keys this is null, and the fit is returned
    // uncached.
    GradeFitSlot *store = empty ? empty : same_old ? same_old : old;

    const uint16_t *vram = pack_host()->vram_mirror();
    // A missing mirror is not stored as a failure, so a later call tries again.
    if (!vram) return 0;
    const int timed = td_prof_enabled();
    const uint64_t t0 = timed ? td_prof_now_us() : 0;
    float g[3], o[3];
    const int fitted = fit(vram, image, tp_x, tp_y, clut_x, clut_y, bpp, u, v, g, o);
    if (timed) {
        if (s_zone < 0) s_zone = td_prof_name_id("tex.gradefit");
        if (s_zone >= 0) td_prof_accum(s_zone, td_prof_now_us() - t0);
    }
    if (store) {
        store->key = k;
        store->generation = generation;
        // A failure is stored too, so a texture with too few samples is not scanned again in this
        // generation.
        store->state = fitted ? 1 : 2;
        if (fitted) {
            memcpy(store->gain, g, sizeof g);
            memcpy(store->offset, o, sizeof o);
        }
    }
    if (!fitted) return 0;
    memcpy(gain, g, sizeof g);
    memcpy(offset, o, sizeof o);
    return 1;
}

void texpack_set_fog_fit(const float gain[3], const float offset[3])
{
    std::lock_guard<std::mutex> held(s_fog.lock);
    // A null for either array withdraws the fit; the old numbers stay, but the getter stops
    // returning them.
    s_fog.fit_set = gain && offset;
    if (!s_fog.fit_set) return;
    memcpy(s_fog.gain, gain, sizeof s_fog.gain);
    memcpy(s_fog.offset, offset, sizeof s_fog.offset);
}

int texpack_get_fog_fit(float gain[3], float offset[3])
{
    std::lock_guard<std::mutex> held(s_fog.lock);
    if (!s_fog.fit_set) return 0;
    memcpy(gain, s_fog.gain, sizeof s_fog.gain);
    memcpy(offset, s_fog.offset, sizeof s_fog.offset);
    return 1;
}

int texpack_set_fog_range(float a, float b)
{
    std::lock_guard<std::mutex> held(s_fog.lock);
    s_fog.range[0] = a;
    s_fog.range[1] = b;
    // The range 0, 0 stands for none, so passing it withdraws the range.
    s_fog.range_set = a != 0.0f || b != 0.0f;
    return s_fog.range_set;
}

int texpack_get_fog_range(float *a, float *b)
{
    std::lock_guard<std::mutex> held(s_fog.lock);
    if (!s_fog.range_set) return 0;
    *a = s_fog.range[0];
    *b = s_fog.range[1];
    return 1;
}
