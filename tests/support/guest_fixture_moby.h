// tests/support/guest_fixture_moby.h: level objects, class models and animation headers written
// into the kit's guest image for the moby path's tests (this game's offsets: position 12, class
// 54, animation bytes 60, angles 68, state 72 and 73, LOD 75, colour 76, range 80, flags 81, wake
// 82; 88-byte records, state 0xFF ending the pool), and tracked-object snapshot pairs handed to
// the object tracker. Simulation thread, one test at a time.
#pragma once
#include "core/native/paths/moby/moby_faceset.h"
#include <cstdint>
#include <vector>

struct GfLevelObject {
    int32_t pos[3];
    uint16_t cls;
    uint8_t anim[5];   // animation A, B, keyframe in A, in B, blend
    uint8_t angles[4]; // the angle word's bytes, low first
    uint8_t state;     // byte 72: 0xFF ends the pool, bit 7 dead
    uint8_t sub_state; // byte 73
    uint8_t lod;
    uint32_t colour;
    uint8_t range, flags;
    int8_t wake;
    uint32_t data;     // word 0: the data record
};

void gf_level_object(uint32_t addr, const GfLevelObject &o);
// The records one after another from first, then (with end_marker) a record in state 0xFF; the
// pool variable points at first.
void gf_level_pool(uint32_t first, const std::vector<GfLevelObject> &objects, bool end_marker = true);
// The 88 bytes of the record at addr.
std::vector<uint8_t> gf_object_bytes(uint32_t addr);

struct GfAnimHeader {
    uint16_t frames;
    uint8_t scale, shift, radius, vertex_count;
    uint32_t near_list, far_list;
    uint8_t far_vertex_count; // byte 9
};
// The header: frame count 0, scale 5, stream shift 6, radius 7, vertex counts 8 and 9, face
// lists 20 and 28; its frame entries (36 + 8 k) are written with gf_model.
void gf_anim_header(uint32_t addr, const GfAnimHeader &h);
// The class table's entry for cls, a plain model there and its animation header table.
void gf_class_model(uint16_t cls, uint32_t model, const std::vector<uint32_t> &headers);

// One draw-list record of 56 bytes: flags word, model header, keyframes, view-space
// translation, rotation (five words), the LOD margin in word 44's high half, colour, instance.
struct GfDrawRecord {
    uint32_t flags, header, keyframe_a, keyframe_b;
    int32_t pos[3];
    int32_t matrix[9];
    int16_t zsf4;
    uint32_t colour, object;
};
void gf_draw_record(uint32_t addr, const GfDrawRecord &r);

// One object's two snapshots for the tracker.
struct GfTracked {
    uint32_t key;
    std::vector<uint8_t> previous, current;
};
// A fresh tracker table for 88-byte records, then two ticks: every
// object's previous bytes captured at t0, its current bytes at t1.
void gf_track_pairs(const std::vector<GfTracked> &objects, int64_t t0, int64_t t1);

// A shaded model at the class-table entry (bit 31 clear: positions follow the 16-byte header,
// then the colour table, then the faces; byte 0 the vertex count, byte 1 the face count).
// Vertex bytes b0, b1, b2: x = 2 b1, y = 2 b2, z = 2 x (signed) b0 for small values.
struct GfShadedVertex {
    uint8_t b0, b1, b2;
};
void gf_shaded_model(uint32_t entry, const std::vector<GfShadedVertex> &vertices,
                     const std::vector<uint32_t> &colours, const std::vector<uint32_t> &faces);
// A shaded face's two words: indices a, b, c, d (d = c: a triangle) and the U bits (bit 0 lit,
// bit 1 normal-lit); the four colour-table offsets.
uint32_t gf_shaded_face_u(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t bits = 0);
uint32_t gf_shaded_face_v(uint32_t o0, uint32_t o1, uint32_t o2, uint32_t o3);
// The binding's shaded list: the objects, then end (0 ends the list).
void gf_shaded_list(const std::vector<uint32_t> &objects, uint32_t end = 0);

// A hand-made face set for the face builder: faces pushed, then done(list).
struct GfFaceSet {
    std::vector<ModelFaceItem> faces;
    MobyFaceSet set{};
    const MobyFaceSet *done(uint32_t list);
};
