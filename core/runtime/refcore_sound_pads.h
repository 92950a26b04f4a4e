// core/runtime/refcore_sound_pads.h: RefCore's LIBSPU and LIBPAD filled into the SDK
// replacements' two tables (refx_sound_pads.h). The program registers them at boot; tests that
// drive the SDK calls against RefCore register the same ones.
#pragma once
#include "core/runtime/refx_sound_pads.h"

// Every entry is RefCore's own function; the tables live for the whole run.
const SpuOps *refcore_spu_ops(void);
const PadOps *refcore_pad_ops(void);
