// core/packs/musicwav.h: music overrides. When the game starts a CD-XA stream the CD layer first
// offers the start here, by music track (0..63) or by a custom level's song path; a WAV found
// for it plays on one OpenAL source of its own, fed from CdSync, and the XA stream is not
// started. WAVs come from each enabled mod asset root's "music" folder (last registered first),
// then the user's and the shipped "assets/music/", each with an optional "manifest.txt" of
// "TRACK FILE" lines. Simulation thread; no locks.
#pragma once
#include <cstdint>

enum { MUSICWAV_TRACKS = 64 };

// Reads the shipped and the user manifest; once per run (every start calls it).
void musicwav_load_manifests(void);
// 1 when a WAV now plays in place of the stream at lba, else 0 (the XA path runs).
int musicwav_start_track(int track, uint32_t lba);
int musicwav_start_named(const char *path, uint32_t lba);
void musicwav_stop(void);
// Refills the stream while one plays; the CdSync replacement calls it.
void musicwav_pump_if_active(void);
void musicwav_set_volume(float gain);
// The host's mute: 0 while muted; below 0 withdraws it and the music volume applies again.
void musicwav_set_pause_volume(float gain);
int musicwav_active(void);
// The stream's OpenAL source, 0 before the first start made it (tests).
uint32_t musicwav_source(void);
// Releases the source, the buffers, the clips and the names; the next call loads the manifests
// again.
void musicwav_shutdown(void);
// One manifest line: 1 with the track and the file name (at most 1023 characters) set, else 0
// (a comment, or a line without both).
int musicwav_parse_manifest_line(const char *line, int *track, char *name, int name_size);
