// core/host/app/psxtrace_reader.cpp: the reference trace reader and verifier.
#include "core/host/app/psxtrace_reader.h"
#include "core/host/app/ref_schedule.h"
#include "core/host/app/state_registry.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/runtime/cd.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Checks a recorded reference trace against this run. psxtrace_open validates the header and the
// region table, loads the CD replay and schedule that go with the trace, and leaves the file at
// its first record. psxtrace_step then takes one record at a time from the current position, and
// psxtrace_verdict settles what can only be judged at the end. The state is held in
// PsxTraceReader, where index names the record the file position stands at. A failed comparison
// does not stop the reading: hard_fail notes it in the reader and the caller decides whether to go
// on.
static const char TAG[] = "psxtrace";
// Neither magic has a terminating zero, so they are compared with memcmp and an explicit length.
static const char MAGIC[8] = {'P', 'S', 'X', 'T', 'R', 'A', 'C', 'E'};
static const char RECORD_MAGIC[4] = {'F', 'R', 'M', 'R'};

const char *psxtrace_region_name(const PsxTraceReader *r, int32_t i)
{
    if (i < 0) return "<total>";
    if ((uint32_t)i >= r->region_count) return "?";
    return r->names[i];
}

// Size of one record, the stride for seeking and for counting records. With 10 regions it is 28 +
// 80 = 108 bytes; a RAM payload adds its 4-byte length and the 0x200000 bytes of the image.
static uint64_t record_bytes(const PsxTraceReader *r)
{
    uint64_t n = PSXTRACE_RECORD_FIXED + 8ull * r->region_count;
    if (r->flags & PSXTRACE_FLAG_RAM) n += 4 + PSXTRACE_RAM_BYTES;
    return n;
}

// The failure exit of psxtrace_open once the file is open. schedule_loaded is 0 before the CD
// replay and schedule are loaded and 1 after, when both must be reset as well. Pointers are
// cleared so that a later psxtrace_close does not release them twice. It returns -1 so the caller
// can return its result directly.
static int refuse(PsxTraceReader *r, int schedule_loaded)
{
    if (r->file) fclose(r->file);
    r->file = nullptr;
    free(r->ram);
    r->ram = nullptr;
    free(r->stamps);
    r->stamps = nullptr;
    if (schedule_loaded) {
        psxtrace_schedule_reset();
        cdrom_reset();
    }
    return -1;
}

// Reads the stamp of every record from the first on (no RAM payloads: fixed strides); the
// table holds as many records as the file does, whatever the header claims.
static int read_stamps(PsxTraceReader *r)
{
    const uint64_t stride = record_bytes(r);
    uint32_t cap = 0;
    uint8_t fixed[PSXTRACE_RECORD_FIXED];
    for (uint32_t k = 0; k < r->record_count; k++) {
        // A short record or a wrong magic ends the table without an error: stamp_count then covers
        // the good records before it, and psxtrace_step reports the bad one when the run gets
        // there.
        if (fseek(r->file, (long)(r->records_start + (int64_t)(k * stride)), SEEK_SET) != 0 ||
            fread(fixed, 1, sizeof fixed, r->file) != sizeof fixed ||
            memcmp(fixed, RECORD_MAGIC, 4) != 0)
            break;
        if (k == cap) {
            // Capacity goes 1024, 2048, 4096, so 3000 records take two regrowths. When realloc
            // fails the old block is still in r->stamps, and refuse frees it.
            const uint32_t grown = cap ? cap * 2 : 1024;
            uint32_t *p = (uint32_t *)realloc(r->stamps, (size_t)grown * sizeof *p);
            if (!p) {
                tindrel_logf(TD_LOG_ERROR, TAG, "%s: no memory for the stamps table", r->path);
                return -1;
            }
            r->stamps = p;
            cap = grown;
        }
        // Offsets in the fixed part: magic at 0, frame at 4, VBL stamp at 12, anchor address at
        // 16, total hash at 20. psxtrace_step and psxtrace_open use the same ones.
        r->stamps[k] = le32(fixed + 12);
        r->stamp_count = k + 1;
    }
    return 0;
}

// The header, names, table hash and build text are read strictly in file order, since each block
// starts where the one before it ended. Checks against the registered table come after that, and
// the stamps are read last because that needs a validated stride.
int psxtrace_open(PsxTraceReader *r, const char *path)
{
    *r = PsxTraceReader{};
    // Clearing the reader left 0 here, which would read as a burst opened at frame 0.
    for (int i = 0; i < PSXTRACE_MAX_REGIONS; i++) r->burst_first[i] = -1;
    r->hard_region = -1;
    r->heal_window = 600;
    // A result of 0 keeps the default of 600 ticks.
    const int64_t heal = env_switch_int(ENV_PSXTRACE_HEAL_WINDOW, 0);
    if (heal) r->heal_window = (uint32_t)heal;
    const char *policy = env_switch_text(ENV_PSXTRACE_VBL_POLICY);
    const int policy_exact = policy && !strcmp(policy, "exact");
    const int policy_log = policy && !strcmp(policy, "log");
    // An empty setting counts as unset. The file is not open yet, so a plain return is enough
    // here.
    if (policy && *policy && !policy_exact && !policy_log) {
        tindrel_logf(TD_LOG_ERROR, TAG, "TINDREL_PSXTRACE_VBL_POLICY=%s: wanted exact or log",
                     policy);
        return -1;
    }
    r->policy = policy_exact ? PSXTRACE_VBL_EXACT : PSXTRACE_VBL_LOG;
    snprintf(r->path, sizeof r->path, "%s", path);
    r->file = fopen(path, "rb");
    if (!r->file) {
        tindrel_logf(TD_LOG_ERROR, TAG, "open %s failed: %s", path, strerror(errno));
        return -1;
    }
    uint8_t h[PSXTRACE_HEADER_BYTES];
    const size_t got = fread(h, 1, sizeof h, r->file);
    if (got < 8 || memcmp(h, MAGIC, 8) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: bad magic", path);
        return refuse(r, 0);
    }
    if (got < sizeof h) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: short header", path);
        return refuse(r, 0);
    }
    r->version = le32(h + 8);
    r->frame_count = le32(h + 12);
    r->ram_size = le32(h + 16);
    r->flags = le32(h + 20);
    r->region_count = le32(h + 24);
    r->names_size = le32(h + 28);
    if (r->version != PSXTRACE_VERSION) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: unsupported version %u (wanted %u — rebuild trace)",
                     path, r->version, (unsigned)PSXTRACE_VERSION);
        return refuse(r, 0);
    }
    if (r->ram_size != PSXTRACE_RAM_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: unexpected ram_size 0x%x", path, r->ram_size);
        return refuse(r, 0);
    }
    if (r->region_count == 0) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: region_count 0 — a trace over no regions verifies nothing", path);
        return refuse(r, 0);
    }
    if (r->region_count > PSXTRACE_MAX_REGIONS) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: region_count %u > max %u", path, r->region_count,
                     (unsigned)PSXTRACE_MAX_REGIONS);
        return refuse(r, 0);
    }
    if (r->flags & ~PSXTRACE_FLAGS_KNOWN) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: header flags 0x%x carry bits this reader does not know (0x%x); its "
                     "header blocks would misalign the records",
                     path, r->flags, r->flags & ~PSXTRACE_FLAGS_KNOWN);
        return refuse(r, 0);
    }
    // The names blob: read in pieces, so a huge size claim allocates nothing.
    uint32_t left = r->names_size, region = 0;
    // Each name is a length byte followed by that many characters, without a terminator. The names
    // "cam" and "player" take 4 + 7 = 11 bytes, and left runs 11, 10, 7, 6, 0.
    while (left > 0) {
        int len = fgetc(r->file);
        if (len == EOF) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: truncated names blob", path);
            return refuse(r, 0);
        }
        left--;
        if (len > PSXTRACE_NAME_BYTES - 1) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: region %u name is %u bytes, max %u", path, region,
                         (unsigned)len, (unsigned)(PSXTRACE_NAME_BYTES - 1));
            return refuse(r, 0);
        }
        // The name must fit in what remains of the blob, and a slot must remain for it: the second
        // test keeps a blob with more names than region_count from writing past the counted
        // regions.
        if ((uint32_t)len > left || region >= r->region_count) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: truncated names blob", path);
            return refuse(r, 0);
        }
        if (fread(r->names[region], 1, (size_t)len, r->file) != (size_t)len) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: truncated names blob", path);
            return refuse(r, 0);
        }
        r->names[region][len] = 0;
        left -= (uint32_t)len;
        region++;
    }
    // A blob of size 0 is let through with all names empty; the comparison with the registered
    // names below then decides. A blob that has bytes must name all the regions.
    if (r->names_size && region < r->region_count) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: truncated names blob", path);
        return refuse(r, 0);
    }
    if (r->flags & PSXTRACE_FLAG_TABLE_HASH) {
        uint8_t b[8];
        if (fread(b, 1, 8, r->file) != 8) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: truncated table-hash block", path);
            return refuse(r, 0);
        }
        r->table_hash = le64(b);
    }
    snprintf(r->build, sizeof r->build, "-");
    if (r->flags & PSXTRACE_FLAG_BUILD) {
        const int n = fgetc(r->file);
        char text[256];
        // The length is one byte, at most 255, so it fits text. All of it must be consumed even
        // though only 63 characters are kept, or the records would start at the wrong offset.
        if (n == EOF || fread(text, 1, (size_t)n, r->file) != (size_t)n) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: truncated scm-hash block", path);
            return refuse(r, 0);
        }
        const size_t keep = n < 63 ? (size_t)n : 63;
        memcpy(r->build, text, keep);
        r->build[keep] = 0;
    }
    r->records_start = ftell(r->file);
    // The records the file holds, whatever the header claims.
    if (fseek(r->file, 0, SEEK_END) == 0) {
        const long end = ftell(r->file);
        // The division drops a partly written last record: 1000 bytes of 108-byte records give 9.
        // The smaller of this and frame_count becomes record_count, so a header claiming 20 still
        // gives 9, and one claiming 5 gives 5. It bounds the stamp table and psxtrace_skip_to;
        // psxtrace_step reads on until the file ends.
        const uint64_t held = end > r->records_start
                                  ? (uint64_t)(end - r->records_start) / record_bytes(r)
                                  : 0;
        r->record_count = held < r->frame_count ? (uint32_t)held : r->frame_count;
    }
    // Undoes the seek to the end, and also catches a failed ftell, which leaves records_start at
    // -1.
    if (r->records_start < 0 || fseek(r->file, r->records_start, SEEK_SET) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot seek to the first record", path);
        return refuse(r, 0);
    }
    r->has_vbl = (r->flags & PSXTRACE_FLAG_VBL) != 0;

    // From here on a failure must pass 1 to refuse, because the CD replay and the schedule may
    // hold state from this trace.
    cdrom_replay_open(path);
    const int scheduled = psxtrace_load_schedule(path);
    // A loaded schedule makes the VBL check strict by default when the trace has stamps; only an
    // explicit "log" keeps it to counting.
    if (scheduled && r->has_vbl && !policy_log) r->policy = PSXTRACE_VBL_EXACT;
    if (r->policy == PSXTRACE_VBL_EXACT && !r->has_vbl) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: TINDREL_PSXTRACE_VBL_POLICY=exact but the trace carries no VBL stamps "
                     "— recapture",
                     path);
        return refuse(r, 1);
    }
    // The bit is among the known flags, so the flag check above lets it pass and it is refused
    // here.
    if (r->flags & PSXTRACE_FLAG_ZSTD) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: zstd RAM payloads not yet supported in C reader",
                     path);
        return refuse(r, 1);
    }
    if (r->flags & PSXTRACE_FLAG_RAM) {
        r->ram = (uint8_t *)malloc(PSXTRACE_RAM_BYTES);
        if (!r->ram) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: no memory for the RAM buffer", path);
            return refuse(r, 1);
        }
    }
    // Count, names and layout hash must all agree, because psxtrace_step pairs region i of the
    // trace with row i of the registry by position alone. Going from count to names to hash gives
    // the most specific message for a difference.
    const size_t rows = host_state_registry_count();
    if (rows != r->region_count) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: trace region_count=%u but tindrel has %zu — manifest mismatch (rebuild "
                     "trace from same manifest)",
                     path, r->region_count, rows);
        return refuse(r, 1);
    }
    const StateRegion *reg = host_state_registry_rows();
    for (uint32_t i = 0; i < r->region_count; i++) {
        const char *mine = reg[i].name ? reg[i].name : "";
        if (strcmp(mine, r->names[i]) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: region %u is \"%s\" in the trace but \"%s\" in the registered "
                         "table — manifest differs from capture",
                         path, i, r->names[i], mine);
            return refuse(r, 1);
        }
    }
    if (!(r->flags & PSXTRACE_FLAG_TABLE_HASH)) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: no table-hash block (captured before the module read its table from "
                     "the manifest) — recapture",
                     path);
        return refuse(r, 1);
    }
    const uint64_t layout = host_state_registry_layout_hash();
    if (r->table_hash != layout) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: table hash 0x%016llx but the registered table is 0x%016llx — manifest "
                     "differs from capture",
                     path, (unsigned long long)r->table_hash, (unsigned long long)layout);
        return refuse(r, 1);
    }
    uint8_t first[PSXTRACE_RECORD_FIXED];
    // A trace without a readable first record leaves anchor_pc at 0, and the caller must then get
    // the address from elsewhere.
    if (fread(first, 1, sizeof first, r->file) == sizeof first && !memcmp(first, RECORD_MAGIC, 4))
        r->anchor_pc = le32(first + 16);
    // Traces with RAM payloads get no stamp table; psxtrace_skip_to, which uses it, refuses them
    // too.
    if (r->has_vbl && !(r->flags & PSXTRACE_FLAG_RAM)) {
        if (read_stamps(r) != 0) return refuse(r, 1);
        psxtrace_set_anchor_stamps(r->stamps, r->stamp_count);
    }
    // psxtrace_step reads from the current position, so the reads above must be undone before
    // returning.
    if (fseek(r->file, r->records_start, SEEK_SET) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot seek back to the first record", path);
        return refuse(r, 1);
    }
    tindrel_logf(TD_LOG_INFO, TAG,
                 "opened %s: v%u frames=%u regions=%u flags=0x%x has_ram=%d anchor_pc=0x%08X "
                 "table=0x%016llx build=%s",
                 path, r->version, r->frame_count, r->region_count, r->flags,
                 (r->flags & PSXTRACE_FLAG_RAM) ? 1 : 0, r->anchor_pc,
                 (unsigned long long)r->table_hash, r->build);
    return 0;
}

// Only the first failure is kept. Later ones are usually its consequences, and the verdict reports
// this one.
static void hard_fail(PsxTraceReader *r, const char *reason, uint32_t frame, int32_t region,
                      uint64_t oracle, uint64_t td)
{
    if (r->hard_failed) return;
    r->hard_failed = 1;
    r->hard_reason = reason;
    r->hard_frame = frame;
    r->hard_region = region;
    r->hard_oracle = oracle;
    r->hard_td = td;
}

// Histogram slot of a VBL delta: -3 goes to 0, 5 to 5, and 40 to 16, the last slot, which collects
// everything from 16 up.
static uint32_t bucket(int64_t d) { return d < 0 ? 0 : d >= 16 ? 16 : (uint32_t)d; }

// Compares how many VBLs passed since the previous record on each side, not the absolute counts,
// which need not start alike. Stamps 100 then 102 match a local count of 5000 then 5002. The first
// record only sets the baseline.
static void vbl_check(PsxTraceReader *r, uint32_t stamp)
{
    const uint32_t now = tindrel_vbl.load(std::memory_order_relaxed);
    if (r->index > 0) {
        const int64_t ref = (int64_t)stamp - r->prev_stamp;
        const int64_t td = (int64_t)now - r->prev_vbl;
        r->hist_ref[bucket(ref)]++;
        r->hist_td[bucket(td)]++;
        const int scheduled = psxtrace_schedule_active();
        if (scheduled) {
            // drift is how many VBLs tindrel is behind the reference, and drift_run how many
            // records in a row it has been nonzero. A reference delta of 3 against 2 gives drift
            // 1, run 1; a following 2 against 3 brings both back to 0.
            r->drift += ref - td;
            r->drift_run = r->drift ? r->drift_run + 1 : 0;
        }
        if (ref != td) {
            if (scheduled && r->drift > 0) r->fell_behind++;
            // Under a schedule a mismatch passes if it brings the drift back to 0, or if tindrel
            // is behind for no more than two records. Being ahead (drift below 0) is not
            // tolerated, and without a schedule no mismatch is.
            const int tolerated =
                scheduled && (r->drift == 0 || (r->drift > 0 && r->drift_run <= 2));
            // Tolerated mismatches are counted and remembered too; the tolerance only decides
            // about the hard failure.
            r->vbl_mismatches++;
            if (!r->has_vbl_mismatch) {
                r->has_vbl_mismatch = 1;
                r->vbl_mismatch_record = r->index;
                r->vbl_mismatch_ref = ref;
                r->vbl_mismatch_td = td;
            }
            if (!tolerated && r->policy == PSXTRACE_VBL_EXACT && !r->hard_failed) {
                tindrel_logf(TD_LOG_ERROR, TAG, "record %u: VBL delta %lld on the reference, %lld in tindrel",
                             r->index, (long long)ref, (long long)td);
                // The frame passed here is the record index, whereas the failures raised in
                // psxtrace_step pass the trace's own frame number.
                hard_fail(r, "vbl-delta", r->index, -1, 0, 0);
            }
        }
    }
    r->prev_stamp = stamp;
    r->prev_vbl = now;
}

// TINDREL_PSXTRACE_POKE, read once: a byte of guest RAM set at the record of that frame.
static void poke_step(PsxTraceReader *r, uint32_t frame)
{
    if (!r->poke_read) {
        r->poke_read = 1;
        const char *poke = env_switch_text(ENV_PSXTRACE_POKE);
        int addr = 0;
        unsigned at = 0;
        // The setting is address:value:frame, and %i accepts hex with 0x as well as decimal, as in
        // "0x80012345:0xFF:120". Unless all three parts parse, the poke stays off.
        if (poke && sscanf(poke, "%i:%i:%u", &addr, &r->poke_value, &at) == 3) {
            r->poke_on = 1;
            r->poke_addr = (uint32_t)addr;
            r->poke_frame = at;
        }
    }
    if (!r->poke_on || frame != r->poke_frame) return;
    // The mask keeps the low 21 bits, which works because the RAM size is a power of two:
    // 0x80012345 becomes offset 0x12345.
    uint8_t *b = psx_ram_base() + (r->poke_addr & (PSXTRACE_RAM_BYTES - 1));
    tindrel_logf(TD_LOG_INFO, TAG, "poke: frame=%u 0x%08X: 0x%02X -> 0x%02X", frame, r->poke_addr,
                 *b, (unsigned)r->poke_value & 0xFFu);
    *b = (uint8_t)r->poke_value;
}

// The setting is frame:path. The path ends at the first white space or after 511 characters, and
// the dump is written only at a record whose frame matches exactly.
static void ram_dump_step(uint32_t frame)
{
    const char *setting = env_switch_text(ENV_PSXTRACE_RAM_DUMP);
    unsigned at = 0;
    char path[512];
    if (!setting || sscanf(setting, "%u:%511s", &at, path) != 2 || frame != at) return;
    FILE *f = fopen(path, "wb");
    if (f) {
        fwrite(psx_ram_base(), 1, PSXTRACE_RAM_BYTES, f);
        fclose(f);
    }
    tindrel_logf(TD_LOG_INFO, TAG, "ram dump: frame=%u -> %s%s", frame, path,
                 f ? "" : " (open failed)");
}

// Reads the whole record before judging it, so the file stands at the next one whenever 1 is
// returned. A 1 says nothing about equality; the caller looks at hard_failed for that.
int psxtrace_step(PsxTraceReader *r)
{
    if (!r->file) return -1;
    uint8_t fixed[PSXTRACE_RECORD_FIXED];
    // The magic is read on its own to tell a clean end from a cut record: no bytes at the end of
    // the file give 0, one to three bytes give -1.
    const size_t got = fread(fixed, 1, 4, r->file);
    if (got == 0 && feof(r->file)) {
        r->reached_eof = 1;
        return 0;
    }
    if (got != 4 || memcmp(fixed, RECORD_MAGIC, 4) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "record %u: bad magic 0x%08x (expected 'FRMR')", r->index,
                     got == 4 ? le32(fixed) : 0u);
        return -1;
    }
    if (fread(fixed + 4, 1, sizeof fixed - 4, r->file) != sizeof fixed - 4) {
        tindrel_logf(TD_LOG_ERROR, TAG, "record %u: short fixed header", r->index);
        return -1;
    }
    const uint32_t frame = le32(fixed + 4), stamp = le32(fixed + 12);
    const uint64_t total = le64(fixed + 20);
    uint64_t oracle[PSXTRACE_MAX_REGIONS];
    for (uint32_t i = 0; i < r->region_count; i++) {
        uint8_t b[8];
        if (fread(b, 1, 8, r->file) != 8) {
            tindrel_logf(TD_LOG_ERROR, TAG, "record %u: short hash array at r=%u", r->index, i);
            return -1;
        }
        oracle[i] = le64(b);
        // Counts how often the reference hash itself changed. The first record has nothing to be
        // compared with, so a region that stays constant keeps 0.
        if (r->index > 0 && oracle[i] != r->prev_hash[i]) r->changes[i]++;
        r->prev_hash[i] = oracle[i];
    }
    // The payload has to be consumed even when nobody looks at it, or the next read would not find
    // a record magic.
    if (r->flags & PSXTRACE_FLAG_RAM) {
        uint8_t b[4];
        if (fread(b, 1, 4, r->file) != 4 || le32(b) != PSXTRACE_RAM_BYTES) {
            tindrel_logf(TD_LOG_ERROR, TAG, "record %u: ram-payload-len %u != %u (zstd unsupported)",
                         r->index, le32(b), (unsigned)PSXTRACE_RAM_BYTES);
            return -1;
        }
        if (fread(r->ram, 1, PSXTRACE_RAM_BYTES, r->file) != PSXTRACE_RAM_BYTES) {
            tindrel_logf(TD_LOG_ERROR, TAG, "record %u: short ram payload", r->index);
            return -1;
        }
    }
    // Runs before the load-window return below, so the previous stamp and count stay current
    // inside a window and the first delta after it does not span the whole window.
    if (r->has_vbl) vbl_check(r, stamp);
    // The poke comes before hashing, so the change already shows in this record's comparison.
    poke_step(r, frame);
    const char *failure = nullptr;
    if (psxtrace_schedule_failure(&failure) && !r->hard_failed) {
        tindrel_logf(TD_LOG_ERROR, TAG, "record %u: schedule failed: %s", r->index, failure);
        hard_fail(r, "schedule", frame, -1, 0, 0);
    }
    // Inside a load window the hashes are not compared. The record still counts as stepped, and
    // open bursts stay open without being checked for healing.
    if (psxtrace_in_load_window()) {
        r->window_passed++;
        r->stepped++;
        r->index++;
        return 1;
    }
    ram_dump_step(frame);
    uint64_t mine[PSXTRACE_MAX_REGIONS] = {};
    const size_t rows = host_state_registry_count();
    const StateRegion *reg = host_state_registry_rows();
    // The per-region array has room for 128 hashes, so it is handed over only when the registry's
    // rows fit.
    const uint64_t my_total = host_gameplay_hash(rows <= PSXTRACE_MAX_REGIONS ? mine : nullptr);
    const int dump = env_switch_on(ENV_PSXTRACE_DUMP);
    int any = 0;
    for (uint32_t i = 0; i < r->region_count; i++) {
        const StateRegion *row = i < rows ? &reg[i] : nullptr;
        // Three kinds of region follow: neutral ones may differ for any length of time, CD
        // transients may differ but must heal, and the rest fail at the first difference. Neutral
        // wins when a row is marked as both.
        const bool neutral = row && (row->gameplay_neutral || row->host_precision);
        const bool transient = row && row->cd_transient && !neutral;
        const bool equal = oracle[i] == mine[i];
        if (neutral || transient) {
            // A burst runs from the first differing record to the next equal one. Differences at
            // ticks 100 to 102 and equality at 103 log "100..102" with length 3.
            if (equal && r->burst_first[i] >= 0) {
                const long long first = r->burst_first[i];
                if (neutral) {
                    r->neutral_bursts++;
                    tindrel_logf(TD_LOG_INFO, TAG, "%s burst: region=%u (%s) ticks %lld..%u (len=%lld)",
                                 row->host_precision ? "host_precision" : "gameplay_neutral", i,
                                 r->names[i], first, frame - 1, (long long)frame - first);
                } else {
                    r->transients_absorbed++;
                    tindrel_logf(TD_LOG_INFO, TAG,
                                 "CD-load transient absorbed: region=%u (%s) ticks %lld..%u "
                                 "(len=%lld, window=%u)",
                                 i, r->names[i], first, frame - 1, (long long)frame - first,
                                 r->heal_window);
                }
                r->burst_first[i] = -1;
            } else if (!equal && r->burst_first[i] < 0) {
                r->burst_first[i] = frame;
            } else if (!equal && transient && (int64_t)frame - r->burst_first[i] > r->heal_window) {
                hard_fail(r, "unhealed", frame, (int32_t)i, oracle[i], mine[i]);
            }
        } else if (!equal) {
            hard_fail(r, "non-transient", frame, (int32_t)i, oracle[i], mine[i]);
        }
        if (equal) continue;
        any = 1;
        // Counted for tolerated regions as well, since the ratchet in psxtrace_verdict limits how
        // many records a region may differ on.
        r->mismatches++;
        r->diverged[i]++;
        if (dump)
            tindrel_logf(TD_LOG_INFO, TAG, "frame=%u region=%u (%s) td=0x%016llx oracle=0x%016llx",
                         frame, i, r->names[i], (unsigned long long)mine[i],
                         (unsigned long long)oracle[i]);
        if (!r->has_div) {
            r->has_div = 1;
            r->div_frame = frame;
            r->div_region = (int32_t)i;
            r->div_oracle = oracle[i];
            r->div_td = mine[i];
        }
        // Kept apart from the first divergence of any kind, which may be in a neutral region. CD
        // transients do count here.
        if (!neutral && !r->has_non_neutral) {
            r->has_non_neutral = 1;
            r->non_neutral_frame = frame;
            r->non_neutral_region = (int32_t)i;
        }
    }
    // When all regions agree, a different total is a failure of its own. If a region differs, the
    // rules above have already decided and the total is not consulted.
    if (!any && total != my_total) {
        if (!r->has_div) {
            r->has_div = 1;
            r->div_frame = frame;
            r->div_region = -1;
            r->div_oracle = total;
            r->div_td = my_total;
        }
        hard_fail(r, "total-only", frame, -1, total, my_total);
    }
    r->stepped++;
    r->index++;
    return 1;
}

// Moves forward only: a k at or below the current index changes nothing and returns 0. It also
// stops at record_count, so 0 does not promise that record k was reached.
int psxtrace_skip_to(PsxTraceReader *r, uint32_t k)
{
    if (!r->file || (r->flags & PSXTRACE_FLAG_RAM)) return -1;
    const long stride = (long)record_bytes(r);
    while (r->index < k && r->index < r->record_count) {
        // The relative seek depends on the file standing at the start of record index, as
        // psxtrace_step and this loop leave it.
        if (fseek(r->file, stride, SEEK_CUR) != 0) return -1;
        // Makes the next reference delta start at the last skipped record instead of the last
        // compared one.
        if (r->index < r->stamp_count) r->prev_stamp = r->stamps[r->index];
        r->skipped++;
        r->index++;
    }
    return 0;
}

// Call it before reading hard_failed for the final result: ratchets and unhealed bursts can still
// turn a pass into a failure here.
void psxtrace_verdict(PsxTraceReader *r)
{
    const StateRegion *reg = host_state_registry_rows();
    const size_t rows = host_state_registry_count();
    // Measured against the header's frame_count. A file with fewer records than claimed counts as
    // finished only after a step has met its end.
    const bool at_end = r->index >= r->frame_count || r->reached_eof;
    if (at_end) {
        for (uint32_t i = 0; i < r->region_count && i < rows; i++) {
            const int32_t b = reg[i].ratchet;
            // A negative ratchet means no limit. With a baseline of 3, three diverging records
            // pass and a fourth fails. An early stop skips this check.
            if (b < 0 || r->diverged[i] <= (uint64_t)b) continue;
            tindrel_logf(TD_LOG_ERROR, TAG, "ratchet: region=%u (%s) diverged on %llu records, baseline %d",
                         i, r->names[i], (unsigned long long)r->diverged[i], b);
            hard_fail(r, "ratchet", r->frame_count, (int32_t)i, 0, 0);
        }
    }
    for (uint32_t i = 0; i < r->region_count; i++) {
        // A burst still open here is harmless in a neutral region and undecided if the run stopped
        // early. After a complete trace it means a CD transient that did not heal, which fails
        // with the tick where it opened.
        if (r->burst_first[i] < 0) continue;
        const StateRegion *row = i < rows ? &reg[i] : nullptr;
        const long long first = r->burst_first[i];
        if (row && (row->gameplay_neutral || row->host_precision)) {
            tindrel_logf(TD_LOG_INFO, TAG, "%s region=%u (%s) diverging at EOF (burst opened tick %lld)",
                         row->host_precision ? "host_precision" : "gameplay_neutral", i,
                         r->names[i], first);
        } else if (!at_end) {
            tindrel_logf(TD_LOG_INFO, TAG,
                         "run ended early (%u/%u records) with region=%u (%s) mid-transient "
                         "(opened tick %lld) — unverified, not a failure",
                         r->index, r->frame_count, i, r->names[i], first);
        } else {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "CD-load transient in region=%u (%s) opened at tick %lld never "
                         "re-converged before EOF",
                         i, r->names[i], first);
            hard_fail(r, "unhealed-eof", (uint32_t)first, (int32_t)i, 0, 0);
        }
    }
    if (psxtrace_schedule_active()) psxtrace_schedule_report();
    cdrom_replay_summary();
    if (r->hard_failed)
        tindrel_logf(TD_LOG_INFO, TAG, "  hard fail: %s at frame=%u region=%d (%s)",
                     r->hard_reason ? r->hard_reason : "?", r->hard_frame, r->hard_region,
                     psxtrace_region_name(r, r->hard_region));
    // PASS means that no hard failure was noted; healed transients and neutral differences may
    // still have been counted.
    tindrel_logf(TD_LOG_INFO, TAG,
                 "verdict: %s (hard_failed=%d, CD-load transients absorbed=%llu, heal_window=%u "
                 "ticks, neutral bursts=%llu)",
                 r->hard_failed ? "FAIL" : "PASS", r->hard_failed,
                 (unsigned long long)r->transients_absorbed, r->heal_window,
                 (unsigned long long)r->neutral_bursts);
}

// Can be called again without harm, since the pointers are cleared. The counters stay readable,
// and the loaded schedule is left alone.
void psxtrace_close(PsxTraceReader *r)
{
    if (r->file) fclose(r->file);
    r->file = nullptr;
    free(r->stamps);
    r->stamps = nullptr;
    r->stamp_count = 0;
    free(r->ram);
    r->ram = nullptr;
}
