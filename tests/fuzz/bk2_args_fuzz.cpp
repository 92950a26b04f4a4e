// bk2_args_fuzz: a movie's launch-arguments file ("<movie>.args") from the fuzzer's bytes,
// through the option parser with no configuration files.
#include "core/host/settings/cli.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static std::string scratch_movie(void)
{
    static std::string movie;
    // An empty path marks the first call, so the folder and the environment variable are set up
    // once per process, before any cli_parse.
    if (movie.empty()) {
        movie = fuzz_scratch_dir("bk2_args_fuzz") + "/m.bk2";
        setenv("TINDREL_CONFIG", "none", 1);
    }
    return movie;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string movie = scratch_movie();
    // Mode "wb" truncates, so a shorter input keeps no tail of the previous one.
    FILE *f = fopen((movie + ".args").c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    std::string a0 = "tindrel", a1 = "--bk2", a2 = movie;
    // The entries point into the strings' own buffers, which must outlive the parse; argc 3 leaves
    // out the closing nullptr.
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    HostOptions o;
    cli_options_init(&o);
    cli_parse(&o, 3, argv);
    cli_options_release(&o);
    return 0;
}
