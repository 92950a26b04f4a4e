// core/runtime/guest_window.cpp: guest windows, vstream handles and the HUD-object range.
#include "core/runtime/guest_window.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_runtime.h"
#include <cstdlib>

// Maps guest addresses above RAM to host buffers, and turns 21-bit frame-word fields into guest
// addresses, either directly or through a handle table. All of it shares one static state:
// registration fills a window slot, and lookups compare physical addresses against the live slots.
// Resolving a pointer first turns the field into a guest address, then looks for that address in
// RAM or the windows. A handle must be bound before a field naming it is resolved, or the field
// counts as a miss.
struct GuestWindow {
    uint32_t base; // physical
    uint32_t length;
    uint8_t *host;
    uint32_t live;
};

struct WindowState { // simulation thread; zero = no windows, no handles
    GuestWindow windows[GUEST_WINDOW_MAX];
    int live;
    uint32_t handles[VSTREAM_HANDLE_COUNT]; // guest address per handle, 0 = unbound
    uint64_t pass_through, hits, misses, first_unbound;
    int missed_once;
    int fatal; // -1 unread
    uint32_t hud_lo, hud_hi;
};
static WindowState s_win = {.fatal = -1};

// Drops the top three address bits, so 0x80200000 and 0xA0200000 both become 0x00200000 and
// compare equal.
static inline uint32_t phys(uint32_t addr) { return addr & 0x1FFFFFFFu; }

int guest_window_register(uint32_t addr, uint32_t length, void *host)
{
    if (length == 0 || !host) return 1;
    const uint32_t base = phys(addr);
    // Computed in 64 bits so that a large length cannot wrap past zero and slip through the range
    // tests below.
    const uint64_t end = (uint64_t)base + length;
    int slot = -1;
    for (int i = 0; i < GUEST_WINDOW_MAX; i++)
        if (!s_win.windows[i].live) {
            slot = i;
            break;
        }
    if (s_win.live >= GUEST_WINDOW_MAX || slot < 0) return 2;
    if ((base & 0x1FE00000u) == 0) return 3;
    if (base < PSX_SCRATCHPAD_BASE + PSX_SCRATCHPAD_BYTES && end > PSX_SCRATCHPAD_BASE) return 4;
    for (const GuestWindow &w : s_win.windows)
        if (w.live && base < (uint64_t)w.base + w.length && w.base < end) return 5;
    s_win.windows[slot] = {base, length, (uint8_t *)host, 1};
    s_win.live++;
    return 0;
}

int guest_window_remove(uint32_t addr)
{
    const uint32_t base = phys(addr);
    for (GuestWindow &w : s_win.windows)
        if (w.live && w.base == base) {
            w.host = nullptr;
            w.live = 0;
            return --s_win.live;
        }
    return GUEST_WINDOW_MAX;
}

int guest_window_live_count(void) { return s_win.live; }

int guest_window_lookup(uint32_t addr, uint8_t **host, uint32_t *bytes_left)
{
    if (s_win.live == 0) return 0;
    const uint32_t p = phys(addr);
    // The subtraction is unsigned: an address below the base wraps to a value above 0xE0000000,
    // which fails the length test for any window no longer than that.
    for (const GuestWindow &w : s_win.windows)
        if (w.live && p - w.base < w.length) {
            *host = w.host + (p - w.base);
            *bytes_left = w.length - (p - w.base);
            return 1;
        }
    return 0;
}

int guest_window_from_host(const void *host, uint32_t *guest_addr)
{
    const uint8_t *h = (const uint8_t *)host;
    for (const GuestWindow &w : s_win.windows)
        if (w.live && h >= w.host && (size_t)(h - w.host) < w.length) {
            *guest_addr = (w.base + (uint32_t)(h - w.host)) | 0x80000000u;
            return 1;
        }
    return 0;
}

static int vstream_fatal(void)
{
    if (s_win.fatal < 0) {
        s_win.fatal = env_switch_on(ENV_VSTREAM_FATAL);
    }
    return s_win.fatal;
}

uint32_t vstream_resolve_field(uint32_t a, int doubled)
{
    const uint32_t field = a & 0x1FFFFFu;
    // A set bit among 15 to 20 means the field is 0x8000 or more, hence an address: 0x9000 stays
    // 0x9000, or becomes 0x12000 when doubled. An address taken from a handle is not doubled.
    if (field & 0x1F8000u) {
        s_win.pass_through++;
        return doubled ? field * 2 : field;
    }
    if (s_win.handles[field]) {
        s_win.hits++;
        return s_win.handles[field];
    }
    s_win.misses++;
    if (!s_win.missed_once) {
        s_win.missed_once = 1;
        s_win.first_unbound = field;
        tindrel_logf(TD_LOG_ERROR, "vstream",
                     "frame word field %#x is below the handle bound and no handle is bound to "
                     "it — a stream the game will read from address 0 (garbage vertices); either "
                     "a mod wrote a handle it never requested, or a stock stream sits in the "
                     "kernel area",
                     field);
    }
    if (vstream_fatal()) {
        tindrel_log_flush();
        abort();
    }
    return 0;
}

uint32_t vstream_resolve_pointer(uint32_t field, int doubled, uint8_t **host,
                                 uint32_t *bytes_left)
{
    const uint32_t g = vstream_resolve_field(field, doubled);
    *host = nullptr;
    *bytes_left = 0;
    if (g == 0) return 0;
    const uint32_t p = phys(g);
    if ((p & 0x1FE00000u) == 0) {
        *host = psx_ram_base() + p;
        *bytes_left = PSX_RAM_BYTES - p;
    } else {
        // When no window holds the address, the lookup leaves both outputs alone, so the caller
        // gets a non-zero address with a null host and 0 bytes. A doubled field can land here:
        // 0x100000 becomes 0x200000, just past RAM.
        guest_window_lookup(g, host, bytes_left);
    }
    return g;
}

int vstream_bind_handle(uint32_t h, uint32_t g)
{
    if (h == 0 || h >= VSTREAM_HANDLE_COUNT || g == 0) return 0;
    // Binding the same address again succeeds; a different one is refused, so a handle keeps its
    // first address.
    if (s_win.handles[h] && s_win.handles[h] != g) {
        tindrel_logf(TD_LOG_ERROR, "vstream", "handle %u is bound to 0x%08X; refusing to rebind "
                     "it to 0x%08X", h, s_win.handles[h], g);
        return 0;
    }
    s_win.handles[h] = g;
    return 1;
}

uint32_t vstream_find_handle(uint32_t g)
{
    if (g == 0) return 0;
    for (uint32_t h = 1; h < VSTREAM_HANDLE_COUNT; h++)
        if (s_win.handles[h] == g) return h;
    return 0;
}

uint32_t vstream_handle_address(uint32_t h)
{
    return h < VSTREAM_HANDLE_COUNT ? s_win.handles[h] : 0;
}

void vstream_stats(uint64_t out[4])
{
    out[0] = s_win.pass_through;
    out[1] = s_win.hits;
    out[2] = s_win.misses;
    out[3] = s_win.first_unbound;
}

// The field is the word's upper 21 bits: 0x2800 >> 11 is 5, which is looked up as handle 5.
uint32_t psx_runtime_vstream_moby(uint32_t word) { return vstream_resolve_field(word >> 11, 0); }
uint32_t psx_runtime_vstream_halved(uint32_t word) { return vstream_resolve_field(word >> 11, 1); }

void guest_hud_object_range_set(uint32_t lo, uint32_t hi)
{
    s_win.hud_lo = lo;
    s_win.hud_hi = hi;
}

int guest_hud_object_contains(uint32_t addr)
{
    // Both bounds start at zero, so nothing matches until a range is set. Addresses are compared
    // unmasked, so lo and hi must use the same segment form as addr.
    return addr != 0 && addr >= s_win.hud_lo && addr < s_win.hud_hi;
}

int guest_hud_static_object_contains(uint32_t addr) { return guest_hud_object_contains(addr); }
