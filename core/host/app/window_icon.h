// core/host/app/window_icon.h: the program's window icon, set on RefCore's window and handed to
// the native renderer's.
#pragma once
#include <cstdint>

enum { HOST_ICON_SIZE = 16 };
// RGBA bytes, R first, rows of 64 bytes.
extern const uint8_t host_window_icon[HOST_ICON_SIZE * HOST_ICON_SIZE * 4];
