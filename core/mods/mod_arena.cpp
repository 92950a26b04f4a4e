// core/mods/mod_arena.cpp: see mod_arena.h.
#include "core/mods/mod_arena.h"
#include "core/host/base/containers.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/mods/mods_internal.h"
#include "core/runtime/guest_window.h"
#include <cstdlib>
#include <cstring>

// Hands out blocks of one guest memory region, and stream handles, to named owners, and keeps a
// ledger row for what it grants. Allocations and handle requests share one call counter per owner;
// after guest_arena_restart_owner sets it to 0, an owner that repeats its calls in the same order
// gets the same addresses and handles back. A call whose shape changed marks its old row
// superseded and takes a new grant. Ledger and bytes travel in a savestate section:
// arena_ledger_load checks it against the live rows without changing them, then arena_ledger_apply
// adopts the rows beyond them and restores the bytes.
enum { ALLOC = 0, HANDLE = 1, HANDLE_LAST = 0x7FFF, DIGEST_NONE = 0, DIGEST_RECORDED = 1, DIGEST_REPORTED = 2 };

// One row per owner id. next_call is the number of the owner's next request, counted over
// allocations and handles together, and is the key under which replay_row looks.
struct ArenaOwner {
    char id[ARENA_OWNER_BYTES];
    uint32_t next_call;
};

// One granted request. Rows are appended and never removed before a reset, because a savestate is
// compared with the ledger row by row, by index.
struct GuestArenaRow {
    char owner[ARENA_OWNER_BYTES];
    uint32_t kind, call;
    uint32_t size;   // a handle's stream address
    uint32_t align, flags;
    uint32_t offset; // a handle's handle
    // Set when the same call number came back with another shape. The row keeps its place and its
    // bytes are not reused.
    uint32_t superseded;
    uint64_t digest; // in memory only
    uint8_t digest_state;
};

// Simulation thread.
struct ArenaState {
    // Null unless state is 1.
    uint8_t *bytes;
    int state; // 0 not tried, 1 live, -1 failed
    // Offset of the first free byte. It only grows until guest_arena_reset and stays within
    // GUEST_ARENA_BYTES.
    uint32_t cursor;
    ModVec owners; // ArenaOwner, "arena_owners"
    ModVec rows;   // GuestArenaRow, "arena_rows"
    int ready;
    // Starts at 1 because a returned handle of 0 means failure.
    uint32_t next_handle = 1;
};
static ArenaState s_ar;

// Sets up both tables on first use; later calls return at once.
static void tables(void)
{
    if (s_ar.ready) return;
    mod_vec_init(&s_ar.owners, sizeof(ArenaOwner), 64, "arena_owners", 64);
    mod_vec_init(&s_ar.rows, sizeof(GuestArenaRow), 8192, "arena_rows", 8192);
    s_ar.ready = 1;
}

// Tests ready first, so that counting never touches a table which tables() has not set up yet.
static uint32_t row_count(void) { return s_ar.ready ? (uint32_t)mod_vec_count(&s_ar.rows) : 0; }
static GuestArenaRow *row_at(uint32_t i) { return (GuestArenaRow *)mod_vec_get(&s_ar.rows, i); }
static const char *kind_text(uint32_t kind) { return kind == HANDLE ? "handle" : "alloc"; }

// Stores the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. le32
// reads it back.
static void wr32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication. It serves to notice changed
// bytes, so the value is never saved.
static uint64_t fnv1a64(const uint8_t *p, uint32_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Creates the region once and returns 1 while it is live. A failure sticks: state stays -1 and
// later calls return 0 without trying again, until guest_arena_reset.
int guest_arena_init(void)
{
    if (s_ar.state) return s_ar.state == 1;
    s_ar.bytes = (uint8_t *)calloc(1, GUEST_ARENA_BYTES);
    // The window maps the guest range onto these bytes, so it is registered only once the memory
    // exists.
    if (!s_ar.bytes || guest_window_register(GUEST_ARENA_BASE, GUEST_ARENA_BYTES, s_ar.bytes) != 0) {
        free(s_ar.bytes);
        s_ar.bytes = nullptr;
        s_ar.state = -1;
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "guest arena: region registration failed (window overlap?) — allocations disabled");
        return 0;
    }
    s_ar.state = 1;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "guest arena live @ 0x%08X (%u KiB)", GUEST_ARENA_BASE, GUEST_ARENA_BYTES / 1024u);
    return 1;
}

// Finds the owner's row or adds one; null only when the table cannot grow.
static ArenaOwner *owner_row(const char *owner)
{
    tables();
    for (size_t i = 0; i < mod_vec_count(&s_ar.owners); i++) {
        ArenaOwner *o = (ArenaOwner *)mod_vec_get(&s_ar.owners, i);
        // Only the first ARENA_OWNER_BYTES - 1 characters count, as replay_row does too, so ids
        // that agree that far share one counter.
        if (!strncmp(o->id, owner, ARENA_OWNER_BYTES - 1)) return o;
    }
    ArenaOwner *o = (ArenaOwner *)mod_vec_push(&s_ar.owners);
    if (o) mods_copy(o->id, sizeof o->id, owner);
    return o;
}

// The first live row of owner's call n, or null.
static GuestArenaRow *replay_row(const char *owner, uint32_t n, uint32_t *index)
{
    for (uint32_t i = 0; i < row_count(); i++) {
        GuestArenaRow *r = row_at(i);
        // Superseded rows are passed over: after a change of shape, call n has an old row and a
        // newer one, and only the newer may be replayed.
        if (!r->superseded && r->call == n && !strncmp(r->owner, owner, ARENA_OWNER_BYTES - 1)) {
            *index = i;
            return r;
        }
    }
    return nullptr;
}

// A new ledger row (owner, kind, call, size or address, alignment, flags, offset or handle), or
// null when the ledger cannot grow.
static GuestArenaRow *append_row(const char *owner, uint32_t kind, uint32_t call, uint32_t size, uint32_t align,
                                 uint32_t flags, uint32_t offset)
{
    GuestArenaRow *row = (GuestArenaRow *)mod_vec_push(&s_ar.rows);
    if (!row) return nullptr;
    mods_copy(row->owner, sizeof row->owner, owner);
    row->kind = kind;
    row->call = call;
    row->size = size;
    row->align = align;
    row->flags = flags;
    row->offset = offset;
    return row;
}

// Must run before an owner repeats its calls, for instance on a reload; otherwise they continue
// the old numbering and get new blocks instead of their old ones.
void guest_arena_restart_owner(const char *owner)
{
    if (!owner || !*owner) return;
    if (ArenaOwner *o = owner_row(owner)) o->next_call = 0;
}

uint32_t guest_arena_alloc(uint32_t size, uint32_t alignment, uint32_t flags, void **out_host, const char *owner)
{
    if (out_host) *out_host = nullptr;
    // The last test refuses an alignment that is not a power of two: 24 & 23 is 16, while 16 & 15
    // is 0. Zero passes and becomes 8 below.
    if (!owner || !*owner || size == 0 || size > GUEST_ARENA_BYTES || (alignment & (alignment - 1)) != 0) return 0;
    // Done before the replay comparison, because the row stores the final value; a request with 0
    // then matches a row that says 8.
    if (alignment == 0) alignment = 8;
    if (!guest_arena_init()) return 0;
    ArenaOwner *o = owner_row(owner);
    if (!o) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "guest arena: owner table allocation failed — %s refused", owner);
        return 0;
    }
    const uint32_t n = o->next_call;
    uint32_t index = 0;
    if (GuestArenaRow *r = replay_row(owner, n, &index)) {
        // Same call, same shape: the old block is returned with its contents and the cursor stays
        // put, so addresses kept in guest memory remain valid.
        if (r->kind == ALLOC && r->size == size && r->align == alignment && r->flags == flags) {
            o->next_call = n + 1;
            if (out_host) *out_host = s_ar.bytes + r->offset;
            tindrel_logf(TD_LOG_INFO, MODS_TAG, "guest arena: %s call #%u replayed (%u B @0x%08X, bytes kept)", owner, n,
                         size, GUEST_ARENA_BASE + r->offset);
            return GUEST_ARENA_BASE + r->offset;
        }
        // The mark differs from the row in earlier savestates, which makes arena_ledger_load
        // refuse them.
        r->superseded = 1;
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "guest arena: %s call #%u changed shape (%s %u B/%u/%#x -> alloc %u B/%u/%#x) — row #%u superseded; savestates written against it are now refused",
                     owner, n, kind_text(r->kind), r->size, r->align, r->flags, size, alignment, flags, index);
    }
    // Rounds the cursor up to the alignment: 13 with alignment 8 gives (13 + 7) & ~7 = 16. The
    // 64-bit type keeps this sum and the limit test from wrapping.
    const uint64_t offset = ((uint64_t)s_ar.cursor + alignment - 1) & ~(uint64_t)(alignment - 1);
    if (offset + size > GUEST_ARENA_BYTES) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "guest arena exhausted (%s wanted %u B, %u/%u used)", owner, size, s_ar.cursor,
                     GUEST_ARENA_BYTES);
        return 0;
    }
    // The row comes before the cursor and the counter move, so a refused call uses up neither
    // space nor its number.
    if (!append_row(owner, ALLOC, n, size, alignment, flags, (uint32_t)offset)) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "guest arena ledger allocation failed — %s call #%u refused", owner, n);
        return 0;
    }
    s_ar.cursor = (uint32_t)offset + size;
    o->next_call = n + 1;
    // A new block starts zeroed even if something wrote above the cursor earlier. A replayed block
    // does not pass here.
    memset(s_ar.bytes + offset, 0, size);
    if (out_host) *out_host = s_ar.bytes + offset;
    return GUEST_ARENA_BASE + (uint32_t)offset;
}

// A handle bound to addr: the one already bound there, else the counter's next handle that
// nothing else holds.
static uint32_t fresh_handle(uint32_t addr)
{
    // Reusing the binding lets several requests for one address share a handle, each with its own
    // ledger row.
    if (const uint32_t h = vstream_find_handle(addr)) return h;
    while (s_ar.next_handle <= HANDLE_LAST) {
        const uint32_t h = s_ar.next_handle++;
        // Handles that are taken or cannot be bound are skipped for good, since the counter has
        // already moved on.
        if (vstream_handle_address(h) == 0 && vstream_bind_handle(h, addr)) return h;
    }
    return 0;
}

uint32_t guest_arena_stream_handle(uint32_t guest_addr, const char *owner)
{
    if (!owner || !*owner || guest_addr == 0) return 0;
    // The mask ignores the top three address bits, so mirrors of the low 64 KiB count as well:
    // 0x80001234 gives 0 and is refused, 0x80012345 gives 0x00010000 and passes. Handles up to
    // 0x7FFF lie in that range, so an address there could be mistaken for one.
    if ((guest_addr & 0x1FFF0000u) == 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: vstream_handle(0x%08X): a stream cannot live in the kernel area (the handle range)",
                     owner, guest_addr);
        return 0;
    }
    ArenaOwner *o = owner_row(owner);
    if (!o) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "vstream_handle: owner table allocation failed — %s refused", owner);
        return 0;
    }
    const uint32_t n = o->next_call;
    uint32_t index = 0;
    if (GuestArenaRow *r = replay_row(owner, n, &index)) {
        // For a handle row, size holds the stream address and offset the handle.
        if (r->kind == HANDLE && r->size == guest_addr) {
            o->next_call = n + 1;
            // The recorded handle is bound again, since the ledger row alone does not make it
            // resolve.
            return vstream_bind_handle(r->offset, guest_addr) ? r->offset : 0;
        }
        r->superseded = 1;
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "guest arena: %s call #%u changed shape (%s -> handle for 0x%08X) — row #%u superseded; savestates written against it are now refused",
                     owner, n, kind_text(r->kind), guest_addr, index);
    }
    const uint32_t h = fresh_handle(guest_addr);
    if (!h) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: vstream_handle(0x%08X): handle table exhausted (%u)", owner, guest_addr,
                     (unsigned)VSTREAM_HANDLE_COUNT);
        return 0;
    }
    o->next_call = n + 1;
    if (!append_row(owner, HANDLE, n, guest_addr, 0, 0, h)) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "guest arena ledger allocation failed — %s vstream_handle call #%u refused", owner, n);
        return 0;
    }
    return h;
}

// Counts alignment gaps and superseded blocks too, as it is simply the cursor.
uint32_t guest_arena_used(void) { return s_ar.cursor; }
const uint8_t *guest_arena_base(void) { return s_ar.state == 1 ? s_ar.bytes : nullptr; }
uint32_t guest_arena_row_count(void) { return row_count(); }

// Copies saved bytes to offset 0 and raises the cursor to their length.
static void restore_bytes(const uint8_t *bytes, uint32_t count)
{
    // The cursor is never lowered: with 4096 bytes in use and 1024 restored, only the first 1024
    // change and later blocks keep their place.
    if (count > GUEST_ARENA_BYTES) count = GUEST_ARENA_BYTES;
    if (!guest_arena_init()) return;
    memcpy(s_ar.bytes, bytes, count);
    if (s_ar.cursor < count) s_ar.cursor = count;
}

void guest_arena_restore_bytes(const uint8_t *bytes, uint32_t count)
{
    if (bytes && count) restore_bytes(bytes, count);
}

// The first check of a flagged block records its digest as the baseline; later checks compare
// against it. A changed block is reported once and then skipped.
void guest_arena_check_immutable(const char *place)
{
    if (s_ar.state != 1) return;
    for (uint32_t i = 0; i < row_count(); i++) {
        GuestArenaRow *r = row_at(i);
        if (!(r->flags & ARENA_FLAG_IMMUTABLE) || r->kind != ALLOC || r->superseded || r->digest_state == DIGEST_REPORTED)
            continue;
        const uint64_t d = fnv1a64(s_ar.bytes + r->offset, r->size);
        if (r->digest_state == DIGEST_NONE) {
            r->digest = d;
            r->digest_state = DIGEST_RECORDED;
        } else if (d != r->digest) {
            r->digest_state = DIGEST_REPORTED;
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "guest arena: %s call #%u is marked IMMUTABLE but its bytes changed (%u B @0x%08X, seen at %s) — the promise is broken; drop the flag or stop writing the block",
                         r->owner, r->call, r->size, GUEST_ARENA_BASE + r->offset, place ? place : "snapshot");
        }
    }
}

// ---- the savestate section ----

uint32_t arena_ledger_size(void)
{
    // A run that never used the arena writes no section, as before there were mods.
    if (row_count() == 0 && s_ar.cursor == 0) return 0;
    // Header, then the rows, then the bytes up to the cursor, in the order arena_ledger_write
    // emits them.
    return ARENA_HEADER_BYTES + ARENA_ROW_BYTES * row_count() + s_ar.cursor;
}

static void row_write(uint8_t *p, const GuestArenaRow *r)
{
    memcpy(p, r->owner, ARENA_OWNER_BYTES);
    // This order is the saved format; row_read must list the same fields in the same order.
    const uint32_t words[7] = {r->kind, r->call, r->size, r->align, r->flags, r->offset, r->superseded};
    for (int i = 0; i < 7; i++) wr32(p + ARENA_OWNER_BYTES + 4 * i, words[i]);
}

static GuestArenaRow row_read(const uint8_t *p)
{
    // Digest fields start at zero, so an adopted row gets a new baseline at the next immutability
    // check.
    GuestArenaRow r = {};
    memcpy(r.owner, p, ARENA_OWNER_BYTES);
    r.owner[ARENA_OWNER_BYTES - 1] = 0;
    uint32_t *words[7] = {&r.kind, &r.call, &r.size, &r.align, &r.flags, &r.offset, &r.superseded};
    for (int i = 0; i < 7; i++) *words[i] = le32(p + ARENA_OWNER_BYTES + 4 * i);
    return r;
}

// size must be the current arena_ledger_size(), so no grant may come between asking for the size
// and writing. Returns -1 on a mismatch and 0 otherwise, also for an empty section.
int arena_ledger_write(uint8_t *out, uint32_t size)
{
    if (!out || size != arena_ledger_size()) return -1;
    if (size == 0) return 0;
    wr32(out, ARENA_VERSION);
    wr32(out + 4, row_count());
    wr32(out + 8, s_ar.cursor);
    uint8_t *p = out + ARENA_HEADER_BYTES;
    for (uint32_t i = 0; i < row_count(); i++, p += ARENA_ROW_BYTES) row_write(p, row_at(i));
    if (s_ar.cursor) memcpy(p, s_ar.bytes, s_ar.cursor);
    return 0;
}

// The section's header when it is well formed: 1; 0 for none (too short); -1 malformed. The
// length test is done in 64 bits, so no row count can wrap it.
static int section_header(const uint8_t *in, uint32_t size, uint32_t *rows, uint32_t *used)
{
    if (!in || size < ARENA_HEADER_BYTES) return 0;
    *rows = le32(in + 4);
    *used = le32(in + 8);
    // Trailing bytes are accepted; only a section shorter than its own counts demand is malformed.
    if (le32(in) != ARENA_VERSION || *used > GUEST_ARENA_BYTES ||
        (uint64_t)size < ARENA_HEADER_BYTES + (uint64_t)ARENA_ROW_BYTES * *rows + *used)
        return -1;
    return 1;
}

// Compares the saved fields only; digests exist just in memory.
static int rows_equal(const GuestArenaRow &a, const GuestArenaRow &b)
{
    return a.kind == b.kind && a.call == b.call && a.size == b.size && a.align == b.align && a.flags == b.flags &&
           a.offset == b.offset && a.superseded == b.superseded && !memcmp(a.owner, b.owner, ARENA_OWNER_BYTES);
}

static void refuse_row(uint32_t i, const GuestArenaRow &saved, const GuestArenaRow &live)
{
    // The same owner's row was live when saved and has been superseded since, so the message can
    // name the reload as the cause.
    if (!strcmp(saved.owner, live.owner) && !saved.superseded && live.superseded) {
        const int handle = saved.kind == HANDLE;
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "arena ledger: mod \"%s\" %s #%u (%s 0x%08X) was superseded by a reload after this state was saved — REFUSING the load; load with the same mod config and version the state was saved under",
                     saved.owner, handle ? "handle" : "entry", saved.call, handle ? "stream" : "bytes @+",
                     handle ? saved.size : saved.offset);
        return;
    }
    tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                 "arena ledger: row #%u diverges (saved %s %s #%u %u/0x%08X vs live %s %s #%u %u/0x%08X) — REFUSING the load; load with the same mod config and version the state was saved under",
                 i, saved.owner, kind_text(saved.kind), saved.call, saved.size, saved.offset, live.owner,
                 kind_text(live.kind), live.call, live.size, live.offset);
}

// Returns 0 when the state may be loaded or has no section, and -1 to refuse.
int arena_ledger_load(const uint8_t *in, uint32_t size)
{
    uint32_t rows = 0, used = 0;
    const int h = section_header(in, size, &rows, &used);
    if (h == 0) return 0;
    if (h < 0) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "arena ledger: malformed section — REFUSING");
        return -1;
    }
    // Only rows present on both sides must agree. With 5 saved and 3 live, the first 3 are
    // compared and arena_ledger_apply adds the other 2; with 3 saved and 5 live, the extra live
    // rows stay.
    const uint32_t n = rows < row_count() ? rows : row_count();
    for (uint32_t i = 0; i < n; i++) {
        GuestArenaRow saved = row_read(in + ARENA_HEADER_BYTES + (size_t)ARENA_ROW_BYTES * i);
        // A copy, so that ending its owner text the way row_read does leaves the table untouched.
        GuestArenaRow live = *row_at(i);
        live.owner[ARENA_OWNER_BYTES - 1] = 0;
        if (!rows_equal(saved, live)) {
            refuse_row(i, saved, live);
            return -1;
        }
    }
    return 0;
}

// Checks only the header, so it relies on arena_ledger_load having accepted the same section
// first.
void arena_ledger_apply(const uint8_t *in, uint32_t size)
{
    uint32_t rows = 0, used = 0;
    if (section_header(in, size, &rows, &used) <= 0) return;
    tables();
    // Starts after the live rows. Adopted rows let a mod that makes those calls later replay them
    // and find its saved bytes.
    for (uint32_t i = row_count(); i < rows; i++) {
        GuestArenaRow *row = (GuestArenaRow *)mod_vec_push(&s_ar.rows);
        if (!row) {
            tindrel_logf(TD_LOG_ERROR, MODS_TAG, "arena ledger: row allocation failed at #%u — the rest of the saved rows are not adopted", i);
            break;
        }
        *row = row_read(in + ARENA_HEADER_BYTES + (size_t)ARENA_ROW_BYTES * i);
        if (row->kind == HANDLE && row->offset && row->offset <= HANDLE_LAST) {
            vstream_bind_handle(row->offset, row->size);
            // Moves the counter past adopted handles: after handle 5, the next new one tried is 6.
            if (s_ar.next_handle <= row->offset) s_ar.next_handle = row->offset + 1;
        }
    }
    // An arena never tried and with no saved bytes is not created just for a load.
    if (s_ar.state != 0 || used != 0)
        restore_bytes(in + ARENA_HEADER_BYTES + (size_t)ARENA_ROW_BYTES * rows, used);
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "arena ledger applied: %u entries, %u B restored, cursor %u/%u", row_count(), used,
                 s_ar.cursor, GUEST_ARENA_BYTES);
}

void guest_arena_reset(void)
{
    // The window goes before the memory, so it never refers to freed bytes.
    if (s_ar.state == 1) guest_window_remove(GUEST_ARENA_BASE);
    free(s_ar.bytes);
    if (s_ar.ready) {
        mod_vec_free(&s_ar.owners);
        mod_vec_free(&s_ar.rows);
    }
    s_ar = ArenaState{};
}
