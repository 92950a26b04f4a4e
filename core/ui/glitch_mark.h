// core/ui/glitch_mark.h: glitch marks, a flight recorder for visual glitches: the frame host
// records one record per present and the terrain build one per walk into two fixed rings of
// seqlocked slots; the mark key or a trigger of TINDREL_GLITCH_MARK_AT writes the recent history
// of both to "glitch-mark-N.txt" beside the log. One producer per ring (presents: the display
// owner; walks: the terrain build); requests from any thread; init, poll and write on the host
// loop.
#pragma once
#include "core/native/native_ui_services.h"
#include <cstddef>
#include <cstdint>

typedef NativePresentRecord GlitchPresentRecord;
typedef NativeWalkRecord GlitchWalkRecord;

enum { GLITCH_MARK_DEFAULT_N = 600, GLITCH_MARK_MIN_N = 16, GLITCH_MARK_MAX_N = 65536 };

// Once at the start of the host run loop: the rings (TINDREL_GLITCH_MARK_N), the start time and
// the trigger. A second call starts over.
void glitch_mark_init(void);
// Releases the rings (the feature is off until the next init).
void glitch_mark_shutdown(void);
// N, or 0 when off.
int glitch_mark_capacity(void);
void glitch_mark_record_present(const GlitchPresentRecord *record);
// The terrain build's census of one walk; the ring stamps the walk's ordinal (walks total + 1).
void glitch_mark_record_walk(const NativeWalkCensus *census);
// The latest walk, read consistently; zeros when none or when four tries met a write.
void glitch_mark_latest_walk(GlitchWalkRecord *out);
// Asks for a mark with a non-empty reason (only while on). Any thread.
void glitch_mark_request(const char *reason);
// Once per host loop pass: fires the trigger when reached and writes a pending mark. 1 with the
// file's path when a file was written.
int glitch_mark_poll(char *path, size_t size);
// Writes a mark now. 1 with its path, 0 after a warning.
int glitch_mark_write(char *path, size_t size);
// Marks written since init.
uint32_t glitch_mark_count(void);
// Where the mark's notification goes (null: the notifications, core/ui/toast.h). Tests.
void glitch_mark_set_notify(void (*post)(const char *source, const char *key, int ms,
                                         const char *text));
// Tests: the next present slot's sequence word raised to odd (a write in progress) or back.
void glitch_mark_hold_present_slot_for_test(uint32_t serial, int held);
