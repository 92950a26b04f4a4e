// core/runtime/feature_modules_internal.h: the dispatch over any module list, for the tests.
#pragma once
#include "core/runtime/feature_modules.h"

int feature_hooks_dispatch_list(const FeatureModule *modules, size_t count, CPUState *cpu,
                                uint32_t addr);
