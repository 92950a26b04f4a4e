// tests/tools/pace-dump/pace_dump_test.cpp: pace-dump's checks of the header and the file's
// end, on logs made byte by byte; and the tool's exit codes on real files.
#include "core/host/base/pace.h"
#include "tests/support/test_env.h"
#include "tools/pace-dump/pace_dump.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// Checks the log formatter in-process and then as a built program. make_log builds a valid image
// in memory, which the tests pass on as it is or damage by overwriting fields or cutting bytes;
// dump sends it through pace_dump_format and collects the return code, the printed text and the
// error. The last test writes a real log by opening it, noting one wait and closing it, and runs
// the program on that file. put32 and put64 overwrite bytes in place in host byte order, so the
// string must already reach past the field.
void put32(std::string &s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }
void put64(std::string &s, size_t at, uint64_t v) { memcpy(&s[at], &v, 8); }

// A well-formed log: the header, env, and n records of kind 12.
std::string make_log(const std::string &env, int n)
{
    // Header bytes not set below stay zero, and the expected dump relies on that: it shows
    // wall_ns=0 and pacer_ns=0.
    std::string s(64, '\0');
    memcpy(&s[0], "TDPL", 4);
    put32(s, 4, 2);
    // Records follow the text with no padding, so a 7-byte environment puts the first one at
    // offset 71.
    put32(s, 8, (uint32_t)(64 + env.size()));
    put32(s, 12, 64);
    put64(s, 16, env.size());
    put64(s, 40, 2250000);
    put64(s, 48, 37609);
    put64(s, 56, 2);
    s += env;
    for (int i = 0; i < n; i++) {
        std::string r(64, '\0');
        r[0] = PACE_REC_DISC_WAIT;
        // Time and end offset depend on i so that records can be told apart: record 1 prints
        // t=1001 and end_offset=4096.
        put64(r, 8, 1000 + i);
        put64(r, 16, 7);
        put64(r, 24, 2048 * (i + 1));
        s += r;
    }
    return s;
}

struct Dump {
    int rc;
    std::string out, err;
};

Dump dump(const std::string &bytes)
{
    FILE *f = tmpfile();
    char err[160] = "";
    Dump d;
    d.rc = pace_dump_format((const uint8_t *)bytes.data(), bytes.size(), f, err, sizeof err);
    d.err = err;
    // The stream was just written; C requires a repositioning before it is read, and this one also
    // goes back to the first byte.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.out.append(buf, n);
    fclose(f);
    return d;
}

} // namespace

TEST(PaceDump, HeaderChecks)
{
    const std::string good = make_log("a=1\n", 2);
    // The good header says environment length 4 and first record at 68. The past-the-end case
    // changes both fields so that they still agree, leaving only the file's size to refuse it. In
    // the case near 2^64, 64 plus the length wraps round to 53, so a plain sum could pass for a
    // small offset.
    const struct {
        const char *what;
        std::string bytes;
        const char *err;
    } cases[] = {
        {"empty", "", "shorter than the 64-byte header"},
        {"63 bytes", good.substr(0, 63), "shorter than the 64-byte header"},
        {"bad magic", "TDPR" + good.substr(4), "no \"TDPL\" magic"},
        {"version 3", [&] { std::string s = good; put32(s, 4, 3); return s; }(), "not version 2"},
        {"32-byte records", [&] { std::string s = good; put32(s, 12, 32); return s; }(),
         "record size is not 64"},
        {"environment past the end",
         [&] { std::string s = good; put64(s, 16, 1u << 30); put32(s, 8, 64 + (1u << 30)); return s; }(),
         "environment length does not match the first record's offset"},
        {"environment length near 2^64",
         [&] { std::string s = good; put64(s, 16, ~0ull - 10); return s; }(),
         "environment length does not match the first record's offset"},
        {"first record before the text's end",
         [&] { std::string s = good; put32(s, 8, 66); return s; }(),
         "environment length does not match the first record's offset"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Dump d = dump(c.bytes);
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.err, c.err);
        EXPECT_EQ(d.out, "") << "nothing printed from an unusable header";
    }
}

TEST(PaceDump, RecordsAndTheFileEnd)
{
    // This environment lacks a final newline and the dump supplies one before "records:"; the next
    // log's text ends in a newline and gets no second one.
    Dump d = dump(make_log("a=1\nb=2", 2));
    EXPECT_EQ(d.rc, 0) << d.err;
    EXPECT_EQ(d.out, "magic=TDPL version=2 first_record=71 record_bytes=64 env_bytes=7\n"
                     "wall_ns=0 pacer_ns=0 vbl_rate=2250000/37609 vbls_per_tick=2\n"
                     "environment:\na=1\nb=2\nrecords:\n"
                     "0 disc-wait t=1000 waited=7 end_offset=2048\n"
                     "1 disc-wait t=1001 waited=7 end_offset=4096\n"
                     "counts: disc-wait=2 total=2\n");
    // The environment is the log's text, not ours: a terminal's escapes, other control bytes,
    // bytes past ASCII and the backslash come out escaped; lines and tabs stay.
    d = dump(make_log(std::string("t=\x1b]0;owned\x07\x1b[2J\r\x7f\xc3\xa9\\x\tz\n"), 0));
    EXPECT_EQ(d.rc, 0) << d.err;
    // The input holds a real backslash followed by x. It comes out with the backslash doubled, so
    // it can't be mistaken for an escaped byte.
    EXPECT_NE(d.out.find("environment:\nt=\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x7f\\xc3\\xa9\\\\x\tz\n"
                         "records:\n"),
              std::string::npos)
        << d.out;
    // A file cut inside its third record: the two before it, then the error.
    const std::string cut = make_log("", 3);
    // Without an environment the log is 256 bytes; cut to 255, it leaves 191 after the header,
    // which is two records and 63 bytes. Records count from 0, hence "record 2".
    d = dump(cut.substr(0, cut.size() - 1));
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.err, "the file ends inside record 2 (63 byte(s) left)");
    EXPECT_NE(d.out.find("1 disc-wait t=1001"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("counts: disc-wait=2 total=2\n"), std::string::npos) << d.out;
    // An unknown kind is printed raw and counted apart.
    std::string odd = make_log("", 1);
    // With an empty environment the first record starts at byte 64, and its first byte is the
    // kind.
    odd[64] = 99;
    d = dump(odd);
    EXPECT_EQ(d.rc, 0);
    EXPECT_NE(d.out.find("0 kind-99 sub=0 u16=0 u32=0 t=1000 f0=7 f1=2048 f2=0"), std::string::npos)
        << d.out;
    EXPECT_NE(d.out.find("counts: unknown=1 total=1"), std::string::npos) << d.out;
}

TEST(PaceDump, ToolExitCodes)
{
    const std::string dir = test_make_dir("tool");
    const std::string good = dir + "/good.tdpl", cut = dir + "/cut.tdpl";
    ASSERT_EQ(pace_log_open(good.c_str(), "tool=1\n"), 0);
    pace_note_disc_wait(5, 4096);
    pace_log_close();
    const std::string bytes = test_read_file(good);
    // Ten bytes less ends the file inside its only record.
    test_write_file(cut, bytes.substr(0, bytes.size() - 10));
    // A FIFO nobody writes: opened, it would hold the tool forever.
    const std::string fifo = dir + "/fifo.tdpl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Code 2 is for a wrong number of arguments, 1 for a file that can't be dumped in full. Each
    // text needs only to occur somewhere in the output.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string text;
    } cases[] = {
        {{good}, 0, "0 disc-wait t="},
        {{cut}, 1, "pace-dump: " },
        {{dir + "/missing.tdpl"}, 1, "cannot open"},
        {{fifo}, 1, "pace-dump: " + fifo + " is not a regular file"},
        {{dir}, 1, "pace-dump: " + dir + " is not a regular file"},
        {{}, 2, "usage: pace-dump LOG"},
        {{good, good}, 2, "usage: pace-dump LOG"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {PACE_DUMP_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = test_run(argv, test_home());
        SCOPED_TRACE(r.output);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_NE(r.output.find(c.text), std::string::npos);
    }
    // The record's time differs from run to run, so the two searches below cover the text on
    // either side of it.
    const RunResult r = test_run({PACE_DUMP_BIN, good}, test_home());
    EXPECT_NE(r.output.find("environment:\ntool=1\nrecords:\n0 disc-wait t="), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" waited=5 end_offset=4096\ncounts: disc-wait=1 total=1\n"),
              std::string::npos)
        << r.output;
}
