// tests/support/terrain_stage_movie.cpp: the terrain stage's movie (see terrain_stage_movie.h).
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/movie.h"

std::string test_terrain_stage_movie(const std::string &dir)
{
    return test_movie(dir, "terrain-stage", {{40, 55, MOVIE_L1}});
}
