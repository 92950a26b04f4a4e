// core/host/base/sha256_internal.h: the two block engines behind sha256_update, shared with their
// tests and benchmark so that each is checked and measured on its own.
#pragma once
#include <cstddef>
#include <cstdint>

// Compresses n_blocks whole 64-byte blocks into h.
void sha256_blocks_portable(uint32_t h[8], const uint8_t *data, size_t n_blocks);
void sha256_blocks_shani(uint32_t h[8], const uint8_t *data, size_t n_blocks);
// 1 when this CPU has the SHA extensions (with SSSE3 and SSE4.1) that the second engine uses.
int sha256_shani_available(void);
// With on set, sha256_update and sha256_final use the portable engine even where the
// extensions exist (tests and benchmarks compare the two). Not for use while digests run.
void sha256_force_portable(int on);
