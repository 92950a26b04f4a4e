// core/packs/wav.cpp: see wav.h. Loading goes through SDL's WAVE loader; the writer and the
// loop reader work on the file with stdio.
#include "core/packs/wav.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/platform/fs.h"
#include <SDL.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Reads and writes WAV files for the sound packs. Loading checks the chunk sizes before SDL
// decodes the file, then accepts only a few PCM formats and hands SDL's buffer to the caller's
// clip. The writer lays out a mono file field by field, and the loop reader walks the chunks to
// find the same sampler fields the writer stores. Each call opens and closes its own file.
static const char TAG[] = "music";

static int accepted_rate(int rate)
{
    return rate == 11025 || rate == 22050 || rate == 32000 || rate == 44100 || rate == 48000;
}

// 0, or -1 with the reason when a chunk of the RIFF file claims more bytes than the file holds.
// Leaves f at its start.
static int check_chunks(FILE *f, char *why, size_t why_size)
{
    int rc = 0;
    uint8_t head[12];
    if (fseek(f, 0, SEEK_END) == 0) {
        const long end = ftell(f);
        rewind(f);
        if (end >= 12 && fread(head, 1, 12, f) == 12 && !memcmp(head, "RIFF", 4)) {
            // Chunks start after the 12-byte RIFF header. In a 44-byte file with a 16-byte "fmt "
            // chunk, the data header is read at 36 and at becomes 44; a claimed size of 100 then
            // exceeds the 0 bytes left and is refused.
            long at = 12;
            for (uint8_t chunk[8]; at + 8 <= end && fread(chunk, 1, 8, f) == 8;) {
                const uint32_t size = le32(chunk + 4);
                at += 8;
                if ((long long)size > (long long)(end - at)) {
                    snprintf(why, why_size, "chunk \"%.4s\" of %u bytes runs past the end of the file (%ld bytes)",
                             (const char *)chunk, size, end);
                    rc = -1;
                    break;
                }
                // RIFF pads chunks to an even length, so a size of 5 advances by 6.
                at += (long)size + (long)(size & 1u);
                if (fseek(f, at, SEEK_SET) != 0) break;
            }
        }
    }
    rewind(f);
    return rc;
}

SDL_RWops *wav_open(const char *path, char *why, size_t why_size)
{
    FILE *f = plat_fopen_read_regular(path);
    if (!f) {
        snprintf(why, why_size, "%s", errno == EINVAL ? "not a regular file" : strerror(errno));
        return nullptr;
    }
    if (check_chunks(f, why, why_size) != 0) {
        fclose(f);
        return nullptr;
    }
    // SDL_TRUE passes f to the stream, which closes it; only when no stream is made must f be
    // closed here.
    SDL_RWops *rw = SDL_RWFromFP(f, SDL_TRUE);
    if (!rw) {
        snprintf(why, why_size, "%s", SDL_GetError());
        fclose(f);
    }
    return rw;
}

int wav_load(const char *path, WavClip *out)
{
    SDL_AudioSpec fmt;
    Uint8 *bytes = nullptr;
    Uint32 length = 0;
    char why[160];
    // wav_open runs only when both pointers are given. Otherwise why stays unset, and the log
    // below uses its own text.
    SDL_RWops *rw = path && out ? wav_open(path, why, sizeof why) : nullptr;
    if (!rw) {
        tindrel_logf(TD_LOG_WARN, TAG, "wav: %s: %s", path ? path : "(null)", path && out ? why : "no file");
        return -1;
    }
    // The argument 1 makes SDL close rw on success and on failure, so no path below closes it.
    if (!SDL_LoadWAV_RW(rw, 1, &fmt, &bytes, &length)) {
        tindrel_logf(TD_LOG_WARN, TAG, "wav: %s: %s", path, SDL_GetError());
        return -1;
    }
    if (fmt.format != AUDIO_S16LSB || (fmt.channels != 1 && fmt.channels != 2) || !accepted_rate(fmt.freq)) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "wav: %s: unsupported format (fmt=0x%X ch=%d rate=%d); need PCM int16 mono/stereo @ 11025/22050/32000/44100/48000",
                     path, (unsigned)fmt.format, (int)fmt.channels, fmt.freq);
        SDL_FreeWAV(bytes);
        return -1;
    }
    // The division drops a partial last frame: 10 bytes of stereo give 10 / 4 = 2 frames.
    const uint32_t frames = length / ((uint32_t)fmt.channels * 2u);
    // A clip of no frames would take the stream's place and play silence.
    if (!frames) {
        tindrel_logf(TD_LOG_WARN, TAG, "wav: %s: no samples in its \"data\" chunk", path);
        SDL_FreeWAV(bytes);
        return -1;
    }
    // The clip takes over SDL's buffer uncopied, so it has to go back through SDL_FreeWAV, as
    // wav_free does.
    out->pcm = (int16_t *)bytes;
    out->frames = frames;
    out->channels = fmt.channels;
    out->rate = fmt.freq;
    return 0;
}

// Loads the whole clip to measure it, so it costs as much as wav_load. 22050 frames at 44100 Hz
// give 0.5.
double wav_duration(const char *path)
{
    WavClip clip = {};
    if (wav_load(path, &clip) != 0) return 0.0;
    const double seconds = clip.rate > 0 ? (double)clip.frames / (double)clip.rate : 0.0;
    wav_free(&clip);
    return seconds;
}

void wav_free(WavClip *clip)
{
    if (!clip) return;
    SDL_FreeWAV((Uint8 *)clip->pcm);
    // Cleared so that a second wav_free on the same clip releases nothing.
    clip->pcm = nullptr;
    clip->frames = 0;
}

// Writes the low byte first whatever the host's byte order, as WAV requires.
static void put16(FILE *f, uint32_t v)
{
    const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    fwrite(b, 1, 2, f);
}
static void put32(FILE *f, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    fwrite(b, 1, 4, f);
}

int wav_write_pcm16(const char *path, const int16_t *samples, uint32_t count, uint32_t rate, int loop_start,
                    int loop_length)
{
    FILE *f = path ? fopen(path, "wb") : nullptr;
    if (!f) return -1;
    const uint32_t loop_bytes = loop_length > 0 ? 68u : 0u;
    fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36. The sampler chunk adds 8 + 60 = 68.
    put32(f, 36u + 2u * count + loop_bytes);
    fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1);
    put16(f, 1);
    put32(f, rate);
    put32(f, rate * 2u);
    put16(f, 2);
    put16(f, 16);
    if (loop_length > 0) {
        fwrite("smpl", 1, 4, f);
        put32(f, 60);
        // The third word is the sample period in nanoseconds, 22675 at 44100 Hz, with a rate of 0
        // kept from dividing. The loop's end is its last sample, inclusive: start 100 and length
        // 50 give 149.
        const uint32_t words[15] = {0, 0, 1000000000u / (rate ? rate : 1u), 60, 0, 0, 0, 1, 0, 0, 0,
                                    (uint32_t)loop_start, (uint32_t)(loop_start + loop_length - 1), 0, 0};
        for (uint32_t w : words) put32(f, w);
    }
    fwrite("data", 1, 4, f);
    put32(f, 2u * count);
    for (uint32_t i = 0; i < count; i++) put16(f, (uint16_t)samples[i]);
    const int failed = ferror(f);
    // fclose runs first in the test, so the file is closed even after a write error, and a failure
    // in the final flush counts too.
    return fclose(f) != 0 || failed ? -1 : 0;
}

// The walk of wav_read_smpl_loop over an open file.
static int find_loop(FILE *f, int *loop_start, int *loop_length)
{
    uint8_t head[12];
    if (fread(head, 1, 12, f) != 12 || memcmp(head, "RIFF", 4) || memcmp(head + 8, "WAVE", 4)) return 0;
    for (uint8_t chunk[8]; fread(chunk, 1, 8, f) == 8;) {
        const uint32_t size = le32(chunk + 4);
        // A sampler chunk too short to hold one loop is skipped like any other chunk.
        if (memcmp(chunk, "smpl", 4) || size < 60) {
            if (fseek(f, (long)size + (long)(size & 1u), SEEK_CUR) != 0) return 0;
            continue;
        }
        uint8_t body[60];
        if (fread(body, 1, 60, f) != 60) return 0;
        // These offsets are words 7, 11 and 12 of the array wav_write_pcm16 writes. The end is
        // inclusive, so 100 to 149 reads back as length 50.
        const uint32_t loops = le32(body + 28), start = le32(body + 44), end = le32(body + 48);
        // Past 2^31 - 1 the int fields would wrap, and the voice's start + length test with them.
        if (loops == 0 || start > end || end > 0x7FFFFFFEu) return 0;
        *loop_start = (int)start;
        *loop_length = (int)(end - start + 1u);
        return 1;
    }
    return 0;
}

int wav_read_smpl_loop(const char *path, int *loop_start, int *loop_length)
{
    FILE *f = path ? plat_fopen_read_regular(path) : nullptr;
    if (!f) return 0;
    const int found = find_loop(f, loop_start, loop_length);
    fclose(f);
    return found;
}
