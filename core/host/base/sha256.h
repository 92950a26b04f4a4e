// core/host/base/sha256.h: SHA-256 digests (FIPS 180-4) for disc images, build inputs, mods and
// savestate identity. Uses the CPU's SHA extensions when present, portable code otherwise;
// both give the same digest. Contexts are independent: any thread, one context per thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Caller-owned; 112 bytes in this order.
struct Sha256Ctx {
    uint32_t h[8];        // hash words
    uint64_t total;       // bytes absorbed so far
    uint8_t block[64];    // pending bytes of the current block
    uint64_t block_used;  // bytes in block
};
static_assert(sizeof(Sha256Ctx) == 112, "SHA-256 context layout");

// Starts a digest: the initial hash values and zero length.
void sha256_init(Sha256Ctx *ctx);
// Absorbs len bytes; any number of calls of any size (len 0 and a null data are fine).
void sha256_update(Sha256Ctx *ctx, const void *data, size_t len);
// Pads, writes the 32-byte digest (big-endian words) to out. The context is spent afterwards
// (call sha256_init to reuse it).
void sha256_final(Sha256Ctx *ctx, uint8_t out[32]);
// 64 lowercase hexadecimal characters and a terminator.
void sha256_hex(const uint8_t digest[32], char out[65]);
