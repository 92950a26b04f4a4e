// core/host/app/knob_host.h: the program's services for the settings table: the frame loop's
// live values and requests, the mouse switch, the disc cache and load delay, the notification
// settings, the free camera and the camera lock. Boot thread, before the menus start.
#pragma once

// Registers them with the settings table (knob_set_services). What this program lacks (the
// native renderer, its level of detail, the terrain cache, rewind) keeps the table's idle
// entries.
void host_knob_register(void);
