// core/host/base/screenshot.h: screenshot names: the next free name in the screenshots folder,
// the path templates of frame dumps, the PNG test. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>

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
// path with suffix inserted before the extension of its file name (appended without one).
void screenshot_path_with_suffix(const char *path, const char *suffix, char *out, size_t size);
// path with "-og" inserted before the extension of its file name (appended without one).
void screenshot_reference_path(const char *path, char *out, size_t size);
