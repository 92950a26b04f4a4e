// core/host/app/frame_movie.h: the frame loop's movie services: recording start, the load
// delay in force and playback start before the first pass; each due VBL's movie row for the
// pad-0 latch (and port 1 for a second player); each new input-log entry to the recorder; the end of
// the run. Simulation thread.
#pragma once
#include <cstdint>

struct HostOptions;

// Set-up, in this order: --bk2-record starts recording; the load delay (--load-delay, else the
// game's default) goes to the CD scheduling with its line; --bk2 loads the movie, locks the
// free camera and checks the movie's load delay against the run's. 0, or 3 (logged; nothing
// left running).
int frame_movie_setup(const HostOptions *o);

// The movie row of a due VBL (row = frame - offset) into the pad-0 latch: the row's buttons and
// sticks, or released before the first row and after the last; the state handed to the mods; a
// change of buttons logged. 1 when the run ends here (past the last row under
// --bk2-stop-on-end: "bk2-end"), else 0 (also without a movie).
int frame_movie_row(uint32_t frame);
// The row read again when the frame counter moved since it was read (a state load): as above.
int frame_movie_reread(uint32_t frame);
// After the pass's staging: a two-player movie's second column on port 1, for the row read.
void frame_movie_stage(void);
// 1 while a movie is loaded for playback.
int frame_movie_playing(void);
// After the input log took a VBL's entries: each new entry's port 0 buttons to the recorder.
void frame_movie_after_vbl(void);
// End of the run: frees the movie, finishes the recording, releases the free camera's lock.
void frame_movie_finish(void);
// Back to no movie (tests, a second run in one process); forgets a recording unwritten.
void frame_movie_reset(void);
