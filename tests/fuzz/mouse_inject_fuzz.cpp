// mouse_inject_fuzz: a TINDREL_MOUSE_INJECT script from the fuzzer's bytes, written to a file
// and loaded by the mouse layer (times, verbs, button words, key names, long lines).
#include "core/host/app/input_mouse.h"
#include "core/host/base/log.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz_scratch_dir("mouse-inject-fuzz") + "/script.txt";
    static int quiet;
    if (!quiet) {
        quiet = 1;
        tindrel_log_parse_levels("mouse:error");
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    input_mouse_inject_load(path.c_str());
    input_mouse_reset();
    return 0;
}
