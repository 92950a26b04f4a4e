// tests/core/host/app/psxtrace_trace.h: builds reference trace files for the tests (header,
// names, blocks, records).
#pragma once
#include "core/host/app/psxtrace_reader.h"
#include "core/host/app/state_registry.h"
#include <cstdint>
#include <string>
#include <vector>

// Turns a description of a trace into the bytes of a trace file, so that a test can change one
// field and leave the rest well formed. The defaults describe a trace with two regions and no
// records. Nothing is checked against anything else: bytes() writes the hashes a record holds,
// even when their number differs from the region count in the header.
struct TestTraceRecord {
    uint32_t frame, stamp, anchor;
    uint64_t total;
    std::vector<uint64_t> hashes; // one per region
};

struct TestTrace {
    uint32_t version = PSXTRACE_VERSION;
    uint32_t ram_size = PSXTRACE_RAM_BYTES;
    uint32_t flags = PSXTRACE_FLAG_TABLE_HASH | PSXTRACE_FLAG_VBL;
    uint32_t count_override = 0; // 0: the records' count
    int region_count = -1;       // -1: names.size()
    std::vector<std::string> names = {"a", "b"};
    uint64_t table_hash = 0;
    std::string build = "test";
    std::vector<TestTraceRecord> records;

    std::string bytes() const
    {
        std::string out("PSXTRACE", 8);
        auto u32 = [&](uint32_t v) {
            // Shifting out the low byte first gives little-endian fields whatever the host's byte
            // order.
            for (int i = 0; i < 4; i++) out.push_back((char)(v >> (8 * i)));
        };
        auto u64 = [&](uint64_t v) {
            u32((uint32_t)v);
            u32((uint32_t)(v >> 32));
        };
        std::string blob;
        for (const auto &n : names) {
            // The length is a single byte, so a name must not exceed 255 bytes.
            blob.push_back((char)n.size());
            blob += n;
        }
        u32(version);
        u32(count_override ? count_override : (uint32_t)records.size());
        u32(ram_size);
        u32(flags);
        // Here 0 can be written as an override, while a count_override of 0 means the real count.
        u32(region_count >= 0 ? (uint32_t)region_count : (uint32_t)names.size());
        u32((uint32_t)blob.size());
        u32(0);
        out += blob;
        if (flags & PSXTRACE_FLAG_TABLE_HASH) u64(table_hash);
        if (flags & PSXTRACE_FLAG_BUILD) {
            out.push_back((char)build.size());
            out += build;
        }
        for (const auto &r : records) {
            out += "FRMR";
            u32(r.frame);
            u32(0);
            u32(r.stamp);
            u32(r.anchor);
            u64(r.total);
            for (uint64_t h : r.hashes) u64(h);
        }
        return out;
    }
};
