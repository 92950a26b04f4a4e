// core/native/native_overlay_interp.h: the canonical 2D carry. The game draws its 2D (HUD
// counters, text, sprites) only on canonical frames; at each canonical present the carried 2D
// of the scene rolls into a canonical list (the one before becomes the previous list), and every
// present appends the canonical 2D to its scene with each triangle moved between its previous
// and its latest position, paired by runs, rigid motion, static twins and unique keys. Also the
// scene's colour and freeze words between the last two host frames. Census and probe lines go
// to stderr. Simulation thread only; static tables, no allocation.
#pragma once
#include <cstdint>

// The canonical roll, at each canonical present after the game's frame was fed and before the
// scene is presented: runs the canonical hook (native_set_canon_hook), rolls the lists and their
// capture-clock stamps, sorts the canonical list by sequence number (TINDREL_SEQ_SORT), puts the
// canonical list back into a scene that lost part of it (kind 2), sorts the scene, and warns
// once per run when carries were refused since the last roll.
void native_canon_carry_apply(void);

// Every present, canonical or in-between, after the paths' feeds: appends the canonical 2D to
// the live scene (kind 2, while it has room), each paired triangle at prev + (cur - prev) x Y
// for the overlay alpha Y in [0, 1] (from the fixed capture step, the last two rolls, else
// camera_alpha), and sets the scene's colour and freeze words. Returns the colour word.
uint32_t native_overlay_interpolate(double camera_alpha);

// Back to a fresh process (tests): lists, stamps, the warning, the cached switches.
void native_overlay_interp_reset_for_tests(void);
