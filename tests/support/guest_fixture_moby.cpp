// tests/support/guest_fixture_moby.cpp: the moby path's level objects, models and tracked pairs.
#include "tests/support/guest_fixture_moby.h"
#include "core/host/base/host_flags.h"
#include "core/native/interp_objects.h"
#include "core/native/paths/game_models.h"
#include "recomp/src/psx_cpu.h"
#include "core/runtime/memory.h"
#include "tests/support/guest_fixture.h"

// Writes the moby path's inputs into guest memory at fixed offsets: level objects and their pool,
// animation headers, class models, draw records, and shaded models with their list. gf_level_pool
// lays its records out through gf_level_object, which zeroes a record before filling it, so bytes
// without a field read 0. gf_object_bytes reads a record back in the form gf_track_pairs takes as
// a snapshot. GfFaceSet stays in host memory and hands out a view of its own vector.
void gf_level_object(uint32_t addr, const GfLevelObject &o)
{
    for (uint32_t i = 0; i < 88; i += 4) gf_write32(addr + i, 0);
    gf_write32(addr, o.data);
    for (uint32_t i = 0; i < 3; i++) gf_write32(addr + 12 + 4 * i, (uint32_t)o.pos[i]);
    psx_write16(nullptr, addr + 54, o.cls);
    for (uint32_t i = 0; i < 5; i++) psx_write8(nullptr, addr + 60 + i, o.anim[i]);
    for (uint32_t i = 0; i < 4; i++) psx_write8(nullptr, addr + 68 + i, o.angles[i]);
    psx_write8(nullptr, addr + 72, o.state);
    psx_write8(nullptr, addr + 73, o.sub_state);
    psx_write8(nullptr, addr + 75, o.lod);
    gf_write32(addr + 76, o.colour);
    psx_write8(nullptr, addr + 80, o.range);
    psx_write8(nullptr, addr + 81, o.flags);
    psx_write8(nullptr, addr + 82, (uint8_t)o.wake);
}

// With three objects the end marker sits at first + 264, so the memory must have room for one
// record more than the list. Without the marker, whatever was already there follows the last
// object.
void gf_level_pool(uint32_t first, const std::vector<GfLevelObject> &objects, bool end_marker)
{
    uint32_t at = first;
    for (const GfLevelObject &o : objects) {
        gf_level_object(at, o);
        at += 88;
    }
    if (end_marker) {
        GfLevelObject end = {};
        end.state = 0xFF;
        gf_level_object(at, end);
    }
    gf_write32(0x80075828u, first);
}

std::vector<uint8_t> gf_object_bytes(uint32_t addr)
{
    std::vector<uint8_t> b(88);
    for (uint32_t i = 0; i < 88; i++) b[i] = (uint8_t)psx_read8(nullptr, addr + i);
    return b;
}

void gf_anim_header(uint32_t addr, const GfAnimHeader &h)
{
    // Clears just the 36 header bytes, so frame entries from offset 36 on survive a later call.
    for (uint32_t i = 0; i < 36; i += 4) gf_write32(addr + i, 0);
    psx_write16(nullptr, addr, h.frames);
    psx_write8(nullptr, addr + 5, h.scale);
    psx_write8(nullptr, addr + 6, h.shift);
    psx_write8(nullptr, addr + 7, h.radius);
    psx_write8(nullptr, addr + 8, h.vertex_count);
    gf_write32(addr + 20, h.near_list);
    gf_write32(addr + 28, h.far_list);
    psx_write8(nullptr, addr + 9, h.far_vertex_count);
}

void gf_draw_record(uint32_t addr, const GfDrawRecord &r)
{
    gf_write32(addr, r.flags);
    gf_write32(addr + 4, r.header);
    gf_write32(addr + 8, r.keyframe_a);
    gf_write32(addr + 12, r.keyframe_b);
    for (uint32_t i = 0; i < 3; i++) gf_write32(addr + 16 + 4 * i, (uint32_t)r.pos[i]);
    const int32_t *m = r.matrix;
    // Elements go in pairs, the even one in the low half. It is cut to 16 bits because a negative
    // value would otherwise set the whole high half: -1 and 2 give 0x0002FFFF.
    for (uint32_t k = 0; k < 4; k++)
        gf_write32(addr + 28 + 4 * k, (uint32_t)(uint16_t)m[2 * k] | (uint32_t)m[2 * k + 1] << 16);
    gf_write32(addr + 44, (uint32_t)(uint16_t)m[8] | (uint32_t)(uint16_t)r.zsf4 << 16);
    gf_write32(addr + 48, r.colour);
    gf_write32(addr + 52, r.object);
}

// Class 10 has its pointer at 0x800763A0. In the model only word 0 and the header pointers from
// offset 56 are written; the words between keep their old contents.
void gf_class_model(uint16_t cls, uint32_t model, const std::vector<uint32_t> &headers)
{
    gf_write32(0x80076378u + 4u * cls, model);
    gf_write32(model, 0);
    for (size_t i = 0; i < headers.size(); i++) gf_write32(model + 56 + 4 * (uint32_t)i, headers[i]);
}

void gf_track_pairs(const std::vector<GfTracked> &objects, int64_t t0, int64_t t1)
{
    interp_obj_configure(interp_obj_tick_default, 88, 0);
    interp_obj_alloc();
    // The first pass captures the previous bytes at t0, the second the current bytes at t1. The
    // shared key is what ties an object's two snapshots together.
    for (int k = 0; k < 2; k++) {
        host_set_tick_capture_ns(k ? t1 : t0);
        interp_obj_begin_tick();
        for (const GfTracked &o : objects) {
            const std::vector<uint8_t> &b = k ? o.current : o.previous;
            interp_obj_capture(o.key, b.data(), (uint32_t)b.size());
        }
        interp_obj_end_tick();
    }
    // The capture time is global, so it goes back to 0 rather than keeping t1 for whatever runs
    // next.
    host_set_tick_capture_ns(0);
}

void gf_shaded_model(uint32_t entry, const std::vector<GfShadedVertex> &v, const std::vector<uint32_t> &table,
                     const std::vector<uint32_t> &faces)
{
    CPUState *cpu = gf_cpu();
    // Writes go through addresses with bit 31 set, while the three pointers stored in the header
    // have it cleared.
    const uint32_t m = entry | 0x80000000u;
    const uint32_t vpos = m + 16;
    // Positions take 3 bytes each, so the colour table is rounded up to a word. Five vertices end
    // at m + 31, the table starts at m + 32, and with three colours the faces start at m + 44.
    const uint32_t ct = (vpos + 3 * (uint32_t)v.size() + 3) & ~3u;
    const uint32_t fa = ct + 4 * (uint32_t)table.size();
    cpu->write8(cpu, m, (uint32_t)v.size());
    // A face is two words, hence the halving. Both counts are single bytes, so neither can go
    // above 255.
    cpu->write8(cpu, m + 1, (uint32_t)faces.size() / 2);
    gf_write32(m + 4, vpos & 0x7FFFFFFFu);
    gf_write32(m + 8, ct & 0x7FFFFFFFu);
    gf_write32(m + 12, fa & 0x7FFFFFFFu);
    for (size_t i = 0; i < v.size(); i++) {
        cpu->write8(cpu, vpos + 3 * (uint32_t)i, v[i].b0);
        cpu->write8(cpu, vpos + 3 * (uint32_t)i + 1, v[i].b1);
        cpu->write8(cpu, vpos + 3 * (uint32_t)i + 2, v[i].b2);
    }
    for (size_t i = 0; i < table.size(); i++)
        gf_write32(ct + 4 * (uint32_t)i, table[i]);
    for (size_t i = 0; i < faces.size(); i++)
        gf_write32(fa + 4 * (uint32_t)i, faces[i]);
}

// Indices are 7 bits wide and not masked; one above 127 would change its neighbour. Indices 1, 2,
// 3, 3 with bits 1 give 0x0082060D.
uint32_t gf_shaded_face_u(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t bits)
{
    return a << 23 | b << 16 | c << 9 | d << 2 | bits;
}

// Four 7-bit fields again, the first offset highest, so each has to stay below 128.
uint32_t gf_shaded_face_v(uint32_t o0, uint32_t o1, uint32_t o2, uint32_t o3)
{
    return o0 << 21 | o1 << 14 | o2 << 7 | o3;
}

void gf_shaded_list(const std::vector<uint32_t> &objects, uint32_t end)
{
    const uint32_t list = moby_game_ops().shaded_list;
    for (size_t i = 0; i < objects.size(); i++)
        gf_write32(list + 4 * (uint32_t)i, objects[i]);
    // Written right after the last object, or at the list's start when there are none.
    gf_write32(list + 4 * (uint32_t)objects.size(), end);
}

// The returned set points into faces, so this object must outlive its use. After another push call
// done again: the count is stale and the vector may have moved.
const MobyFaceSet *GfFaceSet::done(uint32_t list)
{
    set.list = list;
    set.face_count = (int32_t)faces.size();
    set.faces = faces.data();
    return &set;
}
