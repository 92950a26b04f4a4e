/* caption: every present draws "F <frame> A <alpha>" in yellow low on the picture's left
 * through draw_text (places and height in window heights), the alpha in hundredths (0 on a
 * tick, between 0 and 1 on an in-between present); the first present is logged. */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

static int s_logged;

/* Writes v's decimal digits at out and returns the end. */
static char *digits(char *out, unsigned v)
{
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 10);
    while (n) *out++ = tmp[--n];
    return out;
}

static void on_present(const PresentHookInfo *info)
{
    const float a = info->alpha < 0.0f ? 0.0f : info->alpha > 1.0f ? 1.0f : info->alpha;
    const unsigned hundredths = (unsigned)(a * 100.0f + 0.5f);
    char text[32], *p = text;
    *p++ = 'F';
    *p++ = ' ';
    p = digits(p, info->frame < 0 ? 0u : (unsigned)info->frame);
    *p++ = ' ';
    *p++ = 'A';
    *p++ = ' ';
    *p++ = (char)('0' + hundredths / 100);
    *p++ = '.';
    *p++ = (char)('0' + hundredths / 10 % 10);
    *p++ = (char)('0' + hundredths % 10);
    *p = 0;
    g_api->draw_text(0.05f, 0.7f, 0.08f, 0xFFFF00u, text);
    if (!s_logged) {
        s_logged = 1;
        TD_LOG(TD_MOD_INFO, "caption: first present, %s", text);
    }
}

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    return api->register_present_hook(mod, on_present) < 0 ? -1 : 0;
}
