// core/native/native_later_standin.cpp: idle answers for the native renderer parts that come
// later (see native_later.h); each is replaced by its own module.
#include "core/native/native_later.h"

int32_t native_capture_area_frame(void)
{
    return 0;
}
void fbsnap_on_move(int, int, int, int, int, int) {}
const uint8_t *fbsnap_image(int32_t, int32_t *, int32_t *)
{
    return nullptr;
}
uint64_t fbsnap_image_id(int32_t)
{
    return 0;
}
