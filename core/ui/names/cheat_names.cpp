// core/ui/names/cheat_names.cpp: cheat names and the --cheats list check.
#include "core/ui/names/cheat_names.h"
#include <cctype>
#include <cstdio>
#include <cstring>

// Turns the text of --cheats into a bit mask through a small table of names, bits and
// descriptions. Both public checks share one parser, which stops at the first unknown name; they
// differ in how they treat text that names nothing, and only cheats_parse hands the mask back.
// Messages go to stderr, and no state is kept between calls.
struct CheatName {
    const char *name;
    unsigned bit;
    const char *description;
};

static const CheatName CHEATS[] = {
    {"99_lives", CHEAT_99_LIVES, "99 extra lives (the \"99 LIVES\" code)"},
    {"unlock_all_levels", CHEAT_UNLOCK_ALL_LEVELS,
     "every level visited + every homeworld unlocked (the \"LEVELS OPEN\" code)"},
};
enum { CHEAT_NAME_MAX = 31 };

void cheats_print_names(void)
{
    fprintf(stderr, "valid --cheats names:\n");
    for (const CheatName &c : CHEATS) fprintf(stderr, "  %-18s %s\n", c.name, c.description);
}

static int is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the names of text; returns -1 on an unknown one (printed), else the count named.
static int parse_names(const char *text, unsigned *out_mask)
{
    unsigned mask = 0;
    int named = 0;
    const char *p = text;
    while (*p) {
        while (*p && is_separator(*p)) p++;
        if (!*p) break;
        char name[CHEAT_NAME_MAX + 1];
        size_t n = 0;
        for (; *p && !is_separator(*p); p++) {
            // Characters past 31 are dropped but still consumed, so the tail of an overlong name
            // is not read as another name.
            if (n >= CHEAT_NAME_MAX) continue;
            char c = (char)tolower((unsigned char)*p);
            name[n++] = c == '-' ? '_' : c;
        }
        name[n] = 0;
        unsigned bit = 0;
        for (const CheatName &c : CHEATS)
            if (strcmp(c.name, name) == 0) bit = c.bit;
        // Bit 0 doubles as "not found", so a table row needs a nonzero bit.
        if (!bit) {
            fprintf(stderr, "tindrel: --cheats: unknown cheat '%s'\n", name);
            cheats_print_names();
            return -1;
        }
        mask |= bit;
        named++;
    }
    *out_mask = mask;
    return named;
}

int cheats_parse(const char *text, unsigned *out_mask)
{
    unsigned mask = 0;
    // Null or blank text succeeds here with mask 0; on an unknown name *out_mask is left
    // untouched.
    if (text && parse_names(text, &mask) < 0) return -1;
    *out_mask = mask;
    return 0;
}

int cheats_option(const char *text)
{
    if (!text || !*text) {
        fprintf(stderr, "tindrel: --cheats: expected a cheat name\n");
        cheats_print_names();
        return -1;
    }
    unsigned mask = 0;
    int named = parse_names(text, &mask);
    if (named < 0) return -1;
    // Text such as " , " is not empty yet names nothing, hence this second check.
    if (named == 0) {
        fprintf(stderr, "tindrel: --cheats: no cheat names in '%s'\n", text);
        cheats_print_names();
        return -1;
    }
    return 0;
}
