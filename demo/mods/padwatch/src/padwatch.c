/* padwatch: after the demo's pad_update, logs the press edges of its two bindings and every
 * change of port 0's buttons; its UI section in the developer overlay lists both. */
#include "tindrel_imgui_macros.h"
#include "tindrel_mod_api.h"
#include "tindrel_mod_ui.h"
#include "tindrel_sdk_wrappers.h"

/* Samples two bindings and port 0 after each game pad update and logs what differs from the
   previous sample. The last values stay in three statics, which the overlay's section only reads.
   Since that runs on another thread, the shared words are stored and loaded atomically. */
TINDREL_IMGUI_DESC_DEFINE();

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

static int s_mark, s_shout;
/* A first reading of 0xFFFF matches this start value and logs nothing. */
static uint32_t s_buttons = 0xFFFFu;

static void edge(const char *binding, int *was, const char *text)
{
    const int now = TD_BINDING_DOWN(binding);
    /* Was 0 and now 1 logs; a held binding or a release only updates the stored state. */
    if (now && !*was) TD_LOG(TD_MOD_INFO, "%s", text);
    __atomic_store_n(was, now, __ATOMIC_RELAXED); /* the overlay's thread reads it */
}

static void after_pad_update(CPUState *cpu)
{
    g_api->base(cpu);
    edge("mark", &s_mark, "mark down");
    edge("shout", &s_shout, "shout down");
    PadReadRecord pad = {0};
    pad.struct_size = sizeof pad;
    /* A failed read or a disconnected pad keeps the old buttons, so the overlay goes on showing
       them. */
    if (g_api->pad_read(g_mod, 0, &pad) == 0 && pad.connected && pad.buttons != s_buttons) {
        __atomic_store_n(&s_buttons, pad.buttons, __ATOMIC_RELAXED);
        TD_LOG(TD_MOD_INFO, "port 0 buttons 0x%04X (frame %u)", (unsigned)pad.buttons, (unsigned)pad.frame);
    }
}

static void section(const ModUiWidgets *widgets)
{
    (void)widgets;
    ImGui_Text("mark: %s", __atomic_load_n(&s_mark, __ATOMIC_RELAXED) ? "down" : "up");
    ImGui_Text("shout: %s", __atomic_load_n(&s_shout, __ATOMIC_RELAXED) ? "down" : "up");
    ImGui_Text("port 0 buttons: 0x%04X", (unsigned)__atomic_load_n(&s_buttons, __ATOMIC_RELAXED));
}

__attribute__((visibility("default"))) const ModUiSectionDescriptor tindrel_mod_ui_section = {
    TINDREL_MOD_UI_MAGIC, TINDREL_MOD_UI_ABI, section, 0u};

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    return api->override_name(mod, "pad_update", after_pad_update) == 0 ? 0 : 1;
}
