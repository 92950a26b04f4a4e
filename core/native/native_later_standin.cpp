// core/native/native_later_standin.cpp: idle answers for the native renderer parts that come
// later (see native_later.h); each is replaced by its own module.
#include "core/native/native_later.h"

const NativePresentedSlot *native_ring_presented_slot(void)
{
    return nullptr;
}
