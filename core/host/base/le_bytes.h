// core/host/base/le_bytes.h: little-endian words out of byte buffers (disc files, saves,
// captures), the one reader every folder uses.
#pragma once
#include <cstdint>

inline uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }
