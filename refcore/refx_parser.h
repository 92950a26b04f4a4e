// refcore/refx_parser.h: the ordering-table walk, the GP0 primitive parser and the draw splits:
// primitives become 44-byte vertices in one array, cut into splits wherever the GL state they
// need changes. Simulation thread only.
#pragma once
#include "refcore/refx_gpu.h"
#include <cstddef>
#include <cstdint>

enum {
    MAX_DRAW_SPLITS = 4095,           // real splits per flush (entry 0 is a sentinel)
    MAX_VERTEX_BUFFER_SIZE = 0x40000, // vertices per flush
};

// One vertex as the GL renderer uploads it.
struct GrVertex {
    float x, y;         // position normalised to -0.5 .. 0.5 over the display or clip
    float page, clut;   // texture page word and CLUT word (0 untextured)
    float zw[4];        // always 0
    uint8_t u, v;
    uint8_t mul;        // colour multiplier: 1 untextured, 2 textured
    uint8_t dither;
    uint8_t r, g, b, a; // a always 255
    int8_t ofs_x, ofs_y; // texture-coordinate offset in half texels
    int8_t pad0, pad1;
};
static_assert(sizeof(GrVertex) == 44, "GrVertex is 44 bytes");

enum { TEXFMT_4BIT = 0, TEXFMT_8BIT = 1, TEXFMT_15BIT = 2, TEXFMT_HOST = 3 };

struct DrawSplit {
    DRAWENV draw_env;   // as when the split began; tw.w, tw.h carry the host texture size
    DISPENV disp_env;   // the presented display environment
    int blend_mode;     // 0 opaque, 1..4 semi-transparency mode + 1
    uint8_t draw_twice;
    int texture_format; // TEXFMT_*
    uint32_t gl_texture;
    int single;         // from DrawPrim
    uint32_t first_vertex; // 32 bits: a flush holds up to 0x40000 vertices
    uint32_t vertex_count;
    const char *label;  // debug label, null for none
};

// Walks a chain of packets (single = 0) or parses the one packet p (single = 1) into the pending
// splits. For the program's own packets (helpers, debug triangle, DrawPrim).
void ParsePrimitivesLinkedList(const RefX_OTTag *p, int single);
// The same over a chain that lies wholly in buf (buf_bytes long): every next pointer and record
// is checked against the buffer and the walk stops at the first one outside it; debug labels
// from such a chain are never dereferenced. 0 when the walk reached the terminator, -1 when it
// stopped at a bad record (logged).
int ParsePrimitivesLinkedListIn(const RefX_OTTag *p, int single, const void *buf, size_t buf_bytes);
// Decodes the primitive at p + 12; the word count it used, 0 when unhandled.
int ParsePrimitive(const RefX_OTTag *p);
void AddSplit(int semi_transparent, int textured);
void ClearSplits(void);
void DrawAllSplits(void);

// Read access for the renderer, tests and tools.
int RefX_SplitCount(void);                  // real splits pending (entry 1 is the first)
const DrawSplit *RefX_GetSplit(int index);  // 1 .. count, null otherwise
int RefX_VertexCount(void);
const GrVertex *RefX_Vertices(void);

// Registers a GL texture as a host texture that 0xB1 packets may name; 0 on success, -1 when
// the table is full. Unknown ids fall back to VRAM textures.
int RefX_RegisterHostTexture(uint32_t gl_texture, int width, int height);
void RefX_UnregisterHostTexture(uint32_t gl_texture);
