// core/disc/pace_standin.cpp: there is no pace log to append to yet, which is the closed
// log's answer: nothing is written.
#include "core/disc/pace_standin.h"

void pace_note_disc_wait(int64_t waited_ns, int64_t end_offset) {}
