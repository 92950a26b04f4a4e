// core/native/canon_path_ops.cpp: the render paths' entry table and its idle answers.
#include "core/native/canon_path_ops.h"

static CanonPathOps s_ops;

CanonPathOps &canon_path_ops(void)
{
    return s_ops;
}

int32_t canon_drawn_list(const uint32_t **list)
{
    *list = nullptr;
    if (!s_ops.moby_native_drawn_list) return 0;
    const int32_t n = s_ops.moby_native_drawn_list(list);
    if (n <= 0 || !*list) {
        *list = nullptr;
        return 0;
    }
    return n;
}
