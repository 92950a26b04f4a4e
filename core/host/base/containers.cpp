// core/host/base/containers.cpp: ModVec, ModStableTable, ModTableCounter and their census.
#include "core/host/base/containers.h"
#include "core/host/base/env_switches.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The census list: newest first. Joined and left under a spin lock (inits are rare).
struct Census {
    ModCensusEntry *head;
    std::atomic_flag lock;
    // 0 until mod_table_census_arm registers the exit handler, 1 from then on.
    std::atomic<int> armed;
};
static Census s_census;

static void census_join(ModCensusEntry *e, void *owner, const char *name, uint32_t ref,
                        uint32_t kind, uint32_t *registered)
{
    e->owner = owner;
    e->name = name;
    e->ref_capacity = ref;
    e->kind = kind;
    // An unnamed container has its entry filled in but stays off the list, and registered stays 0.
    if (!name) return;
    // Spins until the flag was clear; acquire here and release at the clear make the previous
    // holder's list changes visible.
    while (s_census.lock.test_and_set(std::memory_order_acquire)) {
    }
    e->next = s_census.head;
    s_census.head = e;
    s_census.lock.clear(std::memory_order_release);
    *registered = 1;
}

static void census_leave(ModCensusEntry *e, uint32_t *registered)
{
    // Unnamed containers and those already freed have 0 here, so a second free does not touch the
    // list.
    if (!*registered) return;
    while (s_census.lock.test_and_set(std::memory_order_acquire)) {
    }
    // p points at the link that leads to each entry, first the head and then the next fields, so
    // unlinking the head needs no case of its own.
    for (ModCensusEntry **p = &s_census.head; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            break;
        }
    }
    s_census.lock.clear(std::memory_order_release);
    *registered = 0;
}

// ---- ModVec

void mod_vec_init(ModVec *v, size_t elem_size, size_t initial_capacity, const char *name,
                  uint32_t ref_capacity)
{
    // Forgets old storage without freeing it and clears registered, so init is for a new or freed
    // vector.
    memset(v, 0, sizeof *v);
    v->elem_size = elem_size;
    v->initial_capacity = initial_capacity ? initial_capacity : 8;
    census_join(&v->census, v, name, ref_capacity, MOD_CENSUS_VEC, &v->registered);
}

// Capacity for at least n elements. 0, or -1 (element size 0, overflow, no memory).
static int vec_reserve(ModVec *v, uint64_t n)
{
    if (!v->elem_size) return -1;
    if (v->capacity >= n) return 0;
    // Doubles from the present capacity, or from the initial one at first: capacity 8 and n 20
    // give 16, then 32.
    uint64_t cap = v->capacity ? v->capacity : v->initial_capacity;
    while (cap < n) {
        // One more doubling would wrap around, and the loop might never reach n.
        if (cap > UINT64_MAX / 2) return -1;
        cap *= 2;
    }
    // Keeps the byte count passed to realloc from overflowing.
    if (cap > SIZE_MAX / v->elem_size) return -1;
    void *p = realloc(v->data, (size_t)(cap * v->elem_size));
    // realloc leaves the old block in place when it fails, and v still points to it.
    if (!p) return -1;
    memset((char *)p + v->capacity * v->elem_size, 0, (size_t)((cap - v->capacity) * v->elem_size));
    v->data = p;
    v->capacity = cap;
    v->grow_count++;
    return 0;
}

void *mod_vec_push(ModVec *v)
{
    // At UINT64_MAX, count + 1 would wrap to 0 and the reserve would succeed without room.
    if (v->count == UINT64_MAX || vec_reserve(v, v->count + 1) != 0) return nullptr;
    void *e = (char *)v->data + v->count * v->elem_size;
    // The slot may hold an element that truncate, clear or remove gave up.
    memset(e, 0, (size_t)v->elem_size);
    v->count++;
    if (v->count > v->peak) v->peak = v->count;
    return e;
}

void *mod_vec_get(const ModVec *v, size_t i)
{
    return i < v->count ? (char *)v->data + i * v->elem_size : nullptr;
}

size_t mod_vec_count(const ModVec *v) { return (size_t)v->count; }
void *mod_vec_data(const ModVec *v) { return v->data; }

int mod_vec_resize(ModVec *v, size_t n)
{
    if (n > v->count) {
        if (vec_reserve(v, n) != 0) return -1;
        // Storage past the count may hold what truncate left behind.
        memset((char *)v->data + v->count * v->elem_size, 0,
               (size_t)((n - v->count) * v->elem_size));
    }
    v->count = n;
    if (v->count > v->peak) v->peak = v->count;
    return 0;
}

void mod_vec_truncate(ModVec *v, size_t n)
{
    if (n < v->count) v->count = n;
}

void mod_vec_clear(ModVec *v) { v->count = 0; }

void mod_vec_remove(ModVec *v, size_t i)
{
    if (i >= v->count) return;
    char *base = (char *)v->data;
    // memmove because the two ranges overlap; for the last element it moves 0 bytes.
    memmove(base + i * v->elem_size, base + (i + 1) * v->elem_size,
            (size_t)((v->count - i - 1) * v->elem_size));
    v->count--;
}

void mod_vec_free(ModVec *v)
{
    // Comes first, since the memset below wipes the entry and the registered flag that leaving
    // needs.
    census_leave(&v->census, &v->registered);
    free(v->data);
    memset(v, 0, sizeof *v);
}

// ---- ModStableTable

void mod_stable_table_init(ModStableTable *t, size_t elem_size, size_t chunk_size,
                           const char *name, uint32_t ref_capacity)
{
    memset(t, 0, sizeof *t);
    t->elem_size = elem_size;
    uint32_t shift = 0;
    while (shift < 32 && ((size_t)1 << shift) < chunk_size) shift++;
    // A chunk_size of 100 ends at shift 7, which is 128 elements a chunk.
    t->chunk_shift = shift;
    census_join(&t->census, t, name, ref_capacity, MOD_CENSUS_STABLE_TABLE, &t->registered);
}

static inline void *table_at(const ModStableTable *t, uint64_t i)
{
    // The low bits select the slot and the rest the chunk: with shift 3, element 13 is slot 5 of
    // chunk 1.
    const uint64_t mask = ((uint64_t)1 << t->chunk_shift) - 1;
    return (char *)t->chunks[i >> t->chunk_shift] + (i & mask) * t->elem_size;
}

void *mod_stable_table_append(ModStableTable *t)
{
    if (!t->elem_size) return nullptr;
    // True only when all chunks are full: with shift 3 and 2 chunks, at count 16. After a clear or
    // a remove the count lies lower and the old chunks are used again.
    if ((t->count >> t->chunk_shift) == t->chunk_count) {
        const uint64_t per_chunk = (uint64_t)1 << t->chunk_shift;
        if (per_chunk > SIZE_MAX / t->elem_size) return nullptr;
        // The new index lives in locals until every allocation has succeeded, so a failure leaves
        // the table as it was.
        void **index = t->chunks;
        uint64_t index_cap = t->chunk_index_capacity;
        ModStableTableRetired *node = nullptr;
        if (t->chunk_count == index_cap) {
            index_cap = index_cap ? index_cap * 2 : 4;
            index = (void **)calloc((size_t)index_cap, sizeof *index);
            node = t->chunks ? (ModStableTableRetired *)malloc(sizeof *node) : nullptr;
            if (!index || (t->chunks && !node)) {
                free(index);
                free(node);
                return nullptr;
            }
            if (t->chunk_count) memcpy(index, t->chunks, (size_t)t->chunk_count * sizeof *index);
        }
        void *chunk = calloc((size_t)per_chunk, (size_t)t->elem_size);
        if (!chunk) {
            // index differs from t->chunks only when it was allocated above.
            if (index != t->chunks) free(index);
            free(node);
            return nullptr;
        }
        if (index != t->chunks) {
            if (node) {
                node->index = t->chunks;
                node->next = t->retired;
                t->retired = node;
            }
            t->chunks = index;
            t->chunk_index_capacity = index_cap;
        }
        t->chunks[t->chunk_count++] = chunk;
        t->grow_count++;
    }
    void *e = table_at(t, t->count);
    memset(e, 0, (size_t)t->elem_size);
    t->count++;
    if (t->count > t->peak) t->peak = t->count;
    return e;
}

void *mod_stable_table_get(const ModStableTable *t, size_t i)
{
    return i < t->count ? table_at(t, i) : nullptr;
}

size_t mod_stable_table_count(const ModStableTable *t) { return (size_t)t->count; }

size_t mod_stable_table_remove(ModStableTable *t, size_t i)
{
    if (i >= t->count) return (size_t)t->count;
    // Copied one by one, because neighbours may lie in different chunks.
    for (uint64_t j = i; j + 1 < t->count; j++)
        memcpy(table_at(t, j), table_at(t, j + 1), (size_t)t->elem_size);
    t->count--;
    return (size_t)t->count;
}

void mod_stable_table_clear(ModStableTable *t) { t->count = 0; }

void mod_stable_table_free(ModStableTable *t)
{
    census_leave(&t->census, &t->registered);
    for (uint64_t c = 0; c < t->chunk_count; c++) free(t->chunks[c]);
    free(t->chunks);
    for (ModStableTableRetired *n = t->retired; n;) {
        // Read before the node that holds it is freed.
        ModStableTableRetired *next = n->next;
        free(n->index);
        free(n);
        n = next;
    }
    memset(t, 0, sizeof *t);
}

// ---- ModTableCounter

void mod_census_counter_init(ModTableCounter *c, const char *name, uint32_t ref_capacity,
                             uint64_t storage)
{
    if (!c) return;
    memset(c, 0, sizeof *c);
    c->storage = storage;
    census_join(&c->census, c, name, ref_capacity, MOD_CENSUS_COUNTER, &c->registered);
}

void mod_census_counter_set(ModTableCounter *c, uint64_t count, uint64_t storage)
{
    if (!c) return;
    c->count = count;
    if (count > c->peak) c->peak = count;
    if (storage > c->storage) c->storage = storage;
}

void mod_census_counter_set_count(ModTableCounter *c, uint64_t count)
{
    if (!c) return;
    c->count = count;
    if (count > c->peak) c->peak = count;
}

// ---- Census

static void census_print(FILE *out)
{
    size_t n = 0;
    // Counted in a pass of its own because the total is printed ahead of the rows.
    for (const ModCensusEntry *e = s_census.head; e; e = e->next) n++;
    fprintf(out, "mod-table: tables=%zu\n", n);
    for (const ModCensusEntry *e = s_census.head; e; e = e->next) {
        uint64_t count = 0, peak = 0, storage = 0, grew = 0;
        // kind tells which record type owner points to, so it has to match the init function that
        // joined the entry.
        if (e->kind == MOD_CENSUS_VEC) {
            const ModVec *v = (const ModVec *)e->owner;
            count = v->count, peak = v->peak, storage = v->capacity, grew = v->grow_count;
        } else if (e->kind == MOD_CENSUS_STABLE_TABLE) {
            const ModStableTable *t = (const ModStableTable *)e->owner;
            // For a chunked table the storage figure counts chunks, not elements.
            count = t->count, peak = t->peak, storage = t->chunk_count, grew = t->grow_count;
        } else {
            const ModTableCounter *c = (const ModTableCounter *)e->owner;
            // A counter keeps no growth count, so grew prints 0.
            count = c->count, peak = c->peak, storage = c->storage;
        }
        fprintf(out, "mod-table: %s count=%zu peak=%zu was=%lu storage=%zu grew=%lu\n", e->name,
                (size_t)count, (size_t)peak, (unsigned long)e->ref_capacity, (size_t)storage,
                (unsigned long)grew);
    }
    fflush(out);
}

void mod_table_census_report(void)
{
    const char *dest = env_switch_text(ENV_MOD_TABLE_CENSUS);
    if (!dest || !*dest || strcmp(dest, "0") == 0) return;
    if (strcmp(dest, "1") == 0) {
        census_print(stderr);
        return;
    }
    FILE *f = fopen(dest, "wb");
    if (!f) {
        fprintf(stderr, "mod-table: cannot write %s\n", dest);
        census_print(stderr);
        return;
    }
    census_print(f);
    fclose(f);
}

static void census_at_exit(void) { mod_table_census_report(); }

void mod_table_census_arm(void)
{
    int expected = 0;
    // The exchange from 0 to 1 succeeds for one caller only, so atexit runs once however many
    // threads arm.
    if (s_census.armed.compare_exchange_strong(expected, 1)) atexit(census_at_exit);
}
