// core/native/paths/path_walk.h: the reader of the GPU packets a game draw function left in the
// guest primitive buffer (a tag word whose top byte counts the words that follow, the command
// word, the vertex words), a labelled hex dump of guest words, and the near-plane interpolation
// of the clippers' vertices. Guest reads go through the CPU context's callbacks: simulation
// thread.
#pragma once
#include <cstdint>

struct CPUState;

// One packet, zeroed before each.
struct DecodedPrim {
    uint8_t code;      // the command byte (top byte of the second word)
    uint8_t tag_len;   // the tag word's top byte
    int32_t vertex_count; // 3, or 4 for a quad
    float x[4], y[4];
    uint32_t colour[4]; // 0xBBGGRR; a flat polygon repeats the first
    uint32_t u[4], v[4];
    uint32_t clut;  // top half of the first texture word
    uint32_t tpage; // top half of the second texture word
    int32_t textured, gouraud, quad, semi;
    uint32_t raw[20]; // the packet's first words, tag word first
    int32_t raw_count;
};

struct PrimWalkOptions {
    uint32_t max_tag_len; // a longer tag ends the walk
    int32_t max_raw_words;
    int32_t max_packets;
    int32_t polygons_only; // other packets are stepped over without a callback
    uint32_t *code_hist;   // 256 entries, or null
    uint32_t *len_hist;    // 256 entries, or null
    uint32_t *packets;     // or null
    // Set: every walked packet is counted before any test; clear: only those whose callback
    // returned non-zero.
    int32_t count_all;
};

typedef int (*PrimWalkFn)(void *user, const DecodedPrim *prim);

// Walks [begin, end): stops at a tag longer than the limit, at a tag of 0 whose command is not
// a polygon, after max_packets, or once past end (a packet running past end is still decoded
// whole). The callback's result only decides counting.
void path_prim_walk(CPUState *cpu, uint32_t begin, uint32_t end, const PrimWalkOptions *opt,
                    PrimWalkFn fn, void *user);

// "  label @ADDR:" then the words, eight to a line, to stderr.
void path_guest_hexdump(CPUState *cpu, const char *label, uint32_t addr, int32_t words);

struct ClipVertex {
    double x, y, z;
    uint32_t colour; // 0xBBGGRR
    float u, v;
    uint32_t word0, word1; // the clipper's own
    uint8_t flag;          // the clipper's own
};

// The point of edge a-b at depth z (t clamped to [0, 1]); z exactly as given, the clipper's
// words and flag cleared. Callers pass edges that cross z. Returns out.
ClipVertex *path_vertex_lerp(ClipVertex *out, const ClipVertex *a, const ClipVertex *b, double z);
