/* recomp/src/kelto_overlay_table.h: the table of compiled overlays that the first-boot build
 * generates (kelto_overlay_table.c), one row per overlay of the manifest. */
#ifndef TINDREL_KELTO_OVERLAY_TABLE_H
#define TINDREL_KELTO_OVERLAY_TABLE_H
#include "psx_runtime_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const kelto_overlay_entry_t kelto_overlay_table[];
extern const size_t kelto_overlay_table_count;
extern const uint32_t kelto_overlay_window_lo; /* first guest address of the window */
extern const uint32_t kelto_overlay_window_hi; /* one past its last address */

#ifdef __cplusplus
}
#endif
#endif
