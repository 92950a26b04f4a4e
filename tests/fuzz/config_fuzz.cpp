// config_fuzz: a tindrel.toml from the fuzzer's bytes, through the layered configuration and
// the option loop (given with --config, so no other file is read), then a save of its [saved]
// block beside it.
#include "core/host/settings/cli.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "core/host/settings/config.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static void identity(const char *, char *serial, size_t serial_size, char *sha, size_t sha_size)
{
    snprintf(serial, serial_size, "KLTV_506.13");
    snprintf(sha, sha_size, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
}

static std::string scratch_file(void)
{
    static std::string path;
    if (path.empty()) {
        path = fuzz_scratch_dir("config_fuzz") + "/tindrel.toml";
    }
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = scratch_file();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    std::string a0 = "tindrel", a1 = "--config", a2 = path;
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    HostOptions o;
    cli_options_init(&o);
    config_set_game_id("kelto-1");
    config_set_disc_identity_source(identity);
    if (cli_parse(&o, 3, argv) == 0) config_save();
    cli_options_release(&o);
    return 0;
}
