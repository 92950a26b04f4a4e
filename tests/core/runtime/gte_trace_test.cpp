// The GTE's environment-switched diagnostics: the CSV trace against RefCore's interpreter and
// the render-probe counts. The switches are read at the first command, so this executable
// sets them before its only test issues any.
#include "core/host/base/env_switches.h"
#include "core/runtime/gte.h"
#include "recomp/src/gte_regs.h"
#include "refcore/refx.h"
#include "refcore/refx_imports.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

CPUState scene(void)
{
    CPUState cpu;
    memset(&cpu, 0, sizeof cpu);
    gte_regs_ctc2(&cpu, GTE_C_RT11RT12, 0x1000);
    gte_regs_ctc2(&cpu, GTE_C_RT22RT23, 0x1000);
    gte_regs_ctc2(&cpu, GTE_C_RT33, 0x1000);
    gte_regs_ctc2(&cpu, GTE_C_H, 0x100);
    gte_regs_ctc2(&cpu, GTE_C_OFX, 160u << 16);
    gte_regs_mtc2(&cpu, GTE_D_VXY0, 0x00140028);
    gte_regs_mtc2(&cpu, GTE_D_VZ0, 0x200);
    return cpu;
}

} // namespace

TEST(GteDiagnostics, TraceWindowOpsAndRenderProbe)
{
    const std::string path = test_make_dir("gte-trace") + "/trace.csv";
    setenv("TINDREL_GTE_TRACE", path.c_str(), 1);
    setenv("TINDREL_GTE_TRACE_LO", "0x1", 1);
    setenv("TINDREL_GTE_TRACE_HI", "3", 1);
    setenv("TINDREL_GTE_TRACE_OPS", "1, 6,zz,2,40", 1);
    setenv("TINDREL_RENDER_PROBE", "1", 1);
    setenv("TINDREL_GTE_PCHIST", "1", 1);
    setenv("TINDREL_RTPS_BOXLOG", "170,0,200,20,1", 1);
    setenv("TINDREL_OFX_CENSUS", "1", 1);
    env_switches_reread();

    CPUState cpu = scene();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tindrel_gte_caller_pc = 0x80012340;
    tindrel_frame = 0;
    gte_execute(&cpu, 0x00080001);  // before the window
    tindrel_frame = 1;
    gte_execute(&cpu, 0x00080001);  // traced: 3 rows
    tindrel_gte_caller_pc = 0x80012344;
    gte_nclip(&cpu, 0x00000006);    // traced: the command's own entry sees the trace too
    gte_rtpt(&cpu, 0x00080030);     // RTPT is not in the list
    gte_regs_ctc2(&cpu, GTE_C_RT11RT12, 0x2000);
    gte_mvmva(&cpu, 0x00080012);    // not listed; the rotation changed
    gte_execute(&cpu, 0x00000002);  // unknown code, listed: "UNK" rows
    tindrel_frame = 3;
    gte_execute(&cpu, 0x00080001);  // closes the window
    tindrel_frame = 1;
    gte_execute(&cpu, 0x00080001);  // the file stays closed
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("[GTE-TRACE] writing to " + path + " frames [1,3) ops=0x46\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[GTE-TRACE] window closed at frame 3\n"), std::string::npos) << out;

    const std::vector<std::string> lines = split(test_read_file(path), '\n');
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0],
              "frame,engine,op,vidx,Vx,Vy,Vz,TRx,TRy,TRz,RT00,RT01,RT02,RT10,RT11,RT12,RT20,RT21,"
              "RT22,OFX,OFY,H,DQA,DQB,MAC0,MAC1,MAC2,MAC3,IR0,IR1,IR2,IR3,SZ0,SZ1,SZ2,SZ3,SXY0,"
              "SXY1,SXY2,RGB0,RGB1,RGB2,FLAG,PC");
    const char *const want[][4] = {
        {"1", "rec", "RTPS", "0"},   {"1", "psy", "RTPS", "0"},   {"1", "pcsx", "RTPS", "0"},
        {"1", "rec", "NCLIP", "0"},  {"1", "psy", "NCLIP", "0"},  {"1", "pcsx", "NCLIP", "0"},
        {"1", "rec", "UNK", "-1"},   {"1", "psy", "UNK", "-1"},   {"1", "pcsx", "UNK", "-1"},
    };
    for (size_t i = 0; i < 9; i++) {
        SCOPED_TRACE(lines[i + 1]);
        const std::vector<std::string> cols = split(lines[i + 1], ',');
        ASSERT_EQ(cols.size(), 44u);
        for (int k = 0; k < 4; k++) EXPECT_EQ(cols[k], want[i][k]);
    }
    // Both engines agree on a plain projection; the third engine is not attached.
    const std::vector<std::string> rec = split(lines[1], ','), psy = split(lines[2], ','),
                                   none = split(lines[3], ',');
    for (size_t k = 3; k < 44; k++) EXPECT_EQ(rec[k], psy[k]) << "column " << k;
    EXPECT_EQ(rec[4], "40");           // Vx
    EXPECT_EQ(rec[38], "0x000A00B4");  // SXY2: (40, 20) at half size, X offset 160
    for (size_t k = 4; k < 42; k++) EXPECT_TRUE(none[k] == "0" || none[k] == "0x00000000") << k;

    // The caller histogram of frame 1, printed once at the first call of a later frame.
    EXPECT_NE(err.find("[gtehist] pc=80012340 n=1 cmd?\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[gtehist] pc=80012344 n=4 cmd?\n"), std::string::npos) << err;
    // Frame 1's vertices inside the box: V0 of the RTPS and of the RTPT at X 180; the RTPT's
    // zero vertices land at X 160, outside it.
    EXPECT_NE(err.find("[rtps-box] pc=80012340 sx=180 sy=10 sz3=512\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("sx=160"), std::string::npos) << err;
    // Every projection with OFX other than 256.0 is counted; the first sight of a caller prints.
    EXPECT_NE(err.find("[ofx-census] NEW pc=80012340 ofx=160 rp=0 rot=0\n"), std::string::npos)
        << err;

    EXPECT_EQ(g_RefX_RenderProbe, 1);
    EXPECT_EQ(g_RefX_ProbeCounts.rtps, 4u);
    EXPECT_EQ(g_RefX_ProbeCounts.rtpt, 1u);
    EXPECT_EQ(g_RefX_ProbeCounts.mvmva, 1u);
    EXPECT_EQ(g_RefX_ProbeCounts.other, 2u);
    EXPECT_EQ(g_RefX_ProbeCounts.matrix_changes, 1u);
}
