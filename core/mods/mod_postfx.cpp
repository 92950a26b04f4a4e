// core/mods/mod_postfx.cpp: see mod_postfx.h.
//
// Where it departs from what callers might assume: a point below 0 is refused like one above 1,
// and the capacity warning exists for points 0 and 1 only.
#include "core/mods/mod_postfx.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Keeps the mods' full-screen passes in a table that only grows, where an entry's index is the
// pass handle. Registration checks the shader and appends an entry, two setters let the owner
// switch it and fill its parameters, and the collection filters and sorts the entries and hands
// the renderer pointers into them. The renderer's pipeline is kept in the entry too, so removal
// and shutdown retire it from there. A removed pass stays in place marked dead, so its handle is
// not given to another pass before a reset.
struct PostFxPass {
    const char *owner;
    const ModRecord *record;
    int32_t shader;
    int32_t point;
    int32_t order;
    int32_t owner_index;
    int32_t enabled;
    int32_t live;
    uintptr_t pipeline;
    uint8_t params[MOD_POSTFX_PARAMS_MAX];
    int32_t params_size;
};

struct PostfxState {
    ModStableTable table;
    int ready;
    int warned[2];
};
PostfxState s_fx;

void ready(void)
{
    if (s_fx.ready) return;
    mod_stable_table_init(&s_fx.table, sizeof(PostFxPass), 64, "postfx", 64);
    s_fx.ready = 1;
}

PostFxPass *pass_at(size_t i) { return (PostFxPass *)mod_stable_table_get(&s_fx.table, i); }

// The caller's own live pass, or null.
PostFxPass *own_pass(const ModRecord *mod, int32_t pass)
{
    // A negative handle has to be refused before the cast, which would turn -1 into a huge index.
    // Both setters call this with the graphics lock held and write through the result before
    // letting go.
    if (!mod || pass < 0) return nullptr;
    ready();
    PostFxPass *p = pass_at((size_t)pass);
    return p && p->live && p->owner && strcmp(p->owner, mod->id) == 0 ? p : nullptr;
}

} // namespace

int32_t postfx_register(ModRecord *mod, int32_t shader, int32_t point, int32_t order)
{
    if (!mod || !mod->id[0]) return -1;
    // The mark is set while present hooks run, so a hook cannot grow the table in the middle of a
    // present.
    if (mod_render_pure()) {
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: postfx_register refused inside a present hook (register at entry)",
                     mod->id);
        return -1;
    }
    if (point < 0 || point > MOD_POSTFX_SCENE) {
        tindrel_logf(TD_LOG_WARN, mod->log_tag, "%s: postfx point %d not available (COMPOSITE / SCENE; PRESENT is future)",
                     mod->id, point);
        return -1;
    }
    const int taken = mod_gfx_lock();
    ready();
    int32_t stage = -1;
    int32_t handle = -1;
    // Only the stage is asked for here. The module itself is looked up again at each collection,
    // because the shader can disappear after this check.
    if (!mod_shader_spirv(shader, nullptr, &stage) || stage != MOD_SHADER_STAGE_FRAGMENT) {
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: postfx_register: bad fragment shader handle %d", mod->id, shader);
    } else if (PostFxPass *p = (PostFxPass *)mod_stable_table_append(&s_fx.table)) {
        p->owner = mod->id;
        p->record = mod;
        p->shader = shader;
        p->point = point;
        p->order = order;
        p->owner_index = (int32_t)mod->index;
        p->live = 1;
        // The new entry is the last one, so count - 1 is its index: the first pass gets handle 0.
        // The lock keeps another registration from slipping in between the append and the count.
        handle = (int32_t)(mod_stable_table_count(&s_fx.table) - 1);
    } else {
        tindrel_logf(TD_LOG_ERROR, mod->log_tag, "%s: postfx table allocation failed", mod->id);
    }
    mod_gfx_unlock(taken);
    return handle;
}

int32_t postfx_set_enabled(ModRecord *mod, int32_t pass, int32_t enabled)
{
    const int taken = mod_gfx_lock();
    PostFxPass *p = own_pass(mod, pass);
    if (p) p->enabled = enabled ? 1 : 0;
    mod_gfx_unlock(taken);
    return p ? 0 : -1;
}

int32_t postfx_set_params(ModRecord *mod, int32_t pass, const void *data, uint32_t size)
{
    if (!data) return -1;
    const int taken = mod_gfx_lock();
    PostFxPass *p = own_pass(mod, pass);
    if (p) {
        // Oversized data is cut, not refused: 1500 bytes store 1024 and still return 0. A shorter
        // update leaves the old bytes behind it in place, but params_size hides them.
        const uint32_t n = size < (uint32_t)MOD_POSTFX_PARAMS_MAX ? size : (uint32_t)MOD_POSTFX_PARAMS_MAX;
        memcpy(p->params, data, n);
        p->params_size = (int32_t)n;
    }
    mod_gfx_unlock(taken);
    return p ? 0 : -1;
}

int32_t postfx_collect_passes(uint32_t point, PostFxDraw *out, int32_t capacity)
{
    ready();
    std::vector<PostFxPass *> c;
    for (size_t i = 0; i < mod_stable_table_count(&s_fx.table); i++) {
        PostFxPass *p = pass_at(i);
        // live is tested first, so the record of a removed pass is not touched.
        if (p->live && p->enabled && (uint32_t)p->point == point && __atomic_load_n(&p->record->enabled, __ATOMIC_ACQUIRE)) c.push_back(p);
    }
    // Load order outranks the order value: a pass of mod 0 with order 9 runs before one of mod 1
    // with order -5. The stable sort leaves full ties in registration order.
    std::stable_sort(c.begin(), c.end(), [](const PostFxPass *a, const PostFxPass *b) {
        return a->owner_index != b->owner_index ? a->owner_index < b->owner_index : a->order < b->order;
    });
    const int32_t total = (int32_t)c.size();
    // With 5 passes and capacity 3, n is 3 and the last 2 in running order are dropped. A negative
    // capacity counts as 0.
    const int32_t n = capacity < 0 ? 0 : total < capacity ? total : capacity;
    // The range test has to come before warned[point], which has room for points 0 and 1.
    if (total > n && point <= MOD_POSTFX_SCENE && !s_fx.warned[point]) {
        s_fx.warned[point] = 1;
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "postfx point %d: %d enabled passes, the renderer runs %d — the %d lowest-priority pass(es) are dropped",
                     (int)point, total, n, total - n);
    }
    for (int32_t i = 0; i < n && out; i++) {
        PostFxPass *p = c[(size_t)i];
        size_t words = 0;
        out[i].spirv = mod_shader_spirv(p->shader, &words, nullptr);
        out[i].spirv_words = out[i].spirv ? (uint32_t)words : 0;
        out[i].params = p->params;
        out[i].param_size = (uint32_t)p->params_size;
        // The renderer gets the slot's address, so a pipeline it stores there is found again at
        // the next collection and by the retiring functions.
        out[i].pipeline_slot = &p->pipeline;
        out[i].owner = p->owner;
    }
    return out ? n : 0;
}

void postfx_retire_all(void)
{
    ready();
    for (size_t i = 0; i < mod_stable_table_count(&s_fx.table); i++) {
        PostFxPass *p = pass_at(i);
        if (!p->live) continue;
        mod_gfx_retire(p->pipeline);
        // Back to 0, the pass counts as not built. It stays live and can be collected again.
        p->pipeline = 0;
    }
}

void postfx_remove_mod(const char *mod_id)
{
    if (!mod_id) return;
    const int taken = mod_gfx_lock();
    ready();
    for (size_t i = 0; i < mod_stable_table_count(&s_fx.table); i++) {
        PostFxPass *p = pass_at(i);
        if (!p->live || strcmp(p->owner, mod_id) != 0) continue;
        mod_gfx_retire(p->pipeline);
        p->pipeline = 0;
        p->live = 0;
    }
    mod_gfx_unlock(taken);
}

void postfx_reset(void)
{
    // Clearing the state also clears ready, so the next use builds a new table and handles start
    // from 0 again.
    if (s_fx.ready) mod_stable_table_free(&s_fx.table);
    s_fx = PostfxState{};
}
