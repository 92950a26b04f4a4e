// core/native/object_interp.h: the objects of an in-between present. Level objects and the
// mobys drawn in the canonical frame, the special objects, particles and the one effect record
// are moved to the present's instant, each from its own tracked snapshots and with its own
// alpha; positions go into staged copies of the records, or into guest RAM with the live bytes
// saved for the restore. Objects whose snapshots cannot be paired go to canon_stage_object,
// which holds the previous state or shows the live one and tells the cut census. Simulation
// thread only, inside a present.
#pragma once
#include "core/native/interp_objects.h"
#include <cstdint>

enum : uint32_t {
    OBJECT_INTERP_LOOKED_MAX = 4096,
    OBJECT_INTERP_SAVED_MAX = 1024,
    OBJECT_INTERP_PARTICLES_MAX = 512,
};

// The pass: forgets the last present's saved records, then interpolates the level objects and
// drawn mobys, the special objects, the particles and the effect record.
void object_interp_pass(void);
// Puts back what the pass wrote into guest RAM directly (the unstaged objects and particles,
// the effect record).
void object_interp_restore(void);
// Level and special objects saved by the last pass.
uint32_t object_interp_saved_count(void);
// After the restore: one mismatch line for each saved object (88 bytes) or particle (its two
// position words) whose guest bytes differ from the saved ones.
void object_interp_bracket_check(void);

// Holds the object at its previous snapshot for this present when it can (the verdict "hold"),
// else leaves it live ("stale": the pair is not fresh, "alpha1": the present is past the
// current snapshot, "unstaged": the view refused the record); the decision is counted under
// kind (1 class change, 2 teleport) by the cut census. live: the object's 88 live bytes.
const char *canon_stage_object(uint32_t address, const uint8_t *live, const InterpRecord *rec, int64_t now_ns,
                               int32_t kind);

// The particle statistics: lerp, moving, noprev, classchg, classchg moving, lifestall,
// lifestall moving, far.
void object_interp_particle_stats(uint32_t out[8]);

// Tests: saved records, statistics and the debug timer back to the start.
void object_interp_reset_for_tests(void);
