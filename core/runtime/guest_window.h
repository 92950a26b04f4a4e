// core/runtime/guest_window.h: host buffers mapped into the guest address space (up to 16
// windows above RAM), the vstream handles that let a small number in a model frame word
// stand for a guest address of any size, and the HUD-object address range. Simulation thread.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    GUEST_WINDOW_MAX = 16,
    VSTREAM_HANDLE_COUNT = 0x8000, // handles 1..0x7FFF; 0 is never bound
};

// Maps [addr, addr + length) (physical: addr & 0x1FFFFFFF) onto host memory. 0 registered;
// 1 length 0 or no host pointer; 2 no free slot; 3 the address is in RAM; 4 the window
// would reach into the scratchpad from below or starts inside it; 5 it overlaps a live
// window.
int guest_window_register(uint32_t addr, uint32_t length, void *host);
// Removes the live window whose base is addr: the new live count, or GUEST_WINDOW_MAX when
// no window had that base.
int guest_window_remove(uint32_t addr);
// Number of live windows.
int guest_window_live_count(void);
// The live window holding addr: host pointer of addr and the bytes from there to the
// window's end. 0 when no window holds it.
int guest_window_lookup(uint32_t addr, uint8_t **host, uint32_t *bytes_left);
// A host pointer inside a live window to its KSEG0 guest address. 0 when none holds it.
int guest_window_from_host(const void *host, uint32_t *guest_addr);

// A 21-bit frame-word field to a guest address: fields of 0x8000 and above are addresses
// (doubled when asked), smaller ones are handles. 0 for an unbound handle (logged once).
uint32_t vstream_resolve_field(uint32_t field, int doubled);
// As above, plus the host pointer and the bytes left in its region (NULL and 0 for 0).
uint32_t vstream_resolve_pointer(uint32_t field, int doubled, uint8_t **host,
                                 uint32_t *bytes_left);
// Binds handle (1..0x7FFF) to a non-zero guest address. 1 bound (or already bound to it),
// 0 refused.
int vstream_bind_handle(uint32_t handle, uint32_t guest_addr);
// The lowest handle bound to guest_addr; 0 when none or for address 0.
uint32_t vstream_find_handle(uint32_t guest_addr);
// The address bound to a handle; 0 when unbound or out of range.
uint32_t vstream_handle_address(uint32_t handle);
// Counters: pass-through fields, handle hits, misses, the first unbound field seen.
void vstream_stats(uint64_t out[4]);

// The HUD-object range [lo, hi), and the two tests the object paths make against it: true
// when addr is non-zero and inside the range.
void guest_hud_object_range_set(uint32_t lo, uint32_t hi);
int guest_hud_object_contains(uint32_t addr);
int guest_hud_static_object_contains(uint32_t addr);
