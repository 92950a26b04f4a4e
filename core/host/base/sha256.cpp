// core/host/base/sha256.cpp: SHA-256 with a portable block engine and one on the x86 SHA
// extensions, chosen once by CPUID.
#include "core/host/base/sha256.h"
#include "core/host/base/sha256_internal.h"
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>

// Computes SHA-256 over input that arrives in pieces. sha256_init, any number of sha256_update
// calls and one sha256_final share a Sha256Ctx, whose block holds the bytes that do not yet make a
// full 64. The two later calls ask engine() for a block function, which folds whole blocks into
// the eight hash words. Both block functions keep the same state layout in h, so either can
// continue what the other began. sha256_hex only formats a finished digest.
static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

static const uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

static inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void sha256_blocks_portable(uint32_t h[8], const uint8_t *data, size_t n_blocks)
{
    for (; n_blocks; n_blocks--, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) w[i] = load_be32(data + 4 * i);
        // The first 16 words are the block itself; each of the other 48 mixes the words 2, 7, 15
        // and 16 places back, so they must be made in rising order.
        for (int i = 16; i < 64; i++) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = hh + S1 + ch + K[i] + w[i];
            const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = S0 + maj;
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The working copies are added to the state the block started from; all sums wrap modulo
        // 2^32 through uint32_t.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

// The extensions keep the state as two halves, ABEF and CDGH; each sha256rnds2 runs two
// rounds from the low two words of its message operand.
__attribute__((target("sha,sse4.1,ssse3"))) void
sha256_blocks_shani(uint32_t h[8], const uint8_t *data, size_t n_blocks)
{
    // Reverses the bytes in each 32-bit lane, as the message words are big-endian and x86 loads
    // are little-endian.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128((const __m128i *)&h[0]);
    __m128i state1 = _mm_loadu_si128((const __m128i *)&h[4]);
    tmp = _mm_shuffle_epi32(tmp, 0xB1);          // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);    // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH

    for (; n_blocks; n_blocks--, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[16];
        for (int i = 0; i < 4; i++)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), bswap);
        for (int i = 4; i < 16; i++) {
            // Each vector holds four schedule words: msg1 adds the term of the word 15 back,
            // alignr picks the four words 7 back, and msg2 adds the term of the word 2 back, which
            // for the upper two lanes depends on words made in this same step.
            __m128i t = _mm_sha256msg1_epu32(w[i - 4], w[i - 3]);
            t = _mm_add_epi32(t, _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
            w[i] = _mm_sha256msg2_epu32(t, w[i - 1]);
        }
        for (int i = 0; i < 16; i++) {
            __m128i msg = _mm_add_epi32(w[i], _mm_loadu_si128((const __m128i *)&K[4 * i]));
            // Two rounds turn the old ABEF into the new CDGH, so the halves swap roles at each
            // call instead of being moved; the 0x0E shuffle then brings the upper two words down
            // for the next two rounds.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);          // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);       // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);    // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);       // HGFE
    _mm_storeu_si128((__m128i *)&h[0], state0);
    _mm_storeu_si128((__m128i *)&h[4], state1);
}

int sha256_shani_available(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    // Taken out now, since the leaf 7 query overwrites c.
    const int ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    return ssse3 && sse41 && ((b >> 29) & 1);
}

typedef void (*BlockFn)(uint32_t h[8], const uint8_t *data, size_t n_blocks);

static int s_force_portable;

void sha256_force_portable(int on) { s_force_portable = on; }

static BlockFn engine(void)
{
    // A function-local static: the CPU is asked once, on the first call, and C++ makes that
    // initialisation thread-safe.
    static const BlockFn chosen =
        sha256_shani_available() ? sha256_blocks_shani : sha256_blocks_portable;
    return s_force_portable ? sha256_blocks_portable : chosen;
}

void sha256_init(Sha256Ctx *ctx)
{
    memcpy(ctx->h, H0, sizeof H0);
    ctx->total = 0;
    ctx->block_used = 0;
}

void sha256_update(Sha256Ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    // Comes before any use of data, so a null pointer with length 0 never reaches memcpy.
    if (!len) return;
    ctx->total += len;
    const BlockFn blocks = engine();
    if (ctx->block_used) {
        // With 60 bytes pending and 10 arriving, take is 4: the block is compressed and 6 bytes go
        // on to the code below.
        const size_t take = len < 64 - ctx->block_used ? len : 64 - ctx->block_used;
        memcpy(ctx->block + ctx->block_used, p, take);
        ctx->block_used += take;
        p += take;
        len -= take;
        if (ctx->block_used < 64) return;
        blocks(ctx->h, ctx->block, 1);
        ctx->block_used = 0;
    }
    if (len >= 64) {
        blocks(ctx->h, p, len / 64);
        p += len / 64 * 64;
        len %= 64;
    }
    // At most 63 bytes are left, so block is never full between calls; sha256_final relies on that
    // for its 0x80 byte.
    memcpy(ctx->block, p, len);
    ctx->block_used = len;
}

void sha256_final(Sha256Ctx *ctx, uint8_t out[32])
{
    const uint64_t bits = ctx->total * 8;
    const BlockFn blocks = engine();
    size_t used = ctx->block_used;
    ctx->block[used++] = 0x80;
    // The last 8 bytes carry the bit length. With 55 bytes pending, used is 56 and one block is
    // enough; with 56 pending it is 57, so the padding runs into a second block.
    if (used > 56) {
        memset(ctx->block + used, 0, 64 - used);
        blocks(ctx->h, ctx->block, 1);
        used = 0;
    }
    memset(ctx->block + used, 0, 56 - used);
    for (int i = 0; i < 8; i++) ctx->block[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    blocks(ctx->h, ctx->block, 1);
    for (int i = 0; i < 8; i++) {
        out[4 * i] = (uint8_t)(ctx->h[i] >> 24);
        out[4 * i + 1] = (uint8_t)(ctx->h[i] >> 16);
        out[4 * i + 2] = (uint8_t)(ctx->h[i] >> 8);
        out[4 * i + 3] = (uint8_t)ctx->h[i];
    }
}

void sha256_hex(const uint8_t digest[32], char out[65])
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[64] = 0;
}
