// core/native/native_hd_cache.cpp: the HD image cache and its upload pass.
#include "core/native/native_hd_cache.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_state.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A texture dropped from the cache, destroyed once the frames that may still read it are done:
// a frame in flight is at most two upload passes old.
enum { RETIRE_AFTER_PASSES = 2 };

struct HdSlot {
    uint64_t key; // 0: empty
    rhi_texture *tex; // null in a keyed slot: dropped as stale or failed, made again on request
    int32_t owner;
    uint32_t generation;
};
struct Retired {
    rhi_texture *tex;
    uint32_t pass;
};
struct HdCache {
    HdSlot slots[NATIVE_HD_CACHE_SLOTS];
    uint32_t passes;
    int32_t cap; // 0 until read
    int32_t entries, created, dropped, stale;
};
HdCache s_hd;
std::vector<Retired> s_retired; // rendering thread

int32_t create_cap(void)
{
    if (s_hd.cap == 0) {
        s_hd.cap = (int32_t)env_switch_int(ENV_HD_CREATE_CAP, NATIVE_HD_CREATE_CAP_DEFAULT);
    }
    return s_hd.cap;
}

void destroy_retired(int all)
{
    size_t kept = 0;
    for (const Retired &r : s_retired) {
        if (all || s_hd.passes - r.pass >= RETIRE_AFTER_PASSES)
            rhi_destroy_texture(g_native.dev, r.tex);
        else
            s_retired[kept++] = r;
    }
    s_retired.resize(kept);
}

void retire(rhi_texture *tex)
{
    s_retired.push_back({tex, s_hd.passes});
}

// Drops a slot's texture when its owner's images have moved on: the key (a pixel pointer) may
// now name another image in reused memory.
void drop_if_stale(HdSlot &s)
{
    if (!s.tex || s.owner == NATIVE_HD_OWNER_SNAPSHOT) return;
    if (native_mod_services()->hd_image_generation(s.owner) == s.generation) return;
    retire(s.tex);
    s.tex = nullptr;
    s_hd.entries--;
    s_hd.stale++;
}

// The slot holding key, else the first empty slot of its probe run, else null.
HdSlot *probe(uint64_t key, int *found)
{
    const uint32_t home = native_hd_cache_home(key);
    for (uint32_t i = 0; i < NATIVE_HD_CACHE_PROBES; i++) {
        HdSlot &s = s_hd.slots[(home + i) & (NATIVE_HD_CACHE_SLOTS - 1)];
        if (s.key == key) {
            *found = 1;
            return &s;
        }
        if (s.key == 0) {
            *found = 0;
            return &s;
        }
    }
    *found = 0;
    return nullptr;
}

// Makes the record's texture in slot; 1 when it was made.
int create(HdSlot &slot, const NativeHdPending &p)
{
    rhi_device *dev = g_native.dev;
    if (!dev || p.pixels == 0 || p.w <= 0 || p.h <= 0) return 0;
    rhi_texture *tex = rhi_create_texture(dev, (uint32_t)p.w, (uint32_t)p.h);
    if (!tex) return 0;
    rhi_update_texture_whole(dev, tex, (const void *)(uintptr_t)p.pixels);
    // Whole multiples of the console texels stay sharp; any other scale is filtered.
    const int exact = p.source_w >= 1 && p.source_h >= 1 && p.w % p.source_w == 0 &&
                      p.h % p.source_h == 0;
    if (!exact) rhi_set_texture_linear(dev, tex);
    slot.key = p.key;
    slot.tex = tex;
    slot.owner = p.owner;
    slot.generation = native_mod_services()->hd_image_generation(p.owner);
    s_hd.entries++;
    s_hd.created++;
    return 1;
}

} // namespace

uint32_t native_hd_cache_home(uint64_t key)
{
    return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 32) & (NATIVE_HD_CACHE_SLOTS - 1);
}

rhi_texture *native_hd_cache_find(uint64_t key)
{
    if (key == 0) return nullptr;
    int found = 0;
    HdSlot *s = probe(key, &found);
    if (!found) return nullptr;
    drop_if_stale(*s);
    return s->tex;
}

void native_hd_cache_upload(void)
{
    s_hd.passes++;
    destroy_retired(0);
    int n = 0;
    const NativeHdPending *list = native_texsel_pending(&n);
    const int32_t cap = create_cap();
    int32_t made = 0;
    for (int i = 0; i < n; i++) {
        const NativeHdPending &p = list[i];
        int found = 0;
        HdSlot *s = probe(p.key, &found);
        if (found) drop_if_stale(*s);
        if (found && s->tex) continue;
        if (!s) {
            s_hd.dropped++;
            if (s_hd.dropped <= 8)
                fprintf(stderr, "[texpack] GPU cache insert dropped (key=%016llx, %d)\n",
                        (unsigned long long)p.key, (int)s_hd.dropped);
            continue;
        }
        if (create(*s, p)) made++;
        if (made >= cap) {
            native_texsel_pending_keep(i + 1);
            return;
        }
    }
    native_texsel_pending_clear();
}

void native_hd_cache_stats(NativeHdCacheStats *out)
{
    out->entries = s_hd.entries;
    out->created = s_hd.created;
    out->dropped = s_hd.dropped;
    out->stale = s_hd.stale;
    out->retiring = (int32_t)s_retired.size();
}

void native_hd_cache_shutdown(void)
{
    rhi_device *dev = g_native.dev;
    if (dev) {
        destroy_retired(1);
        for (HdSlot &s : s_hd.slots)
            if (s.tex) rhi_destroy_texture(dev, s.tex);
    }
    const int32_t cap = s_hd.cap, dropped = s_hd.dropped;
    memset(&s_hd, 0, sizeof s_hd);
    // The drop lines are counted over the process.
    s_hd.cap = cap;
    s_hd.dropped = dropped;
}

void native_hd_cache_reset_for_tests(void)
{
    native_hd_cache_shutdown();
    memset(&s_hd, 0, sizeof s_hd);
}
