// tools/gte-check/gte_vectors.h: GTE register vectors (one case per line: name, command word,
// 64 input and 64 expected register words) run on both GTE engines of the program, with each
// register that differs from the recorded one classified by the engine's known departures.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GteCase {
    std::string name;
    uint32_t command;  // 0xFFFFFFFF: registers written and read back only
    uint32_t in[64];   // data registers 0-31, then control registers 0-31
    uint32_t want[64];
    int line;
};

enum GteEngine { GTE_ENGINE_RUNTIME = 0, GTE_ENGINE_INTERP = 1, GTE_ENGINE_COUNT = 2 };
const char *gte_engine_name(int engine);
// "MAC1", "RT33" and so on for register index 0..63.
const char *gte_register_name(int reg);

// Parses a whole vector file held in memory; '#' lines and blank lines are skipped. 0, or -1
// with a message naming the line in *error (nothing appended to cases then).
int gte_vectors_parse(const char *text, size_t len, std::vector<GteCase> *cases,
                      std::string *error);
// Reads and parses a file. 0, or -1 with a message in *error.
int gte_vectors_load(const char *path, std::vector<GteCase> *cases, std::string *error);

// Runs one case on a reset engine: every register written with 0, then the inputs in order
// 0..63 through the engine's register writes, the command, then all 64 read back.
void gte_vectors_run(const GteCase &c, int engine, uint32_t got[64]);

// For a register whose value differs from the recorded one: the name of the engine's
// departure that explains it, or nullptr when none does.
const char *gte_vectors_explain(const GteCase &c, int engine, int reg, const uint32_t got[64]);
