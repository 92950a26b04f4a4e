// core/disc/pace_standin.h: the pace log's disc-wait record, until the pace statistics and
// log module provides it. The program links the stand-in library td_disc_standins; tests link
// their own recording version.
#pragma once
#include <cstdint>

// Appends a disc-wait record (time waited, end offset of the read in bytes) when the pace log
// is open. Any thread.
void pace_note_disc_wait(int64_t waited_ns, int64_t end_offset);
