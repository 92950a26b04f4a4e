// state_regions_fuzz: a gameplay_state_regions.toml from the fuzzer's bytes, through the table
// reader; an accepted table is registered and hashed over guest RAM.
#include "core/host/app/state_regions.h"
#include "core/host/app/state_registry.h"
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StateRegionTable t = {};
    if (state_regions_parse((const char *)data, size, "fuzz.toml", &t) != 0) return 0;
    if (host_register_state_registry(t.rows, t.count, t.layout_hash) == 0) {
        std::vector<uint64_t> rows(t.count + 1);
        host_gameplay_hash(rows.data());
    }
    host_register_state_registry(nullptr, 0, 0);
    state_regions_free(&t);
    return 0;
}
