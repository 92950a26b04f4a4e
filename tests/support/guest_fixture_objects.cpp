// tests/support/guest_fixture_objects.cpp: the object records of the kit's guest image.
#include "tests/support/guest_fixture_objects.h"
#include "core/runtime/memory.h"
#include "tests/support/guest_fixture.h"

// Puts the object records, tables and global words of the identity and interpolation tests into
// guest memory. The calls write straight through and keep no state here, so a test makes just the
// ones it needs. Level objects and particles are cleared before they are filled, while the table
// writers touch only the fields they set. gf_words and gf_halves write arrays, and gf_model uses
// both to lay out a vertex stream.
void gf_object(uint32_t addr, uint16_t cls, int8_t state, const int32_t pos[3])
{
    for (uint32_t i = 0; i < 88; i += 4) gf_write32(addr + i, 0);
    // A null pos leaves the position at the zeros just written.
    if (pos)
        for (uint32_t i = 0; i < 3; i++) gf_write32(addr + 12 + 4 * i, (uint32_t)pos[i]);
    psx_write16(nullptr, addr + 54, cls);
    psx_write8(nullptr, addr + 72, (uint8_t)state);
}

void gf_objects_top(uint32_t top) { gf_write32(0x800756FCu, top); }
void gf_game_state(uint32_t state) { gf_write32(0x800757D8u, state); }
void gf_slot_gate(uint32_t value) { gf_write32(0x80075704u, value); }

void gf_slot_table(uint32_t table, const std::vector<uint8_t> &occupancy)
{
    gf_write32(0x8007589Cu, table);
    gf_write32(0x800756E4u, (uint32_t)occupancy.size());
    // The occupancy byte is at offset 4 of its entry, so slot 2 has it at table + 60.
    for (size_t i = 0; i < occupancy.size(); i++) psx_write8(nullptr, table + 28 * (uint32_t)i + 4, occupancy[i]);
}

void gf_object_pool(uint32_t first) { gf_write32(0x80075828u, first); }

void gf_lead_count(uint32_t table, uint32_t n)
{
    gf_write32(0x80075680u, table);
    gf_write32(table + 12, n);
}

void gf_flyout_table(uint32_t table, const std::vector<GfFlyout> &entries)
{
    gf_write32(0x800756B0u, 1);
    gf_write32(0x8007571Cu, table);
    for (size_t i = 0; i < entries.size(); i++) {
        const uint32_t e = table + 16 * (uint32_t)i;
        // Stored as the difference from 198: f 5 becomes 193, and f 200 wraps to 0xFFFE, which is
        // -2 as a signed half-word.
        psx_write16(nullptr, e + 2, (uint16_t)(198 - (int32_t)entries[i].f));
        psx_write8(nullptr, e + 8, entries[i].present);
        for (uint32_t k = 0; k < 3; k++) psx_write8(nullptr, e + 10 + k, entries[i].b[k]);
    }
}

void gf_particle(uint32_t addr, uint8_t kind, uint8_t state, uint8_t life, int16_t x, int16_t y, int16_t z)
{
    for (uint32_t i = 0; i < 32; i += 4) gf_write32(addr + i, 0);
    gf_write32(addr, kind | (uint32_t)state << 8 | (uint32_t)life << 16);
    // Without the cast a negative x would sign-extend over y in the high half.
    gf_write32(addr + 4, (uint16_t)x | (uint32_t)(uint16_t)y << 16);
    gf_write32(addr + 8, (uint16_t)z);
}

void gf_particle_list(uint32_t first) { gf_write32(0x80075824u, first); }

void gf_words(uint32_t addr, const std::vector<uint32_t> &words)
{
    for (size_t i = 0; i < words.size(); i++) gf_write32(addr + 4 * (uint32_t)i, words[i]);
}

void gf_halves(uint32_t addr, const std::vector<uint16_t> &halves)
{
    for (size_t i = 0; i < halves.size(); i++) psx_write16(nullptr, addr + 2 * (uint32_t)i, halves[i]);
}

void gf_model(uint32_t model, uint32_t stream, const std::vector<uint32_t> &full,
              const std::vector<uint16_t> &deltas, uint16_t frames)
{
    // Only the low 21 bits are kept, so 0x80123456 is stored as 0x123456.
    gf_write32(model, stream & 0x1FFFFFu);
    // The count has one byte, which limits full to 255 words.
    gf_write32(model + 4, (uint32_t)full.size() << 24 | frames);
    gf_words(stream, full);
    // The deltas follow the full words directly: after three of them they start at stream + 12.
    gf_halves(stream + 4 * (uint32_t)full.size(), deltas);
}
