// Sanitizer builds: a thread holding a dynamic TLS block that malloc placed 16 bytes into a page
// is alive when the leak check walks the threads at exit; the check must not die on it (the
// runtime would read the allocator's chunk header as the block's bounds) and the run exits 0.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>

TEST(LeakCheck, SurvivesADynamicTlsBlockAtPageOffset16)
{
    const RunResult r = test_run({TD_LEAK_CHECK_TLS_PROBE, TD_LEAK_CHECK_TLS_LIB}, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(" holds the TLS block at "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("LeakSanitizer has encountered a fatal error"), std::string::npos)
        << r.output;
}
