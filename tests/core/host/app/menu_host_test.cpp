// tests/core/host/app/menu_host_test.cpp: the overlay table the program registers: the
// interpolation and level-of-detail hotkeys flip their switches and answer the new state.
#include "core/host/app/menu_host.h"
#include "core/host/app/overlay.h"
#include "core/native/native_toggles.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Registers the program's overlay table, then presses its two toggles through the table pointer,
// checking each answer and, for level of detail, the shared flag and the log line as well. The
// switches and the table are process-wide state, so the order of presses matters.
TEST(MenuHost, TheHotkeysFlipTheirSwitchesAndAnswerTheNewState)
{
    nolod_reset_for_tests();
    menu_host_register();
    const OverlayOps *ov = overlay_ops();
    EXPECT_EQ(ov->interp_toggle(), 0)
        << "interpolation is on at start: the first press turns it off";
    EXPECT_EQ(ov->interp_toggle(), 1);

    const struct {
        const char *what;
        int answer;
        const char *line;
    } presses[] = {
        {"original to extended", 1, "live toggle -> EXTENDED"},
        {"extended to original", 0, "live toggle -> ORIGINAL"},
    };
    for (const auto &p : presses) {
        SCOPED_TRACE(p.what);
        // Neither switch state is -1, so an answer that was never written cannot pass for a real
        // one.
        int answer = -1;
        const std::string err = test_capture_stderr([&] { answer = ov->lod_toggle(); });
        EXPECT_EQ(answer, p.answer);
        EXPECT_EQ(g_nolod_extended.load(), (uint32_t)p.answer);
        EXPECT_EQ(test_lines_with(err, p.line).size(), 1u) << err;
    }
    // Drops the registered table so that this test leaves no registration behind.
    overlay_set_ops(nullptr);
    nolod_reset_for_tests();
}

} // namespace
