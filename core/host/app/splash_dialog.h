// core/host/app/splash_dialog.h: the open-file dialog of the drag-a-disc screen. SDL2 has none, so
// it is the desktop's zenity, run through the process runner (never a shell) on a thread of
// its own.
#pragma once

typedef void (*SplashDialogAnswer)(const char *path_or_null);

// 1 when a dialog program is installed.
int splash_dialog_available(void);
// Opens the dialog; answer runs on the dialog's thread with the chosen path, or null when it
// was cancelled. 0, or -1 when the dialog could not start (answer is not called).
int splash_dialog_open(SplashDialogAnswer answer);
