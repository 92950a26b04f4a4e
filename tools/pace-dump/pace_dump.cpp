// tools/pace-dump/pace_dump.cpp: reads a pace log from memory and prints it. The header's
// sizes are checked against the file before anything is printed.
#include "tools/pace-dump/pace_dump.h"
#include "core/host/base/pace.h"
#include <cinttypes>
#include <cstring>

// Prints a pace log held in memory as text, in one pass from front to back. pace_dump_format
// checks the header, prints it and the escaped environment text, then hands each whole record to
// print_record and ends with the totals. print_record uses the record's kind byte as the index
// into KINDS, so the rows must stay in the order of the kind numbers. A null label drops its field
// from the line, whatever the record holds there. Both functions share the counts array, whose
// slot 0 collects the unknown kinds.
struct KindRow {
    const char *name;
    const char *sub, *u16, *u32;   // labels; null when the kind leaves the field 0
    const char *f[6];
};

// Field labels per kind, from the record table in core/host/base/pace.h.
static const KindRow KINDS[PACE_REC_KIND_COUNT] = {
    {nullptr, nullptr, nullptr, nullptr, {}},
    {"vbl", "flags", "pad_reads", "vbl", {"deadline", "latch", "start", "fiber_return", "sample", "buttons"}},
    {"present", "category", nullptr, "seq", {"stall0", "stall1", "stall2", "stall3", "alpha_e6", "interpolated"}},
    {"skip", "category", "reason", nullptr, {"value0", "value1"}},
    {"slip", "render", nullptr, nullptr, {"periods", "behind"}},
    {"input-edge", "second_word", "changed", nullptr, {"buttons", nullptr, nullptr, nullptr, "seq"}},
    {"pacing-mode", "unpaced", "reason", nullptr, {}},
    {"clock-sync", nullptr, nullptr, nullptr, {"pacer", "wall"}},
    {"sleep", nullptr, nullptr, nullptr, {"target", "oversleep", "entry_late"}},
    {"scene-timing", "category", nullptr, nullptr, {"start", "duration", "hook"}},
    {"pad-read", "outside", "index", "vbl", {"vbl_start", "latch"}},
    {"flip", nullptr, nullptr, "id_low", {"present_id", "waited"}},
    {"disc-wait", nullptr, nullptr, nullptr, {"waited", "end_offset"}},
    {"pump", "sub", nullptr, "count", {"start", "parked", "events", "input", "rest"}},
};

// Copied with memcpy because p need not be aligned; the bytes are taken in the host's order.
static uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static uint64_t rd64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Returns -1 so that a check can report and leave in one statement. err may be null or of size 0,
// and a long reason is cut to fit.
static int fail(char *err, size_t err_size, const char *why)
{
    if (err && err_size) snprintf(err, err_size, "%s", why);
    return -1;
}

// r must point at a whole record: kind at byte 0, sub at 1, u16 at 2, u32 at 4, time at 8, then
// six 64-bit fields from byte 16 to 63.
static void print_record(FILE *out, uint64_t index, const uint8_t *r, uint64_t counts[])
{
    const uint8_t kind = r[0], sub = r[1];
    uint16_t u16;
    memcpy(&u16, r + 2, 2);
    const uint32_t u32 = rd32(r + 4);
    const int64_t time = (int64_t)rd64(r + 8);
    const bool known = kind >= 1 && kind < PACE_REC_KIND_COUNT;
    // Kind 0 is not a known kind, so its slot is free to count all unknown ones.
    counts[known ? kind : 0]++;
    // An unknown kind has no labels, so all its fields are printed raw and nothing is lost.
    if (!known) {
        fprintf(out, "%" PRIu64 " kind-%u sub=%u u16=%u u32=%u t=%" PRId64, index, kind, sub, u16,
                u32, time);
        for (int i = 0; i < 6; i++) fprintf(out, " f%d=%" PRId64, i, (int64_t)rd64(r + 16 + 8 * i));
        fputc('\n', out);
        return;
    }
    const KindRow &k = KINDS[kind];
    // The pump's window summary carries other fields than a long iteration.
    static const char *const PUMP_SUMMARY[6] = {"window_start", "active_sum", "active_max",
                                                "events_max", "long", "parked_sum"};
    // The flag is tested only for the pump kind, as other kinds use sub for values of their own.
    const bool summary = kind == PACE_REC_PUMP && (sub & PACE_PUMP_SUMMARY);
    fprintf(out, "%" PRIu64 " %s%s t=%" PRId64, index, k.name, summary ? "-summary" : "", time);
    if (k.sub) fprintf(out, " %s=%u", k.sub, sub);
    if (k.u16) fprintf(out, " %s=%u", k.u16, u16);
    if (k.u32) fprintf(out, " %s=%u", k.u32, u32);
    for (int i = 0; i < 6; i++) {
        const char *label = summary ? PUMP_SUMMARY[i] : k.f[i];
        // Gaps are allowed: an input-edge record prints f[0] as buttons and f[4] as seq and passes
        // over the three between.
        if (label) fprintf(out, " %s=%" PRId64, label, (int64_t)rd64(r + 16 + 8 * i));
    }
    fputc('\n', out);
}

int pace_dump_format(const uint8_t *data, size_t size, FILE *out, char *err, size_t err_size)
{
    // Must come first: the reads below use fixed offsets in the header, and size -
    // PACE_HEADER_BYTES would wrap for a shorter file.
    if (!data || size < PACE_HEADER_BYTES) return fail(err, err_size, "shorter than the 64-byte header");
    if (memcmp(data, "TDPL", 4) != 0) return fail(err, err_size, "no \"TDPL\" magic");
    const uint32_t version = rd32(data + 4), first = rd32(data + 8), record = rd32(data + 12);
    const uint64_t env_bytes = rd64(data + 16);
    if (version != PACE_LOG_VERSION) return fail(err, err_size, "not version 2");
    if (record != PACE_RECORD_BYTES) return fail(err, err_size, "record size is not 64");
    // Subtracting from size avoids the overflow that adding to a huge env_bytes could cause. With
    // 100 bytes of text the first record must be at 164. Passing this also guarantees that first
    // is not past the end.
    if (env_bytes > size - PACE_HEADER_BYTES || first != PACE_HEADER_BYTES + env_bytes)
        return fail(err, err_size, "environment length does not match the first record's offset");
    fprintf(out, "magic=TDPL version=%u first_record=%u record_bytes=%u env_bytes=%" PRIu64 "\n",
            version, first, record, env_bytes);
    fprintf(out, "wall_ns=%" PRId64 " pacer_ns=%" PRId64 " vbl_rate=%" PRIu64 "/%" PRIu64
                 " vbls_per_tick=%" PRIu64 "\n",
            (int64_t)rd64(data + 24), (int64_t)rd64(data + 32), rd64(data + 40), rd64(data + 48),
            rd64(data + 56));
    fprintf(out, "environment:\n");
    // The text comes from the log, not from us: a terminal's control sequences in it would act
    // on the reader's terminal. Lines and tabs stay; every other byte outside printable ASCII,
    // and the backslash, is written as an escape.
    for (uint64_t i = 0; i < env_bytes; i++) {
        // Unsigned, so a byte from 0x80 up fails the printable test and comes out as two hex
        // digits; an escape character prints as \x1b.
        const uint8_t c = data[PACE_HEADER_BYTES + i];
        if (c == '\\') fputs("\\\\", out);
        else if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) fputc(c, out);
        else fprintf(out, "\\x%02x", c);
    }
    // Ends an unfinished last line so that the next heading starts on its own line.
    if (env_bytes && data[PACE_HEADER_BYTES + env_bytes - 1] != '\n') fputc('\n', out);
    fprintf(out, "records:\n");
    uint64_t counts[PACE_REC_KIND_COUNT] = {};
    size_t at = first;
    uint64_t index = 0;
    // size - at cannot wrap, because at moves on only when a whole record is left. With 130 bytes
    // of records it prints two and stops with 2 left.
    for (; size - at >= PACE_RECORD_BYTES; at += PACE_RECORD_BYTES) print_record(out, index++, data + at, counts);
    fprintf(out, "counts:");
    for (int k = 1; k < PACE_REC_KIND_COUNT; k++)
        if (counts[k]) fprintf(out, " %s=%" PRIu64, KINDS[k].name, counts[k]);
    if (counts[0]) fprintf(out, " unknown=%" PRIu64, counts[0]);
    fprintf(out, " total=%" PRIu64 "\n", index);
    // Checked after the totals, so a log cut short still shows its whole records and counts. index
    // is then the number of the incomplete record, counted from 0.
    if (at != size) {
        if (err && err_size)
            snprintf(err, err_size, "the file ends inside record %" PRIu64 " (%zu byte(s) left)",
                     index, size - at);
        return -1;
    }
    return 0;
}
