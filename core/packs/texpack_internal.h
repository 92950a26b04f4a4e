// core/packs/texpack_internal.h: what the texture packs' files share: the identity pool, the
// sources and entries, the texpack lock and generation, the decode of one entry.
#pragma once
#include "core/packs/texpack.h"
#include <cstdint>

struct TexIdentity {
    int32_t live;
    int32_t x, y, w, h;
    uint64_t thash;
    const char *name; // not owned
};

struct TexPackSource {
    char path[560];
    char label[64];
    char owner[64]; // empty for the base and user packs
};

// One pack file. pixels, width and height are written before status becomes 2 (decoded) and are
// read only after it says so; status is read and written atomically.
struct TexPackEntry {
    uint64_t thash, phash;
    int32_t bpp;
    int32_t x, y, w, h;
    int32_t named;
    uint8_t *pixels; // owned, RGBA8
    int32_t width, height;
    int32_t failed;
    int32_t status; // 0 none, 1 queued, 2 decoded, 3 failed
    uint8_t urgent;
    uint8_t source;
    char name[TEXPACK_NAME_MAX];
};

// The texpack lock (every operation on identities, sources, entries and caches holds it).
void texpack_lock(void);
void texpack_unlock(void);
struct TexpackLocked {
    TexpackLocked() { texpack_lock(); }
    ~TexpackLocked() { texpack_unlock(); }
    TexpackLocked(const TexpackLocked &) = delete;
    TexpackLocked &operator=(const TexpackLocked &) = delete;
};

// Under the lock.
uint32_t texpack_generation_locked(void);
void texpack_generation_bump(void);
int texpack_identity_count(void);
const TexIdentity *texpack_identity_at(int slot);
void texpack_on_upload(int x, int y, int w, int h, const uint16_t *pixels, int stride);
int texpack_identity_alloc(void);
void texpack_guest_restore(void);
void texpack_identities_clear(void);
int texpack_initialised(void);
void texpack_refresh(void);
int texpack_loaded_locked(void); // the active flag
int texpack_scan_source(int index);
TexPackSource *texpack_source_new(void);
int texpack_add_mod_source(int i);
int texpack_source_enabled(int index);
TexPackEntry *texpack_entry_at(int index);
void texpack_match_init(void);

// The decode (texpack_decode.cpp): a request queues an entry for the thread "tindrel-texdec"
// (urgent ones in front) or, when no thread can run, decodes it at once on the calling thread
// (status 2 or 3); the decode of one entry here and now; the prefetch of every enabled entry;
// the thread's quiesce (queue dropped, the image in hand finished) and stop; the image's release.
// The texpack lock may be held around any of these; the thread never takes it.
void texpack_request_decode(int index, int urgent);
void texpack_decode_entry(int index);
void texpack_decoder_start(void);
void texpack_decode_thread(void);
void texpack_prefetch_start(void);
void texpack_decoder_quiesce(void);
void texpack_decoder_stop(void);
void texpack_entry_release(TexPackEntry *e);
const TexPackSource *texpack_source_at(int index);
