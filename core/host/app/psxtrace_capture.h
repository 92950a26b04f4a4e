// core/host/app/psxtrace_capture.h: a reference trace of this run (TINDREL_PSXTRACE_CAPTURE):
// one "FRMR" record per anchor hit at or past the target (frame, VBL stamp, anchor address,
// total and region hashes) in a "PSXTRACE" v2 file with the registry's table hash, a build
// block and VBL stamps, and the ".vsync", ".srand" and ".loads" sidecars the reference
// schedule reads. Rows are kept until the anchor hit that writes their record, so rows after
// the last hit are dropped. Every file is written under a temporary name and renamed at the
// end. Simulation thread only.
#pragma once
#include "core/runtime/psxtrace_schedule.h"
#include <cstdint>

// Starts a capture to path: 0, or -1 with a message (nothing left open).
int psxtrace_capture_begin(const char *path);
int psxtrace_capture_active(void);
// The runtime's timing events (the schedule table's capture entry).
void psxtrace_capture_event(const PsxtraceEvent *event);
// At an anchor hit at or past the target: the record for this hit.
void psxtrace_capture_anchor(uint32_t anchor_addr);
// Finishes the files and renames them into place: 0, or -1 (logged; the temporary files are
// removed). Nothing happens without a capture.
int psxtrace_capture_end(void);
