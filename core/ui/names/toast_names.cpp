// core/ui/names/toast_names.cpp: notification corner names.
#include "core/ui/names/toast_names.h"
#include <cctype>

// Maps a corner name to its index by comparing the text with the entries of a table whose order
// must match the TOAST_ constants.
static const char *const ANCHOR_NAMES[] = {
    "top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right",
};

static int same_anchor_name(const char *text, const char *name)
{
    for (; *name; text++, name++) {
        char c = (char)tolower((unsigned char)*text);
        if (c == '_') c = '-';
        if (c != *name) return 0;
    }
    // The loop ends with name, so text must end here too: "top-lefty" fails.
    return *text == 0;
}

int toast_anchor_from_name(const char *text)
{
    if (!text || !*text) return -1;
    for (int i = 0; i < 6; i++)
        if (same_anchor_name(text, ANCHOR_NAMES[i])) return i;
    return -1;
}
