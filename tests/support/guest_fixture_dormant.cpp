// tests/support/guest_fixture_dormant.cpp: the dormant effect paths' tables in the guest image.
#include "tests/support/guest_fixture_dormant.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"

namespace {

void write16(uint32_t addr, uint32_t v)
{
    gf_cpu()->write16(gf_cpu(), addr, v);
}
void write8(uint32_t addr, uint32_t v)
{
    gf_cpu()->write8(gf_cpu(), addr, v);
}

} // namespace

void gf_dormant_object(uint32_t addr, uint32_t pos_offset, const std::vector<int32_t> &words,
                       uint32_t state_offset, uint32_t state)
{
    for (size_t k = 0; k < words.size(); k++)
        gf_write32(addr + pos_offset + 4 * (uint32_t)k, (uint32_t)words[k]);
    gf_write32(addr + state_offset, state);
}

void gf_beam_table(uint32_t table, const std::vector<GfBeamEntry> &entries)
{
    for (size_t e = 0; e < entries.size(); e++) {
        gf_write32(table + 8 * (uint32_t)e, entries[e].screen);
        gf_write32(table + 8 * (uint32_t)e + 4, entries[e].flags);
    }
}

void gf_ribbon_object(uint32_t obj, uint32_t header_offset, uint32_t ring_offset, uint8_t head,
                      const std::vector<GfRingPoint> &ring)
{
    gf_write32(obj, 1);
    // The head is the low byte and the length starts at bit 8: head 2 in a ring of five points
    // gives 0x0502.
    gf_write32(obj + header_offset, head | (uint32_t)ring.size() << 8);
    for (size_t i = 0; i < ring.size(); i++) {
        const uint32_t at = obj + ring_offset + 6 * (uint32_t)i;
        // Points are six bytes apart, so with an aligned ring every other one starts in the middle
        // of a word; 16-bit writes leave the neighbour's half alone.
        write16(at, ring[i].x);
        write16(at + 2, ring[i].y);
        write16(at + 4, ring[i].z);
    }
}

void gf_mesh_record(uint32_t rec, uint32_t list, uint32_t shift,
                    const std::vector<uint32_t> &entries)
{
    gf_write32(rec + 8, list);
    gf_write32(rec + 16, shift);
    // Only the first word of each 8-byte entry is written and the second keeps what the RAM held.
    // An empty list is just the end word.
    for (size_t e = 0; e < entries.size(); e++)
        gf_write32(list + 8 * (uint32_t)e, entries[e]);
    gf_write32(list + 8 * (uint32_t)entries.size(), 0xFFFFFFFFu);
}

void gf_mesh_vertices(uint32_t table, const std::vector<uint32_t> &second_words)
{
    // The first word of each record is not touched.
    for (size_t k = 0; k < second_words.size(); k++)
        gf_write32(table + 8 * (uint32_t)k + 4, second_words[k]);
}

// Each field goes out at its own width, so bytes of the record that no field covers keep their
// content. The second point follows the first directly: with k 2, p lies at pos_offset + 4 and q
// at pos_offset + 10.
void gf_dormant_particle(uint32_t rec, uint32_t class_offset, uint32_t pos_offset,
                         uint32_t visible_offset, const GfDormantParticle &p)
{
    write16(rec + class_offset, p.selector);
    write8(rec + 2, p.life);
    for (uint32_t k = 0; k < 3; k++) {
        write16(rec + pos_offset + 2 * k, p.p[k]);
        write16(rec + pos_offset + 6 + 2 * k, p.q[k]);
    }
    write8(rec + visible_offset, p.visible);
}
