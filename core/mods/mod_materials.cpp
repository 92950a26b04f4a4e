// core/mods/mod_materials.cpp: see mod_materials.h.
//
// Where it departs from what callers might assume: a hot reload builds the mod's re-parsed
// [[material]] rows again before its new entry runs (mod_runtime.cpp calls the row builder).
#include "core/mods/mod_materials.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mods_internal.h"
#include "sdk/tindrel_mod_api.h"
#include <atomic>
#include <cstring>

namespace {

// Draw channels as they appear in the top four bits of a draw tag. CHANNEL_ANY belongs to
// selectors alone, because read_tag can yield only 0 to 15.
enum : int32_t { CHANNEL_ANY = -1, CHANNEL_OBJECT = 1, CHANNEL_TERRAIN = 2 };
// FLAGS_KNOWN has the five low bits set, so a plain comparison in material_selector_check finds a
// flag beyond them.
enum : uint32_t { SELECTOR_BYTES = 28, FLAGS_KNOWN = 31 };

// One registered material; its index in the table is the handle. A removed row stays in place with
// live at 0 and is not reused before a reset, so an index kept in an instance slot or a snapshot
// cannot come to mean another material.
struct MaterialEntry {
    ModRecord *owner;
    MaterialSelector selector;
    int32_t vert, frag;
    ModMaterialParamsFn callback;
    int32_t priority;
    // Pipeline handles that live in the row: fill_draw and material_terrain_pass give out pointers
    // to these elements, so rows must not move while such a pointer is in use.
    uintptr_t pipelines[MOD_MATERIAL_SLOTS];
    uintptr_t terrain_pipelines[MOD_MATERIAL_TERRAIN_PASSES];
    int32_t enabled;
    uint8_t params[MOD_MATERIAL_PARAMS_MAX];
    int32_t params_size;
    // Instance slot of params for the current frame, 0 when there are none or the instance table
    // was full.
    int32_t static_slot;
    // The callback's answer for terrain. It counts as fresh only while terrain_slot_frame equals
    // s_mat.frame.
    int32_t terrain_slot;
    uint32_t terrain_slot_frame;
    // A selector set inside a present hook, waiting for material_apply_pending; meaningful only
    // while pending is 1.
    MaterialSelector pending_selector;
    int32_t pending;
    int32_t live;
};

// The table and its per-frame instance slots. Registration and the setters change rows,
// material_instances_begin_frame restarts the slots and places fixed parameters first, callbacks
// then fill what is left, and the resolving calls read the result either here or from the active
// snapshot.
struct MaterialsState {
    MaterialEntry rows[MOD_MATERIALS_MAX];
    int32_t count;
    // Counts changes that can alter terrain selection; materials_generation passes it on.
    uint32_t changes;
    uint32_t frame;
    // The next free slot. It starts at 1 because slot 0 means none.
    int32_t instance_count;
    int32_t level;
    int32_t callbacks;
    // The value last reported to split_hook, kept so that the hook hears changes only.
    int32_t any_live;
    int32_t pending;
    MaterialInstance instances[MOD_MATERIAL_INSTANCES];
    int ready;
    void (*split_hook)(int on);
};
MaterialsState s_mat;
ModTableCounter s_census; // outlives resets: the census list keeps its address
// While non-null, instance slots and the terrain list are read from this scene's copy; shaders and
// selectors still come from the live rows.
std::atomic<const MaterialSnapshot *> s_snapshot{nullptr};

// A draw tag as the resolver reads it.
struct DrawTag {
    int32_t channel;
    int32_t instance; // 0 choose by selector
    int32_t klass;    // objects
    int32_t ident;    // other channels
    int32_t texture;  // textured terrain
    int32_t textured, low_poly, env_anim;
};

// Sets the starting values that are not zero. Entry points call it first, since static storage and
// materials_reset both leave the state zeroed.
void ready(void)
{
    if (s_mat.ready) return;
    // Frames start at 1 so that a new row, whose terrain_slot_frame is 0, does not look as if its
    // callback had already been asked.
    s_mat.frame = 1;
    s_mat.instance_count = 1;
    s_mat.level = -1;
    // The counter survives materials_reset, so its own flag, not s_mat.ready, keeps it from being
    // registered twice.
    if (!s_census.registered) mod_census_counter_init(&s_census, "materials", MOD_MATERIALS_MAX, sizeof s_mat.rows);
    s_mat.ready = 1;
}

int owner_on(const MaterialEntry &m) { return m.owner && __atomic_load_n(&m.owner->enabled, __ATOMIC_ACQUIRE); }
// Three separate switches: the row exists, the material is enabled, and its mod is enabled.
int usable(const MaterialEntry &m) { return m.live && m.enabled && owner_on(m); }
int terrain_side(int32_t channel) { return channel == CHANNEL_TERRAIN || channel == CHANNEL_ANY; }
int level_ok(const MaterialEntry &m)
{
    // A negative current level means it is not known yet, and then a selector for a particular
    // level passes too.
    return m.selector.level == -1 || s_mat.level < 0 || m.selector.level == s_mat.level;
}
int untextured_only(const MaterialEntry &m)
{
    // With both texture flags set this is false, in line with face_ok, where the textured flag is
    // tested first.
    return (m.selector.flags & MATERIAL_FLAG_UNTEXTURED) && !(m.selector.flags & MATERIAL_FLAG_TEXTURED);
}

// The texture, tier, environment and textured rules of a selector against a face.
int face_ok(const MaterialSelector &s, int terrain, int textured, int32_t texture, int env, int lp)
{
    // A texture number is compared on textured terrain only, so a selector that names one fails
    // for an object even though read_tag leaves the object's texture at 0.
    if (s.texture >= 0 && !(terrain && textured && texture == s.texture)) return 0;
    if ((s.flags & MATERIAL_FLAG_ENV_ANIM) && !env) return 0;
    if ((s.flags & MATERIAL_FLAG_TIER_HP) && lp) return 0;
    if ((s.flags & MATERIAL_FLAG_TIER_LP) && !lp) return 0;
    if (s.flags & MATERIAL_FLAG_TEXTURED) return textured;
    if (s.flags & MATERIAL_FLAG_UNTEXTURED) return !textured;
    return 1;
}

MaterialEntry *own_row(int32_t handle)
{
    ready();
    // Handles come from mods, so the range is checked before indexing; a removed material's handle
    // is in range but gives null.
    if (handle < 0 || handle >= s_mat.count) return nullptr;
    MaterialEntry &m = s_mat.rows[handle];
    return m.live ? &m : nullptr;
}

// Derives the summary fields from the live rows. It must run after a row is added, removed or has
// its selector replaced; disabled rows still count as live here.
void recompute_flags(void)
{
    int callbacks = 0, live = 0;
    for (int32_t i = 0; i < s_mat.count; i++) {
        const MaterialEntry &m = s_mat.rows[i];
        if (!m.live) continue;
        live = 1;
        if (m.callback) callbacks = 1;
    }
    s_mat.callbacks = callbacks;
    // The hook is called on the change between no live materials and some, before any_live takes
    // the new value.
    if (live != s_mat.any_live && s_mat.split_hook) s_mat.split_hook(live);
    s_mat.any_live = live;
    int32_t n = 0;
    for (int32_t i = 0; i < s_mat.count; i++) n += s_mat.rows[i].live;
    mod_census_counter_set_count(&s_census, (uint64_t)n);
}

void apply_selector(MaterialEntry &m, const MaterialSelector &sel)
{
    // The old channel matters as much as the new one: moving a selector from terrain (2) to
    // objects (1) must also make terrain choices stale.
    if (terrain_side(m.selector.channel) || terrain_side(sel.channel)) s_mat.changes++;
    m.selector = sel;
    recompute_flags();
}

// Splits a tag by channel. For example 0x10030042 is channel 1, instance 3, class 66, while
// 0x24050A00 is channel 2, low poly, textured, instance 5, texture 5 (0x0A00 shifted right by 9).
DrawTag read_tag(uint32_t tag)
{
    DrawTag t = {};
    t.channel = (int32_t)(tag >> 28);
    t.textured = 1;
    if (t.channel == CHANNEL_OBJECT) {
        t.instance = (int32_t)((tag >> 16) & 0xFFF);
        t.klass = (int32_t)(tag & 0xFFFF);
    } else if (t.channel == CHANNEL_TERRAIN) {
        t.env_anim = (tag >> 27) & 1;
        t.low_poly = (tag >> 26) & 1;
        // Bit 25 marks an untextured face, so it is inverted; the texture then becomes -1 and
        // matches no texture number.
        t.textured = !((tag >> 25) & 1);
        t.instance = (int32_t)((tag >> 16) & 0x1FF);
        t.texture = t.textured ? (int32_t)((tag >> 9) & 0x7F) : -1;
    } else {
        t.ident = (int32_t)(tag & 0xFFFF);
    }
    return t;
}

int selects(const MaterialEntry &m, const DrawTag &t)
{
    const MaterialSelector &s = m.selector;
    if (s.channel != CHANNEL_ANY && s.channel != t.channel) return 0;
    if (!level_ok(m)) return 0;
    if (t.channel == CHANNEL_OBJECT) {
        // On the object channel both ident and klass are compared with the tag's class, so a
        // selector that sets both must give them the same value to match.
        if (s.ident >= 0 && s.ident != t.klass) return 0;
        if (s.klass >= 0 && s.klass != t.klass) return 0;
    } else if (t.channel != CHANNEL_TERRAIN && s.ident >= 0 && s.ident != t.ident) {
        return 0;
    }
    return face_ok(s, t.channel == CHANNEL_TERRAIN, t.textured, t.texture, t.env_anim, t.low_poly);
}

void fill_draw(const MaterialEntry &m, int32_t instance, ModMaterialDraw *out)
{
    // A caller that wants only the material's index passes null.
    if (!out) return;
    size_t words = 0;
    *out = ModMaterialDraw{};
    // The word count is stored only when the module was found, so a null pointer goes with a count
    // of 0.
    if (m.vert >= 0 && (out->vert_spirv = mod_shader_spirv(m.vert, &words, nullptr))) out->vert_words = (uint32_t)words;
    if (m.frag >= 0 && (out->frag_spirv = mod_shader_spirv(m.frag, &words, nullptr))) out->frag_words = (uint32_t)words;
    // The renderer gets the addresses of the row's pipeline handles, not copies, so a handle
    // zeroed by retire_row is seen through them. The cast is valid because the rows themselves are
    // not const.
    for (int i = 0; i < MOD_MATERIAL_SLOTS; i++) out->slots[i] = const_cast<uintptr_t *>(&m.pipelines[i]);
    out->owner = m.owner ? m.owner->id : "";
    out->instance = instance;
}

// The slot holding these parameters of material index (an equal one reused), or 0 when full.
int32_t intern(int32_t index, const uint8_t *bytes, int32_t size)
{
    for (int32_t i = 1; i < s_mat.instance_count; i++) {
        const MaterialInstance &in = s_mat.instances[i];
        // Equal bytes are shared only within one material, because resolving a slot leads back to
        // its material index. Two objects of a material whose callback writes the same 16 bytes
        // get one slot.
        if (in.material == index && in.size == size && memcmp(in.params, bytes, (size_t)size) == 0) return i;
    }
    if (s_mat.instance_count >= MOD_MATERIAL_INSTANCES) return 0;
    MaterialInstance &in = s_mat.instances[s_mat.instance_count];
    in.material = index;
    in.size = size;
    memcpy(in.params, bytes, (size_t)size);
    return s_mat.instance_count++;
}

// Asks a callback; the bytes written (at most 256) or -1.
int32_t ask(const MaterialEntry &m, uint32_t kind, int32_t v0, int32_t v1, uint8_t out[MOD_MATERIAL_PARAMS_MAX])
{
    const MaterialParamsQuery q = {20, 1, kind, v0, v1};
    const int32_t n = m.callback(&q, out, MOD_MATERIAL_PARAMS_MAX);
    if (n < 0) return -1;
    // The count is the callback's own claim. A return of 300 becomes 256, so intern does not read
    // past the caller's buffer.
    return n > MOD_MATERIAL_PARAMS_MAX ? MOD_MATERIAL_PARAMS_MAX : n;
}

// The best of the usable materials passing ok: highest priority, then lowest index; -1 none.
template <typename F> int32_t best(F ok)
{
    int32_t found = -1;
    for (int32_t i = 0; i < s_mat.count; i++) {
        const MaterialEntry &m = s_mat.rows[i];
        if (!usable(m) || !ok(m)) continue;
        // The strict comparison keeps the earlier row on a tie: priorities 2, 5, 5 give index 1.
        // Priority is the mod's index, so among one mod's materials the first registered wins.
        if (found < 0 || m.priority > s_mat.rows[found].priority) found = i;
    }
    return found;
}

void retire_row(MaterialEntry &m)
{
    for (uintptr_t &p : m.pipelines) {
        mod_gfx_retire(p);
        // Zeroing after the hand-over keeps a second pass, such as materials_retire_all, from
        // retiring the same handle again.
        p = 0;
    }
    for (uintptr_t &p : m.terrain_pipelines) {
        mod_gfx_retire(p);
        p = 0;
    }
}

} // namespace

int material_selector_check(const ModRecord *mod, const MaterialSelector *sel)
{
    // The mod may be null and is then logged as "?"; sel must not be null.
    const char *id = mod ? mod->id : "?";
    if (sel->struct_size != SELECTOR_BYTES) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: material: selector size %u, engine expects %u — rebuild the mod against this SDK",
                     id, sel->struct_size, (unsigned)SELECTOR_BYTES);
        return -1;
    }
    // Unknown bits are refused rather than ignored. Flags of 33 exceed 31, and the message shows
    // the stray bit as 0x20.
    if (sel->flags > FLAGS_KNOWN) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "%s: material: selector carries unknown flag bits %#x — this engine would match wider than you asked", id,
                     sel->flags & ~FLAGS_KNOWN);
        return -1;
    }
    if (sel->channel != CHANNEL_ANY && (sel->channel < 1 || sel->channel > 9)) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: material: unknown channel %d", id, sel->channel);
        return -1;
    }
    // -1 means any texture. A number needs a channel that can reach terrain and no untextured
    // flag, since face_ok could not match it otherwise.
    if (sel->texture != -1 &&
        (sel->texture < 0 || sel->texture > 127 || !terrain_side(sel->channel) || (sel->flags & MATERIAL_FLAG_UNTEXTURED))) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "%s: material texture selector must be a terrain Tiledef id 0..127 on a textured path (got %d)", id,
                     sel->texture);
        return -1;
    }
    return 0;
}

int32_t mod_material_register(ModRecord *mod, const MaterialSelector *sel, int32_t vert, int32_t frag,
                              ModMaterialParamsFn callback)
{
    if (!mod || !mod->id[0] || !sel) return -1;
    // Checked before the lock is taken, so this early return has nothing to unlock.
    if (mod_render_pure()) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "%s: material_register refused inside a present hook — register at entry, and retune a live selector with material_set_selector",
                     mod->id);
        return -1;
    }
    const int taken = mod_gfx_lock();
    ready();
    int32_t handle = -1, stage = -1;
    // The refusals form one chain that leaves handle at -1, so they all reach the unlock below.
    // The selector check has already logged its reason.
    if (material_selector_check(mod, sel) != 0) {
    } else if (frag >= 0 && (!mod_shader_spirv(frag, nullptr, &stage) || stage != MOD_SHADER_STAGE_FRAGMENT)) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: material: bad frag handle %d", mod->id, frag);
    } else if (frag < 0 && vert < 0) {
    } else if (vert >= 0 && (!mod_shader_spirv(vert, nullptr, &stage) || stage != MOD_SHADER_STAGE_VERTEX)) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: material: bad vert handle %d", mod->id, vert);
    } else if (s_mat.count >= MOD_MATERIALS_MAX) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: material table full (%d)", mod->id, (int)MOD_MATERIALS_MAX);
    } else {
        handle = s_mat.count++;
        MaterialEntry &m = s_mat.rows[handle];
        // Clears the row before filling it, which leaves pipelines, parameters and slots at zero.
        m = MaterialEntry{};
        m.owner = mod;
        m.selector = *sel;
        m.vert = vert < 0 ? -1 : vert;
        m.frag = frag < 0 ? -1 : frag;
        m.callback = callback;
        m.priority = (int32_t)mod->index;
        m.enabled = 1;
        m.live = 1;
        if (terrain_side(sel->channel)) s_mat.changes++;
        recompute_flags();
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: material selector armed (channel %d ident %d class %d flags %#x%s)", mod->id,
                     sel->channel, sel->ident, sel->klass, sel->flags, callback ? ", per-instance" : "");
    }
    mod_gfx_unlock(taken);
    return handle;
}

int32_t material_set_enabled(ModRecord *, int32_t handle, int32_t enabled)
{
    const int taken = mod_gfx_lock();
    MaterialEntry *m = own_row(handle);
    if (m) {
        m->enabled = enabled ? 1 : 0;
        // Callers that compare materials_generation must choose terrain materials again, as best
        // passes over a disabled row.
        if (terrain_side(m->selector.channel)) s_mat.changes++;
        recompute_flags();
    }
    mod_gfx_unlock(taken);
    return m ? 0 : -1;
}

int32_t material_set_params(ModRecord *, int32_t handle, const void *data, uint32_t size)
{
    // A size of 0 is valid with a null pointer and drops the parameters.
    if (size > MOD_MATERIAL_PARAMS_MAX || (size && !data)) return -1;
    const int taken = mod_gfx_lock();
    MaterialEntry *m = own_row(handle);
    if (m) {
        if (size) memcpy(m->params, data, size);
        // The bytes reach draws at the next material_instances_begin_frame, which copies them into
        // a slot; the current frame's slot is left as it is. No generation change is needed for
        // that.
        m->params_size = (int32_t)size;
    }
    mod_gfx_unlock(taken);
    return m ? 0 : -1;
}

int32_t material_set_selector(ModRecord *mod, int32_t handle, const MaterialSelector *sel)
{
    if (!mod || !sel) return -1;
    const int taken = mod_gfx_lock();
    MaterialEntry *m = own_row(handle);
    int32_t rc = -1;
    if (!m) {
    } else if (m->owner != mod) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "%s: material %d belongs to \"%s\"", mod->id, handle, m->owner->id);
    } else if (material_selector_check(mod, sel) == 0) {
        if (mod_render_pure()) {
            // Inside a present hook the current selector stays in force. A second call before the
            // next apply replaces the first, and the selector is already checked, so applying it
            // needs no further test.
            m->pending_selector = *sel;
            m->pending = 1;
            s_mat.pending = 1;
        } else {
            apply_selector(*m, *sel);
        }
        rc = 0;
    }
    mod_gfx_unlock(taken);
    return rc;
}

void material_apply_pending(void)
{
    ready();
    // Leaves without taking the lock when nothing waits.
    if (!s_mat.pending) return;
    const int taken = mod_gfx_lock();
    for (int32_t i = 0; i < s_mat.count; i++) {
        MaterialEntry &m = s_mat.rows[i];
        if (!m.pending) continue;
        m.pending = 0;
        if (m.live) apply_selector(m, m.pending_selector);
    }
    s_mat.pending = 0;
    mod_gfx_unlock(taken);
}

void materials_remove_mod(const char *mod_id)
{
    if (!mod_id) return;
    const int taken = mod_gfx_lock();
    ready();
    for (int32_t i = 0; i < s_mat.count; i++) {
        MaterialEntry &m = s_mat.rows[i];
        if (!m.live || strcmp(m.owner->id, mod_id) != 0) continue;
        // Pipelines are retired before the row dies, because materials_retire_all visits live rows
        // only and would miss them later.
        retire_row(m);
        m.pending = 0;
        m.live = 0;
        // Counted whatever the channel, unlike the setters, which count terrain changes only.
        s_mat.changes++;
    }
    recompute_flags();
    mod_gfx_unlock(taken);
}

// Turns manifest rows into ordinary materials without a callback. A row that fails is skipped and
// the rest go on, so a mod may end up with fewer materials than rows.
void mod_materials_build_rows(ModRecord *mod)
{
    if (!mod) return;
    for (size_t r = 0; r < mod_vec_count(&mod->materials); r++) {
        const ManifestMaterialRow *row = (const ManifestMaterialRow *)mod_vec_get(&mod->materials, r);
        int32_t frag = -1, vert = -1;
        if (row->frag[0] && (frag = shader_register(mod, row->frag)) < 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[material]] frag \"%s\" failed to build — row skipped", mod->id, row->frag);
            continue;
        }
        if (row->vert[0] && (vert = shader_register(mod, row->vert)) < 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: [[material]] vert \"%s\" failed to build — row skipped", mod->id, row->vert);
            continue;
        }
        const MaterialSelector sel = {SELECTOR_BYTES, row->channel, row->ident, row->klass,
                                      row->texture,   row->level,   row->flags};
        const int32_t h = mod_material_register(mod, &sel, vert, frag, nullptr);
        if (h < 0) continue;
        // The count is in 4-byte values: 5 become 20 bytes, and more than 64 would exceed the
        // limit and be refused by material_set_params.
        if (row->param_count) material_set_params(mod, h, row->params, row->param_count * 4u);
        // Registration enables a material, so a row that starts disabled is switched off
        // afterwards.
        if (!row->enabled) material_set_enabled(mod, h, 0);
    }
}

// Only stores the hook; recompute_flags calls it when live materials appear or disappear.
void mod_materials_set_split_hook(void (*hook)(int on)) { s_mat.split_hook = hook; }

// ---- renderer and paths ----

uint32_t materials_generation(void)
{
    ready();
    // Joins changes of the mods with those of the materials. With both counters at 0 the result is
    // 1.
    return mods_generation() + s_mat.changes + 1;
}

int materials_have_callbacks(void) { return s_mat.callbacks; }

void material_set_level_class(int32_t klass)
{
    ready();
    // Repeating the same level must not raise the generation, or terrain choices would be made
    // again for nothing.
    if (klass == s_mat.level) return;
    s_mat.level = klass;
    s_mat.changes++;
}

// Returns index plus one, or 0 for none. Materials with a callback are tried first and win
// whatever the priority of the others, but they must name the exact texture, or be untextured-only
// for an untextured face.
int32_t material_select_terrain(uint32_t texture, int32_t env_anim, int32_t low_poly)
{
    ready();
    // The top bit of texture marks an untextured face: 0x80000000 gives tex -1, while 5 gives
    // texture 5.
    const int textured = !(texture & 0x80000000u);
    const int32_t tex = textured ? (int32_t)(texture & 0x7F) : -1;
    auto candidate = [&](const MaterialEntry &m) { return terrain_side(m.selector.channel) && level_ok(m); };
    const int32_t with_cb = best([&](const MaterialEntry &m) {
        if (!m.callback || !candidate(m)) return false;
        return textured ? !untextured_only(m) && m.selector.texture == tex
                        : untextured_only(m) && m.selector.texture == -1;
    });
    if (with_cb >= 0) return with_cb + 1;
    const int32_t plain = best([&](const MaterialEntry &m) {
        return !m.callback && candidate(m) && face_ok(m.selector, 1, textured, tex, env_anim, low_poly);
    });
    return plain + 1;
}

// Writes the usable terrain materials as index plus one, in table order rather than by priority.
// With a null out it just counts, still up to capacity.
int32_t material_list_terrain(int32_t *out, int32_t capacity)
{
    ready();
    if (const MaterialSnapshot *snap = s_snapshot.load(std::memory_order_acquire)) {
        const int32_t n = snap->terrain_count < capacity ? snap->terrain_count : capacity;
        for (int32_t i = 0; i < n && out; i++) out[i] = snap->terrain[i];
        // A negative capacity makes n negative, which is reported as 0.
        return n < 0 ? 0 : n;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < s_mat.count && n < capacity; i++) {
        const MaterialEntry &m = s_mat.rows[i];
        if (usable(m) && terrain_side(m.selector.channel) && level_ok(m)) {
            if (out) out[n] = i + 1;
            n++;
        }
    }
    return n;
}

int32_t material_terrain_pass(int32_t index1, int32_t pass, ModMaterialTerrainPass *out)
{
    ready();
    // index1 is the index plus one, as material_select_terrain and material_list_terrain give it,
    // so 0 is refused.
    if (index1 < 1 || index1 > s_mat.count || pass < 0 || pass >= MOD_MATERIAL_TERRAIN_PASSES || !out) return -1;
    MaterialEntry &m = s_mat.rows[index1 - 1];
    if (!usable(m) || m.frag < 0) return -1;
    size_t words = 0;
    const uint32_t *spirv = mod_shader_terrain_spirv(m.frag, &words);
    if (!spirv) return -1;
    int32_t instance;
    if (m.callback) {
        // A callback not yet asked, or one that gave no parameters, yields instance 0; the marker
        // 511 must not leave here as if it were a slot.
        instance = m.terrain_slot >= 1 && m.terrain_slot != MOD_MATERIAL_NO_TERRAIN_PARAMS ? m.terrain_slot : 0;
    } else {
        const MaterialSnapshot *snap = s_snapshot.load(std::memory_order_acquire);
        instance = snap ? snap->static_slot[index1 - 1] : m.static_slot;
    }
    out->frag_spirv = spirv;
    out->frag_words = (uint32_t)words;
    out->slot = &m.terrain_pipelines[pass];
    out->owner = m.owner->id;
    out->instance = instance;
    return 0;
}

// Finds the callback material for a texture, or for untextured faces at -1, and asks it at most
// once a frame. One cached slot per row is enough because a material matched here serves a single
// texture value.
static int32_t terrain_instance(int32_t texture)
{
    ready();
    const int32_t i = best([&](const MaterialEntry &m) {
        if (!m.callback || !terrain_side(m.selector.channel)) return false;
        return texture >= 0 ? !untextured_only(m) && m.selector.texture == texture
                            : untextured_only(m) && m.selector.texture == -1;
    });
    if (i < 0) return 0;
    MaterialEntry &m = s_mat.rows[i];
    if (m.terrain_slot_frame == s_mat.frame && m.terrain_slot) return m.terrain_slot;
    uint8_t bytes[MOD_MATERIAL_PARAMS_MAX];
    const int32_t n = ask(m, 2, texture, (int32_t)m.selector.flags, bytes);
    int32_t slot = n < 0 ? 0 : intern(i, bytes, n);
    // A refusal or a full table is stored as the nonzero marker, so the cache test above holds and
    // the callback is not asked again this frame.
    if (slot == 0) slot = MOD_MATERIAL_NO_TERRAIN_PARAMS;
    m.terrain_slot = slot;
    m.terrain_slot_frame = s_mat.frame;
    return slot;
}

int32_t material_terrain_instance(int32_t texture) { return texture < 0 ? 0 : terrain_instance(texture); }
int32_t material_terrain_untextured_instance(void) { return terrain_instance(-1); }

int32_t material_moby_instance(int32_t klass, int32_t value)
{
    ready();
    if (!s_mat.callbacks) return 0;
    // Materials without a callback compete too. If one wins, the result is 0 and
    // material_resolve_draw chooses by selector.
    const int32_t i = best([&](const MaterialEntry &m) {
        const MaterialSelector &s = m.selector;
        return (s.channel == CHANNEL_OBJECT || s.channel == CHANNEL_ANY) && (s.klass == -1 || s.klass == klass) &&
               s.texture == -1 && (s.flags & 15u) == 0;
    });
    if (i < 0) return 0;
    const MaterialEntry &m = s_mat.rows[i];
    if (!m.callback) return 0;
    uint8_t bytes[MOD_MATERIAL_PARAMS_MAX];
    const int32_t n = ask(m, 1, value, klass, bytes);
    if (n < 0) return MOD_MATERIAL_NO_OBJECT_PARAMS;
    const int32_t slot = intern(i, bytes, n);
    // A full table gives the marker, not 0: with 0 the draw would be matched by selector and could
    // take another mod's material.
    return slot ? slot : MOD_MATERIAL_NO_OBJECT_PARAMS;
}

// Starts a frame's slots afresh, which ends the meaning of slot numbers given out before it. Fixed
// parameters are placed first, so callbacks share what remains of slots 1 to 127.
void material_instances_begin_frame(void)
{
    ready();
    s_mat.frame++;
    s_mat.instance_count = 1;
    for (int32_t i = 0; i < s_mat.count; i++) {
        MaterialEntry &m = s_mat.rows[i];
        m.static_slot = 0;
        // A material left without a slot because the table is full can still be drawn, with
        // instance 0.
        if (!usable(m) || m.params_size <= 0 || s_mat.instance_count >= MOD_MATERIAL_INSTANCES) continue;
        MaterialInstance &in = s_mat.instances[s_mat.instance_count];
        in.material = i;
        in.size = m.params_size;
        memcpy(in.params, m.params, (size_t)m.params_size);
        m.static_slot = s_mat.instance_count++;
    }
}

// Returns the material's index, or -1 when the draw is not restyled. A tag with an instance leads
// straight to that slot's material; otherwise the best material without a callback is chosen by
// selector.
int32_t material_resolve_draw(uint32_t tag, ModMaterialDraw *out)
{
    ready();
    if (tag == 0 || s_mat.count == 0) return -1;
    const DrawTag t = read_tag(tag);
    // 0xFFF and 0x1FF are the markers 4095 and 511 cut to the tag's field widths: the callback
    // gave no parameters, so the draw keeps its own look.
    if ((t.channel == CHANNEL_OBJECT && t.instance == 0xFFF) || (t.channel == CHANNEL_TERRAIN && t.instance == 0x1FF))
        return -1;
    const MaterialSnapshot *snap = s_snapshot.load(std::memory_order_acquire);
    if (t.instance != 0) {
        // The slot number belongs to the frame the tag was made in, so a scene drawn later must
        // look it up in its snapshot; the live table may have been refilled since.
        const int32_t count = snap ? snap->instance_count : s_mat.instance_count;
        if (t.instance >= count) return -1;
        const int32_t index = snap ? snap->instances[t.instance].material : s_mat.instances[t.instance].material;
        if (index < 0 || index >= s_mat.count) return -1;
        const MaterialEntry &m = s_mat.rows[index];
        // The slot can outlast its material: the mod may have been stopped or disabled after the
        // scene was captured.
        if (!m.live || !owner_on(m)) return -1;
        fill_draw(m, t.instance, out);
        return index;
    }
    const int32_t i = best([&](const MaterialEntry &m) { return !m.callback && selects(m, t); });
    if (i < 0) return -1;
    fill_draw(s_mat.rows[i], snap ? snap->static_slot[i] : s_mat.rows[i].static_slot, out);
    return i;
}

int32_t material_instance_count(void)
{
    ready();
    const MaterialSnapshot *snap = s_snapshot.load(std::memory_order_acquire);
    return snap ? snap->instance_count : s_mat.instance_count;
}

// Returns a pointer into the snapshot or the live table, not a copy; live bytes may be overwritten
// once the next frame begins. Slot 0 and slots not in use give null and size 0.
const uint8_t *material_instance_params(int32_t slot, int32_t *size)
{
    ready();
    const MaterialSnapshot *snap = s_snapshot.load(std::memory_order_acquire);
    const int32_t count = snap ? snap->instance_count : s_mat.instance_count;
    if (slot < 1 || slot >= count) {
        if (size) *size = 0;
        return nullptr;
    }
    const MaterialInstance &in = snap ? snap->instances[slot] : s_mat.instances[slot];
    if (size) *size = in.size;
    return in.params;
}

int32_t material_snapshot_capture(MaterialSnapshot *out)
{
    ready();
    if (!out) return 0;
    out->instance_count = s_mat.instance_count;
    for (int32_t i = 1; i < s_mat.instance_count; i++) {
        const MaterialInstance &in = s_mat.instances[i];
        out->instances[i].material = in.material;
        out->instances[i].size = in.size;
        // Copies the used bytes only, so what follows them in the snapshot is left over and must
        // not be read past size.
        memcpy(out->instances[i].params, in.params, (size_t)in.size);
    }
    for (int32_t i = 0; i < MOD_MATERIALS_MAX; i++) out->static_slot[i] = i < s_mat.count ? s_mat.rows[i].static_slot : 0;
    // The active snapshot is set aside for the next call, which would otherwise copy that older
    // scene's list instead of reading the live rows.
    const MaterialSnapshot *prev = s_snapshot.exchange(nullptr);
    out->terrain_count = material_list_terrain(out->terrain, MOD_MATERIALS_MAX);
    s_snapshot.store(prev);
    return out->terrain_count;
}

// Keeps the pointer without copying, so the caller must keep the snapshot alive until another or
// null replaces it. The release store pairs with the acquire loads, making its contents visible
// along with the pointer.
void material_use_snapshot(const MaterialSnapshot *snapshot) { s_snapshot.store(snapshot, std::memory_order_release); }

void materials_retire_all(void)
{
    ready();
    for (int32_t i = 0; i < s_mat.count; i++)
        if (s_mat.rows[i].live) retire_row(s_mat.rows[i]);
}

void materials_reset(void)
{
    // The hook was installed by the renderer's side, not by a material, so it is carried across
    // the clearing.
    void (*hook)(int) = s_mat.split_hook;
    s_mat = MaterialsState{};
    s_mat.split_hook = hook;
    s_snapshot.store(nullptr);
}
