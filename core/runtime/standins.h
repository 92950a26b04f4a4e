// core/runtime/standins.h: services the guest machine calls whose own subsystems are still to
// come. Each keeps its caller's contract with the answer of an absent or idle subsystem; the
// owning subsystem replaces it under the same name.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <atomic>
#include <cstdint>

// The VBL counter lives with the VBL tick.
#include "core/runtime/vbl.h"

// The BIOS entries and the low-RAM vectors.
#include "core/runtime/bios.h"

// The CD-ROM controller registers and the read completion steps live with the CD replacements.
#include "core/runtime/cd.h"
