// core/native/native_mod_pipeline.cpp: see native_mod_pipeline.h.
//
// A pending build is known by its slot and the words it builds: a slot whose material or pass
// was removed and filled again with other words gives its old build up. Refused shaders are
// known by their words' digest, so a shader registered again unchanged stays refused.
#include "core/native/native_mod_pipeline.h"
#include "core/host/base/containers.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/native_mod_services.h"
#include "core/rhi/rhi_vulkan.h"
#include <SDL.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

enum {
    BUDGET_DEFAULT_S = 10,
    PENDING_MAX = 64,  // builds kept at once; a full table lets later slots wait
    REFUSED_FIRST = 64, // refused shaders the table holds before it grows
    STALE_MS = 5000,   // a build not asked for this long may be dropped for a new one
    NAME_BYTES = 160,
};

struct Pending {
    uintptr_t *slot; // null: a free row
    rhi_pipeline_build *build;
    uint64_t digest;
    uint64_t started_ms, asked_ms;
    char owner[NAME_BYTES];
    char shader[NAME_BYTES];
};

struct Trial {
    uintptr_t *slot; // null: a free row
    uint64_t digest;
    int drawn; // in the frame being recorded
    char owner[NAME_BYTES];
    char shader[NAME_BYTES];
};

struct ModPipelineState {
    Pending pending[PENDING_MAX];
    Trial trials[PENDING_MAX];
    ModVec refused; // digests, every one kept until shutdown: a forgotten one would build again
    int refused_ready;
    int budget_ms; // 0 until read
    int wait_for_tests;
};
ModPipelineState s_mp;
std::mutex s_mp_lock; // the passes may ask from more than one thread

uint64_t digest_of(const uint32_t *words, uint32_t count)
{
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a over the words' bytes, never 0
    const uint8_t *b = (const uint8_t *)words;
    for (size_t i = 0; i < (size_t)count * 4; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h | 1;
}

int budget_ms(void)
{
    if (s_mp.budget_ms) return s_mp.budget_ms;
    // The row's range is 1..3600 s; the getter names a refused text.
    s_mp.budget_ms = (int)env_switch_int(ENV_MOD_PIPELINE_SECONDS, BUDGET_DEFAULT_S) * 1000;
    return s_mp.budget_ms;
}

int is_refused(uint64_t digest)
{
    const uint64_t *d = (const uint64_t *)mod_vec_data(&s_mp.refused);
    for (size_t i = 0, n = mod_vec_count(&s_mp.refused); i < n; i++)
        if (d[i] == digest) return 1;
    return 0;
}

void drop(Pending &p)
{
    rhi_pipeline_build_abandon(p.build);
    p = Pending{};
}

// A refused shader's digest kept, so its other pipelines are refused without a build.
void remember_refused(uint64_t digest)
{
    if (is_refused(digest)) return;
    if (!s_mp.refused_ready) {
        mod_vec_init(&s_mp.refused, sizeof(uint64_t), REFUSED_FIRST, "mod_pipeline_refused", REFUSED_FIRST);
        s_mp.refused_ready = 1;
    }
    // Out of memory the refusal is not remembered: the slot still holds it, a new slot builds.
    if (uint64_t *kept = (uint64_t *)mod_vec_push(&s_mp.refused)) *kept = digest;
}

// The refusal of a shader: said once, its other builds given up.
void refuse(Pending &p)
{
    char tag[NAME_BYTES + 8];
    snprintf(tag, sizeof tag, "mod:%s", p.owner); // the mod's own tag, as its other refusals
    tindrel_logf(TD_LOG_ERROR, tag, "%s: shader %s: pipeline build did not finish within %d s — refused", p.owner,
                 p.shader, budget_ms() / 1000);
    const uint64_t digest = p.digest;
    remember_refused(digest);
    for (Pending &other : s_mp.pending)
        if (other.slot && other.digest == digest) drop(other);
}

Pending *find(uintptr_t *slot)
{
    for (Pending &p : s_mp.pending)
        if (p.slot == slot) return &p;
    return nullptr;
}

// A free row, else the row of a build nobody asked for lately (given up); null when none.
Pending *free_row(uint64_t now)
{
    for (Pending &p : s_mp.pending)
        if (!p.slot) return &p;
    for (Pending &p : s_mp.pending)
        if (now - p.asked_ms > STALE_MS) {
            drop(p);
            return &p;
        }
    return nullptr;
}

// A pipeline just built goes on trial (a full table lets it go untried).
void start_trial(const Pending &p, uintptr_t *slot)
{
    for (Trial &t : s_mp.trials)
        if (!t.slot) {
            t.slot = slot;
            t.digest = p.digest;
            t.drawn = 0;
            snprintf(t.owner, sizeof t.owner, "%s", p.owner);
            snprintf(t.shader, sizeof t.shader, "%s", p.shader);
            return;
        }
}

// The end of a frame that drew pipelines on trial: within the budget they pass; past it each
// is refused. The pipeline stays with the held frame, which the device leaves to the exit.
void trial_frame_ended(int late)
{
    std::lock_guard<std::mutex> hold(s_mp_lock);
    for (Trial &t : s_mp.trials) {
        if (!t.slot || !t.drawn) continue;
        if (late) {
            char tag[NAME_BYTES + 8];
            snprintf(tag, sizeof tag, "mod:%s", t.owner);
            tindrel_logf(TD_LOG_ERROR, tag,
                         "%s: shader %s: a frame drawing it was not done on the GPU within %d s — "
                         "refused",
                         t.owner, t.shader, budget_ms() / 1000);
            remember_refused(t.digest);
            *t.slot = 1;
        }
        t = Trial{};
    }
}

// The answer for a pending row: claimed when the driver is done, refused past the budget.
NativeModPipe settle(rhi_device *dev, Pending &p, uint64_t now)
{
    uintptr_t *slot = p.slot;
    for (;;) {
        rhi_pipeline *pipe = nullptr;
        if (rhi_pipeline_build_poll(dev, p.build, &pipe)) {
            if (pipe) start_trial(p, slot);
            p = Pending{};
            *slot = pipe ? (uintptr_t)pipe : 1;
            return pipe ? NATIVE_MOD_PIPE_READY : NATIVE_MOD_PIPE_FAILED;
        }
        if (now - p.started_ms >= (uint64_t)budget_ms()) {
            refuse(p);
            *slot = 1;
            return NATIVE_MOD_PIPE_REFUSED;
        }
        if (!s_mp.wait_for_tests) return NATIVE_MOD_PIPE_BUILDING;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = SDL_GetTicks64();
    }
}

} // namespace

NativeModPipe native_mod_pipeline(rhi_device *dev, uintptr_t *slot, const rhi_pipeline_desc *desc, const uint32_t *frag_words,
                                  uint32_t frag_count, const char *owner)
{
    // *slot is read and written under the lock: a pass on another thread may settle it.
    std::lock_guard<std::mutex> hold(s_mp_lock);
    if (*slot == 1) return NATIVE_MOD_PIPE_REFUSED;
    if (*slot) return NATIVE_MOD_PIPE_READY;
    const uint64_t digest = digest_of(frag_words, frag_count);
    if (is_refused(digest)) {
        *slot = 1;
        return NATIVE_MOD_PIPE_REFUSED;
    }
    const uint64_t now = SDL_GetTicks64();
    Pending *p = find(slot);
    if (p && p->digest != digest) {
        drop(*p);
        p = nullptr;
    }
    if (!p) {
        p = free_row(now);
        if (!p) return NATIVE_MOD_PIPE_BUILDING;
        rhi_pipeline_build *b = rhi_pipeline_build_start(dev, desc, nullptr, 0, frag_words, frag_count);
        if (!b) {
            *slot = 1;
            return NATIVE_MOD_PIPE_FAILED;
        }
        const char *name = native_mod_services()->mod_shader_name(frag_words);
        p->slot = slot;
        p->build = b;
        p->digest = digest;
        p->started_ms = now;
        snprintf(p->owner, sizeof p->owner, "%s", owner ? owner : "?");
        snprintf(p->shader, sizeof p->shader, "%s", name ? name : "?");
    }
    p->asked_ms = now;
    return settle(dev, *p, now);
}

void native_mod_pipeline_drawn(rhi_device *dev, uintptr_t *slot)
{
    std::lock_guard<std::mutex> hold(s_mp_lock);
    for (Trial &t : s_mp.trials)
        if (t.slot == slot) {
            t.drawn = 1;
            rhi_set_gpu_budget_callback(trial_frame_ended);
            rhi_frame_set_gpu_budget(dev, (uint64_t)budget_ms() * 1000000);
        }
}

int native_mod_pipelines_running(void) { return rhi_pipeline_builds_running(); }

int native_mod_frames_late(void) { return rhi_late_frames_running(); }

void native_mod_pipelines_shutdown(void)
{
    std::lock_guard<std::mutex> hold(s_mp_lock);
    for (Pending &p : s_mp.pending)
        if (p.slot) drop(p);
    mod_vec_free(&s_mp.refused);
    const int wait = s_mp.wait_for_tests;
    s_mp = ModPipelineState{};
    s_mp.wait_for_tests = wait;
}

void native_mod_pipelines_wait_for_tests(int on)
{
    std::lock_guard<std::mutex> hold(s_mp_lock);
    s_mp.wait_for_tests = on;
}
