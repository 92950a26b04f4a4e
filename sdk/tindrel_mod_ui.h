/* tindrel_mod_ui.h: a mod's optional user-interface section, drawn inside the developer
 * overlay. Export it as tindrel_mod_ui_section. */
#ifndef TINDREL_MOD_UI_H
#define TINDREL_MOD_UI_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TINDREL_MOD_UI_MAGIC 0x54445549u /* "TDUI" */
#define TINDREL_MOD_UI_ABI 2u
#define TINDREL_MOD_UI_OWN_WINDOW 1u     /* flags bit 0: draw in a window of its own */

/* The overlay's widget table, handed to the section's draw function. */
typedef struct ModUiWidgets ModUiWidgets;
typedef void (*ModUiSectionFn)(const ModUiWidgets *widgets);

typedef struct ModUiSectionDescriptor {
    uint32_t magic; /* TINDREL_MOD_UI_MAGIC */
    uint32_t abi;   /* TINDREL_MOD_UI_ABI */
    ModUiSectionFn draw;
    uint32_t flags;
} ModUiSectionDescriptor;

#ifdef __cplusplus
}
#endif
#endif
