// core/runtime/ops_take.h: the one step every table registration of the runtime takes per
// entry: a set entry replaces the idle one, a null entry keeps it.
#pragma once

template <typename Fn> inline void ops_take(Fn *slot, Fn entry)
{
    if (entry) *slot = entry;
}
