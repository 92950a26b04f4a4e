// refcore/gte_interp.h: RefCore's GTE interpreter (coprocessor 2 after the public hardware
// documentation) with its register access, the projected-vertex FIFO that NCLIP and the LIBGTE
// facade read, and the recording-only PGXP vertex cache. One file-static register file;
// simulation thread only, nothing is locked.
#pragma once
#include <cstdint>

// Clears FLAG, takes sf from bit 19 and lm from bit 10 and runs the command of the low six
// bits on the register file. 1 for a known command, 0 otherwise (only FLAG is cleared then).
int GTE_RunCommand(uint32_t command);
// The same; the facade's entry.
int GTE_Op(uint32_t command);

// Register access with the console's rules (a converting read stores the converted value).
uint32_t GTE_MFC2(int reg);
void GTE_MTC2(uint32_t value, int reg);
uint32_t GTE_CFC2(int reg);
void GTE_CTC2(uint32_t value, int reg);
// Stores value in the low 16 bits of control register reg and leaves the upper half as it is
// (the SDK's half-word stores into the register block).
void GTE_CTC2Low(uint16_t value, int reg);

// UNR division of h by sz3 in 16.16; 0xFFFFFFFF when h >= 2 x sz3.
uint32_t GTE_Divide(uint16_t h, uint16_t sz3);
// One perspective transform of vertex 0..2 with the given lm; returns the division result
// used (limited to 0x1FFFF).
uint32_t GTE_RTP(int vertex, int lm);
// Leading zero bits; 32 for 0.
int GTE_LeadingZeros(uint32_t value);
// value limited to min..max; when limited, flag_bits are ORed into FLAG.
int GTE_Limit(int value, int max, int min, uint32_t flag_bits);

// One projected vertex: the unshifted MAC sums times 2^-19 (x, y, z) and the screen result.
struct GteProjectedVertex {
    float x, y, z;
    int16_t sx, sy;
    int32_t sz;
};
// The three projected vertices, newest first.
const GteProjectedVertex *GTE_ProjectedVertices(void);

// Clears the register file, the projected-vertex FIFO and the PGXP cache count.
void GTE_Reset(void);
// Raw copies of the 32 data then 32 control words, without any conversion (for the runtime's
// trace, which runs this interpreter beside its own GTE).
void GTE_GetRegisters(uint32_t out[64]);
void GTE_SetRegisters(const uint32_t in[64]);

// PGXP vertex cache: every projected vertex since the last end of scene is recorded with its
// floating-point position; this program never reads the entries back.
enum { PGXP_CACHE_ENTRIES = 65536 };
struct PgxpCacheEntry {
    uint32_t key; // sx in the low, sy in the high 16 bits
    float x, y, z, h, ofx, ofy;
};
static_assert(sizeof(PgxpCacheEntry) == 28, "PGXP entries are 28 bytes");
// The PGXP_CACHE_ENTRIES entries, indexed by a PGXP index (entries past the count are stale).
const PgxpCacheEntry *PGXP_Cache(void);
// Count = 0; the end of every scene calls it.
void PGXP_ClearCache(void);
// With consume: -1 unless a vertex was recorded since the last consuming call (and clears
// that mark), else the count of recorded entries; without consume, the count.
int PGXP_GetIndex(int consume);
