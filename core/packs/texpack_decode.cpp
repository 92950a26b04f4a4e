// core/packs/texpack_decode.cpp: the decode of one pack entry's PNG into RGBA8 with stb_image, on
// the thread that asks for it (a draw's lookup, under the texpack lock).
#include "core/packs/texpack_internal.h"
#include <cstdio>
#include <cstring>
// Private to this file: tests and tools link their own copy of the reader.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

static const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The whole file, or null (unreadable, empty, or over 256 MiB: no pack image is that large).
static uint8_t *read_file(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    uint8_t *data = nullptr;
    long len = -1;
    if (fseek(f, 0, SEEK_END) == 0) len = ftell(f);
    if (len > 0 && len <= (1L << 28) && fseek(f, 0, SEEK_SET) == 0) {
        data = (uint8_t *)malloc((size_t)len);
        if (data && fread(data, 1, (size_t)len, f) != (size_t)len) {
            free(data);
            data = nullptr;
        }
    }
    fclose(f);
    *size = data ? (size_t)len : 0;
    return data;
}

void texpack_decode_entry(int index)
{
    TexPackEntry *e = texpack_entry_at(index);
    if (!e) return;
    const TexPackSource *src = texpack_source_at(e->source);
    char path[704];
    uint8_t *pixels = nullptr;
    int w = 0, h = 0;
    if (src && (size_t)snprintf(path, sizeof path, "%s/%s%s", src->path, e->name, e->named ? ".png" : "") < sizeof path) {
        size_t size = 0;
        uint8_t *file = read_file(path, &size);
        if (file && size >= sizeof PNG_SIGNATURE && !memcmp(file, PNG_SIGNATURE, sizeof PNG_SIGNATURE) && size <= 0x7FFFFFFF) {
            int channels = 0;
            pixels = stbi_load_from_memory(file, (int)size, &w, &h, &channels, 4);
        }
        free(file);
    }
    if (!pixels) {
        e->failed = 1;
        __atomic_store_n(&e->status, 3, __ATOMIC_RELEASE);
        return;
    }
    e->pixels = pixels;
    e->width = w;
    e->height = h;
    __atomic_store_n(&e->status, 2, __ATOMIC_RELEASE);
}

void texpack_request_decode(int index, int urgent)
{
    TexPackEntry *e = texpack_entry_at(index);
    if (!e) return;
    if (urgent) e->urgent = 1;
    if (__atomic_load_n(&e->status, __ATOMIC_ACQUIRE) != 0) return;
    texpack_decode_entry(index);
}

void texpack_entry_release(TexPackEntry *e)
{
    if (!e) return;
    stbi_image_free(e->pixels);
    e->pixels = nullptr;
    e->width = e->height = 0;
}
