// core/disc/recomp_module.h: loading, validating and attaching the game module, and the
// trampolines through which host code calls the module's required exports. Main thread
// (attach and load, before the game runs); the trampolines run on the game fiber.
#pragma once
#include "core/runtime/dispatch.h"
#include "recomp/src/psx_runtime.h"
#include <cstddef>

enum { RECOMP_REQUIRED_EXPORTS = 31 };

// Attaches the game module: loads module_path (null: the default beside the program), or,
// when it is absent or refused and rebuild_allowed is set with a disc text, builds it from the
// disc and loads the result; then registers its descriptor. With a disc text, a module whose
// rom stamp differs from the disc's (recomp_disc_rom_stamp) is refused as "was built from other
// game code (module rom=A, disc rom=B)". 0 when a module is attached; -1 after the failure text
// was printed to stderr; RECOMP_ATTACH_INTERRUPTED when a quit stopped the build (one line).
enum { RECOMP_ATTACH_INTERRUPTED = 1 };
int recomp_module_attach(const char *module_path, const char *disc, int rebuild_allowed);

// Loads and validates one module file. The descriptor, or null with *reason set to one of the
// refusal texts ("cannot be loaded", "has no tindrel_game_recomp_module descriptor", "was
// built against a different module ABI", "is missing symbols the host needs"); a refused
// module is released at once.
const RecompModuleDescriptor *recomp_module_load(const char *path, const char **reason);

// The default module: "kelto1-recomp.so" beside the program (never the working directory).
// 0, or -1 when the program's folder is unknown or the path does not fit.
int recomp_module_default_path(char *buf, size_t size);

// Handle of the accepted module (null before loading and after a refusal); the number of
// required exports the last loaded module lacked.
void *recomp_module_handle(void);
int recomp_module_missing_exports(void);

// The build job run behind the progress screen: {disc text, module path, what the attach saw
// there} -> 0 for a built module. One build per module folder at a time, under the lock file
// ".tindrel-build.lock" beside the module: a start that waited for another start's build and
// then finds a module other than the one it saw loads that one instead of building again.
struct RecompBuildContext {
    const char *disc;
    const char *module_path;
    char seen[64]; // recomp_module_identity of the module path when the attach looked
};
int recomp_build_task(void *context);
// The file's identity as text (size and modification time); "" when there is no file.
void recomp_module_identity(const char *path, char *out, size_t size);

// The module side's override check asked by the game override hook: claims nothing (0).
int recomp_override_hook(CPUState *cpu, uint32_t addr);
// The addresses that check may claim: none.
void recomp_override_claims(PsxClaimMark mark);

// Trampolines: each jumps through the bound export of the attached module.
#define RECOMP_DECLARE_TRAMPOLINE(a) void recomp_call_func_##a(CPUState *cpu);
RECOMP_REQUIRED_GUEST_FUNCS(RECOMP_DECLARE_TRAMPOLINE)
#undef RECOMP_DECLARE_TRAMPOLINE
void recomp_call_set_active_overlay_by_magic(uint32_t magic);
uint32_t recomp_call_get_active_overlay_magic(void);
const kelto_overlay_entry_t *recomp_call_overlay_find(uint32_t magic);

// Tests only: the first-boot build the attach runs (null: the real one).
typedef int (*RecompBuildFn)(const char *disc, const char *module_path);
void recomp_module_set_builder_for_test(RecompBuildFn fn);
// Tests only: the disc rom stamp the attach compares with (null: recomp_disc_rom_stamp).
typedef int (*RecompRomStampFn)(const char *disc, char *out, size_t size);
void recomp_module_set_rom_stamper_for_test(RecompRomStampFn fn);
