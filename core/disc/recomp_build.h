// core/disc/recomp_build.h: the first-boot build of the game module from the player's disc:
// extraction, retail check, stamps, translation with the recompiler, the overlay table, the
// parallel compile and the link. Runs on "tindrel-task"; touches no game state.
#pragma once
#include <string>
#include <vector>

// Builds the module at module_path (an absolute path; its build folder is "build" beside it).
// 0 when the module was linked; -1 after its message for every failure.
int kelto1_recomp_build_module(const char *disc, const char *module_path);
// The rom stamp a build from the disc would give its module: the game code extracted into a
// scratch folder of the cache folder, hashed as the build hashes it, and removed. 0 with the
// stamp in out (cut to size - 1), or -1 when the disc's code or the manifest cannot be read
// (logged; nothing to compare then).
int recomp_disc_rom_stamp(const char *disc, char *out, size_t size);
// Rewrites path with every whole-identifier occurrence of old_name replaced. False when the
// file cannot be read or written.
bool recomp_rename_identifier(const std::string &path, const std::string &old_name,
                              const std::string &new_name);
// The compile job count for a machine with cpus processors: 4 for 0, at most 16.
unsigned recomp_build_job_count(int cpus);
