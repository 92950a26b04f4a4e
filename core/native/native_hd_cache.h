// core/native/native_hd_cache.h: the HD image cache, the GPU textures of the images the textured
// draws asked for (texture-pack replacements, mod textures, framebuffer snapshots), and the
// upload pass "upl.hd" that creates them a few a frame from the pending list
// (native_texsel_note_key). Rendering thread (the display owner).
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

enum {
    NATIVE_HD_CACHE_SLOTS = 8192,
    NATIVE_HD_CACHE_PROBES = 16, // consecutive slots a lookup tries, wrapping
    NATIVE_HD_CREATE_CAP_DEFAULT = 12,
};

// The slot a key's probe run starts at.
uint32_t native_hd_cache_home(uint64_t key);
// The cached texture of a key, or null while it has none. An entry whose owner's image
// generation moved on since it was made is dropped here (its texture destroyed a few frames
// later, once no frame in flight can use it) and answers null, so the draw asks again.
rhi_texture *native_hd_cache_find(uint64_t key);
// The upload pass: creates at most the creation cap (TINDREL_HD_CREATE_CAP, read once, at least
// 1; default 12) of textures from the pending list in order; records not reached stay pending
// for the next frame, the rest of the list is emptied. Outside a render pass.
void native_hd_cache_upload(void);

// The cache's counts, for tests and the benchmark.
struct NativeHdCacheStats {
    int32_t entries;   // slots holding a texture
    int32_t created;   // textures created since the start (or the last reset)
    int32_t dropped;   // records dropped on a full probe run
    int32_t stale;     // entries dropped for a moved-on generation
    int32_t retiring;  // dropped textures not destroyed yet
};
void native_hd_cache_stats(NativeHdCacheStats *out);
// Destroys every texture of the cache (the device idle) and empties it (renderer shutdown).
void native_hd_cache_shutdown(void);
// Back to a fresh process (tests): also the switch and the drop count of the process.
void native_hd_cache_reset_for_tests(void);
