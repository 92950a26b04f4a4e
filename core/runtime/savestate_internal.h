// core/runtime/savestate_internal.h: what the savestate files and the in-memory copies share:
// the one table of the machine's sections, the game's table, the CD position words and the
// reference schedule's refusal.
#pragma once
#include "core/runtime/savestate.h"
#include <cstddef>
#include <cstdint>

// The registered game table with every entry set. Never null.
const SavestateGameOps *savestate_game(void);
// The eight CD position words in file order: RefCore's six, then the streaming read's start
// sector and VBL that the CD replacements record.
void savestate_cd_words_get(uint32_t out[SAVESTATE_CD_WORDS]);
void savestate_cd_words_set(const uint32_t in[SAVESTATE_CD_WORDS]);
// 1 (with the refusal line naming what) while a reference schedule is loaded, else 0.
int savestate_schedule_refuses(const char *what);

// ---- The sections ----

// Which copies keep a section: a file, an in-memory snapshot, or both.
enum : uint32_t { SAVESTATE_IN_FILE = 1, SAVESTATE_IN_MEMORY = 2 };

// What one save, check or restore step is about.
struct SavestateStep {
    uint32_t path;       // SAVESTATE_IN_FILE or SAVESTATE_IN_MEMORY
    const char *what;    // the file's path or the in-memory load's name, for messages
    CPUState *cpu;       // the live CPU context
    int speculative;     // an in-memory restore that keeps sound sources and tells nobody
    // A file load that reads the sections with restore_into straight into the machine, after
    // every other restore that may refuse (so the SPU state is taken before its SPU RAM).
    int in_place;
};

// Moves a section's size bytes from the file straight into place: 0, or -1 (logged) with part
// of them there.
typedef int (*SavestateReadFn)(void *ctx, void *place, int size);

// One section of the machine. The file keeps the sections of SAVESTATE_IN_FILE in the table's
// order after the header, each with its size in the header word at header_offset; a snapshot
// keeps those of SAVESTATE_IN_MEMORY in buffers of its own. Entries that a section does not
// need are null.
struct SavestateSection {
    const char *name;         // in the lines of a short read and a refusal
    const char *size_name;    // in the header's size lines
    uint32_t paths;
    uint32_t header_offset;   // of its size word in StateFileHeader
    uint32_t max_bytes;       // 0: a file's size must be this build's; else the bound of one
    // The bytes this build keeps now.
    uint32_t (*size)(const SavestateStep *s);
    // Where the bytes stand in the machine (written and copied from there while it waits),
    // or null: save fills n bytes, 0 or -1.
    const void *(*live)(const SavestateStep *s, uint32_t n);
    int (*save)(const SavestateStep *s, uint8_t *out, uint32_t n);
    // 0 when restore would take the bytes, else -1 with the refusal logged (the file path) or
    // its reason left to the caller (the in-memory path); changes nothing.
    int (*check)(const SavestateStep *s, const uint8_t *in, uint32_t n);
    // Sections whose restore may refuse have a stage (1, 2, ...): they are restored before the
    // rest, in stage order, each with the running state kept aside first (keep: 0 or -1) and
    // put back (undo) when a later one refuses. The rest (stage 0) cannot refuse and follow in
    // the table's order. A section absent from the file (size 0) is restored with n = 0.
    uint32_t stage;
    int (*keep)(const SavestateStep *s);
    int (*restore)(const SavestateStep *s, const uint8_t *in, uint32_t n);
    void (*undo)(const SavestateStep *s);
    // A count that moves with every change of the live bytes, or null. A snapshot whose bytes
    // were taken or restored at the count that stands now still holds the live bytes: it keeps
    // them without a copy, and its restore of them changes nothing and is not run.
    uint64_t (*serial)(void);
    // Brings out, which held the live bytes at count since, up to them by copying what changed
    // after it, 0 or -1 (null: save copies the whole).
    int (*refresh)(const SavestateStep *s, uint8_t *out, uint32_t n, uint64_t since);
    // For a section without a check: its restore with the bytes read by read straight into
    // where they stand, once every check has passed (null: restored from a buffer). 0; or -1,
    // refused before read was called (nothing changed), or read's -1.
    int (*restore_into)(const SavestateStep *s, uint32_t n, SavestateReadFn read, void *ctx);
    // The running bytes a restore_into overwrites, kept aside before any read into place (0 or
    // -1) and put back when a read fails part-way (a disk error after every check passed). A
    // row without both is restored from a buffer instead.
    int (*keep_into)(const SavestateStep *s);
    void (*undo_into)(const SavestateStep *s);
};

// 1 when a file load that holds its file reads the row straight into place, else 0.
int savestate_row_in_place(const SavestateSection *r);

// A file load's reader of the sections restored in place.
struct SavestateReader {
    // Moves row's n bytes into place: 0, or -1 (logged) with part of them there.
    int (*read)(SavestateReader *r, int row, void *place, uint32_t n);
    int failed; // set by the restore when a read into place failed (its line logged)
};

// How a file load reads its file, with plat_held_read's contract: n bytes at offset into dst,
// 0; or -1 with *got the bytes before the end (errno 0) or an error (errno set).
typedef int (*SavestateSourceRead)(int fd, uint64_t offset, void *dst, size_t n, size_t *got);
// Puts read in place of plat_held_read (null: plat_held_read back). For tests, while no load
// runs.
void savestate_source_set(SavestateSourceRead read);

enum { SAVESTATE_SECTIONS_MAX = 16 };
// The table in use and its row count.
const SavestateSection *savestate_sections(int *count);
// Puts rows (at most SAVESTATE_SECTIONS_MAX) in place of the built-in table, or the built-in
// table back with null. For tests, while no save or load runs.
void savestate_sections_set(const SavestateSection *rows, int count);
// The built-in table, for tests that extend it.
const SavestateSection *savestate_builtin_sections(int *count);

// Restores the sections of s->path from in[i], n[i] bytes (row i of the table in use): the
// staged ones first, then the rest; a row whose held[i] is 1 (held may be null) already holds
// in[i] and is left alone. With a reader (s->in_place), a row read in place whose in[i] is null
// and n[i] not 0 is read straight into place after every other staged restore, the staged of
// them first. 0, or -1 with *refused naming the section whose restore (or read, with
// reader->failed set) refused, or (*keeping 1) whose running state could not be kept aside:
// nothing changed (what went into place is put back).
int savestate_sections_restore(const SavestateStep *s, const uint8_t *const in[],
                               const uint32_t n[], const uint8_t *held, SavestateReader *reader,
                               const char **refused, int *keeping);
