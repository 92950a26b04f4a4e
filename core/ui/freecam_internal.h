// core/ui/freecam_internal.h: what the free camera shares with the camera lock in this folder:
// the mouse base that turns the summed motion into whole angle units, and the mouse probe.
#pragma once
#include <cstdint>

// A mouse base: taken again whenever the owner's generation or the sensitivity changes.
struct FreecamMouse {
    bool taken;
    int64_t base_x, base_y;
    int64_t applied_x, applied_y; // whole angle units applied since the base
    uint32_t generation;
    float sensitivity;
};
// The whole angle units to apply now (0, 0 when the base is taken).
void freecam_mouse_step(FreecamMouse *m, uint32_t generation, int64_t *dx, int64_t *dy);
// The y axis restarts at the current total (a clamped pitch reverses at once).
void freecam_mouse_rebase_y(FreecamMouse *m);
void freecam_mouse_probe(const char *name, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
