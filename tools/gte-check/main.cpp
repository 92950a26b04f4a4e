// tools/gte-check: runs a GTE vector file on both engines. One line per register that differs
// from the recorded value without a known departure of that engine to explain it, then
// "N passed, M failed" over (case, engine) pairs. Exit 0 only when none failed; 2 for a file
// that cannot be read.
#include "tools/gte-check/gte_vectors.h"
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2 || !strcmp(argv[1], "--help")) {
        fprintf(stderr, "usage: gte-check FILE\n");
        return 2;
    }
    std::vector<GteCase> cases;
    std::string error;
    if (gte_vectors_load(argv[1], &cases, &error) != 0) {
        fprintf(stderr, "gte-check: %s\n", error.c_str());
        return 2;
    }
    // The engines' own reports (FLAG errors, unknown commands) go to stdout; keep them out of
    // the result lines.
    FILE *out = fdopen(dup(fileno(stdout)), "w");
    if (!out || !freopen("/dev/null", "w", stdout)) {
        fprintf(stderr, "gte-check: cannot set up the output\n");
        return 2;
    }
    unsigned passed = 0, failed = 0;
    for (const GteCase &c : cases) {
        for (int e = 0; e < GTE_ENGINE_COUNT; e++) {
            uint32_t got[64];
            gte_vectors_run(c, e, got);
            bool ok = true;
            for (int r = 0; r < 64; r++) {
                if (got[r] == c.want[r] || gte_vectors_explain(c, e, r, got)) continue;
                ok = false;
                fprintf(out, "%s: %s: %s got 0x%08X want 0x%08X (in 0x%08X)\n", c.name.c_str(),
                       gte_engine_name(e), gte_register_name(r), got[r], c.want[r], c.in[r]);
            }
            ok ? passed++ : failed++;
        }
    }
    fprintf(out, "%u passed, %u failed\n", passed, failed);
    fclose(out);
    return failed ? 1 : 0;
}
