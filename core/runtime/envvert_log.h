// core/runtime/envvert_log.h: the environment-vertex log ("EVRT") that compiled game code writes
// through the exported tindrel_envvert_probe: a 32-byte header, then one 48-byte record per
// probe call over a window of frames. Game fiber only.
#pragma once
#include <cstdint>

enum : uint32_t {
    ENVVERT_HEADER_BYTES = 32,
    ENVVERT_RECORD_BYTES = 48,
    ENVVERT_VERSION = 1,
    ENVVERT_CAMERA_HALVES = 9, // u16 words read from the camera block into each record
};

// Closes the log (when open) and forgets the switches: the next probe call reads them again.
void envvert_log_reset(void);
