// core/packs/texpack.h: texture packs. The identities of the game's VRAM uploads (by the hash of
// their pixels, or a name bound to a rectangle), the pack folders and their file names, and the
// draw-time lookup that turns a textured draw into a key and finds the pack image replacing it.
// Every report goes to stderr as a "[texpack]" line. One lock (the texpack lock) serialises the
// identities, the sources and the lookups, so any thread may call them; the notifications come
// from the simulation thread, the lookups from the render paths. The dump, the census and the grade
// fit are called by the thread that builds the native scenes and keep their tables outside it.
#pragma once
#include "core/host/base/texkey.h"
#include <cstddef>
#include <cstdint>

enum : int {
    TEXPACK_IDENTITIES = 4096,
    TEXPACK_ANNOTATIONS = 128,
    TEXPACK_SOURCES_MAX = 256, // an entry keeps its source in 8 bits
    TEXPACK_NAME_MAX = 96,     // a pack file's name is shorter
    TEXPACK_RESOLVE_SLOTS = 4096,
};

// ---- identities (texpack_identity.cpp) ----

// The VRAM mirror's hooks, after the mirror changed: a LoadImage (x, y reduced into VRAM, w, h
// clipped at its right and bottom edges, stride the unclipped width of the data in pixels), a
// MoveImage of a clipped rectangle, a ClearImage of one. Each takes the texpack lock.
void texpack_on_load_locked(int x, int y, int w, int h, const uint16_t *pixels, int stride);
void texpack_on_move_locked(int src_x, int src_y, int w, int h, int dst_x, int dst_y);
void texpack_on_clear_locked(int x, int y, int w, int h);
// Binds name (kept, not copied: it must live for the whole run) to a VRAM rectangle: the live
// identity with exactly this rectangle now, else the next upload of it. At most 128.
void texpack_annotate(int x, int y, int w, int h, const char *name);
// Re-checks every identity against RefCore's VRAM (after a state restore); nothing until
// texpack_init ran. Takes the texpack lock.
void texpack_on_state_restored(void);
// Prints every live identity and the registry's totals.
void texpack_dump_registry(void);

// ---- pack files and sources (texpack_sources.cpp) ----

// A pack file's name read: 0 when the file is not a pack file (skipped), else 1 with out filled
// (a keyed entry's seven numbers, or named = 1 with the name without ".png").
struct TexPackName {
    uint64_t thash, phash;
    int32_t bpp, x, y, w, h;
    int32_t named;
    char name[TEXPACK_NAME_MAX];
};
int texpack_parse_name(const char *file_name, TexPackName *out);
// The base folder of --texpack-dir (null or empty: none; at most 511 characters kept).
void texpack_set_dir(const char *dir);
// Starts the packs once (the native renderer's VRAM hooks): subscribes the restore check and
// loads the sources. Later calls do nothing.
void texpack_init(void);
// (Re)reads the sources and their file names; no image is decoded here.
void texpack_load(void);
// 1 when any pack entry is loaded (picking up new mod sources and mod toggles first); 0 before
// texpack_init.
int texpack_active(void);
// Prints the registry when TINDREL_TEXPACK_DUMP_REGISTRY is set, frees every image, empties
// the entries and the identities; the unit is stopped until the next texpack_init.
void texpack_shutdown(void);
// Counts of the loaded sources and entries (tests, census).
int texpack_source_count(void);
int texpack_entry_count(void);
// Moves whenever pack images are freed or reloaded (the HD cache's owner generation).
uint32_t texpack_image_generation(void);

// ---- decode (texpack_decode.cpp) ----

// A PNG file or buffer decoded to RGBA8 (free with texpack_png_free), or null: not a PNG, broken,
// or a header declaring more than 16384 pixels a side or 256 MiB decoded (refused undecoded).
uint8_t *texpack_png_decode_memory(const uint8_t *data, size_t size, int *width, int *height);
uint8_t *texpack_png_decode_file(const char *path, int *width, int *height);
// The same from a file (a regular file only, at most 256 MiB), with the reason for a refusal in
// why: not a PNG, a chunk past the file's end, a header too large, a broken image, ...
uint8_t *texpack_png_load(const char *path, int *width, int *height, char *why, size_t why_size);
void texpack_png_free(uint8_t *pixels);
// Bytes of images decoded since the unit started (shutdown sets it back to 0).
uint64_t texpack_decode_resident_bytes(void);
// Returns once the decode queue is empty and the thread idle (tools that draw one frame).
void texpack_decode_wait_idle(void);
// 0: no decode thread, every request decodes on its requester's thread; 1: the thread again.
void texpack_decode_set_threaded_for_test(int threaded);
// 1: the thread takes no request until 0 (a lock exists once the thread first started).
void texpack_decode_hold_for_test(int hold);
// Requests in the ring.
int texpack_decode_queued_for_test(void);
// Lowers the prefetch budget (0: back to 256 MiB).
void texpack_decode_set_budget_for_test(uint64_t bytes);

// ---- draw-time lookup (texpack_lookup.cpp) ----

// The key of a draw's texels: tp_x, tp_y the page's VRAM position, clut_x, clut_y its CLUT's
// (unused at 16 bpp), bpp 4, 8 or 16, the inclusive texel bounds inside the page. 1 with out
// filled when a live identity holds the whole rectangle, else 0 (out untouched).
int texpack_resolve_draw(int tp_x, int tp_y, int clut_x, int clut_y, int bpp, int u_min,
                         int v_min, int u_max, int v_max, TexKey *out);
// 1 with out filled when an enabled pack entry replaces key and its image is decoded (decoding
// it now on first use); 0 otherwise.
int texpack_lookup_image(const TexKey *key, TexPackImage *out);
// 1 when an enabled entry replaces key or any part of its rectangle; never decodes.
int texpack_has_replacement(const TexKey *key);
// The texpack generation (after a refresh): moves with every VRAM change, restore that killed
// identities, mod toggle and new mod entries; every cached answer belongs to one generation.
uint32_t texpack_generation(void);
// The hash of a key that keys the match cache.
uint64_t texkey_hash(const TexKey *key);

// ---- grade fit and fog settings (texpack_gradefit.cpp) ----

// The least-squares line (per channel, replacement = gain x stock + offset, values 0..1) from the
// stock texels under image's rectangle to the image: key the draw's key (its palette hash), image
// what texpack_lookup_image gave for it, tp_x, tp_y, clut_x, clut_y and bpp the draw's, (u, v)
// the page texel at the top-left of the image's rectangle. 1 with gain and offset filled, 0 when
// fewer than 64 opaque image pixels meet non-zero stock texels (or there is no VRAM mirror).
// Cached per image, palette and texpack generation. The scene-building thread.
int texpack_grade_fit(const TexKey *key, const TexPackImage *image, int tp_x, int tp_y, int clut_x, int clut_y,
                      int bpp, int u, int v, float gain[3], float offset[3]);
// A mod's fallback fit (offsets 0..255): both pointers set it, either null clears it.
void texpack_set_fog_fit(const float gain[3], const float offset[3]);
int texpack_get_fog_fit(float gain[3], float offset[3]);
// The terrain's fog range: set when either value is non-zero ((0, 0) clears); the set flag.
int texpack_set_fog_range(float a, float b);
int texpack_get_fog_range(float *a, float *b);

// ---- texture dumps and draw census (texpack_dump.cpp) ----

// With TINDREL_TEXPACK_DUMP_DIR set: writes the stock texels of key's rectangle (merged with the
// regions of the same texture and palette dumped before) as a keyed pack file labelled with the
// category, enlarged scale_x by scale_y; (u, v) the draw's smallest texel in its page.
void texpack_dump_draw(const TexKey *key, int tp_x, int tp_y, int clut_x, int clut_y, int u, int v, int category,
                       int scale_x, int scale_y);
// With TINDREL_TEXPACK_CATCENSUS set (not "0"): counts one draw of key by category and path tag;
// the report is printed at exit.
void texpack_census_note(const TexKey *key, int category, uint32_t tag);
void texpack_census_report(void);
// Test seams: forget the dump folder and registry, and the census table and its switch (both read
// again at the next call); the census without its exit handler.
void texpack_dump_reset_for_test(void);
void texpack_census_reset_for_test(void);
