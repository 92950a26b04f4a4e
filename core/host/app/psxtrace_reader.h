// core/host/app/psxtrace_reader.h: the reference trace reader and verifier: a "PSXTRACE"
// file of per-record region hashes (and optionally guest RAM and VBL stamps), stepped one
// record per anchor hit and compared with this run's gameplay hash per region, with the
// registry's tolerances, the VBL-delta check and the verdict. Simulation thread only.
#pragma once
#include <cstdint>
#include <cstdio>

enum {
    PSXTRACE_VERSION = 2,
    PSXTRACE_RAM_BYTES = 0x200000,
    PSXTRACE_MAX_REGIONS = 128,
    PSXTRACE_NAME_BYTES = 64,
    PSXTRACE_HEADER_BYTES = 36,
    PSXTRACE_RECORD_FIXED = 28,
    PSXTRACE_VBL_BUCKETS = 17,
};
enum : uint32_t {
    PSXTRACE_FLAG_ZSTD = 1u << 0,
    PSXTRACE_FLAG_RAM = 1u << 1,
    PSXTRACE_FLAG_TABLE_HASH = 1u << 2,
    PSXTRACE_FLAG_BUILD = 1u << 3,
    PSXTRACE_FLAG_VBL = 1u << 4,
    PSXTRACE_FLAGS_KNOWN = 0x1Fu,
};
enum PsxtraceVblPolicy { PSXTRACE_VBL_LOG = 0, PSXTRACE_VBL_EXACT = 1 };

struct PsxTraceReader {
    FILE *file;
    char path[512];
    uint32_t version, frame_count, ram_size, flags, region_count, names_size;
    char names[PSXTRACE_MAX_REGIONS][PSXTRACE_NAME_BYTES];
    uint32_t anchor_pc;
    uint64_t table_hash;
    char build[64];
    uint8_t *ram;
    long records_start;
    uint32_t record_count; // records the file holds
    uint32_t index;        // the next record

    int policy, has_vbl;
    uint32_t prev_stamp, prev_vbl;
    uint32_t *stamps;
    uint32_t stamp_count;

    uint64_t prev_hash[PSXTRACE_MAX_REGIONS];
    uint64_t changes[PSXTRACE_MAX_REGIONS];
    int64_t burst_first[PSXTRACE_MAX_REGIONS]; // -1: none open
    uint64_t diverged[PSXTRACE_MAX_REGIONS];

    uint64_t stepped, mismatches, transients_absorbed, neutral_bursts, window_passed, skipped;
    int has_div;
    uint32_t div_frame;
    int32_t div_region;
    uint64_t div_oracle, div_td;
    int has_non_neutral;
    uint32_t non_neutral_frame;
    int32_t non_neutral_region;

    uint64_t vbl_mismatches;
    int has_vbl_mismatch;
    uint32_t vbl_mismatch_record;
    int64_t vbl_mismatch_ref, vbl_mismatch_td;
    uint64_t hist_ref[PSXTRACE_VBL_BUCKETS], hist_td[PSXTRACE_VBL_BUCKETS];
    int64_t drift;
    uint32_t drift_run, fell_behind;

    int hard_failed;
    uint32_t hard_frame;
    int32_t hard_region;
    uint64_t hard_oracle, hard_td;
    const char *hard_reason;

    uint32_t heal_window;
    int reached_eof; // a step found the end of the file
    int poke_read, poke_on, poke_value;
    uint32_t poke_addr, poke_frame;
};

// Opens and checks the trace (loading its CD replay and reference schedule): 0, or -1 with a
// message, nothing left open and no schedule loaded.
int psxtrace_open(PsxTraceReader *r, const char *path);
// 1 after a record was read, 0 at the end of the file, -1 on a read or format error (logged).
int psxtrace_step(PsxTraceReader *r);
// Skips forward to record k: 0, or -1 without a trace or with RAM payloads.
int psxtrace_skip_to(PsxTraceReader *r, uint32_t k);
// The end-of-run lines: ratchets, open bursts, the schedule and replay reports, the verdict.
void psxtrace_verdict(PsxTraceReader *r);
void psxtrace_close(PsxTraceReader *r);
// The name of region i ("<total>" for -1, "?" out of range).
const char *psxtrace_region_name(const PsxTraceReader *r, int32_t i);
