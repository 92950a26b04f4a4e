// core/runtime/psyq_pending.h: SDK names whose replacements are not built yet; each is
// exported as a stub until its replacement takes the name over (remove its line then).
// PSYQ_PENDING(n) stands for psyq_<n>; the includer defines it. No include guard on purpose.
