// tests/support/sky_stage_movie.cpp: the sky stage's movie (see sky_stage_movie.h).
#include "tests/support/sky_stage_movie.h"
#include "tests/support/movie.h"

// The title reads Select on its first frame; held this long it survives a slow first load.
std::string test_sky_stage_movie(const std::string &dir)
{
    return test_movie(dir, "sky-stage", {{0, 119, MOVIE_SELECT}});
}
