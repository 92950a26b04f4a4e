// core/host/base/containers.h: two growable containers for the mod system, the asset packs and a
// few host tables, and a counter record, all able to report in the exit-time census.
// ModVec is a growable array (its base moves when it grows); ModStableTable is chunked, so an
// element's address never changes while the table lives. Every element handed out is
// zero-filled. Nothing here locks: one thread at a time per container (the census list itself
// is safe to join and leave from any thread).
// A named container joins the census list at init and leaves it when freed; its owner keeps
// it alive (or frees it) for as long as the census may read it, which is up to process exit.
#pragma once
#include <cstddef>
#include <cstdint>

enum { MOD_CENSUS_VEC = 0, MOD_CENSUS_STABLE_TABLE = 1, MOD_CENSUS_COUNTER = 2 };

struct ModCensusEntry {
    ModCensusEntry *next;
    void *owner;
    const char *name;      // borrowed, not copied
    uint32_t ref_capacity; // printed as "was"
    uint32_t kind;         // MOD_CENSUS_*
};

struct ModVec {
    void *data;
    uint64_t count;
    uint64_t capacity;
    uint64_t elem_size;
    uint64_t initial_capacity; // of the first allocation
    uint32_t grow_count;       // reallocations
    uint64_t peak;
    ModCensusEntry census;
    uint32_t registered;
};

struct ModStableTableRetired {
    ModStableTableRetired *next;
    void **index;
};

struct ModStableTable {
    void **chunks;     // chunk index
    uint64_t chunk_count;
    uint64_t chunk_index_capacity;
    uint64_t count;
    uint64_t elem_size;
    uint32_t chunk_shift; // a chunk holds 1 << chunk_shift elements
    uint32_t grow_count;  // chunks allocated
    uint64_t peak;
    ModStableTableRetired *retired; // replaced chunk indexes, kept so old index pointers stay valid
    ModCensusEntry census;
    uint32_t registered;
};

struct ModTableCounter {
    uint64_t count;
    uint64_t peak;
    uint64_t storage; // a figure the owner supplies; never falls
    ModCensusEntry census;
    uint32_t registered;
};

// Clears the record and sets the sizes (initial capacity 8 when 0); a non-null name joins the
// census. Allocates nothing.
void mod_vec_init(ModVec *v, size_t elem_size, size_t initial_capacity, const char *name,
                  uint32_t ref_capacity);
// A new zero-filled element at the end, or null when the element size is 0 or memory runs
// out (the vector unchanged).
void *mod_vec_push(ModVec *v);
// Element i, or null when i >= count.
void *mod_vec_get(const ModVec *v, size_t i);
size_t mod_vec_count(const ModVec *v);
void *mod_vec_data(const ModVec *v);
// Sets the count to n; new elements are zero-filled. 0, or -1 when memory runs out (count
// unchanged).
int mod_vec_resize(ModVec *v, size_t n);
// Lowers the count to n when n is smaller; keeps the storage.
void mod_vec_truncate(ModVec *v, size_t n);
void mod_vec_clear(ModVec *v);
// Removes element i, shifting the later ones down; i >= count does nothing.
void mod_vec_remove(ModVec *v, size_t i);
// Frees the storage, leaves the census and clears the record.
void mod_vec_free(ModVec *v);

// Clears the record; a chunk holds the smallest power of two reaching chunk_size elements
// (1 below 2); a non-null name joins the census.
void mod_stable_table_init(ModStableTable *t, size_t elem_size, size_t chunk_size,
                           const char *name, uint32_t ref_capacity);
// A new zero-filled element, or null when the element size is 0 or memory runs out (the
// table unchanged).
void *mod_stable_table_append(ModStableTable *t);
// Element i, or null when i >= count.
void *mod_stable_table_get(const ModStableTable *t, size_t i);
size_t mod_stable_table_count(const ModStableTable *t);
// Shifts every element after i down one position and lowers the count. The new count, or the
// unchanged count when i >= count. Addresses stay; contents move.
size_t mod_stable_table_remove(ModStableTable *t, size_t i);
// Count 0; chunks stay allocated and are reused.
void mod_stable_table_clear(ModStableTable *t);
// Frees every chunk, the index and the retired indexes, leaves the census, clears the record.
void mod_stable_table_free(ModStableTable *t);

// A table kept some other way reporting in the census. A null counter is ignored.
void mod_census_counter_init(ModTableCounter *c, const char *name, uint32_t ref_capacity,
                             uint64_t storage);
// Sets the count, raises the peak, and raises the storage figure when storage is larger.
void mod_census_counter_set(ModTableCounter *c, uint64_t count, uint64_t storage);
void mod_census_counter_set_count(ModTableCounter *c, uint64_t count);

// Registers mod_table_census_report as an exit handler, once per process.
void mod_table_census_arm(void);
// Prints the census when TINDREL_MOD_TABLE_CENSUS asks: "1" to stderr, any other value (not
// empty, not "0") a file path, falling back to stderr with a "cannot write" line.
void mod_table_census_report(void);
