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

/* The overlay's widget table, handed to the section's draw function. Results are non-zero when
 * the widget was pressed, toggled, changed or edited. */
typedef struct ModUiWidgets {
    void (*text)(const char *fmt, ...);          /* formatted into 1024 bytes */
    void (*text_disabled)(const char *fmt, ...); /* greyed, same limit */
    int32_t (*button)(const char *label);
    int32_t (*checkbox)(const char *label, int32_t *value); /* value becomes 0 or 1 */
    int32_t (*slider_int)(const char *label, int32_t *value, int32_t min, int32_t max);
    int32_t (*slider_float)(const char *label, float *value, float min, float max);
    int32_t (*combo)(const char *label, int32_t *current, const char *const *items, int32_t count);
    int32_t (*input_text)(const char *label, char *buf, int32_t size);
    void (*separator)(void);
    void (*same_line)(void);
    void (*tooltip)(const char *text);           /* while the previous widget is hovered */
    int32_t (*shown)(void);                      /* the overlay is open */
} ModUiWidgets;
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
