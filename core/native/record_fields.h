// core/native/record_fields.h: the fields of a byte copy of a guest record (a snapshot or the
// live record), read at any alignment.
#pragma once
#include <cstdint>
#include <cstring>

static inline int32_t s32_at(const uint8_t *p, uint32_t offset)
{
    int32_t v;
    memcpy(&v, p + offset, 4);
    return v;
}

static inline int16_t s16_at(const uint8_t *p, uint32_t offset)
{
    int16_t v;
    memcpy(&v, p + offset, 2);
    return v;
}

static inline uint16_t u16_at(const uint8_t *p, uint32_t offset)
{
    uint16_t v;
    memcpy(&v, p + offset, 2);
    return v;
}
