// core/native/paths/verify/path_checks.h: hands the render paths this library's verification
// and diagnostic entries through their check tables (hero, moby, terrain). Without it the paths
// draw the same and print no verification or diagnostic line.
#pragma once

// Fills the three check tables; idempotent. Boot, before the first game frame (the program), or
// a test's setup.
void path_checks_install(void);
