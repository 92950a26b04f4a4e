// glitch_mark_fuzz: the fuzzer's bytes as TINDREL_GLITCH_MARK_N and TINDREL_GLITCH_MARK_AT (the
// first two lines), then records of any values (an op byte: a present of 124 bytes, a walk census
// of 32, or a present slot held mid-write for the mark); the mark file is read back line by
// line: its sections, one record line per count, and the lost counts matching the lost lines.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/ui/glitch_mark.h"
#include "tests/fuzz/fuzz_scratch.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

// Configures the mark rings from two text lines, feeds them records, requests one mark and checks
// the written file against counts kept here. The loop only collects the present serials to hold;
// they are held after the last record, across both polls, and released before shutdown. The file's
// layout follows from the ring capacity and the two counters, so each section is found by index.
static void quiet_post(const char *, const char *, int, const char *) {}

static std::string take_line(const uint8_t *&p, const uint8_t *end)
{
    const uint8_t *nl = (const uint8_t *)memchr(p, '\n', (size_t)(end - p));
    const uint8_t *stop = nl ? nl : end;
    std::string s((const char *)p, (size_t)(stop - p));
    p = nl ? nl + 1 : end;
    // With no NUL, find gives npos and substr keeps the whole line.
    return s.substr(0, s.find('\0'));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        tindrel_log_parse_levels("glitch:error");
        // Files written by relative path land in the scratch folder.
        if (chdir(fuzz_scratch_dir("glitch_mark_fuzz").c_str()) != 0) abort();
        glitch_mark_set_notify(quiet_post);
        return true;
    }();
    (void)ready;
    const uint8_t *p = data, *end = data + size;
    std::string n_text = take_line(p, end), at = take_line(p, end);
    if (n_text.size() > 6) n_text.resize(6); // rings of at most 65536 slots either way
    setenv("TINDREL_GLITCH_MARK_N", n_text.c_str(), 1);
    setenv("TINDREL_GLITCH_MARK_AT", at.c_str(), 1);
    env_switches_reread();
    glitch_mark_init();
    const int n = glitch_mark_capacity();
    uint32_t presents = 0, walks = 0;
    std::vector<uint32_t> held;
    while (p < end) {
        const uint8_t op = *p++ % 3;
        // The 124 must match sizeof r, which is what the copy reads. A record cut short by the end
        // of input falls to the last branch and ends the loop.
        if (op == 0 && end - p >= 124) {
            GlitchPresentRecord r;
            memcpy(&r, p, sizeof r);
            p += sizeof r;
            glitch_mark_record_present(&r);
            presents++;
        } else if (op == 1 && end - p >= 32) {
            NativeWalkCensus c;
            memcpy(&c, p, sizeof c);
            p += sizeof c;
            glitch_mark_record_walk(&c);
            walks++;
        } else if (op == 2 && end - p >= 2) {
            // The remainder keeps the serial between 0 and presents: after 5 presents, bytes 7 and
            // 0 give 5 - 7 % 6 = 4. Serials can repeat.
            held.push_back(presents - (uint32_t)(p[0] | p[1] << 8) % (presents + 1));
            p += 2;
        } else {
            break;
        }
    }
    for (uint32_t s : held) glitch_mark_hold_present_slot_for_test(s, 1);
    char path[1024] = "";
    glitch_mark_poll(path, sizeof path);
    glitch_mark_request("fuzz");
    // Only this poll, made after the request, decides whether a mark was written.
    const int wrote = glitch_mark_poll(path, sizeof path);
    for (uint32_t s : held) glitch_mark_hold_present_slot_for_test(s, 0);
    glitch_mark_shutdown();
    // With zero capacity no mark may be written, request or not.
    if (n == 0) {
        if (wrote) abort();
        return 0;
    }
    if (!wrote) abort();
    // A ring keeps at most n records: 6 presents with n = 4 give 4 lines.
    const uint32_t np = presents < (uint32_t)n ? presents : (uint32_t)n;
    const uint32_t nw = walks < (uint32_t)n ? walks : (uint32_t)n;
    std::ifstream f(path);
    std::vector<std::string> l;
    for (std::string s; std::getline(f, s);) l.push_back(s);
    remove(path);
    // Two opening lines, two before each section's records and one closing line: np = 4 and nw = 0
    // make 11. The size test comes first, so the indexing after it stays in range.
    if (l.size() != 2 + 2 + np + 2 + nw + 1 || l[0] != "# tindrel glitch mark") abort();
    if (l[1].rfind("mark reason=", 0) != 0) abort();
    if (l[2] != "presents n=" + std::to_string(np) || l[3].rfind("# P ", 0) != 0) abort();
    uint32_t lost_p = 0, lost_w = 0;
    for (uint32_t i = 0; i < np; i++) {
        const std::string &s = l[4 + i];
        if (s.rfind("P lost serial=", 0) == 0) lost_p++;
        else if (s.rfind("P serial=", 0) != 0 || s.find(" | wOrd=") == std::string::npos) abort();
    }
    const size_t w0 = 4 + np;
    if (l[w0] != "walks n=" + std::to_string(nw) || l[w0 + 1].rfind("# W ", 0) != 0) abort();
    for (uint32_t i = 0; i < nw; i++) {
        const std::string &s = l[w0 + 2 + i];
        if (s.rfind("W lost ord=", 0) == 0) lost_w++;
        else if (s.rfind("W ord=", 0) != 0) abort();
    }
    // The closing line must agree with the lost lines counted above, not with the number of held
    // slots.
    const std::string last = "lost presents=" + std::to_string(lost_p) + " walks=" + std::to_string(lost_w);
    if (l.back() != last) abort();
    return 0;
}
