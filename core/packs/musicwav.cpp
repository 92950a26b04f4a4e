// core/packs/musicwav.cpp: see musicwav.h.
#include "core/packs/musicwav.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/packs/pack_host.h"
#include "core/packs/wav.h"
#include "core/platform/fs.h"
#include <AL/al.h>
#include <AL/alc.h>
#include <SDL.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Plays a WAV in place of a music stream, on one OpenAL source fed from a small ring of buffers. A
// start call finds and loads a clip, then begin() stops whatever was playing, rewinds and queues
// the first slices; later pump calls take back finished buffers and refill them until the clip is
// used up. Clips stay cached between starts, per track or for one named path, and the source is
// made at the first start that has a clip to play. All of it shares s_mw without a lock, so the
// calls have to come from one thread.
static const char TAG[] = "music";

// Four slices of 8192 frames are 32768 frames, about 0.74 s at 44100 Hz: the longest gap between
// two pumps before the source runs dry.
enum { BUFFERS = 4, SLICE_FRAMES = 8192, LINE_BYTES = 1100, NAME_BYTES = 1024 };

// Simulation thread.
struct MusicOverrideTable {
    int loaded;
    char shipped[1024];
    char user[1024];
    // Heap copies owned by the table; null means the default name track_NN.wav. Both manifests
    // fill the same array.
    char *names[MUSICWAV_TRACKS];
    WavClip clips[MUSICWAV_TRACKS];
    uint8_t states[MUSICWAV_TRACKS]; // 0 not resolved, 1 loaded, 2 failed
    uint32_t generations[MUSICWAV_TRACKS];
    char named_path[1088];
    WavClip named_clip;
    // Same values as states, but for the clip of named_path.
    uint8_t named_state;
    int al_ready;
    ALuint source;
    ALuint buffers[BUFFERS];
    // The buffers not queued on the source; each one is either here or in the source's queue.
    ALuint free_stack[BUFFERS];
    int free_count;
    int playing;
    int current_track;
    // Frames of the current clip already queued, not frames already heard.
    uint32_t position;
    // Borrowed from clips or named_clip, so a clip must not be freed while the pump can still read
    // it through this pointer.
    const WavClip *current;
    float volume = 1.0f;
    // Negative means no mute is in force; 0 or more replaces volume.
    float pause_volume = -1.0f;
};
static MusicOverrideTable s_mw;

int musicwav_parse_manifest_line(const char *line, int *track, char *name, int name_size)
{
    // sscanf does not know the size of name and may write 1023 characters and the terminator,
    // hence the minimum of 1024. "3 boss.wav" gives track 3 and "boss.wav"; a name ends at its
    // first blank.
    if (!line || line[0] == '#' || name_size < NAME_BYTES) return 0;
    return sscanf(line, "%d %1023s", track, name) == 2;
}

static void set_name(int track, const char *name)
{
    // A track named twice keeps the later name; freeing a null entry is harmless.
    free(s_mw.names[track]);
    s_mw.names[track] = strdup(name);
}

static void read_folder_manifest(const char *folder)
{
    char path[1100];
    snprintf(path, sizeof path, "%smanifest.txt", folder);
    FILE *f = plat_fopen_read_regular(path);
    if (!f) return;
    int count = 0;
    char line[LINE_BYTES], name[NAME_BYTES];
    while (fgets(line, sizeof line, f)) {
        int track = 0;
        if (!musicwav_parse_manifest_line(line, &track, name, sizeof name)) continue;
        // The track number indexes names, so it has to be checked before set_name() uses it.
        if (track < 0 || track >= MUSICWAV_TRACKS) {
            tindrel_logf(TD_LOG_WARN, TAG, "manifest.txt: track %d out of range", track);
            continue;
        }
        set_name(track, name);
        count++;
    }
    fclose(f);
    tindrel_logf(TD_LOG_INFO, TAG, "wav override manifest: %d entr%s from %s", count, count == 1 ? "y" : "ies", path);
}

void musicwav_load_manifests(void)
{
    if (s_mw.loaded) return;
    // Set before any file is read: missing folders or manifests are not tried again at each start,
    // only after musicwav_shutdown() clears the table.
    s_mw.loaded = 1;
    s_mw.shipped[0] = s_mw.user[0] = 0;
    if (char *base = SDL_GetBasePath()) {
        snprintf(s_mw.shipped, sizeof s_mw.shipped, "%sassets/music/", base);
        SDL_free(base);
    } else {
        tindrel_logf(TD_LOG_WARN, TAG, "shipped wav overrides disabled: SDL_GetBasePath: %s", SDL_GetError());
    }
    char assets[1000];
    if (paths_writable_dir_for("assets", assets, sizeof assets, 0) == 0) {
        char user[1024];
        snprintf(user, sizeof user, "%s/music/", assets);
        // When both paths are the same folder the user one stays empty, so its manifest is not
        // read twice and its files are not probed twice.
        if (strcmp(user, s_mw.shipped) != 0) snprintf(s_mw.user, sizeof s_mw.user, "%s", user);
    }
    if (!s_mw.shipped[0] && !s_mw.user[0]) return;
    tindrel_logf(TD_LOG_INFO, TAG, "wav override search path: %s%s%s", s_mw.shipped,
                 s_mw.shipped[0] && s_mw.user[0] ? ", " : "", s_mw.user);
    if (s_mw.shipped[0]) read_folder_manifest(s_mw.shipped);
    // Read second, so that the user's name for a track replaces the shipped one. The name then
    // applies to both folders.
    if (s_mw.user[0]) read_folder_manifest(s_mw.user);
}

// A candidate: a file that opens, or something there that is no regular file (a FIFO would
// block the opener), which the loader then refuses by name.
static int readable(const char *path)
{
    FILE *f = plat_fopen_read_regular(path);
    if (!f) return errno == EINVAL;
    fclose(f);
    return 1;
}

// The mod root's candidate for track t in path, or 0.
static int mod_candidate(const char *root, int t, char *path, size_t size)
{
    char manifest[1100], line[LINE_BYTES], name[NAME_BYTES], chosen[NAME_BYTES] = "";
    snprintf(manifest, sizeof manifest, "%s/music/manifest.txt", root);
    if (FILE *f = plat_fopen_read_regular(manifest)) {
        while (fgets(line, sizeof line, f)) {
            int track = 0;
            if (musicwav_parse_manifest_line(line, &track, name, sizeof name) && track == t)
                snprintf(chosen, sizeof chosen, "%s", name);
        }
        fclose(f);
    }
    // snprintf returns the length it needed, so a result below size means the path was not cut.
    // When the manifest's file fails one of these tests, the root's default name is still tried:
    // track 7 becomes track_07.wav.
    if (chosen[0] && paths_plain_name(chosen) && (size_t)snprintf(path, size, "%s/music/%s", root, chosen) < size &&
        readable(path))
        return 1;
    return (size_t)snprintf(path, size, "%s/music/track_%02d.wav", root, t) < size && readable(path);
}

static int folder_candidate(const char *folder, int t, char *path, size_t size)
{
    // An unset folder would otherwise turn into a path relative to the working directory.
    if (!folder[0]) return 0;
    // Unlike in a mod root, a manifest name here has no fall back to the default name in the same
    // folder.
    if (s_mw.names[t]) return (size_t)snprintf(path, size, "%s%s", folder, s_mw.names[t]) < size && readable(path);
    return (size_t)snprintf(path, size, "%strack_%02d.wav", folder, t) < size && readable(path);
}

static const WavClip *musicwav_resolve_track(int t)
{
    const uint32_t generation = pack_host()->mods_generation();
    // Once the mods have changed, the cached clip may come from the wrong root, so it is dropped.
    // A remembered failure is dropped too, which gives the track another try.
    if (s_mw.states[t] != 0 && s_mw.generations[t] != generation) {
        if (s_mw.states[t] == 1) wav_free(&s_mw.clips[t]);
        s_mw.clips[t] = WavClip{};
        s_mw.states[t] = 0;
    }
    s_mw.generations[t] = generation;
    if (s_mw.states[t] == 1) return &s_mw.clips[t];
    if (s_mw.states[t] == 2) return nullptr;

    const PackHostOps *host = pack_host();
    char path[2200];
    int found = 0;
    // Walked backwards so that the last registered root wins; a root without an owner counts as
    // enabled.
    for (int r = host->mod_asset_root_count() - 1; r >= 0 && !found; r--) {
        const char *owner = nullptr;
        const char *root = host->mod_asset_root_get(r, &owner);
        if (!root || (owner && !host->mod_enabled(owner))) continue;
        found = mod_candidate(root, t, path, sizeof path);
    }
    if (!found) found = folder_candidate(s_mw.user, t, path, sizeof path);
    if (!found) found = folder_candidate(s_mw.shipped, t, path, sizeof path);
    // The state stays 0 here, so a missing file is looked for again at the next start. A file that
    // fails to load gets state 2 and is not reopened until the generation moves.
    if (!found) return nullptr;
    if (wav_load(path, &s_mw.clips[t]) != 0) {
        s_mw.clips[t] = WavClip{};
        s_mw.states[t] = 2;
        return nullptr;
    }
    s_mw.states[t] = 1;
    const WavClip &c = s_mw.clips[t];
    tindrel_logf(TD_LOG_INFO, TAG, "wav override: track %02d <- %s (%u frames, %d ch, %d Hz)", t, path, c.frames,
                 c.channels, c.rate);
    return &c;
}

static float gain(void) { return s_mw.pause_volume >= 0.0f ? s_mw.pause_volume : s_mw.volume; }

static int musicwav_ensure_al(void)
{
    if (s_mw.al_ready) return 1;
    if (!alcGetCurrentContext()) {
        tindrel_logf(TD_LOG_WARN, TAG, "wav override: no OpenAL context; using XA path");
        return 0;
    }
    // Clears an error left by earlier OpenAL calls, which the check below would take for a failure
    // of alGenSources.
    alGetError();
    alGenSources(1, &s_mw.source);
    if (alGetError() != AL_NO_ERROR) {
        tindrel_logf(TD_LOG_WARN, TAG, "wav override: no OpenAL source; using XA path");
        return 0;
    }
    alGenBuffers(BUFFERS, s_mw.buffers);
    if (alGetError() != AL_NO_ERROR) {
        // Without its buffers the source is of no use; deleting it and leaving al_ready at 0 lets
        // a later start try again from nothing.
        alDeleteSources(1, &s_mw.source);
        tindrel_logf(TD_LOG_WARN, TAG, "wav override: no OpenAL buffers; using XA path");
        return 0;
    }
    // Positions are relative to the listener, so moving the listener does not pan or fade the
    // music.
    alSourcei(s_mw.source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcef(s_mw.source, AL_PITCH, 1.0f);
    for (int i = 0; i < BUFFERS; i++) s_mw.free_stack[i] = s_mw.buffers[i];
    s_mw.free_count = BUFFERS;
    s_mw.al_ready = 1;
    alSourcef(s_mw.source, AL_GAIN, gain());
    return 1;
}

static void push_free(ALuint b)
{
    if (s_mw.free_count < BUFFERS) s_mw.free_stack[s_mw.free_count++] = b;
}

static void musicwav_stop_source(void)
{
    // Stopping marks each queued buffer as processed; OpenAL refuses to unqueue one that is still
    // pending.
    alSourceStop(s_mw.source);
    ALint queued = 0;
    alGetSourcei(s_mw.source, AL_BUFFERS_QUEUED, &queued);
    for (ALint i = 0; i < queued; i++) {
        ALuint b = 0;
        alSourceUnqueueBuffers(s_mw.source, 1, &b);
        push_free(b);
    }
    alSourcei(s_mw.source, AL_BUFFER, 0);
}

static void musicwav_pump(void)
{
    ALint processed = 0;
    alGetSourcei(s_mw.source, AL_BUFFERS_PROCESSED, &processed);
    // Finished buffers come back first, so the loop below can fill them in the same call.
    for (ALint i = 0; i < processed; i++) {
        ALuint b = 0;
        alSourceUnqueueBuffers(s_mw.source, 1, &b);
        push_free(b);
    }
    const WavClip *c = s_mw.current;
    // A clip of 20000 frames is queued as 8192, 8192 and 3616 frames, which leaves one of the four
    // buffers free.
    while (c && s_mw.free_count > 0 && s_mw.position < c->frames) {
        const ALuint b = s_mw.free_stack[--s_mw.free_count];
        uint32_t n = c->frames - s_mw.position;
        if (n > SLICE_FRAMES) n = SLICE_FRAMES;
        const int16_t *from = c->pcm + (size_t)s_mw.position * (size_t)c->channels;
        // The size is in bytes: a full stereo slice is 8192 * 2 * 2 = 32768.
        alBufferData(b, c->channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, from,
                     (ALsizei)(n * (uint32_t)c->channels * 2u), c->rate);
        alSourceQueueBuffers(s_mw.source, 1, &b);
        s_mw.position += n;
    }
    ALint queued = 0, state = 0;
    alGetSourcei(s_mw.source, AL_BUFFERS_QUEUED, &queued);
    alGetSourcei(s_mw.source, AL_SOURCE_STATE, &state);
    // Covers both the first start and a source that stopped because it ran dry between pumps. At
    // the clip's end nothing is queued and it stays silent, but playing remains 1 until
    // musicwav_stop().
    if (queued > 0 && state != AL_PLAYING) alSourcePlay(s_mw.source);
}

static void begin(const WavClip *clip, int track)
{
    // The old clip's buffers must leave the queue first, or the new clip would be heard after
    // them. Callers make sure the source exists before they come here.
    if (s_mw.playing) {
        s_mw.playing = 0;
        s_mw.current = nullptr;
        musicwav_stop_source();
    }
    s_mw.current_track = track;
    s_mw.position = 0;
    s_mw.current = clip;
    s_mw.playing = 1;
    alSourcef(s_mw.source, AL_GAIN, gain());
    musicwav_pump();
}

int musicwav_start_track(int track, uint32_t lba)
{
    musicwav_load_manifests();
    // The unsigned cast turns a negative track into a huge number, so one comparison rejects both
    // ends.
    if ((!s_mw.shipped[0] && !s_mw.user[0]) || (unsigned)track >= MUSICWAV_TRACKS) return 0;
    const WavClip *clip = musicwav_resolve_track(track);
    // The source is made only once a clip is there, so tracks without an override never touch
    // OpenAL.
    if (!clip || !musicwav_ensure_al()) return 0;
    begin(clip, track);
    tindrel_logf(TD_LOG_INFO, TAG, "wav override active: track %02d (LBA %d)", track, (int)lba);
    return 1;
}

int musicwav_start_named(const char *path, uint32_t lba)
{
    if (!path || !*path) return 0;
    musicwav_load_manifests();
    if (strcmp(path, s_mw.named_path) != 0) {
        if (s_mw.named_state == 1) {
            // The pump reads samples from this clip, so playback has to end before the clip is
            // freed.
            if (s_mw.current == &s_mw.named_clip) musicwav_stop();
            wav_free(&s_mw.named_clip);
        }
        s_mw.named_clip = WavClip{};
        s_mw.named_state = 0;
        snprintf(s_mw.named_path, sizeof s_mw.named_path, "%s", path);
    }
    if (s_mw.named_state == 0) {
        if (wav_load(path, &s_mw.named_clip) != 0) {
            s_mw.named_clip = WavClip{};
            // The failure is remembered for this path until another path is asked for or the table
            // is shut down.
            s_mw.named_state = 2;
            return 0;
        }
        s_mw.named_state = 1;
    }
    if (s_mw.named_state == 2 || !musicwav_ensure_al()) return 0;
    begin(&s_mw.named_clip, -1);
    tindrel_logf(TD_LOG_INFO, TAG, "wav override active: %s (LBA %d)", path, (int)lba);
    return 1;
}

void musicwav_stop(void)
{
    if (!s_mw.playing) return;
    s_mw.playing = 0;
    s_mw.current = nullptr;
    if (s_mw.al_ready) musicwav_stop_source();
}

void musicwav_pump_if_active(void)
{
    if (s_mw.playing && s_mw.al_ready) musicwav_pump();
}

void musicwav_set_volume(float v)
{
    s_mw.volume = v;
    // While muted the new volume is only stored; gain() picks it up when the mute is withdrawn.
    if (s_mw.al_ready && s_mw.pause_volume < 0.0f) alSourcef(s_mw.source, AL_GAIN, v);
}

void musicwav_set_pause_volume(float v)
{
    s_mw.pause_volume = v;
    if (s_mw.al_ready) alSourcef(s_mw.source, AL_GAIN, gain());
}

int musicwav_active(void) { return s_mw.playing; }

uint32_t musicwav_source(void) { return s_mw.al_ready ? s_mw.source : 0; }

void musicwav_shutdown(void)
{
    // Stopping empties the queue. The source then goes before the buffers, since OpenAL will not
    // delete a buffer still attached to a source.
    musicwav_stop();
    if (s_mw.al_ready) {
        alDeleteSources(1, &s_mw.source);
        alDeleteBuffers(BUFFERS, s_mw.buffers);
    }
    for (int t = 0; t < MUSICWAV_TRACKS; t++) {
        free(s_mw.names[t]);
        if (s_mw.states[t] == 1) wav_free(&s_mw.clips[t]);
    }
    if (s_mw.named_state == 1) wav_free(&s_mw.named_clip);
    // Both volumes are the caller's settings and outlive the reset, which clears everything else,
    // loaded and al_ready included.
    const float volume = s_mw.volume, pause_volume = s_mw.pause_volume;
    s_mw = MusicOverrideTable{};
    s_mw.volume = volume;
    s_mw.pause_volume = pause_volume;
}
