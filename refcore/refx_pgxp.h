// refcore/refx_pgxp.h: the lookup of a projected vertex in the GTE's PGXP cache by its screen
// key, starting near an index hint (a primitive's PGXP tag). Simulation thread only.
#pragma once
#include "refcore/gte_interp.h"
#include <cstdint>

enum : uint16_t { PGXP_NO_HINT = 0xFFFF };

// Searches up to 512 entries from hint - 8 (from 0 for a hint below 8; index 0xFFFF wraps to 0)
// for key. A hit copies the entry into *out and gives 1; a search that passed more than 256
// entries first logs a warning. A miss, or the hint PGXP_NO_HINT, writes x = y = 0, z = 1,
// h = 0 and ofx = 0 into *out (key and ofy stay) and gives 0. Nothing in this program calls it.
int PGXP_GetCacheData(PgxpCacheEntry *out, uint32_t key, uint16_t hint);
