// tests/support/movie.h: ".bk2" movies for the demo runs: player 1's buttons held over ranges of
// frames, written in the layout of BizHawk's PSX core and packed with Info-ZIP's zip.
#pragma once
#include <string>
#include <vector>

// One button held from frame first to frame last (both included). column is the button's
// place in the input log's row: 0 Up, 1 Down, 2 Left, 3 Right, 4 Select, 5 Start, 6 Square,
// 7 Triangle, 8 Circle, 9 Cross, 10 L1, 11 R1, 12 L2, 13 R2.
struct MovieHold {
    int first, last;
    int column;
};
enum { MOVIE_UP = 0, MOVIE_DOWN, MOVIE_LEFT, MOVIE_RIGHT, MOVIE_SELECT, MOVIE_START, MOVIE_SQUARE,
       MOVIE_TRIANGLE, MOVIE_CIRCLE, MOVIE_CROSS, MOVIE_L1, MOVIE_R1, MOVIE_L2, MOVIE_R2 };

// Writes dir/<stem>.bk2, one row per frame up to the last held frame, and returns its path; a
// failure is a test failure and returns "".
std::string test_movie(const std::string &dir, const std::string &stem, const std::vector<MovieHold> &holds);
