// core/mods/mod_api.cpp: the host service table (slot order and layout come from the SDK's
// header, so the size this program checks is the SDK's), the render-pure mark and the
// services that belong to no other module of the folder.
#include "core/mods/mod_api.h"
#include "core/host/base/ops_idle.h"
#include "core/mods/content_registry.h"
#include "core/disc/disc.h"
#include "core/host/base/log.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mod_config.h"
#include "core/mods/mod_materials.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_postfx.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_shader.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include "core/platform/fs.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "sdk/tindrel_mod_api.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Thirty-nine function pointers of 8 bytes make 312, and the two leading values fill the other 8,
// so this build assumes 64-bit pointers. An added or dropped slot stops the build here, but two
// swapped slots do not change the size.
static_assert(sizeof(ModApi) == 320, "the service table is 320 bytes");

// The record sizes are compared with the struct_size a mod writes into its record. PAD_SLOTS_MAX
// is the highest slot number, not a count: slots 0 to 3 exist.
enum { PAD_SLOTS_MAX = 3, PAD_RECORD_BYTES = 32, MOUSE_RECORD_BYTES = 40 };

// The render-pure mark: one thread-local word (declared in the header for its in-line reader).
constinit thread_local uint32_t mod_render_pure_mark = 0;

// Boot thread writes the ops and the disc text; the services run on the simulation thread.
struct ApiState {
    // Borrowed pointer, not a copy, so the table must stay alive while services can run. Null
    // until registered; read it through mods_host_ops.
    const ModHostOps *host;
    char disc[MOD_PATH_BYTES];
    // Holds a usable path only while disc_state is 1.
    char disc_resolved[MOD_PATH_BYTES];
    int disc_state; // 0 not resolved yet, 1 resolved, -1 failed
    // One flag for all mods, because the guest service receives no ModRecord to keep a flag on.
    int kernel_warned;
};
static ApiState s_api;

void mod_render_pure_set(int on) { mod_render_pure_mark = on ? 1u : 0u; }

const char *mod_log_tag(const ModRecord *mod) { return mod ? mod->log_tag : "mod:?"; }

// Returns 1 when the call must be refused, and the caller then returns its own failure value. The
// mark is thread-local, so only the thread running a present hook is fenced. Each refused call
// logs again; there is no once-flag here. A null mod logs under the general tag.
int mod_fence(const ModRecord *mod, const char *service)
{
    if (!mod_render_pure_mark) return 0;
    tindrel_logf(TD_LOG_WARN, mod ? mod->log_tag : MODS_TAG,
                 "%s refused inside a present hook (render-pure context) — move sim-affecting work to a tick hook",
                 service);
    return 1;
}

// Returns 1 on the first call for a mod and 0 from then on, so the caller can warn exactly when it
// gets 1. A null mod gives 0.
int mod_raw_tier_warn_once(ModRecord *mod)
{
    if (!mod || mod->raw_tier_warned) return 0;
    mod->raw_tier_warned = 1;
    return 1;
}

void mods_set_host_ops(const ModHostOps *ops) { s_api.host = ops; }

// Setting the state back to 0 drops the cached result, good or failed, so the next resolved
// request in svc_disc_path works from the new text. Null is stored as an empty text, which that
// service answers with null.
void mods_set_disc_text(const char *disc)
{
    mods_copy(s_api.disc, sizeof s_api.disc, disc ? disc : "");
    s_api.disc_state = 0;
}

// Forgets the host table, the disc text with its cached result, and the kernel warning flag. The
// render-pure mark is separate and keeps its value.
void mod_api_reset(void) { s_api = ApiState{}; }

// Never returns null: without a registered table callers get one whose entries are all null. They
// therefore test only the entry they are about to call.
const ModHostOps *mods_host_ops(void)
{
    static const ModHostOps NONE = {};
    return s_api.host ? s_api.host : &NONE;
}

static const ModHostOps *host(void) { return mods_host_ops(); }

// ---- guest memory and calls ----

static void svc_call_addr(CPUState *cpu, uint32_t guest_addr)
{
    if (mod_fence(nullptr, "call_addr") || !cpu) return;
    call_by_address(cpu, guest_addr);
}

// Turns a guest address into a host pointer, or null when refused. Only top digits 0 and 8 to B
// pass, so 0x1F800000 is refused while the same scratchpad offset at 0x9F800000 goes on, the form
// svc_host_to_guest hands out.
static void *svc_guest(uint32_t guest_addr)
{
    if (mod_fence(nullptr, "guest")) return nullptr;
    const uint32_t top = guest_addr >> 28;
    if (guest_addr == 0 || (top >= 1 && top <= 7) || top >= 0xC) return nullptr;
    // The mask ignores the top three address bits and the low 16, so the first 64 KB is caught
    // through every accepted segment: 0x8000F000 gives 0 and is refused, 0x80012340 gives
    // 0x00010000 and passes.
    if ((guest_addr & 0x1FFF0000u) == 0) {
        if (!s_api.kernel_warned) {
            s_api.kernel_warned = 1;
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "guest(0x%08X): the kernel area is the stream-handle range — no mod data may live below 0x10000; refused (NULL)",
                         guest_addr);
        }
        return nullptr;
    }
    return psx_guest_ptr(guest_addr);
}

// Tries main RAM, then the scratchpad, then the guest window, and returns 0 when none of them
// holds the pointer. Zero therefore means "no guest address".
static uint32_t svc_host_to_guest(const void *host_ptr)
{
    if (!host_ptr) return 0;
    const uint8_t *p = (const uint8_t *)host_ptr;
    const uint8_t *ram = psx_ram_base(), *pad = psx_scratchpad_base();
    // The 2 MB of RAM are reported in the 0x80000000 segment: a pointer 0x12340 bytes past the
    // base becomes 0x80012340. The end is exclusive, so a one-past-the-end pointer does not match.
    if (ram && p >= ram && p < ram + 0x200000) return 0x80000000u | (uint32_t)(p - ram);
    if (pad && p >= pad && p < pad + 0x400) return 0x9F800000u | (uint32_t)(p - pad);
    uint32_t addr = 0;
    if (guest_window_from_host(host_ptr, &addr)) return addr;
    return 0;
}

static uint32_t svc_guest_alloc(ModRecord *mod, uint32_t size, uint32_t alignment, uint32_t flags, void **out_host)
{
    // Cleared before any check, so a refused call cannot leave a stale host pointer with the mod.
    if (out_host) *out_host = nullptr;
    if (!mod || mod_fence(mod, "guest_alloc")) return 0;
    return guest_arena_alloc(size, alignment, flags, out_host, mod->id);
}

// ---- log, folders, hooks ----

static int32_t svc_mod_log(ModRecord *mod, int32_t level, const char *fmt, ...)
{
    char text[512] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
    }
    // Levels outside 0 to 4 fall back to 2, so a bad value from a mod still produces a line.
    const unsigned lv = level >= 0 && level <= 4 ? (unsigned)level : 2u;
    // The finished text goes through "%s", because a percent sign in it would otherwise be read as
    // a second format. Text beyond 511 characters is cut.
    tindrel_logf(lv, mod_log_tag(mod), "%s", text);
    return 0;
}

// The folder is created on first request and its path is remembered only after that succeeds. A
// failure returns null and is tried again, and logged again, on the next call. The returned
// pointer belongs to the mod's record.
static const char *svc_data_dir(ModRecord *mod)
{
    if (!mod) return nullptr;
    if (mod->data_folder[0]) return mod->data_folder;
    char path[sizeof mod->data_folder];
    snprintf(path, sizeof path, "%s/data", mod->folder);
    if (plat_mkdir_p(path) != 0) {
        tindrel_logf(TD_LOG_WARN, mod->log_tag, "cannot create %s: %s", path, strerror(errno));
        return nullptr;
    }
    mods_copy(mod->data_folder, sizeof mod->data_folder, path);
    return mod->data_folder;
}

// A mod has one toggle hook: a second registration replaces the first.
static int32_t svc_register_toggle_hook(ModRecord *mod, ModToggleFn fn)
{
    if (!mod || mod_fence(mod, "register_toggle_hook")) return -1;
    mod->toggle_hook = (void *)fn;
    return 0;
}

static int32_t svc_config_bool(ModRecord *mod, const char *key, int32_t def)
{
    return mod ? config_bool(mod, key, def) : def;
}
static int64_t svc_config_int(ModRecord *mod, const char *key, int64_t def)
{
    return mod ? config_int(mod, key, def) : def;
}
static double svc_config_number(ModRecord *mod, const char *key, double def)
{
    return mod ? config_number(mod, key, def) : def;
}
static int32_t svc_config_string(ModRecord *mod, const char *key, const char *def, char *out, int32_t size)
{
    if (!mod) {
        // Without a mod the default is still written, so the caller's buffer holds a valid string
        // whenever it has room; a null default becomes an empty one.
        if (out && size > 0) mods_copy(out, (size_t)size, def ? def : "");
        return 0;
    }
    return config_string(mod, key, def, out, size);
}

static void svc_ui_status(ModRecord *mod, const char *fmt, ...)
{
    if (!mod || !fmt) return;
    char line[120];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    mod_status_append(mod, line);
}

static int32_t svc_register_present_hook(ModRecord *mod, ModPresentHookFn fn)
{
    if (!mod || mod_fence(mod, "register_present_hook")) return -1;
    if (mod_present_hook_add((ModPresentFunc)fn, mod->id) != 0) return -1;
    tindrel_logf(TD_LOG_INFO, mod->log_tag, "present hook registered");
    return 0;
}

static void svc_draw_text(float x, float y, float scale, uint32_t colour, const char *text)
{
    draw_text(x, y, scale, colour, text);
}

// ---- shaders, post-effects, materials, sound and level content ----

static int32_t svc_shader_register(ModRecord *mod, const char *file_name) { return shader_register(mod, file_name); }
static int32_t svc_postfx_register(ModRecord *mod, int32_t frag, int32_t point, int32_t order)
{
    return postfx_register(mod, frag, point, order);
}
static int32_t svc_postfx_set_enabled(ModRecord *mod, int32_t pass, int32_t on) { return postfx_set_enabled(mod, pass, on); }
static int32_t svc_postfx_set_params(ModRecord *mod, int32_t pass, const void *data, uint32_t bytes)
{
    return postfx_set_params(mod, pass, data, bytes);
}
static int32_t svc_sfx_replace(ModRecord *mod, const char *name, const void *data, uint32_t bytes, uint16_t pitch)
{
    return sfx_replace(mod, name, data, bytes, pitch);
}
static int32_t svc_sfx_play(ModRecord *mod, const char *name, float gain) { return sfx_play(mod, name, gain); }
// The mod argument is unused: the read goes through the content registry to the game operation and
// yields the size, or -1.
static int32_t svc_level_data(ModRecord *, int32_t level, void *buffer, uint32_t bytes)
{
    return content_read_level_data(level, buffer, bytes);
}
static int32_t svc_set_fog_fit(ModRecord *mod, const float *gain, const float *offset)
{
    return mod_set_fog_fit(mod, gain, offset);
}
// Shares mod_material_register with svc_material_register_fn; the only difference is the null
// parameter callback passed here.
static int32_t svc_material_register(ModRecord *mod, const MaterialSelector *sel, int32_t frag)
{
    return mod_material_register(mod, sel, -1, frag, nullptr);
}
static int32_t svc_material_set_enabled(ModRecord *mod, int32_t m, int32_t on) { return material_set_enabled(mod, m, on); }
static int32_t svc_material_set_params(ModRecord *mod, int32_t m, const void *data, uint32_t bytes)
{
    return material_set_params(mod, m, data, bytes);
}
static int32_t svc_material_register_fn(ModRecord *mod, const MaterialSelector *sel, int32_t frag, ModMaterialParamsFn fn)
{
    return mod_material_register(mod, sel, -1, frag, fn);
}
static int32_t svc_material_set_selector(ModRecord *mod, int32_t m, const MaterialSelector *sel)
{
    return material_set_selector(mod, m, sel);
}
static int32_t svc_class_list(ModRecord *, int16_t *out, int32_t capacity) { return content_class_list(out, capacity); }
static uint32_t svc_vstream_handle(ModRecord *mod, uint32_t guest_addr)
{
    if (!mod || mod_fence(mod, "vstream_handle")) return 0;
    return guest_arena_stream_handle(guest_addr, mod->id);
}

// ---- input, notifications, the disc ----

static int32_t svc_binding_down(ModRecord *mod, const char *binding)
{
    if (!mod || !binding) return 0;
    const int down = mods_binding_down(mod->id, binding);
    // A negative answer means the binding was not declared. It is logged on every call and reads
    // as not pressed.
    if (down < 0) {
        tindrel_logf(TD_LOG_WARN, mod->log_tag, "binding \"%s\" not declared in mod.toml", binding);
        return 0;
    }
    return down ? 1 : 0;
}

static void svc_toast(ModRecord *mod, const char *key, int32_t duration_ms, const char *fmt, ...)
{
    if (!mod || !fmt) return;
    char text[64], full_key[40];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const char *k = nullptr;
    if (key && *key) {
        char joined[MOD_ID_BYTES + 64];
        // The mod id prefix keeps equal keys of different mods apart. Without a key, null goes to
        // the host instead of a bare prefix.
        snprintf(joined, sizeof joined, "%s/%s", mod->id, key);
        mods_copy(full_key, sizeof full_key, joined); // the notification key holds 39 characters
        k = full_key;
    }
    if (host()->toast_post) host()->toast_post(mod->id, k, duration_ms, text);
}

static int32_t svc_mouse_read(ModRecord *mod, MouseReadRecord *out)
{
    if (!mod || !out) return -1;
    // The record is input as well as output: the mod must fill struct_size before calling. A
    // mismatch is refused before anything is written, since the two sides would disagree on the
    // layout.
    if (out->struct_size != MOUSE_RECORD_BYTES) {
        tindrel_logf(TD_LOG_WARN, mod->log_tag, "mouse_read: struct_size %u, engine expects %u (rebuild against this SDK)",
                     out->struct_size, (unsigned)MOUSE_RECORD_BYTES);
        return -1;
    }
    ModMouseSnapshot snap = {};
    if (!host()->mouse_snapshot || host()->mouse_snapshot(&snap) != 0) return -1;
    const int present = mod_render_pure();
    // Tick and present hooks have separate baselines, so a read in one does not swallow the motion
    // the other has yet to see.
    ModMouseBaseline &b = present ? mod->mouse_present : mod->mouse_tick;
    // During a replay a tick read leaves its seeded baseline where it is, so the motion stays
    // pending; present reads move theirs regardless.
    const int consume = present || !(host()->replaying && host()->replaying());
    int64_t dx = 0, dy = 0, wheel = 0;
    if (!b.seeded) {
        // The first read only sets the baseline and reports no motion, otherwise the whole
        // accumulated total would arrive as one jump.
        b = ModMouseBaseline{snap.motion_x, snap.motion_y, snap.wheel_256, 1};
    } else {
        dx = snap.motion_x - b.motion_x;
        dy = snap.motion_y - b.motion_y;
        wheel = snap.wheel_256 - b.wheel;
        // Totals become differences here: with a baseline of 100 and a total of 130, dx is 30 and
        // the next read counts from 130. This also happens while the host owns the mouse, so
        // motion made in that time is dropped, not delivered later.
        if (consume) b = ModMouseBaseline{snap.motion_x, snap.motion_y, snap.wheel_256, 1};
    }
    const int owned = snap.host_owns != 0;
    out->x = snap.x;
    out->y = snap.y;
    out->window_x = snap.window_x;
    out->window_y = snap.window_y;
    out->dx = owned ? 0.0f : (float)dx;
    out->dy = owned ? 0.0f : (float)dy;
    // The wheel total counts 256 per unit, so a difference of 384 is reported as 1.5.
    out->wheel = owned ? 0.0f : (float)wheel * 0.00390625f;
    out->buttons = owned ? 0u : snap.buttons;
    out->inside = snap.inside;
    out->relative = snap.relative;
    out->host_owns = snap.host_owns;
    out->zero = 0;
    return 0;
}

static int32_t svc_mouse_capture(ModRecord *mod, int32_t on)
{
    if (!mod) return -1;
    // The index plus 2 identifies the requester; mod_mouse_capture_release must use the same
    // number to withdraw the request.
    if (host()->mouse_request_capture) host()->mouse_request_capture(mod->index + 2, on ? 1 : 0);
    return 0;
}

static int32_t svc_pad_read(ModRecord *mod, uint32_t slot, PadReadRecord *out)
{
    if (!mod || !out) return -1;
    if (out->struct_size != PAD_RECORD_BYTES) {
        tindrel_logf(TD_LOG_WARN, mod->log_tag, "pad_read: struct_size %u, engine expects %u (rebuild against this SDK)",
                     out->struct_size, (unsigned)PAD_RECORD_BYTES);
        return -1;
    }
    if (slot > PAD_SLOTS_MAX) {
        tindrel_logf(TD_LOG_WARN, mod->log_tag, "pad_read: slot %u out of range (0..%d)", slot, PAD_SLOTS_MAX);
        return -1;
    }
    // This has its own once-per-mod flag instead of using mod_fence, so a hook that polls each
    // frame logs a single line.
    if (mod_render_pure()) {
        if (!mod->pad_read_in_present_warned) {
            mod->pad_read_in_present_warned = 1;
            tindrel_logf(TD_LOG_WARN, mod->log_tag,
                         "pad_read refused inside a present hook: the staged pad record belongs to the tick — read it in a tick hook and display from your own copy");
        }
        return -1;
    }
    ModPadStaged staged = {};
    const int connected = host()->pad_staged && host()->pad_staged(slot, &staged) == 1;
    memset(out->reply, 0, sizeof out->reply);
    out->slot = slot;
    out->frame = staged.frame;
    out->connected = connected ? 1u : 0u;
    if (connected) {
        out->buttons = staged.buttons;
        memcpy(out->sticks, staged.sticks, sizeof out->sticks);
        // The button word goes low byte first and the stick pairs change places: buttons 0xBFFF
        // put 0xFF in reply[2] and 0xBF in reply[3], followed by sticks 2, 3, 0 and 1.
        const uint8_t reply[8] = {0x00, 0x73, (uint8_t)(staged.buttons & 0xFF), (uint8_t)(staged.buttons >> 8),
                                  staged.sticks[2], staged.sticks[3], staged.sticks[0], staged.sticks[1]};
        memcpy(out->reply, reply, sizeof reply);
    } else {
        // Button bits are active low, so all ones means nothing pressed, and 0x80 centres the
        // sticks. An absent pad still returns 0; the mod must look at connected.
        out->buttons = 0xFFFFu;
        memset(out->sticks, 0x80, sizeof out->sticks);
        out->reply[0] = 0xFF;
        // One bit per slot, so each absent slot is reported once. Reconnecting does not clear it;
        // mod_services_release does.
        if (!(mod->pad_absent_warned & (1u << slot))) {
            mod->pad_absent_warned |= 1u << slot;
            tindrel_logf(TD_LOG_INFO, mod->log_tag, "pad_read: slot %u absent — no device assigned", slot);
        }
    }
    return 0;
}

static int32_t svc_pad_rumble(ModRecord *mod, uint32_t slot, uint8_t small_motor, uint8_t large_motor)
{
    if (!mod) return -1;
    if (slot == 0) {
        if (!mod->rumble_slot0_warned) {
            mod->rumble_slot0_warned = 1;
            tindrel_logf(TD_LOG_WARN, mod->log_tag,
                         "pad_rumble: slot 0 is the game's own actuator table — a second writer would fight it; drive slots 1..%d",
                         PAD_SLOTS_MAX);
        }
        return -1;
    }
    if (slot > PAD_SLOTS_MAX) {
        tindrel_logf(TD_LOG_WARN, mod->log_tag, "pad_rumble: slot %u out of range (1..%d)", slot, PAD_SLOTS_MAX);
        return -1;
    }
    if (mod_fence(mod, "pad_rumble")) return -1;
    // A replay accepts the call without driving a motor or marking the slot, so the mod sees the
    // same result as in live play.
    if (host()->replaying && host()->replaying()) return 0;
    // Remembers which slots this mod has driven so that release stops those and leaves the others
    // alone. The range check above keeps the shift within bits 1 to 3.
    mod->rumble_slots |= 1u << slot;
    if (host()->rumble_set_mod_slot) host()->rumble_set_mod_slot(slot, small_motor, large_motor);
    return 0;
}

static const char *svc_disc_path(ModRecord *mod, int32_t resolved)
{
    if (!mod || !s_api.disc[0]) return nullptr;
    if (!resolved) return s_api.disc;
    // Resolved on first demand and kept, failure included, so a bad path is not searched again
    // until mods_set_disc_text supplies a new one.
    if (s_api.disc_state == 0)
        s_api.disc_state = disc_resolve_image_path(s_api.disc, s_api.disc_resolved, sizeof s_api.disc_resolved,
                                                   nullptr, 0) == 0
                               ? 1
                               : -1;
    return s_api.disc_state > 0 ? s_api.disc_resolved : nullptr;
}

void mod_mouse_capture_release(const ModRecord *mod)
{
    if (mod && host()->mouse_request_capture) host()->mouse_request_capture(mod->index + 2, 0);
}

// Undoes what the mod holds on the host: mouse capture and running motors. Cleared baselines make
// its next mouse read start from zero motion, and the cleared pad flags let those messages appear
// again.
void mod_services_release(ModRecord *mod)
{
    if (!mod) return;
    mod_mouse_capture_release(mod);
    mod->mouse_tick = ModMouseBaseline{};
    mod->mouse_present = ModMouseBaseline{};
    mod->pad_absent_warned = 0;
    mod->pad_read_in_present_warned = 0;
    // Starts at 1 because svc_pad_rumble refuses slot 0 and never sets its bit.
    for (uint32_t slot = 1; slot <= PAD_SLOTS_MAX; slot++)
        if ((mod->rumble_slots & (1u << slot)) && host()->rumble_set_mod_slot) host()->rumble_set_mod_slot(slot, 0, 0);
    mod->rumble_slots = 0;
}

// Filled by position, so each entry must stand in the order the SDK header declares. Entries with
// the same signature, such as svc_postfx_set_params and svc_material_set_params, could be swapped
// without a compile error.
static const ModApi API = {
    MOD_API_VERSION,
    0,
    mod_svc_override_addr,
    mod_svc_override_name,
    mod_override_base,
    svc_call_addr,
    svc_guest,
    svc_host_to_guest,
    svc_guest_alloc,
    svc_mod_log,
    svc_data_dir,
    svc_register_toggle_hook,
    svc_config_bool,
    svc_config_int,
    svc_config_number,
    svc_config_string,
    svc_ui_status,
    svc_register_present_hook,
    svc_draw_text,
    svc_shader_register,
    svc_postfx_register,
    svc_postfx_set_enabled,
    svc_postfx_set_params,
    svc_sfx_replace,
    svc_sfx_play,
    svc_binding_down,
    svc_level_data,
    svc_set_fog_fit,
    svc_material_register,
    svc_material_set_enabled,
    svc_material_set_params,
    svc_material_register_fn,
    svc_material_set_selector,
    svc_class_list,
    svc_vstream_handle,
    svc_toast,
    svc_mouse_read,
    svc_mouse_capture,
    svc_pad_read,
    svc_pad_rumble,
    svc_disc_path,
};

const ModApi *mod_api_table(void) { return &API; }

void mods_host_idle_entries(OpsIdleList *out)
{
    // With no host table registered this is the empty one, so every entry listed below compares
    // equal to its default. A new ModHostOps entry needs its own line here to be covered.
    const ModHostOps &now = *mods_host_ops();
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), pad_staged);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), mouse_snapshot);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), mouse_request_capture);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), rumble_set_mod_slot);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), replaying);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), toast_post);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), native_is_active);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), native_window_aspect);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), native_set_mod_overlay_tris);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), interp_now_ns);
    OPS_IDLE_NOTE(out, now, (ModHostOps{}), interp_pair_alpha);
}
