// tests/fuzz/fuzz_scratch.h: the one scratch folder a fuzz target writes its files into, made
// on first use under $TMPDIR (else /tmp) and removed again when the run ends (libFuzzer ends
// through exit()).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string &fuzz_scratch_dir(const char *stem)
{
    static std::string dir;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir = tmpl;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir;
}
