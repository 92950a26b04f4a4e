// tests/support/guest_fixture_dormant.h: the tables a game profile would hand the dormant effect
// paths, written into the kit's guest image at the offsets the test profile names: object table
// entries, the zap beam table, ribbon tracer rings, the mesh tracer's call record and vertices,
// and particle list records. Simulation thread, one test at a time.
#pragma once
#include <cstdint>
#include <vector>

// An object table entry: the words from pos_offset on (a position, a zap's head and tail), the
// state word at state_offset.
void gf_dormant_object(uint32_t addr, uint32_t pos_offset, const std::vector<int32_t> &words,
                       uint32_t state_offset, uint32_t state);
// Beam table entries of two words: the screen word and the flags word (clip bits 0-3, depth
// in bits 16-31).
struct GfBeamEntry {
    uint32_t screen, flags;
};
void gf_beam_table(uint32_t table, const std::vector<GfBeamEntry> &entries);
// A ribbon object: first word 1 (live), the header word (head index, the ring's length) and the
// ring of 6-byte points in ring order.
struct GfRingPoint {
    uint16_t x, y, z;
};
void gf_ribbon_object(uint32_t obj, uint32_t header_offset, uint32_t ring_offset, uint8_t head,
                      const std::vector<GfRingPoint> &ring);
// The mesh tracer's call record at rec (the index list pointer at +8, the shift at +16), the
// list's entries (first words; each 8 bytes) closed by -1, and vertex records of 8 bytes whose
// second words are given.
void gf_mesh_record(uint32_t rec, uint32_t list, uint32_t shift,
                    const std::vector<uint32_t> &entries);
void gf_mesh_vertices(uint32_t table, const std::vector<uint32_t> &second_words);
// A particle list record: the 16-bit selector at class_offset, the life byte at 2, the 16-bit
// points (x, y, z then a second x, y, z) from pos_offset and the visible byte at visible_offset.
struct GfDormantParticle {
    uint16_t selector;
    uint8_t life;
    uint16_t p[3], q[3];
    uint8_t visible;
};
void gf_dormant_particle(uint32_t rec, uint32_t class_offset, uint32_t pos_offset,
                         uint32_t visible_offset, const GfDormantParticle &p);
