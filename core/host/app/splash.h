// core/host/app/splash.h: the splash window (progress, drag-a-disc and version-selector screens on
// SDL's 2D renderer) and the first-run task runner that runs one long job on "tindrel-task"
// while the main thread keeps the progress screen painted. Main thread, except
// splash_progress, which the task thread may call.
#pragma once
#include <cstddef>

struct SDL_Window;

void splash_set_enabled(int on);
int splash_enabled(void);
// Window size for the splash; a value below 1 means 640, respectively 448.
void splash_set_window_size(int width, int height);
// Whether a window can be seen: 1 when SDL's video starts on a driver that shows windows, or
// when SDL_VIDEODRIVER names the driver to use (an offscreen one included); 0 when it fails or
// falls back to its offscreen or dummy driver, with the reason in why (cut to size). Leaves
// SDL's video as it found it. Main thread, before any window opens.
int splash_display_reachable(char *why, size_t size);
// 0 when the window exists or was created, -1 otherwise.
int splash_init(void);
void splash_close(void);
// Closes the renderer and gamepad and hands the window over (the caller owns it).
SDL_Window *splash_release_window(void);
// Path of a dropped or chosen disc image, or null when the user quits.
const char *splash_drop_screen(void);
// Chosen index, -1 to quit, -2 when a file was dropped (see splash_dropped_path).
int splash_choose_version(const char *const *labels, int count);
const char *splash_dropped_path(void);
// The progress reporter; total <= 0 means no count. Any thread.
void splash_progress(const char *text, int done, int total);

typedef int (*TaskJobFn)(void *user);
// Runs job on "tindrel-task" while this thread redraws the progress screen every 16 ms; runs
// it inline when the screens are off or no thread can start. Returns the job's result.
int tindrel_run_task(TaskJobFn job, void *user);
