// core/mods/mod_override.cpp: see mod_override.h.
#include "core/mods/mod_override.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/mods/sdk_symbols.h"
#include "core/platform/clock.h"
#include "core/runtime/dispatch.h"
#include <cstring>

struct OverrideLink {
    ModOverrideFunc fn;
    const char *owner; // the owner's id text, or null
    uint32_t disabled;
    uint32_t next; // the first enabled link after this one, or the link count
};
struct OverrideChain {
    uint32_t guest_addr;
    uint32_t first; // the first enabled link, or the link count
    ModVec links;   // OverrideLink, index 0 the newest
};
struct OwnerState {
    char owner[64];
    uint32_t disabled;
};

// Simulation thread: chains are added, run and changed there only.
struct Overrides {
    ModStableTable chains; // OverrideChain, "chains"; a chain is never removed
    ModVec owners;         // OwnerState, "chain_owner_state"
    int ready;
    int enabled_links;
    int chains_exist;
    int render_warnings;
    double ns_per_tick; // the tick counter's rate, measured when the first chain is made
    int untimed;        // benchmarks' reference: no link is timed
    OverrideChain *last_found; // the chain find_chain found last (chains never move)
};
static Overrides s_ov;

enum { FRAME_DEPTH = 32 };
// A running link. Every change of the chains brings links and next in step again, so base()
// finds what it runs in the frame itself.
struct OverrideFrame {
    OverrideChain *chain;
    const OverrideLink *links; // the chain's links where they are now
    int32_t link;
    uint32_t next; // the first enabled link after it, or the link count
};
// Per thread, so nothing on another thread can disturb a chain in progress.
struct OverrideThread {
    OverrideFrame frames[FRAME_DEPTH];
    int64_t nested_ticks[FRAME_DEPTH]; // per frame: what its link ran through base()
    int32_t depth;
    uint32_t pass_addr;
    int32_t pass_flag;
};
// Only executables link this module, so the thread's block is reached at a fixed offset (no call
// for it, which would make every function touching it save its registers).
static thread_local OverrideThread t_ov __attribute__((tls_model("local-exec")));

static void ready(void)
{
    if (s_ov.ready) return;
    mod_stable_table_init(&s_ov.chains, sizeof(OverrideChain), 64, "chains", 64);
    mod_vec_init(&s_ov.owners, sizeof(OwnerState), 32, "chain_owner_state", 32);
    s_ov.ns_per_tick = plat_ns_per_tick();
    s_ov.ready = 1;
}

void mod_override_reset(void)
{
    if (s_ov.ready) {
        for (size_t i = 0; i < mod_stable_table_count(&s_ov.chains); i++)
            mod_vec_free(&((OverrideChain *)mod_stable_table_get(&s_ov.chains, i))->links);
        mod_stable_table_free(&s_ov.chains);
        mod_vec_free(&s_ov.owners);
    }
    s_ov = Overrides{};
    t_ov = OverrideThread{};
}

__attribute__((noinline)) static OverrideChain *find_chain(uint32_t guest_addr)
{
    if (!s_ov.ready) return nullptr;
    for (size_t i = 0; i < mod_stable_table_count(&s_ov.chains); i++) {
        OverrideChain *c = (OverrideChain *)mod_stable_table_get(&s_ov.chains, i);
        if (c->guest_addr == guest_addr) return s_ov.last_found = c;
    }
    return nullptr;
}

static OwnerState *find_owner(const char *owner)
{
    if (!owner || !s_ov.ready) return nullptr;
    for (size_t i = 0; i < mod_vec_count(&s_ov.owners); i++) {
        OwnerState *o = (OwnerState *)mod_vec_get(&s_ov.owners, i);
        if (!strcmp(o->owner, owner)) return o;
    }
    return nullptr;
}

static OverrideLink *link_at(OverrideChain *c, size_t i) { return (OverrideLink *)mod_vec_get(&c->links, i); }
// The links in place, for the calls every overridden entry makes.
static inline const OverrideLink *chain_links(const OverrideChain *c, size_t *n)
{
    *n = (size_t)c->links.count;
    return (const OverrideLink *)c->links.data;
}

// Brings the chain's first and next indices in step with its links' disabled flags: after
// every change of them.
static void chain_relink(OverrideChain *c)
{
    size_t n;
    OverrideLink *links = (OverrideLink *)chain_links(c, &n);
    uint32_t next = (uint32_t)n;
    for (size_t i = n; i-- > 0;) {
        links[i].next = next;
        if (!links[i].disabled) next = (uint32_t)i;
    }
    c->first = next;
}

// Every frame of this thread to its chain's links as they are now.
static void frames_refresh(void)
{
    for (int32_t d = 0; d < t_ov.depth; d++) {
        OverrideFrame &f = t_ov.frames[d];
        size_t n;
        f.links = chain_links(f.chain, &n);
        f.next = (size_t)f.link < n ? f.links[f.link].next : (uint32_t)n;
    }
}

int mod_override_chain_add(uint32_t guest_addr, ModOverrideFunc fn, const char *owner)
{
    if (guest_addr == 0 || !fn) return -1;
    ready();
    OverrideChain *c = find_chain(guest_addr);
    if (!c) {
        c = (OverrideChain *)mod_stable_table_append(&s_ov.chains);
        if (!c) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "override chain table allocation failed — cannot hook 0x%08X for %s",
                         guest_addr, owner ? owner : "?");
            return -1;
        }
        c->guest_addr = guest_addr;
        mod_vec_init(&c->links, sizeof(OverrideLink), 16, nullptr, 0);
    }
    if (!mod_vec_push(&c->links)) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "override chain at 0x%08X: link allocation failed — cannot add %s",
                     guest_addr, owner ? owner : "?");
        return -1;
    }
    const size_t n = mod_vec_count(&c->links);
    OverrideLink *links = (OverrideLink *)mod_vec_data(&c->links);
    memmove(links + 1, links, (n - 1) * sizeof *links);
    const OwnerState *o = find_owner(owner);
    links[0] = OverrideLink{fn, owner, o ? o->disabled : 0u, 0};
    chain_relink(c);
    if (!links[0].disabled) {
        s_ov.enabled_links++;
        psx_override_claim(guest_addr);
    }
    // A base() in progress on this chain still reaches the link it would have reached.
    for (int i = 0; i < t_ov.depth; i++)
        if (t_ov.frames[i].chain == c) t_ov.frames[i].link++;
    frames_refresh();
    s_ov.chains_exist = 1;
    return 0;
}

int mod_override_chains_exist(void) { return s_ov.chains_exist; }

void mod_override_claims(PsxClaimMark mark)
{
    if (!s_ov.ready) return;
    for (size_t i = 0; i < mod_stable_table_count(&s_ov.chains); i++) {
        OverrideChain *c = (OverrideChain *)mod_stable_table_get(&s_ov.chains, i);
        if (c->first < c->links.count) mark(c->guest_addr);
    }
}
int mod_override_enabled_links(void) { return s_ov.enabled_links; }

static void add_nested(int64_t elapsed_ticks)
{
    if (t_ov.depth > 0) t_ov.nested_ticks[t_ov.depth - 1] += elapsed_ticks;
}

// Past the last enabled link: the guest function itself, its entry let through once by the
// pass-through mark. The module's own dispatch runs a compiled function; anything else (a BIOS
// vector, a miss) takes the rest of call_by_address's way.
static inline __attribute__((always_inline)) void run_guest(CPUState *cpu, const OverrideChain *c)
{
    const uint32_t addr = c->guest_addr;
    t_ov.pass_addr = addr;
    t_ov.pass_flag = 1;
    if (!psx_recomp_module()->dispatch_fn(cpu, addr)) call_by_address(cpu, addr);
    t_ov.pass_flag = 0;
}

// A link left but the frame stack full: the guest function instead.
__attribute__((noinline)) static void run_guest_overflow(CPUState *cpu, const OverrideChain *c)
{
    tindrel_logf(TD_LOG_WARN, MODS_TAG,
                 "override frame stack overflow at 0x%08X (recursion through %d chained calls?) — running original body",
                 c->guest_addr, t_ov.depth);
    run_guest(cpu, c);
}

// A call of link i (or, at n, of the guest function), timed on the tick counter: a link's own
// time is its elapsed time less what it ran through base() and nested chains, added to its
// owner's tick time; the whole elapsed time counts as nested time of the calling frame.
__attribute__((noinline)) static void invoke_timed(CPUState *cpu, OverrideChain *c, const OverrideLink *links,
                                                   size_t i, size_t n)
{
    const int64_t start = plat_ticks();
    if (i < n && t_ov.depth < FRAME_DEPTH) {
        const OverrideLink link = links[i];
        t_ov.nested_ticks[t_ov.depth] = 0;
        t_ov.frames[t_ov.depth++] = OverrideFrame{c, links, (int32_t)i, link.next};
        const char *label = mod_hook_label_get();
        mod_hook_label_set(link.owner);
        link.fn(cpu);
        mod_hook_label_set(label);
        const int64_t nested = t_ov.nested_ticks[--t_ov.depth];
        const int64_t elapsed = plat_ticks() - start;
        if (link.owner && elapsed - nested >= 0)
            mod_timer_add(link.owner, (uint64_t)((double)(elapsed - nested) * s_ov.ns_per_tick), 0);
        add_nested(elapsed);
        return;
    }
    if (i < n) run_guest_overflow(cpu, c);
    else run_guest(cpu, c);
    add_nested(plat_ticks() - start);
}

// Runs link i of c (n: past the last enabled one) or the guest function; timed unless timing is
// off, when it only pushes the frame, calls the link and pops the frame.
static inline __attribute__((always_inline)) void invoke(CPUState *cpu, OverrideChain *c, const OverrideLink *links,
                                                         size_t i, size_t n)
{
    const int32_t depth = t_ov.depth;
    if (!s_ov.untimed) {
        invoke_timed(cpu, c, links, i, n);
    } else if (i < n && depth < FRAME_DEPTH) {
        t_ov.frames[depth] = OverrideFrame{c, links, (int32_t)i, links[i].next};
        t_ov.depth = depth + 1;
        const char *label = mod_hook_label_get();
        mod_hook_label_set(links[i].owner);
        links[i].fn(cpu);
        mod_hook_label_set(label);
        t_ov.depth--;
    } else if (i < n) {
        run_guest_overflow(cpu, c);
    } else {
        run_guest(cpu, c);
    }
}

void mod_override_set_timing_for_tests(int on)
{
    s_ov.untimed = on ? 0 : 1;
}

// A call of an address while some link is enabled: its chain's first enabled link, if any.
__attribute__((noinline)) static int dispatch_chain(CPUState *cpu, uint32_t guest_addr)
{
    OverrideChain *c = s_ov.last_found;
    if (!c || c->guest_addr != guest_addr) c = find_chain(guest_addr);
    if (!c) return 0;
    size_t n;
    const OverrideLink *links = chain_links(c, &n);
    const size_t i = c->first;
    if (i >= n) return 0;
    invoke(cpu, c, links, i, n);
    return 1;
}

int mod_override_dispatch(CPUState *cpu, uint32_t guest_addr)
{
    if (t_ov.pass_flag && t_ov.pass_addr == guest_addr) {
        t_ov.pass_flag = 0;
        return 0;
    }
    if (s_ov.enabled_links == 0) return 0;
    return dispatch_chain(cpu, guest_addr);
}

__attribute__((noinline)) static void base_refused(const char *why)
{
    tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s", why);
}

void mod_override_base(CPUState *cpu)
{
    const int32_t depth = t_ov.depth;
    if (mod_render_pure()) return base_refused("base() refused inside a present hook (render-pure context)");
    if (depth == 0) return base_refused("base() called outside an override — ignored");
    const OverrideFrame &top = t_ov.frames[depth - 1];
    invoke(cpu, top.chain, top.links, top.next, (size_t)top.chain->links.count);
}

void mod_override_remove_owner(const char *owner)
{
    if (!owner || !s_ov.ready) return;
    int dropped = 0;
    for (size_t ci = 0; ci < mod_stable_table_count(&s_ov.chains); ci++) {
        OverrideChain *c = (OverrideChain *)mod_stable_table_get(&s_ov.chains, ci);
        for (size_t i = mod_vec_count(&c->links); i-- > 0;) {
            const OverrideLink *l = link_at(c, i);
            if (!l->owner || strcmp(l->owner, owner)) continue;
            if (!l->disabled) s_ov.enabled_links--;
            dropped = 1;
            mod_vec_remove(&c->links, i);
            // A frame of this thread running a later link keeps pointing at it.
            for (int f = 0; f < t_ov.depth; f++)
                if (t_ov.frames[f].chain == c && t_ov.frames[f].link > (int32_t)i) t_ov.frames[f].link--;
        }
        chain_relink(c);
    }
    frames_refresh();
    if (dropped) psx_override_claims_rebuild();
}

void mod_override_set_owner_enabled(const char *owner, int enabled)
{
    if (!owner) return;
    ready();
    const uint32_t disabled = enabled ? 0u : 1u;
    OwnerState *o = find_owner(owner);
    if (!o && (o = (OwnerState *)mod_vec_push(&s_ov.owners)) != nullptr) mods_copy(o->owner, sizeof o->owner, owner);
    if (o) o->disabled = disabled;
    else
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "override owner-state allocation failed — \"%s\" will re-register its links ENABLED after a reload",
                     owner);
    int dropped = 0;
    for (size_t ci = 0; ci < mod_stable_table_count(&s_ov.chains); ci++) {
        OverrideChain *c = (OverrideChain *)mod_stable_table_get(&s_ov.chains, ci);
        for (size_t i = 0; i < mod_vec_count(&c->links); i++) {
            OverrideLink *l = link_at(c, i);
            if (!l->owner || strcmp(l->owner, owner) || l->disabled == disabled) continue;
            l->disabled = disabled;
            s_ov.enabled_links += disabled ? -1 : 1;
            if (disabled) dropped = 1;
            else psx_override_claim(c->guest_addr);
        }
        chain_relink(c);
    }
    frames_refresh();
    if (dropped) psx_override_claims_rebuild();
}

const char *mod_override_current_owner(uint32_t *guest_addr)
{
    if (t_ov.depth <= 0) return nullptr;
    const OverrideFrame &top = t_ov.frames[t_ov.depth - 1];
    if (guest_addr) *guest_addr = top.chain->guest_addr;
    const OverrideLink *l = link_at(top.chain, (size_t)top.link);
    return l && l->owner ? l->owner : "?";
}

// ---- the services ----

void mod_override_arm_render_warnings(int armed) { s_ov.render_warnings = armed ? 1 : 0; }

// The game's own frame draw (the ordering table's flush), the SDK's drawing calls and the
// title screen's two draws; a name the symbol list lacks matches nothing.
static const char *const RENDER_FUNCTIONS[] = {
    "gfx_end", "DrawOTag", "DrawSync", "PutDrawEnv", "SetDefDrawEnv", "SetDrawMode", "titlescreen_draw",
    "titlescreen_draw_sprite",
};

void mod_warn_render_override(const ModRecord *mod, uint32_t guest_addr)
{
    if (!s_ov.render_warnings || !sdk_symbols_installed()) return;
    for (const char *name : RENDER_FUNCTIONS) {
        const SdkSymbol *s = sdk_symbol_lookup(name);
        if (!s || s->guest_addr != guest_addr) continue;
        tindrel_logf(TD_LOG_WARN, mod_log_tag(mod),
                     "override targets PSX render function %s (0x%08X): the native renderer (--renderer vk) draws the world from gamestate and does not rasterize the PSX ordering table, so visual changes here won't appear under vk. Draw via the mod draw API for native visuals, or run --renderer refcore to see this path.",
                     name, guest_addr);
        return;
    }
}

int32_t mod_svc_override_addr(ModRecord *mod, uint32_t guest_addr, ModOverrideFunc fn)
{
    if (!mod || mod_fence(mod, "override_addr")) return -1;
    if (mod_override_chain_add(guest_addr, fn, mod_id(mod)) != 0) return -1;
    tindrel_logf(TD_LOG_INFO, mod_log_tag(mod), "override registered at 0x%08X", guest_addr);
    if (mod_raw_tier_warn_once(mod))
        tindrel_logf(TD_LOG_WARN, mod_log_tag(mod),
                     "%s uses raw-tier addresses: unstable across engine/decomp updates and region-pinned",
                     mod_id(mod));
    mod_warn_render_override(mod, guest_addr);
    return 0;
}

int32_t mod_svc_override_name(ModRecord *mod, const char *sdk_name, ModOverrideFunc fn)
{
    if (!mod || mod_fence(mod, "override_name")) return -1;
    const SdkSymbol *s = sdk_name ? sdk_symbol_lookup(sdk_name) : nullptr;
    if (!s) {
        tindrel_logf(TD_LOG_WARN, mod_log_tag(mod), "override target \"%s\" not in the SDK symbol table",
                     sdk_name ? sdk_name : "(null)");
        return -1;
    }
    if (s->legacy)
        tindrel_logf(TD_LOG_WARN, mod_log_tag(mod),
                     "\"%s\" is a legacy raw alias (function has been renamed) — resolved to 0x%08X; update the mod to the stable name",
                     sdk_name, s->guest_addr);
    if (mod_override_chain_add(s->guest_addr, fn, mod_id(mod)) != 0) return -1;
    tindrel_logf(TD_LOG_INFO, mod_log_tag(mod), "override registered: %s (0x%08X)", sdk_name, s->guest_addr);
    mod_warn_render_override(mod, s->guest_addr);
    return 0;
}
