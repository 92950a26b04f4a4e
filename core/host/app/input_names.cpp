// core/host/app/input_names.cpp: the key map's readers over the published input snapshot, and
// its names (SDL's own tables).
#include "core/host/app/input.h"
#include "core/host/app/input_internal.h"
#include "core/host/app/input_mouse.h"
#include "core/host/settings/keymap.h"

// Gives the key map plain functions for reading the published input snapshot: a pad that is not
// connected reads as nothing pressed and zero axes. input_install_name_providers then hands over
// the name tables and the full table of readers.
static int read_key(int sc) { return input_snap_key(sc) != 0; }
static int read_p1_button(int b) { return input_snap_connected(0) && input_snap_button(0, b); }
static int read_p1_axis(int a) { return input_snap_connected(0) ? input_snap_axis(0, a) : 0; }
static int read_pad_button(int slot, int b)
{
    return input_snap_connected(slot) && input_snap_button(slot, b);
}
static int read_pad_axis(int slot, int a)
{
    return input_snap_connected(slot) ? input_snap_axis(slot, a) : 0;
}
static int read_mouse_button(int b)
{
    InputMouse m;
    input_snapshot_mouse(&m);
    // The range test comes before the shift, so a negative or too large index reads as released.
    return b >= 0 && b <= 4 && (m.buttons >> b & 1);
}

void input_install_name_providers(void)
{
    // The initialiser is positional, so the order must follow the fields of KeymapReaders.
    static const KeymapReaders READERS = {read_key,          read_p1_button,   read_p1_axis,
                                          read_pad_button,   read_pad_axis,    read_mouse_button,
                                          input_mouse_motion, input_mouse_wheel,
                                          input_mouse_ui_owner, input_key_presses_take,
                                          input_snapshot_stamp};
    keymap_set_name_providers(keymap_sdl_names());
    keymap_set_readers(&READERS);
}
