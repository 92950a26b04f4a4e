// core/host/base/screenshot.h: screenshot names (the next free name in the screenshots folder, the
// path templates of frame dumps, the PNG test) and the reference screenshots the frame loop
// takes at the frames the options name. Names: any thread; captures: the simulation thread
// (the reference renderer's GL thread).
#pragma once
#include <cstddef>
#include <cstdint>

struct HostOptions;

// Copies tmpl into out, replacing every "{n}" with n and every "{p}" with p ("%d"); other
// brace text is copied as it is. Cut to size - 1 characters and terminated; a null template
// gives ""; a null out or size 0 does nothing.
void screenshot_expand_template(const char *tmpl, int n, int p, char *out, size_t size);
// 1 when the path is at least 4 characters and ends in ".png" in any case, else 0 (also null).
int screenshot_path_is_png(const char *path);
// The next free "tindrel-<stamp>.png" (then "-2" .. "-999") in the screenshots folder, made
// with its parents. 0 with the path, or -1 (logged, tag "screenshot") with "".
int screenshot_next_path(char *out, size_t size);
// The same in dir with the given stamp; dir is not created here.
int screenshot_next_path_in(const char *dir, const char *stamp, char *out, size_t size);
// path with "-og" inserted before the extension of its file name (appended without one).
void screenshot_reference_path(const char *path, char *out, size_t size);

// Takes the --screenshot-on-frame targets (frame- or tick-keyed) and the output template.
void screenshot_targets_init(const HostOptions *opts);
// At a canonical present, with the frame counter and the tick counter: each target not yet
// taken that the key (tick when tick-keyed, else frame) has reached is armed, and taken at the
// next canonical present through the reference renderer. Returns the count written.
int screenshot_canonical_present(uint32_t frame, uint32_t tick);
// Targets not yet taken (the frame loop's exit report names them).
int screenshot_targets_pending(void);
