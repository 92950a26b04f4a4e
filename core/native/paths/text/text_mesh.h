// core/native/paths/text/text_mesh.h: host text as small 3D meshes from the glyph slots: each
// character becomes its glyph's triangles, turned by the wave angle and lit, placed in panel
// units; the measure, the four-band frame, the text clock, and the consumers that hand their
// lists to the native renderer's 2D text entries (the performance lines and the version line),
// with the glyph census and the mesh hash log. Simulation thread.
#pragma once
#include "core/native/native_layout.h"
#include <cstdint>

// x, y in panel units, z 0.5 minus a small depth term (frame bands 0.5), colour with R in the
// low byte and alpha 0xFF in the top byte.
typedef Native2dVertex TextVertex;

struct TextMeshBuilder {
    TextVertex *out;
    int capacity;
    int count;
    int glyph_count; // vertices that came from glyphs
    int dropped;     // triangles that did not fit
    float light[3];
    int two_sided;
    float tx[128], ty[128], tz[128];
};

enum { TEXT_CONSUMER_PERF = 0, TEXT_CONSUMER_MENU, TEXT_CONSUMER_OSD, TEXT_CONSUMER_VERSION };

// An empty builder over out with the fixed light of text_build_mesh.
void text_builder_init(TextMeshBuilder *b, TextVertex *out, int capacity);
// The light of the menu and the notifications at text clock k, two-sided.
void text_builder_animated_light(TextMeshBuilder *b, uint32_t k);

// Appends the string's glyph triangles at (x, y), height in panel units, colour 0xRRGGBB; wave
// -1 none. The vertices added.
int text_build(TextMeshBuilder *b, const char *s, float x, float y, float height, uint32_t colour,
               int32_t wave);
// The same over the caller's array with the fixed light; 0 when the font is not loaded, s or out
// is null or capacity is not positive.
int text_build_mesh(const char *s, float x, float y, float height, uint32_t colour, TextVertex *out,
                    int capacity);
// The mods' text renderer: text_build_mesh.
int text_draw_service(const char *s, float x, float y, float height, uint32_t colour,
                      TextVertex *out, int capacity);
// The string's advance width at height.
float text_measure(const char *s, float height);
// The four-band frame of the rectangle with the builder's light into out (six vertices a
// segment, only while they fit); the vertices written. The builder's counts stay.
int text_frame(const TextMeshBuilder *b, float x0, float y0, float x1, float y1, TextVertex *out,
               int capacity);

// The text clock: advanced on every second call, not at all while speculating.
void text_anim_tick(void);
uint32_t text_anim_clock(void);

// The consumers, once per game frame from the game hook (nothing unless the native renderer owns
// the display).
void text_perf_overlay(void);
void text_version_overlay(void);
// The settings menu's text from the overlays' menu services: the title, the rows (the cursor row
// waving), the close box with its reported rectangle and the panel's frame; the value text
// height it settles on is reported back.
void text_settings_menu(void);
// The notifications from the overlays' snapshot: each cut from its end until it fits its slot,
// framed, with its rectangle handed over beside the vertices.
void text_toasts(void);

// TINDREL_TEXT_GLYPH_CENSUS: one line when a consumer's vertex count changes; above 1 also the
// mesh hash lines.
void glyph_census_log(int consumer, int vertices, int glyph_vertices);
void text_mesh_hash_log(const char *name, const TextVertex *v, int count);

// Tests: the clock, the consumers' state and the census switches back to the start (the
// switches read again).
void text_mesh_reset_for_test(void);
