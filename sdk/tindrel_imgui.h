/* tindrel_imgui.h: a mod's way to the host's ImGui. Put TINDREL_IMGUI_DESC_DEFINE() in one source
 * file: it defines the exported descriptor tindrel_imgui_desc and the pointer tindrel_imgui, which
 * the host fills with its table when the mod loads (a mod built against another table is refused
 * and stays disabled). The calls take effect only inside the mod's UI section, which the host opens
 * while the developer overlay draws (tindrel_mod_ui.h); anywhere else they are dropped, return zero
 * and are logged once.
 *
 * The table follows Dear ImGui 1.86, the version the host links, not 1.92: a mod can rely on the
 * TINDREL_IMGUI_SLOT_COUNT (557) members of ModImGuiTable in tindrel_imgui_table.h, in that
 * order, and on nothing else (1.92's added and renamed functions have no slot). They are 1.86's
 * functions in its declaration order, without the contexts, frames, storage swap, capture
 * requests, ini settings, version check and allocators the host keeps to itself, then the
 * members of the records a mod reaches (style, input-text callback data, payload, storage, draw
 * list, font, viewport). The host pairs every Begin-kind call with its End and closes what a UI
 * section leaves open, since 1.86 aborts on an unbalanced frame. */
#ifndef TINDREL_IMGUI_H
#define TINDREL_IMGUI_H
#include "tindrel_imgui_table.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TINDREL_IMGUI_DESC_MAGIC 0x54444947u /* "TDIG" */

typedef struct ModImGuiDescriptor {
    uint32_t magic;         /* TINDREL_IMGUI_DESC_MAGIC */
    uint32_t imgui_version; /* TINDREL_IMGUI_VERSION_NUM */
    uint32_t table_bytes;   /* TINDREL_IMGUI_TABLE_BYTES */
    uint8_t fingerprint[32]; /* TINDREL_IMGUI_FINGERPRINT */
    uint32_t reserved;
    const ModImGuiTable **table; /* the mod's tindrel_imgui, written by the host */
} ModImGuiDescriptor;

extern const ModImGuiTable *tindrel_imgui;

#define TINDREL_IMGUI_DESC_DEFINE()                                                                   \
    const ModImGuiTable *tindrel_imgui;                                                               \
    __attribute__((visibility("default"))) const ModImGuiDescriptor tindrel_imgui_desc = {            \
        TINDREL_IMGUI_DESC_MAGIC, TINDREL_IMGUI_VERSION_NUM, TINDREL_IMGUI_TABLE_BYTES,               \
        TINDREL_IMGUI_FINGERPRINT, 0u, &tindrel_imgui}

#ifdef __cplusplus
}
#endif
#endif
