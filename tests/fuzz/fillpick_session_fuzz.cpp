// fillpick_session_fuzz: the fuzzer's bytes as picker operations (aim at a face with a label of
// any bytes, FILL, NOFILL, clear, undo); the session file the picker wrote is read back by its
// grammar after each: four comment lines, then four fields per listed entry, in undo order,
// matching the picker's own rows.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/ui/fillpick.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Replays the input as picker edits and after each one rebuilds the expected session lines from
// the picker's rows, then compares them with the file on disk. The output path has to be in the
// environment and reread before the picker is enabled. Each input starts from a deleted file and a
// reset session, and any mismatch aborts.
static void check_file(const std::string &path)
{
    std::ifstream f(path);
    if (!f.good()) return; // nothing written yet
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    if (lines.size() < 4) abort();
    for (int i = 0; i < 4; i++)
        if (lines[i].rfind("# ", 0) != 0) abort();
    std::vector<std::string> want;
    const int n = fillpick_session_count();
    for (int row = 0; row < n; row++) {
        char label[FILLPICK_LABEL_BYTES];
        int32_t sector = 0, face = 0, verdict = -1;
        if (!fillpick_session_row(row, nullptr, label, &sector, &face, &verdict)) abort();
        // Rows with verdict -1 have no line in the file, so they are left out of the expected
        // list.
        if (verdict == -1) continue;
        want.push_back(std::string(verdict == 1 ? "FILL" : "NOFILL") + " " +
                       std::to_string(sector) + " " + std::to_string(face));
    }
    if (lines.size() - 4 != want.size()) abort();
    for (size_t i = 0; i < want.size(); i++) {
        std::istringstream in(lines[4 + i]);
        std::string verdict, label, sector, face, extra;
        // Extraction splits on whitespace: an empty label leaves too few fields and a label with a
        // space leaves one too many, and both abort. The label's text is not compared.
        if (!(in >> verdict >> label >> sector >> face) || (in >> extra)) abort();
        if (verdict + " " + sector + " " + face != want[i]) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz_scratch_dir("fillpick_session_fuzz") + "/tags.session";
    static const bool ready = [] {
        tindrel_log_parse_levels("fillpick:error");
        setenv("TINDREL_FILLPICK_OUT", path.c_str(), 1);
        env_switches_reread();
        return true;
    }();
    (void)ready;
    // One process runs many inputs on this path, so a leftover file would be checked against the
    // new session's rows.
    remove(path.c_str());
    fillpick_reset();
    fillpick_set_enabled(1);
    for (const uint8_t *p = data, *end = data + size; p < end;) {
        const uint8_t op = *p++ % 5;
        if (op == 0) {
            if (end - p < 3) break;
            FillPickTarget t = {};
            t.valid = 1;
            t.level = p[0] & 3;
            t.sector = p[1] % 8;
            t.face = p[2] % 8;
            p += 3;
            const size_t n = (size_t)(end - p) < sizeof t.label ? (size_t)(end - p) : sizeof t.label;
            // The bytes 'a', 'b', 0, 7 give len 2 and move p by 3, so 7 is the next op (7 % 5 = 2,
            // NOFILL).
            const uint8_t *nul = (const uint8_t *)memchr(p, 0, n);
            const size_t len = nul ? (size_t)(nul - p) : n;
            // A label that fills the buffer loses its last byte; the zeroed t supplies the
            // terminator.
            memcpy(t.label, p, len < sizeof t.label ? len : sizeof t.label - 1);
            p += nul ? len + 1 : n;
            fillpick_set_target(&t);
        } else if (op == 4) {
            fillpick_undo();
        } else {
            fillpick_record_verdict(op == 1 ? 1 : op == 2 ? 0 : -1);
        }
        check_file(path);
    }
    return 0;
}
