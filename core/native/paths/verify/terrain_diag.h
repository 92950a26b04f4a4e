// core/native/paths/verify/terrain_diag.h: the terrain's diagnostics: the face dump of the sector table
// ("[fc-" lines, once per table and count), the vertex-hash census ("[vhash]"), the visibility
// census ("[terrain-vis]"), one texture record of the texture-pack export as JSON, the decode of
// a 32 x 32 texture tile from the VRAM mirror to RGBA, and the comma list of at most 15 values.
// Simulation thread.
#pragma once
#include <cstdint>
#include <cstdio>

struct CPUState;
struct TerrainTexAttr;

// The face dump of the table's sectors (count clamped to 1024); nothing when the table and count
// are the ones dumped last.
void terrain_native_face_dump(CPUState *cpu, uint32_t table, uint32_t count);
// Prints the sector cache's vertex-hash census when it is on and hashed a sector, then clears it.
void terrain_native_vhash_census(void);
// The build's candidates (sector indices) against the sectors the game shows.
void terrain_native_vis_census(CPUState *cpu, uint32_t sector_count, int32_t group,
                               uint32_t occ_count, const uint16_t *candidates,
                               int32_t candidate_count, int32_t n, int32_t ws);
// 1 once the visibility census printed.
int terrain_native_vis_census_printed(void);

// One record of the export: ",\"name\":{...}" with the block, its corner, the pattern offset and
// the texture pack's key of the drawn rectangle (or null).
void terrain_native_tex_json(CPUState *cpu, FILE *file, const char *name, uint32_t record);
// Decodes the 32 x 32 tile at (u0, v0) of the block's page from vram (1024 x 512 u16) into the
// RGBA image (rows of width pixels, 4 bytes each) at (x, y). VRAM coordinates wrap.
void terrain_native_tile_rgba(const uint16_t *vram, const TerrainTexAttr *attr, int32_t u0,
                              int32_t v0, uint8_t *rgba, int32_t width, int32_t x, int32_t y);
// "a,b,..." or "a/b,..." of up to 15 values into buf (always terminated when size > 0); an item
// that does not fit ends the text at size - 1.
void terrain_native_list_format(char *buf, size_t size, const uint32_t *values,
                                const uint32_t *second);

// The bin check of one walked sector: on guest frames TINDREL_TERRAIN_BINCHECK and the next,
// with extended detail off, the game's HP sector list (read once a frame) against the bin's HP
// verdict, " MISMATCH" for a visible sector where they differ.
void terrain_native_bin_check(CPUState *cpu, uint32_t sector, uint32_t address, uint32_t flags,
                              uint32_t radius, double cbin, int draw_hp, int extended_lod);

// Tests: the face dump's key, the census flag and the bin check's list forgotten.
void terrain_native_diag_reset_for_tests(void);
