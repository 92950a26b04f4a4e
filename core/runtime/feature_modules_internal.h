// core/runtime/feature_modules_internal.h: the dispatch over any module list, for the tests.
#pragma once
#include "core/runtime/feature_modules.h"

void feature_hooks_claims_list(const FeatureModule *modules, size_t count, PsxClaimMark mark);
int feature_hooks_dispatch_list(const FeatureModule *modules, size_t count, CPUState *cpu,
                                uint32_t addr);
