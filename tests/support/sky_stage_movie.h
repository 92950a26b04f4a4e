// tests/support/sky_stage_movie.h: the movie the demo's sky stage is reached with: a ".bk2"
// holding Select from the first frame, so the demo's title goes to the sky stage (level 11).
#pragma once
#include <string>

// Writes dir/sky-stage.bk2 (Select held for the first 120 frames, then no row) with
// Info-ZIP's zip and returns its path; a failure is a test failure and returns "".
std::string test_sky_stage_movie(const std::string &dir);
