// core/runtime/bios.h: the console's BIOS as the game calls it (jumps to 0xA0, 0xB0 and 0xC0
// with the function number in t1): kernel events, the memory-card BIOS with its per-VBL step,
// two table queries, and the kernel words and stubs written into low RAM. Simulation thread.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

enum {
    BIOS_EVENT_SLOTS = 32,         // handles 0xF1000000 | 1..31; slot 0 is never handed out
    BIOS_EVENT_DEPTH_MAX = 8,      // nested deliveries from event handlers
    BIOS_CARD_WORDS = 7,           // the packed card state carried in savestates
};
enum : uint32_t {
    BIOS_EVENT_HANDLE = 0xF1000000u,
    BIOS_CLASS_CARD = 0xF0000011u,      // the card BIOS's completion class
    BIOS_CLASS_CARD_INFO = 0xF4000001u, // completions of the info and directory calls
    BIOS_MODE_CALLBACK = 0x1000u,       // delivery runs the handler
    BIOS_MODE_READY = 0x2000u,          // delivery marks the event ready
};

// Handles a call to 0xA0, 0xB0 or 0xC0 (function t1 & 0xFF): 1, with v0 (and v1) set. Every
// other address, or a null context, returns 0 and changes nothing.
int psx_bios_call(CPUState *cpu, uint32_t addr);

// Writes the BIOS vectors and kernel words into low guest RAM (host pointer of RAM's first
// byte): at boot and after every savestate load.
void bios_install_vectors(uint8_t *ram);

// Delivers event (class, code) to every open, enabled event that is not ready: mode 0x1000
// runs its guest handler, mode 0x2000 marks it ready. A handler that delivers events again
// nests at most BIOS_EVENT_DEPTH_MAX deep; deeper deliveries are dropped with a warning.
void bios_deliver_event(CPUState *cpu, uint32_t cls, uint32_t code);

// The memory-card BIOS's step for one VBL (the VBL tick runs it once per VBL).
void bios_card_tick(CPUState *cpu);

// The card state packed into / restored from the savestate's seven words.
void bios_card_pack(uint32_t out[BIOS_CARD_WORDS]);
void bios_card_unpack(const uint32_t in[BIOS_CARD_WORDS]);

// Back to a fresh process: events closed, card state cleared (tests, a second run).
void bios_reset(void);
