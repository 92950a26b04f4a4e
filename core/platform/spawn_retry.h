// core/platform/spawn_retry.h: posix_spawnp that rides out a moment's shortage of processes or
// memory. For the platform's own spawn files only (it names the OS types).
#pragma once
#include <spawn.h>

// posix_spawnp, tried again while it fails with EAGAIN or ENOMEM (a loaded machine out of
// process slots or memory for a moment: no child was left behind), for at most 10 s. Its result.
int plat_posix_spawnp_retry(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                            const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
