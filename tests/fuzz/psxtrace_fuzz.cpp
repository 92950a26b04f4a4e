// psxtrace_fuzz: selector byte 0: the rest is a reference trace file, opened against a one-row
// registry ("a", layout hash 0x1234) and stepped to its end; selector 1: the rest is the seven
// sidecar texts (split at 0x1E bytes, in the suffix table's order), loaded as a schedule and
// asked each kind of question over a few records.
#include "core/host/app/psxtrace_reader.h"
#include "core/host/app/ref_schedule.h"
#include "core/host/app/state_registry.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr uint32_t ANCHOR = 0x80001000u;

void fuzz_trace(const uint8_t *data, size_t size)
{
    static const StateRegion row = {STATE_REGION_PLAIN, 0x80010000u, 64, 0, 0, "a", nullptr, 0,
                                    0, 1, 0, 0, 0, -1};
    host_register_state_registry(&row, 1, 0x1234);
    // In the run's own folder: nobody else can plant a link at the name or race this run for it.
    static const std::string path = fuzz_scratch_dir("psxtrace_fuzz") + "/input.trace";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(data, 1, size, f);
    fclose(f);
    PsxTraceReader r;
    if (psxtrace_open(&r, path.c_str()) == 0) {
        psxtrace_skip_to(&r, 1);
        for (int i = 0; i < 4096 && psxtrace_step(&r) == 1; i++) {
        }
        psxtrace_verdict(&r);
        psxtrace_close(&r);
    }
    psxtrace_schedule_reset();
}

void fuzz_sidecars(const uint8_t *data, size_t size)
{
    const char *texts[SCHED_SIDECAR_COUNT] = {};
    size_t lens[SCHED_SIDECAR_COUNT] = {};
    size_t at = 0;
    for (int i = 0; i < SCHED_SIDECAR_COUNT && at <= size; i++) {
        size_t end = at;
        while (end < size && data[end] != 0x1E) end++;
        texts[i] = (const char *)data + at;
        lens[i] = end - at;
        at = end + 1;
    }
    psx_anchor_set(ANCHOR, 1, nullptr);
    if (psxtrace_load_schedule_texts("fuzz", texts, lens)) {
        const uint32_t stamps[] = {4, 8, 12};
        psxtrace_set_anchor_stamps(stamps, 3);
        CPUState *cpu = psx_cpu_context();
        for (int k = 0; k < 4; k++) {
            uint32_t t = 0, u = 0, rec = 0, seed = 0, caller = 0, out = 0;
            int32_t result = 0;
            int sync = 0, known = 0;
            uint64_t pos = 0;
            psxtrace_anchor_stamp((uint32_t)k, &t);
            psxtrace_anchor_window((uint32_t)k, (uint32_t)k, &out);
            for (int i = 0; i < 3; i++) psxtrace_answer_vsync(i, &t);
            psxtrace_answer_vsync_query(0, &t);
            psxtrace_answer_registration(0, &t);
            psxtrace_answer_cdread(1, 0x80040000u, &t, &u, &rec, &sync);
            psxtrace_answer_cdsync(0, 0, &result, &t);
            psxtrace_peek_cdsync(&caller, &pos);
            psxtrace_answer_srand(&seed);
            psxtrace_padcmd_vblank((uint32_t)k * 3, &known);
            psxtrace_sio0_vblank((uint32_t)k * 3, &known);
            psx_override_dispatch(cpu, ANCHOR);
        }
        psxtrace_schedule_report();
    }
    psxtrace_schedule_reset();
    psx_anchor_set(0, 1, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    if (data[0] & 1)
        fuzz_sidecars(data + 1, size - 1);
    else
        fuzz_trace(data + 1, size - 1);
    return 0;
}
