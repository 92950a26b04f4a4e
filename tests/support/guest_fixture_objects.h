// tests/support/guest_fixture_objects.h: the game's object records written into the kit's guest
// image for the object identity and interpolation tests: level objects (the pool and the
// records below the primitive buffer's end), the slot table, the gem flyout table, particles,
// the special, sparkle, glow and effect records and the shaded-moby list, each at this game's
// addresses. Simulation thread, one test at a time.
#pragma once
#include <cstdint>
#include <vector>

// A level object of 88 bytes: position at 12, class at 54, state byte at 72.
void gf_object(uint32_t addr, uint16_t cls, int8_t state, const int32_t pos[3] = nullptr);
// The primitive buffer's end word (0x800756FC), the game-state word and the slot gate word.
void gf_objects_top(uint32_t top);
void gf_game_state(uint32_t state);
void gf_slot_gate(uint32_t value);
// The slot table at table (28-byte entries) with the occupancy bytes given, its count word.
void gf_slot_table(uint32_t table, const std::vector<uint8_t> &occupancy);
// The object pool variable (0x80075828) and the lead table's count (the table at table).
void gf_object_pool(uint32_t first);
void gf_lead_count(uint32_t table, uint32_t n);
// One flyout entry: present byte, the three match bytes and the word that makes 198 - it = f.
struct GfFlyout {
    uint8_t present;
    uint8_t b[3];
    uint32_t f;
};
// The flyout base word (non-zero), the table at table and its entries.
void gf_flyout_table(uint32_t table, const std::vector<GfFlyout> &entries);
// A particle of 32 bytes: kind, state and life bytes, the position (z in word 2's low half).
void gf_particle(uint32_t addr, uint8_t kind, uint8_t state, uint8_t life, int16_t x, int16_t y, int16_t z);
// The particle list variable (0x80075824).
void gf_particle_list(uint32_t first);

// ---- Models ----

// Words (face streams, draw records, tables) and half-words written in order from addr.
void gf_words(uint32_t addr, const std::vector<uint32_t> &words);
void gf_halves(uint32_t addr, const std::vector<uint16_t> &halves);
// A model header at model whose vertex stream at stream holds the full vertex words, then the
// delta codes: word 0 the stream field, word 1 the full-word count in its top byte and the
// frame count in its low half.
void gf_model(uint32_t model, uint32_t stream, const std::vector<uint32_t> &full,
              const std::vector<uint16_t> &deltas, uint16_t frames = 0);
