// core/ui/credits_skip.cpp: cutscene names.
#include "core/ui/credits_skip.h"
#include "core/ui/named_value.h"
#include <cstddef>
#include <cstdint>

struct CutsceneName {
    const char *name;
    int32_t value;
};

static const CutsceneName CUTSCENES[] = {
    {"credits", 1},
    {"credits_100", 2},
    {"full_credits", 2},
};

int credits_skip_parse(const char *text)
{
    const NamedTable table = {CUTSCENES, sizeof(CutsceneName),
                              sizeof CUTSCENES / sizeof CUTSCENES[0],
                              offsetof(CutsceneName, name), offsetof(CutsceneName, value)};
    return named_value_parse(text, "cutscene", &table, nullptr, 0);
}
