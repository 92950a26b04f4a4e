// The reference schedule over sidecar texts: which files make it active, the row formats,
// VSync waits, VSync(-1) queries with repeats, callback registrations, reads, seeds, the
// controller VBLANK sets, load windows with a hook that answers, and the one failure.
#include "core/host/app/ref_schedule.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace {

// Hand-written sidecar texts go through the schedule loader, and the answers it then gives to
// waits, queries, registrations, reads and seeds are compared with the rows. A test fills the
// fixture's slots with set(), calls load(), asks its questions and then looks at failure() or
// report(). The schedule is state that outlives a test, so the fixture resets it, the load
// classifier and the anchor before and after, and tests that loop over cases reset it again for
// each case. Rows belong to a record, and the current record moves on when the anchor address is
// dispatched.
constexpr uint32_t ANCHOR = 0x80001000u;

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// These values index texts and lens, so their order has to match the order in which the loader
// expects its sidecars. A text in the wrong slot is refused by its header: a psxtrace-vsync text
// under SRAND gives "t.srand is not a psxtrace-srand file".
enum { VSYNC, LOADS, SRAND, WATCH, PADCMD, SIO0, CDSYNC };

class PsxtraceSchedule : public testing::Test {
  protected:
    // A null entry stands for an absent sidecar, which the load log reports as "no .vsync" and the
    // like.
    const char *texts[SCHED_SIDECAR_COUNT] = {};
    size_t lens[SCHED_SIDECAR_COUNT] = {};
    std::string log;

    void SetUp() override
    {
        psxtrace_schedule_reset();
        psxtrace_set_load_classifier(nullptr);
        // hits() relies on this registration: it dispatches the same address to move the record
        // on.
        psx_anchor_set(ANCHOR, 1, nullptr);
        psx_cpu_reset(psx_cpu_context());
    }
    void TearDown() override
    {
        psxtrace_schedule_reset();
        psxtrace_set_load_classifier(nullptr);
        // Takes the anchor off ANCHOR again, so a later test in this process does not inherit it.
        psx_anchor_set(0, 1, nullptr);
    }
    void set(int i, const char *text)
    {
        // Only the pointer is kept, so the text must live until load() has run; the tests pass
        // string literals. The length leaves out the terminating zero.
        texts[i] = text;
        lens[i] = strlen(text);
    }
    int load()
    {
        int rc = 0;
        log = test_capture_stderr([&] { rc = psxtrace_load_schedule_texts("t", texts, lens); });
        return rc;
    }
    // Moves the current record on by n anchor hits.
    void hits(int n)
    {
        for (int i = 0; i < n; i++) psx_override_dispatch(psx_cpu_context(), ANCHOR);
    }
    std::string failure()
    {
        // An empty result means that nothing has failed, because m is read only when the call
        // reports a failure. Tests compare with "" to show that an unanswered question was not an
        // error.
        const char *m = nullptr;
        return psxtrace_schedule_failure(&m) ? m : "";
    }
    std::string report()
    {
        return test_capture_stderr([] { psxtrace_schedule_report(); });
    }
};

TEST_F(PsxtraceSchedule, WhichSidecarsMakeItActive)
{
    const struct {
        const char *what;
        int file;
        const char *text;
        int active;
        // A null line means that the log is not checked for that case.
        const char *line;
    } cases[] = {
        {".srand alone", SRAND, "psxtrace-srand\n0 0 0 2a\n", 1,
         "schedule: no .vsync: 0 waited VSync rows and 0 queries, no .loads: 0 reads, 1 seeds"},
        {".vsync alone", VSYNC, "psxtrace-vsync\n0 0 0 5 6 0 0 0\n", 1,
         "schedule: 1 waited VSync rows and 0 queries, no .loads: 0 reads, no .srand: 0 seeds"},
        {".watch alone", WATCH, "psxtrace-watch\n0 1 0 0 0 0\n", 0, nullptr},
        {".padcmd alone", PADCMD, "psxtrace-padcmd\n0 0 7 0 0\n", 0, nullptr},
        {"wrong header", SRAND, "psxtrace-vsync\n0 0 0 2a\n", 0,
         "schedule: t.srand is not a psxtrace-srand file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psxtrace_schedule_reset();
        // Slots keep their text between cases. Without this the .vsync text of the second case
        // would still be loaded with .watch alone and make the schedule active.
        for (auto &t : texts) t = nullptr;
        set(c.file, c.text);
        EXPECT_EQ(load(), c.active);
        EXPECT_EQ(psxtrace_schedule_active(), c.active);
        if (c.line) { EXPECT_TRUE(has(log, c.line)) << log; }
    }
}

TEST_F(PsxtraceSchedule, SrandAloneLeavesVSyncOnItsOwnCountAndFollowsTheSeeds)
{
    set(SRAND, "psxtrace-srand\n# seeds\n0 0 0 2a\n1 0 1 2b\nbroken row\n2 0 2 2c 9\n");
    // Only the rows for 2a and 2b count as seeds. The # line, the broken row and the row with a
    // fifth column are passed over without failing the load, which is why the third call below is
    // already beyond the end.
    ASSERT_EQ(load(), 1);
    uint32_t target = 0, seed = 0;
    EXPECT_EQ(psxtrace_answer_vsync(0, &target), 0);
    ASSERT_EQ(psxtrace_answer_srand(&seed), 1);
    EXPECT_EQ(seed, 0x2au);
    ASSERT_EQ(psxtrace_answer_srand(&seed), 1);
    EXPECT_EQ(seed, 0x2bu);
    // The message counts calls from 0, so the third call is "srand call 2".
    test_capture_stderr([&] { EXPECT_EQ(psxtrace_answer_srand(&seed), 0); });
    EXPECT_EQ(failure(), "srand call 2 beyond the sidecar's 2 seeds");
}

TEST_F(PsxtraceSchedule, WaitsFollowTheRowsOfTheirRecord)
{
    // Eight columns: repeat 1 and any caller. Record 0 has two waits, record 1 one.
    set(VSYNC, "psxtrace-vsync\n0 0 0 5 6 0 0 0\n1 0 0 6 8 1 0 0\n2 1 1 8 9 0 0 0\n");
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(psxtrace_ref_vblank(), 5u) << "the counter starts at the first row's entry";
    uint32_t target = 0;
    ASSERT_EQ(psxtrace_answer_vsync(0, &target), 1);
    EXPECT_EQ(target, 6u);
    ASSERT_EQ(psxtrace_answer_vsync(0, &target), 1);
    EXPECT_EQ(target, 8u);
    EXPECT_EQ(psxtrace_sched_position(), 1u);
    // Having no row left in the current record is no failure: the call returns 0 and the row for
    // record 1 stays available. Running out of rows altogether, as in the last call below, is one.
    EXPECT_EQ(psxtrace_answer_vsync(0, &target), 0) << "record 1's row waits for record 1";
    EXPECT_EQ(failure(), "");
    hits(1);
    // The argument is now 1 because the row of record 1 has mode 1 in its third column; VSync(0)
    // here would be a mode mismatch.
    ASSERT_EQ(psxtrace_answer_vsync(1, &target), 1);
    EXPECT_EQ(target, 9u);
    test_capture_stderr([&] { EXPECT_EQ(psxtrace_answer_vsync(0, &target), 0); });
    EXPECT_EQ(failure(), "VSync(0) call beyond the sidecar's 3 waited rows");
    EXPECT_TRUE(has(report(), "schedule: consumed 3/3 waited VSync rows"));
}

TEST_F(PsxtraceSchedule, AModeMismatchFailsButStillAnswers)
{
    set(VSYNC, "psxtrace-vsync\n0 0 1 5 7 0 0 0\n1 0 0 7 8 0 0 0\n");
    ASSERT_EQ(load(), 1);
    uint32_t target = 0;
    std::string err = test_capture_stderr([&] { EXPECT_EQ(psxtrace_answer_vsync(2, &target), 1); });
    EXPECT_EQ(target, 7u);
    EXPECT_EQ(failure(), "VSync row 0: mode 1, tindrel called VSync(2) (record 0)");
    EXPECT_TRUE(has(err, "schedule: VSync row 0: mode 1, tindrel called VSync(2) (record 0)"));
    // Row 1 has mode 0 and belongs to record 0, so it would match this call. The 0 therefore comes
    // from the earlier failure alone.
    EXPECT_EQ(psxtrace_answer_vsync(0, &target), 0) << "nothing is answered after a failure";
    EXPECT_TRUE(has(report(), "; FAILED: VSync row 0: mode 1, tindrel called VSync(2) (record 0)"));
}

// The first query row covers three queries; the fourth moves on to the next row, whose value
// lies two VBLs ahead.
TEST_F(PsxtraceSchedule, QueryRowsWithRepeats)
{
    set(VSYNC, "psxtrace-vsync\n0 0 -1 5 5 0 0 5 3 80001234\n1 0 -1 5 7 0 0 7 1 0\n");
    ASSERT_EQ(load(), 1);
    const struct {
        uint32_t caller;
        int32_t value;
        uint32_t target;
    } steps[] = {
        {0x80001234u, 5, 5}, {0x80001234u, 5, 5}, {0x80001234u, 5, 5}, {0x80009999u, 7, 7},
    };
    for (const auto &s : steps) {
        uint32_t target = 0;
        EXPECT_EQ(psxtrace_answer_vsync_query(s.caller, &target), s.value);
        EXPECT_EQ(target, s.target);
    }
    EXPECT_TRUE(has(report(), "queries: 4/4 answered from the reference's rows, 0 past the "
                              "record's rows, 0 of the reference's unmade, 2 VBL(s) charged"));
}

TEST_F(PsxtraceSchedule, AQueryFromAnotherCallerIsNotAnsweredByTheRow)
{
    set(VSYNC, "psxtrace-vsync\n0 0 -1 5 6 0 0 6 1 80001234\n");
    ASSERT_EQ(load(), 1);
    uint32_t target = 0;
    // The row would have given 6, but it names caller 80001234. The query falls back on the run's
    // own counter, still at the first row's entry of 5, and neither uses up the row nor moves the
    // target.
    EXPECT_EQ(psxtrace_answer_vsync_query(0x80005555u, &target), 5) << "the counter less the base";
    EXPECT_EQ(target, 5u);
    EXPECT_TRUE(has(report(), "queries: 0/1 answered from the reference's rows, 1 past the record's rows"));
}

TEST_F(PsxtraceSchedule, RegistrationsMoveToTheirVblank)
{
    set(VSYNC, "psxtrace-vsync\n0 0 0 5 6 0 0 0\n1 0 -2 9 9 1 0 0 0 80002000\n");
    ASSERT_EQ(load(), 1);
    const uint32_t stamps[] = {20};
    psxtrace_set_anchor_stamps(stamps, 1);
    uint32_t target = 0;
    // Mode -2 marks a registration row, matched by the callback address in its last column. The
    // counter starts at 5 and the row lies at VBLANK 9, hence the 4 VBLs charged. The wait in row
    // 0 need not be consumed first.
    EXPECT_EQ(psxtrace_answer_registration(0x80002000u, &target), 1);
    EXPECT_EQ(target, 9u);
    EXPECT_EQ(psxtrace_answer_registration(0x80002000u, &target), 0) << "matched once";
    EXPECT_TRUE(has(report(), "registrations: 1/1 matched, 4 VBL(s) charged"));
}

TEST_F(PsxtraceSchedule, ReadsCheckTheirRowAndCompleteByTheReference)
{
    const struct {
        const char *what;
        int32_t sectors;
        int answered;
        uint32_t target, record;
        int sync;
        const char *fail;
    } cases[] = {
        {"a wait between issue and completion: asynchronous", 8, 1, 13, 2, 0, ""},
        {"16 sectors against 8", 16, 0, 0, 0, 0,
         "read 0: sidecar 8 sectors to 0x80040000, tindrel 16 sectors to 0x80040000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psxtrace_schedule_reset();
        set(VSYNC, "psxtrace-vsync\n0 0 0 10 11 0 0 0\n1 0 0 11 12 0 0 0\n");
        set(LOADS, "psxtrace-loads\n0 0 10 0 0 8 80040000 0 2 13 44\n");
        ASSERT_EQ(load(), 1);
        uint32_t issue = 0, target = 0, record = 0;
        // Starts at a value the answer does not use, so that a sync of 0 shows it was written.
        int sync = -1;
        test_capture_stderr([&] {
            EXPECT_EQ(psxtrace_answer_cdread(c.sectors, 0x80040000u, &issue, &target, &record, &sync),
                      c.answered);
        });
        EXPECT_EQ(failure(), c.fail);
        if (c.answered) {
            EXPECT_EQ(issue, 10u);
            EXPECT_EQ(target, c.target);
            EXPECT_EQ(record, c.record);
            EXPECT_EQ(sync, c.sync);
            EXPECT_EQ(psxtrace_cdread_position(), 44u);
        } else {
            // This request has the sector count and address of the row, so only the earlier
            // failure can explain the refusal.
            EXPECT_EQ(psxtrace_answer_cdread(8, 0x80040000u, &issue, &target, &record, &sync), 0)
                << "no read is answered after the failure";
        }
    }
}

// What the controller VBLANK sets answer: the answer, and whether the VBLANK is known.
struct VblankAnswer {
    int (*ask)(uint32_t, int *);
    uint32_t vbl;
    int answer, known;
};
void expect_answers(std::initializer_list<VblankAnswer> cases)
{
    for (const auto &c : cases) {
        // Neither 0 nor 1, so a function that leaves known unwritten fails the check.
        int known = -1;
        EXPECT_EQ(c.ask(c.vbl, &known), c.answer) << c.vbl;
        EXPECT_EQ(known, c.known) << c.vbl;
    }
}

TEST_F(PsxtraceSchedule, ControllerVblanksAreKnownInsideTheirRange)
{
    set(SRAND, "psxtrace-srand\n");
    set(PADCMD, "psxtrace-padcmd\n0 0 10 0 0\n1 0 12 0 0\n");
    set(SIO0, "psxtrace-sio0\n0 0 20 3\n");
    // A .padcmd alone does not make the schedule active, so a .srand with nothing but its header
    // is loaded too.
    ASSERT_EQ(load(), 1);
    EXPECT_TRUE(has(log, "schedule: controller commands known from vblank 10 to 12")) << log;
    EXPECT_TRUE(has(log, "schedule: controller handler vblanks known from 20 to 22")) << log;
    // Commands at 10 and 12 make 11 a known VBLANK without a command: answer 0, known 1. Outside
    // the range the answer is 1 with known 0, so a caller must read known to tell a recorded event
    // from a default. The handler row covers 3 VBLANKs from 20, so 22 is its last.
    expect_answers({
        {psxtrace_padcmd_vblank, 9, 1, 0},  {psxtrace_padcmd_vblank, 10, 1, 1},
        {psxtrace_padcmd_vblank, 11, 0, 1}, {psxtrace_padcmd_vblank, 13, 1, 0},
        {psxtrace_sio0_vblank, 22, 1, 1},   {psxtrace_sio0_vblank, 23, 1, 0},
    });
}

// A long run crosses whole bitmap bytes and a growth; rows reaching past 2^26 VBLANKs (no real
// trace's length) are skipped at once, where marking them bit by bit hung the load.
TEST_F(PsxtraceSchedule, ControllerRunsLongAndPastTheLimit)
{
    set(SRAND, "psxtrace-srand\n");
    set(PADCMD, "psxtrace-padcmd\n0 0 67108864 0 0\n");
    set(SIO0, "psxtrace-sio0\n0 0 5 9000\n0 0 3 4294967295\n0 0 67108860 5\n");
    ASSERT_EQ(load(), 1);
    EXPECT_TRUE(has(log, "schedule: controller handler vblanks known from 5 to 9004")) << log;
    // The first run ends at 5 + 9000 - 1 = 9004. The other two rows are dropped whole, not cut at
    // the limit: 4 stays unknown although the second row starts at 3, and so does 67108860, where
    // the third starts. In 32 bits 3 + 4294967295 would wrap to 2 and look like a short run.
    expect_answers({
        {psxtrace_sio0_vblank, 4, 1, 0},          {psxtrace_sio0_vblank, 5, 1, 1},
        {psxtrace_sio0_vblank, 8, 1, 1},          {psxtrace_sio0_vblank, 4100, 1, 1},
        {psxtrace_sio0_vblank, 9004, 1, 1},       {psxtrace_sio0_vblank, 9005, 1, 0},
        {psxtrace_sio0_vblank, 67108860, 1, 0},   {psxtrace_padcmd_vblank, 67108864, 1, 0},
    });
}

// Matches the .watch rows below, whose fifth column is 1 at records 2 and 3 and 0 at records 1 and
// 4.
int word_is_loading(uint32_t word) { return word == 1; }

// Watched word: loading at records 2 and 3, so the reference's window ends at record 3.
TEST_F(PsxtraceSchedule, LoadWindowsWithAHookThatAnswers)
{
    const struct {
        const char *what;
        uint32_t leave_at;
        int jumped;
        const char *fail;
    } cases[] = {
        {"this run leaves early: the reference's records are skipped", 2, 1, ""},
        {"this run leaves with the reference", 3, 0, ""},
        {"this run's loader took longer", 5, 0,
         "load window 0: tindrel left it at record 5, the reference at 3 (tindrel's loader took "
         "longer)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psxtrace_schedule_reset();
        // Has to be set before load(), which already sorts the watched words into windows.
        psxtrace_set_load_classifier(word_is_loading);
        set(VSYNC, "psxtrace-vsync\n0 0 0 5 6 0 0 0\n1 3 0 6 7 0 0 0\n");
        set(WATCH, "psxtrace-watch\n0 1 0 0 0 0\n1 2 0 0 1 0\n2 3 0 0 1 0\n3 4 0 0 0 0\n");
        ASSERT_EQ(load(), 1);
        EXPECT_TRUE(has(log, "schedule: 1 load windows from the watched word")) << log;
        uint32_t out = 0, target = 0;
        // The second argument is the watched word: 1 opens the window at record 1, and the 0
        // passed further down closes it at leave_at.
        EXPECT_EQ(psxtrace_anchor_window(1, 1, &out), 0);
        EXPECT_EQ(psxtrace_in_load_window(), 1);
        ASSERT_EQ(psxtrace_answer_vsync(3, &target), 1);
        // Row 0 would give 6 and has mode 0, so following it would also fail on the mode. The
        // target is the counter's 5 plus the 3 VBLANKs asked for.
        EXPECT_EQ(target, 5u + 3u) << "inside a window waits run on this run's count";
        test_capture_stderr([&] { EXPECT_EQ(psxtrace_anchor_window(c.leave_at, 0, &out), c.jumped); });
        EXPECT_EQ(failure(), c.fail);
        if (c.jumped) {
            EXPECT_EQ(out, 3u);
            // No anchor was dispatched, so the run's own record is still 0. Leaving at 2 where the
            // reference leaves at 3 adds an offset of 3 - 2 = 1.
            EXPECT_EQ(psxtrace_current_record(), 1u) << "the record offset moved on by one";
        }
    }
}

} // namespace
