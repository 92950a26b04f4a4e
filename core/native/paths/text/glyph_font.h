// core/native/paths/text/glyph_font.h: the host text's font: the game's own digit, letter and
// punctuation models copied once into 46 host glyph slots (the harvest), a dash made from the
// digit 0, and for the packed font format the glyph cache file ("font-<id>.bin", magic "TDFC")
// that gives later runs the font from their first frame. The profile's glyph_mode picks the
// format: 1 the model-table font, 2 the packed font with the cache file, anything else no font.
// Simulation thread only (the text consumers run in the per-frame game hook).
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

enum { GLYPH_SLOTS = 46, GLYPH_MAX_VERTS = 128, GLYPH_MAX_FACES = 128 };
enum { GLYPH_BOX = 44, GLYPH_DASH = 45 };
enum { GLYPH_SOURCE_NONE = 0, GLYPH_SOURCE_RAM = 1, GLYPH_SOURCE_FILE = 2 };

// Slots 0-9 digits, 10-35 letters, 36-43 the profile's extra rows in order, 44 the box glyph,
// 45 the dash.
struct GlyphSlot {
    int32_t present;
    int32_t vertex_count, face_count;
    int32_t min_x, max_x; // empty: 0x40000000 and 0xC0000000
    int16_t x[GLYPH_MAX_VERTS], y[GLYPH_MAX_VERTS], z[GLYPH_MAX_VERTS];
    uint8_t faces[GLYPH_MAX_FACES][4]; // a triangle repeats its third index
    int16_t normals[GLYPH_MAX_FACES][3];
};

// The largest glyph cache file; reads take one byte more to see an over-long file.
enum { GLYPH_CACHE_HEADER = 44, GLYPH_CACHE_MAX = 94390 };

// Loads the font unless it is loaded; safe to call every frame.
void glyph_harvest(CPUState *cpu);
int glyph_font_loaded(void);
// "none", "ram" or "file" as GLYPH_SOURCE_*.
int glyph_font_source(void);
// Largest max x - min x of the present digits; 0 when none.
int32_t glyph_widest_digit(void);
const GlyphSlot *glyph_slots(void);
// The model number of a glyph index, or -1 (the box glyph, an extra row past the list's end).
int32_t glyph_model_for(int index);
// The cache path, or null: TINDREL_FONT_CACHE when set and not empty ("0" none), else, when
// not headless, "cache/font-<game id>.bin". Resolved once per run.
const char *glyph_cache_path(void);

// Checks and parses cache file bytes into the slots; path names the file in the log lines.
// 1 loaded (the font finished with source 2); 0 rejected with the warning, all slots absent.
int glyph_cache_load_bytes(const uint8_t *data, size_t size, const char *path);
// Serialises the 46 slots as a cache file into buf; the byte count, or 0 when it does not fit.
size_t glyph_cache_serialise(uint8_t *buf, size_t size);

// Tests: unloaded again, the path and the once-per-run cache try forgotten.
void glyph_font_reset_for_test(void);
