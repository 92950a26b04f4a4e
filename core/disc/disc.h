// core/disc/disc.h: from the --disc text to the one image file, whole files read off the disc
// by their path on it, the disc id from SYSTEM.CNF, and whole host files. Nothing keeps state:
// every call resolves the text again and opens its own reader, so all are reentrant and any
// thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>

// Turns the disc text (a .cue, .bin, .img or .iso path; extension case does not matter) into
// the image file to open. For a cue sheet the candidates are, in order: the first FILE line's
// quoted name (relative to the cue sheet's folder), the cue sheet's path with ".bin", and the
// only ".bin" of its folder. 0 when an image was chosen and fits path (written there with its
// terminator); -1 otherwise. When tried is given with a non-zero size it is emptied first and
// ends holding every name tried, joined by ", " and cut to fit. Logs nothing.
int disc_resolve_image_path(const char *disc, char *path, size_t path_size, char *tried,
                            size_t tried_size);

// The whole file at path on the disc the disc text resolves to, in a malloc'd buffer the
// caller frees; its size in *out_size. Null on every failure, each logged under "disc".
uint8_t *disc_read_file(const char *disc, const char *path, size_t *out_size);
// The same; the name the boot and the recompiler-input extraction use.
uint8_t *disc_load_file(const char *disc, const char *path, size_t *out_size);

// The disc id from the BOOT line of the disc's SYSTEM.CNF ("KLTV-50613" for
// "BOOT = cdrom:\KLTV_506.13;1"): letters, digits and '-' only. 0 when a non-empty id was
// written to out (out_size at least 12), -1 otherwise. Logs nothing.
int disc_read_boot_id(const char *disc, char *out, size_t out_size);

// Whether the image file (a .bin, .img or .iso; a cue sheet is resolved first) holds a
// console disc: the ISO reader opens it, SYSTEM.CNF is on it and the boot file its BOOT line
// names is found. 0, or -1 with the reason written to why (cut to why_size; why may be null).
// Logs nothing.
int disc_check_image(const char *image, char *why, size_t why_size);

// The bytes one sector takes in the image file (a cue sheet is resolved first): 2352 for raw
// sectors, 2048 for a plain image. 0 when it does not open as a disc image. Logs nothing.
int disc_image_sector_bytes(const char *image);

// The whole host file at path in a malloc'd buffer the caller frees; its size in *out_size.
// Null for a missing, empty or unreadable file, logged under "boot".
uint8_t *host_read_whole_file(const char *path, size_t *out_size);
