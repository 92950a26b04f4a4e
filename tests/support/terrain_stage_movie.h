// tests/support/terrain_stage_movie.h: the movie the demo's terrain stage is reached with: a
// ".bk2" holding L1 at frames 40-55, so the demo's title goes to the terrain stage (level 12).
#pragma once
#include <string>

// Writes dir/terrain-stage.bk2 (no button for 40 frames, L1 for 16, then no row) with
// Info-ZIP's zip and returns its path; a failure is a test failure and returns "".
std::string test_terrain_stage_movie(const std::string &dir);
